// The mount panel's mirror of its agent's state, with the scripted "Mount Agent" on a velnor-host
// defining exactly the report shapes each case needs: the slew's completion, the position and hour
// angle, the site and the map's refresh, the limits, the field of view, the slew rates, the GPS fix,
// the rotator, the enabled controls and what each deletion takes away.

#include "tests/panels/mount/MountPanelFixture.h"

#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "contract/MountNames.h"
#include "panels/mount/MountMoveButton.h"
#include "panels/mount/MountUpdates.h"
#include "panels/mount/skymap/SkyGeometry.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <cmath>

namespace contract = velnor::contract;

using namespace mountpaneltest;

namespace {

const QString coordinatesName = QStringLiteral("MOUNT_EQUATORIAL_COORDINATES");

// Expected texts are built here rather than written out, so a comparison checks which number the
// panel shows and leaves the notation to the conversion itself.
QString sexagesimal(double value)
{
    return colonSexagesimalString(value);
}

// Each case drives one scripted agent on the remote device and reads the result from the panel's
// widgets and its sky map. A script goes out through define, update or remove, and the test then
// waits for a visible effect before it checks the rest, because a report does not show at once.
// The session comes from mountSession() and is not built here, so what a case changes on the panel
// can still be there for the next one.
class MountMirror : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The session and panel are set before the first assertion because googletest runs
        // TearDown even when SetUp fails fatally, and TearDown uses the panel.
        s = &mountSession();
        panel = s->panel;
        // The local agent has to be bound before another is chosen. The long limit of 60 seconds
        // covers the start of the session as well as the binding.
        ASSERT_TRUE(waitFor([] { return boundTo(localAgent); }, std::chrono::seconds(60)));
        const ScriptedMount &scripted = scriptedMount();
        remote = scripted.device;
        ASSERT_TRUE(chooseAgent(scripted.title));
    }

    void TearDown() override
    {
        // Puts back the real sidereal clock, since the hour angle case swaps in a fixed one and
        // the panel object is not created anew by this fixture.
        panel->siderealTime = [](double longitude) {
            return velnor_lst(0, longitude);
        };
    }

    // The argument is one whole property object; the wrapper only adds the verb. The result is
    // false when script() reports failure, so callers assert on it.
    bool define(const QString &json) { return script(remote, QStringLiteral(R"({"define": %1})").arg(json)); }
    bool update(const QString &json) { return script(remote, QStringLiteral(R"({"update": %1})").arg(json)); }
    bool remove(const QString &name) { return script(remote, QStringLiteral(R"({"delete": "%1"})").arg(name)); }

    // Reports the coordinates in `state` and waits until the panel shows that RA.
    void reportCoordinates(double ra, const char *state)
    {
        ASSERT_TRUE(update(QStringLiteral(R"({"name": "%1", "state": "%2", "items": [{"name": "RA", "value": %3}]})")
                                   .arg(coordinatesName, QLatin1String(state))
                                   .arg(ra)));
        ASSERT_TRUE(waitFor([this, ra] { return panel->raMountText->text() == sexagesimal(ra); }));
    }

    MountSession *s = nullptr;
    // Borrowed from the session, like the session pointer above; the fixture deletes neither.
    MountAgentController *panel = nullptr;
    // Device name of the scripted agent. It addresses the scripts and is also the prefix expected
    // in the spoken completion lines.
    QString remote;
};

// "Operation complete..." is spoken once at the first OK after a BUSY, even with an ALERT between,
// after the agent's name and the motion that ended ("slew", or "park" while the agent reports its
// park BUSY); an OK without a BUSY before it says nothing.
TEST_F(MountMirror, SlewCompletesAtTheFirstOkAfterBusy)
{
    struct Case
    {
        const char *name;
        std::vector<const char *> states;
        // Running totals since the log was cleared, not increments: for busy, alert, ok the totals
        // are 0, 0, 1. Entries past the end of the states are not read.
        int spokenAfterEach[3];
    };
    const Case cases[] = {{"busy then ok", {"busy", "ok"}, {0, 1}},
                          {"ok alone", {"ok"}, {0}},
                          {"busy, alert, ok", {"busy", "alert", "ok"}, {0, 0, 1}}};
    // Gives the panel a known start at RA 1 with state OK, so the first case begins without a
    // motion in progress.
    ASSERT_TRUE(define(QStringLiteral(R"({"name": "%1", "type": "number", "state": "ok", "items": [
        {"name": "RA", "value": 1}, {"name": "DEC", "value": 10}]})")
                               .arg(coordinatesName)));
    ASSERT_TRUE(waitFor([this] { return panel->raMountText->text() == sexagesimal(1); }));
    // Carried across the cases and raised by half an hour per report, so each report has an RA
    // text of its own to wait for: 2 and 2.5, then 3, then 3.5, 4 and 4.5, leaving 5 for the park.
    double ra = 2;
    const QString slewComplete = remote + QStringLiteral(" slew: Operation complete...");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the totals would include the completion line of the case before.
        clearLog();
        for (size_t i = 0; i < c.states.size(); ++i) {
            reportCoordinates(ra, c.states[i]);
            ra += 0.5;
            // The barrier comes before the log is read. An expected count of 0 would otherwise
            // also pass when a line was merely late.
            logBarrier();
            EXPECT_EQ(loggedCount(slewComplete), c.spokenAfterEach[i]) << c.states[i];
        }
        for (const LogLine &line : logLines()) {
            // The bare text would mean that the agent and the motion were left out, which the
            // count of the full line alone would not reveal.
            EXPECT_FALSE(line.text == QStringLiteral("Operation complete...")) << "a line that names no motion";
            if (line.text == slewComplete) {
                EXPECT_TRUE(line.speak);
            }
        }
        // The three cases all end in OK, so the flag has to be down again before the next one
        // starts.
        EXPECT_FALSE(panel->slewing);
    }

    // A park: the agent reports it BUSY as the mount starts moving; the next slew is a slew again.
    ASSERT_TRUE(define(QStringLiteral(R"({"name": "MOUNT_PARK", "type": "switch", "state": "ok", "rule": "one",
        "items": [{"name": "PARKED", "on": false}, {"name": "UNPARKED", "on": true}]})")));
    // Gives -1 while the panel has no such property, so the wait after the definition simply goes
    // on instead of following a null pointer.
    const auto parkState = [this] {
        const std::shared_ptr<Property> park = panel->agentProperty(QStringLiteral("MOUNT_PARK"));
        return park ? park->state() : -1;
    };
    ASSERT_TRUE(waitFor([&] { return parkState() == VELNOR_STATE_OK; }));
    clearLog();
    ASSERT_TRUE(
            update(QStringLiteral(R"({"name": "MOUNT_PARK", "state": "busy", "items": [{"name": "PARKED", "on": true},
        {"name": "UNPARKED", "on": false}]})")));
    // The park must be BUSY on the panel before the coordinates turn BUSY, because that overlap is
    // what makes the motion a park.
    ASSERT_TRUE(waitFor([&] { return parkState() == VELNOR_STATE_BUSY; }));
    reportCoordinates(ra, "busy");
    // The park is OK again before the coordinates are, yet the line expected below still says
    // "park". The kind of motion therefore has to be remembered from earlier and cannot be read
    // from the park's state at completion.
    ASSERT_TRUE(update(QStringLiteral(R"({"name": "MOUNT_PARK", "state": "ok", "items": [{"name": "PARKED", "on": true},
        {"name": "UNPARKED", "on": false}]})")));
    ASSERT_TRUE(waitFor([&] { return parkState() == VELNOR_STATE_OK; }));
    reportCoordinates(ra + 0.5, "ok");
    // A second motion follows with the park at OK, which shows that the remembered kind does not
    // stick: this one must end as a slew.
    reportCoordinates(ra + 1, "busy");
    reportCoordinates(ra + 1.5, "ok");
    logBarrier();
    std::vector<QString> ends;
    for (const LogLine &line : logLines())
        if (line.text.endsWith(QStringLiteral("Operation complete...")))
            ends.push_back(line.text);
    // Comparing the whole list checks the order and also catches an extra completion line, which a
    // count for each text could miss.
    EXPECT_EQ(ends, (std::vector<QString>{remote + QStringLiteral(" park: Operation complete..."), slewComplete}));
}

// Coordinates without "DEC": the declination text keeps what it showed and the marker stands at
// declination 0; the marker on the map is the panel's position.
TEST_F(MountMirror, MissingDeclinationKeepsTheTextAndPutsTheMarkerAtZero)
{
    // What an earlier report showed (a definition with other items arrives after a deletion, which
    // shows "--").
    panel->decMountText->setText(sexagesimal(33));
    ASSERT_TRUE(define(QStringLiteral(R"({"name": "%1", "type": "number", "state": "ok", "items": [
        {"name": "RA", "value": 6}]})")
                               .arg(coordinatesName)));
    ASSERT_TRUE(waitFor([this] { return panel->raMountText->text() == sexagesimal(6); }));
    EXPECT_EQ(panel->decMountText->text(), sexagesimal(33));
    ASSERT_TRUE(panel->position);
    // The position keeps the reported RA as J2000 hours, while the absent declination becomes 0
    // here even though its text stays at 33.
    EXPECT_EQ(panel->position->j2kRA, 6);
    EXPECT_EQ(panel->position->j2kDec, 0);
    EXPECT_EQ(s->map->positionEntry(), panel->position);
    // The altitude has to come from the same position as the marker, so it is worked out for
    // declination 0 and not for the 33 still on show.
    EXPECT_EQ(panel->altMountText->text(), sexagesimal(panel->position->alt));
}

// The hour angle is the sidereal time less the apparent right ascension, wrapped into 0 to 24
// hours, at a report and at the periodic refresh alike (no jump by the precession between them).
TEST_F(MountMirror, HourAngleWrapsAndUsesTheApparentRightAscension)
{
    // A fixed clock lets the hour angle be compared as exact text before and after the refresh; a
    // running one could move between the two. The longitude is ignored, so the stored site does
    // not matter either.
    panel->siderealTime = [](double) {
        return 1.0;
    };
    ASSERT_TRUE(define(QStringLiteral(R"({"name": "%1", "type": "number", "state": "ok", "items": [
        {"name": "RA", "value": 23}, {"name": "DEC", "value": 20}]})")
                               .arg(coordinatesName)));
    ASSERT_TRUE(waitFor([this] { return panel->raMountText->text() == sexagesimal(23); }));
    ASSERT_TRUE(panel->position);
    const double apparentRA = panel->position->ra;
    // The bound is 0.005 hours, or 18 seconds of right ascension. If the two places were equal,
    // the checks below could not tell which of them the hour angle used.
    EXPECT_GT(std::fabs(apparentRA - 23), 0.005) << "the place of date differs from J2000 by the precession";
    const double hourAngle = skygeometry::hourAngleHours(1, apparentRA);
    // By the round numbers, 1 - 23 is -22, and adding 24 gives 2. The tolerance of 0.1 leaves room
    // for the shift between J2000 and the place of date.
    EXPECT_NEAR(hourAngle, 2, 0.1);
    EXPECT_EQ(panel->haMountText->text(), sexagesimal(hourAngle));

    // The refresh changes the RA text from the reported 23 to the apparent value, and the
    // declination likewise, while the hour angle must stay exactly as it was.
    panel->updateMountPosition();
    EXPECT_EQ(panel->haMountText->text(), sexagesimal(hourAngle));
    EXPECT_EQ(panel->raMountText->text(), sexagesimal(apparentRA));
    EXPECT_EQ(panel->decMountText->text(), sexagesimal(panel->position->dec));
    EXPECT_EQ(s->map->positionEntry(), panel->position);
}

// The site is stored whatever it moved by; only a move of more than a degree refreshes the map.
TEST_F(MountMirror, SiteIsStoredAndRefreshesTheMapBeyondOneDegree)
{
    // These are the values the first report is measured against, so they must be stored before the
    // definition arrives. Latitude 10.5 is then half a degree away and longitude 20 has not moved.
    defaults().setObject(QStringLiteral("latitude"), 10.0);
    defaults().setObject(QStringLiteral("longitude"), 20.0);
    // The counter belongs to the session's map, so the case compares against this reading and not
    // against zero.
    const quint64 refreshes = s->map->refreshesStarted();
    ASSERT_TRUE(define(QStringLiteral(R"({"name": "GEOGRAPHIC_COORDINATES", "type": "number", "state": "ok",
        "items": [{"name": "LATITUDE", "value": 10.5}, {"name": "LONGITUDE", "value": 20},
                  {"name": "ELEVATION", "value": 250}]})")));
    ASSERT_TRUE(waitFor([this] { return panel->latitudeText->text() == sexagesimal(10.5); }));
    EXPECT_EQ(defaults().doubleDefault(QStringLiteral("latitude"), 0), 10.5);
    EXPECT_EQ(defaults().doubleDefault(QStringLiteral("elevation"), 0), 250);
    EXPECT_EQ(panel->longitudeText->text(), sexagesimal(20));
    EXPECT_EQ(panel->elevationText->text(), QStringLiteral("250"));
    EXPECT_TRUE(panel->setupButton->isEnabled());
    EXPECT_EQ(s->map->refreshesStarted(), refreshes);

    // Latitude 12 lies 1.5 degrees from the 10.5 just stored, which is over the limit. Only this
    // item is sent; the longitude and elevation keep their defined values.
    ASSERT_TRUE(update(QStringLiteral(R"({"name": "GEOGRAPHIC_COORDINATES", "items": [
        {"name": "LATITUDE", "value": 12}]})")));
    ASSERT_TRUE(waitFor([this] { return panel->latitudeText->text() == sexagesimal(12); }));
    EXPECT_EQ(s->map->refreshesStarted(), refreshes + 1);
    ASSERT_TRUE(s->map->site());
    EXPECT_EQ(s->map->site()->latitude, 12);
    // The elevation was not in the last report, so 250 here shows that the refreshed site is put
    // together from the whole property and not only from the items that changed.
    EXPECT_EQ(s->map->site()->elevation, 250);
}

// The limits: the values always; the targets too, except into a limit field the user is typing in
// while the setup sheet is open.
TEST_F(MountMirror, LimitsKeepWhatTheUserTypesWhileTheSheetIsOpen)
{
    // The four numbers differ, so a value shown in a limit field, or one limit shown as the other,
    // would be noticed.
    ASSERT_TRUE(define(QStringLiteral(R"({"name": "AGENT_LIMITS", "type": "number", "state": "ok", "items": [
        {"name": "HA_TRACKING", "value": 2, "target": 3}, {"name": "LOCAL_TIME", "value": 4, "target": 5}]})")));
    ASSERT_TRUE(waitFor([this] { return panel->timeLimitText->text() == sexagesimal(5); }));
    EXPECT_EQ(panel->haTrackingValueText->text(), sexagesimal(2));
    EXPECT_EQ(panel->haTrackingLimitText->text(), sexagesimal(3));
    EXPECT_EQ(panel->timeValueText->text(), sexagesimal(4));

    // One report now meets two fields in different conditions: the first holds a half-typed limit
    // and must keep it, the second is empty and must take its new target.
    panel->setupPanel->show();
    panel->haTrackingLimitText->setText(QStringLiteral("1 15"));
    panel->timeLimitText->clear();
    ASSERT_TRUE(update(QStringLiteral(R"({"name": "AGENT_LIMITS", "items": [
        {"name": "HA_TRACKING", "value": 2.5, "target": 3.5}, {"name": "LOCAL_TIME", "value": 4.5, "target": 5.5}]})")));
    // The wait is on a value text because values are shown whether the sheet is open or not.
    // Waiting on the typed field would say nothing, as it is meant to stay unchanged.
    ASSERT_TRUE(waitFor([this] { return panel->timeValueText->text() == sexagesimal(4.5); }));
    EXPECT_EQ(panel->haTrackingValueText->text(), sexagesimal(2.5));
    EXPECT_EQ(panel->haTrackingLimitText->text(), QStringLiteral("1 15"));
    EXPECT_EQ(panel->timeLimitText->text(), sexagesimal(5.5)) << "an empty field takes the target";

    // With the sheet hidden the same field loses its protection, and the typed "1 15" gives way to
    // the target of 3.75.
    panel->setupPanel->hide();
    ASSERT_TRUE(update(QStringLiteral(R"({"name": "AGENT_LIMITS", "items": [
        {"name": "HA_TRACKING", "value": 2.75, "target": 3.75}]})")));
    ASSERT_TRUE(waitFor([this] { return panel->haTrackingValueText->text() == sexagesimal(2.75); }));
    EXPECT_EQ(panel->haTrackingLimitText->text(), sexagesimal(3.75));
}

// The field of view goes to its fields and to the map's frame.
TEST_F(MountMirror, FieldOfViewReachesTheMap)
{
    ASSERT_TRUE(define(QStringLiteral(R"({"name": "AGENT_MOUNT_FOV", "type": "number", "state": "ok", "items": [
        {"name": "WIDTH", "value": 1.5}, {"name": "HEIGHT", "value": 0.75}, {"name": "ANGLE", "value": 30}]})")));
    ASSERT_TRUE(waitFor([this] { return panel->fovAngleText->text() == QStringLiteral("30"); }));
    EXPECT_EQ(panel->fovWidthText->text(), QStringLiteral("1.5"));
    EXPECT_EQ(panel->fovHeightText->text(), QStringLiteral("0.75"));
    // Exact comparison is fine here because 1.5, 0.75 and 30 have exact binary forms.
    EXPECT_EQ(s->map->fovWidth, 1.5);
    EXPECT_EQ(s->map->fovHeight, 0.75);
    EXPECT_EQ(s->map->fovAngle, 30);
}

// The speed buttons: all eight enabled, and the pair of the first rate that is on lit; none without
// "GUIDE".
TEST_F(MountMirror, SlewRateLightsThePairOfTheFirstRateOn)
{
    struct Case
    {
        const char *items;
        // Row index into the pairs below. With -1 no row matches, so the same comparison then
        // expects all eight buttons to be unlit.
        int lit; // 0 min, 1 slow, 2 fast, 3 max, -1 none
    };
    // In the first case FIND and MAX are both on and FIND comes first, so row 2 is lit. In the
    // fourth CENTERING is on but GUIDE is absent, so nothing is lit although the buttons are still
    // enabled.
    const Case cases[] = {
            {R"({"name": "GUIDE"}, {"name": "CENTERING"}, {"name": "FIND", "on": true}, {"name": "MAX", "on": true})",
             2},
            {R"({"name": "GUIDE"}, {"name": "CENTERING"}, {"name": "FIND"}, {"name": "MAX"})", -1},
            {R"({"name": "GUIDE", "on": true}, {"name": "CENTERING"}, {"name": "FIND"}, {"name": "MAX"})", 0},
            {R"({"name": "CENTERING", "on": true}, {"name": "FIND"}, {"name": "MAX"})", -1},
            {R"({"name": "GUIDE"}, {"name": "CENTERING"}, {"name": "FIND"}, {"name": "MAX", "on": true})", 3},
    };
    // The rows are in the order of the rates, from slowest to fastest, and must stay that way
    // because the loop compares the row number with the expected one.
    QAbstractButton *const pairs[4][2] = {{panel->minSpeedButton, panel->minSpeedButton2},
                                          {panel->slowSpeedButton, panel->slowSpeedButton2},
                                          {panel->fastSpeedButton, panel->fastSpeedButton2},
                                          {panel->maxSpeedButton, panel->maxSpeedButton2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.items);
        // Each case starts with the buttons disabled (the last case's property deleted): enabled, they
        // show this report.
        ASSERT_TRUE(define(QStringLiteral(R"({"name": "MOUNT_SLEW_RATE", "type": "switch", "rule": "any",
            "state": "ok", "items": [%1]})")
                                   .arg(QLatin1String(c.items))));
        ASSERT_TRUE(waitFor([&pairs] { return pairs[3][1]->isEnabled(); }));
        for (int rate = 0; rate < 4; ++rate)
            for (QAbstractButton *button : pairs[rate]) {
                EXPECT_TRUE(button->isEnabled()) << button->objectName().toStdString();
                EXPECT_EQ(button->isChecked(), rate == c.lit) << button->objectName().toStdString();
            }
        // Deleting the property disables the buttons, which gives the next case a change to wait
        // for; with them still enabled its wait would pass before its own report arrived.
        ASSERT_TRUE(remove(QStringLiteral("MOUNT_SLEW_RATE")));
        ASSERT_TRUE(waitFor([&pairs] { return !pairs[3][1]->isEnabled(); }));
    }
}

// The GPS fix: each lit light sets the display, the last lit one winning; the picture follows the
// light's meaning; no light lit leaves the display as it was.
TEST_F(MountMirror, GpsFixShowsTheLastLitLight)
{
    struct Case
    {
        const char *noFix, *fix2D, *fix3D;
        const char *text;
        int image;
    };
    // The order matters: the fourth case has no light lit and must still show the 2D fix left by
    // the third. In the fifth the 3D light is in alert, yet the OK picture is expected, because
    // the picture depends on which light is lit and not on that light's state.
    const Case cases[] = {
            {"idle", "ok", "ok", "3D GPS fix", VELNOR_STATE_OK},
            {"alert", "idle", "idle", "No GPS fix", VELNOR_STATE_ALERT},
            {"idle", "busy", "idle", "2D GPS fix", VELNOR_STATE_BUSY},
            {"idle", "idle", "idle", "2D GPS fix", VELNOR_STATE_BUSY},
            {"ok", "idle", "alert", "3D GPS fix", VELNOR_STATE_OK},
    };
    ASSERT_TRUE(define(QStringLiteral(R"({"name": "GPS_STATUS", "type": "light", "state": "ok", "items": [
        {"name": "NO_FIX"}, {"name": "2D_FIX"}, {"name": "3D_FIX"}]})")));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The number is read before the update is sent. The text cannot be waited for, since in
        // the fourth case it is not supposed to change; a higher sequence number shows that the
        // report has arrived.
        const qint64 seen = property(remote, QStringLiteral("GPS_STATUS"))->seq.load();
        ASSERT_TRUE(update(QStringLiteral(R"({"name": "GPS_STATUS", "items": [{"name": "NO_FIX", "light": "%1"},
            {"name": "2D_FIX", "light": "%2"}, {"name": "3D_FIX", "light": "%3"}]})")
                                   .arg(QLatin1String(c.noFix), QLatin1String(c.fix2D), QLatin1String(c.fix3D))));
        ASSERT_TRUE(
                waitFor([this, seen] { return property(remote, QStringLiteral("GPS_STATUS"))->seq.load() > seen; }));
        logBarrier();
        EXPECT_EQ(panel->gpsFixText->text(), QLatin1String(c.text));
        // QImage compares the picture's contents, so the label need not hold the same pixmap
        // object.
        EXPECT_EQ(panel->gpsFix->pixmap().toImage(), imageForState(c.image));
    }
}

// The rotator's controls follow the position: the step (1 for a step of 0) is the stepper's increment
// and the field's quantum; a read-only position disables the slider and the stepper.
TEST_F(MountMirror, RotatorPositionIsQuantisedByItsStep)
{
    struct Case
    {
        double step;
        double value;
        const char *perm;
        double increment;
        const char *field;
        bool enabled;
    };
    // The field shows the value rounded to a whole number of steps. With 0.5, 10.26 is 20.52
    // steps, rounded to 21, so 10.5; 10.74 is 21.48 steps, also 21. With 0.25, 200.1 is 800.4
    // steps, rounded to 800, so 200. A step of 0 counts as 1 and gives 10.
    const Case cases[] = {{0, 10.26, "rw", 1, "10", true},
                          {0.5, 10.26, "rw", 0.5, "10.5", true},
                          {0.5, 10.74, "ro", 0.5, "10.5", false},
                          {0.25, 200.1, "rw", 0.25, "200", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        ASSERT_TRUE(define(QStringLiteral(R"({"name": "ROTATOR_POSITION", "type": "number", "perm": "%1",
            "state": "ok", "items": [{"name": "POSITION", "min": 0, "max": 360, "step": %2, "value": %3}]})")
                                   .arg(QLatin1String(c.perm))
                                   .arg(c.step)
                                   .arg(c.value)));
        ASSERT_TRUE(waitFor([this, &c] { return panel->rotationField->text() == QLatin1String(c.field); }));
        EXPECT_EQ(panel->rotationStepper->increment(), c.increment);
        EXPECT_EQ(panel->rotationStepper->minimum(), 0);
        EXPECT_EQ(panel->rotationStepper->maximum(), 360);
        EXPECT_EQ(panel->rotationSlider->isEnabled(), c.enabled);
        EXPECT_EQ(panel->rotationStepper->isEnabled(), c.enabled);
        ASSERT_TRUE(remove(QStringLiteral("ROTATOR_POSITION")));
        ASSERT_TRUE(waitFor([this] { return !panel->rotationStepper->isEnabled(); }));
    }
    // -10.25 is exactly -20.5 steps of 0.5. Rounding away from zero gives -21 steps, so -10.5,
    // where rounding halves upward would give -10.
    EXPECT_EQ(mountQuantised(-10.25, 0.5), -10.5) << "halves away from zero";
    EXPECT_EQ(mountRotatorStep(0), 1);
}

// Each property enables its controls (presence counts, the values do not) and its deletion
// disables them again.
TEST_F(MountMirror, EachPropertyEnablesItsControlsAndItsDeletionDisablesThem)
{
    struct Case
    {
        const char *property;
        const char *items;
        std::vector<QWidget *> controls;
    };
    // Several entries, such as the home and the two motion switches, have no item on, which shows
    // that presence alone enables the controls. The last control of each list is the one the loop
    // waits for, so no list may be empty.
    const Case cases[] = {
            {"MOUNT_PARK",
             R"({"name": "PARKED"}, {"name": "UNPARKED", "on": true})",
             {panel->parkButton, panel->parkButton2}},
            {"MOUNT_HOME", R"({"name": "HOME"})", {panel->homeButton, panel->homeButton2}},
            {"MOUNT_ON_COORDINATES_SET",
             R"({"name": "TRACK", "on": true}, {"name": "SYNC"})",
             {panel->slewButton, panel->syncButton}},
            {"MOUNT_ABORT_MOTION", R"({"name": "ABORT_MOTION"})", {panel->stopButton}},
            {"MOUNT_MOTION_RA",
             R"({"name": "WEST"}, {"name": "EAST"})",
             {panel->leftButton, panel->rightButton, panel->leftButton2, panel->rightButton2}},
            {"MOUNT_MOTION_DEC",
             R"({"name": "NORTH"}, {"name": "SOUTH"})",
             {panel->upButton, panel->downButton, panel->upButton2, panel->downButton2}},
            {"MOUNT_SLEW_RATE",
             R"({"name": "GUIDE", "on": true}, {"name": "CENTERING"}, {"name": "FIND"},
                {"name": "MAX"})",
             {panel->minSpeedButton, panel->slowSpeedButton, panel->fastSpeedButton, panel->maxSpeedButton,
              panel->minSpeedButton2, panel->slowSpeedButton2, panel->fastSpeedButton2, panel->maxSpeedButton2}},
            {"MOUNT_TRACKING", R"({"name": "ON"}, {"name": "OFF", "on": true})", {panel->trackingButton}},
            {contract::kLx200Server, R"({"name": "STARTED"}, {"name": "STOPPED", "on": true})", {panel->serverButton}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.property);
        // Checked first because a control that was already enabled would make the check after the
        // definition meaningless.
        for (QWidget *control : c.controls)
            EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
        ASSERT_TRUE(define(QStringLiteral(R"({"name": "%1", "type": "switch", "rule": "any", "state": "ok",
            "items": [%2]})")
                                   .arg(QLatin1String(c.property), QLatin1String(c.items))));
        ASSERT_TRUE(waitFor([&c] { return c.controls.back()->isEnabled(); }));
        // Only the last control was waited for; the others are read at once, so one report has to
        // switch the whole group together.
        for (QWidget *control : c.controls)
            EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
        ASSERT_TRUE(remove(QLatin1String(c.property)));
        ASSERT_TRUE(waitFor([&c] { return !c.controls.back()->isEnabled(); }));
        for (QWidget *control : c.controls)
            EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    }

    // The site's deletion disables the setup.
    ASSERT_TRUE(define(QStringLiteral(R"({"name": "GEOGRAPHIC_COORDINATES", "type": "number", "state": "ok",
        "items": [{"name": "LATITUDE", "value": 1}, {"name": "LONGITUDE", "value": 2}]})")));
    ASSERT_TRUE(waitFor([this] { return panel->setupButton->isEnabled(); }));
    ASSERT_TRUE(remove(QStringLiteral("GEOGRAPHIC_COORDINATES")));
    ASSERT_TRUE(waitFor([this] { return !panel->setupButton->isEnabled(); }));

    // Only "TRACK": slew, not sync.
    ASSERT_TRUE(define(QStringLiteral(R"({"name": "MOUNT_ON_COORDINATES_SET", "type": "switch", "state": "ok",
        "items": [{"name": "TRACK", "on": true}]})")));
    ASSERT_TRUE(waitFor([this] { return panel->slewButton->isEnabled(); }));
    EXPECT_FALSE(panel->syncButton->isEnabled());
}

// The states of the tracking and LX200 buttons, the site source and the host-time targets follow
// their switches; the dome's azimuth is shown.
TEST_F(MountMirror, ButtonStatesFollowTheirSwitches)
{
    // The dome's azimuth is placed last in the batch on purpose: the wait below watches its text
    // and takes it as the sign that the switches before it have been handled.
    ASSERT_TRUE(script(remote, QStringLiteral(R"([
        {"define": {"name": "MOUNT_TRACKING", "type": "switch", "state": "ok", "items": [
            {"name": "ON", "on": true}, {"name": "OFF"}]}},
        {"define": {"name": "AGENT_LX200_SERVER", "type": "switch", "state": "ok", "items": [
            {"name": "STARTED", "on": true}, {"name": "STOPPED"}]}},
        {"define": {"name": "AGENT_SITE_DATA_SOURCE", "type": "switch", "state": "ok", "items": [
            {"name": "HOST"}, {"name": "MOUNT"}, {"name": "DOME"}, {"name": "GPS", "on": true}]}},
        {"define": {"name": "AGENT_SET_HOST_TIME", "type": "switch", "rule": "any", "state": "ok", "items": [
            {"name": "MOUNT"}, {"name": "DOME", "on": true}]}},
        {"define": {"name": "DOME_HORIZONTAL_COORDINATES", "type": "number", "state": "ok", "items": [
            {"name": "AZ", "value": 123.5}]}}])")));
    ASSERT_TRUE(waitFor([this] { return panel->azDomeText->text() == sexagesimal(123.5); }));
    EXPECT_TRUE(panel->trackingButton->isChecked());
    EXPECT_TRUE(panel->serverButton->isChecked());
    EXPECT_TRUE(panel->gpsCoordinatesButton->isChecked());
    EXPECT_FALSE(panel->agentCoordinatesButton->isChecked());
    EXPECT_FALSE(panel->setMountTimeButton->isChecked());
    EXPECT_TRUE(panel->setDomeTimeButton->isChecked());

    // Again the azimuth closes the batch. The GPS source is switched off without another being
    // switched on, which is the state with no source at all.
    ASSERT_TRUE(script(remote, QStringLiteral(R"([
        {"update": {"name": "MOUNT_TRACKING", "items": [{"name": "ON", "on": false}, {"name": "OFF", "on": true}]}},
        {"update": {"name": "AGENT_SITE_DATA_SOURCE", "items": [{"name": "GPS", "on": false}]}},
        {"update": {"name": "DOME_HORIZONTAL_COORDINATES", "items": [{"name": "AZ", "value": 200}]}}])")));
    ASSERT_TRUE(waitFor([this] { return panel->azDomeText->text() == sexagesimal(200); }));
    EXPECT_FALSE(panel->trackingButton->isChecked());
    for (QAbstractButton *source : {panel->agentCoordinatesButton.data(), panel->mountCoordinatesButton.data(),
                                    panel->domeCoordinatesButton.data(), panel->gpsCoordinatesButton.data()})
        EXPECT_FALSE(source->isChecked()) << "no source on shows none: " << source->objectName().toStdString();
}

// The position's deletion: "--" everywhere, no position, no marker; the periodic display without a
// position shows "--" too.
TEST_F(MountMirror, PositionDeletedShowsDashesAndTakesTheMarkerAway)
{
    ASSERT_TRUE(define(QStringLiteral(R"({"name": "%1", "type": "number", "state": "ok", "items": [
        {"name": "RA", "value": 4}, {"name": "DEC", "value": 40}]})")
                               .arg(coordinatesName)));
    ASSERT_TRUE(waitFor([this] { return panel->raMountText->text() == sexagesimal(4); }));
    // The marker has to be there first, otherwise its absence after the deletion would prove
    // nothing.
    ASSERT_TRUE(s->map->positionEntry());
    ASSERT_TRUE(remove(coordinatesName));
    ASSERT_TRUE(waitFor([this] { return !panel->position; }));
    for (QLabel *text : {panel->raMountText.data(), panel->decMountText.data(), panel->altMountText.data(),
                         panel->azMountText.data(), panel->haMountText.data()})
        EXPECT_EQ(text->text(), QStringLiteral("--")) << text->objectName().toStdString();
    EXPECT_FALSE(s->map->positionEntry());

    // A false text is planted so that the dashes seen next must have been written by the periodic
    // refresh and cannot be left over from the deletion.
    panel->raMountText->setText(QStringLiteral("1:00:00.0"));
    panel->updateMountPosition();
    EXPECT_EQ(panel->raMountText->text(), QStringLiteral("--"));
    EXPECT_FALSE(s->map->positionEntry());
}

// The rotator's deletion also empties its device list.
TEST_F(MountMirror, RotatorDeletedEmptiesItsList)
{
    ASSERT_TRUE(script(remote, QStringLiteral(R"([
        {"define": {"name": "FILTER_ROTATOR_LIST", "type": "switch", "state": "ok", "items": [
            {"name": "NONE", "label": "No rotator"}, {"name": "R", "label": "Rotator R", "on": true}]}},
        {"define": {"name": "ROTATOR_POSITION", "type": "number", "state": "ok", "items": [
            {"name": "POSITION", "min": 0, "max": 360, "step": 1, "value": 90}]}}])")));
    // Both properties must have arrived before the deletion; a list that was still on its way
    // could fill the pop-up afterwards or be found empty for the wrong reason.
    ASSERT_TRUE(waitFor([this] { return panel->rotationSlider->isEnabled() && panel->rotatorPopUp->count() == 2; }));
    // Only the position is deleted. The list property itself stays defined, so the emptying of the
    // pop-up has to follow from the position's deletion.
    ASSERT_TRUE(remove(QStringLiteral("ROTATOR_POSITION")));
    ASSERT_TRUE(waitFor([this] { return !panel->rotationSlider->isEnabled(); }));
    // Read without a further wait, so the list must already be empty by the time the slider is
    // seen disabled.
    EXPECT_EQ(panel->rotatorPopUp->count(), 0);
    EXPECT_FALSE(panel->rotationStepper->isEnabled());
}

} // namespace
