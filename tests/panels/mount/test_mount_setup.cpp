// The mount window's setup sheet: the six writes at OK in their order (read from the scripted
// "Mount Agent", which notes every write it receives) and as the real agent takes them, typed
// angles reformatted and refused, Cancel, and the place search against a loopback service.

#include "tests/panels/mount/MountPanelFixture.h"

#include "bus/Colors.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "contract/MountNames.h"
#include "panels/mount/SetupSheet.h"
#include "platform/geocoder/Geocoder.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <velnor.h>

#include <cmath>
#include <optional>
#include <vector>

namespace contract = velnor::contract;

using namespace mountpaneltest;

namespace {

const QString siteName = QStringLiteral("GEOGRAPHIC_COORDINATES");

// The agent's setup properties as the scripted agent defines them: the site at 10°, 20°, 100 m,
// the host as source, both time pushes on, limits 3 h and 5 h, a field of 1.5° × 1° at 0°.
const QString setupProperties = QStringLiteral(R"([
    {"define": {"name": "AGENT_SITE_DATA_SOURCE", "type": "switch", "state": "ok", "items": [
        {"name": "HOST", "on": true}, {"name": "MOUNT"}, {"name": "DOME"}, {"name": "GPS"}]}},
    {"define": {"name": "GEOGRAPHIC_COORDINATES", "type": "number", "state": "ok", "items": [
        {"name": "LATITUDE", "format": "%.8f", "value": 10}, {"name": "LONGITUDE", "format": "%.8f", "value": 20},
        {"name": "ELEVATION", "value": 100}]}},
    {"define": {"name": "AGENT_SET_HOST_TIME", "type": "switch", "rule": "any", "state": "ok", "items": [
        {"name": "MOUNT", "on": true}, {"name": "DOME", "on": true}]}},
    {"define": {"name": "AGENT_LIMITS", "type": "number", "state": "ok", "items": [
        {"name": "HA_TRACKING", "format": "%.8f", "value": 2, "target": 3},
        {"name": "LOCAL_TIME", "format": "%.8f", "value": 4, "target": 5}]}},
    {"define": {"name": "AGENT_MOUNT_FOV", "type": "number", "state": "ok", "items": [
        {"name": "WIDTH", "value": 1.5}, {"name": "HEIGHT", "value": 1}, {"name": "ANGLE", "value": 0}]}}
])");

// Types `text` into the field as a user would, over what it held.
void typeInto(QLineEdit *field, const QString &text)
{
    field->selectAll();
    if (text.isEmpty()) {
        QTest::keyClick(field, Qt::Key_Delete);
        return;
    }
    // One key event carrying the whole text, as an input method delivers it (any script).
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
    QApplication::sendEvent(field, &press);
}

// The line logged last that starts with `prefix`, if any.
std::optional<LogLine> lastLogged(const QString &prefix)
{
    std::optional<LogLine> found;
    for (const LogLine &line : logLines())
        if (line.text.startsWith(prefix))
            found = line;
    return found;
}

class MountSetup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s = &mountSession();
        panel = s->panel;
        ASSERT_TRUE(waitFor([] { return boundTo(localAgent); }, std::chrono::seconds(60)));
        const ScriptedMount &scripted = scriptedMount();
        remote = scripted.device;
        ASSERT_TRUE(script(remote, setupProperties));
        ASSERT_TRUE(defineMarker(remote));
        ASSERT_TRUE(chooseAgent(scripted.title));
        ASSERT_TRUE(waitFor([this] {
            return panel->latitudeText->text() == colonSexagesimalString(10) &&
                   panel->fovWidthText->text() == QStringLiteral("1.5") && panel->setMountTimeButton->isChecked();
        }));
        panel->observatoryText->setText(QStringLiteral("Home"));
        clearDialogsSeen();
        clearLog();
    }

    void TearDown() override
    {
        if (panel->setupPanel->isVisible())
            panel->setupPanel->reject();
        velnor_set_log_level(0);
        chooseAgent(serverTitle);
    }

    // Opens the sheet with the window's button.
    void openSheet()
    {
        ASSERT_TRUE(panel->setupButton->isEnabled());
        panel->setupButton->click();
        ASSERT_TRUE(panel->setupPanel->isVisible());
    }

    // The writes the scripted agent received since `from`, without the marker's.
    QStringList writesSince(qsizetype from) { return settledWrites(remote, from); }

    MountSession *s = nullptr;
    MountAgentController *panel = nullptr;
    QString remote;
};

// OK sends the six writes in the table's order, each property once, the time pushes as false too;
// with no source button on the source is not written. The sheet closes.
TEST_F(MountSetup, OkSendsTheSixWritesInOrder)
{
    struct Case
    {
        const char *name;
        QAbstractButton *source; // null: no source button on
        bool mountTime, domeTime;
        QStringList writes;
    };
    const QStringList rest = {QStringLiteral("GEOGRAPHIC_COORDINATES LATITUDE=10 LONGITUDE=20 ELEVATION=100"),
                              QStringLiteral("AGENT_LIMITS HA_TRACKING=3 LOCAL_TIME=5"),
                              QStringLiteral("AGENT_MOUNT_FOV WIDTH=1.5 HEIGHT=1 ANGLE=0")};
    const auto writes = [&rest](const QStringList &source, const char *mount, const char *dome) {
        return source + QStringList{rest[0], QStringLiteral("AGENT_SET_HOST_TIME MOUNT=") + QLatin1String(mount),
                                    QStringLiteral("AGENT_SET_HOST_TIME DOME=") + QLatin1String(dome), rest[1],
                                    rest[2]};
    };
    const Case cases[] = {
            {"GPS, both boxes off", panel->gpsCoordinatesButton, false, false,
             writes({QStringLiteral("AGENT_SITE_DATA_SOURCE GPS=On")}, "Off", "Off")},
            {"mount, its box on", panel->mountCoordinatesButton, true, false,
             writes({QStringLiteral("AGENT_SITE_DATA_SOURCE MOUNT=On")}, "On", "Off")},
            {"no source button on", nullptr, false, true, writes({}, "Off", "On")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        openSheet();
        QButtonGroup *group = panel->agentCoordinatesButton->group();
        if (c.source) {
            c.source->click();
        } else {
            group->setExclusive(false);
            for (QAbstractButton *button : group->buttons())
                button->setChecked(false);
            group->setExclusive(true);
        }
        panel->setMountTimeButton->setChecked(c.mountTime);
        panel->setDomeTimeButton->setChecked(c.domeTime);
        const qsizetype from = writeCount(remote);
        panel->setupOKButton->click();
        EXPECT_FALSE(panel->setupPanel->isVisible());
        EXPECT_EQ(writesSince(from), c.writes);
        // The agent's answers fill the sheet again for the next case.
        ASSERT_TRUE(script(remote, setupProperties));
    }
}

// Typed angles: shown again as "d:mm:ss.s" when the field is left, and sent as their value; text
// that does not read gets the previous text back and its item is not sent (nor is a plain number
// that does not read).
TEST_F(MountSetup, TypedAnglesAreReformattedAndRefusedOnesAreNotSent)
{
    struct Case
    {
        const char *typed;
        QString shown;              // after the field is left
        std::optional<double> sent; // the latitude the agent then holds; none: not sent
    };
    const Case cases[] = {
            {"-33 52 07", QStringLiteral("-33:52:07.0"), -33.868611},
            {"-0:30", QStringLiteral("-0:30:00.0"), -0.5},
            {"12*30'36", QStringLiteral("12:30:36.0"), 12.51},
            {"+7.25", QStringLiteral("7:15:00.0"), 7.25},
            {"north", colonSexagesimalString(10), std::nullopt},
            {"12:ab", colonSexagesimalString(10), std::nullopt},
            {"", colonSexagesimalString(10), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        ASSERT_TRUE(script(remote, setupProperties));
        ASSERT_TRUE(waitFor([this] { return panel->latitudeText->text() == colonSexagesimalString(10); }));
        openSheet();
        typeInto(panel->latitudeText, QString::fromUtf8(c.typed));
        emit panel->latitudeText->editingFinished();
        EXPECT_EQ(panel->latitudeText->text(), c.shown);
        const qsizetype from = writeCount(remote);
        panel->setupOKButton->click();
        const QStringList writes = writesSince(from);
        QString site;
        for (const QString &line : writes)
            if (line.startsWith(siteName))
                site = line;
        if (c.sent) {
            EXPECT_TRUE(site.startsWith(siteName + QStringLiteral(" LATITUDE="))) << site.toStdString();
            ASSERT_TRUE(waitFor([this, &c] {
                return std::fabs(number(remote, siteName, QStringLiteral("LATITUDE")) - *c.sent) < 1e-6;
            })) << number(remote, siteName, QStringLiteral("LATITUDE"));
        } else {
            EXPECT_EQ(site, siteName + QStringLiteral(" LONGITUDE=20 ELEVATION=100"));
        }
    }

    // Typed without leaving the field, and a plain number that does not read.
    ASSERT_TRUE(script(remote, setupProperties));
    ASSERT_TRUE(waitFor([this] { return panel->elevationText->text() == QStringLiteral("100"); }));
    openSheet();
    typeInto(panel->latitudeText, QStringLiteral("-33 52 07"));
    typeInto(panel->elevationText, QStringLiteral("12 m"));
    const qsizetype from = writeCount(remote);
    panel->setupOKButton->click();
    QStringList site = writesSince(from).filter(siteName);
    ASSERT_EQ(site.size(), 1);
    EXPECT_EQ(site[0], siteName + QStringLiteral(" LATITUDE=-33.8686 LONGITUDE=20"));
    EXPECT_EQ(panel->elevationText->text(), QStringLiteral("100"));
}

// Cancel sends nothing; what was typed, chosen or found goes, and the fields show the agent's
// values again.
TEST_F(MountSetup, CancelDiscardsEverything)
{
    openSheet();
    typeInto(panel->latitudeText, QStringLiteral("-33 52 07"));
    typeInto(panel->haTrackingLimitText, QStringLiteral("1:00"));
    typeInto(panel->observatoryText, QStringLiteral("Somewhere"));
    panel->gpsCoordinatesButton->click();
    panel->setDomeTimeButton->setChecked(false);
    const qsizetype from = writeCount(remote);
    panel->setupCancelButton->click();
    EXPECT_FALSE(panel->setupPanel->isVisible());
    EXPECT_TRUE(writesSince(from).isEmpty()) << writesSince(from).join(QStringLiteral("; ")).toStdString();
    EXPECT_EQ(panel->latitudeText->text(), colonSexagesimalString(10));
    EXPECT_EQ(panel->haTrackingLimitText->text(), colonSexagesimalString(3));
    EXPECT_EQ(panel->observatoryText->text(), QStringLiteral("Home"));
    EXPECT_TRUE(panel->agentCoordinatesButton->isChecked());
    EXPECT_TRUE(panel->setDomeTimeButton->isChecked());
}

// The real agent takes the writes: a typed latitude reaches its site (the host is its source),
// and both time pushes switched off reach it as false.
TEST_F(MountSetup, RealAgentTakesTheWrites)
{
    ASSERT_TRUE(chooseAgent(serverTitle));
    const QString hostTime = QString::fromLatin1(contract::kSetHostTime);
    ASSERT_TRUE(waitForProperty(localAgent, hostTime, std::chrono::seconds(60)));
    const std::shared_ptr<Property> pushes = property(localAgent, hostTime);
    s->bus->changeSwitches(pushes, {{QStringLiteral("MOUNT"), true}, {QStringLiteral("DOME"), true}});
    ASSERT_TRUE(waitFor(
            [this] {
                return panel->setMountTimeButton->isChecked() && panel->setDomeTimeButton->isChecked() &&
                       panel->setupButton->isEnabled();
            },
            std::chrono::seconds(60)));
    ASSERT_TRUE(switchOn(localAgent, QString::fromLatin1(contract::kSiteDataSource), QStringLiteral("HOST")));

    openSheet();
    typeInto(panel->latitudeText, QStringLiteral("-33 52 07"));
    panel->setMountTimeButton->setChecked(false);
    panel->setDomeTimeButton->setChecked(false);
    panel->setupOKButton->click();
    EXPECT_TRUE(waitFor(
            [] { return std::fabs(number(localAgent, siteName, QStringLiteral("LATITUDE")) + 33.868611) < 1e-5; },
            std::chrono::seconds(60)))
            << number(localAgent, siteName, QStringLiteral("LATITUDE"));
    EXPECT_TRUE(waitFor(
            [&hostTime] {
                return !switchOn(localAgent, hostTime, QStringLiteral("MOUNT")) &&
                       !switchOn(localAgent, hostTime, QStringLiteral("DOME"));
            },
            std::chrono::seconds(60)));
    // The report reaches the panel through the main thread's queue after the model has it.
    EXPECT_TRUE(waitFor([this] { return panel->latitudeText->text() == QStringLiteral("-33:52:07.0"); },
                        std::chrono::seconds(60)))
            << panel->latitudeText->text().toStdString();
}

// The place search against a loopback service: the place's coordinates fill the fields and its
// texts the site name; an answer without a place changes nothing; nothing is sent until OK. At log
// level 1 the search and its answer are logged in orange, not spoken.
TEST_F(MountSetup, PlaceSearchFillsTheSiteFromTheService)
{
    testhttp::LoopbackHttpServer service;
    ASSERT_TRUE(service.isListening());
    defaults().setObject(QLatin1String(geocoder::settingKey), service.url(QString()).toString());
    panel->setupSheet().geocoder().setTransferTimeout(500);
    velnor_set_log_level(1);

    const auto json = [](const char *body) {
        return testhttp::Reply::ok(QByteArray(body), "application/json");
    };
    const QString unchanged = QStringLiteral("Home");
    struct Case
    {
        const char *name;
        testhttp::Reply reply;
        QString site;                   // the site name after the answer
        std::optional<double> latitude; // none: the fields stay as they were
    };
    const Case cases[] = {
            {"name, locality and country",
             json(R"([{"lat": "-33.8567844", "lon": "151.2152967", "name": "Sydney Opera House",
                      "address": {"city": "Sydney", "country": "Australia"}}])"),
             QStringLiteral("Sydney Opera House, Sydney, Australia"), -33.8567844},
            {"locality and country", json(R"([{"lat": "48.2", "lon": "16.4", "address": {"town": "Wien",
                      "country": "Österreich"}}])"),
             QStringLiteral("Wien, Österreich"), 48.2},
            {"country only", json(R"([{"lat": "-24.6", "lon": "-70.4", "address": {"country": "Chile"}}])"),
             QStringLiteral("Chile"), -24.6},
            {"name and country, no locality",
             json(R"([{"lat": "28.76", "lon": "-17.89", "name": "Roque", "address": {"country": "España"}}])"),
             QStringLiteral("España"), 28.76},
            {"no country keeps the name",
             json(R"([{"lat": "51.5", "lon": "-0.1", "name": "<b>Observatory</b>", "address": {"city": "London"}}])"),
             unchanged, 51.5},
            {"no place", json("[]"), unchanged, std::nullopt},
            {"failing service", testhttp::Reply::withStatus(500, "busy"), unchanged, std::nullopt},
            {"not JSON", testhttp::Reply::ok("<html>maintenance</html>", "text/html"), unchanged, std::nullopt},
            {"slow service", testhttp::Reply::neverAnswer(), unchanged, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(script(remote, setupProperties));
        ASSERT_TRUE(waitFor([this] { return panel->latitudeText->text() == colonSexagesimalString(10); }));
        panel->observatoryText->setText(unchanged);
        service.setReply("GET", "/search", c.reply);
        clearLog();
        openSheet();
        const qsizetype from = writeCount(remote);
        typeInto(panel->geocodingSearch, QStringLiteral("Sydney"));
        QTest::keyClick(panel->geocodingSearch, Qt::Key_Return);
        ASSERT_TRUE(waitFor([] { return lastLogged(QStringLiteral("placemarks ")).has_value(); }));
        EXPECT_TRUE(panel->setupPanel->isVisible()) << "Return searches; it does not end the sheet";
        EXPECT_EQ(panel->observatoryText->text(), c.site);
        if (c.latitude) {
            EXPECT_EQ(panel->latitudeText->text(), colonSexagesimalString(*c.latitude));
            EXPECT_EQ(panel->elevationText->text(), QStringLiteral("0"));
        } else {
            EXPECT_EQ(panel->latitudeText->text(), colonSexagesimalString(10));
            EXPECT_EQ(panel->longitudeText->text(), colonSexagesimalString(20));
            EXPECT_EQ(panel->elevationText->text(), QStringLiteral("100"));
        }
        EXPECT_TRUE(writesSince(from).isEmpty());
        const std::optional<LogLine> search = lastLogged(QStringLiteral("search "));
        ASSERT_TRUE(search);
        EXPECT_EQ(search->text, QStringLiteral("search Sydney"));
        EXPECT_EQ(search->color, systemOrangeColor());
        EXPECT_FALSE(search->speak);
        panel->setupCancelButton->click();
    }
    EXPECT_EQ(service.requests().last().path(), QByteArray("/search"));
}

// At any other log level the search logs nothing.
TEST_F(MountSetup, PlaceSearchLogsOnlyAtLevelOne)
{
    testhttp::LoopbackHttpServer service;
    ASSERT_TRUE(service.isListening());
    defaults().setObject(QLatin1String(geocoder::settingKey), service.url(QString()).toString());
    service.setReply("GET", "/search",
                     testhttp::Reply::ok(R"([{"lat": "1", "lon": "2", "address": {"country": "Kenya"}}])"));
    for (int level : {0, 2}) {
        SCOPED_TRACE(level);
        velnor_set_log_level(level);
        panel->observatoryText->setText(QStringLiteral("Home"));
        clearLog();
        openSheet();
        typeInto(panel->geocodingSearch, QStringLiteral("Nairobi"));
        QTest::keyClick(panel->geocodingSearch, Qt::Key_Return);
        ASSERT_TRUE(waitFor([this] { return panel->observatoryText->text() == QStringLiteral("Kenya"); }));
        logBarrier();
        EXPECT_FALSE(lastLogged(QStringLiteral("search ")));
        EXPECT_FALSE(lastLogged(QStringLiteral("placemarks ")));
        panel->setupCancelButton->click();
    }
}

// Typed "&", "#", "+" and "=" cannot change the request: the whole text arrives as the one "q"
// parameter beside the fixed ones.
TEST_F(MountSetup, PlaceSearchSendsTheTextAsOneParameter)
{
    testhttp::LoopbackHttpServer service;
    ASSERT_TRUE(service.isListening());
    defaults().setObject(QLatin1String(geocoder::settingKey), service.url(QString()).toString());
    service.setReply("GET", "/search", testhttp::Reply::ok("[]", "application/json"));
    velnor_set_log_level(1);
    const QString typed = QStringLiteral("A&format=xml#top +1=2 Zürich");
    openSheet();
    typeInto(panel->geocodingSearch, typed);
    QTest::keyClick(panel->geocodingSearch, Qt::Key_Return);
    ASSERT_TRUE(waitFor([] { return lastLogged(QStringLiteral("placemarks ")).has_value(); }));
    ASSERT_EQ(service.requestCount(), 1);
    const QUrlQuery query(QString::fromLatin1(service.requests().first().query()));
    const QList<QPair<QString, QString>> items = query.queryItems(QUrl::FullyDecoded);
    QStringList names;
    for (const auto &[name, value] : items)
        names.append(name);
    EXPECT_EQ(names, (QStringList{"q", "format", "limit", "addressdetails"}));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded), typed);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("format")), QStringLiteral("jsonv2"));
}

} // namespace
