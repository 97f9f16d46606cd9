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
#include "agents/guider/GuiderAgentController.h"
#include "bench/libvelnor/BenchSupport.h"
#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "bus/VELNORDelegate.h"
#include "image/Image.h"
#include "imageview/ClickableView.h"
#include "imageview/ImageController.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

const QString kGuiderAgent = QStringLiteral("Guider Agent");
const QString kGuideCamera = QStringLiteral("Guide Camera Simulator");

// The simulator's clock: CLOCK_MONOTONIC in seconds.
double guiderMonotonic()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double guiderMedian(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double guiderMean(const std::vector<double> &values)
{
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

VELNOR *theGuiderBus = nullptr;

bool guiderWait(const std::function<bool()> &condition, double seconds = 60)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > seconds * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

std::shared_ptr<Property> guiderProperty(const QString &device, const QString &name)
{
    const std::shared_ptr<Device> found = theGuiderBus->devices.value(device);
    return found ? found->properties.value(name) : nullptr;
}

double guiderNumber(const QString &device, const QString &property, const QString &item)
{
    const std::shared_ptr<Property> p = guiderProperty(device, property);
    const std::shared_ptr<NumberItem> n = p ? p->item<NumberItem>(item) : nullptr;
    return n ? n->value() : -1;
}

bool guiderDefined(const QString &device, const QString &property, double seconds = 60)
{
    return guiderWait([&] { return guiderProperty(device, property) != nullptr; }, seconds);
}

bool guiderWriteNumbers(const QString &device, const QString &property, const QList<QPair<QString, double>> &values)
{
    if (!guiderDefined(device, property))
        return false;
    theGuiderBus->changeNumbers(guiderProperty(device, property), values);
    return guiderWait([&] {
        for (const auto &[item, value] : values)
            if (guiderNumber(device, property, item) != value)
                return false;
        return true;
    });
}

bool guiderWriteSwitch(const QString &device, const QString &property, const QString &item)
{
    if (!guiderDefined(device, property))
        return false;
    theGuiderBus->changeSwitch(guiderProperty(device, property), item, true);
    return guiderWait([&] {
        const std::shared_ptr<Property> p = guiderProperty(device, property);
        const std::shared_ptr<SwitchItem> s = p ? p->item<SwitchItem>(item) : nullptr;
        return s && s->value();
    });
}

// A bundle whose drivers.xml lists `modules` (the product's and the scripted test device), the settings and the
// agents' storage, all in `root`, as the application finds them.
void makeGuiderBundle(const QString &root, const QStringList &modules)
{
    const QString build = QStringLiteral(VELNOR_BUILD_DIR);
    QDir dir(root);
    for (const char *folder : {"config", "cache", "bundle/share/velnor-y2", "bundle/lib/velnor-y2"})
        dir.mkpath(QLatin1String(folder));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("cache"))));
    for (const QString &folder : {build + QStringLiteral("/lib/velnor-y2"), build + QStringLiteral("/tests/modules")})
        for (const QFileInfo &module : QDir(folder).entryInfoList({QStringLiteral("*.so")}, QDir::Files))
            QFile::link(module.filePath(), dir.filePath(QStringLiteral("bundle/lib/velnor-y2/") + module.fileName()));
    QString list = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<drivers>\n");
    for (const QString &name : modules)
        list += QStringLiteral("  <driver name=\"%1\" description=\"%1\" version=\"2.0\"/>\n").arg(name);
    list += QStringLiteral("</drivers>\n");
    QFile file(dir.filePath(QStringLiteral("bundle/share/velnor-y2/drivers.xml")));
    if (file.open(QIODevice::WriteOnly))
        file.write(list.toUtf8());
    QFile::link(build + QStringLiteral("/lib/velnor-y2/imageformats"),
                dir.filePath(QStringLiteral("bundle/lib/velnor-y2/imageformats")));
    qputenv("VELNOR_BUNDLE_ROOT", QFile::encodeName(dir.filePath(QStringLiteral("bundle"))));
    qputenv("VELNOR_MODULE_PATH", QFile::encodeName(dir.filePath(QStringLiteral("bundle/lib/velnor-y2"))));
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
    theGuiderBus = rig.bus;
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
        if (property->name == QLatin1String("AGENT_GUIDER_STATS") && property->device->name == kGuiderAgent)
            m_times.push_back(guiderMonotonic());
    }

private:
    std::vector<double> &m_times;
};

// Sends a script to the scripted device and waits for its answer.
bool statsScript(const QString &json)
{
    if (!guiderDefined(kGuiderAgent, QStringLiteral("TEST_CONTROL")))
        return false;
    const std::shared_ptr<Property> control = guiderProperty(kGuiderAgent, QStringLiteral("TEST_CONTROL"));
    const qint64 before = control->seq.load();
    theGuiderBus->changeTexts(control, {{QStringLiteral("SCRIPT"), json}});
    return guiderWait([&] { return control->seq.load() > before; }) && control->state() == VELNOR_STATE_OK;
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
    makeGuiderBundle(scratch.path(), {QStringLiteral("imager_test_device")});
    qputenv("VELNOR_TEST_DEVICE", kGuiderAgent.toUtf8());
    defaults().setBool(QStringLiteral("load_imager_test_device"), true);
    const QString records = scratch.filePath(QStringLiteral("records"));
    QDir().mkpath(records);
    std::vector<double> begun, ended;
    auto *before = new StatsClock(begun);
    auto *after = new StatsClock(ended);
    const GuiderRig rig = makeGuiderRig(QStringLiteral("guider-bench-stats"), before, after, nullptr);
    GuiderAgentController &panel = *rig.panel;
    if (!guiderWait([&] { return panel.agent && panel.agent->name == kGuiderAgent; }) ||
        !statsScript(QString::fromLatin1(kStatsAgentScript)) || !guiderWait([&] { return panel.processInProgress; })) {
        std::fprintf(stderr, "the scripted agent did not come or was not bound\n");
        return 1;
    }
    // The folder sheet of the record is answered with the records folder, as a user choosing it would.
    GuiderAgentController::dialogShown = [records](QDialog *dialog) {
        auto *chooser = qobject_cast<QFileDialog *>(dialog);
        if (!chooser) {
            dialog->reject();
            return;
        }
        chooser->setDirectory(QFileInfo(records).absolutePath());
        chooser->selectFile(records);
        static_cast<QDialog *>(chooser)->accept();
    };

    int frame = 2;
    // One run: `count` updates sent at 50 a second; the panel's time per update and the updates it received.
    const auto run = [&](int count, std::vector<double> &perUpdate) {
        begun.clear();
        ended.clear();
        int sent = 0;
        QTimer pace;
        pace.setTimerType(Qt::PreciseTimer);
        pace.setInterval(20);
        const std::shared_ptr<Property> control = guiderProperty(kGuiderAgent, QStringLiteral("TEST_CONTROL"));
        QObject::connect(&pace, &QTimer::timeout, [&] {
            if (sent < count) {
                theGuiderBus->changeTexts(control, {{QStringLiteral("SCRIPT"), statsUpdate(frame++)}});
                ++sent;
            }
        });
        pace.start();
        // Until every update sent has been handed over, or nothing came for 5 s.
        size_t seen = 0;
        QElapsedTimer quiet;
        quiet.start();
        guiderWait(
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
    if (!guiderWait([&] { return panel.recording(); }, 10)) {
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
    printTime("  GUI thread per update, recording off (median)", guiderMedian(off));
    printTime("  GUI thread per update, recording on (median)", guiderMedian(on));
    printRatio("  GUI thread per update, recording on / off", guiderMean(on) / guiderMean(off), "<=", 1.5);
    std::fflush(stdout);
    return rows == receivedOn && receivedOn == updates ? 0 : 2;
}

// ---- guide frames -------------------------------------------------------------------------------------------

double exposureEnd()
{
    return guiderNumber(kGuideCamera, QStringLiteral("SIMULATOR_TRUTH"), QStringLiteral("EXPOSURE_END"));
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
                paints.push_back(guiderMonotonic());
                ends.push_back(exposureEnd());
            }
            return false;
        }
        return ImageController::eventFilter(watched, event);
    }

private:
    qint64 m_paintedKey = 0;
};

// The peer of the panel's reception: a bare client of the bus subscribed to the guide camera's "CCD_IMAGE", which
// copies each frame's bytes, decodes them into an `Image` on the global queue and hands it to the viewer on the GUI
// thread, holding the viewer's lock as the panel does.
class FramesPeer
{
public:
    explicit FramesPeer(ImageController &viewer)
        : m_viewer(viewer)
    {
        std::snprintf(m_record.name, sizeof m_record.name, "bench guider peer");
        m_record.version = VELNOR_VERSION_2_0;
        m_record.define_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
            static_cast<FramesPeer *>(c->context)->defined(p);
            return VELNOR_OK;
        };
        m_record.update_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
            static_cast<FramesPeer *>(c->context)->updated(p);
            return VELNOR_OK;
        };
        m_record.context = this;
        velnor_attach_client(&m_record);
        velnor_enumerate_properties(&m_record, nullptr);
    }
    ~FramesPeer() { velnor_detach_client(&m_record); }

    bool blobs(bool on)
    {
        velnor_property *image = nullptr;
        {
            std::lock_guard lock(m_mutex);
            image = m_image;
        }
        return image && velnor_enable_blob(&m_record, image, on ? VELNOR_BLOB_ALSO : VELNOR_BLOB_NEVER) == VELNOR_OK;
    }
    bool hasImage()
    {
        std::lock_guard lock(m_mutex);
        return m_image != nullptr;
    }
    void expose(double seconds)
    {
        const char *names[] = {"EXPOSURE"};
        double values[] = {seconds};
        velnor_change_number_property(&m_record, kGuideCamera.toUtf8().constData(), "CCD_EXPOSURE", 1, names, values);
    }

private:
    void defined(velnor_property *p)
    {
        if (kGuideCamera == QLatin1String(p->device) && !std::strcmp(p->name, "CCD_IMAGE")) {
            std::lock_guard lock(m_mutex);
            m_image = p;
        }
    }
    void updated(velnor_property *p)
    {
        if (kGuideCamera != QLatin1String(p->device) || std::strcmp(p->name, "CCD_IMAGE") ||
            p->state != VELNOR_STATE_OK || p->count < 1)
            return;
        const velnor_item &item = p->items[0];
        if (!item.blob.value || item.blob.size <= 0)
            return;
        const QByteArray bytes(static_cast<const char *>(item.blob.value), qsizetype(item.blob.size));
        const QString format = QString::fromUtf8(item.blob.format);
        ImageController *viewer = &m_viewer;
        asyncMain([viewer, bytes, format] {
            if (!viewer->tryLock())
                return;
            asyncGlobal([viewer, bytes, format] {
                auto image = std::make_shared<Image>(bytes, format);
                asyncMain([viewer, image] {
                    viewer->setCurrent(image);
                    viewer->unlock();
                });
            });
        });
    }

    ImageController &m_viewer;
    velnor_client m_record{};
    std::mutex m_mutex;
    velnor_property *m_image = nullptr;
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
    makeGuiderBundle(scratch.path(), {QStringLiteral("velnor_agent_guider"), QStringLiteral("velnor_ccd_simulator")});
    auto *viewer = new FramesViewer;
    const GuiderRig rig = makeGuiderRig(QStringLiteral("guider-bench-frames"), nullptr, nullptr, viewer);
    GuiderAgentController &panel = *rig.panel;
    viewer->window()->resize(1400, 900);
    viewer->window()->show();
    if (!guiderWait([&] { return panel.agent && panel.agent->name == kGuiderAgent; }) ||
        !guiderWriteSwitch(kGuideCamera, QStringLiteral("CONNECTION"), QStringLiteral("CONNECTED"))) {
        std::fprintf(stderr, "the guider agent or the guide camera did not come\n");
        return 1;
    }
    constexpr double kExposure = 0.5; // longer than a frame's way to the screen: each paint follows its own shutter
    const auto chooseCamera = [&](const QString &camera) {
        return guiderWait([&] {
                   const std::shared_ptr<Property> list =
                           guiderProperty(kGuiderAgent, QStringLiteral("FILTER_CCD_LIST"));
                   return list && list->itemNames.contains(camera);
               }) &&
               guiderWriteSwitch(kGuiderAgent, QStringLiteral("FILTER_CCD_LIST"), camera);
    };
    std::vector<double> panelLatency, peerLatency;

    // The panel: the agent previews the guide camera; every frame it publishes goes to the panel's viewer.
    const auto panelRun = [&] {
        if (!chooseCamera(kGuideCamera) || !guiderDefined(kGuiderAgent, QStringLiteral("CCD_IMAGE")) ||
            !guiderWriteNumbers(kGuiderAgent, QStringLiteral("AGENT_GUIDER_SETTINGS"),
                                {{QStringLiteral("EXPOSURE"), kExposure}})) {
            std::fprintf(stderr, "the agent did not take the guide camera\n");
            return false;
        }
        rig.bus->enableBLOB(guiderProperty(kGuiderAgent, QStringLiteral("CCD_IMAGE")), true);
        const size_t from = viewer->paints.size();
        if (!guiderWriteSwitch(kGuiderAgent, QStringLiteral("AGENT_START_PROCESS"), QStringLiteral("PREVIEW")) ||
            !guiderWait([&] { return viewer->paints.size() >= from + size_t(frames) + 2; }, frames * 10 + 60)) {
            std::fprintf(stderr, "the panel showed %zu frames\n", viewer->paints.size() - from);
            return false;
        }
        const std::vector<double> seen = framesLatencies(*viewer, from, 2);
        panelLatency.insert(panelLatency.end(), seen.begin(), seen.end());
        theGuiderBus->changeSwitch(guiderProperty(kGuiderAgent, QStringLiteral("AGENT_ABORT_PROCESS")),
                                   QStringLiteral("ABORT"), true);
        guiderWait([&] {
            const std::shared_ptr<Property> process =
                    guiderProperty(kGuiderAgent, QStringLiteral("AGENT_START_PROCESS"));
            return process && process->state() != VELNOR_STATE_BUSY && !viewer->isBusy();
        });
        return guiderWriteSwitch(kGuiderAgent, QStringLiteral("FILTER_CCD_LIST"), QStringLiteral("NONE"));
    };
    // The peer: the agent has no camera; a bare client exposes the camera and shows its frames in the same viewer.
    const auto peerRun = [&] {
        FramesPeer peer(*viewer);
        if (!guiderWait([&] { return peer.hasImage(); }) || !peer.blobs(true)) {
            std::fprintf(stderr, "the peer client did not get the camera's image property\n");
            return false;
        }
        panel.imageController = nullptr; // the viewer is the peer's alone meanwhile
        const size_t from = viewer->paints.size();
        for (int i = 0; i < frames + 2; ++i) {
            const size_t painted = viewer->paints.size();
            peer.expose(kExposure);
            if (!guiderWait([&] { return viewer->paints.size() > painted; }, 30)) {
                std::fprintf(stderr, "no picture from the peer\n");
                return false;
            }
            guiderWait([&] {
                const std::shared_ptr<Property> exposure = guiderProperty(kGuideCamera, QStringLiteral("CCD_EXPOSURE"));
                return !viewer->isBusy() && exposure && exposure->state() != VELNOR_STATE_BUSY;
            });
        }
        const std::vector<double> seen = framesLatencies(*viewer, from, 2);
        peerLatency.insert(peerLatency.end(), seen.begin(), seen.end());
        peer.blobs(false);
        guiderWait([&] { return !viewer->isBusy(); });
        panel.imageController = viewer;
        return true;
    };
    // Blocks in turn, peer first and last, so that a change of the machine's load falls on both sides.
    if (!peerRun() || !panelRun() || !peerRun() || !panelRun() || !peerRun())
        return 1;
    const double width = guiderNumber(kGuideCamera, QStringLiteral("CCD_FRAME"), QStringLiteral("WIDTH"));
    const double height = guiderNumber(kGuideCamera, QStringLiteral("CCD_FRAME"), QStringLiteral("HEIGHT"));
    std::printf("Guide frame to picture (%.0f x %.0f, medians of %zu and %zu frames; 3 peer blocks around 2 panel "
                "blocks, pooled):\n",
                width, height, panelLatency.size(), peerLatency.size());
    printTime("  the panel, the agent previewing", guiderMedian(panelLatency));
    printTime("  a client of the camera, decode and the same viewer", guiderMedian(peerLatency));
    printRatio("  panel / bare client, shutter close to picture",
               guiderMedian(panelLatency) / guiderMedian(peerLatency), "<=", 1.3);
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
