// The bus wrapper's event delivery when the GUI thread falls behind a fast device. A device of
// this process updates one number as fast as the wrapper's client takes the updates from the
// library, for 10 s, while the GUI thread is busy 50 ms in every 100 ms; then the device stops
// and the deliveries drain. A bare client of the library (no wrapper) counts the same updates
// side by side. Printed, each with its goal:
//   updates told to the delegates, in order / sent        = 1 after the drain
//   updates the bare client received / sent               = 1 (the library loses none either)
//   peak threads above the start / 64                     <= 1: deliveries park at most 64
//                                                         workers however far the GUI is behind
//   peak memory (VmHWM) and the drain time                for information
//   bench_delivery [--seconds 10]
#include "bus/Property.h"
#include "bus/VELNOR.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace {

constexpr const char *deviceName = "Bench Counter";
constexpr const char *propertyName = "COUNT";
constexpr int guiPeriodMs = 100;
constexpr int guiBusyMs = 50;
// How many updates the device may have in the library before the wrapper's client has taken
// them: enough to keep the client's dispatcher busy, few enough that the backlog builds up behind
// the wrapper (where it is measured) and not in the library's queue.
constexpr long long maxUpdatesAhead = 8;
constexpr int maxParkedWorkers = 64;
constexpr int drainLimitSeconds = 120;
constexpr int sampleIntervalMs = 2;
constexpr int checkIntervalMs = 10;

// A line of /proc/self/status as a number ("Threads", "VmHWM" in KiB); -1 when missing.
long long statusField(const char *name)
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long long value = -1;
    const size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            value = std::atoll(line + length + 1);
            break;
        }
    }
    std::fclose(status);
    return value;
}

// The device: one number, updated from a thread of its own.
velnor_device device{};
velnor_property *counter = nullptr;
std::atomic<long long> sent{0};

velnor_result enumerateCounter(velnor_device *self, velnor_client *, velnor_property *asked)
{
    if (velnor_property_match(counter, asked))
        velnor_define_property(self, counter, nullptr);
    return VELNOR_OK;
}

velnor_result attachCounter(velnor_device *self)
{
    return enumerateCounter(self, nullptr, nullptr);
}

bool isCounter(const velnor_property *p)
{
    return p && std::strcmp(p->device, deviceName) == 0 && std::strcmp(p->name, propertyName) == 0;
}

// The wrapper's client: its update callback, wrapped so that the device learns when the client
// has taken an update (the main-thread model step has returned).
velnor_result (*wrapperUpdate)(velnor_client *, velnor_device *, velnor_property *, const char *) = nullptr;
std::atomic<long long> taken{0};

velnor_result countingUpdate(velnor_client *client, velnor_device *from, velnor_property *p, const char *message)
{
    const velnor_result result = wrapperUpdate(client, from, p, message);
    if (isCounter(p)) {
        ++taken;
        taken.notify_one();
    }
    return result;
}

// The bare client: counts the counter's updates on its dispatcher thread.
velnor_client bare{};
std::atomic<long long> bareReceived{0};

velnor_result bareUpdate(velnor_client *, velnor_device *, velnor_property *p, const char *)
{
    if (isCounter(p))
        ++bareReceived;
    return VELNOR_OK;
}

// Counts what the wrapper tells its delegates about the counter, on the main thread. The k-th
// update told must see seq == k: none lost, none twice, none out of turn.
class CountingDelegate : public VELNORDelegate
{
public:
    long long delivered = 0;
    long long outOfOrder = 0;
    bool defined = false;

    void propertyDefined(const std::shared_ptr<Property> &p) override
    {
        if (p->name == QLatin1String(propertyName))
            defined = true;
    }
    void propertyChanged(const std::shared_ptr<Property> &p) override
    {
        if (p->name != QLatin1String(propertyName))
            return;
        ++delivered;
        if (p->seq != delivered)
            ++outOfOrder;
    }
};

// Runs the main thread's event loop, as the application does, until `done` holds or the limit
// passes.
void runUntil(const std::function<bool()> &done, int limitSeconds)
{
    if (done())
        return;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(checkIntervalMs);
    QTimer::singleShot(limitSeconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char **argv)
{
    double runSeconds = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds"))
            runSeconds = std::atof(argv[++i]);
    }
    // A home of its own: the wrapper reads settings and makes its cache folder there.
    QTemporaryDir home;
    for (const char *variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(variable, QFile::encodeName(home.path()));
    QCoreApplication app(argc, argv);
    std::printf("bus event delivery: one number updated as fast as taken for %.0f s, the GUI "
                "thread busy "
                "%d ms in every %d ms\n",
                runSeconds, guiBusyMs, guiPeriodMs);
    std::fflush(stdout);

    CountingDelegate delegate;
    auto *wrapper = new VELNOR; // lives as long as the process, as in the application
    wrapper->addDelegate(&delegate);
    wrapper->start(false, false);
    // No update has reached the client yet (the device is not attached): safe to wrap.
    wrapperUpdate = wrapper->client->update_property;
    wrapper->client->update_property = &countingUpdate;

    std::snprintf(bare.name, sizeof bare.name, "bench bare client");
    bare.version = VELNOR_VERSION_2_0;
    bare.update_property = &bareUpdate;
    velnor_attach_client(&bare);

    counter =
            velnor_init_number_property(deviceName, propertyName, "Main", "Count", VELNOR_STATE_OK, VELNOR_PERM_RO, 1);
    velnor_init_number_item(&counter->items[0], "VALUE", "Value", "%.0f", 0, 1e15, 1, 0);
    std::snprintf(device.name, sizeof device.name, "%s", deviceName);
    device.version = VELNOR_VERSION_2_0;
    device.attach = &attachCounter;
    device.enumerate_properties = &enumerateCounter;
    velnor_attach_device(&device);
    runUntil([&] { return delegate.defined; }, 20);
    if (!delegate.defined) {
        std::printf("the counter was never defined\n");
        return 1;
    }
    // Let the start-up's threads settle before the baseline is taken.
    runUntil([] { return false; }, 1);
    // The benchmark's own threads (the sampler, the device's sender) are running, and so counted,
    // before the baseline is taken.
    std::atomic<bool> sampling{true};
    std::atomic<long long> peakThreads{0};
    std::thread sampler([&] {
        while (sampling) {
            const long long now = statusField("Threads");
            if (now > peakThreads)
                peakThreads = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(sampleIntervalMs));
        }
    });
    std::atomic<bool> go{false};
    std::atomic<bool> deviceDone{false};
    std::thread sender([&] {
        go.wait(false);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(runSeconds);
        while (std::chrono::steady_clock::now() < end) {
            for (long long seen = taken; sent - seen >= maxUpdatesAhead; seen = taken)
                taken.wait(seen);
            counter->items[0].number.value = double(++sent);
            velnor_update_property(&device, counter, nullptr);
        }
        deviceDone = true;
    });
    runUntil([&] { return peakThreads > 0; }, 20);
    const long long threadsAtStart = statusField("Threads");
    const long long rssAtStartKiB = statusField("VmRSS");

    // The GUI thread: busy half of every period.
    QTimer busy;
    busy.setTimerType(Qt::PreciseTimer);
    busy.setInterval(guiPeriodMs);
    QObject::connect(&busy, &QTimer::timeout, [] { QThread::msleep(guiBusyMs); });
    busy.start();
    go = true;
    go.notify_one();

    runUntil([&] { return deviceDone.load(); }, int(runSeconds) + 60);
    QElapsedTimer drain;
    drain.start();
    runUntil([&] { return delegate.delivered >= sent && bareReceived >= sent; }, drainLimitSeconds);
    const double drainSeconds = double(drain.elapsed()) * 1e-3;
    const bool drained = delegate.delivered >= sent && bareReceived >= sent;
    busy.stop();
    sender.join();
    sampling = false;
    sampler.join();

    const long long total = sent;
    const long long extraThreads = peakThreads - threadsAtStart;
    const long long peakKiB = statusField("VmHWM");
    std::printf("  %-58s %9lld\n", "updates sent", total);
    std::printf("  %-58s %9lld\n", "updates told to the delegates", delegate.delivered);
    std::printf("  %-58s %9lld\n", "updates told out of turn", delegate.outOfOrder);
    std::printf("  %-58s %9lld\n", "threads at the start", threadsAtStart);
    std::printf("  %-58s %9lld\n", "peak threads", peakThreads.load());
    std::printf("  %-58s %9.1f MiB (%.1f MiB at the start)\n", "peak memory (VmHWM)", double(peakKiB) / 1024,
                double(rssAtStartKiB) / 1024);
    std::printf("  %-58s %9.3f s%s\n", "drain after the device stopped", drainSeconds,
                drained ? "" : " (the limit: not drained)");
    const double deliveredRatio = total ? double(delegate.delivered - delegate.outOfOrder) / double(total) : 0;
    std::printf("RATIO %-52s %8.3fx   (goal = 1x: %s)\n", "updates told in order / sent", deliveredRatio,
                deliveredRatio == 1 ? "met" : "NOT met");
    const double bareRatio = total ? double(bareReceived) / double(total) : 0;
    std::printf("RATIO %-52s %8.3fx   (goal = 1x: %s)\n", "updates the bare client received / sent", bareRatio,
                bareRatio == 1 ? "met" : "NOT met");
    const double threadRatio = double(extraThreads) / maxParkedWorkers;
    std::printf("RATIO %-52s %8.3fx   (goal <= 1x: %s)\n", "peak threads above the start / 64", threadRatio,
                threadRatio <= 1 ? "met" : "NOT met");
    std::fflush(stdout);
    // The wrapper and the library live until the process ends, as in the application: no
    // destructor runs after this.
    home.remove();
    std::_Exit(0);
}
