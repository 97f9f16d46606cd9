// The plate-solving panel's core on a bus with the scripted "Astrometry Agent": pairing with the
// imager agent, the camera check, the related mount agents mirrored to the solver agent, the status
// operations, the percentages of the prepared image, the deletion rule and the log lines.

#include "tests/panels/solver/SolverPanelFixture.h"

#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Driver.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "contract/AgentNames.h"
#include "contract/SolverNames.h"
#include "image/Image.h"
#include "ui/HideOnDeactivate.h"
#include "ui/Images.h"

#include <QBuffer>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <limits>

namespace contract = velnor::contract;

using namespace solverpaneltest;

namespace {

using Items = QList<QPair<QString, bool>>;

// The writes among `writes` whose property begins with `prefix`.
QStringList agentWrites(const QStringList &writes, const QString &prefix)
{
    // The match is on the write's text, which begins with the property's name. The order of the
    // writes is kept, so a caller can check the sequence as well as the contents.
    QStringList of;
    for (const QString &write : writes)
        if (write.startsWith(prefix))
            of.append(write);
    return of;
}

// Binds an imager agent with a camera, whose related mount agent is the scripted device: the mount
// pop-up names it as its server does. Returns that pop-up.
QComboBox *bindImagerWithScriptedMount(SolverSession &s)
{
    // The agent is bound first and the pop-up filled afterwards, so that the items below replace
    // whatever the pop-up held by then.
    bindImagerAgent(makeImagerAgent(imagerAgentName, {{QStringLiteral("CCD Simulator"), true}}, {}));
    QComboBox *mounts = s.imager->relatedMountAgentPopUp;
    mounts->clear();
    mounts->addItem(QStringLiteral("No mount agent"));
    // The text is what the user reads; the item's data holds the agent's name. Index 0 carries no
    // data, which is how the tests express "no mount agent chosen". The callers clear the pop-up
    // again at their end.
    mounts->addItem(QStringLiteral("VELNOR Y2"), solverAgent);
    mounts->setCurrentIndex(1);
    return mounts;
}

} // namespace

TEST(SolverPairing, TheSolverAgentGoesWithTheImagerAgentsHost)
{
    // The separator is part of the suffix, so adding it to "Imager Agent" gives "Imager Agent @
    // VELNOR Box". A name without " @ " counts as local.
    const QString host = QStringLiteral(" @ VELNOR Box");
    struct Case
    {
        const char *what;
        QString imager;
        QStringList onBus;
        // An empty optional means that no agent may be paired, as in the row where a remote imager
        // sees only local solver agents.
        std::optional<QString> paired;
    } cases[] = {
            {"local imager, astrometry agent",
             QStringLiteral("Imager Agent"),
             {QStringLiteral("Astrometry Agent")},
             QStringLiteral("Astrometry Agent")},
            {"local imager, ASTAP agent",
             QStringLiteral("Imager Agent"),
             {QStringLiteral("ASTAP Agent")},
             QStringLiteral("ASTAP Agent")},
            {"remote imager, its host's agent",
             QStringLiteral("Imager Agent") + host,
             {QStringLiteral("Astrometry Agent"), QStringLiteral("ASTAP Agent") + host},
             QStringLiteral("ASTAP Agent") + host},
            {"both agents: astrometry wins",
             QStringLiteral("Imager Agent") + host,
             {QStringLiteral("ASTAP Agent") + host, QStringLiteral("Astrometry Agent") + host},
             QStringLiteral("Astrometry Agent") + host},
            {"remote imager, only local agents",
             QStringLiteral("Imager Agent") + host,
             {QStringLiteral("Astrometry Agent"), QStringLiteral("ASTAP Agent")},
             std::nullopt},
            {"no solver agent", QStringLiteral("Imager Agent"), {QStringLiteral("Mount Agent")}, std::nullopt},
    };
    for (const Case &c : cases) {
        // The predicate stands in for the bus, so the pairing rule is checked on names alone and
        // no device has to exist.
        const auto exists = [&c](const QString &name) {
            return c.onBus.contains(name);
        };
        EXPECT_EQ(pairedSolverAgentName(c.imager, exists), c.paired) << c.what;
    }
}

// An absent agent or an absent related name gives no name. A related name without a host takes the
// agent's, so "Mount Agent" with "Imager Agent @ H" becomes "Mount Agent @ H". A name that has a
// host already keeps it: "Mount Agent @ K" is not changed to H.
TEST(SolverPairing, TheRelatedMountAgentTakesTheAgentsHostPart)
{
    const auto device = [](const char *name) {
        return std::make_shared<Device>(QString::fromUtf8(name));
    };
    struct Case
    {
        std::shared_ptr<Device> agent;
        std::optional<QString> related;
        std::optional<QString> expected;
    } cases[] = {
            {nullptr, QStringLiteral("Mount Agent"), std::nullopt},
            {device("Imager Agent"), std::nullopt, std::nullopt},
            {device("Imager Agent"), QStringLiteral("Mount Agent"), QStringLiteral("Mount Agent")},
            {device("Imager Agent @ H"), QStringLiteral("Mount Agent"), QStringLiteral("Mount Agent @ H")},
            {device("Imager Agent @ H"), QStringLiteral("Mount Agent @ K"), QStringLiteral("Mount Agent @ K")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(relatedMountAgentName(c.agent, c.related), c.expected)
                << (c.agent ? c.agent->name : QStringLiteral("-")).toStdString() << " "
                << c.related.value_or(QStringLiteral("-")).toStdString();
}

// The text is rounded to a whole percent, held between 1 and 100, then divided by 100: "79.5"
// becomes 80 and so 0.8, "250" becomes 1.0, and "0" and "-20" become 0.01. Text that is no number,
// the empty text included, gives the fallback passed as second argument, here 0.33.
TEST(SolverPairing, PercentagesBecomeFractionsOfWholePercents)
{
    struct Case
    {
        const char *text;
        double fraction;
    } cases[] = {{"79.5", 0.8}, {"79.4", 0.79}, {"50", 0.5}, {"100", 1.0}, {"250", 1.0},
                 {"0", 0.01},   {"-20", 0.01},  {"", 0.33},  {"abc", 0.33}};
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(percentFraction(QString::fromUtf8(c.text), 0.33), c.fraction) << c.text;
}

TEST(SolverCore, ImagerAgentChangesPairTheAgentAndMirrorTheMountAgentsByName)
{
    SolverSession &s = solverSession();
    // The solver agent's items start out opposite to the values the imager agent will bring, so
    // both mount items need a write. "Guider Agent" is on both lists with different values, to
    // show that a shared item which is no mount agent is left alone.
    ASSERT_TRUE(defineProperties(solverAgent, QStringLiteral(R"({"define": {"name": "FILTER_RELATED_AGENT_LIST",
        "type": "switch", "rule": "any", "items": [{"name": "Mount Agent", "on": false},
        {"name": "Mount Agent @ Box", "on": true}, {"name": "Guider Agent", "on": false}]}})"),
                                 {QString::fromLatin1(contract::kRelatedAgentList)}));
    // Counted after the list is defined and before the imager agent is bound, so that only the
    // writes caused by the binding are compared.
    const qsizetype from = writeCount(solverAgent);
    const std::shared_ptr<Device> imager =
            makeImagerAgent(imagerAgentName, {{QStringLiteral("NONE"), false}, {QStringLiteral("CCD Simulator"), true}},
                            {{QStringLiteral("Mount Agent"), true},
                             {QStringLiteral("Mount Agent @ Box"), false},
                             {QStringLiteral("Guider Agent"), true},
                             {QStringLiteral("Imager Agent @ Box"), true}});
    // The "imager agent switched" line is expected at level 2, so the binding runs inside that
    // level, and the log is emptied first to make the count of 1 meaningful.
    clearLog();
    withLogLevel(2, [&] { bindImagerAgent(imager); });
    // Compared with the bus's own entry, so the panel must hold that very device and not merely
    // one of the same name.
    EXPECT_EQ(s.panel->agent, s.bus->devices.value(solverAgent));
    EXPECT_TRUE(s.panel->cameraIsAvailable);
    // One mount item that is on is enough, although "Mount Agent @ Box" is off.
    EXPECT_TRUE(s.panel->mountAgentIsAvailable);
    // Only the "Mount Agent…" items, each to the imager agent's value, on the solver agent's list.
    EXPECT_EQ(settledWrites(solverAgent, from),
              (QStringList{QStringLiteral("FILTER_RELATED_AGENT_LIST Mount Agent=On"),
                           QStringLiteral("FILTER_RELATED_AGENT_LIST Mount Agent @ Box=Off")}));
    // The barrier comes before the lines are counted, so that the lines logged so far are in the
    // log by then.
    logBarrier();
    EXPECT_EQ(loggedCount(QStringLiteral("imager agent switched (Imager Agent)")), 1);
    EXPECT_TRUE(s.panel->astrometryAgentButton->isEnabled());
    EXPECT_EQ(s.panel->astrometryAgentButton->text(), QStringLiteral("Use Astrometry Agent"));

    // No mount agent on: the solver agent's items follow, and the mount is not available.
    const qsizetype next = writeCount(solverAgent);
    // The new list no longer names "Mount Agent @ Box", so a single write is expected: items the
    // imager agent does not list are not touched on the solver agent.
    bindImagerAgent(makeImagerAgent(imagerAgentName, {{QStringLiteral("CCD Simulator"), true}},
                                    {{QStringLiteral("Mount Agent"), false}}));
    EXPECT_FALSE(s.panel->mountAgentIsAvailable);
    EXPECT_EQ(settledWrites(solverAgent, next),
              QStringList{QStringLiteral("FILTER_RELATED_AGENT_LIST Mount Agent=Off")});
}

// The first item that is on decides, in list order. With nothing on there is no camera, and with
// "DSLR" and "NONE" both on the earlier "DSLR" makes the camera available.
TEST(SolverCore, TheCameraIsAvailableWhenTheFirstCameraOnIsNotNone)
{
    SolverSession &s = solverSession();
    struct Case
    {
        const char *what;
        Items cameras;
        bool available;
    } cases[] = {
            {"NONE on", {{QStringLiteral("NONE"), true}, {QStringLiteral("CCD Simulator"), false}}, false},
            {"nothing on", {{QStringLiteral("NONE"), false}, {QStringLiteral("CCD Simulator"), false}}, false},
            {"a camera on", {{QStringLiteral("NONE"), false}, {QStringLiteral("CCD Simulator"), true}}, true},
            {"the first one on decides", {{QStringLiteral("DSLR"), true}, {QStringLiteral("NONE"), true}}, true},
    };
    for (const Case &c : cases) {
        // Available before, so that "stays not available" is seen to be reset.
        s.panel->cameraIsAvailable = true;
        // The related agent list is empty here, so the cameras are all that differs from one round
        // to the next.
        bindImagerAgent(makeImagerAgent(imagerAgentName, c.cameras, {}));
        EXPECT_EQ(s.panel->cameraIsAvailable, c.available) << c.what;
    }
}

TEST(SolverCore, WithoutAnImagerAgentThereIsNoSolverAgent)
{
    SolverSession &s = solverSession();
    bindImagerAgent(makeImagerAgent(imagerAgentName, {{QStringLiteral("CCD Simulator"), true}}, {}));
    // Makes sure an agent was paired to begin with; otherwise the checks for its absence below
    // would prove nothing.
    ASSERT_TRUE(s.panel->agent);
    clearLog();
    // This binding takes the agent away at level 1, where the message must not appear. The one at
    // level 2 repeats it with no agent bound, so a total of 1 shows both that level 1 is silent
    // and that the line does not depend on an agent having been there before.
    withLogLevel(1, [] { bindImagerAgent(nullptr); });
    EXPECT_FALSE(s.panel->agent);
    EXPECT_FALSE(s.panel->astrometryAgentButton->isEnabled());
    withLogLevel(2, [] { bindImagerAgent(nullptr); });
    logBarrier();
    // Logged at level 2 only.
    EXPECT_EQ(loggedCount(QStringLiteral("No imager agent")), 1);
}

// The result fields' numbers: value -> text, in fixed notation (an orientation of 0.0001° is no "1e-04"), taken
// to 4 decimals with halves away from zero, never "-0".
TEST(SolverCore, ResultNumbersAreFixedWithAtMostFourDecimals)
{
    struct Case
    {
        double value;
        const char *text;
    };
    // Trailing zeros are dropped, so 1.25 stays "1.25" and 180 has no decimal point. 359.99996
    // becomes "360" and is not wrapped to 0. -0.00004 rounds to zero and must lose its sign, while
    // -0.00005 is a half and rounds away from zero to "-0.0001".
    const Case cases[] = {
            {0.0001, "0.0001"},    {0.00004, "0"},        {-0.00004, "0"}, {0.00005, "0.0001"},
            {-0.00005, "-0.0001"}, {12.34567, "12.3457"}, {1.25, "1.25"},  {180, "180"},
            {359.99996, "360"},    {-90.5, "-90.5"},      {1e-10, "0"},    {123456.7, "123456.7"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fourDecimalsText(c.value), QLatin1String(c.text)) << c.value;
    // Hint fields take what was stored, in the same notation.
    EXPECT_EQ(shortestNumberText(0.00001), QStringLiteral("0.00001"));
    // Negative zero compares equal to zero but would keep its sign when formatted, so it is
    // checked on its own.
    EXPECT_EQ(shortestNumberText(-0.0), QStringLiteral("0"));
    EXPECT_EQ(shortestNumberText(15), QStringLiteral("15"));
}

// The log says whose a status line is; a line that already says it is not named twice.
TEST(SolverCore, StatusLinesAreLoggedWithTheirSubject)
{
    EXPECT_EQ(solverLogLine(QStringLiteral("Plate solving"), QStringLiteral("Done")),
              QStringLiteral("Plate solving: Done"));
    EXPECT_EQ(solverLogLine(QStringLiteral("Polar alignment"), QStringLiteral("Failed")),
              QStringLiteral("Polar alignment: Failed"));
    // A message that begins with its own subject comes back unchanged; otherwise the log would
    // read "Plate solving: Plate solving: Done".
    EXPECT_EQ(solverLogLine(QStringLiteral("Plate solving"), QStringLiteral("Plate solving: Done")),
              QStringLiteral("Plate solving: Done"));
}

TEST(SolverCore, StatusOperationsSetTheLightTheTitleAndTheFlags)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    // The failed light is the image of the alert state, while the busy and solved lights have
    // functions of their own.
    const QImage alert = imageForState(VELNOR_STATE_ALERT);
    struct Case
    {
        const char *what;
        // The operations share one signature, so a single table can run them through a pointer to
        // member. An absent message means that the status text stays as it was.
        void (SolverController::*operation)(const std::optional<QString> &);
        std::optional<QString> message;
        QImage light;
        // The button's title goes back to "Solve" only when a solve ends, solved or failed. Busy
        // leaves it alone, so the "Solving" put there beforehand must still be seen.
        bool solved, running, titleReset;
    } cases[] = {
            {"busy with a message", &SolverController::setBusy, QStringLiteral("Solving…"),
             statusPartiallyAvailableImage(), false, true, false},
            {"busy without one", &SolverController::setBusy, std::nullopt, statusPartiallyAvailableImage(), false, true,
             false},
            {"solved", &SolverController::setSolved, QStringLiteral("Solved in 3 s"), statusAvailableImage(), true,
             false, true},
            {"solved without a message", &SolverController::setSolved, std::nullopt, statusAvailableImage(), true,
             false, true},
            {"failed", &SolverController::setFailed, QStringLiteral("No stars"), alert, false, false, true},
    };
    for (const Case &c : cases) {
        p.statusText->setText(QStringLiteral("before"));
        p.solveButton->setText(QStringLiteral("Solving"));
        // Both flags start as the opposite of what is expected, so an operation that forgets to
        // set one of them fails the test instead of passing on an old value.
        p.isSolved = !c.solved;
        p.running = !c.running;
        clearLog();
        (p.*c.operation)(c.message);
        logBarrier();
        EXPECT_EQ(p.statusText->text(), c.message.value_or(QStringLiteral("before"))) << c.what;
        // The expected image goes through a pixmap as well, so that both sides have undergone the
        // same conversion before their pixels are compared.
        EXPECT_EQ(p.statusImage->pixmap().toImage(), QPixmap::fromImage(c.light).toImage()) << c.what;
        EXPECT_EQ(p.isSolved, c.solved) << c.what;
        EXPECT_EQ(p.running.load(), c.running) << c.what;
        EXPECT_EQ(p.solveButton->text(), c.titleReset ? QStringLiteral("Solve") : QStringLiteral("Solving")) << c.what;
        // The message is logged once, saying whose it is; no message logs nothing but the barrier.
        EXPECT_EQ(logLines().size(), c.message ? 2u : 1u) << c.what;
        if (c.message) {
            EXPECT_EQ(loggedCount(QStringLiteral("Plate solving: ") + *c.message), 1) << c.what;
        }
    }
    p.running = false;
}

TEST(SolverCore, AConvertedSolveRoundsThePercentagesAndWritesThemBack)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    // A click on a disabled button does nothing in Qt, so the button is enabled first. The click,
    // not a bare check, is what the user would do.
    p.webServiceButton->setEnabled(true);
    p.webServiceButton->click();
    ASSERT_TRUE(p.webServiceButton->isChecked());
    // The web service converts always.
    ASSERT_TRUE(p.convertButton->isChecked());
    p.cropText->setEnabled(true);
    p.cropText->setText(QStringLiteral("79.5"));
    // 33.49 rounds down to 33 and 79.5 rounds up to 80, so the two fields cover both directions.
    p.scaleText->setText(QStringLiteral("33.49"));
    clearLog();
    p.solve();
    // One percentage is kept in three forms that must agree: the field shows "80", the panel works
    // with the fraction 0.8, and the setting stores the percent value 80.
    EXPECT_EQ(p.cropText->text(), QStringLiteral("80"));
    EXPECT_EQ(p.scaleText->text(), QStringLiteral("33"));
    EXPECT_DOUBLE_EQ(p.cropSize.load(), 0.8);
    EXPECT_DOUBLE_EQ(p.scale.load(), 0.33);
    EXPECT_DOUBLE_EQ(defaults().doubleDefault(QStringLiteral("astrometry.crop"), 0), 80);
    EXPECT_DOUBLE_EQ(defaults().doubleDefault(QStringLiteral("astrometry.scale"), 0), 33);
    // Nothing on show in the viewer (there is none here): the solve fails at once.
    EXPECT_EQ(p.statusText->text(), QStringLiteral("No image"));
    // Checked without waiting: with no image the solve must have ended by the time solve()
    // returns.
    EXPECT_FALSE(p.running.load());
    // The service group is exclusive, so checking this button also unchecks the web service and
    // puts the panel back on the agent for the tests that follow.
    p.astrometryAgentButton->setChecked(true);
}

// With "No mount agent" chosen a deletion drops the centre the panel took from a mount, never one
// the user typed, and takes the mount commands away; with a mount agent chosen, or no choice at
// all, nothing changes.
TEST(SolverCore, ADeletionClearsTheHintsOnlyWithNoRelatedMountChosen)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    QComboBox *mounts = s.imager->relatedMountAgentPopUp;
    ASSERT_TRUE(mounts);
    struct Case
    {
        const char *what;
        int index;
        // Covers two effects of different reach: the mount commands are taken away whoever
        // supplied the centre, but the fields are emptied only if the centre was not typed.
        bool cleared;
    } cases[] = {{"index 0", 0, true}, {"no selection", -1, false}, {"a mount agent", 1, false}};
    // The property deleted has nothing to do with the mount; the pop-up's choice alone makes the
    // difference between the cases.
    const std::shared_ptr<Property> any = property(solverAgent, QStringLiteral("TEST_CONTROL"));
    ASSERT_TRUE(any);
    for (const Case &c : cases) {
        for (const bool typed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (typed ? ", typed" : ", the mount's"));
            mounts->clear();
            mounts->addItem(QStringLiteral("No mount agent"));
            mounts->addItem(QStringLiteral("VELNOR Y2"), QStringLiteral("Mount Agent"));
            // Adding the first item to an empty combo box makes it current, so "no selection" has
            // to be set explicitly as -1 after the items are in.
            mounts->setCurrentIndex(c.index);
            if (typed) {
                // Text put straight into the fields counts as the user's. showCentreHint() in the
                // other branch is the panel's own way of filling them, and the deletion has to
                // tell the two apart.
                p.raRequestText->setText(QStringLiteral("01:00:00"));
                p.decRequestText->setText(QStringLiteral("+10:00:00"));
            } else {
                p.showCentreHint(SolverEquatorial{1, 10});
            }
            // Enabled again in each round, so that a disabled button can only come from the
            // deletion just below.
            p.syncButton->setEnabled(true);
            p.propertyDeleted(any);
            // With index 0 and a typed centre the texts stay, yet the sync button is still
            // disabled.
            EXPECT_EQ(p.raRequestText->text().isEmpty(), c.cleared && !typed);
            EXPECT_EQ(p.decRequestText->text().isEmpty(), c.cleared && !typed);
            EXPECT_EQ(p.syncButton->isEnabled(), !c.cleared);
        }
    }
    mounts->clear();
}

TEST(SolverCore, DriverAnnouncementsAreLoggedAtTheirLevelOnly)
{
    SolverSession &s = solverSession();
    // The ASTAP agent is loaded when announced ("loaded" at level 1 only, and only the first time);
    // the astrometry agent is only remembered.
    const auto astap = std::make_shared<Driver>(SolverController::astapAgentModule, QStringLiteral("ASTAP"),
                                                QStringLiteral("1.0"), true);
    const auto astrometry = std::make_shared<Driver>(SolverController::astrometryAgentModule,
                                                     QStringLiteral("Astrometry"), QStringLiteral("1.0"), true);
    struct Case
    {
        int level;
        int present;
        int loaded;
    } cases[] = {{1, 0, 1}, {2, 1, 0}};
    // The same driver objects are announced in both rounds and the order counts: the round at
    // level 1 loads the ASTAP agent, and the round at level 2 then finds it loaded. Exchanged, the
    // "loaded" line would be missed.
    for (const Case &c : cases) {
        clearLog();
        withLogLevel(c.level, [&] {
            s.panel->driverAdded(astap);
            s.panel->driverAdded(astrometry);
        });
        logBarrier();
        EXPECT_EQ(loggedCount(QStringLiteral("velnor_agent_astap present")), c.present) << c.level;
        EXPECT_EQ(loggedCount(QStringLiteral("velnor_agent_astrometry present")), c.present) << c.level;
        EXPECT_EQ(loggedCount(QStringLiteral("velnor_agent_astap loaded")), c.loaded) << c.level;
    }
    // Both drivers are remembered, but only the ASTAP agent's state is true afterwards, which
    // shows that the astrometry agent was not loaded on its announcement.
    EXPECT_EQ(s.panel->astapAgent(), astap);
    EXPECT_EQ(s.panel->astrometryAgent(), astrometry);
    EXPECT_TRUE(astap->state.load());
    EXPECT_FALSE(astrometry->state.load());
}

TEST(SolverCore, HttpServicesTakeTheHintsFromTheRelatedMountAgent)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    ASSERT_TRUE(defineProperties(solverAgent, QStringLiteral(R"({"define": {"name": "MOUNT_EQUATORIAL_COORDINATES",
        "type": "number", "items": [{"name": "RA", "value": 5.5}, {"name": "DEC", "value": -20.25}]}})"),
                                 {QStringLiteral("MOUNT_EQUATORIAL_COORDINATES")}));
    // The scripted device plays the related mount agent here: its name is what the pop-up holds.
    QComboBox *mounts = bindImagerWithScriptedMount(s);
    p.localServiceButton->setEnabled(true);
    // The click chooses an HTTP service. The fields are then emptied, so that whatever they show
    // must come from the property handed over below.
    p.localServiceButton->click();
    p.raRequestText->clear();
    p.decRequestText->clear();
    // The handler is called directly, so its effect can be checked at once, without waiting for
    // the bus.
    p.propertyChanged(property(solverAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES")));
    EXPECT_TRUE(p.mountAgentIsAvailable);
    // The text is parsed back and not compared letter by letter, so the notation is left free.
    // Both values are exact in whole seconds: 5.5 is 5:30:00 and -20.25 is -20:15:00.
    EXPECT_EQ(parseSexagesimal(p.raRequestText->text()), 5.5);
    EXPECT_EQ(parseSexagesimal(p.decRequestText->text()), -20.25);
    // Without a related mount agent the flag drops.
    mounts->setCurrentIndex(0);
    p.propertyChanged(property(solverAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES")));
    EXPECT_FALSE(p.mountAgentIsAvailable);
    mounts->clear();
    p.astrometryAgentButton->setChecked(true);
}

// Truncation is towards zero, so -3.7 gives "-3" and not "-4". 1e300 is finite but far beyond any
// integer type, and converting such a value is undefined in C++, so it has to be caught before the
// conversion and shown empty like NaN and the infinities.
TEST(SolverPairing, IndexNumbersAreTruncatedAndNonFiniteOnesShownEmpty)
{
    struct Case
    {
        double value;
        const char *text;
    } cases[] = {{4107, "4107"},
                 {4107.9, "4107"},
                 {-3.7, "-3"},
                 {std::numeric_limits<double>::quiet_NaN(), ""},
                 {std::numeric_limits<double>::infinity(), ""},
                 {-std::numeric_limits<double>::infinity(), ""},
                 {1e300, ""}};
    for (const Case &c : cases)
        EXPECT_EQ(indexNumberText(c.value), QString::fromUtf8(c.text)) << c.value;
}

TEST(SolverCore, TheWindowIsAToolPanelWithEveryOutletAndTaggedPopUps)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    ASSERT_TRUE(p.panel);
    // Qt::Tool is made up of several bits and testFlag() requires all of them, so an ordinary
    // window or dialog would not pass.
    EXPECT_TRUE(p.panel->windowFlags().testFlag(Qt::Tool));
    // Held as QObject pointers so that the button group fits in beside the widgets. An outlet that
    // was not set stays in the list as null and is reported by its position, counted from 0.
    const QList<QObject *> outlets = {p.serviceGroup,
                                      p.webServiceButton,
                                      p.localServiceButton,
                                      p.astrometryAgentButton,
                                      p.publicURLText,
                                      p.apiKeyText,
                                      p.localURLText,
                                      p.statusImage,
                                      p.statusText,
                                      p.convertButton,
                                      p.cropText,
                                      p.scaleText,
                                      p.uploadCurrentImage,
                                      p.exposureTimeText,
                                      p.downsampleRequestText,
                                      p.radiusRequestText,
                                      p.raRequestText,
                                      p.decRequestText,
                                      p.scaleRequestText,
                                      p.parityRequestPopup,
                                      p.depthRequestText,
                                      p.cpuRequestText,
                                      p.indexRequestPopup,
                                      p.haMove,
                                      p.compensateRefractionButton,
                                      p.raResultText,
                                      p.decResultText,
                                      p.parityResultText,
                                      p.orientationResultText,
                                      p.scaleResultText,
                                      p.indexResultText,
                                      p.solveButton,
                                      p.syncButton,
                                      p.syncCenterButton,
                                      p.slewButton,
                                      p.abortButton,
                                      p.startAlignmentButton,
                                      p.recalculateErrorButton,
                                      p.resetAlignmentPointsButton};
    for (int i = 0; i < outlets.size(); ++i)
        EXPECT_TRUE(outlets[i]) << "outlet " << i;
    // Exclusiveness matters beyond this test: other tests return to the agent by checking its
    // button alone and rely on the group to uncheck the rest.
    EXPECT_EQ(p.serviceGroup->buttons().size(), 3);
    EXPECT_TRUE(p.serviceGroup->exclusive());
    // Missing item data reads as 0 through toInt(), so it is the 1 and the 2 that show the tags
    // were really set.
    QList<int> tags;
    for (int i = 0; i < p.parityRequestPopup->count(); ++i)
        tags << p.parityRequestPopup->itemData(i).toInt();
    EXPECT_EQ(tags, (QList<int>{0, 1, 2}));
    // The boundary of the web upload: "Boundary-" and an upper-case UUID.
    EXPECT_TRUE(QRegularExpression(
                        QStringLiteral("^Boundary-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                        .match(p.boundary)
                        .hasMatch())
            << p.boundary.toStdString();

    // Shown, it follows "hidePanels".
    for (bool hides : {false, true}) {
        // Set before show(), since it is on showing that the panel takes the setting over. The
        // panel is hidden at the end of the round, so the next show() is a real one.
        defaults().setBool(QStringLiteral("hidePanels"), hides);
        p.show();
        EXPECT_EQ(hidesOnDeactivate(p.panel), hides);
        EXPECT_TRUE(p.panel->isVisible());
        p.panel->hide();
    }
}

TEST(SolverCore, EverySolveEndsWithinItsLimit)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    // The limits: the web service's setting, the local service's CPU limit and a margin.
    EXPECT_EQ(p.webSolveLimitSeconds(), 900);
    // Without the setting the web limit is 900 seconds; with it, the setting's value is used as it
    // stands.
    defaults().setObject(QStringLiteral("astrometry.webTimeout"), 30);
    EXPECT_EQ(p.webSolveLimitSeconds(), 30);
    // A CPU limit of 180 gives 300 seconds, that is, 120 on top. A limit of 0 or an empty field
    // sets no CPU limit to build on, and 900 applies.
    for (const auto &[cpu, limit] : {std::pair{"180", 300.0}, std::pair{"0", 900.0}, std::pair{"", 900.0}}) {
        p.cpuRequestText->setText(QString::fromUtf8(cpu));
        EXPECT_EQ(p.localSolveLimitSeconds(), limit) << cpu;
    }

    // A solve that outlives its limit is aborted and fails.
    p.aborted = false;
    p.setBusy(QStringLiteral("Solving"));
    // The limit is armed after setBusy(), because it belongs to the solve that is running at that
    // moment. The wait of up to 10 seconds is only slack for a slow machine; the limit itself is
    // 0.05 seconds.
    p.armSolveLimit(0.05, QStringLiteral("Timed out"));
    ASSERT_TRUE(waitFor([&p] { return !p.running; }, std::chrono::seconds(10)));
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Timed out"));
    EXPECT_TRUE(p.aborted.load());

    // One that ends first is left alone; so is the next solve by the earlier one's limit.
    p.aborted = false;
    p.setBusy(QStringLiteral("Solving"));
    p.armSolveLimit(0.1, QStringLiteral("Timed out"));
    // The first solve ends and the next begins before the 0.1 seconds are over, so the panel is
    // running again when the first limit falls due. A limit that looked only at the running flag
    // would abort the wrong solve; it has to know which solve it was armed for.
    p.setSolved(QStringLiteral("Solved"));
    p.setBusy(QStringLiteral("Solving again"));
    // Waits well past the 0.1 seconds, since the test is that nothing happens.
    settle(400);
    EXPECT_TRUE(p.running.load());
    EXPECT_FALSE(p.aborted.load());
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Solving again"));
    // Ends the second solve, so that the panel is not left running for the next test.
    p.setFailed(QStringLiteral("done"));
}

TEST(SolverCore, ThePreparedImageIsTheCentredCropOfTheDisplayPictureScaled)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    // Without an image there is nothing to prepare: the picture is an empty optional and the JPEG
    // an empty byte array.
    p.setImage(nullptr);
    EXPECT_FALSE(p.preparedImage());
    EXPECT_TRUE(p.preparedJpeg().isEmpty());

    // A 200 × 100 picture whose quarters differ, so that an off-centre crop shows.
    QImage picture(200, 100, QImage::Format_RGB32);
    // Red holds the column (up to 199) and green twice the row (up to 198), so both fit a byte and
    // no two pixels are alike. A crop that is off by a single pixel therefore differs.
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x, y * 2, (x + y) % 256));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    p.setImage(std::make_shared<Image>(png, QStringLiteral("png")));
    // The reference is the panel's own display picture and not the one painted above, so only the
    // cropping is judged. Both sides are brought to one format because QImage's comparison also
    // fails on differing formats.
    const QImage display = p.image->displayImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(display.size(), QSize(200, 100));

    // At a crop of 0.5 the part is 100 × 50, and centring puts it at (200 - 100) / 2 = 50 and (100
    // - 50) / 2 = 25. With 0.8 and 0.25 the crop of 160 × 80 shrinks to 40 × 20; scaling mixes
    // pixels, so that row has a null rectangle and only its size is checked.
    struct Case
    {
        double crop, scale;
        QSize size;
        QRect from; // the part of the display picture it shows, at 1:1 only
    } cases[] = {{1.0, 1.0, QSize(200, 100), QRect(0, 0, 200, 100)},
                 {0.5, 1.0, QSize(100, 50), QRect(50, 25, 100, 50)},
                 {0.8, 0.25, QSize(40, 20), QRect()}};
    for (const Case &c : cases) {
        // The fractions are set directly, which leaves out the text fields and their rounding to
        // whole percents.
        p.cropSize = c.crop;
        p.scale = c.scale;
        const std::optional<QImage> prepared = p.preparedImage();
        ASSERT_TRUE(prepared) << c.crop;
        EXPECT_EQ(prepared->size(), c.size) << c.crop << " " << c.scale;
        if (!c.from.isNull()) {
            EXPECT_EQ(prepared->convertToFormat(QImage::Format_RGB32), display.copy(c.from)) << c.crop;
        }
        // The upload's JPEG decodes at the prepared size.
        const QImage decoded = QImage::fromData(p.preparedJpeg(), "JPEG");
        // Only the size is compared, since JPEG is lossy and the pixels would not match exactly.
        EXPECT_EQ(decoded.size(), c.size) << c.crop;
    }
    p.setImage(nullptr);
}

TEST(SolverCore, AnAbortTellsTheAgentOrEndsAWaitNothingWouldEnd)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    bindImagerAgent(makeImagerAgent(imagerAgentName, {{QStringLiteral("CCD Simulator"), true}}, {}));
    ASSERT_TRUE(p.agent);
    // The agent must be the chosen service, because the abort takes its path through the agent
    // only then.
    p.astrometryAgentButton->setChecked(true);

    // No "AGENT_PLATESOLVER_ABORT" to send: the solve ends here.
    deleteProperty(solverAgent, QString::fromLatin1(contract::kPlatesolverAbort));
    p.setBusy(QStringLiteral("Solving"));
    // Set by hand to put the panel in the middle of a solve; the abort has to clear it along with
    // the running flag.
    p.waitingForWCS = true;
    p.abort();
    EXPECT_FALSE(p.running.load());
    EXPECT_FALSE(p.waitingForWCS);
    EXPECT_TRUE(p.aborted.load());
    EXPECT_EQ(p.statusText->text(), QStringLiteral("Aborted"));

    // With it, the agent is told and the panel waits for its report.
    ASSERT_TRUE(defineProperties(solverAgent, QStringLiteral(R"({"define": {"name": "AGENT_PLATESOLVER_ABORT",
        "type": "switch", "rule": "any", "items": [{"name": "ABORT", "on": false}]}})"),
                                 {QString::fromLatin1(contract::kPlatesolverAbort)}));
    const qsizetype from = writeCount(solverAgent);
    // Reset, so that the flag checked below comes from the second abort and not from the first.
    p.aborted = false;
    p.setBusy(QStringLiteral("Solving"));
    p.abort();
    EXPECT_EQ(settledWrites(solverAgent, from), QStringList{QStringLiteral("AGENT_PLATESOLVER_ABORT ABORT=On")});
    // The solve stays running although the abort is already noted: with the agent told, it is the
    // agent's report that ends it. No report comes in this test, so setFailed() at the end does it
    // instead.
    EXPECT_TRUE(p.running.load());
    EXPECT_TRUE(p.aborted.load());
    p.setFailed(QStringLiteral("Aborted"));
}

TEST(SolverCore, AStatusOperationFromAWorkerReturnsOnceThePanelShowsIt)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    p.setBusy();
    ASSERT_TRUE(p.running.load());
    // Atomic because the worker writes them while this thread reads them. `done` is stored last,
    // so once it is seen `shownOnReturn` has its final value.
    std::atomic<bool> done{false}, shownOnReturn{false};
    asyncGlobal([&] {
        p.setFailed(QStringLiteral("from a worker"));
        // The GUI thread has run the operation before the call returns.
        shownOnReturn = !p.running.load();
        done = true;
    });
    // The worker's call waits for this thread to run the operation, so this thread must go on
    // handling events meanwhile. Blocking here without doing so would leave both waiting for each
    // other.
    ASSERT_TRUE(waitFor([&done] { return done.load(); }));
    EXPECT_TRUE(shownOnReturn.load());
    EXPECT_EQ(p.statusText->text(), QStringLiteral("from a worker"));
}

TEST(SolverCore, HttpSolvesTakeTheViewersImageAndTheirServicesAddress)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkGray);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    const auto shown = std::make_shared<Image>(png, QStringLiteral("png"));
    // The image is put on show before the service is clicked, as solving with the web service
    // needs an image in the viewer.
    s.viewer->setCurrent(shown);
    ASSERT_EQ(s.viewer->current(), shown);

    p.webServiceButton->click();
    // With an image on show the web service can solve.
    EXPECT_TRUE(p.solveButton->isEnabled());
    p.publicURLText->setText(QStringLiteral("http://127.0.0.1:9/api/"));
    p.apiKeyText->setText(QStringLiteral("first-key"));
    // The solve takes the image, the address and the key over from the viewer and the fields. All
    // three are in place when solve() returns, before the connection has had its answer.
    p.solve();
    EXPECT_EQ(p.solvedImage(), shown);
    EXPECT_EQ(p.baseURL, QStringLiteral("http://127.0.0.1:9/api/"));
    EXPECT_EQ(p.apiKey, QStringLiteral("first-key"));
    // Nothing listens there: the login finds no service.
    ASSERT_TRUE(waitFor([&p] { return !p.running && p.statusText->text().contains(QLatin1String("refused")); }));

    // An empty address keeps the address and key of before.
    p.publicURLText->clear();
    // The key is taken over only together with an address. With the address field empty the new
    // key is ignored too, so an old address is never paired with a new key.
    p.apiKeyText->setText(QStringLiteral("second-key"));
    // Emptied because the first solve's "refused" text would otherwise satisfy the wait below
    // before the second solve had failed.
    p.statusText->clear();
    p.solve();
    EXPECT_EQ(p.baseURL, QStringLiteral("http://127.0.0.1:9/api/"));
    EXPECT_EQ(p.apiKey, QStringLiteral("first-key"));
    ASSERT_TRUE(waitFor([&p] { return !p.running && p.statusText->text().contains(QLatin1String("refused")); }));

    p.localServiceButton->setEnabled(true);
    p.localServiceButton->click();
    p.localURLText->setText(QStringLiteral("http://127.0.0.1:8090"));
    p.solve();
    EXPECT_EQ(p.baseURL, QStringLiteral("http://127.0.0.1:8090"));
    // The local service fails with another text than the web service, which got no further than
    // its login.
    ASSERT_TRUE(
            waitFor([&p] { return !p.running && p.statusText->text() == QLatin1String("Failed to upload image"); }));
    // Takes the image off the viewer again, so that later tests start with nothing on show.
    s.viewer->setCurrent(nullptr);
    p.astrometryAgentButton->setChecked(true);
}

// The solver agent pairs whichever comes first: the solver agent before the imager agent is bound,
// or after it (the imager panel binds its agent before the solver agent's device exists); its
// going unpairs it. The agents stand on velnor-host peers, whose host part the imager agent shares.
TEST(SolverCore, TheSolverAgentPairsWhicheverComesFirstAndGoesWhenItGoes)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    p.astrometryAgentButton->setChecked(true);
    // Listening on port 0 lets the system choose a free port. The probe closes when the lambda
    // returns, which frees the port for the host started later. A result of 0 means that no port
    // could be had.
    const auto freePort = [] {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, 0) ? int(probe.serverPort()) : 0;
    };
    struct Case
    {
        const char *what;
        bool agentFirst;
    } cases[] = {{"the solver agent first", true}, {"the imager agent first", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int port = freePort();
        ASSERT_GT(port, 0);
        // The port is part of the agents' names, so it must be known before the host is started;
        // that is why it is chosen here and passed on the command line.
        const QString suffix = QStringLiteral(" @ 127.0.0.1:%1").arg(port);
        const QString solver = QStringLiteral("ASTAP Agent") + suffix;
        // Kept as a lambda because the host starts before or after the imager agent is bound,
        // depending on the case.
        const auto start = [&] {
            return connectHost({QStringLiteral("imager_test_device")},
                               {QStringLiteral("--port"), QString::number(port)},
                               {QStringLiteral("VELNOR_TEST_DEVICE=ASTAP Agent")});
        };
        RemoteHost remote;
        if (c.agentFirst) {
            remote = start();
            ASSERT_EQ(remote.host->port(), port);
            // Waiting for a property, and not only for the connection, makes sure that the device
            // is on the bus before the imager agent is bound. Otherwise this case could turn into
            // the other one.
            ASSERT_TRUE(waitForProperty(solver, QStringLiteral("TEST_CONTROL"), std::chrono::seconds(60)))
                    << s.bus->devices.keys().join(QLatin1Char('|')).toStdString();
        }
        bindImagerAgent(makeImagerAgent(QStringLiteral("Imager Agent") + suffix,
                                        {{QStringLiteral("CCD Simulator"), true}}, {}));
        // The imager agent is bound but its solver agent does not exist yet, so nothing is paired
        // and the button is disabled. The imager agent is not bound again after the start, so the
        // pairing has to come from the solver agent's arrival.
        if (!c.agentFirst) {
            EXPECT_FALSE(p.agent);
            EXPECT_FALSE(p.astrometryAgentButton->isEnabled());
            remote = start();
            ASSERT_TRUE(waitForProperty(solver, QStringLiteral("TEST_CONTROL"), std::chrono::seconds(60)));
        }
        ASSERT_TRUE(waitFor([&] { return p.agent && p.agent->name == solver; }));
        EXPECT_TRUE(p.astrometryAgentButton->isEnabled());
        EXPECT_EQ(p.astrometryAgentButton->text(), QStringLiteral("Use ") + solver);

        // The agent's host ends: its devices leave the bus and the panel has no agent.
        remote.host.reset();
        ASSERT_TRUE(waitFor([&] { return !s.bus->devices.contains(solver); }));
        // Waited for separately, since the panel may learn of the loss a little after the device
        // has left the bus.
        EXPECT_TRUE(waitFor([&] { return !p.agent; }));
        EXPECT_FALSE(p.astrometryAgentButton->isEnabled());
    }
    bindImagerAgent(nullptr);
}

// With the web or local service, Sync & Center syncs on the solution and then goes to the mount's
// last goto target, not to the position the mount reports (after a sync, where the sync put it).
TEST(SolverCore, SyncAndCenterGoesToTheMountsLastGotoTarget)
{
    SolverSession &s = solverSession();
    SolverController &p = *s.panel;
    // The scripted device plays the related mount agent: after a goto to Polaris and a sync, it
    // reports the synced position with the goto's target.
    ASSERT_TRUE(defineProperties(
            solverAgent, QStringLiteral(R"([{"define": {"name": "MOUNT_ON_COORDINATES_SET",
        "type": "switch", "rule": "one", "items": [{"name": "TRACK", "on": true}, {"name": "SYNC", "on": false}]}},
        {"define": {"name": "MOUNT_EQUATORIAL_COORDINATES", "type": "number", "items": [
        {"name": "RA", "value": 3.1, "target": 3.0}, {"name": "DEC", "value": 89.2, "target": 89.35}]}}])"),
            {QStringLiteral("MOUNT_ON_COORDINATES_SET"), QStringLiteral("MOUNT_EQUATORIAL_COORDINATES")}));
    // Must come after the definitions above: the pop-up names the scripted device as the mount,
    // and its coordinates are then handed to the panel.
    QComboBox *mounts = bindImagerWithScriptedMount(s);
    p.webServiceButton->click();
    p.propertyChanged(property(solverAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES")));
    // A solution on show.
    p.raResultText->setText(QStringLiteral("3:04:30"));
    // The solution's texts become the coordinates synced on: 3:04:30 is 3 + 4.5 / 60 = 3.075
    // hours, and 89:15:00 is 89.25 degrees.
    p.decResultText->setText(QStringLiteral("89:15:00"));
    p.parityResultText->setText(QStringLiteral("positive"));
    // Marking the panel solved is what makes Sync & Center available; the result texts come first
    // so that the solution is complete by then.
    p.setSolved();
    ASSERT_TRUE(p.syncCenterButton->isEnabled());
    const qsizetype from = writeCount(solverAgent);
    p.syncCenterButton->click();
    ASSERT_TRUE(waitFor([&] { return writeCount(solverAgent) >= from + 4; }));
    // The order is the point of the check: sync mode goes out before the solution's coordinates,
    // and tracking mode before the target. The last pair is the target 3 and 89.35, not the
    // reported 3.1 and 89.2. Filtering by "MOUNT_" keeps writes to other properties out of the
    // comparison.
    EXPECT_EQ(agentWrites(settledWrites(solverAgent, from), QStringLiteral("MOUNT_")),
              (QStringList{QStringLiteral("MOUNT_ON_COORDINATES_SET SYNC=On"),
                           QStringLiteral("MOUNT_EQUATORIAL_COORDINATES RA=3.075 DEC=89.25"),
                           QStringLiteral("MOUNT_ON_COORDINATES_SET TRACK=On"),
                           QStringLiteral("MOUNT_EQUATORIAL_COORDINATES RA=3 DEC=89.35")}));
    // Undoes the pop-up, the service and the binding, so that no later test finds the scripted
    // device as its mount.
    mounts->clear();
    p.astrometryAgentButton->setChecked(true);
    bindImagerAgent(nullptr);
}
