// The imager agent against peers measured in the same run; prints ratios:
//   - shutter close → frame at a client (the camera simulator's "SIMULATOR_TRUTH" "EXPOSURE_END" to the client's
//     callback): through the agent (upload mode CLIENT) against a client subscribed to the camera directly, in
//     process and over TCP through one server; BOTH against CLIENT. For a 1 MP subframe and the full frame.
//   - batch cadence: the time from a frame to the next exposure's start (the camera's "CCD_EXPOSURE" OK to its next
//     BUSY) in an agent batch (full frame, 0.01 s; CLIENT and BOTH) against a bare client that takes each frame and
//     exposes again (CLIENT), or also writes it to a file of its own first (BOTH);
//   - sustained storage: the agent's storage path (a temporary, fdatasync, a rename that never replaces, the
//     journal) against plain write + fdatasync of the same bytes in the same folder;
//   - a download over TCP (FILE → IMAGE → DELETE OK) of a full frame's file against that frame sent as a camera
//     frame through the same server (from the shutter close to the client: the peer holds the readout too).
//   - streaming 640 × 480 RAW frames of 1 ms: frames a second at a client through the agent against directly from
//     the camera, and a RAW_SER streaming batch (one SER file, frames published too) against the same;
//   - autofocus: the frames a search used against a sweep at FINAL steps over the range it covered, and how far
//     from the focuser's true best focus it ended;
//   bench_imager_agent [--frames N] [--stream-frames N] [--megabytes N]
#include "bench/libvelnor/BenchSupport.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "modules/agents/imager/Journal.h"
#include "modules/agents/imager/Storage.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace contract = velnor::contract;

using namespace bench;

namespace {

const std::string kAgent = "Imager Agent";
const std::string kCamera = "Camera Simulator";
constexpr int kStreamRounds = 3;

// One event a client saw, with the time it arrived.
struct Seen
{
    double time = 0;
    std::string device, property, kind;
    int state = -1;
    double number = 0; // the first number item's value
    long blobSize = 0;
    bool stream = false; // a frame of a stream (VELNOR_PROPERTY_STREAM)
};

// A client of the bus that keeps every event with its arrival time and writes as a client does.
class Recorder
{
public:
    Recorder()
    {
        std::snprintf(record_.name, sizeof record_.name, "bench recorder");
        record_.version = VELNOR_VERSION_2_0;
        record_.define_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
            static_cast<Recorder *>(c->context)->seen("define", p);
            return VELNOR_OK;
        };
        record_.update_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
            static_cast<Recorder *>(c->context)->seen("update", p);
            return VELNOR_OK;
        };
        record_.context = this;
        velnor_attach_client(&record_);
    }
    ~Recorder() { velnor_detach_client(&record_); }

    size_t size()
    {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // The first event from `from` on that `match` takes, waiting up to `timeout` seconds.
    bool waitFor(size_t from, const std::function<bool(const Seen &)> &match, Seen *found = nullptr,
                 double timeout = 120)
    {
        std::unique_lock lock(mutex_);
        return waitForEvent(lock, changed_, events_, from, match, found, timeout);
    }
    bool waitUpdate(size_t from, const std::string &device, const std::string &property, int state,
                    Seen *found = nullptr)
    {
        return waitFor(
                from,
                [&](const Seen &s) {
                    return s.kind == "update" && s.device == device && s.property == property &&
                           (state < 0 || s.state == state);
                },
                found);
    }
    bool waitDefined(const std::string &device, const std::string &property)
    {
        return waitFor(0, [&](const Seen &s) { return s.device == device && s.property == property; });
    }
    std::vector<Seen> events(size_t from = 0)
    {
        std::lock_guard lock(mutex_);
        return {events_.begin() + long(std::min(from, events_.size())), events_.end()};
    }
    velnor_property *find(const std::string &device, const std::string &property)
    {
        std::lock_guard lock(mutex_);
        const auto it = records_.find(device + "\n" + property);
        return it == records_.end() ? nullptr : it->second;
    }
    void blobs(const std::string &device, const std::string &property, bool on = true)
    {
        if (velnor_property *record = find(device, property))
            velnor_enable_blob(&record_, record, on ? VELNOR_BLOB_ALSO : VELNOR_BLOB_NEVER);
    }
    void number(const std::string &device, const char *property, std::vector<std::pair<const char *, double>> values)
    {
        std::vector<const char *> names;
        std::vector<double> numbers;
        for (auto &[name, value] : values) {
            names.push_back(name);
            numbers.push_back(value);
        }
        velnor_change_number_property(&record_, device.c_str(), property, int(names.size()), names.data(),
                                      numbers.data());
    }
    void onSwitch(const std::string &device, const char *property, const char *item)
    {
        const char *names[] = {item};
        bool values[] = {true};
        velnor_change_switch_property(&record_, device.c_str(), property, 1, names, values);
    }
    void text(const std::string &device, const char *property, const char *item, const std::string &value)
    {
        const char *names[] = {item};
        const char *values[] = {value.c_str()};
        velnor_change_text_property(&record_, device.c_str(), property, 1, names, values);
    }

private:
public:
    // Told of each frame with its bytes, on the library's thread, before the update is recorded (with the time it
    // arrived): a client that saves each frame as it comes.
    std::function<void(const velnor_item &blob)> onFrame;

private:
    void seen(const char *kind, velnor_property *p)
    {
        Seen s;
        s.time = seconds();
        if (onFrame && p->type == VELNOR_TYPE_BLOB && p->count > 0 && p->items[0].blob.value)
            onFrame(p->items[0]);
        s.kind = kind;
        s.device = p->device;
        s.property = p->name;
        s.state = p->state;
        if (p->count > 0 && p->type == VELNOR_TYPE_NUMBER)
            s.number = p->items[0].number.value;
        if (p->count > 0 && p->type == VELNOR_TYPE_BLOB) {
            s.blobSize = p->items[0].blob.size;
            s.stream = (p->flags & VELNOR_PROPERTY_STREAM) != 0;
        }
        std::lock_guard lock(mutex_);
        if (s.kind == "define")
            records_[s.device + "\n" + s.property] = p;
        events_.push_back(std::move(s));
        changed_.notify_all();
    }

    velnor_client record_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> events_;
    std::map<std::string, velnor_property *> records_;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Starts `kind` on the agent ("AGENT_START_PROCESS") and waits for the run's end: its OK or ALERT update.
Seen runProcess(Recorder &r, const char *kind)
{
    const size_t from = r.size();
    r.onSwitch(kAgent, contract::kStartProcess, kind);
    Seen end;
    r.waitFor(
            from,
            [&](const Seen &s) {
                return s.device == kAgent && s.property == contract::kStartProcess &&
                       (s.state == VELNOR_STATE_OK || s.state == VELNOR_STATE_ALERT);
            },
            &end, 600);
    return end;
}

// The subframe of `device`: `width` × `height` from the top left, or the whole sensor (the ranges of "CCD_FRAME")
// when 0.
void setFrame(Recorder &r, const std::string &device, int width, int height)
{
    if (width == 0) {
        if (velnor_property *frame = r.find(device, "CCD_FRAME")) {
            velnor_property_lock(frame);
            width = int(velnor_find_item(frame, "WIDTH")->number.max);
            height = int(velnor_find_item(frame, "HEIGHT")->number.max);
            velnor_property_unlock(frame);
        }
    }
    r.number(device, "CCD_FRAME", {{"LEFT", 0}, {"TOP", 0}, {"WIDTH", width}, {"HEIGHT", height}});
}

// The agent set up through `r`: `camera` (as the agent names it) chosen, frames of `width` × `height` FITS,
// upload mode `mode`.
bool prepareAgent(Recorder &r, const std::string &agent, const std::string &camera, int width, int height,
                  const char *mode)
{
    if (!r.waitDefined(agent, contract::kCcdList))
        return false;
    // The list may name the camera a moment after it is defined, and a choice of an item not listed yet is
    // refused: the choice is written again until the agent takes the camera (two minutes at most).
    bool taken = false;
    for (int attempt = 0; attempt < 24 && !taken; ++attempt) {
        r.onSwitch(agent, contract::kCcdList, camera.c_str());
        taken = r.waitFor(
                0, [&](const Seen &s) { return s.device == agent && s.property == contract::kStartProcess; }, nullptr,
                5);
    }
    if (!taken || !r.waitDefined(agent, "CCD_FRAME"))
        return false;
    setFrame(r, agent, width, height);
    r.onSwitch(agent, "CCD_IMAGE_FORMAT", "FITS");
    r.onSwitch(agent, "CCD_UPLOAD_MODE", mode);
    r.blobs(agent, "CCD_IMAGE");
    return true;
}

// Shutter close → frame callback, the median of `frames` exposures of 0.01 s written to `target` ("CCD_EXPOSURE")
// and arriving as `frameDevice`'s "CCD_IMAGE".
double shutterToFrame(Recorder &r, const std::string &target, const std::string &camera, const std::string &frameDevice,
                      int frames)
{
    std::vector<double> latencies;
    for (int i = 0; i < frames + 1; ++i) {
        const size_t from = r.size();
        r.number(target, "CCD_EXPOSURE", {{"EXPOSURE", 0.01}});
        Seen truth, frame;
        if (!r.waitUpdate(from, camera, "SIMULATOR_TRUTH", -1, &truth) ||
            !r.waitFor(
                    from,
                    [&](const Seen &s) {
                        return s.kind == "update" && s.device == frameDevice && s.property == "CCD_IMAGE" &&
                               s.blobSize > 0;
                    },
                    &frame) ||
            !r.waitUpdate(from, target, "CCD_EXPOSURE", VELNOR_STATE_OK)) {
            std::fprintf(stderr, "no frame from %s\n", frameDevice.c_str());
            return 0;
        }
        if (i > 0) // the first one warms up
            latencies.push_back(frame.time - truth.number);
    }
    return median(latencies);
}

// Frames a second that reached the client as `device`'s stream frames ("CCD_IMAGE" with bytes and the stream
// mark), from the first to the last: the video a camera records of a "RAW_SER" stream, sent at its end, is no
// frame of the stream.
double frameRate(const std::vector<Seen> &events, const std::string &device)
{
    double first = 0, last = 0;
    int count = 0;
    for (const Seen &s : events)
        if (s.kind == "update" && s.device == device && s.property == "CCD_IMAGE" && s.blobSize > 0 && s.stream) {
            if (count++ == 0)
                first = s.time;
            last = s.time;
        }
    return count > 1 && last > first ? (count - 1) / (last - first) : 0;
}

// A stream of `frames` frames of 1 ms asked of `target` ("CCD_STREAMING"), counted as `device`'s frames. It ends
// once both the camera's "CCD_STREAMING" and the agent's mirror of it have left BUSY: the agent mirrors a stream
// asked of the camera directly too, and publishes its frames.
double streamRate(Recorder &r, const std::string &target, const std::string &device, int frames)
{
    const size_t from = r.size();
    r.number(target, "CCD_STREAMING", {{"EXPOSURE", 0.001}, {"COUNT", double(frames)}});
    for (const std::string &streaming : {kCamera, kAgent})
        r.waitFor(from, [&](const Seen &s) {
            return s.kind == "update" && s.device == streaming && s.property == "CCD_STREAMING" &&
                   s.state != VELNOR_STATE_BUSY;
        });
    return frameRate(r.events(from), device);
}

// The median of `samples` (frames a second) with the slowest and the fastest.
void printRates(const char *what, const std::vector<double> &samples)
{
    if (samples.empty()) {
        std::printf("  %-58s    failed\n", what);
        return;
    }
    const auto [slowest, fastest] = std::minmax_element(samples.begin(), samples.end());
    std::printf("  %-58s %8.1f frames/s   (%zu runs, %.1f to %.1f)\n", what, medianSeconds(samples), samples.size(),
                *slowest, *fastest);
}

// The stream's format, on the agent and on the camera itself: the agent passes its choice on to the camera only
// when a run of its own starts, and a stream asked of the camera directly goes in the camera's format.
void streamFormat(Recorder &r, const char *format)
{
    r.onSwitch(kAgent, "CCD_IMAGE_FORMAT", format);
    const size_t from = r.size();
    r.onSwitch(kCamera, "CCD_IMAGE_FORMAT", format);
    r.waitUpdate(from, kCamera, "CCD_IMAGE_FORMAT", VELNOR_STATE_OK);
}

// The time from a frame (the camera's "CCD_EXPOSURE" OK) to the next exposure's BUSY, the median over a run.
double frameToNextStart(const std::vector<Seen> &events, const std::string &camera)
{
    std::vector<double> gaps;
    double lastOk = -1;
    for (const Seen &s : events) {
        if (s.device != camera || s.property != "CCD_EXPOSURE" || s.kind != "update")
            continue;
        if (s.state == VELNOR_STATE_OK)
            lastOk = s.time;
        else if (s.state == VELNOR_STATE_BUSY && lastOk > 0) {
            gaps.push_back(s.time - lastOk);
            lastOk = -1;
        }
    }
    return median(gaps);
}

// The time from a frame's arrival at the client (the camera's "CCD_IMAGE" with its bytes) to the next exposure's
// BUSY, the median over a run: a bare client's gap, which includes what it does with the frame.
double frameArrivalToNextStart(const std::vector<Seen> &events, const std::string &camera)
{
    std::vector<double> gaps;
    double arrived = -1;
    for (const Seen &s : events) {
        if (s.device != camera || s.kind != "update")
            continue;
        if (s.property == "CCD_IMAGE" && s.blobSize > 0)
            arrived = s.time;
        else if (s.property == "CCD_EXPOSURE" && s.state == VELNOR_STATE_BUSY && arrived > 0) {
            gaps.push_back(s.time - arrived);
            arrived = -1;
        }
    }
    return median(gaps);
}

// Writes `size` bytes at `data` to a new file `path` and waits for them to be on the disk.
bool writeWhole(const std::string &path, const void *data, size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    for (size_t done = 0; done < size && ok;) {
        const ssize_t n = ::write(fd, static_cast<const char *>(data) + done, size - done);
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    ok = ::fdatasync(fd) == 0 && ok;
    ::close(fd);
    return ok;
}

// Plain write + fdatasync of `frames` files of `bytes` in `dir`: seconds each.
double plainWrites(const std::string &dir, const QByteArray &bytes, int frames)
{
    const double start = seconds();
    for (int i = 0; i < frames; ++i) {
        const std::string path = dir + "/plain_" + std::to_string(i) + ".fits";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return 0;
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        ::fdatasync(fd);
        ::close(fd);
    }
    return (seconds() - start) / frames;
}

double agentStores(const std::string &data, const QByteArray &bytes, int frames)
{
    using namespace velnor::agents::imager;
    Storage storage(data, data + "/images");
    auto journal = storage.openJournal();
    const double start = seconds();
    for (int i = 0; i < frames; ++i) {
        SaveRequest request;
        request.bytes = bytes;
        request.format = ".fits";
        request.prefix = "bench_XXX";
        request.frame = i + 1;
        if (!storage.store(request, journal.value.get()).ok())
            return 0;
    }
    return (seconds() - start) / frames;
}

double numberOf(Recorder &r, const std::string &device, const std::string &property, const char *item)
{
    velnor_property *record = r.find(device, property);
    if (!record)
        return 0;
    velnor_property_lock(record);
    const velnor_item *found = velnor_find_item(record, item);
    const double value = found ? found->number.value : 0;
    velnor_property_unlock(record);
    return value;
}

// Autofocus from 300 steps inside best focus: the frames it used against a sweep at FINAL steps over the range it
// covered, and how far from the focuser's true best focus it ended. The field, binning and sensor are those the
// autofocus tests use (a subframe with stars the whole-frame search finds that far out of focus).
void autofocus(Recorder &r)
{
    const std::string focuser = "Focuser Simulator";
    constexpr double kInitial = 100, kFinal = 20, kStartInside = 300;
    r.number(kCamera, "SIMULATOR_CHIP", {{"WIDTH", 3856}, {"HEIGHT", 2180}, {"PIXEL_SIZE", 2.9}});
    r.onSwitch(kAgent, contract::kFocuserList, focuser.c_str());
    if (!r.waitDefined(kAgent, contract::kImagerFocus)) {
        std::fprintf(stderr, "the agent did not take the focuser\n");
        return;
    }
    r.number(kAgent, "CCD_BIN", {{"HORIZONTAL", 2}, {"VERTICAL", 2}});
    r.number(kAgent, "CCD_FRAME", {{"LEFT", 200}, {"TOP", 740}, {"WIDTH", 800}, {"HEIGHT", 860}});
    r.onSwitch(kAgent, "CCD_IMAGE_FORMAT", "FITS");
    r.number(kAgent, contract::kImagerBatch, {{"EXPOSURE", 0.3}});
    r.number(kAgent, contract::kImagerFocus, {{"INITIAL", kInitial}, {"FINAL", kFinal}, {"REPEAT", 0}, {"DELAY", 0}});
    r.number(focuser, "FOCUSER_SPEED", {{"SPEED", 10}});
    r.waitFor(0, [&](const Seen &s) { return s.device == focuser && s.property == "SIMULATOR_TRUTH"; });
    const double best = numberOf(r, focuser, "SIMULATOR_TRUTH", "BEST_FOCUS");
    size_t from = r.size();
    r.number(focuser, "FOCUSER_POSITION", {{"POSITION", std::round(best - kStartInside)}});
    r.waitUpdate(from, focuser, "FOCUSER_POSITION", VELNOR_STATE_OK);
    from = r.size();
    const Seen end = runProcess(r, "FOCUSING");
    int frames = 0;
    double low = 1e300, high = -1e300;
    for (const Seen &s : r.events(from)) {
        if (s.kind == "update" && s.device == kAgent && s.property == "CCD_IMAGE" && s.blobSize > 0)
            ++frames;
        if (s.kind == "update" && s.device == focuser && s.property == "FOCUSER_POSITION") {
            low = std::min(low, s.number);
            high = std::max(high, s.number);
        }
    }
    const double sweep = std::floor((high - low) / kFinal) + 1;
    const double ended = numberOf(r, focuser, "FOCUSER_POSITION", "POSITION");
    std::printf("Autofocus from %.0f steps inside best focus (INITIAL %.0f, FINAL %.0f):\n", kStartInside, kInitial,
                kFinal);
    std::printf("  %-58s %s\n", "the run", end.state == VELNOR_STATE_OK ? "ended OK" : "ended in ALERT");
    std::printf("  %-58s %8d\n", "frames used", frames);
    std::printf("  %-58s %8.0f (%.0f to %.0f)\n", "frames of a sweep at FINAL steps over that range", sweep, low, high);
    const double distance = std::fabs(ended - best);
    std::printf("  %-58s %8.1f steps (goal <= %.0f: %s)\n", "distance from the true best focus", distance, kFinal,
                distance <= kFinal ? "met" : "NOT met");
    // A search that failed or ended away from focus used no frames worth counting: its ratio is a failed run's.
    const bool found = end.state == VELNOR_STATE_OK && distance <= kFinal;
    printRatio("  autofocus frames / sweep", found ? frames / sweep : -1, "<=", 0.5);
}

} // namespace

int main(int argc, char **argv)
{
    int frames = 10;
    int streamFrames = 500;
    int megabytes = 48;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames"))
            frames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--stream-frames"))
            streamFrames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--megabytes"))
            megabytes = std::atoi(argv[++i]);
    }
    const std::string scratch =
            std::filesystem::temp_directory_path().string() + "/velnor-bench-imager-" + std::to_string(::getpid());
    std::filesystem::create_directories(scratch);
    setenv("VELNOR_CACHE_BASE", (scratch + "/local").c_str(), 1);
    startLibrary();

    // ---- In process -------------------------------------------------------------------------------------------
    velnor_driver_entry *cameras = nullptr, *agentModule = nullptr;
    if (velnor_load_driver("velnor_ccd_simulator", true, &cameras) != VELNOR_OK ||
        velnor_load_driver("velnor_agent_imager", true, &agentModule) != VELNOR_OK) {
        std::fprintf(stderr, "the simulator or the agent module did not load\n");
        return 1;
    }
    {
        Recorder r;
        if (!prepareAgent(r, kAgent, kCamera, 1000, 1000, "CLIENT")) {
            std::fprintf(stderr, "the agent did not take the camera\n");
            return 1;
        }
        r.blobs(kCamera, "CCD_IMAGE");
        std::printf("Shutter close to frame at a client, in process:\n");
        for (const auto &[label, width, height] :
             {std::tuple{"1 MP subframe", 1000, 1000}, std::tuple{"full frame", 0, 0}}) {
            setFrame(r, kAgent, width, height);
            r.onSwitch(kAgent, "CCD_UPLOAD_MODE", "CLIENT");
            const double direct = shutterToFrame(r, kCamera, kCamera, kCamera, frames);
            const double client = shutterToFrame(r, kAgent, kCamera, kAgent, frames);
            r.onSwitch(kAgent, "CCD_UPLOAD_MODE", "BOTH");
            const double both = shutterToFrame(r, kAgent, kCamera, kAgent, frames);
            std::printf("  %s:\n", label);
            printTime("    directly from the camera", direct);
            printTime("    through the agent, CLIENT", client);
            printTime("    through the agent, BOTH", both);
            printRatio((std::string("    agent CLIENT / direct, ") + label).c_str(), client / direct, "<=", 1.5);
            printRatio((std::string("    agent BOTH / CLIENT, ") + label).c_str(), both / client, "<=", 1.1);
        }

        // Batch cadence, full frame, 0.01 s: the agent's batch in CLIENT (its frames published to this client) and
        // in BOTH (stored too), against a bare client that exposes again on each frame it takes, and one that also
        // writes each frame to its own file (write + fdatasync) before the next. The recorder copies no frame.
        r.blobs(kCamera, "CCD_IMAGE", false);
        std::printf("Batch cadence, full frame, 0.01 s exposures:\n");
        r.number(kAgent, contract::kImagerBatch, {{"EXPOSURE", 0.01}});
        r.number(kAgent, contract::kImagerBatch, {{"DELAY", 0}});
        r.number(kAgent, contract::kImagerBatch, {{"COUNT", double(frames)}});
        auto batchGap = [&](const char *mode) {
            r.onSwitch(kAgent, "CCD_UPLOAD_MODE", mode);
            const size_t from = r.size();
            runProcess(r, "EXPOSURE");
            return frameToNextStart(r.events(from), kCamera);
        };
        const double clientGap = batchGap("CLIENT");
        const double agentGap = batchGap("BOTH");
        r.blobs(kAgent, "CCD_IMAGE", false);
        r.blobs(kCamera, "CCD_IMAGE");
        const std::string bareFolder = scratch + "/bare";
        std::filesystem::create_directories(bareFolder);
        auto bareGap = [&](bool store) {
            int stored = 0;
            if (store)
                r.onFrame = [&](const velnor_item &blob) {
                    writeWhole(bareFolder + "/frame_" + std::to_string(stored++) + ".fits", blob.blob.value,
                               size_t(blob.blob.size));
                };
            const size_t from = r.size();
            for (int i = 0; i < frames; ++i) {
                const size_t at = r.size();
                r.number(kCamera, "CCD_EXPOSURE", {{"EXPOSURE", 0.01}});
                r.waitUpdate(at, kCamera, "CCD_EXPOSURE", VELNOR_STATE_OK);
            }
            r.onFrame = nullptr;
            return frameArrivalToNextStart(r.events(from), kCamera);
        };
        const double bareTaking = bareGap(false);
        const double bareStoring = bareGap(true);
        std::filesystem::remove_all(bareFolder);
        printTime("  frame to next start, agent batch (CLIENT)", clientGap);
        printTime("  frame to next start, agent batch (BOTH)", agentGap);
        printTime("  frame to next start, bare client taking each frame", bareTaking);
        printTime("  frame to next start, bare client storing each frame", bareStoring);
        printRatio("  batch overhead CLIENT / bare client taking frames", clientGap / bareTaking, "<=", 1.2);
        printRatio("  batch overhead BOTH / bare client storing frames", agentGap / bareStoring, "<=", 1.2);

        r.blobs(kAgent, "CCD_IMAGE");

        // Streaming: 640 × 480 RAW frames of 1 ms, as a client receives them, in rounds of each kind of stream.
        std::printf("Streaming 640 x 480 RAW frames of 1 ms (%d frames, %d rounds):\n", streamFrames, kStreamRounds);
        printMachineLoad();
        setFrame(r, kAgent, 640, 480);
        std::vector<double> direct, through, directSer, batch;
        int batchesOk = 0;
        for (int round = 0; round < kStreamRounds; ++round) {
            r.onSwitch(kAgent, "CCD_UPLOAD_MODE", "CLIENT");
            streamFormat(r, "RAW");
            direct.push_back(streamRate(r, kCamera, kCamera, streamFrames));
            through.push_back(streamRate(r, kAgent, kAgent, streamFrames));
            // A streaming batch into one SER file, published too. The camera simulator records a SER video of its
            // own when streaming in "RAW_SER": its direct rate in that format is measured as well.
            streamFormat(r, "RAW_SER");
            directSer.push_back(streamRate(r, kCamera, kCamera, streamFrames));
            r.onSwitch(kAgent, "CCD_UPLOAD_MODE", "BOTH");
            r.number(kAgent, contract::kImagerBatch, {{"EXPOSURE", 0.001}});
            r.number(kAgent, contract::kImagerBatch, {{"COUNT", double(streamFrames)}});
            const size_t from = r.size();
            const Seen end = runProcess(r, "STREAMING");
            batch.push_back(frameRate(r.events(from), kAgent));
            batchesOk += end.state == VELNOR_STATE_OK;
        }
        printRates("  directly from the camera", direct);
        printRates("  through the agent", through);
        printRates("  directly from the camera, RAW_SER", directSer);
        printRates("  streaming batch into SER (BOTH)", batch);
        std::printf("  %d of %d batches ended OK, nothing dropped\n", batchesOk, kStreamRounds);
        // A batch that dropped frames or ended in ALERT fails the comparisons.
        const double batchRate = batchesOk == kStreamRounds ? medianSeconds(batch) : -1;
        printRatio("  streaming, agent / direct", medianSeconds(through) / medianSeconds(direct), ">=", 0.9);
        printRatio("  SER streaming batch / direct", batchRate / medianSeconds(direct), ">=", 0.8);
        printRatio("  SER streaming batch / direct in RAW_SER", batchRate / medianSeconds(directSer), ">=", 0.8);

        autofocus(r);
    }

    // Sustained storage of full-size frames.
    {
        const QByteArray bytes(qsizetype(megabytes) << 20, 'x');
        const std::string dir = scratch + "/plain";
        std::filesystem::create_directories(dir);
        const int count = std::max(3, frames / 2);
        const double plain = plainWrites(dir, bytes, count);
        const double agent = agentStores(scratch + "/store", bytes, count);
        std::printf("Storage of %d MB frames:\n", megabytes);
        printTime("  plain write + fdatasync", plain);
        printTime("  the agent's storage", agent);
        printRatio("  storage rate, agent / plain", plain / agent, ">=", 0.8);
    }
    velnor_remove_driver(agentModule);
    velnor_remove_driver(cameras);

    // ---- Over TCP ---------------------------------------------------------------------------------------------
    {
        velnortools::HostProcess host(buildPath("bin/velnor-host"),
                                      {"--module", "velnor_ccd_simulator", "--module", "velnor_agent_imager"},
                                      {"VELNOR_CACHE_BASE=" + scratch + "/host"});
        velnor_server_entry *server = nullptr;
        if (host.port() <= 0 || velnor_connect_server("", "127.0.0.1", host.port(), &server) != VELNOR_OK) {
            std::fprintf(stderr, "no server\n");
            return 1;
        }
        const std::string suffix = " @ 127.0.0.1:" + std::to_string(host.port());
        const std::string agent = kAgent + suffix, camera = kCamera + suffix;
        Recorder r;
        if (!prepareAgent(r, agent, kCamera, 1000, 1000, "CLIENT")) {
            std::fprintf(stderr, "the remote agent did not take the camera\n");
            return 1;
        }
        r.blobs(camera, "CCD_IMAGE");
        const double direct = shutterToFrame(r, camera, camera, camera, frames);
        const double through = shutterToFrame(r, agent, camera, agent, frames);
        std::printf("Shutter close to frame over TCP, 1 MP subframe:\n");
        printTime("  directly from the camera", direct);
        printTime("  through the agent", through);
        printRatio("  agent / direct over TCP", through / direct, "<=", 1.15);

        // A download of a full frame's file against that frame sent as a camera frame.
        setFrame(r, agent, 0, 0);
        r.onSwitch(agent, "CCD_UPLOAD_MODE", "BOTH");
        const double frame = shutterToFrame(r, agent, camera, agent, 1);
        // The newest listed file, once the list has it.
        velnor_property *list = nullptr;
        std::string file;
        for (int tries = 0; tries < 600 && file.empty(); ++tries) {
            if ((list = r.find(agent, contract::kImagerDownloadFiles))) {
                velnor_property_lock(list);
                if (list->count > 1)
                    file = list->items[list->count - 1].name;
                velnor_property_unlock(list);
            }
            if (file.empty())
                usleep(100000);
        }
        r.blobs(agent, contract::kImagerDownloadImage);
        const size_t from = r.size();
        const double start = seconds();
        r.text(agent, contract::kImagerDownloadFile, "FILE", file);
        r.waitUpdate(from, agent, contract::kImagerDownloadFile, VELNOR_STATE_OK);
        r.text(agent, contract::kImagerDeleteFile, "FILE", file);
        r.waitUpdate(from, agent, contract::kImagerDeleteFile, VELNOR_STATE_OK);
        const double download = seconds() - start;
        std::printf("Download of a full frame's file over TCP (%s):\n", file.c_str());
        printTime("  the camera's frame, shutter close to client", frame);
        printTime("  FILE to DELETE OK", download);
        printRatio("  download / camera frame", download / frame, "<=", 1.3);
        velnor_disconnect_server(server);
    }
    std::filesystem::remove_all(scratch);
    return 0;
}
