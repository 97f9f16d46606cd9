// The guider panel in process (the bus wrapper with a local server, the panel and its viewer) against peers measured
// in the same run; prints ratios. Each part runs in a process of its own (one bus per process): without --part the
// benchmark runs itself once per part.
//   - stats: 1,000 statistics updates at 50 a second from the scripted device playing "Guider Agent", recorded to a
//     guiding record: the rows in the file against the complete samples the panel received (none lost or doubled),
//     and the GUI thread's time in the panel per update against the same run with recording off. The time is taken
//     between two delegates of the bus, one before and one after the panel, which the wrapper calls in turn for
//     each update on the GUI thread.
//   - frames: guide frame to picture: the guide camera simulator's "SIMULATOR_TRUTH" "EXPOSURE_END" (CLOCK_MONOTONIC)
//     to the first paint of the viewer's canvas showing the frame, with the real guider agent previewing, against a
//     bare client of the camera that receives the same frames' bytes, decodes them and hands them to the same viewer
//     (the agent has no camera meanwhile).
//   bench_guider_panel [--part stats|frames] [--updates N] [--frames N]
#include "bench/agents/PanelBenchSupport.h"
#include "bench/libvelnor/BenchSupport.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "bus/VELNORDelegate.h"
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"
#include "panels/guider/GuiderAgentController.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

namespace contract = velnor::contract;

using namespace bench;

namespace {

const QString kGuiderAgent = QStringLiteral("Guider Agent");
const QString kGuideCamera = QStringLiteral("Guide Camera Simulator");

double guiderMean(const std::vector<double> &values)
{
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

// The bus, the panel and its viewer as the application makes them; `before` and `after` (may be null) are delegates
// of the bus around the panel.
struct GuiderRig
{
    VELNOR *bus = nullptr;
    GuiderAgentController *panel = nullptr;
    ImageController *viewer = nullptr;
};

GuiderRig makeGuiderRig(const QString &service, VELNORDelegate *before, VELNORDelegate *after, ImageController *viewer)
{
    GuiderRig rig;
    defaults().setObject(QStringLiteral("velnorServiceName"), QStringLiteral("%1-%2").arg(service).arg(::getpid()));
    defaults().setObject(QStringLiteral("useGPU"), false);
    // As the application holds them: all live as long as the process.
    rig.bus = new VELNOR;
    setBenchBus(rig.bus);
    if (before)
        rig.bus->addDelegate(before);
    rig.panel = new GuiderAgentController;
    rig.panel->setVelnor(rig.bus);
    if (after)
        rig.bus->addDelegate(after);
    rig.viewer = viewer;
    if (viewer)
        rig.panel->setImageController(viewer);
    rig.bus->start(true, false);
    return rig;
}

// ---- statistics ------------------------------------------------------------------------------------------------

// Notes when the wrapper starts handing an update of the scripted agent's statistics to its delegates (before the
// panel) and when the panel is done with it (after).
class StatsClock : public VELNORDelegate
{
public:
    explicit StatsClock(std::vector<double> &times)
        : m_times(times)
    {}
    void propertyChanged(const std::shared_ptr<Property> &property) override
    {
        if (property->name == QLatin1String(contract::kGuiderStats) && property->device->name == kGuiderAgent)
            m_times.push_back(monotonicNow());
    }

private:
    std::vector<double> &m_times;
};

// Sends a script to the scripted device and waits for its answer.
bool statsScript(const QString &json)
{
    if (!busDefined(kGuiderAgent, QStringLiteral("TEST_CONTROL")))
        return false;
    const std::shared_ptr<Property> control = busProperty(kGuiderAgent, QStringLiteral("TEST_CONTROL"));
    const qint64 before = control->seq.load();
    benchBus()->changeTexts(control, {{QStringLiteral("SCRIPT"), json}});
    return waitUntil([&] { return control->seq.load() > before; }) && control->state() == VELNOR_STATE_OK;
}

// One statistics update of a guiding run: frame `frame` (≥ 2: the first frame of a run resets the graphs), drifts
// that wander.
QString statsUpdate(int frame)
{
    const double t = frame * 0.37;
    return QStringLiteral(
                   R"({"update": {"name": "AGENT_GUIDER_STATS", "state": "ok", "items": [)"
                   R"({"name": "FRAME", "value": %1}, {"name": "PHASE", "value": 0},)"
                   R"({"name": "DRIFT_X", "value": %2}, {"name": "DRIFT_Y", "value": %3},)"
                   R"({"name": "DRIFT_RA", "value": %4}, {"name": "DRIFT_DEC", "value": %5},)"
                   R"({"name": "CORR_RA", "value": %6}, {"name": "CORR_DEC", "value": %7},)"
                   R"({"name": "RMSE_RA", "value": 0.31}, {"name": "RMSE_DEC", "value": 0.27},)"
                   R"({"name": "SNR", "value": %8}, {"name": "DELAY", "value": 0}, {"name": "DITHERING", "value": 0}]}})")
            .arg(frame)
            .arg(0.4 * std::sin(t), 0, 'f', 4)
            .arg(0.3 * std::cos(t), 0, 'f', 4)
            .arg(0.35 * std::sin(t + 0.5), 0, 'f', 4)
            .arg(0.25 * std::cos(t + 0.5), 0, 'f', 4)
            .arg(std::round(120 * std::sin(t)))
            .arg(std::round(-80 * std::cos(t)))
            .arg(40 + frame % 7);
}

const char *const kStatsAgentScript = R"([
  {"define": {"name": "AGENT_START_PROCESS", "type": "switch", "state": "busy", "items": [
      {"name": "PREVIEW", "on": false}, {"name": "CALIBRATION", "on": false},
      {"name": "CALIBRATION_AND_GUIDING", "on": false}, {"name": "GUIDING", "on": true}]}},
  {"define": {"name": "AGENT_GUIDER_SETTINGS", "type": "number", "state": "ok", "items": [
      {"name": "EXPOSURE", "value": 1, "min": 0, "max": 120, "step": 0.01},
      {"name": "DELAY", "value": 0, "min": 0, "max": 120, "step": 1}]}},
  {"define": {"name": "AGENT_GUIDER_STATS", "type": "number", "perm": "ro", "state": "ok", "items": [
      {"name": "FRAME", "value": 0}, {"name": "PHASE", "value": 0},
      {"name": "DRIFT_X", "value": 0}, {"name": "DRIFT_Y", "value": 0},
      {"name": "DRIFT_RA", "value": 0}, {"name": "DRIFT_DEC", "value": 0},
      {"name": "CORR_RA", "value": 0}, {"name": "CORR_DEC", "value": 0},
      {"name": "RMSE_RA", "value": 0}, {"name": "RMSE_DEC", "value": 0},
      {"name": "SNR", "value": 0}, {"name": "DELAY", "value": 0}, {"name": "DITHERING", "value": 0}]}}
])";

int runStats(int updates)
{
    QTemporaryDir scratch;
    makeBenchBundle(scratch.path(), {.modules = {QStringLiteral("imager_test_device")},
                                     .everyModule = true,
                                     .storageVariable = "XDG_DATA_HOME"});
    qputenv("VELNOR_TEST_DEVICE", kGuiderAgent.toUtf8());
    defaults().setBool(QStringLiteral("load_imager_test_device"), true);
    const QString records = scratch.filePath(QStringLiteral("records"));
    QDir().mkpath(records);
    std::vector<double> begun, ended;
    auto *before = new StatsClock(begun);
    auto *after = new StatsClock(ended);
    const GuiderRig rig = makeGuiderRig(QStringLiteral("guider-bench-stats"), before, after, nullptr);
    GuiderAgentController &panel = *rig.panel;
    if (!waitUntil([&] { return panel.agent && panel.agent->name == kGuiderAgent; }) ||
        !statsScript(QString::fromLatin1(kStatsAgentScript)) || !waitUntil([&] { return panel.processInProgress; })) {
        std::fprintf(stderr, "the scripted agent did not come or was not bound\n");
        return 1;
    }
    // The folder sheet of the record is answered with the records folder, as a user choosing it would.
    GuiderAgentController::dialogShown = chooseFolder(records);

    int frame = 2;
    // One run: `count` updates sent at 50 a second; the panel's time per update and the updates it received.
    const auto run = [&](int count, std::vector<double> &perUpdate) {
        begun.clear();
        ended.clear();
        int sent = 0;
        QTimer pace;
        pace.setTimerType(Qt::PreciseTimer);
        pace.setInterval(20);
        const std::shared_ptr<Property> control = busProperty(kGuiderAgent, QStringLiteral("TEST_CONTROL"));
        QObject::connect(&pace, &QTimer::timeout, [&] {
            if (sent < count) {
                benchBus()->changeTexts(control, {{QStringLiteral("SCRIPT"), statsUpdate(frame++)}});
                ++sent;
            }
        });
        pace.start();
        // Until every update sent has been handed over, or nothing came for 5 s.
        size_t seen = 0;
        QElapsedTimer quiet;
        quiet.start();
        waitUntil(
                [&] {
                    if (ended.size() != seen) {
                        seen = ended.size();
                        quiet.restart();
                    }
                    return (sent == count && ended.size() >= size_t(count)) || quiet.elapsed() > 5000;
                },
                count / 50.0 + 60);
        pace.stop();
        for (size_t i = 0; i < std::min(begun.size(), ended.size()); ++i)
            perUpdate.push_back(ended[i] - begun[i]);
        return int(ended.size());
    };

    run(50, *new std::vector<double>); // warms up
    std::vector<double> off, on;
    const int receivedOff = run(updates, off);
    panel.recordAction();
    if (!waitUntil([&] { return panel.recording(); }, 10)) {
        std::fprintf(stderr, "the record did not start\n");
        return 1;
    }
    const int receivedOn = run(updates, on);
    panel.closeRecord();
    const QStringList files = QDir(records).entryList({QStringLiteral("*.csv")}, QDir::Files);
    qsizetype rows = -1;
    if (files.size() == 1) {
        QFile file(QDir(records).filePath(files.first()));
        if (file.open(QIODevice::ReadOnly))
            rows = file.readAll().count('\n') - 1; // less the header
    }

    std::printf("Guiding statistics, %d updates at 50 a second from the scripted agent, each a complete sample:\n",
                updates);
    std::printf("  received by the panel: %d with recording off, %d with recording on\n", receivedOff, receivedOn);
    std::printf("  rows in the record: %lld of %d complete samples received: %s\n", (long long)rows, receivedOn,
                rows == receivedOn ? "equal (none lost or doubled)" : "NOT equal");
    printTime("  GUI thread per update, recording off (mean)", guiderMean(off));
    printTime("  GUI thread per update, recording on (mean)", guiderMean(on));
    printTime("  GUI thread per update, recording off (median)", medianOf(off));
    printTime("  GUI thread per update, recording on (median)", medianOf(on));
    printRatio("  GUI thread per update, recording on / off", guiderMean(on) / guiderMean(off), "<=", 1.5);
    std::fflush(stdout);
    return rows == receivedOn && receivedOn == updates ? 0 : 2;
}

// ---- guide frames -------------------------------------------------------------------------------------------

double exposureEnd()
{
    return busNumber(kGuideCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("EXPOSURE_END"));
}

// The guider viewer, noting the canvas's paints of a picture it had not painted before.
class FramesViewer : public ImageController
{
public:
    FramesViewer() { clickableView()->installEventFilter(this); }
    std::vector<double> paints; // monotonic times
    std::vector<double> ends;   // the camera's last shutter close at each paint

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == clickableView() && event->type() == QEvent::Paint) {
            const qint64 key = clickableView()->image().cacheKey();
            if (!clickableView()->image().isNull() && key != m_paintedKey) {
                m_paintedKey = key;
                paints.push_back(monotonicNow());
                ends.push_back(exposureEnd());
            }
            return false;
        }
        return ImageController::eventFilter(watched, event);
    }

private:
    qint64 m_paintedKey = 0;
};

// Shutter close to picture for the paints from `from` on, the first `skip` left out (the first frames of a new
// receiver).
std::vector<double> framesLatencies(const FramesViewer &viewer, size_t from, size_t skip)
{
    std::vector<double> latencies;
    for (size_t i = from + skip; i < viewer.paints.size(); ++i)
        if (viewer.ends[i] > 0)
            latencies.push_back(viewer.paints[i] - viewer.ends[i]);
    return latencies;
}

int runFrames(int frames)
{
    QTemporaryDir scratch;
    makeBenchBundle(scratch.path(),
                    {.modules = {QStringLiteral("velnor_agent_guider"), QStringLiteral("velnor_ccd_simulator")},
                     .everyModule = true,
                     .storageVariable = "XDG_DATA_HOME"});
    auto *viewer = new FramesViewer;
    const GuiderRig rig = makeGuiderRig(QStringLiteral("guider-bench-frames"), nullptr, nullptr, viewer);
    GuiderAgentController &panel = *rig.panel;
    viewer->window()->resize(1400, 900);
    viewer->window()->show();
    if (!waitUntil([&] { return panel.agent && panel.agent->name == kGuiderAgent; }) ||
        !writeSwitch(kGuideCamera, QStringLiteral("CONNECTION"), QStringLiteral("CONNECTED"))) {
        std::fprintf(stderr, "the guider agent or the guide camera did not come\n");
        return 1;
    }
    constexpr double kExposure = 0.5; // longer than a frame's way to the screen: each paint follows its own shutter
    const auto chooseCamera = [&](const QString &camera) {
        return waitUntil([&] {
                   const std::shared_ptr<Property> list =
                           busProperty(kGuiderAgent, QString::fromLatin1(contract::kCcdList));
                   return list && list->itemNames.contains(camera);
               }) &&
               writeSwitch(kGuiderAgent, QString::fromLatin1(contract::kCcdList), camera);
    };
    std::vector<double> panelLatency, peerLatency;

    // The panel: the agent previews the guide camera; every frame it publishes goes to the panel's viewer.
    const auto panelRun = [&] {
        if (!chooseCamera(kGuideCamera) || !busDefined(kGuiderAgent, QStringLiteral("CCD_IMAGE")) ||
            !writeNumbers(kGuiderAgent, QString::fromLatin1(contract::kGuiderSettings),
                          {{QStringLiteral("EXPOSURE"), kExposure}})) {
            std::fprintf(stderr, "the agent did not take the guide camera\n");
            return false;
        }
        rig.bus->enableBLOB(busProperty(kGuiderAgent, QStringLiteral("CCD_IMAGE")), true);
        const size_t from = viewer->paints.size();
        if (!writeSwitch(kGuiderAgent, QString::fromLatin1(contract::kStartProcess), QStringLiteral("PREVIEW")) ||
            !waitUntil([&] { return viewer->paints.size() >= from + size_t(frames) + 2; }, frames * 10 + 60)) {
            std::fprintf(stderr, "the panel showed %zu frames\n", viewer->paints.size() - from);
            return false;
        }
        const std::vector<double> seen = framesLatencies(*viewer, from, 2);
        panelLatency.insert(panelLatency.end(), seen.begin(), seen.end());
        benchBus()->changeSwitch(busProperty(kGuiderAgent, QString::fromLatin1(contract::kAbortProcess)),
                                 QStringLiteral("ABORT"), true);
        waitUntil([&] {
            const std::shared_ptr<Property> process =
                    busProperty(kGuiderAgent, QString::fromLatin1(contract::kStartProcess));
            return process && process->state() != VELNOR_STATE_BUSY && !viewer->isBusy();
        });
        return writeSwitch(kGuiderAgent, QString::fromLatin1(contract::kCcdList), QStringLiteral("NONE"));
    };
    // The peer: the agent has no camera; a bare client exposes the camera and shows its frames in the same viewer.
    const auto peerRun = [&] {
        CameraPeer peer(kGuideCamera, "bench guider peer", *viewer, PeerShowing::DecodedUnderLock);
        if (!waitUntil([&] { return peer.hasImage(); }) || !peer.blobs(true)) {
            std::fprintf(stderr, "the peer client did not get the camera's image property\n");
            return false;
        }
        panel.imageController = nullptr; // the viewer is the peer's alone meanwhile
        const size_t from = viewer->paints.size();
        for (int i = 0; i < frames + 2; ++i) {
            const size_t painted = viewer->paints.size();
            peer.expose(kExposure);
            if (!waitUntil([&] { return viewer->paints.size() > painted; }, 30)) {
                std::fprintf(stderr, "no picture from the peer\n");
                return false;
            }
            waitUntil([&] {
                const std::shared_ptr<Property> exposure = busProperty(kGuideCamera, QStringLiteral("CCD_EXPOSURE"));
                return !viewer->isBusy() && exposure && exposure->state() != VELNOR_STATE_BUSY;
            });
        }
        const std::vector<double> seen = framesLatencies(*viewer, from, 2);
        peerLatency.insert(peerLatency.end(), seen.begin(), seen.end());
        peer.blobs(false);
        waitUntil([&] { return !viewer->isBusy(); });
        panel.imageController = viewer;
        return true;
    };
    // Blocks in turn, peer first and last, so that a change of the machine's load falls on both sides.
    if (!peerRun() || !panelRun() || !peerRun() || !panelRun() || !peerRun())
        return 1;
    const double width = busNumber(kGuideCamera, QStringLiteral("CCD_FRAME"), QStringLiteral("WIDTH"));
    const double height = busNumber(kGuideCamera, QStringLiteral("CCD_FRAME"), QStringLiteral("HEIGHT"));
    std::printf("Guide frame to picture (%.0f x %.0f, medians of %zu and %zu frames; 3 peer blocks around 2 panel "
                "blocks, pooled):\n",
                width, height, panelLatency.size(), peerLatency.size());
    printTime("  the panel, the agent previewing", medianOf(panelLatency));
    printTime("  a client of the camera, decode and the same viewer", medianOf(peerLatency));
    printRatio("  panel / bare client, shutter close to picture", medianOf(panelLatency) / medianOf(peerLatency),
               "<=", 1.3);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QString part;
    int updates = 1000;
    int frames = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--part"))
            part = QString::fromLatin1(argv[++i]);
        else if (!std::strcmp(argv[i], "--updates"))
            updates = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--frames"))
            frames = std::atoi(argv[++i]);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (part.isEmpty()) {
        // One process per part: each needs a bus of its own.
        int failed = 0;
        for (const char *each : {"stats", "frames"}) {
            const std::string command = std::string(argv[0]) + " --part " + each + " --updates " +
                                        std::to_string(updates) + " --frames " + std::to_string(frames);
            std::fflush(stdout);
            if (std::system(command.c_str()) != 0)
                ++failed;
        }
        return failed ? 1 : 0;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int result = part == QLatin1String("stats") ? runStats(updates) : runFrames(frames);
    std::fflush(stdout);
    // The wrapper, the agents and the panel live as long as the process, as in the application.
    std::_Exit(result);
}
