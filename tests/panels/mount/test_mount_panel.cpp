// The mount panel's agents and devices on a bus: the agent list (the real local agent, the scripted
// "Mount Agent" on a velnor-host, devices whose names only contain the agent's), the five device
// pop-ups, the related imager and guider agents, and the answer to "HOST_TIME".

#include "tests/panels/mount/MountPanelFixture.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Driver.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "panels/mount/MountMoveButton.h"
#include "panels/mount/MountMoveButtonWindow.h"
#include "panels/mount/PolarAlignmentPanel.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <gtest/gtest.h>

#include <thread>

namespace contract = velnor::contract;

using namespace mountpaneltest;

namespace {

const QString mountInfo = QStringLiteral(
        R"({"define": {"name": "INFO", "type": "text", "perm": "ro", "state": "ok", "items": [
            {"name": "DEVICE_NAME", "value": "Mount Agent"}, {"name": "DEVICE_VERSION", "value": "2.0"},
            {"name": "DEVICE_INTERFACE", "value": "0"}]}})");

bool anySelectedLogged()
{
    for (const LogLine &line : logLines())
        if (line.text.endsWith(QLatin1String("' selected")))
            return true;
    return false;
}

class MountPanel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s = &mountSession();
        panel = s->panel;
        ASSERT_TRUE(waitFor([] { return boundTo(localAgent); }, std::chrono::seconds(60)));
    }

    // The scripted remote agent, chosen, with the marker its writes are read up to.
    const ScriptedMount &chooseScripted()
    {
        const ScriptedMount &remote = scriptedMount();
        EXPECT_TRUE(defineMarker(remote.device));
        EXPECT_TRUE(chooseAgent(remote.title));
        return remote;
    }

    MountSession *s = nullptr;
    MountAgentController *panel = nullptr;
};

// The local agent is bound at once under the server's title, with the devices of its lists; entry
// 0 stands for no agent and carries nothing, the agent's entry its device's name.
TEST_F(MountPanel, LocalAgentIsBoundAsTheServerWithItsDeviceLists)
{
    EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgentTitle, serverTitle}));
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 1);
    EXPECT_FALSE(panel->agentPopUp->itemData(0).isValid());
    EXPECT_EQ(panel->agentPopUp->itemData(1).toString(), localAgent);
    const std::pair<QComboBox *, QString> lists[] = {{panel->mountPopUp, mountSimulator},
                                                     {panel->domePopUp, domeSimulator},
                                                     {panel->gpsPopUp, gpsSimulator},
                                                     {panel->rotatorPopUp, rotatorSimulator}};
    for (const auto &[popUp, device] : lists) {
        SCOPED_TRACE(device.toStdString());
        EXPECT_TRUE(waitFor([popUp = popUp, &device = device] { return popUp->findText(device) > 0; }));
        EXPECT_TRUE(popUp->isEnabled());
        EXPECT_EQ(popUp->currentIndex(), 0) << "nothing chosen yet";
    }
    EXPECT_EQ(panel->gpsFixText->text(), QStringLiteral("No GPS"));
}

// Only a device whose name begins with "Mount Agent" is listed: a remote one under its host label,
// not selected; names that merely contain it are not.
TEST_F(MountPanel, OnlyDevicesNamedMountAgentAreListed)
{
    const ScriptedMount &remote = scriptedMount();
    EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgentTitle, serverTitle, remote.title}));
    EXPECT_EQ(panel->agentPopUp->itemData(2).toString(), remote.device);
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 1);
    EXPECT_TRUE(boundTo(localAgent));

    for (const char *name : {"XMount Agent", "My Mount Agent"}) {
        SCOPED_TRACE(name);
        const RemoteHost other = connectHost({QStringLiteral("imager_test_device")}, {},
                                             {QStringLiteral("VELNOR_TEST_DEVICE=") + QLatin1String(name)});
        ASSERT_TRUE(
                waitForProperty(QLatin1String(name) + other.suffix, QStringLiteral("INFO"), std::chrono::seconds(60)));
        logBarrier();
        EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgentTitle, serverTitle, remote.title}));
    }
}

// Choosing the remote agent logs the choice and resets the controls before its properties are
// replayed; choosing it again does nothing; its "INFO" defined again adds no entry; "No mount
// agent" resets everything; the selected agent's "INFO" deleted applies the first entry and then
// removes the agent's entry.
TEST_F(MountPanel, AgentChoicesResetTheControlsAndFollowTheAgentsInfo)
{
    ASSERT_TRUE(waitFor([this] { return panel->mountPopUp->count() > 1 && panel->serverButton->isEnabled(); }));
    const ScriptedMount &remote = scriptedMount();
    clearLog();
    ASSERT_TRUE(chooseAgent(remote.title));
    EXPECT_TRUE(waitFor([&remote] { return logged(QStringLiteral("'%1' selected").arg(remote.title)); }));
    for (QComboBox *popUp :
         {panel->mountPopUp.data(), panel->domePopUp.data(), panel->gpsPopUp.data(), panel->joystickPopUp.data(),
          panel->rotatorPopUp.data(), panel->relatedImagerAgentPopUp.data(), panel->relatedGuiderAgentPopUp.data()}) {
        SCOPED_TRACE(popUp->objectName().toStdString());
        EXPECT_EQ(popUp->count(), 0);
        EXPECT_FALSE(popUp->isEnabled());
    }
    for (QAbstractButton *button : {panel->parkButton.data(), panel->slewButton.data(), panel->stopButton.data(),
                                    panel->setupButton.data(), panel->serverButton.data()})
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
    EXPECT_EQ(panel->gpsFixText->text(), QStringLiteral("No GPS"));

    // Chosen again: nothing, not even the log line.
    clearLog();
    choose(panel->agentPopUp, remote.title);
    logBarrier();
    EXPECT_FALSE(anySelectedLogged());
    EXPECT_TRUE(boundTo(remote.device));

    // Its "INFO" defined again (the scripted device deletes it first, as a changed item set arrives):
    // still one entry, and the agent is let go with its "INFO".
    ASSERT_TRUE(script(remote.device, mountInfo));
    ASSERT_TRUE(waitFor([this] { return !panel->agent; }));
    logBarrier();
    settle();
    EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgentTitle, serverTitle, remote.title}));
    ASSERT_TRUE(chooseAgent(remote.title));

    // No agent: the log names the entry, every control goes.
    clearLog();
    ASSERT_TRUE(chooseAgent(noAgentTitle));
    EXPECT_TRUE(waitFor([] { return logged(QStringLiteral("'No mount agent' selected")); }));
    EXPECT_FALSE(panel->agent);
    EXPECT_EQ(panel->gpsFixText->text(), QStringLiteral("No GPS"));
    EXPECT_EQ(panel->gpsFix->pixmap().toImage(), imageForState(VELNOR_STATE_IDLE));

    // The selected agent goes: the first entry applies, then the agent's entry goes.
    ASSERT_TRUE(chooseAgent(remote.title));
    clearLog();
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"delete": "INFO"})")));
    ASSERT_TRUE(waitFor([this] { return titles(panel->agentPopUp) == QStringList{noAgentTitle, serverTitle}; }));
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 0);
    EXPECT_FALSE(panel->agent);
    EXPECT_TRUE(logged(QStringLiteral("'No mount agent' selected")));

    // Back again: listed, not selected.
    ASSERT_TRUE(script(remote.device, mountInfo));
    ASSERT_TRUE(waitFor([this, &remote] { return titles(panel->agentPopUp).contains(remote.title); }));
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 0);
}

// The local agent's "INFO" coming while a remote agent is selected: its entry is appended and
// selected, nothing is logged, the controls are not cleared first (the remote agent's GPS fix
// stays, the local agent reports none), and the local agent's properties are replayed.
TEST_F(MountPanel, LocalAgentComingBackTakesOverWithoutClearing)
{
    const ScriptedMount &remote = chooseScripted();
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"define": {"name": "GPS_STATUS", "type": "light",
        "state": "ok", "items": [{"name": "NO_FIX"}, {"name": "2D_FIX"}, {"name": "3D_FIX", "light": "ok"}]}})")));
    ASSERT_TRUE(waitFor([this] { return panel->gpsFixText->text() == QStringLiteral("3D GPS fix"); }));

    const std::shared_ptr<Driver> module = panel->agentDriver;
    ASSERT_TRUE(module);
    // Unloading and loading wait for the library, which delivers the agent's properties through
    // the GUI thread: they run on a thread of their own.
    std::thread([module] { module->unload(); }).join();
    ASSERT_TRUE(waitFor([this, &remote] {
        return titles(panel->agentPopUp) == QStringList({noAgentTitle, remote.title});
    }));
    EXPECT_TRUE(boundTo(remote.device));

    clearLog();
    std::thread loader([module] { module->load(); });
    const bool bound = waitFor([] { return boundTo(localAgent); }, std::chrono::seconds(60));
    loader.join();
    ASSERT_TRUE(bound);
    EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgentTitle, remote.title, serverTitle}));
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 2);
    EXPECT_TRUE(waitFor([this] { return panel->mountPopUp->findText(mountSimulator) > 0; }));
    logBarrier();
    EXPECT_FALSE(anySelectedLogged());
    EXPECT_EQ(panel->gpsFixText->text(), QStringLiteral("3D GPS fix"));
}

// A device list: the entry of the item that is on is selected; a list without switch items leaves
// an empty, disabled pop-up; a list in ALERT selects the first entry and says "Failed to connect"
// in red, spoken. A choice sends the entry's item, logs its title and, for the mount, arms the
// alignment-points question.
TEST_F(MountPanel, DeviceListsFillTheirPopUpsAndSendChoices)
{
    const ScriptedMount &remote = chooseScripted();
    clearLog();
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"([
        {"define": {"name": "FILTER_MOUNT_LIST", "type": "switch", "state": "ok", "items": [
            {"name": "No mount", "label": "No mount"}, {"name": "A", "label": "Mount A"},
            {"name": "B", "label": "Mount B", "on": true}]}},
        {"define": {"name": "FILTER_DOME_LIST", "type": "number", "state": "ok", "items": [{"name": "X"}]}},
        {"define": {"name": "FILTER_GPS_LIST", "type": "switch", "state": "alert", "items": [
            {"name": "No GPS", "label": "No GPS"}, {"name": "G", "label": "GPS G", "on": true}]}}])")));
    ASSERT_TRUE(waitFor([this] { return panel->gpsPopUp->count() == 2 && panel->mountPopUp->count() == 3; }));
    logBarrier();

    EXPECT_EQ(titles(panel->mountPopUp), (QStringList{"No mount", "Mount A", "Mount B"}));
    EXPECT_EQ(panel->mountPopUp->currentText(), QStringLiteral("Mount B"));
    EXPECT_TRUE(panel->mountPopUp->isEnabled());
    EXPECT_EQ(panel->domePopUp->count(), 0);
    EXPECT_FALSE(panel->domePopUp->isEnabled());
    EXPECT_EQ(panel->gpsPopUp->currentIndex(), 0);
    EXPECT_TRUE(panel->gpsPopUp->isEnabled());
    ASSERT_EQ(loggedCount(QStringLiteral("Failed to connect")), 1);
    for (const LogLine &line : logLines())
        if (line.text == QStringLiteral("Failed to connect")) {
            EXPECT_EQ(line.color, systemRedColor());
            EXPECT_TRUE(line.speak);
        }

    const qsizetype from = writeCount(remote.device);
    panel->checkAlignmentPoints = false;
    clearLog();
    choose(panel->mountPopUp, QStringLiteral("Mount A"));
    EXPECT_EQ(settledWrites(remote.device, from), QStringList{QStringLiteral("FILTER_MOUNT_LIST A=On")});
    EXPECT_TRUE(logged(QStringLiteral("'Mount A' selected")));
    EXPECT_TRUE(panel->checkAlignmentPoints);
}

// A real device that fails to connect: the agent reports its list in ALERT once, and the panel
// says so at most once.
TEST_F(MountPanel, DomeThatFailsToConnectIsReportedOnce)
{
    ASSERT_TRUE(waitFor([this] { return panel->domePopUp->findText(domeSimulator) > 0; }));
    ASSERT_TRUE(waitForProperty(domeSimulator, QStringLiteral("SIMULATOR_FAULTS")));
    ASSERT_TRUE(setNumbers(domeSimulator, QStringLiteral("SIMULATOR_FAULTS"), {{QStringLiteral("FAIL_CONNECT"), 1}}));
    clearLog();
    choose(panel->domePopUp, domeSimulator);
    EXPECT_TRUE(waitFor([] { return logged(QStringLiteral("'%1' selected").arg(domeSimulator)); }));
    const QString agentMessage = QStringLiteral("Mount Agent: Failed to connect %1").arg(domeSimulator);
    ASSERT_TRUE(waitFor([&agentMessage] { return logged(agentMessage); }, std::chrono::seconds(60)));
    // The list's next report (the dome let go) comes after the failure's: once it is shown, every
    // report of the failure has been.
    const QString none = panel->domePopUp->itemData(0).toString();
    choose(panel->domePopUp, panel->domePopUp->itemText(0));
    ASSERT_TRUE(waitFor([&none] {
        const std::shared_ptr<Property> list = property(localAgent, QString::fromLatin1(contract::kDomeList));
        return list && list->state() == VELNOR_STATE_OK && switchOn(localAgent, list->name, none);
    }));
    logBarrier();
    // The agent reports the ALERT and at once the list without the device (OK); the wrapper reads
    // a property's state when it tells the panel, which may already be the OK: the panel's own line
    // comes at most once, the agent's message always.
    EXPECT_LE(loggedCount(QStringLiteral("Failed to connect")), 1);
    EXPECT_EQ(loggedCount(agentMessage), 1);
}

// Related agents of a remote mount agent: labels without "@" get the agent's server, items that are
// neither imager nor guider agents are left out; with nothing chosen, the related agent on the
// mount agent's own server is chosen and sent once, as one write of this pop-up's items, and not
// again when the agent answers with nothing chosen. Choosing "No imager agent" afterwards sends all
// of them off and sticks when the agent reports it.
TEST_F(MountPanel, RelatedAgentsOfARemoteAgentDefaultToItsOwnServerOnce)
{
    const ScriptedMount &remote = chooseScripted();
    const qsizetype from = writeCount(remote.device);
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"define": {"name": "FILTER_RELATED_AGENT_LIST",
        "type": "switch", "rule": "any", "state": "ok", "items": [
            {"name": "Imager Agent", "label": "Imager Agent"},
            {"name": "Imager Agent @ far:7624", "label": "Imager Agent @ far:7624"},
            {"name": "Guider Agent @ far:7624", "label": "Guider Agent @ far:7624"},
            {"name": "Solver Agent", "label": "Solver Agent"}]}})")));
    ASSERT_TRUE(waitFor([this] { return panel->relatedImagerAgentPopUp->count() == 3; }));
    EXPECT_EQ(titles(panel->relatedImagerAgentPopUp),
              (QStringList{QStringLiteral("No imager agent"), remote.title, QStringLiteral("far:7624")}));
    EXPECT_EQ(titles(panel->relatedGuiderAgentPopUp),
              (QStringList{QStringLiteral("No guider agent"), QStringLiteral("far:7624")}));
    EXPECT_EQ(panel->relatedImagerAgentPopUp->currentText(), remote.title);
    EXPECT_EQ(panel->relatedGuiderAgentPopUp->currentIndex(), 0);
    EXPECT_TRUE(panel->relatedImagerAgentPopUp->isEnabled());
    EXPECT_TRUE(panel->relatedGuiderAgentPopUp->isEnabled());
    // The agent's answer (its echo) is shown; no second write follows it.
    ASSERT_TRUE(waitFor([&remote] {
        return switchOn(remote.device, QString::fromLatin1(contract::kRelatedAgentList),
                        QStringLiteral("Imager Agent"));
    }));
    settle();
    EXPECT_EQ(settledWrites(remote.device, from),
              QStringList{QStringLiteral("FILTER_RELATED_AGENT_LIST Imager Agent=On Imager Agent @ far:7624=Off")});

    // An agent that answers the default with nothing chosen gets no second default: no loop of
    // writes and reports.
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"([{"echo": false}, {"update": {
        "name": "FILTER_RELATED_AGENT_LIST", "items": [{"name": "Imager Agent", "on": false}]}}])")));
    ASSERT_TRUE(waitFor([this] { return panel->relatedImagerAgentPopUp->currentIndex() == 0; }));
    settle();
    const qsizetype answered = writeCount(remote.device);
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"update": {"name": "FILTER_RELATED_AGENT_LIST",
        "items": [{"name": "Guider Agent @ far:7624", "on": false}]}})")));
    settle();
    EXPECT_EQ(settledWrites(remote.device, answered), QStringList{});
    EXPECT_EQ(panel->relatedImagerAgentPopUp->currentIndex(), 0);
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"([{"echo": true}, {"update": {
        "name": "FILTER_RELATED_AGENT_LIST", "items": [{"name": "Imager Agent", "on": true}]}}])")));
    ASSERT_TRUE(waitFor([this, &remote] { return panel->relatedImagerAgentPopUp->currentText() == remote.title; }));

    const qsizetype later = writeCount(remote.device);
    choose(panel->relatedImagerAgentPopUp, QStringLiteral("No imager agent"));
    ASSERT_TRUE(waitFor([&remote] {
        return !switchOn(remote.device, QString::fromLatin1(contract::kRelatedAgentList),
                         QStringLiteral("Imager Agent"));
    }));
    settle();
    EXPECT_EQ(settledWrites(remote.device, later),
              QStringList{QStringLiteral("FILTER_RELATED_AGENT_LIST Imager Agent=Off Imager Agent @ far:7624=Off")});
    EXPECT_EQ(panel->relatedImagerAgentPopUp->currentIndex(), 0);
}

// The real agent lists the local imager agent: with nothing chosen the panel chooses it under the
// server's title and the agent keeps it; "No imager agent" chosen afterwards sticks.
TEST_F(MountPanel, LocalRelatedImagerIsChosenUntilTheUserChoosesNone)
{
    const QString list = QString::fromLatin1(contract::kRelatedAgentList);
    ASSERT_TRUE(waitFor([this] { return panel->relatedImagerAgentPopUp->currentText() == serverTitle; },
                        std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([&list] { return switchOn(localAgent, list, localImager); }));
    EXPECT_EQ(panel->relatedImagerAgentPopUp->itemData(1).toString(), localImager);

    choose(panel->relatedImagerAgentPopUp, QStringLiteral("No imager agent"));
    ASSERT_TRUE(waitFor([&list] { return !switchOn(localAgent, list, localImager); }));
    settle(500);
    EXPECT_FALSE(switchOn(localAgent, list, localImager));
    EXPECT_EQ(panel->relatedImagerAgentPopUp->currentIndex(), 0);
}

// The real agent with the simulators chosen in the panel: the mount's commands and motion, its
// position on the map, the site in the settings, the GPS fix and the rotator reach the window.
TEST_F(MountPanel, RealAgentsDevicesReachTheWindow)
{
    const std::pair<QComboBox *, QString> choices[] = {{panel->mountPopUp, mountSimulator},
                                                       {panel->gpsPopUp, gpsSimulator},
                                                       {panel->rotatorPopUp, rotatorSimulator}};
    for (const auto &[popUp, device] : choices) {
        ASSERT_TRUE(waitFor([popUp = popUp, &device = device] { return popUp->findText(device) > 0; }));
        choose(popUp, device);
    }
    ASSERT_TRUE(
            waitFor([this] { return panel->slewButton->isEnabled() && panel->position; }, std::chrono::seconds(60)));
    for (QWidget *control :
         std::initializer_list<QWidget *>{panel->parkButton, panel->parkButton2, panel->homeButton, panel->syncButton,
                                          panel->stopButton, panel->trackingButton, panel->leftButton, panel->upButton2,
                                          panel->minSpeedButton, panel->maxSpeedButton2, panel->setupButton})
        EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
    EXPECT_NE(panel->raMountText->text(), QStringLiteral("--"));
    EXPECT_EQ(s->map->positionEntry(), panel->position);
    EXPECT_EQ(panel->latitudeText->text(), colonSexagesimalString(defaults().doubleDefault("latitude", 0)));
    EXPECT_EQ(defaults().doubleDefault("latitude", 0),
              number(localAgent, QStringLiteral("GEOGRAPHIC_COORDINATES"), QStringLiteral("LATITUDE")));

    // The receiver finds no fix, then a 2D one, then a 3D one.
    EXPECT_TRUE(waitFor([this] { return panel->gpsFixText->text() == QStringLiteral("3D GPS fix"); },
                        std::chrono::seconds(60)));
    EXPECT_EQ(panel->gpsFix->pixmap().toImage(), imageForState(VELNOR_STATE_OK));

    ASSERT_TRUE(waitFor([this] { return panel->rotationSlider->isEnabled(); }, std::chrono::seconds(60)));
    const double position = number(localAgent, QStringLiteral("ROTATOR_POSITION"), QStringLiteral("POSITION"));
    EXPECT_TRUE(panel->rotationStepper->isEnabled());
    EXPECT_NEAR(panel->rotationField->text().toDouble(), position, 1);
}

// A real slew: the agent reports the coordinates BUSY while the simulator moves and OK when it
// arrives; the panel speaks "Operation complete..." once, naming the agent and its slew, and the marker ends at
// the target.
TEST_F(MountPanel, RealSlewIsSpokenCompleteOnce)
{
    ASSERT_TRUE(waitFor([this] { return panel->mountPopUp->findText(mountSimulator) > 0; }));
    choose(panel->mountPopUp, mountSimulator);
    ASSERT_TRUE(waitForProperty(localAgent, QStringLiteral("MOUNT_PARK"), std::chrono::seconds(60)));
    ASSERT_TRUE(setNumbers(mountSimulator, QStringLiteral("SIMULATOR_SPEED"), {{QStringLiteral("FACTOR"), 10}}));
    ASSERT_TRUE(setSwitch(localAgent, QStringLiteral("MOUNT_PARK"), QStringLiteral("UNPARKED")));
    ASSERT_TRUE(setSwitch(localAgent, QStringLiteral("MOUNT_ON_COORDINATES_SET"), QStringLiteral("TRACK")));
    // An hour east of the meridian, near the zenith: up wherever the site is.
    const QString site = QStringLiteral("GEOGRAPHIC_COORDINATES");
    const double latitude = number(localAgent, site, QStringLiteral("LATITUDE"));
    const double longitude = number(localAgent, site, QStringLiteral("LONGITUDE"));
    const double ra = std::fmod(velnor_lst(0, longitude) + 1 + 24, 24);
    const double dec = std::clamp(latitude, -60.0, 60.0);
    const std::shared_ptr<Property> coordinates = property(localAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"));
    ASSERT_TRUE(coordinates);
    clearLog();
    s->bus->changeNumbers(coordinates, {{QStringLiteral("RA"), ra}, {QStringLiteral("DEC"), dec}});
    ASSERT_TRUE(waitFor([this] { return panel->slewing; }, std::chrono::seconds(60))) << "the slew was reported BUSY";
    const QString complete = localAgent + QStringLiteral(" slew: Operation complete...");
    ASSERT_TRUE(waitFor([&] { return logged(complete); }, std::chrono::seconds(120)));
    EXPECT_FALSE(panel->slewing);
    logBarrier();
    EXPECT_EQ(loggedCount(complete), 1);
    ASSERT_TRUE(panel->position);
    EXPECT_NEAR(panel->position->j2kDec, dec, 0.01);
    EXPECT_EQ(s->map->positionEntry(), panel->position);
}

// The window's buttons show the sky-map window and the two tool panels; the map the panel draws on is
// the sky-map window's.
TEST_F(MountPanel, TheWindowShowsTheMapAndItsPanels)
{
    EXPECT_EQ(panel->mapController, s->mapController);
    EXPECT_EQ(panel->mapView, s->mapController->mapView);
    ASSERT_TRUE(s->mapController->window);
    EXPECT_FALSE(s->mapController->window->isVisible());
    panel->mapButton->click();
    EXPECT_TRUE(s->mapController->window->isVisible());
    panel->manualControlPanelButton->click();
    EXPECT_TRUE(panel->manualControlPanel->isVisible());
    panel->polarAlignmentPanelButton->click();
    EXPECT_TRUE(panel->polarAlignmentPanel->isVisible());
    EXPECT_TRUE(panel->polarAlignmentPanel->clock().isActive());
    for (QWidget *window : std::initializer_list<QWidget *>{s->mapController->window, panel->manualControlPanel,
                                                            panel->polarAlignmentPanel})
        window->hide();
}

// After the preferences, every agent entry reads its device's host label: the local one its name.
TEST_F(MountPanel, PreferencesRetitleTheAgentsByTheirHosts)
{
    const ScriptedMount &remote = scriptedMount();
    panel->applyPreferences();
    EXPECT_EQ(titles(panel->agentPopUp), (QStringList{noAgentTitle, localAgent, remote.title}));
    EXPECT_TRUE(boundTo(localAgent));
}

// "HOST_TIME" of any device gets the host's time in its time zone, the offset as ±hhmm.
TEST_F(MountPanel, HostTimeCarriesTheZoneOffset)
{
    const ScriptedMount &remote = scriptedMount();
    ASSERT_TRUE(defineMarker(remote.device));
    struct Case
    {
        const char *tz;
        const char *offset;
    };
    const Case cases[] = {{"UTC0", "+0000"}, {"<+01>-1", "+0100"}, {"<-0330>3:30", "-0330"}};
    const QByteArray saved = qgetenv("TZ");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        qputenv("TZ", c.tz);
        tzset();
        const qsizetype from = writeCount(remote.device);
        ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"define": {"name": "HOST_TIME", "type": "text",
            "state": "ok", "items": [{"name": "TIME", "value": ""}]}})")));
        ASSERT_TRUE(waitFor([&remote, from] { return writeCount(remote.device) > from; }));
        const QStringList writes = settledWrites(remote.device, from);
        ASSERT_EQ(writes.size(), 1) << writes.join(QLatin1Char('|')).toStdString();
        const QRegularExpression form(QStringLiteral("^HOST_TIME TIME=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d") +
                                      QRegularExpression::escape(QLatin1String(c.offset)) + QLatin1Char('$'));
        EXPECT_TRUE(form.match(writes.front()).hasMatch()) << writes.front().toStdString();
    }
    if (saved.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", saved);
    tzset();
}

} // namespace
