// The mount panel in process (the bus wrapper with a local server, the panel and the sky-map window, both shown
// offscreen) while its agent streams the mount's position; prints the GUI thread's busy time against the wall time
// of the same run. Each part runs in a process of its own (one bus per process): without --part the benchmark runs
// itself once per part.
//   - scripted: 10 reports a second. The mount simulator reports its position 5 times a second while it moves (once
//     a second at rest), so 10 a second has to come from a script: the scripted test device plays "Mount Agent" in
//     the process, defines what the real agent defines for a mount with a site and a camera field, and a thread of
//     the benchmark (a bare client of the bus, off the GUI thread) has it report "MOUNT_EQUATORIAL_COORDINATES"
//     every 100 ms: 8 s of slewing (BUSY, the place moving towards a new target), then 7 s of tracking (OK, the
//     place still), over and over, so that the panel speaks each slew's end. Every report also updates
//     "TEST_CONTROL" (the script's answer), which the wrapper delivers to the GUI thread as well: a second update a
//     tick, as the real agent's other relayed properties would be. The goal (busy <= 5 % of the wall time) is this
//     part's.
//   - real: the real mount agent with the mount simulator, gotos between two places near the meridian, each
//     followed by 7 s of tracking, at the rate the simulator reports.
//   In both the application's periodic refresh is played by a timer calling updateMountPosition every 10 s.
//   Busy time: the GUI thread's time handling the events its event loop hands out (timed in QApplication::notify,
//   outermost deliveries), and, beside it, the thread's CPU time (which adds the event loop's own polling).
//   bench_mount_panel [--part scripted|real] [--seconds N]   (N seconds counted, 60 by default)
#include "bench/agents/PanelBenchSupport.h"
#include "bench/libvelnor/BenchSupport.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "bus/VELNORDelegate.h"
#include "contract/AgentNames.h"
#include "panels/mount/MountAgentController.h"
#include "panels/mount/skymap/MapController.h"
#include "ui/PanelWindow.h"

#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>

namespace contract = velnor::contract;

using namespace bench;

namespace {

const QString kMountAgent = QStringLiteral("Mount Agent");
constexpr double kStreamHz = 10;
constexpr int kSlewTicks = 80;  // 8 s of slewing
constexpr int kTrackTicks = 70; // then 7 s of tracking

// What the real agent defines for a mount with a site, a camera field and its commands.
const char *const kMountAgentScript = R"([
  {"define": {"name": "FILTER_MOUNT_LIST", "type": "switch", "state": "ok", "items": [
      {"name": "NONE", "label": "No mount", "on": false}, {"name": "Mount Simulator", "on": true}]}},
  {"define": {"name": "GEOGRAPHIC_COORDINATES", "type": "number", "state": "ok", "items": [
      {"name": "LATITUDE", "value": 48.2}, {"name": "LONGITUDE", "value": 16.37}, {"name": "ELEVATION", "value": 190}]}},
  {"define": {"name": "AGENT_MOUNT_FOV", "type": "number", "state": "ok", "items": [
      {"name": "WIDTH", "value": 1.6}, {"name": "HEIGHT", "value": 1.1}, {"name": "ANGLE", "value": 12}]}},
  {"define": {"name": "MOUNT_ON_COORDINATES_SET", "type": "switch", "state": "ok", "items": [
      {"name": "TRACK", "on": true}, {"name": "SYNC", "on": false}]}},
  {"define": {"name": "MOUNT_TRACKING", "type": "switch", "state": "ok", "items": [
      {"name": "ON", "on": true}, {"name": "OFF", "on": false}]}},
  {"define": {"name": "MOUNT_PARK", "type": "switch", "state": "ok", "items": [
      {"name": "PARKED", "on": false}, {"name": "UNPARKED", "on": true}]}},
  {"define": {"name": "MOUNT_ABORT_MOTION", "type": "switch", "rule": "atmost", "state": "ok", "items": [
      {"name": "ABORT", "on": false}]}},
  {"define": {"name": "MOUNT_SLEW_RATE", "type": "switch", "state": "ok", "items": [
      {"name": "GUIDE", "on": false}, {"name": "CENTERING", "on": true}, {"name": "FIND", "on": false},
      {"name": "MAX", "on": false}]}},
  {"define": {"name": "MOUNT_EQUATORIAL_COORDINATES", "type": "number", "state": "ok", "items": [
      {"name": "RA", "value": 5.5, "min": 0, "max": 24}, {"name": "DEC", "value": 20, "min": -90, "max": 90}]}}
])";

// One position report of tick `tick`: slewing between targets that move round the sky, then tracking on the target.
std::string positionReport(long tick)
{
    const long cycle = tick / (kSlewTicks + kTrackTicks);
    const long within = tick % (kSlewTicks + kTrackTicks);
    const auto target = [](long n) {
        return std::pair<double, double>{std::fmod(5.5 + 1.7 * double(n), 24.0), 20 + 35 * std::sin(0.9 * double(n))};
    };
    const auto [fromRa, fromDec] = target(cycle);
    const auto [toRa, toDec] = target(cycle + 1);
    const bool slewing = within < kSlewTicks;
    const double progress = slewing ? double(within + 1) / kSlewTicks : 1;
    const double ra = fromRa + (toRa - fromRa) * progress, dec = fromDec + (toDec - fromDec) * progress;
    char report[320];
    std::snprintf(report, sizeof report,
                  R"({"update": {"name": "MOUNT_EQUATORIAL_COORDINATES", "state": "%s", "items": [)"
                  R"({"name": "RA", "value": %.6f}, {"name": "DEC", "value": %.6f}]}})",
                  slewing && progress < 1 ? "busy" : "ok", ra, dec);
    return report;
}

// The stream's write of tick `tick` (10 a second, from a WriteStream off the GUI thread): the scripted agent reports
// the position of that tick.
velnor_result reportPosition(velnor_client *client, long tick)
{
    const std::string report = positionReport(tick);
    const char *item = "SCRIPT";
    const char *value = report.c_str();
    return velnor_change_text_property(client, kMountAgent.toUtf8().constData(), "TEST_CONTROL", 1, &item, &value);
}

// Counts the position reports the wrapper hands to its delegates (after the panel).
class PositionCounter : public VELNORDelegate
{
public:
    void propertyChanged(const std::shared_ptr<Property> &property) override
    {
        if (property->name == QLatin1String("MOUNT_EQUATORIAL_COORDINATES") && property->device->name == kMountAgent)
            ++count;
    }
    long count = 0;
};

// The bus, the panel and the sky-map window as the application makes them, shown offscreen, and the counter of the
// position reports after the panel. All live as long as the process.
struct MountRig
{
    VELNOR *bus = nullptr;
    MountAgentController *panel = nullptr;
    MapController *map = nullptr;
    PositionCounter *counter = nullptr;
};

MountRig makeMountRig(const QString &service)
{
    MountRig rig;
    defaults().setObject(QStringLiteral("velnorServiceName"), QStringLiteral("%1-%2").arg(service).arg(::getpid()));
    defaults().setObject(QStringLiteral("useGPU"), false);
    rig.bus = new VELNOR;
    setBenchBus(rig.bus);
    rig.map = new MapController;
    rig.panel = new MountAgentController;
    rig.panel->setMapController(rig.map);
    rig.panel->setVelnor(rig.bus);
    rig.map->setVelnor(rig.bus);
    rig.counter = new PositionCounter;
    rig.bus->addDelegate(rig.counter);
    // Nothing in these runs asks; any sheet or alert would be refused as a user closing it.
    MountAgentController::dialogShown = [](QDialog *dialog) {
        dialog->reject();
    };
    rig.bus->start(true, false);
    rig.map->window->resize(1000, 700);
    rig.map->window->show();
    rig.panel->window->show();
    return rig;
}

// Counts for `seconds` once two seconds have settled, the application's periodic refresh of the position (every
// 10 s by default) running, and prints the busy time against the wall time.
void measure(const MountRig &rig, double seconds, const char *heading)
{
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, [panel = rig.panel] {
        if (panel->agent)
            panel->updateMountPosition();
    });
    refresh.start(10000);
    // The event loop itself waits here (waitUntil polls, which would make the GUI thread busy all the time).
    runEventLoopFor(2);

    const long receivedBefore = rig.counter->count;
    const GuiLoad load = countGuiLoad(seconds);
    const long received = rig.counter->count - receivedBefore;

    std::printf("%s\n", heading);
    std::printf("  position reports handed to the panel: %ld in %.1f s (%.1f a second)\n", received, load.wall,
                double(received) / load.wall);
    printGuiLoad(load, received, "a position report", "  ", "");
}

// ---- the scripted agent at 10 a second ----------------------------------------------------------------------

int runScripted(double seconds)
{
    QTemporaryDir scratch;
    makeBenchBundle(scratch.path(), {.modules = {QStringLiteral("imager_test_device")},
                                     .everyModule = true,
                                     .storageVariable = "XDG_DATA_HOME"});
    qputenv("VELNOR_TEST_DEVICE", kMountAgent.toUtf8());
    defaults().setBool(QStringLiteral("load_imager_test_device"), true);
    const MountRig rig = makeMountRig(QStringLiteral("mount-bench-scripted"));
    MountAgentController &panel = *rig.panel;
    if (!waitUntil([&] { return panel.agent && panel.agent->name == kMountAgent; }) ||
        !busDefined(kMountAgent, QStringLiteral("TEST_CONTROL"))) {
        std::fprintf(stderr, "the scripted agent did not come or was not bound\n");
        return 1;
    }
    const std::shared_ptr<Property> control = busProperty(kMountAgent, QStringLiteral("TEST_CONTROL"));
    const qint64 before = control->seq.load();
    rig.bus->changeTexts(control, {{QStringLiteral("SCRIPT"), QString::fromLatin1(kMountAgentScript)}});
    if (!waitUntil([&] { return control->seq.load() > before; }) || control->state() != VELNOR_STATE_OK ||
        !waitUntil([&] { return panel.position != nullptr; })) {
        std::fprintf(stderr, "the scripted agent did not take its properties\n");
        return 1;
    }

    WriteStream stream("bench mount stream", kStreamHz, reportPosition);
    stream.start();
    const long sentBefore = stream.sent();
    char heading[200];
    std::snprintf(heading, sizeof heading,
                  "Mount panel and sky map shown offscreen, the scripted agent reporting the position at %.0f a "
                  "second (8 s slewing, 7 s tracking, over and over):",
                  kStreamHz);
    measure(rig, seconds, heading);
    std::printf("  position reports sent by the script's client, settling included: %ld\n", stream.sent() - sentBefore);
    stream.stop();
    return 0;
}

// ---- the real agent and the mount simulator -------------------------------------------------------------------

const QString kMountSimulator = QStringLiteral("Mount Simulator");

int runReal(double seconds)
{
    QTemporaryDir scratch;
    makeBenchBundle(scratch.path(),
                    {.modules = {QStringLiteral("velnor_agent_mount"), QStringLiteral("velnor_mount_simulator")}});
    const MountRig rig = makeMountRig(QStringLiteral("mount-bench-real"));
    MountAgentController &panel = *rig.panel;
    const QString mountList = QString::fromLatin1(contract::kMountList);
    if (!waitUntil([&] { return panel.agent && panel.agent->name == kMountAgent; }) || !waitUntil([&] {
            const std::shared_ptr<Property> list = busProperty(kMountAgent, mountList);
            return list && list->itemNames.contains(kMountSimulator);
        }) ||
        !writeSwitch(kMountAgent, mountList, kMountSimulator) ||
        !busDefined(kMountAgent, QStringLiteral("MOUNT_PARK")) ||
        !writeSwitch(kMountAgent, QStringLiteral("MOUNT_PARK"), QStringLiteral("UNPARKED")) ||
        !writeSwitch(kMountAgent, QStringLiteral("MOUNT_ON_COORDINATES_SET"), QStringLiteral("TRACK")) ||
        !busDefined(kMountAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"))) {
        std::fprintf(stderr, "the mount agent did not come, was not bound or did not take the mount simulator\n");
        return 1;
    }
    const QString site = QStringLiteral("GEOGRAPHIC_COORDINATES");
    const double latitude = busNumber(kMountAgent, site, QStringLiteral("LATITUDE"));
    const double longitude = busNumber(kMountAgent, site, QStringLiteral("LONGITUDE"));

    // Slews between two places half an hour either side of the meridian, 10° apart in declination, each followed
    // by 7 s of tracking; checked twice a second (a few property reads on the GUI thread).
    int slews = 0;
    double settledAt = -1;
    QTimer slewer;
    QObject::connect(&slewer, &QTimer::timeout, [&] {
        const std::shared_ptr<Property> coordinates =
                busProperty(kMountAgent, QStringLiteral("MOUNT_EQUATORIAL_COORDINATES"));
        if (!coordinates)
            return;
        const double now = monotonicNow();
        if (coordinates->state() == VELNOR_STATE_BUSY) {
            settledAt = -1;
        } else if (settledAt < 0) {
            settledAt = now;
        } else if (now - settledAt >= 7) {
            const double side = slews % 2 ? -1 : 1;
            const double ra = std::fmod(velnor_lst(0, longitude) + 0.5 * side + 24, 24);
            const double dec = std::clamp(latitude + 5 * side, -60.0, 60.0);
            rig.bus->changeNumbers(coordinates, {{QStringLiteral("RA"), ra}, {QStringLiteral("DEC"), dec}});
            ++slews;
            settledAt = -1;
        }
    });
    slewer.start(500);
    measure(rig, seconds,
            "Mount panel and sky map shown offscreen, the real mount agent relaying the mount simulator's position "
            "(goto between two places, then 7 s tracking, over and over):");
    std::printf("  gotos sent, settling included: %d\n", slews);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 60;
    QString part;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--part"))
            part = QString::fromLatin1(argv[++i]);
    }
    if (seconds <= 0)
        seconds = 60;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (part.isEmpty()) {
        // One process per part: each needs a bus of its own.
        int failed = 0;
        for (const char *each : {"scripted", "real"}) {
            const std::string command =
                    std::string(argv[0]) + " --part " + each + " --seconds " + std::to_string(seconds);
            std::fflush(stdout);
            if (std::system(command.c_str()) != 0)
                ++failed;
        }
        return failed ? 1 : 0;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    BusyApplication app(argc, argv);
    const int result = part == QLatin1String("real") ? runReal(seconds) : runScripted(seconds);
    std::fflush(stdout);
    // The wrapper, the agent and the panel live as long as the process, as in the application.
    std::_Exit(result);
}
