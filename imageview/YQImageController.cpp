/*
 * Adds a camera temperature row to the image controller and keeps it current. A new image passes
 * through cameraTemperature into m_temperature, always held in Celsius, and showTemperature turns
 * that into text. The unit setting is read at each display, so applying preferences only has to
 * show the value again.
 */
#include "imageview/YQImageController.h"

#include "bus/Settings.h"

#include "ui_CameraTemperature.h"

#include <QLayout>

YQImageController::YQImageController(QObject *parent)
    : ImageController(parent)
    , m_temperatureUi(std::make_unique<Ui::CameraTemperature>())
{
    // The accessory area owns the row. setupUi creates the label, so it must run before
    // showTemperature uses it.
    auto *row = new QWidget(accessoryArea());
    m_temperatureUi->setupUi(row);
    accessoryArea()->layout()->addWidget(row);
    showTemperature();
}

// Defined here because unique_ptr needs the complete Ui::CameraTemperature to delete it, and the
// header only declares that class.
YQImageController::~YQImageController() = default;

QLabel *YQImageController::temperatureField() const
{
    return m_temperatureUi->temperatureField;
}

std::optional<double> YQImageController::cameraTemperature(const QVariantMap &properties)
{
    const QVariant group = properties.value(QStringLiteral("{MakerCanon}"));
    if (group.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant value = group.toMap().value(QStringLiteral("CameraTemperatur"));
    // Numbers only: a text that happens to read as a number is not a temperature.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong: return value.toDouble();
    default: return std::nullopt;
    }
}

QString YQImageController::temperatureText(std::optional<double> celsius, bool fahrenheit)
{
    const QString unit = fahrenheit ? QStringLiteral(" °F") : QStringLiteral(" °C");
    if (!celsius)
        return QStringLiteral("--") + unit;
    const double v = fahrenheit ? *celsius * 1.8 + 32 : *celsius;
    // The shortest text that reads back as the same number, with ".0" for whole numbers.
    QString text = QString::number(v, 'g', QLocale::FloatingPointShortest);
    // 21 becomes "21.0", while exponent forms, infinity and NaN are left as they are.
    if (!text.contains(u'.') && !text.contains(u'e') && std::isfinite(v))
        text += QStringLiteral(".0");
    return text + unit;
}

void YQImageController::showTemperature()
{
    temperatureField()->setText(
            temperatureText(m_temperature, defaults().boolDefault(QStringLiteral("useFahrenheit"), false)));
}

void YQImageController::setCurrent(std::shared_ptr<Image> image)
{
    if (image) {
        // A null image or one without a reading changes neither the stored value nor the field.
        if (const auto t = cameraTemperature(image->properties())) {
            m_temperature = t;
            showTemperature();
        }
    }
    // Comes last because the move empties image, whose properties are read above.
    ImageController::setCurrent(std::move(image));
}

void YQImageController::applyPreferences()
{
    ImageController::applyPreferences();
    showTemperature();
}
