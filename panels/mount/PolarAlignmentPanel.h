#pragma once

// The polar-alignment panel: a floating tool window of the mount window that shows the local
// sidereal time at the stored site, the hour angle of Polaris and its clock position in the polar
// finder, beside the finder's reticle turned to that hour angle. It reads only the setting
// "longitude" and sends nothing to the bus.
//
// The clock runs only while the panel is visible: one QTimer, started with an immediate update
// whenever the panel is shown and stopped whenever it is hidden (also when "hidePanels" hides it
// with the application), so showing the panel again never starts a second loop. GUI thread only.

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class ReticleView;

namespace Ui {
class PolarAlignment;
}

class PolarAlignmentPanel : public QWidget
{
    Q_OBJECT
public:
    // The panel as a tool window of `parent` (the mount window), built from PolarAlignment.ui.
    explicit PolarAlignmentPanel(QWidget *parent = nullptr);
    ~PolarAlignmentPanel() override;

    // The controls, children of the panel, for the mount window's controller.
    ReticleView *reticleView = nullptr;
    QLabel *lstText = nullptr;
    QLabel *polarisHourAngleText = nullptr;
    QLabel *polarisClockPositionText = nullptr;

    // The show action: the panel hides with the application when "hidePanels" (default on) is on,
    // comes to the front as the active window, and its clock starts with an update at once.
    void showPolarAlignmentPanel();
    // One tick of the clock: the three texts (sexagesimal hours) and the reticle redrawn. A tick
    // that finds the panel hidden stops the clock instead.
    void updatePolarAlignment();

    // Where the local sidereal time comes from, for the texts and the reticle alike
    // (siteSiderealTime unless set).
    void setSiderealTimeSource(std::function<double()> source);
    // The clock's timer (its interval is one second).
    const QTimer &clock() const { return m_clock; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    std::unique_ptr<Ui::PolarAlignment> m_ui;
    QTimer m_clock;
    std::function<double()> m_siderealTime;
};
