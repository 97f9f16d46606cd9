// The guider panel's Stop as a user meets it, with the real guider agent and the simulators' rig: a stop of the
// loop, of a calibration and of guiding, each in the middle of a guide exposure, is one calm line of the agent's in
// the log (nothing red, no "Aborted" of the camera's) and leaves the state light off alert; a real failure (guiding
// without a calibration) is still logged in red. The window after the stops is kept as an artifact.

#include "bus/Colors.h"
#include "bus/Property.h"
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "panels/guider/GuiderWindow.h"
#include "tests/panels/guider/GuiderPanelFixture.h"
#include "tests/support/TestSupport.h"
#include "ui/PanelWindow.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace contract = velnor::contract;

using namespace guidertest;

namespace {

const QString stopAgent = QStringLiteral("Guider Agent");
const QString stopCamera = QStringLiteral("Guide Camera Simulator");
const QString stopPort = QStringLiteral("Guide Port Simulator");

int stopState(const QString &propertyName)
{
    const std::shared_ptr<Property> p = property(stopAgent, propertyName);
    return p ? p->state() : -1;
}

double stopStat(const char *item)
{
    return number(stopAgent, QString::fromLatin1(contract::kGuiderStats), QLatin1String(item));
}

// The state light shows the picture of `state`.
bool stopLightShows(const QLabel *light, int state)
{
    const QImage shown = light->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    return !shown.isNull() && shown == imageForState(state).convertToFormat(QImage::Format_ARGB32);
}

std::vector<LogLine> stopAgentLinesNow()
{
    std::vector<LogLine> lines;
    for (const LogLine &line : logLines())
        if (line.text.startsWith(stopAgent))
            lines.push_back(line);
    return lines;
}

// The lines the log received since it was last cleared that speak for the agent. The state the test
// waited for is in the bus's record before the panel has handled the update whose message is the
// line, so the first line is waited for, and then whatever else was on its way with it.
std::vector<LogLine> stopAgentLines()
{
    waitFor([] { return !stopAgentLinesNow().empty(); });
    logBarrier();
    return stopAgentLinesNow();
}

} // namespace

TEST(GuiderStop, AUsersStopIsOneCalmLineAndARealFailureStaysRed)
{
    GuiderSession &s = startSession({QStringLiteral("velnor_agent_guider"), QStringLiteral("velnor_ccd_simulator")});
    GuiderAgentController &panel = *s.panel;
    ASSERT_TRUE(waitFor([&] { return panel.agent && panel.agent->name == stopAgent; }, std::chrono::seconds(60)));
    for (QObject *outlet : std::initializer_list<QObject *>{
                 panel.cameraPopUp, panel.guiderPopUp, panel.exposureCombo, panel.startExposurePreviewButton,
                 panel.calibrateButton, panel.guideButton, panel.stopCaptureButton, panel.imagerStateImage})
        ASSERT_NE(outlet, nullptr);

    for (const QString &device : {stopCamera, stopPort})
        ASSERT_TRUE(setSwitch(device, QStringLiteral("CONNECTION"), QStringLiteral("CONNECTED")));
    ASSERT_TRUE(setNumbers(stopPort, QStringLiteral("GUIDER_RATE"),
                           {{QStringLiteral("RATE"), 100}, {QStringLiteral("DEC_RATE"), 100}}));
    ASSERT_TRUE(waitFor([&] { return panel.cameraPopUp->findText(stopCamera) >= 0; }, std::chrono::seconds(60)));
    choose(panel.cameraPopUp, stopCamera);
    ASSERT_TRUE(waitForProperty(stopAgent, QString::fromLatin1(contract::kGuiderSettings)));
    ASSERT_TRUE(waitFor([&] { return panel.guiderPopUp->findText(stopPort) >= 0; }, std::chrono::seconds(60)));
    choose(panel.guiderPopUp, stopPort);
    ASSERT_TRUE(waitFor([&] { return panel.guideButton->isEnabled(); }));
    // Exposures of a second: a stop nearly always finds one on its way, which the camera then aborts.
    QLineEdit *exposure = panel.exposureCombo->lineEdit();
    exposure->setText(GuiderWindow::numberText(1));
    exposure->setModified(true);
    emit exposure->editingFinished();
    ASSERT_TRUE(waitFor([] {
        return number(stopAgent, QString::fromLatin1(contract::kGuiderSettings), QStringLiteral("EXPOSURE")) == 1;
    }));

    // A real failure: guiding before any calibration ends at once, in red.
    clearLog();
    panel.guideButton->click();
    ASSERT_TRUE(waitFor([] { return stopState(QString::fromLatin1(contract::kStartProcess)) == VELNOR_STATE_ALERT; }));
    std::vector<LogLine> lines = stopAgentLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, stopAgent + QStringLiteral(": Not calibrated"));
    EXPECT_EQ(lines[0].color, systemRedColor());

    struct StopCase
    {
        const char *name;
        QAbstractButton *start;
        std::function<bool()> running; // the run is where the stop should find it
        QString line;                  // the one line the agent's stop leaves in the log
    };
    const auto inPhase = [](bool (*phase)(double)) {
        return [phase] {
            return stopState(QString::fromLatin1(contract::kStartProcess)) == VELNOR_STATE_BUSY &&
                   stopStat("FRAME") >= 1 && phase(stopStat("PHASE")) &&
                   stopState(QStringLiteral("CCD_EXPOSURE")) == VELNOR_STATE_BUSY;
        };
    };
    const StopCase cases[] = {
            {"loop", panel.startExposurePreviewButton, inPhase([](double phase) { return phase < 0; }),
             stopAgent + QStringLiteral(": Preview stopped")},
            {"calibration", panel.calibrateButton, inPhase([](double phase) { return phase > 0; }),
             stopAgent + QStringLiteral(": Calibration stopped")},
            {"guiding", panel.guideButton, inPhase([](double phase) { return phase == 0; }),
             stopAgent + QStringLiteral(": Guiding stopped")},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.start == panel.guideButton.data()) {
            // Guiding needs a calibration: the rig's geometry typed in (west pulses move stars at 180° − the camera
            // angle, 15″/s at the full rate).
            const double scale = number(stopCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("SCALE"));
            ASSERT_GT(scale, 0);
            const double angle =
                    180 - number(stopCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("CAMERA_ANGLE"));
            ASSERT_TRUE(setNumbers(stopAgent, QString::fromLatin1(contract::kGuiderSettings),
                                   {{QStringLiteral("ANGLE"), angle},
                                    {QStringLiteral("SPEED_RA"), 15 / scale},
                                    {QStringLiteral("SPEED_DEC"), 15 / scale}}));
        }
        ASSERT_TRUE(waitFor([&] { return c.start->isEnabled(); }));
        c.start->click();
        ASSERT_TRUE(waitFor(c.running, std::chrono::seconds(120))) << "the run did not get there";
        clearLog();
        panel.stopCaptureButton->click();
        ASSERT_TRUE(waitFor([] {
            return stopState(QString::fromLatin1(contract::kStartProcess)) != VELNOR_STATE_BUSY &&
                   stopState(QStringLiteral("CCD_EXPOSURE")) != VELNOR_STATE_BUSY;
        }));
        // The camera's answer to the abort has come (the exposure ended), and with it anything it had to say.
        lines = stopAgentLines();
        ASSERT_EQ(lines.size(), 1u) << lines.back().text.toStdString();
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_NE(lines[0].color, systemRedColor());
        EXPECT_NE(lines[0].color, systemOrangeColor());
        for (const LogLine &line : logLines())
            EXPECT_FALSE(line.text.contains(QStringLiteral("Aborted"))) << line.text.toStdString();
        EXPECT_NE(stopState(QString::fromLatin1(contract::kStartProcess)), VELNOR_STATE_ALERT);
        EXPECT_NE(stopState(QStringLiteral("CCD_EXPOSURE")), VELNOR_STATE_ALERT);
        // The panel follows the model's last update of the exposure (it may still be on its way to the panel).
        EXPECT_TRUE(waitFor([&] {
            return stopLightShows(panel.imagerStateImage, stopState(QStringLiteral("CCD_EXPOSURE")));
        })) << "the state light does not follow the exposure's end";
        EXPECT_FALSE(stopLightShows(panel.imagerStateImage, VELNOR_STATE_ALERT)) << "the state light is red";
        EXPECT_FALSE(panel.processInProgress);
    }

    PanelWindow *window = panel.window;
    window->show();
    window->layoutPanels();
    settle(300);
    const QImage shot = window->grab().toImage();
    shot.save(testsupport::artifactFolder() + QStringLiteral("/guider-after-stop.png"));
    EXPECT_GT(testsupport::distinctColours(shot), 16) << "the window is blank";
}
