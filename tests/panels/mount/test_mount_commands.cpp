// The mount panel's commands. Against the real agent and the simulators: a slew with nothing selected
// unparks the mount and opens the manual-coordinates sheet, the typed J2000 target is slewed to by the
// simulator, a sync adds an alignment point, tracking and the LX200 server toggle. Against the
// scripted "Mount Agent" on a velnor-host, which records every write it gets and can stop answering:
// the exact writes and their order (a slew's target named right before its coordinates), the tracking-rate choice, a
// refused sync, waits that end at their limit or when their property goes, the rotator's three controls, and the
// sky-map window's mount commands.

#include "tests/panels/mount/MountPanelFixture.h"

#include "bus/Colors.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "contract/MountNames.h"
#include "panels/mount/MountCommands.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace contract = velnor::contract;

using namespace mountpaneltest;

namespace {

const QString coordinatesSet = QStringLiteral("MOUNT_ON_COORDINATES_SET");
const QString coordinatesName = QStringLiteral("MOUNT_EQUATORIAL_COORDINATES");
const QString syncQuestion = QStringLiteral("Do you really want to SYNC telescope to this position?\n");

// Types into the manual-coordinates sheet and presses OK.
DialogAnswer typeCoordinates(const QString &ra, const QString &dec)
{
    return [ra, dec](QDialog *) {
        MountAgentController *panel = mountSession().panel;
        panel->manualRaText->setText(ra);
        panel->manualDecText->setText(dec);
        panel->manualEQCoordinatesOKButton->click();
    };
}

// The writes of `lines` to the properties a command can send to (the marker writes left out).
QStringList commandWrites(const QStringList &lines)
{
    QStringList writes;
    for (const QString &line : lines)
        if (!line.startsWith(QLatin1String("TEST_MARK")))
            writes.append(line);
    return writes;
}

QString newestHistoryTitle()
{
    const QList<QAction *> items = mountSession().mapController->historyItems();
    return items.isEmpty() ? QString() : MapController::historyTitle(items.front());
}

class MountCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s = &mountSession();
        panel = s->panel;
        ASSERT_TRUE(waitFor([] { return boundTo(localAgent); }, std::chrono::seconds(60)));
        clearDialogsSeen();
    }

    void TearDown() override
    {
        panel->commands().waitSeconds = 60;
        defaults().setBool(QStringLiteral("useKingRate"), false);
        defaults().setBool(QStringLiteral("useCustomRate"), false);
        s->map->setSelectionEntry(nullptr);
        if (!remote.isEmpty())
            script(remote, QStringLiteral(R"({"echo": true})"));
        if (panel->eqCoordinatesSheet->isVisible())
            panel->eqCoordinatesSheet->reject();
        // Every command of the test has finished before the next begins.
        waitFor([this] { return panel->commands().waitsInProgress() == 0; }, std::chrono::seconds(60));
    }

    // --- the scripted agent -----------------------------------------------------------------------
    // Binds the scripted agent and defines what a slew and a sync use: the park switch (parked or
    // not), a tracking rate of `rateItems` items, the coordinate set and the coordinates.
    void useScripted(bool parked = false, int rateItems = 5)
    {
        const ScriptedMount &scripted = scriptedMount();
        remote = scripted.device;
        if (!boundTo(remote)) {
            ASSERT_TRUE(chooseAgent(scripted.title));
        }
        ASSERT_TRUE(defineMarker(remote));
        definePark(parked);
        defineRates(rateItems);
        ASSERT_TRUE(defineProperties(remote,
                                     QStringLiteral(R"([
            {"define": {"name": "%1", "type": "switch", "state": "ok", "items": [
                {"name": "TRACK", "on": true}, {"name": "SLEW"}, {"name": "SYNC"}]}},
            {"define": {"name": "%2", "type": "number", "state": "ok", "items": [
                {"name": "RA", "value": 0, "min": 0, "max": 24}, {"name": "DEC", "value": 0, "min": -90, "max": 90}]}}
            ])")
                                             .arg(coordinatesSet, coordinatesName),
                                     {coordinatesSet, coordinatesName}));
        ASSERT_TRUE(waitFor([this] { return panel->slewButton->isEnabled() && panel->syncButton->isEnabled(); }));
    }

    void definePark(bool parked)
    {
        ASSERT_TRUE(script(remote, QStringLiteral(R"({"define": {"name": "MOUNT_PARK", "type": "switch", "state": "ok",
            "items": [{"name": "PARKED", "on": %1}, {"name": "UNPARKED", "on": %2}]}})")
                                           .arg(parked ? "true" : "false", parked ? "false" : "true")));
        ASSERT_TRUE(waitFor([this, parked] {
            return switchOn(remote, QStringLiteral("MOUNT_PARK"), QStringLiteral("PARKED")) == parked;
        }));
    }

    void defineRates(int count)
    {
        static const char *const rates[] = {"SIDEREAL", "SOLAR", "LUNAR", "KING", "CUSTOM"};
        QStringList items;
        for (int i = 0; i < count; ++i)
            items.append(QStringLiteral(R"({"name": "%1", "on": %2})")
                                 .arg(QLatin1String(rates[i]), i == 0 ? "true" : "false"));
        ASSERT_TRUE(script(remote, QStringLiteral(R"({"define": {"name": "MOUNT_TRACK_RATE", "type": "switch",
            "state": "ok", "items": [%1]}})")
                                           .arg(items.join(QLatin1Char(',')))));
        ASSERT_TRUE(waitFor([this, count] {
            const std::shared_ptr<Property> rate = property(remote, QStringLiteral("MOUNT_TRACK_RATE"));
            return rate && rate->itemNames.size() == count;
        }));
    }

    // Waits until the scripted agent received a write beginning with `prefix` after `from`.
    bool receivedSince(qsizetype from, const QString &prefix,
                       std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return waitFor(
                [this, from, &prefix] {
                    const QStringList all = received(remote);
                    return std::any_of(all.begin() + std::min(from, all.size()), all.end(),
                                       [&prefix](const QString &line) { return line.startsWith(prefix); });
                },
                limit);
    }

    // The commands' writes since `from`, once every command of the panel has finished.
    QStringList writesSince(qsizetype from)
    {
        waitFor([this] { return panel->commands().waitsInProgress() == 0; }, std::chrono::seconds(60));
        return commandWrites(settledWrites(remote, from));
    }

    // --- the real agent -----------------------------------------------------------------------------
    // The local agent bound, driving the mount simulator (chosen once), ten times faster.
    void useRealMount()
    {
        if (!boundTo(localAgent)) {
            ASSERT_TRUE(chooseAgent(serverTitle));
        }
        static bool chosen = false;
        if (!chosen) {
            ASSERT_TRUE(waitFor([this] { return panel->mountPopUp->findText(mountSimulator) > 0; },
                                std::chrono::seconds(60)));
            choose(panel->mountPopUp, mountSimulator);
            ASSERT_TRUE(waitForProperty(localAgent, QStringLiteral("MOUNT_PARK"), std::chrono::seconds(60)));
            ASSERT_TRUE(
                    setNumbers(mountSimulator, QStringLiteral("SIMULATOR_SPEED"), {{QStringLiteral("FACTOR"), 10}}));
            chosen = true;
        }
        ASSERT_TRUE(waitFor([this] { return panel->slewButton->isEnabled() && panel->parkButton->isEnabled(); },
                            std::chrono::seconds(60)));
    }

    // A J2000 place an hour east of the meridian near the zenith of the agent's site: up wherever it is.
    std::pair<double, double> placeUpNow()
    {
        const QString site = QStringLiteral("GEOGRAPHIC_COORDINATES");
        const double latitude = number(localAgent, site, QStringLiteral("LATITUDE"));
        const double longitude = number(localAgent, site, QStringLiteral("LONGITUDE"));
        return {std::fmod(velnor_lst(0, longitude) + 1 + 24, 24), std::clamp(latitude, -60.0, 60.0)};
    }

    MountSession *s = nullptr;
    MountAgentController *panel = nullptr;
    QString remote;
};

// --- against the real agent --------------------------------------------------------------------------------

// Slew with nothing selected on a parked mount: the mount is unparked first, then the sheet opens and
// nothing moves. OK selects the typed place as "Manually entered coordinates" and stores it; a second
// Slew sends the track rate, "TRACK" and the J2000 coordinates, and the simulator goes there.
TEST_F(MountCommandsTest, SlewWithoutSelectionAsksThenSlewsToTheTypedPlace)
{
    useRealMount();
    ASSERT_TRUE(setSwitch(localAgent, QStringLiteral("MOUNT_PARK"), QStringLiteral("PARKED")));
    defaults().setObject(QStringLiteral("manualRA"), 5.5);
    defaults().setObject(QStringLiteral("manualDec"), -10.25);
    s->map->setSelectionEntry(nullptr);
    const auto [ra, dec] = placeUpNow();
    QString shownRA;
    QString shownDec;
    answerDialogs({[&shownRA, &shownDec, ra = ra, dec = dec](QDialog *sheet) {
        MountAgentController *p = mountSession().panel;
        shownRA = p->manualRaText->text();
        shownDec = p->manualDecText->text();
        typeCoordinates(colonSexagesimalString(ra), colonSexagesimalString(dec))(sheet);
    }});
    panel->slewButton->click();
    ASSERT_TRUE(waitFor([this] { return s->map->selectionEntry() != nullptr; }, std::chrono::seconds(60)))
            << "the sheet was answered";
    // The unpark goes through the agent to the simulator and back: it may land after the sheet.
    EXPECT_TRUE(waitFor([] { return !switchOn(localAgent, QStringLiteral("MOUNT_PARK"), QStringLiteral("PARKED")); }))
            << "the mount was unparked";
    // The sheet showed the place typed last.
    EXPECT_EQ(shownRA, colonSexagesimalString(5.5));
    EXPECT_EQ(shownDec, colonSexagesimalString(-10.25));
    EXPECT_FALSE(panel->eqCoordinatesSheet->isVisible());
    const MapEntryPtr typed = s->map->selectionEntry();
    EXPECT_EQ(typed->name, MountCommands::manualEntryName);
    EXPECT_NEAR(typed->j2kRA, ra, 1e-4);
    EXPECT_NEAR(typed->j2kDec, dec, 1e-3);
    EXPECT_EQ(defaults().doubleDefault(QStringLiteral("manualRA"), 0), typed->j2kRA);
    EXPECT_EQ(defaults().doubleDefault(QStringLiteral("manualDec"), 0), typed->j2kDec);
    // Nothing was sent toward the target.
    EXPECT_FALSE(panel->slewing);
    EXPECT_GT(std::abs(number(localAgent, coordinatesName, QStringLiteral("DEC")) - typed->j2kDec), 0.1);

    clearLog();
    panel->slewButton->click();
    ASSERT_TRUE(waitFor([this] { return panel->slewing; }, std::chrono::seconds(60))) << "the slew was reported BUSY";
    ASSERT_TRUE(waitFor([] { return logged(localAgent + QStringLiteral(" slew: Operation complete...")); },
                        std::chrono::seconds(120)));
    EXPECT_TRUE(switchOn(localAgent, coordinatesSet, QStringLiteral("TRACK")));
    EXPECT_TRUE(switchOn(localAgent, QStringLiteral("MOUNT_TRACK_RATE"), QStringLiteral("SIDEREAL")));
    EXPECT_NEAR(number(localAgent, coordinatesName, QStringLiteral("RA")), typed->j2kRA, 0.01);
    EXPECT_NEAR(number(localAgent, coordinatesName, QStringLiteral("DEC")), typed->j2kDec, 0.01);
    EXPECT_EQ(newestHistoryTitle(), MountCommands::manualEntryName);
}

// A confirmed sync makes the simulator store an alignment point; the target goes into the history.
TEST_F(MountCommandsTest, SyncAddsAnAlignmentPoint)
{
    useRealMount();
    const QString points = QStringLiteral("MOUNT_ALIGNMENT_DELETE_POINTS");
    const auto pointCount = [&points] {
        const std::shared_ptr<Property> list = property(localAgent, points);
        return list ? list->itemNames.size() : qsizetype(0);
    };
    const qsizetype before = pointCount();
    const auto [ra, dec] = placeUpNow();
    auto target = std::make_shared<MapEntry>(ra, dec);
    target->name = QStringLiteral("Sync target");
    s->map->setSelectionEntry(target);
    answerDialogs({alertButton(QStringLiteral("SYNC"))});
    panel->syncButton->click();
    ASSERT_TRUE(waitFor([&] { return pointCount() == before + 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(dialogsSeen(), std::vector<QString>{syncQuestion});
    EXPECT_EQ(newestHistoryTitle(), QStringLiteral("Sync target"));
}

// Tracking pressed twice: on, and once the agent reported it on, off.
TEST_F(MountCommandsTest, TrackingTogglesOnThenOff)
{
    useRealMount();
    const QString tracking = QStringLiteral("MOUNT_TRACKING");
    ASSERT_TRUE(setSwitch(localAgent, QStringLiteral("MOUNT_PARK"), QStringLiteral("UNPARKED")));
    ASSERT_TRUE(setSwitch(localAgent, tracking, QStringLiteral("OFF")));
    ASSERT_TRUE(waitFor([this] { return panel->trackingButton->isEnabled() && !panel->trackingButton->isChecked(); }));
    panel->trackingButton->click();
    ASSERT_TRUE(
            waitFor([&] { return switchOn(localAgent, tracking, QStringLiteral("ON")); }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([this] { return panel->trackingButton->isChecked(); }));
    panel->trackingButton->click();
    ASSERT_TRUE(
            waitFor([&] { return switchOn(localAgent, tracking, QStringLiteral("OFF")); }, std::chrono::seconds(60)));
    EXPECT_TRUE(waitFor([this] { return !panel->trackingButton->isChecked(); }));
}

// The LX200 button starts the agent's server, which then takes connections on its port, and stops it.
TEST_F(MountCommandsTest, Lx200ButtonStartsAndStopsTheAgentsServer)
{
    useRealMount();
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    ASSERT_TRUE(setNumbers(localAgent, QString::fromLatin1(contract::kLx200Configuration),
                           {{QStringLiteral("PORT"), port}}));
    const QString server = QString::fromLatin1(contract::kLx200Server);
    ASSERT_TRUE(setSwitch(localAgent, server, QStringLiteral("STOPPED")));
    ASSERT_TRUE(waitFor([this] { return panel->serverButton->isEnabled() && !panel->serverButton->isChecked(); }));
    const auto connects = [port] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        waitFor([&socket] {
            return socket.state() == QAbstractSocket::ConnectedState ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        });
        return socket.state() == QAbstractSocket::ConnectedState;
    };

    panel->serverButton->click();
    ASSERT_TRUE(
            waitFor([&] { return switchOn(localAgent, server, QStringLiteral("STARTED")); }, std::chrono::seconds(60)));
    EXPECT_TRUE(connects());
    ASSERT_TRUE(waitFor([this] { return panel->serverButton->isChecked(); }));
    panel->serverButton->click();
    ASSERT_TRUE(
            waitFor([&] { return switchOn(localAgent, server, QStringLiteral("STOPPED")); }, std::chrono::seconds(60)));
    EXPECT_FALSE(connects());
}

// --- against the scripted agent -------------------------------------------------------------------------------

// A slew of a parked mount: the unpark is answered before anything else goes, then the track rate,
// "TRACK" (answered), and the target's J2000 coordinates, never those of date.
TEST_F(MountCommandsTest, SlewSendsUnparkRateTrackAndTheJ2000Target)
{
    useScripted(true);
    auto target = std::make_shared<MapEntry>(3.0, 20.0);
    target->name = QStringLiteral("Scripted target");
    ASSERT_GT(std::abs(target->ra - target->j2kRA), 1e-3) << "the place of date differs from the J2000 one";
    s->map->setSelectionEntry(target);
    const qsizetype from = writeCount(remote);
    panel->slewButton->click();
    ASSERT_TRUE(receivedSince(from, coordinatesName));
    EXPECT_EQ(writesSince(from),
              (QStringList{QStringLiteral("MOUNT_PARK UNPARKED=On"), QStringLiteral("MOUNT_TRACK_RATE SIDEREAL=On"),
                           QStringLiteral("MOUNT_ON_COORDINATES_SET TRACK=On"),
                           QStringLiteral("MOUNT_EQUATORIAL_COORDINATES RA=3 DEC=20")}));
    EXPECT_EQ(newestHistoryTitle(), QStringLiteral("Scripted target"));
}

// A slew writes the name of its target, as the sky-map window names the object, right before the coordinates; a
// target of typed coordinates and a sync write none.
TEST_F(MountCommandsTest, ASlewWritesItsTargetsNameRightBeforeItsCoordinates)
{
    useScripted();
    const QString targetName = QString::fromLatin1(contract::kMountTarget);
    ASSERT_TRUE(defineProperties(remote,
                                 QStringLiteral(R"({"define": {"name": "%1", "type": "text", "state": "ok",
        "items": [{"name": "NAME", "value": ""}]}})")
                                         .arg(targetName),
                                 {targetName}));
    const QString rate = QStringLiteral("MOUNT_TRACK_RATE SIDEREAL=On");
    const QString track = QStringLiteral("MOUNT_ON_COORDINATES_SET TRACK=On");
    const QString coordinates = QStringLiteral("MOUNT_EQUATORIAL_COORDINATES RA=6 DEC=45");
    struct Case
    {
        std::optional<QString> name;
        qint32 id;
        bool sync;
        QStringList writes;
    };
    const Case cases[] = {
            {QStringLiteral("NGC224, M31, Andromeda Galaxy"),
             0,
             false,
             {rate, track, QStringLiteral("AGENT_MOUNT_TARGET NAME=Andromeda Galaxy"), coordinates}},
            {std::nullopt,
             32349,
             false,
             {rate, track, QStringLiteral("AGENT_MOUNT_TARGET NAME=HIP 32349"), coordinates}},
            {MountCommands::manualEntryName, 0, false, {rate, track, coordinates}},
            {QStringLiteral("M42, Orion Nebula"),
             0,
             true,
             {QStringLiteral("MOUNT_ON_COORDINATES_SET SYNC=On"), coordinates}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.value_or(QStringLiteral("HIP %1").arg(c.id)).toStdString() + (c.sync ? ", sync" : ""));
        auto target = std::make_shared<MapEntry>(6.0, 45.0);
        target->name = c.name;
        target->id = c.id;
        s->map->setSelectionEntry(target);
        if (c.sync)
            answerDialogs({alertButton(QStringLiteral("SYNC"))});
        const qsizetype from = writeCount(remote);
        (c.sync ? panel->syncButton : panel->slewButton)->click();
        ASSERT_TRUE(receivedSince(from, coordinatesName));
        EXPECT_EQ(writesSince(from), c.writes);
    }
    EXPECT_TRUE(deleteProperty(remote, targetName));
}

// The tracking rate by the target's name, the two settings and the number of rate items.
TEST_F(MountCommandsTest, TrackRateFollowsTheTargetAndTheSettings)
{
    struct Case
    {
        const char *name;
        int items;
        bool king;
        bool custom;
        const char *rate;
    };
    const Case cases[] = {
            {"Moon", 5, true, true, "LUNAR"},
            {"Sun", 5, true, true, "SOLAR"},
            {"Vega", 4, true, true, "KING"},
            {"Vega", 5, true, true, "CUSTOM"},
            {"Vega", 5, true, false, "KING"},
            {"Vega", 4, false, true, "SIDEREAL"},
            {"Vega", 3, true, true, "SIDEREAL"},
            {"Vega", 5, false, false, "SIDEREAL"},
            {"Moon and more", 5, false, false, "SIDEREAL"},
    };
    useScripted();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.items) + (c.king ? " king" : "") +
                     (c.custom ? " custom" : ""));
        defineRates(c.items);
        defaults().setBool(QStringLiteral("useKingRate"), c.king);
        defaults().setBool(QStringLiteral("useCustomRate"), c.custom);
        auto target = std::make_shared<MapEntry>(4.0, 10.0);
        target->name = QString::fromLatin1(c.name);
        s->map->setSelectionEntry(target);
        const qsizetype from = writeCount(remote);
        panel->slewButton->click();
        ASSERT_TRUE(receivedSince(from, coordinatesName));
        const QStringList writes = writesSince(from);
        ASSERT_EQ(writes.size(), 3) << writes.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(writes.front(), QStringLiteral("MOUNT_TRACK_RATE %1=On").arg(QLatin1String(c.rate)));
    }
}

// Sync asks first: "Cancel" sends nothing and records nothing; "SYNC" sends "SYNC", waits for its
// answer, then the coordinates, and records the target.
TEST_F(MountCommandsTest, SyncSendsOnlyWhenConfirmed)
{
    useScripted();
    const QString before = newestHistoryTitle();
    auto target = std::make_shared<MapEntry>(7.25, -5.5);
    target->name = QStringLiteral("Sync candidate");
    s->map->setSelectionEntry(target);

    qsizetype from = writeCount(remote);
    answerDialogs({alertButton(QStringLiteral("Cancel"))});
    panel->syncButton->click();
    ASSERT_TRUE(waitFor([] { return dialogsSeen().size() == 1; }));
    EXPECT_EQ(dialogsSeen().front(), syncQuestion);
    EXPECT_EQ(writesSince(from), QStringList());
    EXPECT_EQ(newestHistoryTitle(), before);

    from = writeCount(remote);
    answerDialogs({alertButton(QStringLiteral("SYNC"))});
    panel->syncButton->click();
    ASSERT_TRUE(receivedSince(from, coordinatesName));
    EXPECT_EQ(writesSince(from), (QStringList{QStringLiteral("MOUNT_ON_COORDINATES_SET SYNC=On"),
                                              QStringLiteral("MOUNT_EQUATORIAL_COORDINATES RA=7.25 DEC=-5.5")}));
    EXPECT_EQ(newestHistoryTitle(), QStringLiteral("Sync candidate"));
}

// Slew and sync with nothing selected: a parked mount is unparked, then the sheet opens and nothing
// else is sent; its Cancel stores nothing.
TEST_F(MountCommandsTest, NothingSelectedUnparksAndOpensTheSheet)
{
    useScripted();
    for (QAbstractButton *button : {panel->slewButton.data(), panel->syncButton.data()}) {
        SCOPED_TRACE(button->objectName().toStdString());
        definePark(true);
        s->map->setSelectionEntry(nullptr);
        defaults().setObject(QStringLiteral("manualRA"), 1.5);
        clearDialogsSeen();
        answerDialogs({[](QDialog *sheet) {
            MountAgentController *p = mountSession().panel;
            p->manualRaText->setText(QStringLiteral("9:00:00"));
            p->manualEQCoordinatesCancelButton->click();
            EXPECT_FALSE(sheet->isVisible());
        }});
        const qsizetype from = writeCount(remote);
        button->click();
        ASSERT_TRUE(waitFor([] { return dialogsSeen().size() == 1; }));
        EXPECT_EQ(dialogsSeen().front(), panel->eqCoordinatesSheet->windowTitle());
        EXPECT_EQ(writesSince(from), QStringList{QStringLiteral("MOUNT_PARK UNPARKED=On")});
        EXPECT_EQ(s->map->selectionEntry(), nullptr);
        EXPECT_EQ(defaults().doubleDefault(QStringLiteral("manualRA"), 0), 1.5);
    }
}

// An agent that never answers: the wait ends at its limit with a red, spoken line and nothing of the
// command is sent after it — at the unpark step as at "TRACK".
TEST_F(MountCommandsTest, UnansweredWaitEndsAtTheLimitAndSendsNothingMore)
{
    struct Case
    {
        const char *what;
        bool parked;
        const char *property;
        QStringList writes;
    };
    const Case cases[] = {
            {"unpark", true, "MOUNT_PARK", {QStringLiteral("MOUNT_PARK UNPARKED=On")}},
            {"track",
             false,
             "MOUNT_ON_COORDINATES_SET",
             {QStringLiteral("MOUNT_TRACK_RATE SIDEREAL=On"), QStringLiteral("MOUNT_ON_COORDINATES_SET TRACK=On")}},
    };
    useScripted();
    panel->commands().waitSeconds = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        definePark(c.parked);
        auto target = std::make_shared<MapEntry>(2.0, 30.0);
        target->name = QStringLiteral("Unanswered");
        s->map->setSelectionEntry(target);
        ASSERT_TRUE(script(remote, QStringLiteral(R"({"echo": false})")));
        clearLog();
        clearDialogsSeen();
        const qsizetype from = writeCount(remote);
        panel->slewButton->click();
        const QString line = QStringLiteral(": %1 did not answer in time").arg(QLatin1String(c.property));
        ASSERT_TRUE(waitFor([&line] {
            const std::vector<LogLine> lines = logLines();
            return std::any_of(lines.begin(), lines.end(), [&line](const LogLine &l) { return l.text.endsWith(line); });
        }));
        EXPECT_EQ(writesSince(from), c.writes);
        for (const LogLine &l : logLines())
            if (l.text.endsWith(line)) {
                EXPECT_EQ(l.color, systemRedColor());
                EXPECT_TRUE(l.speak);
            }
        EXPECT_TRUE(dialogsSeen().empty());
        ASSERT_TRUE(script(remote, QStringLiteral(R"({"echo": true})")));
    }
}

// A wait whose property is deleted ends then, far before its limit, without a line and without the
// coordinates.
TEST_F(MountCommandsTest, WaitEndsWhenItsPropertyIsDeleted)
{
    useScripted();
    panel->commands().waitSeconds = 600;
    auto target = std::make_shared<MapEntry>(2.0, 30.0);
    s->map->setSelectionEntry(target);
    ASSERT_TRUE(script(remote, QStringLiteral(R"({"echo": false})")));
    clearLog();
    const qsizetype from = writeCount(remote);
    panel->slewButton->click();
    ASSERT_TRUE(receivedSince(from, QStringLiteral("MOUNT_ON_COORDINATES_SET TRACK=On")));
    // The wait for "TRACK" holds (the unpark step's task ends on its own).
    ASSERT_TRUE(waitFor([this] { return panel->commands().waitsInProgress() == 1; }));
    ASSERT_TRUE(deleteProperty(remote, coordinatesSet));
    ASSERT_TRUE(waitFor([this] { return panel->commands().waitsInProgress() == 0; }));
    const QStringList writes = writesSince(from);
    EXPECT_EQ(writes.filter(coordinatesName), QStringList());
    logBarrier();
    for (const LogLine &line : logLines())
        EXPECT_FALSE(line.text.endsWith(QLatin1String("did not answer in time"))) << line.text.toStdString();
}

// The rotator: a typed value is taken by the slider and the stepper before it is quantised and sent;
// the stepper sends at once; the slider sends once, when its drag ends; a step of 0 quantises to whole
// units.
TEST_F(MountCommandsTest, RotatorSendsTypedSteppedAndReleasedValues)
{
    useScripted();
    const auto defineRotator = [this](double step) {
        ASSERT_TRUE(script(remote, QStringLiteral(R"({"define": {"name": "ROTATOR_POSITION", "type": "number",
            "state": "ok", "items": [{"name": "POSITION", "value": 20, "min": 0, "max": 360, "step": %1}]}})")
                                           .arg(step)));
        ASSERT_TRUE(waitFor([this] {
            return panel->rotationSlider->isEnabled() && panel->rotationField->text() == QLatin1String("20");
        }));
    };
    const auto type = [this](const QString &text) {
        panel->rotationField->setText(text);
        panel->rotationField->setModified(true);
        emit panel->rotationField->editingFinished();
    };
    defineRotator(0.5);

    // Typed: what goes out is the typed value quantised, not the slider's old 20.
    qsizetype from = writeCount(remote);
    type(QStringLiteral("10.26"));
    EXPECT_EQ(panel->rotationSlider->doubleValue(), 10.5);
    EXPECT_EQ(panel->rotationStepper->value(), 10.5);
    EXPECT_EQ(panel->rotationField->text(), QStringLiteral("10.5"));
    EXPECT_EQ(writesSince(from), QStringList{QStringLiteral("ROTATOR_POSITION POSITION=10.5")});
    // Leaving the field without typing sends nothing.
    from = writeCount(remote);
    emit panel->rotationField->editingFinished();
    EXPECT_EQ(writesSince(from), QStringList());

    // The stepper: at once.
    from = writeCount(remote);
    panel->rotationStepper->step(+1);
    EXPECT_EQ(panel->rotationSlider->doubleValue(), 11);
    EXPECT_EQ(writesSince(from), QStringList{QStringLiteral("ROTATOR_POSITION POSITION=11")});

    // The slider: the field follows the drag, one write at the release.
    from = writeCount(remote);
    panel->rotationSlider->setSliderDown(true);
    for (int i = 0; i < 3; ++i)
        panel->rotationSlider->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(panel->rotationField->text(), QStringLiteral("12.5"));
    EXPECT_EQ(panel->rotationStepper->value(), 12.5);
    EXPECT_EQ(writesSince(from), QStringList());
    panel->rotationSlider->setSliderDown(false);
    EXPECT_EQ(writesSince(from), QStringList{QStringLiteral("ROTATOR_POSITION POSITION=12.5")});

    // A step of 0 counts as 1.
    defineRotator(0);
    from = writeCount(remote);
    type(QStringLiteral("10.5"));
    EXPECT_EQ(writesSince(from), QStringList{QStringLiteral("ROTATOR_POSITION POSITION=11")});
}

// The window's park, home and stop buttons and the sky-map window's six mount commands reach the agent;
// the map's commands are enabled only while an agent is bound.
TEST_F(MountCommandsTest, WindowAndMapCommandsReachTheAgent)
{
    useScripted();
    ASSERT_TRUE(defineProperties(
            remote, QStringLiteral(R"([
        {"define": {"name": "MOUNT_HOME", "type": "switch", "state": "ok", "items": [{"name": "HOME"}]}},
        {"define": {"name": "MOUNT_ABORT_MOTION", "type": "switch", "state": "ok", "rule": "atmost",
                    "items": [{"name": "ABORT_MOTION"}]}},
        {"define": {"name": "MOUNT_TRACKING", "type": "switch", "state": "ok",
                    "items": [{"name": "ON"}, {"name": "OFF", "on": true}]}}])"),
            {QStringLiteral("MOUNT_HOME"), QStringLiteral("MOUNT_ABORT_MOTION"), QStringLiteral("MOUNT_TRACKING")}));
    MapController *map = s->mapController;
    struct Case
    {
        const char *what;
        std::function<void()> trigger;
        QStringList writes;
    };
    // The panel enables a command once it has been told of the property it writes, which may come
    // after the test's own view of the device has it.
    const auto button = [](QAbstractButton *b) {
        return [b] {
            EXPECT_TRUE(waitFor([b] { return b->isEnabled(); }));
            b->click();
        };
    };
    const auto action = [](QAction *a) {
        return [a] {
            EXPECT_TRUE(waitFor([a] { return a->isEnabled(); }));
            a->trigger();
        };
    };
    const QString park = QStringLiteral("MOUNT_PARK PARKED=On");
    const QString home = QStringLiteral("MOUNT_HOME HOME=On");
    const QString stop = QStringLiteral("MOUNT_ABORT_MOTION ABORT_MOTION=On");
    const Case cases[] = {
            {"park", button(panel->parkButton), {park}},
            {"park 2", button(panel->parkButton2), {park}},
            {"home", button(panel->homeButton), {home}},
            {"home 2", button(panel->homeButton2), {home}},
            {"stop", button(panel->stopButton), {stop}},
            {"map park", action(map->parkAction), {park}},
            {"map home", action(map->homeAction), {home}},
            {"map stop", action(map->stopAction), {stop}},
            {"map tracking", action(map->trackingAction), {QStringLiteral("MOUNT_TRACKING ON=On")}},
            {"map slew",
             action(map->slewToSelectionAction),
             {QStringLiteral("MOUNT_TRACK_RATE SIDEREAL=On"), QStringLiteral("MOUNT_ON_COORDINATES_SET TRACK=On"),
              QStringLiteral("MOUNT_EQUATORIAL_COORDINATES RA=6 DEC=45")}},
            {"map sync",
             action(map->syncToSelectionAction),
             {QStringLiteral("MOUNT_ON_COORDINATES_SET SYNC=On"),
              QStringLiteral("MOUNT_EQUATORIAL_COORDINATES RA=6 DEC=45")}},
    };
    auto target = std::make_shared<MapEntry>(6.0, 45.0);
    target->name = QStringLiteral("Map target");
    s->map->setSelectionEntry(target);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The park switch stays unparked, so that slew and sync have no unpark step.
        definePark(false);
        if (c.writes.front().contains(QLatin1String("SYNC")))
            answerDialogs({alertButton(QStringLiteral("SYNC"))});
        const qsizetype from = writeCount(remote);
        c.trigger();
        ASSERT_TRUE(receivedSince(from, c.writes.back()));
        EXPECT_EQ(writesSince(from), c.writes);
    }

    EXPECT_TRUE(map->slewToSelectionAction->isEnabled());
    ASSERT_TRUE(chooseAgent(noAgentTitle));
    for (QAction *a : {map->slewToSelectionAction.data(), map->syncToSelectionAction.data(), map->stopAction.data(),
                       map->parkAction.data(), map->homeAction.data(), map->trackingAction.data()})
        EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
    ASSERT_TRUE(chooseAgent(scriptedMount().title));
    EXPECT_TRUE(map->parkAction->isEnabled());
}

} // namespace
