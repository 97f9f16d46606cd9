#include "panels/mount/PolarAlignmentPanel.h"

#include "bus/Sexagesimal.h"
#include "panels/mount/ReticleView.h"
#include "ui/HideOnDeactivate.h"

#include <QLabel>

#include <utility>

#include "ui_PolarAlignment.h"

namespace {

constexpr int polarClockIntervalMs = 1000;

} // namespace

PolarAlignmentPanel::PolarAlignmentPanel(QWidget *parent)
    : QWidget(parent, Qt::Tool)
    , m_ui(std::make_unique<Ui::PolarAlignment>())
    , m_siderealTime(siteSiderealTime)
{
    m_ui->setupUi(this);
    setObjectName(QStringLiteral("polarAlignmentPanel"));
    reticleView = m_ui->reticleView;
    lstText = m_ui->lstText;
    polarisHourAngleText = m_ui->polarisHourAngleText;
    polarisClockPositionText = m_ui->polarisClockPositionText;

    // The timer belongs to the panel; the interval repeats until the panel hides.
    m_clock.setInterval(polarClockIntervalMs);
    connect(&m_clock, &QTimer::timeout, this, &PolarAlignmentPanel::updatePolarAlignment);
}

PolarAlignmentPanel::~PolarAlignmentPanel() = default;

void PolarAlignmentPanel::showPolarAlignmentPanel()
{
    // showPanel applies "hidePanels" before it shows, raises and activates; the show event
    // starts the clock.
    showPanel(this);
}

void PolarAlignmentPanel::updatePolarAlignment()
{
    if (!isVisible()) {
        m_clock.stop();
        return;
    }
    const double lst = m_siderealTime();
    const double hourAngle = polarisHourAngle(lst);
    setSexagesimal(lstText, lst);
    setSexagesimal(polarisHourAngleText, hourAngle);
    setSexagesimal(polarisClockPositionText, polarClockPosition(hourAngle));
    reticleView->update();
}

void PolarAlignmentPanel::setSiderealTimeSource(std::function<double()> source)
{
    m_siderealTime = source ? source : std::function<double()>(siteSiderealTime);
    reticleView->setSiderealTimeSource(std::move(source));
    if (isVisible())
        updatePolarAlignment();
}

void PolarAlignmentPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // start() restarts the one timer when it runs already: never a second loop.
    m_clock.start();
    updatePolarAlignment();
}

void PolarAlignmentPanel::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_clock.stop();
}
