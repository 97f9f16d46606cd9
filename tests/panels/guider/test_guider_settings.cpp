// The guider panel's settings controls in both directions, with the scripted test device playing
// "Guider Agent": the triples (rounding for display and for the write, a drag sent once, a typed
// value, the integral gains in twentieths and their proportional-weight stand-in), the fields and
// combo boxes sent as typed, the backlash option, the pop-ups with the failed-connection fallback,
// the read-only guide rates, and the controls a deletion disables.

#include "bus/Colors.h"
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "panels/guider/GuiderAgentController.h"
#include "panels/guider/GuiderUpdates.h"
#include "tests/panels/guider/GuiderPanelFixture.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace contract = velnor::contract;

using namespace guidertest;

namespace {

// Must match the name given in VELNOR_TEST_DEVICE in SetUp. The tests script the device, count its
// writes and look it up on the bus by this one string.
const QString settingsAgent = QStringLiteral("Guider Agent");

// The guiding settings as the agent defines them; `integral` names the RA integral item.
QString settingsDefinition(const QString &integral = QStringLiteral("I_GAIN_RA"), double integralValue = 0.5,
                           double minErrorStep = 0.01)
{
    // QString::arg fills the lowest-numbered marker first, so the values go in as %1, %2, %3 even
    // though %3 stands earliest in the text. Plain markers format doubles in the C locale, which
    // keeps the JSON valid when the locale test has made a decimal comma the default. Items
    // without "step" leave the step to its default, and tests that need a step of 0 for the
    // minimum error pass it as the third argument.
    return QStringLiteral(R"({"define": {"name": "AGENT_GUIDER_SETTINGS", "type": "number", "items": [
      {"name": "EXPOSURE", "max": 120, "step": 0.01, "value": 1.5}, {"name": "DELAY", "max": 600, "value": 0},
      {"name": "STEP0", "max": 60, "value": 2}, {"name": "ANGLE", "max": 360, "value": 150.5},
      {"name": "BACKLASH", "max": 10000, "value": 250}, {"name": "SPEED_RA", "max": 100, "value": 7.25},
      {"name": "SPEED_DEC", "max": 100, "value": 6.5},
      {"name": "AGGRESSIVITY_RA", "max": 100, "step": 1, "value": 80},
      {"name": "AGGRESSIVITY_DEC", "max": 100, "step": 1, "value": 70},
      {"name": "MIN_ERROR", "max": 5, "step": %3, "value": 0.37},
      {"name": "MAX_PULSE", "max": 5, "step": 0.1, "value": 1},
      {"name": "STACK", "min": 1, "max": 5, "step": 1, "value": 1},
      {"name": "%1", "max": 1, "step": 0.01, "value": %2},
      {"name": "I_GAIN_DEC", "max": 1, "step": 0.01, "value": 0.4},
      {"name": "DITHERING_MAX_AMOUNT", "max": 100, "value": 5},
      {"name": "DITHERING_LIMIT", "max": 100, "value": 5},
      {"name": "DITHERING_SETTLE_TIME_LIMIT", "max": 600, "value": 60}]}})")
            .arg(integral)
            .arg(integralValue)
            .arg(minErrorStep);
}

// Gives each test a fresh session with the panel bound to the scripted device and the device
// echoing writes. No property under test is defined here, so a test scripts its own definitions
// first and waits for the controls to show them before it acts.
class GuiderSettingsTest : public ::testing::Test
{
protected:
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can use `panel`
    // without checking it for null.
    void SetUp() override
    {
        // The session comes back by reference and only its address is kept; this class never
        // deletes it.
        s = &startSession({QStringLiteral("imager_test_device")}, {QStringLiteral("VELNOR_TEST_DEVICE=Guider Agent")});
        panel = s->panel;
        ASSERT_TRUE(panel);
        // The steps below depend on the device being there: its TEST_CONTROL property has to
        // arrive before the marker is defined and the first script is sent.
        ASSERT_TRUE(waitForProperty(settingsAgent, QStringLiteral("TEST_CONTROL")));
        ASSERT_TRUE(defineMarker(settingsAgent));
        // With echo on, a value the panel writes can be read back from the property, as the checks
        // on I_GAIN_RA and on the backlash switch do after their writes.
        ASSERT_TRUE(script(settingsAgent, QStringLiteral(R"({"echo": true})")));
        // The panel binds the local agent itself; where the binding command is not there to do
        // it, the test binds the device as that command would.
        if (!waitFor([&] { return panel->agent && panel->agent->name == settingsAgent; }, std::chrono::seconds(5))) {
            // A lookup of an absent name yields an empty value, and the assertion below turns that
            // into a failed setup instead of a test running with no agent.
            panel->agent = s->bus->devices.value(settingsAgent);
            ASSERT_TRUE(panel->agent);
        }
        // Runs on both paths, whether the panel bound the agent itself or the lines above did, so
        // the tests start from the same binding state.
        panel->updates().resetBinding();
    }

    // Both stay null until SetUp has run.
    GuiderSession *s = nullptr;
    GuiderAgentController *panel = nullptr;
};

// The triples: the field shows the value rounded to the item's step (the table's step where the
// item's is 0); the write rounds to the item's step (1 where it is 0, the kept rule), the integral
// gains to twentieths; a drag sends once, at its end; a typed value moves slider and stepper and
// goes out as a stepper click; a text that is no number, or a read-only property, sends nothing.
TEST_F(GuiderSettingsTest, TriplesRoundAndSendOnce)
{
    // One row of the table: `definition` is scripted, `field` must come to show `shownFirst`,
    // `act` plays the user, and `writes` is the full list of writes it may cause. An empty
    // `writes` means that nothing may be sent.
    struct Case
    {
        const char *what;
        QString definition;
        QLineEdit *field;
        QString shownFirst;
        std::function<void()> act;
        QStringList writes;
        QString shownAfter; // empty: not checked
    };
    // Builds a CCD_GAIN definition from a step and a value. Its maximum of 100 lies above the
    // values used in the rows, so clamping plays no part in the results.
    const auto gain = [](double step, double value) {
        return QStringLiteral(R"({"define": {"name": "CCD_GAIN", "type": "number", "items": [
          {"name": "GAIN", "max": 100, "step": %1, "value": %2}]}})")
                .arg(step)
                .arg(value);
    };
    GuiderAgentController *q = panel;
    // Rows run in order against one device. Successive gain rows start from a text the previous
    // row did not leave behind (6, then 1; 1.5, then 4; 5, then 2; 7, then 8), so the wait cannot
    // pass on an old value. The minimum error row shows how display and write part ways at step 0:
    // 0.37 is displayed by the table's 0.01, but the write rounds to whole numbers and sends 0.
    const Case cases[] = {
            {"gain step 0",
             gain(0, 3.4),
             q->gainField,
             QStringLiteral("3"),
             [q] {
                 // With an item step of 0 the write rounds to whole numbers, so 5.6 goes out as 6,
                 // just as the defined 3.4 was shown as 3.
                 q->gainSlider->setDoubleValue(5.6);
                 q->gainAction(q->gainSlider);
             },
             {QStringLiteral("CCD_GAIN GAIN=6")},
             QStringLiteral("6")},
            {"gain step 0.5",
             gain(0.5, 1),
             q->gainField,
             QStringLiteral("1"),
             [q] {
                 // 1.26 / 0.5 is 2.52, which rounds to 3 steps, so 1.5 is sent.
                 q->gainSlider->setDoubleValue(1.26);
                 q->gainAction(q->gainSlider);
             },
             {QStringLiteral("CCD_GAIN GAIN=1.5")},
             QStringLiteral("1.5")},
            {"stepper click",
             gain(1, 4),
             q->gainField,
             QStringLiteral("4"),
             [q] { q->gainStepper->step(1); },
             {QStringLiteral("CCD_GAIN GAIN=5")},
             QStringLiteral("5")},
            {"typed gain",
             gain(1, 2),
             q->gainField,
             QStringLiteral("2"),
             [q] {
                 // Typed text is rounded like a slider value: with a step of 1, 7.3 becomes 7, and
                 // the field itself is rewritten to "7".
                 q->gainField->setText(QStringLiteral("7.3"));
                 q->gainAction(q->gainField);
             },
             {QStringLiteral("CCD_GAIN GAIN=7")},
             QStringLiteral("7")},
            {"typed text that is no number",
             gain(1, 8),
             q->gainField,
             QStringLiteral("8"),
             [q] {
                 // A lone minus sign is what a half-typed negative number looks like. It must not
                 // be read as 0, which would go out as GAIN=0.
                 q->gainField->setText(QStringLiteral("-"));
                 q->gainAction(q->gainField);
             },
             {},
             QString()},
            {"dragged offset",
             QStringLiteral(R"({"define": {"name": "CCD_OFFSET", "type": "number", "items": [
               {"name": "OFFSET", "max": 100, "step": 1, "value": 10}]}})"),
             q->offsetField,
             QStringLiteral("10"),
             [q] {
                 // Pressed, moved twice, released: the release sends (Slider's own signals).
                 q->offsetSlider->setSliderDown(true);
                 // While the slider is held down the action runs but must not write. A write at
                 // this point would appear as OFFSET=30 ahead of the expected 37 and fail the list
                 // comparison.
                 q->offsetSlider->setDoubleValue(30.2);
                 q->offsetAction(q->offsetSlider);
                 q->offsetSlider->setDoubleValue(37.4);
                 q->offsetAction(q->offsetSlider);
                 // No action call follows, so the single write has to come from the release
                 // itself. It carries the last position, 37.4 rounded to 37.
                 q->offsetSlider->setSliderDown(false);
             },
             {QStringLiteral("CCD_OFFSET OFFSET=37")},
             QStringLiteral("37")},
            {"integral gain",
             settingsDefinition(),
             q->raIntegralGainField,
             QStringLiteral("0.5"),
             [q] {
                 // 0.333 * 20 is 6.66, rounded to 7, and 7 / 20 is 0.35. The item's own step of
                 // 0.01 would have given 0.33, so the result tells the two rules apart.
                 q->raIntegralGainSlider->setDoubleValue(0.333);
                 q->raIntegraGainAction(q->raIntegralGainSlider);
             },
             {QStringLiteral("AGENT_GUIDER_SETTINGS I_GAIN_RA=0.35")},
             QStringLiteral("0.35")},
            {"proportional weight in its place",
             settingsDefinition(QStringLiteral("PROPORTIONAL_WEIGHT_RA"), 0.6),
             q->raIntegralGainField,
             QStringLiteral("0.6"),
             [q] {
                 // 0.72 * 20 is 14.4, rounded to 14, which gives 0.7; the item's step of 0.01
                 // would have left 0.72. The same slider and action are used as for I_GAIN_RA, so
                 // the panel has to pick the item to write from the one the agent has defined.
                 q->raIntegralGainSlider->setDoubleValue(0.72);
                 q->raIntegraGainAction(q->raIntegralGainSlider);
             },
             {QStringLiteral("AGENT_GUIDER_SETTINGS PROPORTIONAL_WEIGHT_RA=0.7")},
             QStringLiteral("0.7")},
            {"minimum error of step 0",
             settingsDefinition(QStringLiteral("I_GAIN_RA"), 0.5, 0),
             q->minErrorField,
             QStringLiteral("0.37"),
             [q] { q->minErrorAction(q->minErrorSlider); },
             {QStringLiteral("AGENT_GUIDER_SETTINGS MIN_ERROR=0")},
             QStringLiteral("0")},
            {"read-only guide rate",
             QStringLiteral(R"({"define": {"name": "GUIDER_RATE", "type": "number", "perm": "ro", "items": [
               {"name": "RATE", "max": 1, "step": 0.1, "value": 0.5},
               {"name": "DEC_RATE", "max": 1, "step": 0.1, "value": 0.3}]}})"),
             q->guidingRateField,
             QStringLiteral("0.5"),
             [q] {
                 // The text is a valid number within the range, so the property's permission is
                 // the only thing that can hold the write back. The field's text afterwards is
                 // left unchecked.
                 q->guidingRateField->setText(QStringLiteral("0.8"));
                 q->guidingRateAction(q->guidingRateField);
             },
             {},
             QString()},
    };
    for (const Case &c : cases) {
        // Names the row in a failure message, since the rows share the assertions below.
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(script(settingsAgent, c.definition));
        ASSERT_TRUE(waitFor([&] { return c.field->text() == c.shownFirst; })) << c.field->text().toStdString();
        // Taken after the definition has shown and just before the act, so writes of earlier rows
        // are not counted.
        const qsizetype from = writeCount(settingsAgent);
        c.act();
        // Read straight after the act without waiting: the panel has to put the rounded value into
        // the field itself, not leave it to the device's answer.
        if (!c.shownAfter.isEmpty()) {
            EXPECT_EQ(c.field->text(), c.shownAfter);
        }
        // Compares whole lists, so a second write of the same value fails as surely as a missing
        // or wrong one.
        EXPECT_EQ(settledWrites(settingsAgent, from), c.writes);
    }
    // The integral gain went out as exactly 0.35, not a multiple of 0.05 with a binary remainder.
    ASSERT_TRUE(script(settingsAgent, settingsDefinition()));
    ASSERT_TRUE(waitFor([&] { return panel->raIntegralGainField->text() == QStringLiteral("0.5"); }));
    panel->raIntegralGainSlider->setDoubleValue(0.333);
    panel->raIntegraGainAction(panel->raIntegralGainSlider);
    // Waits for the stored value to leave the defined 0.5, so the check below does not read the
    // property before the write has reached it.
    ASSERT_TRUE(waitFor([&] {
        return number(settingsAgent, QString::fromLatin1(contract::kGuiderSettings), QStringLiteral("I_GAIN_RA")) !=
               0.5;
    }));
    // The tolerance is far finer than the gap to 0.33 or 0.333, so neither the item's step nor an
    // unrounded value would pass.
    EXPECT_NEAR(number(settingsAgent, QString::fromLatin1(contract::kGuiderSettings), QStringLiteral("I_GAIN_RA")),
                0.35, 1e-12);
}

// The display side of the triples: the step the stepper takes, the range, and who is enabled (the
// guide rates of a read-only property show but stay disabled; the guiding settings' triples are
// enabled; the camera's follow the property's permission through the control states).
TEST_F(GuiderSettingsTest, TriplesShowRangeStepAndPermission)
{
    // The last argument sets the step of MIN_ERROR to 0, which the increment check further down
    // relies on.
    ASSERT_TRUE(script(settingsAgent, settingsDefinition(QStringLiteral("I_GAIN_RA"), 0.5, 0)));
    ASSERT_TRUE(script(settingsAgent, QStringLiteral(R"({"define": {"name": "GUIDER_RATE", "type": "number",
      "perm": "ro", "items": [{"name": "RATE", "max": 1, "step": 0.1, "value": 0.5},
      {"name": "DEC_RATE", "max": 1, "step": 0.1, "value": 0.3}]}})")));
    // Waits on one field from each of the two properties, because the two definitions are scripted
    // separately and either could still be on its way.
    ASSERT_TRUE(waitFor([&] {
        return panel->guidingDecRateField->text() == QStringLiteral("0.3") &&
               panel->minErrorField->text() == QStringLiteral("0.37");
    }));
    // Read-only disables the controls but not the display: the slider still has to take the value
    // 0.5, as checked below.
    EXPECT_FALSE(panel->guidingRateSlider->isEnabled());
    EXPECT_FALSE(panel->guidingRateStepper->isEnabled());
    EXPECT_FALSE(panel->guidingDecRateSlider->isEnabled());
    EXPECT_DOUBLE_EQ(panel->guidingRateStepper->increment(), 0.1);
    EXPECT_DOUBLE_EQ(panel->guidingRateSlider->doubleValue(), 0.5);

    // A step of 0 shows in the table's step: 0.01 for the minimum error.
    EXPECT_DOUBLE_EQ(panel->minErrorStepper->increment(), 0.01);
    // The range comes from the item itself even where the step does not.
    EXPECT_DOUBLE_EQ(panel->minErrorStepper->maximum(), 5);
    EXPECT_TRUE(panel->minErrorSlider->isEnabled());
    EXPECT_TRUE(panel->stackingStepper->isEnabled());
    EXPECT_EQ(panel->stackingField->text(), QStringLiteral("1"));
    // MAX_PULSE has a step of 0.1, yet a value of 1 shows as "1": the step sets the rounding and
    // adds no trailing zero.
    EXPECT_EQ(panel->maxPulseField->text(), QStringLiteral("1"));
    EXPECT_EQ(panel->decIntegralGainField->text(), QStringLiteral("0.4"));

    // The guide rates made writable enable their triples.
    ASSERT_TRUE(script(settingsAgent, QStringLiteral(R"({"define": {"name": "GUIDER_RATE", "type": "number",
      "items": [{"name": "RATE", "max": 1, "step": 0.1, "value": 0.7}]}})")));
    // The value changes from 0.5 to 0.7 together with the permission, which gives the wait
    // something to see; with the same value it would pass on the old, read-only definition.
    ASSERT_TRUE(waitFor([&] { return panel->guidingRateField->text() == QStringLiteral("0.7"); }));
    EXPECT_TRUE(panel->guidingRateSlider->isEnabled());
    EXPECT_TRUE(panel->guidingRateStepper->isEnabled());

    // The camera's gain: read-only is no gain control.
    ASSERT_TRUE(script(settingsAgent, QStringLiteral(R"({"define": {"name": "CCD_GAIN", "type": "number",
      "perm": "ro", "items": [{"name": "GAIN", "max": 100, "step": 1, "value": 12}]}})")));
    // The value is shown even when the control is off, so the text marks the moment from which the
    // flag can be checked. The writable definition below uses 13 for the same reason.
    ASSERT_TRUE(waitFor([&] { return panel->gainField->text() == QStringLiteral("12"); }));
    EXPECT_FALSE(panel->enableGain);
    ASSERT_TRUE(script(settingsAgent, QStringLiteral(R"({"define": {"name": "CCD_GAIN", "type": "number",
      "items": [{"name": "GAIN", "max": 100, "step": 1, "value": 13}]}})")));
    ASSERT_TRUE(waitFor([&] { return panel->gainField->text() == QStringLiteral("13"); }));
    EXPECT_TRUE(panel->enableGain);
    // The flag has just been seen true, so its change to false can be put down to the deletion. It
    // is polled directly, because no new value arrives to wait for.
    ASSERT_TRUE(deleteProperty(settingsAgent, QStringLiteral("CCD_GAIN")));
    EXPECT_TRUE(waitFor([&] { return !panel->enableGain; }));
}

// The single settings: each shows its item's value and sends what is typed, unrounded, to its own
// item; a text that is no number sends nothing. The backlash field sends "BACKLASH"; the backlash
// box switched off sends "DISABLED" on.
TEST_F(GuiderSettingsTest, FieldsSendAsTyped)
{
    ASSERT_TRUE(script(settingsAgent, QStringLiteral(R"({"define": {"name": "AGENT_GUIDER_APPLY_DEC_BACKLASH",
      "type": "switch", "items": [{"name": "ENABLED", "label": "Enabled", "on": true},
      {"name": "DISABLED", "label": "Disabled"}]}})")));
    ASSERT_TRUE(script(settingsAgent, settingsDefinition()));
    // EXPOSURE stands first in the settings definition and the settle time limit last, so seeing
    // both means the whole definition has been applied. The check box covers the separate backlash
    // property.
    ASSERT_TRUE(waitFor([&] {
        return panel->exposureCombo->currentText() == QStringLiteral("1.5") &&
               panel->ditheringMaxCombo->currentText() == QStringLiteral("60") &&
               panel->compensateBacklashButton->isChecked();
    }));
    EXPECT_EQ(panel->angleField->text(), QStringLiteral("150.5"));
    EXPECT_EQ(panel->decBacklashField->text(), QStringLiteral("250"));
    EXPECT_EQ(panel->raSpeedField->text(), QStringLiteral("7.25"));
    EXPECT_EQ(panel->calibrationStepField->text(), QStringLiteral("2"));
    EXPECT_TRUE(panel->compensateBacklashButton->isEnabled());

    GuiderAgentController *q = panel;
    struct Case
    {
        // A plain QWidget, since the rows mix line edits and combo boxes; the loop casts it back
        // to set the text.
        QWidget *control;
        std::function<void(QObject *)> action;
        const char *typed;
        QStringList writes;
    };
    // The typed values would show up any rounding: EXPOSURE has a step of 0.01, yet 2.345 must go
    // out with its third decimal. Mind the dithering names: ditheringMinCombo writes
    // DITHERING_LIMIT and ditheringMaxCombo writes DITHERING_SETTLE_TIME_LIMIT. The last two rows
    // reuse controls that have already sent a number, and expect no write for letters or for an
    // empty text.
    const Case cases[] = {
            {q->exposureCombo,
             [q](QObject *c) { q->exposureAction(c); },
             "2.345",
             {QStringLiteral("AGENT_GUIDER_SETTINGS EXPOSURE=2.345")}},
            {q->calibrationStepField,
             [q](QObject *c) { q->calibrationStepAction(c); },
             "3.5",
             {QStringLiteral("AGENT_GUIDER_SETTINGS STEP0=3.5")}},
            {q->angleField,
             [q](QObject *c) { q->angleAction(c); },
             "151.125",
             {QStringLiteral("AGENT_GUIDER_SETTINGS ANGLE=151.125")}},
            {q->raSpeedField,
             [q](QObject *c) { q->raSpeedAction(c); },
             "7.5",
             {QStringLiteral("AGENT_GUIDER_SETTINGS SPEED_RA=7.5")}},
            {q->decSpeedField,
             [q](QObject *c) { q->decSpeedAction(c); },
             "6.75",
             {QStringLiteral("AGENT_GUIDER_SETTINGS SPEED_DEC=6.75")}},
            {q->decBacklashField,
             [q](QObject *c) { q->decBacklashAction(c); },
             "300",
             {QStringLiteral("AGENT_GUIDER_SETTINGS BACKLASH=300")}},
            {q->ditheringAmountCombo,
             [q](QObject *c) { q->ditheringAmountAction(c); },
             "15",
             {QStringLiteral("AGENT_GUIDER_SETTINGS DITHERING_MAX_AMOUNT=15")}},
            {q->ditheringMinCombo,
             [q](QObject *c) { q->ditheringMinAction(c); },
             "20",
             {QStringLiteral("AGENT_GUIDER_SETTINGS DITHERING_LIMIT=20")}},
            {q->ditheringMaxCombo,
             [q](QObject *c) { q->ditheringMaxAction(c); },
             "120",
             {QStringLiteral("AGENT_GUIDER_SETTINGS DITHERING_SETTLE_TIME_LIMIT=120")}},
            {q->angleField, [q](QObject *c) { q->angleAction(c); }, "abc", {}},
            {q->exposureCombo, [q](QObject *c) { q->exposureAction(c); }, "", {}},
    };
    for (const Case &c : cases) {
        // The typed text is part of the trace because angleField and exposureCombo appear in two
        // rows each.
        SCOPED_TRACE(c.control->objectName().toStdString() + " " + c.typed);
        // The cast gives null for a combo box, which leads to the else branch. That branch does
        // not check its own cast, so a new row has to hold one of these two kinds of widget.
        if (auto *field = qobject_cast<QLineEdit *>(c.control))
            field->setText(QLatin1String(c.typed));
        else
            qobject_cast<QComboBox *>(c.control)->setEditText(QLatin1String(c.typed));
        const qsizetype from = writeCount(settingsAgent);
        // Setting a line edit's text from code does not emit editingFinished, so the action is
        // called by hand with the control as its sender.
        c.action(c.control);
        EXPECT_EQ(settledWrites(settingsAgent, from), c.writes);
    }

    const qsizetype from = writeCount(settingsAgent);
    // setChecked does not emit clicked(), so the action is again called directly.
    panel->compensateBacklashButton->setChecked(false);
    // The same action serves the backlash field and this box, and the sender decides what is
    // written: the field sends the BACKLASH number, the box the AGENT_GUIDER_APPLY_DEC_BACKLASH
    // switch.
    panel->decBacklashAction(panel->compensateBacklashButton);
    const QStringList writes = settledWrites(settingsAgent, from);
    // Fatal on a wrong count, because first() may not be called on an empty list.
    ASSERT_EQ(writes.size(), 1);
    EXPECT_TRUE(writes.first().startsWith(QStringLiteral("AGENT_GUIDER_APPLY_DEC_BACKLASH ")));
    EXPECT_TRUE(writes.first().contains(QStringLiteral("DISABLED=On"))) << writes.first().toStdString();
    // A plain substring search is enough here: "DISABLED=On" does not contain "ENABLED=On".
    EXPECT_FALSE(writes.first().contains(QStringLiteral("ENABLED=On"))) << writes.first().toStdString();
    EXPECT_TRUE(waitFor([&] {
        return switchOn(settingsAgent, QString::fromLatin1(contract::kGuiderApplyDecBacklash),
                        QStringLiteral("DISABLED"));
    }));
}

// The pop-ups list the switch items (label shown, name carried, the one on selected); a camera or
// guider list in alert falls back to its first entry and says "Failed to connect" in red, aloud.
// The detection mode decides the multi-star and subframe options.
TEST_F(GuiderSettingsTest, PopUpsAndTheFailedConnection)
{
    struct Case
    {
        const char *property;
        QComboBox *popUp;
    };
    // Both lists go through the same steps, so the fallback has to work for the camera and the
    // guider alike.
    const Case lists[] = {{contract::kCcdList, panel->cameraPopUp}, {contract::kGuiderList, panel->guiderPopUp}};
    for (const Case &c : lists) {
        SCOPED_TRACE(c.property);
        // The selected entry is the third, so a later fall back to index 0 is a visible change.
        ASSERT_TRUE(script(settingsAgent, QStringLiteral(R"({"define": {"name": "%1", "type": "switch", "items": [
          {"name": "NONE", "label": "None"}, {"name": "Camera One", "label": "Camera One"},
          {"name": "Camera Two", "label": "Camera Two", "on": true}]}})")
                                                  .arg(QLatin1String(c.property))));
        ASSERT_TRUE(waitFor([&] { return c.popUp->currentText() == QStringLiteral("Camera Two"); }));
        EXPECT_EQ(titles(c.popUp),
                  QStringList({QStringLiteral("None"), QStringLiteral("Camera One"), QStringLiteral("Camera Two")}));
        EXPECT_EQ(c.popUp->currentData().toString(), QStringLiteral("Camera Two"));
        EXPECT_TRUE(c.popUp->isEnabled());

        // Without this the second list would find the message logged for the first one and pass
        // without logging its own.
        clearLog();
        // The update carries a state and no items, so "Camera Two" is not switched off by it; the
        // move to the first entry has to come from the alert alone.
        ASSERT_TRUE(script(
                settingsAgent,
                QStringLiteral(R"({"update": {"name": "%1", "state": "alert"}})").arg(QLatin1String(c.property))));
        ASSERT_TRUE(waitFor([&] { return c.popUp->currentIndex() == 0; }));
        ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("Failed to connect")); }));
        for (const LogLine &line : logLines())
            if (line.text == QStringLiteral("Failed to connect")) {
                EXPECT_EQ(line.color, systemRedColor());
                EXPECT_TRUE(line.speak);
            }
    }

    // Detection by centroid: neither several stars nor an automatic subframe.
    ASSERT_TRUE(script(settingsAgent, QStringLiteral(R"({"define": {"name": "AGENT_GUIDER_DETECTION_MODE",
      "type": "switch", "items": [{"name": "SELECTION", "label": "Selection"},
      {"name": "WEIGHTED_SELECTION", "label": "Weighted selection"}, {"name": "CENTROID", "label": "Centroid",
      "on": true}]}})")));
    ASSERT_TRUE(waitFor([&] { return panel->detectionModePopUp->currentText() == QStringLiteral("Centroid"); }));
    EXPECT_FALSE(panel->multistarButton->isEnabled());
    EXPECT_FALSE(panel->autoSubframeButton->isEnabled());
    // One message switches the old mode off and the new one on. SELECTION has to go on explicitly,
    // as the definition left it off.
    ASSERT_TRUE(script(settingsAgent, QStringLiteral(R"({"update": {"name": "AGENT_GUIDER_DETECTION_MODE",
      "items": [{"name": "SELECTION", "on": true}, {"name": "CENTROID", "on": false}]}})")));
    ASSERT_TRUE(waitFor([&] { return panel->detectionModePopUp->currentText() == QStringLiteral("Selection"); }));
    // Compared with the process flag instead of a fixed true, because a running process also keeps
    // this button disabled.
    EXPECT_EQ(panel->multistarButton->isEnabled(), !panel->processInProgress);

    // The camera mode: a read-only property is no mode choice.
    ASSERT_TRUE(script(settingsAgent, QStringLiteral(R"({"define": {"name": "CCD_MODE", "type": "switch",
      "perm": "ro", "items": [{"name": "RAW8", "label": "RAW 8", "on": true}, {"name": "RAW16", "label": "RAW 16"}]}})")));
    // The entries are listed although the property is read-only, so their count tells that the
    // definition has arrived before the flag is checked.
    ASSERT_TRUE(waitFor([&] { return panel->modePopUp->count() == 2; }));
    EXPECT_FALSE(panel->enableMode);
    ASSERT_TRUE(deleteProperty(settingsAgent, QStringLiteral("CCD_MODE")));
    EXPECT_TRUE(waitFor([&] { return panel->modePopUp->count() == 0; }));
}

// Deleting a property disables its controls: the guiding settings (but not the Dec integral gain
// nor the dithering combo boxes), the guide rates, the backlash option, the two mode pop-ups.
TEST_F(GuiderSettingsTest, DeletionsDisableTheirControls)
{
    // One script call can carry an array of commands; here it defines three properties at once.
    ASSERT_TRUE(script(settingsAgent, QStringLiteral(R"([
      {"define": {"name": "GUIDER_RATE", "type": "number", "items": [{"name": "RATE", "max": 1, "step": 0.1,
        "value": 0.5}, {"name": "DEC_RATE", "max": 1, "step": 0.1, "value": 0.5}]}},
      {"define": {"name": "AGENT_GUIDER_APPLY_DEC_BACKLASH", "type": "switch", "items": [{"name": "ENABLED"},
        {"name": "DISABLED", "on": true}]}},
      {"define": {"name": "AGENT_GUIDER_DEC_MODE", "type": "switch", "items": [{"name": "BOTH", "label": "Both",
        "on": true}, {"name": "NORTH", "label": "North"}]}}])")));
    ASSERT_TRUE(script(settingsAgent, settingsDefinition()));
    // The controls must be seen enabled first, or finding them disabled after the deletions would
    // prove nothing. Each of the four properties has one control in this condition.
    ASSERT_TRUE(waitFor([&] {
        return panel->exposureCombo->isEnabled() && panel->guidingDecRateSlider->isEnabled() &&
               panel->compensateBacklashButton->isEnabled() && panel->correctionModePopUp->count() == 2;
    }));
    EXPECT_FALSE(panel->compensateBacklashButton->isChecked());

    for (const char *name :
         {contract::kGuiderSettings, "GUIDER_RATE", contract::kGuiderApplyDecBacklash, contract::kGuiderDecMode})
        ASSERT_TRUE(deleteProperty(settingsAgent, QLatin1String(name)));
    // The Dec mode is deleted last, so its pop-up is the one to wait for. The checks below do not
    // wait, and they count on the deletions being handled in the order they were sent.
    ASSERT_TRUE(waitFor([&] { return !panel->correctionModePopUp->isEnabled(); }));
    // The list type is spelled out because the controls are of different classes, from which a
    // bare braced list could not deduce one element type.
    for (QWidget *off : std::initializer_list<QWidget *>{
                 panel->exposureCombo, panel->calibrationStepField, panel->angleField, panel->decBacklashField,
                 panel->raSpeedField, panel->decSpeedField, panel->raAggressivitySlider, panel->decAggressivityStepper,
                 panel->minErrorSlider, panel->maxPulseStepper, panel->stackingSlider, panel->raIntegralGainSlider,
                 panel->guidingRateSlider, panel->guidingRateStepper, panel->guidingDecRateSlider,
                 panel->guidingDecRateStepper, panel->compensateBacklashButton})
        EXPECT_FALSE(off->isEnabled()) << off->objectName().toStdString();
    // These belong to the deleted settings property too, yet must stay enabled. A change that
    // disables the whole settings group in one sweep would fail here.
    for (QWidget *kept : std::initializer_list<QWidget *>{panel->decIntegralGainSlider, panel->decIntegralGainStepper,
                                                          panel->ditheringAmountCombo, panel->ditheringMinCombo,
                                                          panel->ditheringMaxCombo})
        EXPECT_TRUE(kept->isEnabled()) << kept->objectName().toStdString();
}

// Numbers are shown and typed in the user's locale: with a decimal comma the triples and fields show
// "0,37" and typed "2,5" is 2.5 (the C form is taken too); nothing is grouped.
TEST_F(GuiderSettingsTest, NumbersFollowTheUsersLocale)
{
    // A default-constructed QLocale copies the current default, which is put back at the end.
    const QLocale before;
    // Set before the definitions are scripted, so that the panel formats the arriving values with
    // a comma.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    ASSERT_TRUE(script(settingsAgent, settingsDefinition(QStringLiteral("I_GAIN_RA"), 0.5, 0)));
    // 1234.5 is large enough to need a group separator, which in German would give "1.234,5"; the
    // expected "1234,5" shows that grouping is off. The step of 0.5 keeps the half from being
    // rounded away.
    ASSERT_TRUE(script(settingsAgent, QStringLiteral(R"({"define": {"name": "CCD_GAIN", "type": "number", "items": [
      {"name": "GAIN", "max": 10000, "step": 0.5, "value": 1234.5}]}})")));
    EXPECT_TRUE(waitFor([&] {
        return panel->minErrorField->text() == QStringLiteral("0,37") &&
               panel->gainField->text() == QStringLiteral("1234,5");
    })) << panel->minErrorField->text().toStdString()
        << " " << panel->gainField->text().toStdString();
    EXPECT_EQ(panel->exposureCombo->currentText(), QStringLiteral("1,5"));
    EXPECT_EQ(panel->raSpeedField->text(), QStringLiteral("7,25"));

    struct Case
    {
        // `act` types in one of the two number forms, while `write` is in the C form, since only
        // the display follows the locale.
        std::function<void()> act;
        QString write;
    };
    GuiderAgentController *q = panel;
    const Case cases[] = {
            {[q] {
                 // 2.5 is a multiple of the item's step of 0.5, so rounding leaves it alone and
                 // only the reading of the comma is tested.
                 q->gainField->setText(QStringLiteral("2,5"));
                 q->gainAction(q->gainField);
             },
             QStringLiteral("CCD_GAIN GAIN=2.5")},
            {[q] {
                 q->exposureCombo->setEditText(QStringLiteral("1,25"));
                 q->exposureAction(q->exposureCombo);
             },
             QStringLiteral("AGENT_GUIDER_SETTINGS EXPOSURE=1.25")},
            {[q] {
                 // The dot is the group separator in German, yet the text has to be taken as 151.5
                 // and not as 1515.
                 q->angleField->setText(QStringLiteral("151.5"));
                 q->angleAction(q->angleField);
             },
             QStringLiteral("AGENT_GUIDER_SETTINGS ANGLE=151.5")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.write.toStdString());
        const qsizetype from = writeCount(settingsAgent);
        c.act();
        EXPECT_EQ(settledWrites(settingsAgent, from), QStringList({c.write}));
    }
    // The field keeps the comma after the write has gone out as 2.5.
    EXPECT_EQ(panel->gainField->text(), QStringLiteral("2,5"));
    // The default locale belongs to the whole process, so tests that run later would otherwise
    // expect "0.5" and find "0,5".
    QLocale::setDefault(before);
}

} // namespace
