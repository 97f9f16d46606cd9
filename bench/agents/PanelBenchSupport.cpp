/*
 * Gives the panel benchmarks a way to drive devices through one shared bus wrapper and to measure
 * what that costs the GUI thread. setBenchBus has to come first, since the property helpers
 * dereference that pointer; the writing helpers then send a change and turn the event loop until
 * the bus shows the result. Load is measured by running the event loop for a span while
 * BusyApplication adds up its outermost event deliveries. WriteStream and CameraPeer attach to the
 * bus as clients of their own, the first producing writes at a steady rate, the second passing
 * camera frames through the global queue to a viewer.
 */
#include "bench/agents/PanelBenchSupport.h"

#include "bench/libvelnor/BenchSupport.h"
#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "image/Image.h"
#include "imageview/ImageController.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace bench {

namespace {

// Not owned here. It stays null until setBenchBus, and busProperty and the write helpers use it
// unchecked.
VELNOR *panelBenchBus = nullptr;

} // namespace

double monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Only the outermost delivery starts and reads the clock: a 3 ms paint sent from inside a 10 ms
// timer event adds 10 ms to m_busy, not 13.
bool BusyApplication::notify(QObject *receiver, QEvent *event)
{
    if (m_depth++ == 0)
        m_began = monotonicNow();
    const bool handled = QApplication::notify(receiver, event);
    if (--m_depth == 0 && m_counting)
        m_busy += monotonicNow() - m_began;
    return handled;
}

void BusyApplication::beginCounting()
{
    m_busy = 0;
    m_counting = true;
}

double BusyApplication::endCounting()
{
    m_counting = false;
    return m_busy;
}

// Time the thread spends asleep or preempted does not count here, which is what sets this figure
// apart from the busy time.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void runEventLoopFor(double seconds)
{
    QEventLoop loop;
    // The fraction below a millisecond is cut off, so 2.5 gives 2500 ms. A precise timer is asked
    // for because a coarse one may be off by 5 % of the interval.
    QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

GuiLoad countGuiLoad(double seconds)
{
    // The cast is unchecked, so the application object must be a BusyApplication. Call this on the
    // GUI thread, as the CPU time read is the calling thread's.
    auto &app = static_cast<BusyApplication &>(*QCoreApplication::instance());
    GuiLoad load;
    const double cpuBefore = threadCpuSeconds();
    const double start = monotonicNow();
    app.beginCounting();
    runEventLoopFor(seconds);
    load.busy = app.endCounting();
    load.wall = monotonicNow() - start;
    load.cpu = threadCpuSeconds() - cpuBefore;
    return load;
}

void printGuiLoad(const GuiLoad &load, long events, const char *eventName, const char *indent, const char *ratioLabel)
{
    const std::string in = indent;
    printTime((in + "wall time").c_str(), load.wall);
    printTime((in + "GUI thread busy (handling events)").c_str(), load.busy);
    printTime((in + "GUI thread CPU time").c_str(), load.cpu);
    // For 0.5 s busy in 10 s with 200 events this prints 5.00 % and 2.500 ms. With no events the
    // time per event is printed as 0 instead of dividing by zero.
    std::printf("  GUI thread busy: %.2f %% of the wall time (CPU: %.2f %%), %.3f ms %s\n", 100 * load.busy / load.wall,
                100 * load.cpu / load.wall, events > 0 ? 1e3 * load.busy / double(events) : 0.0, eventName);
    printRatio((in + ratioLabel + "GUI thread busy / wall").c_str(), load.busy / load.wall, "<=", 0.05);
    printRatio((in + ratioLabel + "GUI thread CPU / wall").c_str(), load.cpu / load.wall, "<=", 0.05);
    std::fflush(stdout);
}

WriteStream::WriteStream(const char *clientName, double hz, Write write)
    : m_hz(hz)
    , m_write(std::move(write))
{
    // A name longer than the field is cut and still ends in a null.
    std::snprintf(m_client.name, sizeof m_client.name, "%s", clientName);
    m_client.version = VELNOR_VERSION_2_0;
    // The stream only writes, so one callback that accepts everything serves definitions, updates
    // and deletions.
    m_client.define_property = [](velnor_client *, velnor_device *, velnor_property *, const char *) {
        return VELNOR_OK;
    };
    m_client.update_property = m_client.define_property;
    m_client.delete_property = m_client.define_property;
    velnor_attach_client(&m_client);
}

WriteStream::~WriteStream()
{
    // The thread writes through m_client, so it must have ended before the client is detached.
    stop();
    velnor_detach_client(&m_client);
}

void WriteStream::start()
{
    m_thread = std::thread([this] {
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1 / m_hz));
        auto next = std::chrono::steady_clock::now();
        for (long tick = 0; !m_stop.load(); ++tick) {
            if (m_write(&m_client, tick) == VELNOR_OK)
                m_sent.fetch_add(1);
            // The next time is counted from the previous due time, not from now, so the duration
            // of a write does not add up as drift: at 4 Hz writes are due at 0, 0.25 and 0.5 s.
            // After a write that overran, sleep_until returns at once until the stream has caught
            // up. The tick also advances when the bus refuses a write; m_sent does not.
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
}

// Returns once the thread has seen the flag, which can take the rest of a period. A second call,
// or one without a start, finds nothing to join.
void WriteStream::stop()
{
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // With an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
    return values[values.size() / 2];
}

void setBenchBus(VELNOR *bus)
{
    panelBenchBus = bus;
}

VELNOR *benchBus()
{
    return panelBenchBus;
}

bool waitUntil(const std::function<bool()> &condition, double seconds)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the time, so one that already holds succeeds without turning
    // the loop.
    while (!condition()) {
        if (timer.elapsed() > seconds * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

std::shared_ptr<Property> busProperty(const QString &device, const QString &name)
{
    const std::shared_ptr<Device> found = panelBenchBus->devices.value(device);
    return found ? found->properties.value(name) : nullptr;
}

double busNumber(const QString &device, const QString &property, const QString &item)
{
    const std::shared_ptr<Property> p = busProperty(device, property);
    const std::shared_ptr<NumberItem> n = p ? p->item<NumberItem>(item) : nullptr;
    return n ? n->value() : -1;
}

// False covers an item that is off as well as a device, property or item that is not there.
bool busSwitchOn(const QString &device, const QString &property, const QString &item)
{
    const std::shared_ptr<Property> p = busProperty(device, property);
    const std::shared_ptr<SwitchItem> s = p ? p->item<SwitchItem>(item) : nullptr;
    return s && s->value();
}

bool busDefined(const QString &device, const QString &property, double seconds)
{
    return waitUntil([&] { return busProperty(device, property) != nullptr; }, seconds);
}

bool writeNumbers(const QString &device, const QString &property, const QList<QPair<QString, double>> &values)
{
    if (!busDefined(device, property))
        return false;
    panelBenchBus->changeNumbers(busProperty(device, property), values);
    // The values are compared exactly and looked up anew on each pass. A device that rounds what
    // it is given never matches, and the wait then ends in false.
    return waitUntil([&] {
        for (const auto &[item, value] : values)
            if (busNumber(device, property, item) != value)
                return false;
        return true;
    });
}

bool writeSwitch(const QString &device, const QString &property, const QString &item)
{
    // A list names a device a moment after the list itself is defined (the device appears later), and a switch
    // item the property does not have yet is not sent: waited for.
    if (!waitUntil([&] {
            const std::shared_ptr<Property> known = busProperty(device, property);
            return known && known->items.contains(item);
        }))
        return false;
    panelBenchBus->changeSwitch(busProperty(device, property), item, true);
    return waitUntil([&] { return busSwitchOn(device, property, item); });
}

void makeBenchBundle(const QString &root, const BenchBundle &bundle)
{
    const QString build = QStringLiteral(VELNOR_BUILD_DIR);
    const QString modules = QStringLiteral("bundle/lib/velnor-y2/");
    QDir dir(root);
    for (const char *folder : {"config", "cache", "bundle/share/velnor-y2", "bundle/lib/velnor-y2"})
        dir.mkpath(QLatin1String(folder));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    qputenv(bundle.storageVariable.constData(), QFile::encodeName(dir.filePath(QStringLiteral("cache"))));
    // QFile::link does not replace an existing name, so for a module found in both folders the
    // link to the first one stays.
    if (bundle.everyModule) {
        for (const QString &folder :
             {build + QStringLiteral("/lib/velnor-y2"), build + QStringLiteral("/tests/modules")})
            for (const QFileInfo &module : QDir(folder).entryInfoList({QStringLiteral("*.so")}, QDir::Files))
                QFile::link(module.filePath(), dir.filePath(modules + module.fileName()));
    } else {
        for (const QString &name : bundle.modules)
            QFile::link(build + QStringLiteral("/lib/velnor-y2/") + name + QStringLiteral(".so"),
                        dir.filePath(modules + name + QStringLiteral(".so")));
    }
    // The list names only bundle.modules, even when every module is linked. The names go in
    // unescaped and must be plain XML text.
    QString list = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<drivers>\n");
    for (const QString &name : bundle.modules)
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

std::function<void(QDialog *dialog)> chooseFolder(const QString &folder)
{
    // The folder is captured by value, as the function runs later, when a dialog shows.
    return [folder](QDialog *dialog) {
        auto *chooser = qobject_cast<QFileDialog *>(dialog);
        if (!chooser) {
            dialog->reject();
            return;
        }
        // The chooser is put in the parent and the folder selected there: "/data/run" opens
        // "/data" and selects "run".
        chooser->setDirectory(QFileInfo(folder).absolutePath());
        chooser->selectFile(folder);
        // QFileDialog makes accept protected while QDialog has it public. The call is virtual, so
        // the file dialog's own accept still runs.
        static_cast<QDialog *>(chooser)->accept();
    };
}

CameraPeer::CameraPeer(const QString &camera, const char *clientName, ImageController &viewer, PeerShowing showing)
    : m_camera(camera)
    , m_viewer(viewer)
    , m_showing(showing)
{
    std::snprintf(m_record.name, sizeof m_record.name, "%s", clientName);
    m_record.version = VELNOR_VERSION_2_0;
    m_record.define_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
        static_cast<CameraPeer *>(c->context)->onDefined(p);
        return VELNOR_OK;
    };
    m_record.update_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
        static_cast<CameraPeer *>(c->context)->onUpdated(p);
        return VELNOR_OK;
    };
    // The callbacks cast the context back to the peer, so it must be set before the client is
    // attached.
    m_record.context = this;
    velnor_attach_client(&m_record);
    // Attached after the devices defined their properties: they define them again for this client.
    velnor_enumerate_properties(&m_record, nullptr);
}

CameraPeer::~CameraPeer()
{
    velnor_detach_client(&m_record);
}

bool CameraPeer::blobs(bool on)
{
    velnor_property *image = nullptr;
    {
        // The lock covers only the copy of the pointer. Were it held during the bus call, a
        // definition delivered from within that call would deadlock in onDefined.
        std::lock_guard lock(m_mutex);
        image = m_image;
    }
    return image && velnor_enable_blob(&m_record, image, on ? VELNOR_BLOB_ALSO : VELNOR_BLOB_NEVER) == VELNOR_OK;
}

bool CameraPeer::hasImage()
{
    std::lock_guard lock(m_mutex);
    return m_image != nullptr;
}

void CameraPeer::expose(double seconds)
{
    const char *names[] = {"EXPOSURE"};
    double values[] = {seconds};
    velnor_change_number_property(&m_record, m_camera.toUtf8().constData(), "CCD_EXPOSURE", 1, names, values);
}

void CameraPeer::onDefined(velnor_property *p)
{
    if (m_camera == QLatin1String(p->device) && !std::strcmp(p->name, "CCD_IMAGE")) {
        std::lock_guard lock(m_mutex);
        m_image = p;
    }
}

void CameraPeer::onUpdated(velnor_property *p)
{
    if (m_camera != QLatin1String(p->device) || std::strcmp(p->name, "CCD_IMAGE") || p->state != VELNOR_STATE_OK ||
        p->count < 1)
        return;
    const velnor_item &item = p->items[0];
    QByteArray bytes;
    if (item.blob.value && item.blob.size > 0) {
        // This copies the bytes, since decoding happens after the callback has returned. Inline
        // data is preferred to the URL; a URL that is not a local file leaves the bytes empty and
        // the frame is skipped.
        bytes = QByteArray(static_cast<const char *>(item.blob.value), qsizetype(item.blob.size));
    } else if (item.blob.url[0]) {
        QFile file(QUrl(QString::fromUtf8(item.blob.url)).toLocalFile());
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
    }
    if (bytes.isEmpty())
        return;
    // Taken before decoding, so it leaves out the decoding time, and it also moves on for a frame
    // that is dropped later because the viewer is busy.
    lastArrival = monotonicNow();
    const QString format = QString::fromUtf8(item.blob.format);
    // The queued work captures the viewer and not the peer, so it does not touch the peer, but the
    // viewer must outlive it.
    ImageController *viewer = &m_viewer;
    if (m_showing == PeerShowing::Decoded) {
        asyncGlobal([viewer, bytes, format] {
            auto image = std::make_shared<Image>(bytes, format);
            asyncMain([viewer, image] { viewer->setCurrent(image); });
        });
        return;
    }
    asyncMain([viewer, bytes, format] {
        if (!viewer->tryLock())
            return;
        // The lock is held through decoding and handover, so frames arriving meanwhile fail
        // tryLock and are dropped instead of queueing up. It is released only after setCurrent,
        // back on the GUI thread where it was taken.
        asyncGlobal([viewer, bytes, format] {
            auto image = std::make_shared<Image>(bytes, format);
            asyncMain([viewer, image] {
                viewer->setCurrent(image);
                viewer->unlock();
            });
        });
    });
}

} // namespace bench
