// The polar alignment from the panel, with the scripted test device playing "Astrometry Agent": it
// records every write the panel sends (in order) and answers as the test scripts it. The settings
// and the start of a measurement (their order, the placeholder sent for an empty move, the buttons),
// the hour-angle move suggested from a related mount agent's position, the agent's answer turned into
// the instruction line, and the wait for an answer while the agent reports its steps.

#include "tests/panels/solver/SolverPanelFixture.h"

#include "bus/Device.h"
#include "bus/Settings.h"
#include "contract/AgentNames.h"
#include "contract/SolverNames.h"
#include "image/Image.h"
#include "panels/solver/SolverAgentPath.h"
#include "panels/solver/SolverPolarAlignment.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <velnor.h>

#include <cmath>
#include <limits>

namespace contract = velnor::contract;

using namespace solverpaneltest;

namespace {

// Taken from the contract constants, so the names the tests list as defined and the settings write
// they expect follow the same spelling as the panel's contract.
const QString polarTestSettings = QString::fromLatin1(contract::kPlatesolverPaSettings);
const QString polarTestState = QString::fromLatin1(contract::kPlatesolverPaState);
// One spelling serves as the item in the imager agent's related list, the popup's entry and the
// device name of the mount. The suggestion test depends on these matching.
const QString polarTestMountAgent = QStringLiteral("Mount Agent");

// The solver agent's properties a measurement uses, as the agent defines them; the alignment state
// idle at `step`.
bool polarTestDefineAgent(int step = 0)
{
    // Only %1 is filled in, with the starting value of STATE. HA_MOVE starts at 30 and EXPOSURE at
    // 2, which no settings case expects, so an expected write cannot be confused with the defined
    // values.
    const QString json = QStringLiteral(R"([
        {"define": {"name": "AGENT_PLATESOLVER_USE_INDEX", "type": "switch", "rule": "any", "items": [
            {"name": "index-4107", "on": true}]}},
        {"define": {"name": "AGENT_PLATESOLVER_HINTS", "type": "number", "items": [{"name": "RA"}, {"name": "DEC"},
            {"name": "SCALE"}, {"name": "DEPTH"}, {"name": "PARITY", "min": -1, "max": 1}, {"name": "RADIUS"},
            {"name": "DOWNSAMPLE"}, {"name": "CPULIMIT"}]}},
        {"define": {"name": "AGENT_PLATESOLVER_SYNC", "type": "switch", "rule": "one", "items": [
            {"name": "DISABLED", "on": true}, {"name": "SYNC"}, {"name": "CENTER"}, {"name": "CALCULATE_PA_ERROR"},
            {"name": "RECALCULATE_PA_ERROR"}]}},
        {"define": {"name": "FILTER_RELATED_AGENT_LIST", "type": "switch", "rule": "any", "items": [
            {"name": "Imager Agent", "on": false}, {"name": "Mount Agent", "on": false}]}},
        {"define": {"name": "AGENT_PLATESOLVER_IMAGE", "type": "blob", "items": [{"name": "IMAGE"}]}},
        {"define": {"name": "AGENT_PLATESOLVER_PA_SETTINGS", "type": "number", "items": [
            {"name": "HA_MOVE", "min": -90, "max": 90, "value": 30}, {"name": "EXPOSURE", "value": 2},
            {"name": "COMPENSATE_REFRACTION", "min": 0, "max": 1}]}},
        {"define": {"name": "AGENT_PLATESOLVER_PA_STATE", "type": "number", "perm": "ro", "items": [
            {"name": "STATE", "min": 0, "max": 7, "value": %1}, {"name": "ALT_POLAR_ERROR"},
            {"name": "AZ_POLAR_ERROR"}, {"name": "ALT_CORRECTION_UP"}, {"name": "AZ_CORRECTION_CW"}]}}])")
                                 .arg(step);
    // The JSON spells the seven names out while this list takes them mostly from the contract, so
    // a property added above needs its name added here too.
    return defineProperties(
            solverAgent, json,
            {QString::fromLatin1(contract::kPlatesolverUseIndex), QString::fromLatin1(contract::kPlatesolverHints),
             QString::fromLatin1(contract::kPlatesolverSync), QString::fromLatin1(contract::kRelatedAgentList),
             QString::fromLatin1(contract::kPlatesolverImage), polarTestSettings, polarTestState});
}

// The imager agent with a camera and the related mount agent chosen, the agent service chosen, the
// upload of the image on show chosen, the hints plain, nothing waiting; the writes the binding caused
// are through before this returns.
SolverController &polarTestReady()
{
    // Loops call this again on a panel they have already used, so the choices, fields and flags
    // below are set outright instead of being assumed.
    SolverSession &s = solverSession();
    const std::shared_ptr<Device> imager =
            makeImagerAgent(imagerAgentName, {{QStringLiteral("NONE"), false}, {QStringLiteral("CCD Simulator"), true}},
                            {{QStringLiteral("Imager Agent"), false}, {polarTestMountAgent, true}});
    QComboBox *cameras = s.imager->cameraPopUp;
    // Emptying the list first keeps repeated calls from piling up entries, so index 1 stays the
    // simulator. The mount list below is rebuilt for the same reason.
    cameras->clear();
    cameras->addItem(QStringLiteral("No camera"));
    cameras->addItem(QStringLiteral("CCD Simulator"));
    cameras->setCurrentIndex(1);
    QComboBox *mounts = s.imager->relatedMountAgentPopUp;
    mounts->clear();
    mounts->addItem(QStringLiteral("No mount agent"));
    // The agent's name is given twice: as the text on show and as the entry's data.
    mounts->addItem(polarTestMountAgent, polarTestMountAgent);
    mounts->setCurrentIndex(1);
    SolverController &p = *s.panel;
    // Qt ignores click() on a disabled button, so the button has to be enabled before the agent
    // service can be chosen this way.
    p.astrometryAgentButton->setEnabled(true);
    p.astrometryAgentButton->click();
    bindImagerAgent(imager);
    // The flags are cleared after the click and the binding, so that whatever those two steps do
    // to them does not reach the caller.
    p.waitingForWCS = false;
    p.waitingForPA = false;
    p.running = false;
    p.uploadCurrentImage->setChecked(true);
    // Empty RA and DEC fields are expected to leave as RA=0 DEC=0 in the hints write.
    p.raRequestText->clear();
    p.decRequestText->clear();
    p.radiusRequestText->setText(QStringLiteral("0"));
    // The hints write expects this field divided by 3600: 3.6 becomes SCALE=0.001.
    p.scaleRequestText->setText(QStringLiteral("3.6"));
    p.depthRequestText->setText(QStringLiteral("20"));
    p.downsampleRequestText->setText(QStringLiteral("2"));
    p.cpuRequestText->setText(QStringLiteral("30"));
    // The entry is looked up by its data, not its position. With 2 chosen, the tests expect
    // PARITY=0 in the hints.
    p.parityRequestPopup->setCurrentIndex(p.parityRequestPopup->findData(2));
    p.indexRequestPopup->setCurrentIndex(0);
    // The result is dropped on purpose: the call only lets pending writes through. A caller that
    // takes writeCount() afterwards then sees just the writes of its own action.
    settledWrites(solverAgent, writeCount(solverAgent));
    return p;
}

// The agent's alignment state: `state` with the given items.
bool polarTestAnswer(const char *state, const QString &items)
{
    // `items` goes between the brackets as it is, so it must be a comma-separated run of JSON
    // objects without brackets of its own. Both values are filled in by one arg() call, so a
    // percent sign in `items` would not be taken for a place marker.
    return script(solverAgent, QStringLiteral(R"({"update": {"name": "AGENT_PLATESOLVER_PA_STATE", "state": "%1",
        "items": [%2]}})")
                                       .arg(QLatin1String(state), items));
}

QString polarTestItems(int step, double alt, double az, int up, int clockwise)
{
    // Seventeen significant digits carry a double through text unchanged. A value such as 2.675
    // therefore reaches the panel as the same double that the instruction test also passes
    // directly to polarAlignmentInstruction().
    return QStringLiteral(R"({"name": "STATE", "value": %1}, {"name": "ALT_POLAR_ERROR", "value": %2},
        {"name": "AZ_POLAR_ERROR", "value": %3}, {"name": "ALT_CORRECTION_UP", "value": %4},
        {"name": "AZ_CORRECTION_CW", "value": %5})")
            .arg(step)
            .arg(alt, 0, 'g', 17)
            .arg(az, 0, 'g', 17)
            .arg(up)
            .arg(clockwise);
}

// The buttons that must be off while a measurement runs. The settings test enables them all first
// and then expects each one to be disabled, so a new action button belongs in this list.
QList<QPushButton *> polarTestActionButtons(const SolverController &p)
{
    return {p.solveButton, p.syncButton,           p.syncCenterButton,
            p.slewButton,  p.startAlignmentButton, p.recalculateErrorButton};
}

// A number property of the off-bus device `device` with items (name, value).
std::shared_ptr<Property> polarTestNumbers(const std::shared_ptr<Device> &device, const char *name,
                                           const QList<QPair<const char *, double>> &items)
{
    const QByteArray deviceName = device->name.toUtf8();
    // The name doubles as the label, and the item count fixed here must match the loop below,
    // which fills record->items by index.
    velnor_property *record = velnor_init_number_property(deviceName.constData(), name, "Main", name, VELNOR_STATE_OK,
                                                          VELNOR_PERM_RO, int(items.size()));
    // Limits of ±1e9 leave room for every finite value the tests pass, so the helper suits
    // coordinates, elevations and alignment errors alike.
    for (int i = 0; i < items.size(); ++i)
        velnor_init_number_item(&record->items[i], items[i].first, items[i].first, "%g", -1e9, 1e9, 0, items[i].second);
    const std::shared_ptr<Property> property = device->addProperty(record);
    // This gives up the function's own hold on the record. From here on only the returned property
    // is to be used.
    velnor_release_property(record);
    return property;
}

// An off-bus device and its properties hold each other: the cycle is broken when the test is done.
void polarTestForget(const std::shared_ptr<Device> &device)
{
    // Call this after the last use of the device's properties, since both containers are empty
    // afterwards.
    device->groups.clear();
    device->properties.clear();
}

} // namespace

// The hour angle is wrapped into [0, 24) first. [0, 6) and [12, 18) then give 20, while [6, 12)
// and [18, 24) give -20, each threshold belonging to the range it opens. So -9 wraps to 15 and
// gives 20, and 30 wraps to 6 and gives -20.
TEST(SolverPolarAlignment, TheHourAngleMoveFollowsTheHalfDaysOfTheWrappedHourAngle)
{
    // −1e-15 h wraps to 24 − 1e-15, which is 24 in doubles: the start of the next day.
    const std::pair<double, double> cases[] = {
            {0, 20},      {5.9, 20},    {5.999999, 20}, {6.0, -20}, {11.99, -20}, {12, 20},
            {17.99, 20},  {18, -20},    {23.99, -20},   {24, 20},   {-3, -20},    {-9, 20},
            {-0.01, -20}, {-1e-15, 20}, {-21, 20},      {30, -20},  {-24, 20},
    };
    for (const auto &[hourAngle, move] : cases)
        EXPECT_EQ(suggestedPolarMoveDegrees(hourAngle), move) << hourAngle;
}

TEST(SolverPolarAlignment, TheRelatedMountsPositionSetsTheSuggestedMove)
{
    solverSession();
    ASSERT_TRUE(polarTestDefineAgent());
    SolverController &p = polarTestReady();
    struct Case
    {
        const char *what;
        QString device;
        bool agentService;
        // The longitudes differ in size and sign, so a suggestion that ignored the site's
        // longitude would land in the wrong quarter of the day in some cases.
        double longitude, hourAngle;
        // "kept" is the text each round starts with. Expecting it back means that the position
        // must leave the field alone, as for a mount agent other than the chosen one.
        QString placeholder;
    } cases[] = {
            {"5.9 h: west of the meridian", polarTestMountAgent, true, 90, 5.9, QStringLiteral("20:00:00.0")},
            {"6.0 h", polarTestMountAgent, true, 90, 6.0, QStringLiteral("-20:00:00.0")},
            {"-3 h, east", polarTestMountAgent, true, -70, -3, QStringLiteral("-20:00:00.0")},
            // The same place as 15 h: the hour angle is wrapped before the thresholds.
            {"-9 h", polarTestMountAgent, true, 16.4, -9, QStringLiteral("20:00:00.0")},
            {"12 h, below the pole", polarTestMountAgent, true, 200, 12, QStringLiteral("20:00:00.0")},
            {"another mount agent", QStringLiteral("Mount Agent @ Elsewhere"), true, 90, 5.9, QStringLiteral("kept")},
            {"the web service chosen", polarTestMountAgent, false, 90, 5.9, QStringLiteral("kept")},
    };
    for (const Case &c : cases) {
        // The service is chosen anew in each round because the panel is prepared only once, before
        // the loop.
        if (c.agentService)
            p.astrometryAgentButton->click();
        else
            p.webServiceButton->click();
        // Without this reset, a suggestion left by the previous round could pass for the result of
        // this one.
        p.haMove->setPlaceholderText(QStringLiteral("kept"));
        const auto mount = std::make_shared<Device>(c.device);
        // The site first, then a position `hourAngle` west of the meridian there (RA in [0, 24), as
        // the mount reports it). The position is a microhour further west, so that the rounding of
        // this RA does not put an hour angle on a threshold before it; the panel's clock runs after
        // this one, so the hour angle it finds is a little larger still, on the same side.
        const std::shared_ptr<Property> site =
                polarTestNumbers(mount, "MOUNT_GEOGRAPHIC_COORDINATES",
                                 {{"LATITUDE", 48.2}, {"LONGITUDE", c.longitude}, {"ELEVATION", 200}});
        p.propertyChanged(site);
        // The sidereal time is computed for the case's own longitude, because the hour angle is
        // the local sidereal time minus the right ascension.
        const double lst = velnor_lst(double(QDateTime::currentMSecsSinceEpoch()) / 1000, c.longitude);
        // fmod keeps the sign of its first argument, so 48 is added to keep that positive. With a
        // sidereal time of 1 h and an hour angle of 12 h, 1 - 12.000001 + 48 = 36.999999, which
        // gives an RA of 12.999999 h.
        const double ra = std::fmod(lst - (c.hourAngle + 1e-6) + 48, 24);
        const std::shared_ptr<Property> position =
                polarTestNumbers(mount, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", ra}, {"DEC", 30}});
        p.propertyChanged(position);
        EXPECT_EQ(p.haMove->placeholderText(), c.placeholder) << c.what;
        polarTestForget(mount);
    }
    // The last case leaves the web service chosen, so the agent service is chosen again before the
    // test ends.
    p.astrometryAgentButton->click();
}

TEST(SolverPolarAlignment, TheSettingsLeaveFirstAndTheMeasurementStartsOnceTheyAreSent)
{
    SolverSession &s = solverSession();
    ASSERT_TRUE(polarTestDefineAgent());
    // The image is kept at hand because the last expected write states the size of its data in
    // bytes.
    const std::shared_ptr<Image> shown = showPlainImage(s);
    struct Case
    {
        const char *what;
        bool first;
        // An empty `move` falls back to `placeholder`, and an empty `exposure` to
        // `imagerExposure`. The first case fills both exposures, 3 and 9, to show that the panel's
        // own field wins.
        QString move, placeholder, exposure, imagerExposure;
        bool refraction;
        // `settings` holds the numbers after conversion: "-20:00:00.0" leaves as -20 and "15:30"
        // as 15.5, since 30 minutes are half a degree.
        QString settings, mode;
    } cases[] = {
            {"an empty move sends the placeholder's", true, QString(), QStringLiteral("-20:00:00.0"),
             QStringLiteral("3"), QStringLiteral("9"), true,
             QStringLiteral("HA_MOVE=-20 EXPOSURE=3 COMPENSATE_REFRACTION=1"), QStringLiteral("CALCULATE_PA_ERROR")},
            {"a typed move, sexagesimal; the imager panel's exposure", false, QStringLiteral("15:30"),
             QStringLiteral("20:00:00.0"), QString(), QStringLiteral("7.5"), false,
             QStringLiteral("HA_MOVE=15.5 EXPOSURE=7.5 COMPENSATE_REFRACTION=0"),
             QStringLiteral("RECALCULATE_PA_ERROR")},
    };
    for (const Case &c : cases) {
        SolverController &p = polarTestReady();
        p.haMove->setText(c.move);
        p.haMove->setPlaceholderText(c.placeholder);
        p.exposureTimeText->setText(c.exposure);
        s.imager->exposureCombo->setEditText(c.imagerExposure);
        p.compensateRefractionButton->setChecked(c.refraction);
        p.statusText->setText(QStringLiteral("before"));
        // Enabling every button first makes the later checks meaningful: a disabled button can
        // then only be the effect of starting the measurement.
        for (QPushButton *button : polarTestActionButtons(p))
            button->setEnabled(true);
        // Counted after the fields are set, so the comparison below covers only what this start
        // sends.
        const qsizetype from = writeCount(solverAgent);
        // Both entry points are expected to send the same sequence. Only the switch item in the
        // AGENT_PLATESOLVER_SYNC write tells a first measurement from a recalculation.
        if (c.first)
            p.startAligment();
        else
            p.recalculateError();
        // The buttons are off at once; the measurement itself waits for the settings to be sent.
        for (QPushButton *button : polarTestActionButtons(p))
            EXPECT_FALSE(button->isEnabled()) << c.what << " " << button->objectName().toStdString();
        EXPECT_FALSE(p.waitingForPA) << c.what;
        EXPECT_EQ(p.statusText->text(), QStringLiteral("before")) << c.what;

        // The lists are compared in order and in full, so a swapped, repeated or additional write
        // fails as well. The settings come first and the image last, after the mode is set and the
        // imager agent is related. Waiting for the writes to settle also brings the panel to the
        // state checked next.
        EXPECT_EQ(settledWrites(solverAgent, from),
                  (QStringList{polarTestSettings + QLatin1Char(' ') + c.settings,
                               QStringLiteral("AGENT_PLATESOLVER_USE_INDEX index-4107=On"),
                               QStringLiteral("AGENT_PLATESOLVER_HINTS RA=0 DEC=0 SCALE=0.001 DEPTH=20 PARITY=0 "
                                              "RADIUS=0 DOWNSAMPLE=2 CPULIMIT=30"),
                               QStringLiteral("AGENT_PLATESOLVER_SYNC ") + c.mode + QStringLiteral("=On"),
                               QStringLiteral("FILTER_RELATED_AGENT_LIST Imager Agent=On"),
                               QStringLiteral("AGENT_PLATESOLVER_IMAGE IMAGE=%1 bytes").arg(shown->data().size())}))
                << c.what;
        // A measurement waits under its own flag. With waitingForWCS set instead, the answer would
        // be awaited as that of an ordinary solve.
        EXPECT_TRUE(p.waitingForPA) << c.what;
        EXPECT_FALSE(p.waitingForWCS) << c.what;
        EXPECT_EQ(p.statusText->text(), QStringLiteral("Uploading frame")) << c.what;
        for (QPushButton *button : polarTestActionButtons(p))
            EXPECT_FALSE(button->isEnabled()) << c.what << " " << button->objectName().toStdString();
        // An alert ends the measurement, so the next round does not begin while this one is still
        // running.
        ASSERT_TRUE(polarTestAnswer("alert", QStringLiteral(R"({"name": "STATE", "value": 7})"))) << c.what;
        EXPECT_FALSE(p.running.load()) << c.what;
    }
    s.viewer->setCurrent(nullptr);
}

// Each round takes away one of the two conditions for a measurement: first the agent service, then
// the agent itself. The start must then send nothing at all, not even the settings property, yet
// still store the settings locally.
TEST(SolverPolarAlignment, WithoutTheAgentServiceOrAnAgentOnlyTheSettingsAreSaved)
{
    SolverSession &s = solverSession();
    ASSERT_TRUE(polarTestDefineAgent());
    showPlainImage(s);
    for (const bool agentService : {false, true}) {
        SolverController &p = polarTestReady();
        if (!agentService)
            p.webServiceButton->click();
        else
            bindImagerAgent(makeImagerAgent(QStringLiteral("Imager Agent @ Elsewhere"),
                                            {{QStringLiteral("CCD Simulator"), true}}, {}));
        // Confirms that just one condition is missing in each round: with the web service chosen
        // an agent is still bound, and with the agent service chosen there is none.
        ASSERT_EQ(p.agent != nullptr, !agentService);
        p.compensateRefractionButton->setEnabled(true);
        p.compensateRefractionButton->setChecked(true);
        p.statusText->setText(QStringLiteral("before"));
        const qsizetype from = writeCount(solverAgent);
        p.startAligment();
        EXPECT_EQ(settledWrites(solverAgent, from), QStringList()) << agentService;
        EXPECT_EQ(p.statusText->text(), QStringLiteral("before")) << agentService;
        EXPECT_FALSE(p.waitingForPA) << agentService;
        // The fallback is false, so reading true proves that the start stored the checkbox.
        EXPECT_TRUE(defaults().boolDefault(QStringLiteral("astrometry.refraction"), false)) << agentService;
        // Stored back as false, so the second round cannot pass on the value the first one left
        // behind.
        p.compensateRefractionButton->setChecked(false);
        p.save();
    }
    // The panel is left with the agent service chosen and no image on show, so these choices do
    // not carry over into other tests.
    s.panel->astrometryAgentButton->setEnabled(true);
    s.panel->astrometryAgentButton->click();
    s.viewer->setCurrent(nullptr);
}

TEST(SolverPolarAlignment, TheAnswerBecomesTheInstructionLine)
{
    solverSession();
    ASSERT_TRUE(polarTestDefineAgent());
    SolverController &p = polarTestReady();
    struct Case
    {
        // The errors are in degrees. A value below 1 is shown in arcminutes, others in degrees,
        // with one or two decimals: 0.999 × 60 gives 59.94', while exactly 1 stays 1.0°. The
        // direction comes from the two flags alone, so the sign of an error does not turn UP into
        // DOWN.
        double alt, az;
        int up, clockwise;
        QString line;
    } cases[] = {
            {0.2, 1.234, 1, 0,
             QStringLiteral("Move 12.0' UP to correct the altitude and 1.23° CCW to correct the azimuth")},
            {0.999, 1, 0, 1,
             QStringLiteral("Move 59.94' DOWN to correct the altitude and 1.0° CW to correct the azimuth")},
            // Below 1 means signed: −2° is written as its magnitude in minutes.
            {-2, -0.5, 0, 0,
             QStringLiteral("Move 120.0' DOWN to correct the altitude and 30.0' CCW to correct the azimuth")},
            // Halves away from zero, on the decimals as written (2.675 is 2.67499… in binary).
            {2.675, 1.005, 1, 1,
             QStringLiteral("Move 2.68° UP to correct the altitude and 1.01° CW to correct the azimuth")},
            {12.5, 0, 1, 1, QStringLiteral("Move 12.5° UP to correct the altitude and 0.0' CW to correct the azimuth")},
            {0.0125, 45, 0, 0,
             QStringLiteral("Move 0.75' DOWN to correct the altitude and 45.0° CCW to correct the azimuth")},
    };
    for (const Case &c : cases) {
        // The flags are set by hand to put the panel in the state of a started measurement. The
        // previous round's answer cleared both, and an answer is ignored while waitingForPA is
        // false.
        p.waitingForPA = true;
        p.running = true;
        const qsizetype from = writeCount(solverAgent);
        ASSERT_TRUE(polarTestAnswer("ok", polarTestItems(6, c.alt, c.az, c.up, c.clockwise))) << c.line.toStdString();
        EXPECT_EQ(p.statusText->text(), c.line);
        EXPECT_TRUE(p.isSolved) << c.line.toStdString();
        EXPECT_FALSE(p.running.load()) << c.line.toStdString();
        EXPECT_FALSE(p.waitingForPA) << c.line.toStdString();
        EXPECT_TRUE(logged(QStringLiteral("Polar alignment: ") + c.line)) << c.line.toStdString();
        // Finishing takes the imager agent out of the solver's related agents again, and that is
        // the only write expected.
        EXPECT_EQ(settledWrites(solverAgent, from),
                  QStringList{QStringLiteral("FILTER_RELATED_AGENT_LIST Imager Agent=Off")})
                << c.line.toStdString();
        // A finished measurement can be recalculated.
        EXPECT_TRUE(p.recalculateErrorButton->isEnabled()) << c.line.toStdString();
        // The same line is expected from the function called directly, which ties the panel's text
        // to it. Mind the order here: each error is followed by its own direction, unlike in
        // polarTestItems().
        EXPECT_EQ(polarAlignmentInstruction(c.alt, c.up == 1, c.az, c.clockwise == 1), c.line);
    }
}

TEST(SolverPolarAlignment, TheAnswersStateDecidesOnlyWhileAMeasurementWaits)
{
    solverSession();
    struct Case
    {
        const char *what;
        bool waiting;
        const char *state;
        QString items;
        QString status;
        // `imagerOff` goes with the end of a measurement: OK and alert release the imager agent,
        // while busy and idle leave both the wait and the relation as they are.
        bool running, stillWaiting, imagerOff;
    } cases[] = {
            {"OK with every number", true, "ok", polarTestItems(6, 0.5, 0.25, 0, 1),
             QStringLiteral("Move 30.0' DOWN to correct the altitude and 15.0' CW to correct the azimuth"), false,
             false, true},
            {"busy", true, "busy", QStringLiteral(R"({"name": "STATE", "value": 3})"),
             QStringLiteral("Polar alignment in progress"), true, true, false},
            {"alert", true, "alert", QStringLiteral(R"({"name": "STATE", "value": 7})"), QStringLiteral("Failed"),
             false, false, true},
            {"idle", true, "idle", QStringLiteral(R"({"name": "STATE", "value": 0})"), QStringLiteral("waiting"), true,
             true, false},
            {"OK while not waiting", false, "ok", polarTestItems(6, 0.5, 0.25, 0, 1), QStringLiteral("waiting"), false,
             false, false},
            {"alert while not waiting", false, "alert", QStringLiteral(R"({"name": "STATE", "value": 7})"),
             QStringLiteral("waiting"), false, false, false},
    };
    for (const Case &c : cases) {
        // Defined anew in each round, so that every case starts from an idle state and not from
        // the answer of the case before.
        ASSERT_TRUE(polarTestDefineAgent()) << c.what;
        SolverController &p = polarTestReady();
        p.statusText->setText(QStringLiteral("waiting"));
        p.waitingForPA = c.waiting;
        // Both flags follow `waiting`, so the last two cases show a panel with no measurement
        // under way, where even a complete OK must change nothing.
        p.running = c.waiting;
        const qsizetype from = writeCount(solverAgent);
        ASSERT_TRUE(polarTestAnswer(c.state, c.items)) << c.what;
        EXPECT_EQ(p.statusText->text(), c.status) << c.what;
        EXPECT_EQ(p.running.load(), c.running) << c.what;
        EXPECT_EQ(p.waitingForPA, c.stillWaiting) << c.what;
        EXPECT_EQ(settledWrites(solverAgent, from),
                  c.imagerOff ? QStringList{QStringLiteral("FILTER_RELATED_AGENT_LIST Imager Agent=Off")}
                              : QStringList())
                << c.what;
    }

    // An OK answer that lacks an item, or holds one that is no number, leaves the panel waiting.
    const auto agent = std::make_shared<Device>(solverAgent);
    // JSON has no notation for NaN, so this case cannot be scripted like the others. The property
    // is built in memory and handed straight to agentReported().
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first list lacks AZ_CORRECTION_CW. The second has all five items but a NaN altitude
    // error. Their sizes, 4 and 5, identify the failing case in the messages below.
    const QList<QList<QPair<const char *, double>>> incomplete = {
            {{"STATE", 6}, {"ALT_POLAR_ERROR", 0.1}, {"AZ_POLAR_ERROR", 0.1}, {"ALT_CORRECTION_UP", 1}},
            {{"STATE", 6},
             {"ALT_POLAR_ERROR", nan},
             {"AZ_POLAR_ERROR", 0.1},
             {"ALT_CORRECTION_UP", 1},
             {"AZ_CORRECTION_CW", 0}},
    };
    SolverController &p = polarTestReady();
    for (const auto &items : incomplete) {
        p.statusText->setText(QStringLiteral("waiting"));
        p.waitingForPA = true;
        p.running = true;
        p.agentReported(polarTestNumbers(agent, contract::kPlatesolverPaState, items));
        EXPECT_EQ(p.statusText->text(), QStringLiteral("waiting")) << items.size();
        EXPECT_TRUE(p.waitingForPA) << items.size();
        EXPECT_TRUE(p.running.load()) << items.size();
    }
    polarTestForget(agent);
    // These answers leave the panel waiting by design, so the flags are cleared by hand to avoid
    // ending the test with a measurement apparently pending.
    p.waitingForPA = false;
    p.running = false;
}

TEST(SolverPolarAlignment, EachStepTheAgentReportsRenewsTheWaitForItsAnswer)
{
    SolverSession &s = solverSession();
    ASSERT_TRUE(polarTestDefineAgent());
    showPlainImage(s);
    // The grace is a setting outside the panel object, so its value is remembered here and put
    // back at the end of the test.
    const double grace = solverAgentAnswerGraceSeconds();
    setSolverAgentAnswerGraceSeconds(0.5);
    SolverController &p = polarTestReady();
    // This must follow polarTestReady(), which sets the field to 30. A small limit keeps the wait
    // for the agent short enough for a test.
    p.cpuRequestText->setText(QStringLiteral("1"));

    // A measurement the agent never answers ends as any agent solve does.
    p.startAligment();
    // The start returns before the settings are sent, and waitingForPA turns true only afterwards.
    // Waiting for it makes sure the measurement is really under way before its end is awaited.
    ASSERT_TRUE(waitFor([&p] { return p.waitingForPA; }));
    EXPECT_TRUE(waitFor([&p] { return !p.running; }));
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Solver agent did not answer"));
    EXPECT_FALSE(p.waitingForPA);

    // One whose agent reports a step is still waiting once the first wait would have ended: the
    // step's own wait (a mount move's minutes) has taken its place.
    p.startAligment();
    ASSERT_TRUE(waitFor([&p] { return p.waitingForPA; }));
    // Scripted as soon as the measurement waits, because the report has to arrive before the first
    // wait runs out.
    ASSERT_TRUE(polarTestAnswer("busy", QStringLiteral(R"({"name": "STATE", "value": 2})")));
    // This pause must outlast the wait that follows from the grace of 0.5 s and the limit of 1. If
    // either is raised, the pause has to grow too, or the checks below would pass without a
    // renewed wait.
    settle(2500);
    EXPECT_TRUE(p.running.load());
    EXPECT_TRUE(p.waitingForPA);
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Polar alignment in progress"));
    // The renewed wait still accepts the real answer: 0.2° × 60 gives 12.0' on both axes. It also
    // ends the measurement, so no long wait is left running after the test.
    ASSERT_TRUE(polarTestAnswer("ok", polarTestItems(6, 0.2, 0.2, 0, 1)));
    EXPECT_FALSE(p.running.load());
    EXPECT_EQ(p.statusText->text(),
              QStringLiteral("Move 12.0' DOWN to correct the altitude and 12.0' CW to correct the azimuth"));
    setSolverAgentAnswerGraceSeconds(grace);
    s.viewer->setCurrent(nullptr);
}
