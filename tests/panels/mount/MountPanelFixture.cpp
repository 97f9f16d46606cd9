/*
 * Sets up the mount panel against a running bus and offers the steps its tests repeat.
 * mountSession fills one shared session record from the bus start's callback and then waits for
 * the modules; the other functions reach panel and bus through it. scriptedMount adds a second,
 * remote agent, whose title can be passed to chooseAgent, and chooseAgent relies on boundTo to see
 * the switch finish.
 */
#include "tests/panels/mount/MountPanelFixture.h"

#include "ui/PanelWindow.h"

#include <QComboBox>

#include <memory>

namespace mountpaneltest {

namespace {

MountSession theMountSession;

} // namespace

MountSession &mountSession()
{
    startBus({QStringLiteral("velnor_agent_mount"), QStringLiteral("velnor_mount_simulator"),
              QStringLiteral("velnor_dome_simulator"), QStringLiteral("velnor_gps_simulator"),
              QStringLiteral("velnor_rotator_simulator"), QStringLiteral("imager_test_device")},
             {}, QStringLiteral("mount-test"), [](VELNOR *bus) {
                 MountAgentController::dialogShown = dialogHook();
                 // All live as long as the process, as in the application.
                 theMountSession.bus = bus;
                 // The order counts: the map view is taken from the controller, and the panel gets
                 // that controller before it is given the bus.
                 theMountSession.mapController = new MapController;
                 theMountSession.map = theMountSession.mapController->mapView;
                 theMountSession.panel = new MountAgentController;
                 theMountSession.panel->setMapController(theMountSession.mapController);
                 theMountSession.panel->setVelnor(bus);
             });
    // A static initializer runs once, so later calls skip these waits.
    static const bool loaded = [] {
        for (const QString &device : {localAgent, mountSimulator, domeSimulator, gpsSimulator, rotatorSimulator})
            if (!waitForProperty(device, QStringLiteral("INFO"), std::chrono::seconds(60)))
                return false;
        return waitForProperty(localImager, QStringLiteral("TEST_CONTROL"), std::chrono::seconds(60));
    }();
    Q_UNUSED(loaded);
    return theMountSession;
}

const ScriptedMount &scriptedMount()
{
    static std::unique_ptr<RemoteHost> host;
    static ScriptedMount mount;
    if (!host) {
        // The bus has to be up before the scripted device connects.
        mountSession();
        host = std::make_unique<RemoteHost>(connectScriptedDevice(localAgent));
        mount.device = localAgent + host->suffix;
        mount.title = QStringLiteral("127.0.0.1:%1").arg(host->host->port());
        waitFor([] { return titles(mountSession().panel->agentPopUp).contains(mount.title); },
                std::chrono::seconds(60));
    }
    return mount;
}

bool boundTo(const QString &device)
{
    const MountSession &s = mountSession();
    // An unknown name looks up as null, so the first test keeps an unbound panel from matching it.
    return s.panel->agent && s.panel->agent == s.bus->devices.value(device);
}

bool chooseAgent(const QString &title)
{
    MountAgentController *panel = mountSession().panel;
    const int index = panel->agentPopUp->findText(title);
    if (index < 0)
        return false;
    // An entry without a device name stands for no agent, so the wait is then for the panel to let
    // go of its agent.
    const QString device = panel->agentPopUp->itemData(index).toString();
    choose(panel->agentPopUp, title);
    return device.isEmpty() ? waitFor([panel] { return !panel->agent; })
                            : waitFor([&device] { return boundTo(device); });
}

} // namespace mountpaneltest
