// The imager panel's property dispatcher, related agents and control states, against the scripted
// test device playing the local "Imager Agent": it defines exactly the values a case needs and
// records every write the panel makes, in order.

#include "bus/Colors.h"
#include "bus/Settings.h"
#include "contract/AgentNames.h"
#include "image/ImageOptions.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "panels/imager/ImagerAgentController.h"
#include "panels/imager/ImagerDispatch.h"
#include "panels/imager/ImagerWindow.h"
#include "tests/panels/imager/PanelFixture.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace contract = velnor::contract;

using namespace imagertest;

namespace {

// This is the bare name of the agent on the local server. An agent on a second server has that
// host's suffix appended to the name, so comparing against this constant tells the two apart.
const QString agentName = QStringLiteral("Imager Agent");

// One session serves every test in the program, so properties, stored settings and panel fields
// left behind by one test are seen by the next. Tests therefore define what they need, and several
// delete or reset what could disturb a later one.
class DispatchEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        PanelSession &s = startSession({QStringLiteral("imager_test_device")});
        // The panel has to bind to the agent without help from the test, so the name is checked as
        // well as the pointer. A fatal failure in an environment's SetUp makes googletest skip the
        // tests, which spares a series of misleading failures.
        ASSERT_TRUE(
                waitFor([&] { return s.panel->agent && s.panel->agent->name == agentName; }, std::chrono::seconds(60)));
        ASSERT_TRUE(waitForProperty(agentName, QStringLiteral("TEST_CONTROL")));
    }
};

// Initialising this variable is what registers the environment, before the tests are run.
// googletest takes ownership of the object, so it must not be deleted here.
const auto *environment = ::testing::AddGlobalTestEnvironment(new DispatchEnvironment);

// The session is looked up on each call rather than kept in a reference, and it exists only once
// SetUp has run. Don't use this in static initialisers.
YQAgentController &panel()
{
    return *session().panel;
}

// A pop-up entry carries the label as its text and the bus name as its user data. This reads the
// user data, so a test can check that both follow the same order.
QStringList itemNames(const QComboBox *popUp)
{
    QStringList names;
    for (int i = 0; i < popUp->count(); ++i)
        names << popUp->itemData(i).toString();
    return names;
}

// The writes received since `before` lines had been received.
QStringList writesAfter(qsizetype before)
{
    // Take the count before the action under test, then read the tail here. If nothing new has
    // come in, `before` equals the size and the result is empty. Entries read like "CCD_GAIN
    // GAIN=5": property, item, value.
    return received(agentName).mid(before);
}

// A true result does not show that the panel has handled the change, because the property still
// has to travel over the bus. Follow it with waitFor on something the panel derives from the new
// values.
bool defined(const QString &json)
{
    return script(agentName, json);
}

TEST(ImagerDispatch, DeviceListsAndChoicesFollowTheBusOrderWithLabelsAndNames)
{
    // Names and labels differ for the two cameras, so swapping them would show. The second item is
    // the one that is on, which makes the expected index 1 and not the 0 a freshly filled pop-up
    // would have anyway.
    ASSERT_TRUE(defined(R"({"define": {"name": "FILTER_CCD_LIST", "type": "switch", "rule": "one", "state": "ok",
        "items": [{"name": "No camera", "label": "No camera"}, {"name": "Cam A", "label": "Camera A", "on": true},
                  {"name": "Cam B", "label": "Camera B"}]}})"));
    ASSERT_TRUE(waitFor([] { return panel().cameraPopUp->count() == 3; }));
    EXPECT_EQ(titles(panel().cameraPopUp), (QStringList{"No camera", "Camera A", "Camera B"}));
    EXPECT_EQ(itemNames(panel().cameraPopUp), (QStringList{"No camera", "Cam A", "Cam B"}));
    EXPECT_EQ(panel().cameraPopUp->currentIndex(), 1);
    EXPECT_TRUE(panel().cameraPopUp->isEnabled());

    ASSERT_TRUE(defined(R"({"define": {"name": "CCD_FRAME_TYPE", "type": "switch", "rule": "one", "state": "ok",
        "items": [{"name": "FRAME_LIGHT", "label": "Light"}, {"name": "FRAME_BIAS", "label": "Bias", "on": true},
                  {"name": "FRAME_DARK", "label": "Dark"}, {"name": "FRAME_FLAT", "label": "Flat"}]}})"));
    ASSERT_TRUE(waitFor([] { return panel().frameTypePopUp->count() == 4; }));
    EXPECT_EQ(titles(panel().frameTypePopUp), (QStringList{"Light", "Bias", "Dark", "Flat"}));
    EXPECT_EQ(panel().frameTypePopUp->currentData().toString(), QStringLiteral("FRAME_BIAS"));
    EXPECT_TRUE(panel().enableFrameType);

    // The digital camera's ISO pop-up is shown once the camera offers it.
    panel().isoPopUp->setVisible(false);
    // The pop-up was hidden just above, so finding it shown afterwards can only come from this
    // definition.
    ASSERT_TRUE(defined(R"({"define": {"name": "DSLR_ISO", "type": "switch", "rule": "one", "state": "ok",
        "items": [{"name": "100", "label": "100", "on": true}, {"name": "200", "label": "200"}]}})"));
    ASSERT_TRUE(waitFor([] { return panel().isoPopUp->count() == 2; }));
    // isHidden looks at the widget's own flag, while isVisible would also be false whenever a
    // parent window is not on screen.
    EXPECT_FALSE(panel().isoPopUp->isHidden());
    EXPECT_TRUE(panel().enableISO);

    // The focuser list brings back the step count stored for the chosen focuser.
    defaults().setObject(QStringLiteral("Focuser X.steps"), 25);
    // The setting's key is the item's name followed by ".steps". It has to be stored before the
    // list arrives, since the arrival of the selected focuser is what brings the 25 into the
    // field.
    ASSERT_TRUE(defined(R"({"define": {"name": "FILTER_FOCUSER_LIST", "type": "switch", "rule": "one",
        "state": "ok", "items": [{"name": "No focuser", "label": "No focuser"},
                                 {"name": "Focuser X", "label": "Focuser X", "on": true}]}})"));
    EXPECT_TRUE(waitFor([] { return panel().stepsField->text() == QStringLiteral("25"); }));

    // A list in the alert state: the agent failed to connect the chosen device.
    clearLog();
    // This update carries a state and no items, so "Cam A" is never reported as off. The panel
    // must fall back to entry 0, "No camera", because of the alert alone.
    ASSERT_TRUE(defined(R"({"update": {"name": "FILTER_CCD_LIST", "state": "alert"}})"));
    ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("Failed to connect")); }));
    EXPECT_EQ(panel().cameraPopUp->currentIndex(), 0);
    // The wait above guarantees at least one matching line, so the loop cannot pass without
    // checking anything. The log was cleared first, which keeps an earlier failure from satisfying
    // it.
    for (const LogLine &line : logLines())
        if (line.text == QStringLiteral("Failed to connect")) {
            EXPECT_TRUE(line.speak && line.color == systemRedColor());
        }
}

TEST(ImagerDispatch, NumberControlsShowTheSliderValueRoundedToTheStep)
{
    struct Case
    {
        const char *json;
        const char *field;
        double increment;
        bool enabled;
    };
    const Case cases[] = {
            {R"({"name": "GAIN", "value": 7.4, "min": 0, "max": 100, "step": 2})", "8", 2, true},
            {R"({"name": "GAIN", "value": -3, "min": -10, "max": 10, "step": 2})", "-4", 2, true},
            {R"({"name": "GAIN", "value": 3.4, "min": 0, "max": 10, "step": 0})", "3", 1, true},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(defined(QStringLiteral(R"({"define": {"name": "CCD_GAIN", "type": "number", "state": "ok",
            "items": [%1]}})")
                                    .arg(QLatin1String(c.json))));
        // Each case expects a text different from the one before it, so the wait cannot be met by
        // the previous definition's value. Keep that in mind when adding cases.
        EXPECT_TRUE(waitFor([&] { return panel().gainField->text() == QLatin1String(c.field); })) << c.json;
        EXPECT_EQ(panel().gainStepper->increment(), c.increment) << c.json;
        EXPECT_EQ(panel().enableGain, c.enabled);
    }
    // Read-only: the value shows, the control stays off.
    ASSERT_TRUE(defined(R"({"define": {"name": "CCD_GAIN", "type": "number", "perm": "ro", "state": "ok",
        "items": [{"name": "GAIN", "value": 42, "min": 0, "max": 100, "step": 1}]}})"));
    ASSERT_TRUE(waitFor([] { return panel().gainField->text() == QStringLiteral("42"); }));
    EXPECT_FALSE(panel().enableGain);
    // The flag and the widget are checked separately, since the flag records what the agent allows
    // and the slider is what the user can touch.
    EXPECT_FALSE(panel().gainSlider->isEnabled());
}

// The stored lens values are a hundredth of the bus values. An aperture of 8 from the camera is
// stored as 0.08, and a stored focal length of 0.5 is written to the camera as 50. A reported 0
// means the camera does not know the value, so the panel supplies its own.
TEST(ImagerDispatch, TheLensIsLearntFromTheCameraOrToldToItOncePerBinding)
{
    defaults().setObject(QStringLiteral("focalLength"), 0.5);
    // With echo off the write does not change what the device reports, so FOCAL_LENGTH stays 0.
    // That is the situation in which a careless panel would write again on every update.
    ASSERT_TRUE(defined(R"({"echo": false})"));
    const qsizetype before = received(agentName).size();
    const char *lens = R"({"define": {"name": "CCD_LENS", "type": "number", "state": "ok", "items": [
        {"name": "APERTURE", "value": 8, "min": 0, "max": 1000, "step": 0},
        {"name": "FOCAL_LENGTH", "value": 0, "min": 0, "max": 10000, "step": 0}]}})";
    ASSERT_TRUE(defined(QLatin1String(lens)));
    ASSERT_TRUE(waitFor([&] { return !writesAfter(before).isEmpty(); }));
    EXPECT_DOUBLE_EQ(defaults().doubleDefault(QStringLiteral("aperture"), 0), 0.08);
    // A camera that keeps reporting no focal length is not written again.
    ASSERT_TRUE(defined(R"({"update": {"name": "CCD_LENS", "state": "ok"}})"));
    // There is no condition to wait for when nothing should happen, so time is given for an
    // unwanted second write to arrive.
    settle(300);
    // The whole list is compared, not just its first entry: this proves both that the focal length
    // was sent once and that the known aperture was not sent at all.
    EXPECT_EQ(writesAfter(before), QStringList{QStringLiteral("CCD_LENS FOCAL_LENGTH=50")});
    ASSERT_TRUE(defined(R"({"echo": true})"));
}

TEST(ImagerDispatch, TheBatteryPictureFollowsTheLevel)
{
    struct Case
    {
        int level;
        const char *image;
        QColor tint;
    };
    // The levels sit inside the bands or at their ends and do not fix every threshold. They do
    // show that 50 and 60 fall on different sides of one, for the picture as well as for the tint,
    // and that 10 and 0 share a tint but not a picture.
    const Case cases[] = {{80, "Bat100", ImagerWindow::green()},
                          {60, "Bat75", ImagerWindow::green()},
                          {50, "Bat50", ImagerWindow::orange()},
                          {10, "Bat25", ImagerWindow::red()},
                          {0, "Bat0", ImagerWindow::red()}};
    for (const Case &c : cases) {
        ASSERT_TRUE(defined(QStringLiteral(R"({"define": {"name": "DSLR_BATTERY_LEVEL", "type": "number",
            "perm": "ro", "state": "ok", "items": [{"name": "BATTERY_LEVEL", "value": %1, "min": 0, "max": 100,
            "step": 1}]}})")
                                    .arg(c.level)));
        // Enabled too: the old definition's removal shows "Bat0" (disabled) before the new one arrives.
        EXPECT_TRUE(waitFor([&] {
            return panel().batteryLevelImage->isEnabled() &&
                   panel().batteryLevelImage->property("imageName").toString() == QLatin1String(c.image);
        })) << c.level;
        EXPECT_EQ(panel().batteryLevelImage->property("tint").value<QColor>(), c.tint) << c.level;
        EXPECT_TRUE(panel().batteryLevelImage->isEnabled());
    }
    ASSERT_TRUE(defined(R"({"delete": "DSLR_BATTERY_LEVEL"})"));
    // The last case already shows "Bat0", so the picture's name cannot tell a flat battery from a
    // missing one. The enabled state and the absent tint do, and the wait is on the former.
    ASSERT_TRUE(waitFor([] { return !panel().batteryLevelImage->isEnabled(); }));
    EXPECT_EQ(panel().batteryLevelImage->property("imageName").toString(), QStringLiteral("Bat0"));
    EXPECT_FALSE(panel().batteryLevelImage->property("tint").isValid());
}

TEST(ImagerDispatch, GeometryValuesThatAreNoIntegersAreSkipped)
{
    // The limits are this wide so that the 1e300 sent later stays within the property's own range
    // and reaches the panel's conversion. TOP is 20.9 to show that fractions are cut off, not
    // rounded: 20, not 21.
    ASSERT_TRUE(defined(R"({"define": {"name": "CCD_FRAME", "type": "number", "state": "ok", "items": [
        {"name": "LEFT", "value": 10, "min": -1e301, "max": 1e301, "step": 0},
        {"name": "TOP", "value": 20.9, "min": -1e301, "max": 1e301, "step": 0},
        {"name": "WIDTH", "value": 300, "min": 0, "max": 1e301, "step": 0},
        {"name": "HEIGHT", "value": 200, "min": 0, "max": 1e301, "step": 0}]}})"));
    ASSERT_TRUE(waitFor([] { return panel().frameWidth == 300; }));
    EXPECT_EQ(panel().frameLeft, 10);
    EXPECT_EQ(panel().frameTop, 20);
    ASSERT_TRUE(defined(R"({"update": {"name": "CCD_FRAME", "items": [{"name": "LEFT", "value": 1e300},
        {"name": "WIDTH", "value": 400}]}})"));
    // LEFT and WIDTH travel in the same update, so a width of 400 shows that this update has been
    // taken in. Without that, an unchanged LEFT could just mean that nothing had arrived yet.
    ASSERT_TRUE(waitFor([] { return panel().frameWidth == 400; }));
    EXPECT_EQ(panel().frameLeft, 10) << "a value beyond 64 bits is skipped, the others are taken";

    ASSERT_TRUE(defined(R"({"define": {"name": "CCD_INFO", "type": "number", "perm": "ro", "state": "ok", "items": [
        {"name": "WIDTH", "value": 6000, "min": 0, "max": 1e301, "step": 0},
        {"name": "HEIGHT", "value": 4000, "min": 0, "max": 1e301, "step": 0},
        {"name": "PIXEL_SIZE", "value": 3.76, "min": 0, "max": 100, "step": 0}]}})"));
    ASSERT_TRUE(waitFor([] { return panel().ccdWidth == 6000 && panel().ccdHeight == 4000; }));
    // Unlike the sizes in pixels, the pixel size keeps its fraction, and it goes into the
    // settings.
    EXPECT_DOUBLE_EQ(defaults().doubleDefault(QStringLiteral("pixelSize"), 0), 3.76);
    // The two factors differ so that mixing up the axes would be noticed. The single "binning"
    // setting takes the horizontal one, here 2.
    ASSERT_TRUE(defined(R"({"define": {"name": "CCD_BIN", "type": "number", "state": "ok", "items": [
        {"name": "HORIZONTAL", "value": 2, "min": 1, "max": 4, "step": 1},
        {"name": "VERTICAL", "value": 3, "min": 1, "max": 4, "step": 1}]}})"));
    ASSERT_TRUE(waitFor([] { return panel().verticalBin == 3; }));
    EXPECT_EQ(panel().horizontalBin, 2);
    EXPECT_EQ(defaults().integerDefault(QStringLiteral("binning"), 0), 2);
}

TEST(ImagerDispatch, ExposureShowsItsProgressAndRepeatedBulbPreviewsArmTheCameraBeforeTheShutter)
{
    ASSERT_TRUE(defined(R"({"echo": false})"));
    // The item's value is the time left and its target the full length. With 3 left of 5 the bar
    // runs to 5 and stands at 2, the time elapsed, while the field shows the 3 still to go. The
    // auxiliary exposure is the shutter that the second half of this test needs.
    ASSERT_TRUE(defined(R"([{"define": {"name": "AUX_1_CCD_EXPOSURE", "type": "number", "state": "idle", "items": [
        {"name": "EXPOSURE", "value": 0, "min": 0, "max": 3600, "step": 0}]}},
        {"define": {"name": "CCD_EXPOSURE", "type": "number", "state": "busy", "items": [
        {"name": "EXPOSURE", "value": 3, "target": 5, "min": 0, "max": 3600, "step": 0}]}}])"));
    ASSERT_TRUE(waitFor([] { return panel().captureInProgress; }));
    EXPECT_DOUBLE_EQ(panel().imagerProgressIndicator->doubleMaximum(), 5);
    EXPECT_DOUBLE_EQ(panel().imagerProgressIndicator->doubleValue(), 2);
    EXPECT_EQ(panel().imagerProgressField->text(), QStringLiteral("3"));
    EXPECT_TRUE(panel().enableExposureControls);

    // No shutter pop-up state makes the exposure bulb: the panel's value times it.
    panel().shutterPopUp->setEnabled(false);
    // In a bulb exposure the camera is armed with a time of 0 and the shutter is held for the time
    // in this field, so the 2 must appear in the shutter's write and not in the camera's.
    panel().exposureCombo->setCurrentText(QStringLiteral("2"));
    panel().repeatCapture = true;
    const qsizetype before = received(agentName).size();
    // Going from busy to ok ends the exposure, and with repeatCapture set the end of one preview
    // starts the next. The count of writes is taken first, so the writes of that new preview are
    // all caught.
    ASSERT_TRUE(defined(R"({"update": {"name": "CCD_EXPOSURE", "state": "ok", "items": [
        {"name": "EXPOSURE", "value": 0}]}})"));
    ASSERT_TRUE(waitFor([&] { return writesAfter(before).size() >= 2; }));
    // Repeating is switched off as soon as both writes are in, before anything else can end an
    // exposure and start another round.
    panel().repeatCapture = false;
    // The order matters, not just the content: a shutter opened before the camera is armed would
    // lose the start of the exposure.
    EXPECT_EQ(writesAfter(before), (QStringList{"CCD_EXPOSURE EXPOSURE=0", "AUX_1_CCD_EXPOSURE EXPOSURE=2"}));
    EXPECT_FALSE(panel().captureInProgress);
    // The auxiliary shutter is removed and echo restored because later tests share this device and
    // expect a plain exposure and an agent that answers.
    ASSERT_TRUE(defined(R"([{"delete": "AUX_1_CCD_EXPOSURE"}, {"echo": true}])"));
}

TEST(ImagerDispatch, StatsShowCountersDelayAndDitheringError)
{
    // EXPOSURE has a value of 1 and a target of 0.5, and the pop-up is expected to show 0.5: the
    // fields follow what was asked for, not the current value. Both properties go in one script,
    // the batch first, and the wait below is on the statistics, which come last.
    ASSERT_TRUE(defined(R"([{"define": {"name": "AGENT_IMAGER_BATCH", "type": "number", "state": "ok", "items": [
        {"name": "EXPOSURE", "value": 1, "target": 0.5, "min": 0, "max": 3600, "step": 0},
        {"name": "DELAY", "value": 10, "target": 10, "min": 0, "max": 3600, "step": 0},
        {"name": "COUNT", "value": 3, "target": 3, "min": 1, "max": 1000, "step": 1}]}},
        {"define": {"name": "AGENT_IMAGER_STATS", "type": "number", "perm": "ro", "state": "ok", "items": [
        {"name": "BATCH", "value": 2}, {"name": "BATCHES", "value": 5}, {"name": "FRAME", "value": 3},
        {"name": "FRAMES", "value": 10}, {"name": "DELAY", "value": 4}, {"name": "DITHERING", "value": 0.1234}]}}])"));
    ASSERT_TRUE(waitFor([] { return panel().sequenceStateField->text() == QStringLiteral("2 / 5"); }));
    EXPECT_EQ(panel().batchStateField->text(), QStringLiteral("3 / 10"));
    EXPECT_EQ(panel().ditheringRMSEField->text(), QStringLiteral("RMSE 0.123"));
    EXPECT_DOUBLE_EQ(panel().imagerProgressIndicator->doubleMaximum(), 10);
    // Here the bar takes the delay's number as it is, 4 of 10, whereas an exposure in progress is
    // turned into elapsed time first.
    EXPECT_DOUBLE_EQ(panel().imagerProgressIndicator->doubleValue(), 4);
    EXPECT_EQ(panel().imagerProgressField->text(), QStringLiteral("4"));
    EXPECT_EQ(panel().exposureCombo->currentText(), QStringLiteral("0.5"));
    EXPECT_EQ(panel().countCombo->currentText(), QStringLiteral("3"));
    EXPECT_TRUE(panel().enableBatch);
    ASSERT_TRUE(defined(R"({"update": {"name": "AGENT_IMAGER_STATS", "items": [{"name": "DITHERING", "value": 0}]}})"));
    // An error of exactly 0 is shown as "no measurement" and not as a perfect "RMSE 0.000".
    EXPECT_TRUE(waitFor([] { return panel().ditheringRMSEField->text() == QStringLiteral("RMSE --"); }));
}

TEST(ImagerDispatch, TheTrackedStarIsMarkedFromTheBottomOfTheShownImage)
{
    ClickableView *canvas = session().viewer->clickableView();
    ASSERT_TRUE(defined(R"({"define": {"name": "AGENT_IMAGER_SELECTION", "type": "number", "state": "ok", "items": [
        {"name": "X", "value": 120, "min": 0, "max": 100000, "step": 0},
        {"name": "Y", "value": 30, "min": 0, "max": 100000, "step": 0},
        {"name": "RADIUS", "value": 7, "min": 1, "max": 50, "step": 1}]}})"));
    ASSERT_TRUE(waitFor([&] { return canvas->trackingMarker.has_value(); }));
    // The bus counts Y from the top edge and the view from the bottom, so Y=30 becomes the image
    // height less 30. The height is read from the canvas, which keeps the test independent of the
    // image shown.
    EXPECT_EQ(*canvas->trackingMarker, QPointF(120, canvas->imageHeight() - 30));
    EXPECT_EQ(selectionRadius.load(), 7);
    // X=0 stands for "no star" although Y is still 30, so the mark goes. The radius is taken over
    // all the same: it does not depend on a star being selected.
    ASSERT_TRUE(defined(R"({"update": {"name": "AGENT_IMAGER_SELECTION", "items": [{"name": "X", "value": 0},
        {"name": "RADIUS", "value": 10}]}})"));
    ASSERT_TRUE(waitFor([&] { return !canvas->trackingMarker.has_value(); }));
    EXPECT_EQ(selectionRadius.load(), 10);
    // The mark is brought back first so that the deletion that follows has something to remove.
    ASSERT_TRUE(defined(R"({"update": {"name": "AGENT_IMAGER_SELECTION", "items": [{"name": "X", "value": 5}]}})"));
    ASSERT_TRUE(waitFor([&] { return canvas->trackingMarker.has_value(); }));
    ASSERT_TRUE(defined(R"({"delete": "AGENT_IMAGER_SELECTION"})"));
    EXPECT_TRUE(waitFor([&] { return !canvas->trackingMarker.has_value(); }));
}

TEST(ImagerDispatch, TheEndOfThePanelsAutofocusClearsItsMarkAndStartsNoDownload)
{
    ASSERT_TRUE(defined(R"({"define": {"name": "AGENT_START_PROCESS", "type": "switch", "rule": "one",
        "state": "busy", "items": [{"name": "EXPOSURE"}, {"name": "FOCUSING", "on": true}]}})"));
    ASSERT_TRUE(waitFor([] { return panel().processInProgress; }));
    // The busy process above comes from the agent, not from a button of the panel, so the panel's
    // own mark is set by hand. This has to happen after the busy state was seen and before the
    // process ends.
    panel().autofocusInProgress = true;
    ASSERT_TRUE(defined(R"({"update": {"name": "AGENT_START_PROCESS", "state": "ok"}})"));
    ASSERT_TRUE(waitFor([] { return !panel().processInProgress; }));
    EXPECT_FALSE(panel().autofocusInProgress);
    EXPECT_FALSE(panel().downloading.has_value());
}

TEST(ImagerDispatch, AnUpdateOfAnotherDeviceChangesNothing)
{
    // This gives the pop-up a known single entry to start from. The other device then defines the
    // same property with two entries, so a dispatcher that ignored the device's name would be
    // caught by the changed list.
    ASSERT_TRUE(defined(R"({"define": {"name": "CCD_MODE", "type": "switch", "rule": "one", "state": "ok",
        "items": [{"name": "M1", "label": "RAW 16", "on": true}]}})"));
    ASSERT_TRUE(waitFor([] { return panel().modePopUp->count() == 1; }));
    RemoteHost other = connectHost({QStringLiteral("imager_test_device")}, {},
                                   {QStringLiteral("VELNOR_TEST_DEVICE=Other Device")});
    // The device's name on the bus is the one passed in the host's environment plus the suffix of
    // that host, so it has to be put together here before it can be waited for or scripted.
    const QString otherName = QStringLiteral("Other Device") + other.suffix;
    ASSERT_TRUE(waitForProperty(otherName, QStringLiteral("TEST_CONTROL"), std::chrono::seconds(60)));
    ASSERT_TRUE(script(otherName, QStringLiteral(R"({"define": {"name": "CCD_MODE", "type": "switch", "rule": "one",
        "state": "ok", "items": [{"name": "A", "label": "A"}, {"name": "B", "label": "B", "on": true}]}})")));
    settle(300);
    EXPECT_EQ(titles(panel().modePopUp), QStringList{QStringLiteral("RAW 16")});
}

TEST(ImagerDispatch, DeletionsWithdrawWhatTheAgentNoLongerOffers)
{
    ASSERT_TRUE(defined(R"([{"define": {"name": "CCD_EXPOSURE", "type": "number", "state": "ok", "items": [
        {"name": "EXPOSURE", "value": 0, "min": 0, "max": 3600, "step": 0}]}},
        {"define": {"name": "CCD_COOLER", "type": "switch", "rule": "one", "state": "ok",
         "items": [{"name": "ON"}, {"name": "OFF", "on": true}]}},
        {"define": {"name": "CCD_MODE", "type": "switch", "rule": "one", "state": "ok",
         "items": [{"name": "M1", "label": "RAW 16", "on": true}]}},
        {"define": {"name": "DSLR_SHUTTER", "type": "switch", "rule": "one", "state": "ok",
         "items": [{"name": "S1", "label": "1/125", "on": true}]}}])"));
    ASSERT_TRUE(waitFor([] { return panel().coolerCombo->isEnabled() && panel().shutterPopUp->count() == 1; }));
    // The button is checked by hand, as it would be during a preview, so that the deletion of
    // CCD_EXPOSURE has a pressed button to release.
    panel().getExposurePreviewButton->setChecked(true);
    ASSERT_TRUE(defined(R"([{"delete": "CCD_EXPOSURE"}, {"delete": "CCD_COOLER"}, {"delete": "CCD_MODE"},
        {"delete": "DSLR_SHUTTER"}])"));
    // Each property's deletion is delivered in its own order: wait for all four.
    ASSERT_TRUE(waitFor([] {
        return panel().shutterPopUp->count() == 0 && panel().modePopUp->count() == 0 &&
               !panel().coolerCombo->isEnabled() && !panel().enableExposureControls;
    }));
    EXPECT_FALSE(panel().enableExposureControls);
    EXPECT_FALSE(panel().getExposurePreviewButton->isChecked());
    EXPECT_FALSE(panel().coolerCombo->isEnabled());
    EXPECT_EQ(panel().modePopUp->count(), 0);
    EXPECT_FALSE(panel().enableMode);
    EXPECT_FALSE(panel().enableShutter);
    // Without a camera that exposes, the panel counts as busy: nothing can start.
    EXPECT_FALSE(panel().recordExposureBatchButton->isEnabled());
}

TEST(ImagerRelatedAgents, TheAgentsOfTheSameServerAreRelatedByDefaultUntilTheUserChooses)
{
    const qsizetype before = received(agentName).size();
    // No item is on, so whatever becomes selected is the panel's choice. The four names cover a
    // mount and a guider of the same server, an imager of another server, and an agent of a kind
    // for which no pop-up is checked here.
    ASSERT_TRUE(defined(R"({"define": {"name": "FILTER_RELATED_AGENT_LIST", "type": "switch", "rule": "any",
        "state": "ok", "items": [{"name": "Mount Agent", "label": "Mount Agent"},
                                 {"name": "Guider Agent", "label": "Guider Agent"},
                                 {"name": "Imager Agent @ 127.0.0.1:9", "label": "Imager Agent @ 127.0.0.1:9"},
                                 {"name": "Dome Agent", "label": "Dome Agent"}]}})"));
    // Entry 0 is the "No ... agent" line, so index 1 means the agent itself has been selected,
    // which follows the agent's answer to the panel's write.
    ASSERT_TRUE(waitFor([] {
        return panel().relatedMountAgentPopUp->currentIndex() == 1 &&
               panel().relatedGuiderAgentPopUp->currentIndex() == 1;
    }));
    EXPECT_EQ(titles(panel().relatedMountAgentPopUp), (QStringList{"No mount agent", "VELNOR Y2"}));
    EXPECT_EQ(titles(panel().relatedGuiderAgentPopUp), (QStringList{"No guider agent", "VELNOR Y2"}));
    ASSERT_EQ(panel().relatedImagerAgents.size(), 1);
    EXPECT_EQ(panel().relatedImagerAgents.first()->name, QStringLiteral("Imager Agent @ 127.0.0.1:9"));
    ASSERT_TRUE(waitFor([&] { return writesAfter(before).size() >= 2; }));
    settle(300);
    // Just the mount and guider of the same server are written. The imager on the other server is
    // listed as related, yet it is not switched on unasked.
    EXPECT_EQ(writesAfter(before),
              (QStringList{"FILTER_RELATED_AGENT_LIST Mount Agent=On", "FILTER_RELATED_AGENT_LIST Guider Agent=On"}))
            << "each default is sent once; the agent's answer selects it";

    // The user's "No mount agent" stands across later updates.
    const qsizetype chosen = received(agentName).size();
    panel().relatedMountAgentPopUp->setCurrentIndex(0);
    // Setting the index from code does not emit Qt's activated signal, which is reserved for
    // choices made by the user, so the action is called directly.
    panel().mountAgentAction(panel().relatedMountAgentPopUp);
    ASSERT_TRUE(waitFor([&] { return !writesAfter(chosen).isEmpty(); }));
    EXPECT_EQ(writesAfter(chosen).first(), QStringLiteral("FILTER_RELATED_AGENT_LIST Mount Agent=Off"));
    // A bare state update runs the panel through the list again, with the mount agent now off.
    // This is the point where the default could be applied a second time and undo the user's
    // choice.
    ASSERT_TRUE(defined(R"({"update": {"name": "FILTER_RELATED_AGENT_LIST", "state": "ok"}})"));
    settle(300);
    EXPECT_EQ(panel().relatedMountAgentPopUp->currentIndex(), 0);
    EXPECT_EQ(writesAfter(chosen).size(), 1);

    // An agent driven by another imager agent is offered no guider.
    panel().agent->isControlled = true;
    // Calling the dispatcher directly handles the list at once, so no wait is needed, and the flag
    // can be put back before the bus brings anything else. The one entry left is the "No guider
    // agent" line.
    panel().propertyChanged(property(agentName, QString::fromLatin1(contract::kRelatedAgentList)));
    EXPECT_EQ(panel().relatedGuiderAgentPopUp->count(), 1);
    panel().agent->isControlled = false;

    // Agents of another server are titled with its alias.
    serverAliases().insert(QStringLiteral("127.0.0.1:9"), QStringLiteral("Dome Hut"));
    ASSERT_TRUE(defined(R"({"define": {"name": "FILTER_RELATED_AGENT_LIST", "type": "switch", "rule": "any",
        "state": "ok", "items": [{"name": "Mount Agent @ 127.0.0.1:9", "label": "Mount Agent @ 127.0.0.1:9",
                                  "on": true}]}})"));
    // The pop-up held two entries before too: the new list shows by its title.
    EXPECT_TRUE(waitFor([] { return panel().relatedMountAgentPopUp->currentText() == QStringLiteral("Dome Hut"); }));
    EXPECT_EQ(panel().relatedMountAgentPopUp->count(), 2);
    serverAliases().remove(QStringLiteral("127.0.0.1:9"));
    ASSERT_TRUE(defined(R"({"delete": "FILTER_RELATED_AGENT_LIST"})"));
}

TEST(ImagerControlStates, AnAgentDrivingAnotherMayBatchButNotRunSequencesAndTheDrivenOneMayNot)
{
    RemoteHost remote = connectHost({QStringLiteral("imager_test_device")});
    // The second host runs the same test device, and its suffix is what makes the name unique on
    // the shared bus.
    const QString driven = agentName + remote.suffix;
    ASSERT_TRUE(waitForProperty(driven, QStringLiteral("TEST_CONTROL"), std::chrono::seconds(60)));
    const QString camera = QStringLiteral(R"([{"define": {"name": "CCD_EXPOSURE", "type": "number", "state": "ok",
        "items": [{"name": "EXPOSURE", "value": 0, "min": 0, "max": 3600, "step": 0}]}},
        {"define": {"name": "CCD_STREAMING", "type": "number", "state": "idle",
        "items": [{"name": "EXPOSURE", "value": 0, "min": 0, "max": 3600, "step": 0},
                  {"name": "COUNT", "value": 0, "min": -1, "max": 100000, "step": 1}]}}])");
    // Both agents get the same camera, so a button that differs between them later does so because
    // of their roles and not because of their equipment.
    ASSERT_TRUE(script(driven, camera));
    ASSERT_TRUE(defined(camera));
    // QString::arg replaces both occurrences of %1, the name and the label. The item is already
    // on, so the relation holds without the panel having to write it.
    ASSERT_TRUE(defined(QStringLiteral(R"({"define": {"name": "FILTER_RELATED_AGENT_LIST", "type": "switch",
        "rule": "any", "state": "ok", "items": [{"name": "%1", "label": "%1", "on": true}]}})")
                                .arg(driven)));
    ASSERT_TRUE(waitFor([] { return panel().enableStreaming && !panel().relatedImagerAgents.isEmpty(); }));
    panel().updateControls();
    const std::shared_ptr<Device> a = session().bus->devices.value(agentName);
    const std::shared_ptr<Device> b = session().bus->devices.value(driven);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->isControlling);
    EXPECT_TRUE(b->isControlled);
    // A driving agent may still record a batch of exposures, while sequences, pausing and
    // streaming batches are off. The checked sync button reflects the selected imager agent.
    EXPECT_TRUE(panel().recordExposureBatchButton->isEnabled());
    EXPECT_FALSE(panel().startSequenceButton->isEnabled());
    EXPECT_FALSE(panel().pauseResumeButton->isEnabled());
    EXPECT_FALSE(panel().recordStreamingBatchButton->isEnabled());
    EXPECT_TRUE(panel().syncButton->isChecked());

    // Bound to the driven agent, the panel starts no batch of its own.
    clearLog();
    ASSERT_TRUE(waitFor([&] { return panel().agentPopUp->findData(driven) >= 0; }));
    // The pop-up is chosen from by title, but the title of a remote agent is not its bus name, so
    // the entry is found by its user data first.
    choose(panel().agentPopUp, panel().agentPopUp->itemText(panel().agentPopUp->findData(driven)));
    ASSERT_TRUE(panel().agent && panel().agent->name == driven);
    EXPECT_TRUE(waitFor([] { return logged(QStringLiteral("Agent is controlled by another agent")); }));
    // The driven agent's camera has to be ready before the buttons are read. Otherwise the batch
    // button would be off for want of a camera and the check would prove nothing about being
    // controlled.
    ASSERT_TRUE(waitFor([] { return panel().enableExposureControls; }));
    panel().updateControls();
    EXPECT_FALSE(panel().recordExposureBatchButton->isEnabled());
    EXPECT_FALSE(panel().syncButton->isEnabled());
    EXPECT_FALSE(panel().downloadButton->isEnabled()) << "a remote agent without files offers no download";

    // Later tests assume that the panel is bound to the local agent, so the binding is restored
    // here.
    choose(panel().agentPopUp, QStringLiteral("VELNOR Y2"));
    ASSERT_TRUE(panel().agent && panel().agent->name == agentName);
    ASSERT_TRUE(defined(R"({"delete": "FILTER_RELATED_AGENT_LIST"})"));
}

TEST(ImagerControlStates, APreviewWaitsForAnExposureTimeInTheField)
{
    // A camera that can expose, before the agent's batch values have filled the exposure field.
    panel().exposureCombo->setCurrentText(QString());
    ASSERT_TRUE(defined(R"([{"define": {"name": "CCD_UPLOAD_MODE", "type": "switch", "rule": "one", "state": "ok",
        "items": [{"name": "CLIENT", "label": "Client", "on": true}, {"name": "LOCAL", "label": "Local"}]}},
        {"define": {"name": "CCD_EXPOSURE", "type": "number", "state": "ok", "items": [
        {"name": "EXPOSURE", "value": 0, "min": 0, "max": 3600, "step": 0}]}}])"));
    ASSERT_TRUE(waitFor([] { return panel().enableExposureControls; }));
    // This confirms that defining the camera did not fill the field, so the empty field is what
    // keeps the buttons off below.
    ASSERT_TRUE(panel().exposureCombo->currentText().isEmpty());
    EXPECT_FALSE(panel().getExposurePreviewButton->isEnabled()) << "a preview of no time is a 0 s exposure";
    EXPECT_FALSE(panel().startExposurePreviewButton->isEnabled());

    ASSERT_TRUE(defined(R"({"define": {"name": "AGENT_IMAGER_BATCH", "type": "number", "state": "ok", "items": [
        {"name": "EXPOSURE", "value": 2, "min": 0, "max": 3600, "step": 0},
        {"name": "DELAY", "value": 0, "min": 0, "max": 3600, "step": 0},
        {"name": "COUNT", "value": 1, "min": 1, "max": 100000, "step": 1}]}})"));
    // The batch's EXPOSURE of 2 goes into the field, and that alone enables the preview buttons;
    // the camera was ready before.
    ASSERT_TRUE(waitFor([] { return panel().getExposurePreviewButton->isEnabled(); }));
    EXPECT_EQ(panel().exposureCombo->currentText(), QStringLiteral("2"));
    EXPECT_TRUE(panel().startExposurePreviewButton->isEnabled());

    const qsizetype before = received(agentName).size();
    panel().getExposurePreviewButton->click();
    // Starting a preview may write other properties too, so the writes are filtered. The filter
    // matches substrings and would also count an auxiliary CCD_EXPOSURE.
    ASSERT_TRUE(waitFor([&] { return writesAfter(before).filter(QStringLiteral("CCD_EXPOSURE")).size() == 1; }));
    EXPECT_EQ(writesAfter(before).filter(QStringLiteral("CCD_EXPOSURE")), QStringList{"CCD_EXPOSURE EXPOSURE=2"});

    // Emptied by a person, the field takes the preview buttons with it; a number brings them back.
    panel().exposureCombo->lineEdit()->clear();
    EXPECT_FALSE(panel().getExposurePreviewButton->isEnabled());
    panel().exposureCombo->lineEdit()->setText(QStringLiteral("0.5"));
    EXPECT_TRUE(panel().getExposurePreviewButton->isEnabled());
    ASSERT_TRUE(defined(
            R"([{"delete": "AGENT_IMAGER_BATCH"}, {"delete": "CCD_EXPOSURE"}, {"delete": "CCD_UPLOAD_MODE"}])"));
}

TEST(ImagerControlStates, WithoutAnAgentThePanelIsBusyAndTheSetUpIsOff)
{
    // Choosing takes effect at once, with no answer from the bus needed, so the checks follow
    // without a wait. The last lines bind the agent again, which also shows that the set-up button
    // comes back.
    choose(panel().agentPopUp, QStringLiteral("No agent"));
    ASSERT_FALSE(panel().agent);
    EXPECT_FALSE(panel().setupButton->isEnabled());
    EXPECT_FALSE(panel().getExposurePreviewButton->isEnabled());
    EXPECT_FALSE(panel().recordExposureBatchButton->isEnabled());
    choose(panel().agentPopUp, QStringLiteral("VELNOR Y2"));
    ASSERT_TRUE(panel().agent && panel().agent->name == agentName);
    EXPECT_TRUE(panel().setupButton->isEnabled());
}

} // namespace
