// The imager panel in process (the bus wrapper with a local server, the local imager agent, the camera simulator,
// the panel and its viewer) against peers measured in the same run; prints ratios:
//   - shutter close → picture on screen: the simulator's "SIMULATOR_TRUTH" "EXPOSURE_END" (CLOCK_MONOTONIC) to the
//     first paint of the canvas that shows the new picture, for exposures written to the agent's "CCD_EXPOSURE" in
//     CLIENT upload mode, a 1 MP RAW subframe and the full 6000 x 4000 FITS frame; against a bare client of the
//     camera with BLOBs enabled that decodes the same frame into an `Image` and hands it to the same viewer, to the
//     same paint (the agent has no camera meanwhile, so nothing else takes the frames);
//   - streaming display: pictures painted a second by the panel's viewer during a stream of 1 MP RAW frames against
//     the slower of the frames' arrival rate and the decode + display rate of the same frame's bytes alone (the
//     pictures the panel could show), and shown + dropped = received;
//   - the GUI thread during a full-frame batch (started with the panel's startProcess) of the local agent driving the
//     camera of a velnor-host: the longest gap between two turns of the event loop with the panel saving every frame
//     (`saveImages`, on its file worker) against the same batch with saving off.
// "On screen" is the canvas's paint event with a picture it had not painted before: the viewer's renderingFinished
// comes when the display picture is handed to the canvas, a turn of the event loop before it is painted.
//   bench_imager_panel [--frames N] [--stream-frames N] [--batch-frames N] [--parts 123]
#include "bench/agents/PanelBenchSupport.h"
#include "bench/libvelnor/BenchSupport.h"
#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "bus/VELNORDelegate.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "image/Image.h"
#include "imageview/ClickableView.h"
#include "imageview/YQImageController.h"
#include "panels/imager/YQAgentController.h"
#include "ui/PanelWindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace contract = velnor::contract;

using namespace bench;

namespace {

const QString kPanelAgent = QStringLiteral("Imager Agent");
const QString kPanelCamera = QStringLiteral("Camera Simulator");

// The panel's viewer, counting what the panel does with it: pictures handed over (`setCurrent` with an image, the
// end of showReceivedImage's work), frames refused because the viewer was still busy with one (a failed tryLock:
// the panel drops the frame), and the canvas's paints of a picture it had not painted before, with their times.
class BenchViewer : public YQImageController
{
public:
    BenchViewer() { clickableView()->installEventFilter(this); }
    void setCurrent(std::shared_ptr<Image> image) override
    {
        ++(image ? shows : emptyShows);
        showTimes.push_back(monotonicNow());
        YQImageController::setCurrent(std::move(image));
    }
    bool tryLock() override
    {
        const bool taken = YQImageController::tryLock();
        if (!taken)
            ++refused;
        return taken;
    }
    int paintedSince(size_t from) const { return int(paints.size() - std::min(from, paints.size())); }

    qint64 shows = 0, emptyShows = 0;
    std::vector<double> showTimes; // monotonic times of every setCurrent
    std::atomic<qint64> refused{0};
    std::vector<double> paints; // monotonic times of the paints of new pictures

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == clickableView() && event->type() == QEvent::Paint) {
            const qint64 key = clickableView()->image().cacheKey();
            if (!clickableView()->image().isNull() && key != m_paintedKey) {
                m_paintedKey = key;
                paints.push_back(monotonicNow());
            }
            return false;
        }
        return YQImageController::eventFilter(watched, event);
    }

private:
    qint64 m_paintedKey = 0;
};

// Counts the updates of the bus that end a run or bring a frame, on the GUI thread as the wrapper tells them.
class BenchWatch : public VELNORDelegate
{
public:
    void propertyChanged(const std::shared_ptr<Property> &property) override
    {
        if (property->name == QLatin1String(contract::kStartProcess) &&
            (property->state() == VELNOR_STATE_OK || property->state() == VELNOR_STATE_ALERT))
            ++processEnds;
        if (property->name == QLatin1String("CCD_IMAGE") && property->device->name == kPanelAgent &&
            property->state() == VELNOR_STATE_OK) {
            ++agentFrames;
            frameTimes.push_back(monotonicNow());
        }
    }
    int processEnds = 0;
    int agentFrames = 0;
    std::vector<double> frameTimes;
};

// The frame of `device`: `width` × `height` from the top left, in `format`.
bool shapeFrames(const QString &device, int width, int height, const QString &format)
{
    return writeNumbers(device, QStringLiteral("CCD_FRAME"),
                        {{QStringLiteral("LEFT"), 0},
                         {QStringLiteral("TOP"), 0},
                         {QStringLiteral("WIDTH"), width},
                         {QStringLiteral("HEIGHT"), height}}) &&
           writeSwitch(device, QStringLiteral("CCD_IMAGE_FORMAT"), format);
}

// Shutter close → new picture painted for `frames` exposures of 0.01 s (one more warms up); `expose` starts one
// exposure.
// `arrival` gives the time the newest frame reached the receiver (its bytes, before decoding); shutter close → that
// arrival goes to `arrivals`.
std::vector<double> shutterToScreen(BenchViewer &viewer, const std::function<void()> &expose, int frames,
                                    const std::function<double()> &arrival, std::vector<double> &arrivals)
{
    std::vector<double> latencies;
    for (int i = 0; i < frames + 1; ++i) {
        const double endBefore =
                busNumber(kPanelCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("EXPOSURE_END"));
        const size_t painted = viewer.paints.size();
        expose();
        if (!waitUntil([&] {
                return viewer.paints.size() > painted && busNumber(kPanelCamera, QStringLiteral("SIMULATOR_TRUTH"),
                                                                   QStringLiteral("EXPOSURE_END")) != endBefore;
            })) {
            std::fprintf(stderr, "no picture on screen\n");
            return latencies;
        }
        const double end = busNumber(kPanelCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("EXPOSURE_END"));
        if (i > 0) {
            latencies.push_back(viewer.paints[painted] - end);
            arrivals.push_back(arrival() - end);
        }
        // The exposure over and the viewer idle before the next one.
        waitUntil([&] {
            const std::shared_ptr<Property> exposure = busProperty(kPanelCamera, QStringLiteral("CCD_EXPOSURE"));
            return !viewer.isBusy() && exposure && exposure->state() != VELNOR_STATE_BUSY;
        });
    }
    return latencies;
}

// The longest gap between two turns of the GUI thread's event loop while `action` runs and until `done` holds
// (then a few turns more for the paints it caused), as the viewer's benchmark measures it.
double longestGap(const std::function<void()> &action, const std::function<bool()> &done, double limit = 300)
{
    double longest = 0;
    QElapsedTimer clock;
    qint64 lastTick = 0;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, double(now - lastTick) * 1e-9);
        lastTick = now;
    });
    clock.start();
    probe.start();
    action();
    while (!done() && clock.elapsed() < limit * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    probe.stop();
    return longest;
}

int filesIn(const QString &folder)
{
    return int(QDir(folder).entryList(QDir::Files).size());
}

} // namespace

int main(int argc, char **argv)
{
    int frames = 6;
    int streamFrames = 300;
    int batchFrames = 4;
    QString parts = QStringLiteral("123"); // the measures to run
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames"))
            frames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--stream-frames"))
            streamFrames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--batch-frames"))
            batchFrames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--parts"))
            parts = QString::fromLatin1(argv[++i]);
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir scratch;
    makeBenchBundle(scratch.path(),
                    {.modules = {QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator")}});
    const QString downloads = scratch.filePath(QStringLiteral("downloads"));
    QDir().mkpath(downloads);
    defaults().setObject(QStringLiteral("velnorServiceName"), QStringLiteral("imager-bench-%1").arg(::getpid()));
    defaults().setObject(QStringLiteral("downloadFolder"), downloads);

    // As the application holds them: all live as long as the process.
    auto *bus = new VELNOR;
    setBenchBus(bus);
    auto *watch = new BenchWatch;
    bus->addDelegate(watch);
    auto *viewer = new BenchViewer;
    auto *panel = new YQAgentController;
    panel->imageController = viewer;
    panel->setVelnor(bus);
    panel->window->resize(1200, 800);
    viewer->window()->resize(1400, 900);
    viewer->window()->show();
    bus->start(true, false);

    if (!busDefined(kPanelAgent, QString::fromLatin1(contract::kCcdList)) ||
        !busDefined(kPanelCamera, QStringLiteral("SIMULATOR_CHIP")) ||
        !writeNumbers(kPanelCamera, QStringLiteral("SIMULATOR_CHIP"),
                      {{QStringLiteral("WIDTH"), 6000}, {QStringLiteral("HEIGHT"), 4000}})) {
        std::fprintf(stderr, "the agent or the camera simulator did not come\n");
        return 1;
    }
    // The panel binds the local agent when its "INFO" comes; without the binding unit it is bound here the same way
    // for the dispatcher (the agent's updates) to run.
    if (!waitUntil([&] { return panel->agent != nullptr; }, 5)) {
        std::printf("(the panel did not bind the local agent itself: bound by the benchmark)\n");
        panel->agent = bus->devices.value(kPanelAgent);
    }

    struct Shape
    {
        const char *label;
        int width, height;
        QString format;
        int frames; // exposures per run: the small frames vary more and cost little
    };
    const std::vector<Shape> shapes{
            {"1 MP RAW subframe", 1000, 1000, QStringLiteral("RAW"), 2 * frames},
            {"full frame FITS 6000 x 4000", 6000, 4000, QStringLiteral("FITS"), std::max(2, frames / 2)}};

    // ---- 1. Shutter close to picture on screen --------------------------------------------------------------------
    // The peer runs while the agent has no camera (the camera's frames go to the peer client alone), before and after
    // the panel's runs; its latencies of both runs are pooled.
    std::vector<std::vector<double>> peerLatency(shapes.size()), peerArrival(shapes.size());
    const auto peerRun = [&] {
        // Connected as the agent connects the camera it chooses.
        writeSwitch(kPanelCamera, QStringLiteral("CONNECTION"), QStringLiteral("CONNECTED"));
        CameraPeer peer(kPanelCamera, "bench panel peer", *viewer, PeerShowing::Decoded);
        if (!waitUntil([&] { return peer.hasImage(); }) || !peer.blobs(true)) {
            std::fprintf(stderr, "the peer client did not get the camera's image property\n");
            return false;
        }
        panel->imageController = nullptr; // the viewer is the peer's alone meanwhile
        for (size_t i = 0; i < shapes.size(); ++i) {
            shapeFrames(kPanelCamera, shapes[i].width, shapes[i].height, shapes[i].format);
            const std::vector<double> seen = shutterToScreen(
                    *viewer, [&] { peer.expose(0.01); }, shapes[i].frames, [&] { return peer.lastArrival.load(); },
                    peerArrival[i]);
            peerLatency[i].insert(peerLatency[i].end(), seen.begin(), seen.end());
        }
        peer.blobs(false);
        waitUntil([&] { return !viewer->isBusy(); });
        panel->imageController = viewer;
        return true;
    };
    const auto chooseCamera = [&](const QString &camera) {
        if (!writeSwitch(kPanelAgent, QString::fromLatin1(contract::kCcdList), camera) ||
            !busDefined(kPanelAgent, QStringLiteral("CCD_IMAGE")) ||
            !busDefined(kPanelAgent, QStringLiteral("CCD_EXPOSURE")) ||
            !writeSwitch(kPanelAgent, QStringLiteral("CCD_UPLOAD_MODE"), QStringLiteral("CLIENT"))) {
            std::fprintf(stderr, "the agent did not take %s\n", qPrintable(camera));
            return false;
        }
        bus->enableBLOB(busProperty(kPanelAgent, QStringLiteral("CCD_IMAGE")), true);
        return true;
    };
    if (parts.contains(QLatin1Char('1'))) {
        // Blocks in turn, peer first and last, so that a change of the machine's load falls on both sides.
        std::vector<std::vector<double>> panelLatency(shapes.size()), panelArrival(shapes.size());
        if (!peerRun())
            return 1;
        for (int round = 0; round < 2; ++round) {
            if (!chooseCamera(kPanelCamera))
                return 1;
            for (size_t i = 0; i < shapes.size(); ++i) {
                shapeFrames(kPanelAgent, shapes[i].width, shapes[i].height, shapes[i].format);
                const std::vector<double> seen = shutterToScreen(
                        *viewer,
                        [&] {
                            bus->changeNumbers(busProperty(kPanelAgent, QStringLiteral("CCD_EXPOSURE")),
                                               {{QStringLiteral("EXPOSURE"), 0.01}});
                        },
                        shapes[i].frames, [&] { return watch->frameTimes.empty() ? 0.0 : watch->frameTimes.back(); },
                        panelArrival[i]);
                panelLatency[i].insert(panelLatency[i].end(), seen.begin(), seen.end());
            }
            if (!writeSwitch(kPanelAgent, QString::fromLatin1(contract::kCcdList), QStringLiteral("NONE")) ||
                !peerRun())
                return 1;
        }
        std::printf("Shutter close to picture on screen (medians of %zu and %zu exposures of 0.01 s; CLIENT upload "
                    "mode; 3 peer blocks around 2 panel blocks, pooled):\n",
                    panelLatency[0].size(), panelLatency[1].size());
        for (size_t i = 0; i < shapes.size(); ++i) {
            const double through = medianOf(panelLatency[i]), peer = medianOf(peerLatency[i]);
            std::printf("  %s:\n", shapes[i].label);
            printTime("    the panel, exposure written to the agent", through);
            printTime("    a client of the camera, decode and the same viewer", peer);
            printTime("    of that, shutter close to the bytes at the panel", medianOf(panelArrival[i]));
            printTime("    of that, shutter close to the bytes at the client", medianOf(peerArrival[i]));
            printRatio((std::string("    panel / bare client, ") + shapes[i].label).c_str(), through / peer, "<=", 1.3);
        }
    }
    if (!chooseCamera(kPanelCamera))
        return 1;

    // ---- 2. Streaming display -------------------------------------------------------------------------------------
    if (parts.contains(QLatin1Char('2'))) {
        shapeFrames(kPanelAgent, 1000, 1000, QStringLiteral("RAW"));
        waitUntil([&] { return !viewer->isBusy(); });
        const qint64 showsBefore = viewer->shows, emptyBefore = viewer->emptyShows;
        const size_t showTimesBefore = viewer->showTimes.size();
        const qint64 refusedBefore = viewer->refused;
        const int framesBefore = watch->agentFrames;
        const size_t paintedBefore = viewer->paints.size();
        panel->fpsStart = 0;
        panel->fpsCount = 0;
        bus->changeNumbers(busProperty(kPanelAgent, QStringLiteral("CCD_STREAMING")),
                           {{QStringLiteral("EXPOSURE"), 0.001}, {QStringLiteral("COUNT"), double(streamFrames)}});
        const auto streaming = [] {
            const std::shared_ptr<Property> stream = busProperty(kPanelAgent, QStringLiteral("CCD_STREAMING"));
            return stream && stream->state() == VELNOR_STATE_BUSY;
        };
        waitUntil(streaming, 10);
        waitUntil([&] { return !streaming(); }, 120);
        // Every frame received is shown or dropped: the last ones may still be decoding.
        waitUntil(
                [&] {
                    return viewer->shows + viewer->emptyShows - showsBefore - emptyBefore + viewer->refused -
                                           refusedBefore >=
                                   panel->fpsCount + 1 &&
                           !viewer->isBusy();
                },
                10);
        const int painted = viewer->paintedSince(paintedBefore);
        const double first = painted > 0 ? viewer->paints[paintedBefore] : 0;
        const double last = painted > 0 ? viewer->paints.back() : 0;
        const double shownRate = painted > 1 && last > first ? (painted - 1) / (last - first) : 0;
        // Shown: every frame showReceivedImage handed to the viewer, with or without a decoded image.
        const qint64 shownEmpty = viewer->emptyShows - emptyBefore;
        const qint64 shown = viewer->shows - showsBefore + shownEmpty;
        const double handedRate =
                shown > 1 ? (shown - 1) / (viewer->showTimes.back() - viewer->showTimes[showTimesBefore]) : 0;
        const int arrived = watch->agentFrames - framesBefore;
        const double arrivedRate =
                arrived > 1 ? (arrived - 1) / (watch->frameTimes.back() - watch->frameTimes[size_t(framesBefore)]) : 0;
        const qint64 dropped = viewer->refused - refusedBefore;
        const qint64 received = panel->fpsStart > 0 ? panel->fpsCount + 1 : 0;

        // The same frame's bytes decoded and shown alone, one after the other, as fast as the viewer takes them.
        const std::shared_ptr<Property> image = busProperty(kPanelAgent, QStringLiteral("CCD_IMAGE"));
        const std::shared_ptr<BLOBItem> blob = image ? image->item<BLOBItem>(QStringLiteral("IMAGE")) : nullptr;
        const std::optional<QByteArray> bytes = blob ? blob->data() : std::nullopt;
        const QString format = blob ? blob->format() : QString();
        panel->imageController = nullptr;
        double isolatedRate = 0;
        if (bytes) {
            const int replays = std::max(30, std::min(painted, 200));
            const size_t from = viewer->paints.size();
            for (int i = 0; i < replays; ++i) {
                const size_t before = viewer->paints.size();
                asyncGlobal([viewer, data = *bytes, format] {
                    auto decoded = std::make_shared<Image>(data, format);
                    asyncMain([viewer, decoded] { viewer->setCurrent(decoded); });
                });
                waitUntil([&] { return viewer->paints.size() > before; });
            }
            const int done = viewer->paintedSince(from);
            if (done > 1)
                isolatedRate = (done - 1) / (viewer->paints.back() - viewer->paints[from]);
        }
        panel->imageController = viewer;
        std::printf("Streaming preview, 1 MP RAW frames of 1 ms (%d frames asked):\n", streamFrames);
        std::printf("  %-58s %8.1f frames/s\n", "frames arriving at the panel", arrivedRate);
        std::printf("  %-58s %8.1f pictures/s\n", "pictures handed to the viewer (setCurrent)", handedRate);
        std::printf("  %-58s %8.1f pictures/s\n", "the panel's viewer during the stream, painted", shownRate);
        std::printf("  %-58s %8.1f pictures/s\n", "the same frame decoded and shown alone", isolatedRate);
        std::printf("  frames received %lld (agent updates seen %d), shown %lld + dropped %lld = %lld: %s%s\n",
                    (long long)received, watch->agentFrames - framesBefore, (long long)shown, (long long)dropped,
                    (long long)(shown + dropped), shown + dropped == received ? "equal" : "NOT equal",
                    shownEmpty ? qPrintable(QStringLiteral(" (%1 of them decoded to no image)").arg(shownEmpty)) : "");
        // The viewer cannot show more pictures than arrive: what it could show is the slower of the stream and
        // decoding and showing alone. When the camera's stream is the slower side, the camera is what limits the
        // screen, and the panel is judged by the share of that rate it shows.
        const bool streamIsSlower = arrivedRate < isolatedRate;
        std::printf("  %-58s %s\n", "the slower side", streamIsSlower ? "the stream" : "decoding and showing");
        printRatio("  streaming pictures on screen / min(arriving, decode + display alone)",
                   shownRate / std::min(arrivedRate, isolatedRate), ">=", 0.9);
        std::printf("  %-58s %8.2fx  (information)\n", "pictures on screen / decode + display alone",
                    shownRate / isolatedRate);
    }

    // ---- 3. The GUI thread during a full-frame batch saved by the panel ---------------------------------------------
    if (parts.contains(QLatin1Char('3'))) {
        velnortools::HostProcess host(buildPath("bin/velnor-host"), {"--module", "velnor_ccd_simulator"},
                                      {"VELNOR_CACHE_BASE=" + scratch.filePath(QStringLiteral("host")).toStdString()});
        if (host.port() <= 0) {
            std::fprintf(stderr, "no velnor-host\n");
            return 1;
        }
        bus->connectServer(QStringLiteral("127.0.0.1"), host.port());
        const QString remoteCamera = kPanelCamera + QStringLiteral(" @ 127.0.0.1:%1").arg(host.port());
        if (!waitUntil([&] {
                const std::shared_ptr<Property> list =
                        busProperty(kPanelAgent, QString::fromLatin1(contract::kCcdList));
                return list && list->itemNames.contains(remoteCamera);
            }) ||
            !writeSwitch(kPanelAgent, QString::fromLatin1(contract::kCcdList), remoteCamera) ||
            !busDefined(remoteCamera, QStringLiteral("CCD_FRAME")) || !waitUntil([&] {
                return busNumber(kPanelAgent, QStringLiteral("CCD_FRAME"), QStringLiteral("WIDTH")) ==
                       busNumber(remoteCamera, QStringLiteral("CCD_FRAME"), QStringLiteral("WIDTH"));
            })) {
            std::fprintf(stderr, "the agent did not take the remote camera\n");
            if (const auto list = busProperty(kPanelAgent, QString::fromLatin1(contract::kCcdList)))
                std::fprintf(stderr, "offered: %s\n", qPrintable(list->itemNames.join(QLatin1Char('|'))));
            std::fprintf(stderr, "remote image %d, agent frame %g camera frame %g\n",
                         busProperty(remoteCamera, QStringLiteral("CCD_IMAGE")) != nullptr,
                         busNumber(kPanelAgent, QStringLiteral("CCD_FRAME"), QStringLiteral("WIDTH")),
                         busNumber(remoteCamera, QStringLiteral("CCD_FRAME"), QStringLiteral("WIDTH")));
            return 1;
        }
        writeNumbers(remoteCamera, QStringLiteral("SIMULATOR_CHIP"),
                     {{QStringLiteral("WIDTH"), 6000}, {QStringLiteral("HEIGHT"), 4000}});
        shapeFrames(kPanelAgent, 6000, 4000, QStringLiteral("FITS"));
        writeSwitch(kPanelAgent, QStringLiteral("CCD_UPLOAD_MODE"), QStringLiteral("CLIENT"));
        bus->enableBLOB(busProperty(kPanelAgent, QStringLiteral("CCD_IMAGE")), true);
        writeNumbers(kPanelAgent, QString::fromLatin1(contract::kImagerBatch), {{QStringLiteral("EXPOSURE"), 0.01}});
        writeNumbers(kPanelAgent, QString::fromLatin1(contract::kImagerBatch), {{QStringLiteral("DELAY"), 0}});
        writeNumbers(kPanelAgent, QString::fromLatin1(contract::kImagerBatch),
                     {{QStringLiteral("COUNT"), batchFrames}});
        // One batch: the longest gap from its start to its end and the files the panel wrote.
        int framesShown = 0;
        // The folder sheet the panel opens at the start of a local agent's batch is answered with the downloads
        // folder, as a user confirming it would.
        ImagerAgentController::dialogShown = chooseFolder(downloads);
        // Both batches start as the panel's batch button does (the panel prepares the agent, turns saving on for a
        // camera of another server and starts it); the unsaved one has saving turned off again before any frame.
        const auto batch = [&](bool save, int *written) {
            const qint64 showsBefore = viewer->shows;
            const int before = filesIn(downloads);
            const int ends = watch->processEnds;
            const double gap = longestGap(
                    [&] {
                        panel->startProcess(panel->agent, false, false);
                        if (!save)
                            panel->saveImages = false;
                    },
                    [&] { return watch->processEnds > ends && !viewer->isBusy(); });
            if (save) { // the file worker finishes the last frames after the batch's end: until all or 2 s quiet
                int count = filesIn(downloads);
                QElapsedTimer quiet;
                quiet.start();
                waitUntil([&] {
                    const int now = filesIn(downloads);
                    if (now != count) {
                        count = now;
                        quiet.restart();
                    }
                    return now - before >= batchFrames || quiet.elapsed() > 2000;
                });
            }
            *written = filesIn(downloads) - before;
            framesShown += int(viewer->shows - showsBefore);
            panel->saveImages = false;
            return gap;
        };
        int written = 0, unsaved = 0;
        batch(false, &unsaved); // warms up: the first frames of a new size
        double gapOff = 0, gapOn = 0;
        constexpr int kBatchRounds = 3;
        for (int run = 0; run < kBatchRounds; ++run) {
            int none = 0, some = 0;
            gapOff = std::max(gapOff, batch(false, &none));
            gapOn = std::max(gapOn, batch(true, &some));
            written += some;
        }
        std::printf("GUI thread during a full-frame batch of %d frames, local agent, camera on velnor-host "
                    "(longest of %d batches each):\n",
                    batchFrames, kBatchRounds);
        printTime("  longest event-loop gap, saving off", gapOff);
        printTime("  longest event-loop gap, saveImages on", gapOn);
        std::printf("  frames the panel showed: %d of %d; files it wrote: %d of %d\n", framesShown,
                    (2 * kBatchRounds + 1) * batchFrames, written, kBatchRounds * batchFrames);
        printRatio("  longest gap, saving / not saving", gapOn / gapOff, "<=", 1.2);
    }
    std::fflush(stdout);
    // The wrapper, the agent and the panel live as long as the process, as in the application: the process ends
    // without taking them down.
    scratch.remove();
    std::_Exit(0);
}
