// The imager panel's focuser against the scripted test device playing the local imager agent: the writes of a held
// focus button (continuous move and abort, also released outside the button), stepped moves with the backlash added
// on a reversal only when the focuser does not take it up itself, the focuser fields, a dragged speed slider sending
// once, the state text, autofocus start and stop, and the star clicked on the image sent with a top-origin Y, also
// with the view turned.
#include "tests/image/Fixtures.h"
#include "tests/image/StarField.h"
#include "tests/panels/imager/PanelFixture.h"
#include "tests/panels/imager/ScriptedAgent.h"

#include "bus/Settings.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "image/Image.h"
#include "imageview/YQImageController.h"
#include "panels/imager/FocusButton.h"
#include "panels/imager/YQAgentController.h"
#include "ui/Controls.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>

namespace contract = velnor::contract;

using namespace imagertest;
using namespace scriptedagent;

namespace {

const QString focuserProperties = QStringLiteral(R"([
  {"define": {"name": "FOCUSER_DIRECTION", "type": "switch", "perm": "rw", "rule": "one",
              "items": [{"name": "MOVE_INWARD", "on": true}, {"name": "MOVE_OUTWARD", "on": false}]}},
  {"define": {"name": "FOCUSER_STEPS", "type": "number", "perm": "rw",
              "items": [{"name": "STEPS", "value": 0, "min": 0, "max": 65535, "step": 1}]}},
  {"define": {"name": "FOCUSER_ABORT_MOTION", "type": "switch", "perm": "rw", "rule": "any",
              "items": [{"name": "ABORT_MOTION", "on": false}]}}
])");

const QString backlashProperty = QStringLiteral(R"({"define": {"name": "FOCUSER_BACKLASH", "type": "number",
  "perm": "rw", "items": [{"name": "BACKLASH", "value": 25, "min": 0, "max": 1000, "step": 1}]}})");

const QString focusParameters = QStringLiteral(R"({"define": {"name": "AGENT_IMAGER_FOCUS", "type": "number",
  "perm": "rw", "items": [{"name": "INITIAL", "value": 20, "min": 1, "max": 1000, "step": 1},
                          {"name": "FINAL", "value": 5, "min": 1, "max": 1000, "step": 1},
                          {"name": "BACKLASH", "value": 0, "min": 0, "max": 1000, "step": 1},
                          {"name": "BACKLASH_OVERSHOOT_FACTOR", "value": 1, "min": 1, "max": 10, "step": 0.5},
                          {"name": "REPEAT", "value": 1, "min": 0, "max": 10, "step": 1},
                          {"name": "DELAY", "value": 5, "min": 0, "max": 60, "step": 1}]}})");

} // namespace

class ImagerFocuser : public ScriptedPanelTest
{
protected:
    void SetUp() override
    {
        ScriptedPanelTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(defineProperties(localAgent, focuserProperties,
                                     {QStringLiteral("FOCUSER_DIRECTION"), QStringLiteral("FOCUSER_STEPS"),
                                      QStringLiteral("FOCUSER_ABORT_MOTION")}));
        if (property(localAgent, QStringLiteral("FOCUSER_BACKLASH"))) {
            ASSERT_TRUE(deleteProperty(localAgent, QStringLiteral("FOCUSER_BACKLASH")));
        }
        // The agent's steps make the focus buttons usable.
        ASSERT_TRUE(waitFor([&] { return panel->focusInButton && panel->focusInButton->isEnabled(); }));
        panel->direction = 0;
        panel->backlashField->setText(QStringLiteral("20"));
    }

    // The writes since `from`, settled. The panel sends a move's steps when the answer to its direction
    // comes back, which on a loaded machine can be after the settling's markers: those steps are waited for.
    static QStringList settledMove(qsizetype from)
    {
        QStringList writes = settledWrites(localAgent, from);
        if (!writes.isEmpty() && writes.last().startsWith(QLatin1String("FOCUSER_DIRECTION "))) {
            waitFor([from] {
                return !received(localAgent).mid(from).filter(QStringLiteral("FOCUSER_STEPS ")).isEmpty();
            });
            writes = settledWrites(localAgent, from);
        }
        return writes;
    }

    // Presses a focus button, then releases it inside or outside it; the writes that each of the two produced.
    std::pair<QStringList, QStringList> hold(FocusButton *button, bool releaseOutside)
    {
        qsizetype from = writeCount(localAgent);
        QTest::mousePress(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
        EXPECT_TRUE(button->isPressed());
        const QStringList pressed = settledMove(from);
        from = writeCount(localAgent);
        const QPoint at =
                releaseOutside ? QPoint(button->width() + 40, button->height() + 40) : button->rect().center();
        QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, at);
        EXPECT_FALSE(button->isPressed());
        return {pressed, settledMove(from)};
    }
};

// With steps 0 and an abort, a held button runs the focuser (direction, then 65535 steps) and its release, inside
// or outside the button, aborts the move; each of the press and the release reaches the panel once.
TEST_F(ImagerFocuser, HeldButtonRunsTheFocuserUntilReleased)
{
    struct Case
    {
        bool inward;
        bool releaseOutside;
        QString direction;
    };
    const Case cases[] = {{true, false, QStringLiteral("FOCUSER_DIRECTION MOVE_INWARD=On")},
                          {false, true, QStringLiteral("FOCUSER_DIRECTION MOVE_OUTWARD=On")}};
    panel->stepsField->setText(QStringLiteral("0"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.direction.toStdString());
        const auto [pressed, released] =
                hold(c.inward ? panel->focusInButton : panel->focusOutButton, c.releaseOutside);
        EXPECT_EQ(pressed, QStringList({c.direction, QStringLiteral("FOCUSER_STEPS STEPS=65535")}));
        EXPECT_EQ(released, QStringList({QStringLiteral("FOCUSER_ABORT_MOTION ABORT_MOTION=On")}));
        // A continuous move leaves the direction of the stepped moves alone.
        EXPECT_EQ(panel->direction, 0);
    }
}

// Stepped moves: the press sends nothing, the release moves by the steps; a reversal adds the backlash field unless
// the focuser has "FOCUSER_BACKLASH". Steps 0 without an abort make a 0-step move on release. The menu items move
// as the buttons do.
TEST_F(ImagerFocuser, SteppedMovesAddTheBacklashOnAReversal)
{
    struct Case
    {
        const char *name;
        bool focuserBacklash;
        bool abort;
        QString steps;
        std::vector<bool> inward;
        QStringList sent; // the "STEPS" of each move
    };
    const Case cases[] = {
            {"basic focuser", false, true, "100", {false, true, true}, {"100", "120", "100"}},
            {"focuser with backlash", true, true, "100", {false, true, true}, {"100", "100", "100"}},
            {"steps 0 without abort", false, false, "0", {true, false}, {"0", "20"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.focuserBacklash) {
            ASSERT_TRUE(defineProperties(localAgent, backlashProperty, {QStringLiteral("FOCUSER_BACKLASH")}));
        } else if (property(localAgent, QStringLiteral("FOCUSER_BACKLASH"))) {
            ASSERT_TRUE(deleteProperty(localAgent, QStringLiteral("FOCUSER_BACKLASH")));
        }
        if (!c.abort) {
            ASSERT_TRUE(deleteProperty(localAgent, QStringLiteral("FOCUSER_ABORT_MOTION")));
        }
        panel->direction = 0;
        panel->stepsField->setText(c.steps);
        for (size_t i = 0; i < c.inward.size(); ++i) {
            FocusButton *button = c.inward[i] ? panel->focusInButton : panel->focusOutButton;
            const auto [pressed, released] = hold(button, false);
            EXPECT_TRUE(pressed.isEmpty()) << pressed.join(u'|').toStdString();
            const QString direction = c.inward[i] ? QStringLiteral("MOVE_INWARD") : QStringLiteral("MOVE_OUTWARD");
            EXPECT_EQ(released, QStringList({QStringLiteral("FOCUSER_DIRECTION %1=On").arg(direction),
                                             QStringLiteral("FOCUSER_STEPS STEPS=") + c.sent[i]}))
                    << "move " << i;
            EXPECT_EQ(panel->direction, c.inward[i] ? 1 : -1);
        }
        if (!c.abort) {
            ASSERT_TRUE(defineProperties(localAgent, focuserProperties, {QStringLiteral("FOCUSER_ABORT_MOTION")}));
        }
    }

    // The menu items: an inward move after the outward one above is a reversal.
    ASSERT_TRUE(deleteProperty(localAgent, QStringLiteral("FOCUSER_BACKLASH")));
    panel->stepsField->setText(QStringLiteral("7"));
    panel->direction = -1;
    for (const bool inward : {true, false}) {
        const qsizetype from = writeCount(localAgent);
        panel->focusAction(inward ? panel->focusInMenu : panel->focusOutMenu);
        EXPECT_EQ(settledWrites(localAgent, from),
                  QStringList({inward ? "FOCUSER_DIRECTION MOVE_INWARD=On" : "FOCUSER_DIRECTION MOVE_OUTWARD=On",
                               "FOCUSER_STEPS STEPS=27"}));
    }
}

// Without the direction or the steps property nothing moves; a direction the focuser lacks sends not even the steps.
TEST_F(ImagerFocuser, MissingFocuserPropertiesSendNothing)
{
    panel->stepsField->setText(QStringLiteral("10"));
    ASSERT_TRUE(defineProperties(localAgent, QStringLiteral(R"({"define": {"name": "FOCUSER_DIRECTION",
      "type": "switch", "perm": "rw", "rule": "one", "items": [{"name": "MOVE_INWARD", "on": true}]}})"),
                                 {QStringLiteral("FOCUSER_DIRECTION")}));
    ASSERT_TRUE(waitFor([&] {
        const std::shared_ptr<Property> direction = property(localAgent, QStringLiteral("FOCUSER_DIRECTION"));
        return direction && direction->itemNames.size() == 1;
    }));
    qsizetype from = writeCount(localAgent);
    panel->focusAction(panel->focusOutMenu);
    EXPECT_TRUE(settledWrites(localAgent, from).isEmpty());

    ASSERT_TRUE(deleteProperty(localAgent, QStringLiteral("FOCUSER_DIRECTION")));
    from = writeCount(localAgent);
    panel->focusAction(panel->focusInMenu);
    panel->focusAction(panel->focusInButton);
    EXPECT_TRUE(settledWrites(localAgent, from).isEmpty());
}

// The focuser fields: the steps are kept per focuser and sent nowhere; the backlash goes to the agent's focus
// parameters and to the focuser's own backlash, and to neither without the parameters; the initial and final steps
// go to the parameters.
TEST_F(ImagerFocuser, FocuserFieldsWriteTheirItems)
{
    ASSERT_TRUE(defineProperties(localAgent, backlashProperty, {QStringLiteral("FOCUSER_BACKLASH")}));
    if (property(localAgent, QString::fromLatin1(contract::kImagerFocus))) {
        ASSERT_TRUE(deleteProperty(localAgent, QString::fromLatin1(contract::kImagerFocus)));
    }
    panel->backlashField->setText(QStringLiteral("30"));
    qsizetype from = writeCount(localAgent);
    panel->numberFieldAction(panel->backlashField);
    EXPECT_TRUE(settledWrites(localAgent, from).isEmpty());

    ASSERT_TRUE(defineProperties(localAgent, focusParameters, {QString::fromLatin1(contract::kImagerFocus)}));
    panel->backlashField->setText(QStringLiteral("30"));
    panel->initialStepField->setText(QStringLiteral("150"));
    panel->finalStepField->setText(QStringLiteral("15"));
    from = writeCount(localAgent);
    panel->numberFieldAction(panel->backlashField);
    panel->numberFieldAction(panel->initialStepField);
    panel->numberFieldAction(panel->finalStepField);
    EXPECT_EQ(settledWrites(localAgent, from),
              QStringList({"AGENT_IMAGER_FOCUS BACKLASH=30", "FOCUSER_BACKLASH BACKLASH=30",
                           "AGENT_IMAGER_FOCUS INITIAL=150", "AGENT_IMAGER_FOCUS FINAL=15"}));

    const QString focuserTitle = QStringLiteral("Test Focuser");
    panel->focuserPopUp->clear();
    panel->focuserPopUp->addItem(focuserTitle, QStringLiteral("Test Focuser"));
    panel->focuserPopUp->setCurrentIndex(0);
    panel->stepsField->setText(QStringLiteral("42"));
    from = writeCount(localAgent);
    panel->numberFieldAction(panel->stepsField);
    EXPECT_TRUE(settledWrites(localAgent, from).isEmpty());
    EXPECT_EQ(defaults().integerDefault(focuserTitle + QStringLiteral(".steps"), 0), 42);
}

// A speed item of step 0 counts as step 1: the slider dragged to 3.4 shows 3 and sends 3 once, when released.
TEST_F(ImagerFocuser, DraggedSpeedSliderSendsOnceOnRelease)
{
    ASSERT_TRUE(defineProperties(localAgent, QStringLiteral(R"({"define": {"name": "FOCUSER_SPEED", "type": "number",
      "perm": "rw", "items": [{"name": "SPEED", "value": 1, "min": 0, "max": 10, "step": 0}]}})"),
                                 {QStringLiteral("FOCUSER_SPEED")}));
    Slider *slider = panel->speedSlider;
    // The panel's own actions are called below, once per step of the drag.
    QObject::disconnect(slider, &Slider::action, nullptr, nullptr);
    slider->setRange(0, 10, 0.1);
    const qsizetype from = writeCount(localAgent);
    slider->setSliderDown(true);
    ASSERT_TRUE(slider->tracking());
    for (const double value : {2.0, 2.8, 3.4}) {
        slider->setDoubleValue(value);
        panel->speedAction(slider);
    }
    EXPECT_EQ(panel->speedField->text(), QStringLiteral("3"));
    slider->setSliderDown(false);
    ASSERT_FALSE(slider->tracking());
    panel->speedAction(slider);
    EXPECT_EQ(settledWrites(localAgent, from), QStringList({QStringLiteral("FOCUSER_SPEED SPEED=3")}));
    EXPECT_DOUBLE_EQ(panel->speedStepper->value(), slider->doubleValue());
}

// The state text: position and temperature, in °F with "useFahrenheit", "--" for what the agent lacks.
TEST_F(ImagerFocuser, StateTextShowsPositionAndTemperature)
{
    struct Case
    {
        bool position;
        bool temperature;
        bool fahrenheit;
        QString text;
    };
    const Case cases[] = {
            {true, true, true, QStringLiteral("12345 / 71 °F")},   {true, true, false, QStringLiteral("12345 / 22 °C")},
            {true, false, false, QStringLiteral("12345 / -- °C")}, {false, true, false, QStringLiteral("-- / 22 °C")},
            {false, false, true, QStringLiteral("-- / -- °F")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        defaults().setBool(QStringLiteral("useFahrenheit"), c.fahrenheit);
        if (c.position) {
            ASSERT_TRUE(defineProperties(localAgent, QStringLiteral(R"({"define": {"name": "FOCUSER_POSITION",
              "type": "number", "perm": "rw", "items": [{"name": "POSITION", "value": 12345}]}})"),
                                         {QStringLiteral("FOCUSER_POSITION")}));
        } else if (property(localAgent, QStringLiteral("FOCUSER_POSITION"))) {
            ASSERT_TRUE(deleteProperty(localAgent, QStringLiteral("FOCUSER_POSITION")));
        }
        if (c.temperature) {
            ASSERT_TRUE(defineProperties(localAgent, QStringLiteral(R"({"define": {"name": "FOCUSER_TEMPERATURE",
              "type": "number", "perm": "ro", "items": [{"name": "TEMPERATURE", "value": 21.5}]}})"),
                                         {QStringLiteral("FOCUSER_TEMPERATURE")}));
        } else if (property(localAgent, QStringLiteral("FOCUSER_TEMPERATURE"))) {
            ASSERT_TRUE(deleteProperty(localAgent, QStringLiteral("FOCUSER_TEMPERATURE")));
        }
        panel->showFocuserState();
        EXPECT_EQ(panel->focuserStateField->text(), c.text);
    }
    defaults().removeObject(QStringLiteral("useFahrenheit"));
}

// Autofocus: the parameters' repeat and delay are zeroed, then "FOCUSING" starts; nothing of it is saved. The stop
// aborts the process and the motion.
TEST_F(ImagerFocuser, AutofocusStartsAndStops)
{
    ASSERT_TRUE(defineProperties(localAgent, focusParameters, {QString::fromLatin1(contract::kImagerFocus)}));
    ASSERT_TRUE(defineProperties(
            localAgent, QStringLiteral(R"([
      {"define": {"name": "AGENT_START_PROCESS", "type": "switch", "perm": "rw", "rule": "any",
                  "items": [{"name": "FOCUSING", "on": false}, {"name": "EXPOSURE_BATCH", "on": false}]}},
      {"define": {"name": "AGENT_ABORT_PROCESS", "type": "switch", "perm": "rw", "rule": "any",
                  "items": [{"name": "ABORT", "on": false}]}}])"),
            {QString::fromLatin1(contract::kStartProcess), QString::fromLatin1(contract::kAbortProcess)}));
    // The device records the writes but leaves the process idle.
    script(localAgent, QStringLiteral(R"({"echo": false})"));
    panel->saveImages = true;
    panel->downloadImages = true;
    qsizetype from = writeCount(localAgent);
    panel->autofocusAction();
    EXPECT_TRUE(panel->autofocusInProgress);
    EXPECT_FALSE(panel->saveImages);
    EXPECT_FALSE(panel->downloadImages);
    EXPECT_EQ(settledWrites(localAgent, from),
              QStringList({"AGENT_IMAGER_FOCUS REPEAT=0 DELAY=0", "AGENT_START_PROCESS FOCUSING=On"}));
    from = writeCount(localAgent);
    panel->stopFocuserAction();
    EXPECT_EQ(settledWrites(localAgent, from),
              QStringList({"AGENT_ABORT_PROCESS ABORT=On", "FOCUSER_ABORT_MOTION ABORT_MOTION=On"}));
    script(localAgent, QStringLiteral(R"({"echo": true})"));
    panel->autofocusInProgress = false;
}

// A click on a star sends its position with Y counted from the top of the image as taken: the star at (100, 40)
// of a 1000-pixel-high image is sent as Y 960, also with the view turned by 90°; a right click clears it.
TEST_F(ImagerFocuser, ClickedStarIsSentWithTopOriginY)
{
    ASSERT_TRUE(defineProperties(localAgent, QStringLiteral(R"({"define": {"name": "AGENT_IMAGER_SELECTION",
      "type": "number", "perm": "rw", "items": [{"name": "X", "value": 0}, {"name": "Y", "value": 0}]}})"),
                                 {QString::fromLatin1(contract::kImagerSelection)}));
    YQImageController *viewer = session->viewer;
    ClickableView *canvas = viewer->clickableView();
    canvas->delegate = panel;
    const starfield::Star star{100.5, 40.5, 1.6, 20000};
    const QByteArray pixels = fixtures::u16le(starfield::samples(200, 1000, {star}));
    viewer->setCurrent(std::make_shared<Image>(fixtures::raw("RAW2", 200, 1000, pixels), QStringLiteral(".raw")));
    ASSERT_TRUE(waitFor([&] { return !viewer->isBusy() && canvas->imageHeight() == 1000; }));

    const auto click = [&](QPointF imagePixels, Qt::MouseButton button) {
        const QPointF at = canvas->toWidget(canvas->rotatedPoint(imagePixels / viewer->zoom()));
        QMouseEvent press(QEvent::MouseButtonPress, at, canvas->mapToGlobal(at), button, button, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, canvas->mapToGlobal(at), button, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &release);
    };
    const auto sentSelection = [](const QStringList &writes) -> std::optional<QPointF> {
        if (writes.size() != 1 || !writes[0].startsWith(QLatin1String("AGENT_IMAGER_SELECTION X=")))
            return std::nullopt;
        const QStringList parts = writes[0].split(u' ');
        if (parts.size() != 3)
            return std::nullopt;
        return QPointF(parts[1].mid(2).toDouble(), parts[2].mid(2).toDouble());
    };

    for (const bool turned : {false, true}) {
        SCOPED_TRACE(turned ? "turned" : "upright");
        if (turned) {
            viewer->rotateCCWAction();
            ASSERT_TRUE(waitFor([&] { return !viewer->isBusy(); }));
        }
        const qsizetype from = writeCount(localAgent);
        click({100, 40}, Qt::LeftButton);
        ASSERT_TRUE(viewer->selectedStar());
        const std::optional<QPointF> sent = sentSelection(settledWrites(localAgent, from));
        ASSERT_TRUE(sent);
        EXPECT_NEAR(sent->x(), 100.5, 0.3);
        EXPECT_NEAR(sent->y(), 1000 - 40.5, 0.3);
        EXPECT_NEAR(sent->y(), 1000 - viewer->selectedStar()->y(), 0.01);
    }

    qsizetype from = writeCount(localAgent);
    click({100, 40}, Qt::RightButton);
    EXPECT_FALSE(viewer->selectedStar());
    EXPECT_EQ(settledWrites(localAgent, from), QStringList({QStringLiteral("AGENT_IMAGER_SELECTION X=0 Y=0")}));

    // A click on empty sky finds no star and sends nothing.
    from = writeCount(localAgent);
    click({20, 900}, Qt::LeftButton);
    EXPECT_FALSE(viewer->selectedStar());
    EXPECT_TRUE(settledWrites(localAgent, from).isEmpty());
    viewer->rotateCWAction();
    ASSERT_TRUE(waitFor([&] { return !viewer->isBusy(); }));
}
