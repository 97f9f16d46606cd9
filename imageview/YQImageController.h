#pragma once

// The image viewer of the DSLR imager panel: an ImageController that also shows the camera's
// sensor temperature, which the camera writes into the maker note of its images, in degrees
// Celsius or, with the setting "useFahrenheit", Fahrenheit. An image without the value leaves the
// last temperature on show.

#include "imageview/ImageController.h"

#include <QVariantMap>

#include <memory>
#include <optional>

class QLabel;

namespace Ui {
class CameraTemperature;
}

class YQImageController : public ImageController
{
    Q_OBJECT
public:
    explicit YQImageController(QObject *parent = nullptr);
    ~YQImageController() override;

    // Takes the temperature from the image first, then shows it.
    void setCurrent(std::shared_ptr<Image> image) override;
    void applyPreferences() override;

    std::optional<double> temperature() const { return m_temperature; }
    QLabel *temperatureField() const;
    void showTemperature();

    // "CameraTemperatur" of the "{MakerCanon}" group when it is a number; none otherwise.
    static std::optional<double> cameraTemperature(const QVariantMap &properties);
    // The temperature as the field shows it: "21.0 °C", "69.80000000000001 °F", "-- °C".
    static QString temperatureText(std::optional<double> celsius, bool fahrenheit);

private:
    std::unique_ptr<Ui::CameraTemperature> m_temperatureUi;
    std::optional<double> m_temperature;
};
