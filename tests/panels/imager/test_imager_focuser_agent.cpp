// The imager panel's focuser through the real imager agent and the focuser simulator: stepped moves take up the
// drawtube's backlash on a reversal only when the focuser cannot ("SIMULATOR_FOCUSER" "BASIC"), a held button runs
// the focuser until its release aborts it (and a simple focuser makes a 0-step move instead), and the autofocus
// started from the panel ends at the simulator's best focus with the panel's bookkeeping cleared.
#include "tests/panels/imager/PanelFixture.h"

#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "panels/imager/FocusButton.h"
#include "panels/imager/YQAgentController.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <cmath>

namespace contract = velnor::contract;

using namespace imagertest;

namespace {

const QString agentDevice = QStringLiteral("Imager Agent");
const QString cameraDevice = QStringLiteral("Camera Simulator");
const QString focuserDevice = QStringLiteral("Focuser Simulator");

// Chooses `title` in a device pop-up of the panel and runs its action, once the dispatcher has listed it.
bool chooseDevice(QComboBox *popUp, const QString &title, const std::function<void()> &action)
{
    if (!waitFor([&] { return popUp->findText(title) >= 0; }))
        return false;
    popUp->setCurrentIndex(popUp->findText(title));
    action();
    return true;
}

void writeNumbers(const QString &device, const QString &name, const QList<QPair<QString, double>> &values)
{
    VELNOR::sharedInstance()->changeNumbers(property(device, name), values);
}

} // namespace

class ImagerFocuserAgent : public ::testing::Test
{
protected:
    void SetUp() override
    {
        session = &startSession({QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator")});
        panel = session->panel;
        ASSERT_TRUE(waitFor([&] { return panel->agent && panel->agent->name == agentDevice; }));
        ASSERT_TRUE(
                chooseDevice(panel->focuserPopUp, focuserDevice, [&] { panel->focuserAction(panel->focuserPopUp); }));
        ASSERT_TRUE(waitFor([&] { return property(agentDevice, QStringLiteral("FOCUSER_STEPS")) != nullptr; }));
        ASSERT_TRUE(waitFor([&] { return property(focuserDevice, QStringLiteral("FOCUSER_SPEED")) != nullptr; }));
        writeNumbers(focuserDevice, QStringLiteral("FOCUSER_SPEED"), {{QStringLiteral("SPEED"), 10}});
    }

    // "FULL" (abort and backlash) or "BASIC" (moves only) on the simulator, seen through the agent.
    void focuserKind(bool basic)
    {
        VELNOR::sharedInstance()->changeSwitch(property(focuserDevice, QStringLiteral("SIMULATOR_FOCUSER")),
                                               basic ? QStringLiteral("BASIC") : QStringLiteral("FULL"), true);
        ASSERT_TRUE(waitFor([&] {
            return !property(agentDevice, QStringLiteral("FOCUSER_BACKLASH")) == basic &&
                   !property(agentDevice, QStringLiteral("FOCUSER_ABORT_MOTION")) == basic;
        }));
    }

    double position() { return number(focuserDevice, QStringLiteral("FOCUSER_POSITION"), QStringLiteral("POSITION")); }
    bool focuserIdle()
    {
        const std::shared_ptr<Property> steps = property(focuserDevice, QStringLiteral("FOCUSER_POSITION"));
        return steps && steps->state() != VELNOR_STATE_BUSY;
    }

    // Moves the focuser to `target` and waits until it is there.
    bool moveTo(double target)
    {
        writeNumbers(focuserDevice, QStringLiteral("FOCUSER_POSITION"), {{QStringLiteral("POSITION"), target}});
        return waitFor([&] { return position() == target && focuserIdle(); }, std::chrono::seconds(60));
    }

    PanelSession *session = nullptr;
    YQAgentController *panel = nullptr;
};

// Out, in, in by 100 steps with a backlash field of 20: the simple focuser gets 100, 120, 100 (the reversal takes
// up the backlash), the one that compensates itself 100, 100, 100; the reported position moves by what was sent.
TEST_F(ImagerFocuserAgent, ReversalAddsBacklashOnlyForASimpleFocuser)
{
    struct Case
    {
        bool basic;
        std::vector<double> sent;
    };
    const Case cases[] = {{true, {100, 120, 100}}, {false, {100, 100, 100}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.basic ? "BASIC" : "FULL");
        focuserKind(c.basic);
        ASSERT_TRUE(moveTo(5000));
        panel->direction = 0;
        panel->stepsField->setText(QStringLiteral("100"));
        panel->numberFieldAction(panel->stepsField);
        panel->backlashField->setText(QStringLiteral("20"));
        double expected = position();
        const bool inward[] = {false, true, true};
        for (size_t i = 0; i < c.sent.size(); ++i) {
            panel->focusAction(inward[i] ? panel->focusInMenu : panel->focusOutMenu);
            expected += inward[i] ? -c.sent[i] : c.sent[i];
            EXPECT_TRUE(waitFor([&] { return position() == expected && focuserIdle(); }, std::chrono::seconds(60)))
                    << "move " << i << ": at " << position() << ", expected " << expected;
            EXPECT_EQ(number(focuserDevice, QStringLiteral("FOCUSER_STEPS"), QStringLiteral("STEPS")), c.sent[i]);
        }
    }
}

// Steps 0: with an abort, the held button runs the focuser inward and the release stops it where it is; a simple
// focuser (no abort) does not move on the press, and the release moves it by 0 steps.
TEST_F(ImagerFocuserAgent, HeldButtonRunsAndStopsTheFocuser)
{
    focuserKind(false);
    ASSERT_TRUE(moveTo(50000));
    panel->stepsField->setText(QStringLiteral("0"));
    panel->numberFieldAction(panel->stepsField);
    ASSERT_TRUE(waitFor([&] { return panel->focusInButton->isEnabled(); }));
    QTest::mousePress(panel->focusInButton, Qt::LeftButton, Qt::NoModifier, panel->focusInButton->rect().center());
    ASSERT_TRUE(waitFor([&] { return position() < 49900; }, std::chrono::seconds(60)));
    EXPECT_EQ(number(focuserDevice, QStringLiteral("FOCUSER_STEPS"), QStringLiteral("STEPS")), 65535);
    QTest::mouseRelease(panel->focusInButton, Qt::LeftButton, Qt::NoModifier, panel->focusInButton->rect().center());
    ASSERT_TRUE(waitFor([&] { return focuserIdle(); }, std::chrono::seconds(30)));
    const double stopped = position();
    EXPECT_GT(stopped, 50000 - 65535);
    EXPECT_LT(stopped, 49900);

    focuserKind(true);
    ASSERT_TRUE(moveTo(20000));
    // Typed again: the dispatcher shows the count kept for the focuser when its properties come again.
    panel->stepsField->setText(QStringLiteral("0"));
    panel->numberFieldAction(panel->stepsField);
    panel->direction = 0;
    QTest::mousePress(panel->focusInButton, Qt::LeftButton, Qt::NoModifier, panel->focusInButton->rect().center());
    QTest::mouseRelease(panel->focusInButton, Qt::LeftButton, Qt::NoModifier, panel->focusInButton->rect().center());
    EXPECT_EQ(panel->direction, 1);
    ASSERT_TRUE(waitFor([&] {
        return number(focuserDevice, QStringLiteral("FOCUSER_STEPS"), QStringLiteral("STEPS")) == 0 && focuserIdle();
    })) << "steps "
        << number(focuserDevice, QStringLiteral("FOCUSER_STEPS"), QStringLiteral("STEPS"));
    EXPECT_EQ(position(), 20000);
}

// The autofocus started from the panel (with the panel's initial and final steps) ends within a final step of the
// simulator's best focus, and the end of the process clears the panel's autofocus flag.
TEST_F(ImagerFocuserAgent, AutofocusFromThePanelEndsAtBestFocus)
{
    focuserKind(false);
    // The sensor, binning and subframe the agent's own autofocus tests use: a few stars that stay measurable.
    ASSERT_TRUE(waitFor([&] { return property(cameraDevice, QStringLiteral("SIMULATOR_CHIP")) != nullptr; }));
    writeNumbers(
            cameraDevice, QStringLiteral("SIMULATOR_CHIP"),
            {{QStringLiteral("WIDTH"), 3856}, {QStringLiteral("HEIGHT"), 2180}, {QStringLiteral("PIXEL_SIZE"), 2.9}});
    ASSERT_TRUE(waitFor(
            [&] { return number(cameraDevice, QStringLiteral("SIMULATOR_CHIP"), QStringLiteral("WIDTH")) == 3856; }));
    // The rig's sky is the catalogue's: pointed as the agent's own autofocus tests point it, a star of magnitude 6.7
    // and one of 7.6 lie in the subframe.
    const QString guidePort = QStringLiteral("Guide Port Simulator");
    ASSERT_TRUE(waitFor([&] { return property(guidePort, QStringLiteral("CONNECTION")) != nullptr; }));
    VELNOR::sharedInstance()->changeSwitch(property(guidePort, QStringLiteral("CONNECTION")),
                                           QStringLiteral("CONNECTED"), true);
    ASSERT_TRUE(waitFor([&] { return property(guidePort, QStringLiteral("SIMULATOR_MOUNT")) != nullptr; }));
    writeNumbers(guidePort, QStringLiteral("SIMULATOR_MOUNT"),
                 {{QStringLiteral("RA"), 5.4646563}, {QStringLiteral("DEC"), 18.519231}});
    ASSERT_TRUE(waitFor(
            [&] { return number(guidePort, QStringLiteral("SIMULATOR_MOUNT"), QStringLiteral("DEC")) == 18.519231; }));
    ASSERT_TRUE(chooseDevice(panel->cameraPopUp, cameraDevice, [&] { panel->cameraAction(panel->cameraPopUp); }));
    ASSERT_TRUE(waitFor([&] {
        return property(agentDevice, QStringLiteral("CCD_FRAME")) &&
               property(agentDevice, QString::fromLatin1(contract::kImagerFocus));
    }));
    writeNumbers(agentDevice, QStringLiteral("CCD_BIN"),
                 {{QStringLiteral("HORIZONTAL"), 2}, {QStringLiteral("VERTICAL"), 2}});
    writeNumbers(agentDevice, QStringLiteral("CCD_FRAME"),
                 {{QStringLiteral("LEFT"), 200},
                  {QStringLiteral("TOP"), 740},
                  {QStringLiteral("WIDTH"), 800},
                  {QStringLiteral("HEIGHT"), 860}});
    writeNumbers(agentDevice, QString::fromLatin1(contract::kImagerBatch), {{QStringLiteral("EXPOSURE"), 0.3}});
    panel->initialStepField->setText(QStringLiteral("100"));
    panel->numberFieldAction(panel->initialStepField);
    panel->finalStepField->setText(QStringLiteral("20"));
    panel->numberFieldAction(panel->finalStepField);
    ASSERT_TRUE(waitFor([&] {
        return number(agentDevice, QString::fromLatin1(contract::kImagerFocus), QStringLiteral("INITIAL")) == 100 &&
               number(agentDevice, QString::fromLatin1(contract::kImagerFocus), QStringLiteral("FINAL")) == 20;
    }));
    ASSERT_TRUE(waitFor([&] {
        return number(focuserDevice, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("BEST_FOCUS")) > 0;
    }));
    const double best = number(focuserDevice, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("BEST_FOCUS"));
    ASSERT_TRUE(moveTo(std::round(best - 300)));

    panel->saveImages = true;
    panel->autofocusAction();
    EXPECT_TRUE(panel->autofocusInProgress);
    EXPECT_FALSE(panel->saveImages);
    ASSERT_TRUE(waitFor([&] { return panel->processInProgress; }, std::chrono::seconds(30)));
    ASSERT_TRUE(waitFor([&] { return !panel->autofocusInProgress; }, std::chrono::seconds(200)));
    const std::shared_ptr<Property> process = property(agentDevice, QString::fromLatin1(contract::kStartProcess));
    ASSERT_TRUE(process);
    EXPECT_EQ(process->state(), VELNOR_STATE_OK);
    EXPECT_FALSE(panel->processInProgress);
    const double truth = number(focuserDevice, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("BEST_FOCUS"));
    EXPECT_LE(std::abs(position() - truth), 20) << "at " << position() << ", best focus " << truth;
}
