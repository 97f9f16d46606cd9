// The guider agent against peers measured in the same run, in process (the camera simulator rig and the agent's
// module loaded by this process); prints ratios:
//   - frame to pulse: the guide camera's "CCD_IMAGE" update at a client of the same process to the guide port's
//     next BUSY pulse update, while guiding, against the same frame decoded and tracked alone (decode as the loop
//     decodes, without whole-frame statistics, + the star tracker's window centroid of a star it already follows;
//     back to back, and paced at one frame per exposure as the loop meets it) plus one bus round trip (a write to
//     the port and its update back at the client);
//   - star detection on the guide camera's full 1280 x 960 16-bit frame (findStars on one thread) against Debian's
//     python3-sep (Background + extract on the same pixels, run as a child process that times its own work);
//   - loop rate, 640 x 480 around the guide star: frames a second of a PREVIEW run against the camera's
//     back-to-back rate driven by a bare client (expose, wait for the frame, expose again), at 1 ms exposures and at
//     50 ms, where the guide star stands out of the frame and is tracked in its window;
//   - quality with perfect tracking: the guided true error ("SIMULATOR_TRUTH" "ERROR_RA"/"ERROR_DEC", RMS about
//     its mean) against the centroid-noise floor (the star position's scatter in a PREVIEW with the mount still,
//     in arcsec along the RA and Dec axes), with the default MIN_ERROR and with every error corrected; calibration
//     ANGLE and SPEED against the simulator's truth; the share of dithers settled within the limit with the
//     default dither settings.
//   bench_guider_agent [--frames N] [--dithers N] [--python-repeats N]
#include "bench/libvelnor/BenchSupport.h"
#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "image/Image.h"
#include "image/ImageOptions.h"
#include "image/Parallel.h"
#include "modules/agents/analysis/StarField.h"
#include "modules/agents/guider/StarTracker.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace contract = velnor::contract;

using namespace bench;

namespace {

const std::string kAgent = "Guider Agent";
const std::string kCamera = "Guide Camera Simulator";
const std::string kPort = "Guide Port Simulator";
constexpr double kPi = 3.14159265358979323846;

// One event a client saw, with the time it arrived and its number items.
struct GuideSeen
{
    double time = 0;
    std::string device, property, kind;
    int state = -1;
    std::map<std::string, double> numbers;
    long blobSize = 0;

    double number(const std::string &item) const
    {
        const auto it = numbers.find(item);
        return it == numbers.end() ? NAN : it->second;
    }
};

// A client of the bus that keeps every event with its arrival time, the bytes of the last frame of the guide
// camera when asked to, and writes as a client does.
class GuideRecorder
{
public:
    GuideRecorder()
    {
        std::snprintf(record_.name, sizeof record_.name, "bench guider recorder");
        record_.version = VELNOR_VERSION_2_0;
        record_.define_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
            static_cast<GuideRecorder *>(c->context)->seen("define", p);
            return VELNOR_OK;
        };
        record_.update_property = [](velnor_client *c, velnor_device *, velnor_property *p, const char *) {
            static_cast<GuideRecorder *>(c->context)->seen("update", p);
            return VELNOR_OK;
        };
        record_.context = this;
        velnor_attach_client(&record_);
    }
    ~GuideRecorder() { velnor_detach_client(&record_); }

    size_t size()
    {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    bool waitFor(size_t from, const std::function<bool(const GuideSeen &)> &match, GuideSeen *found = nullptr,
                 double timeout = 120)
    {
        std::unique_lock lock(mutex_);
        return waitForEvent(lock, changed_, events_, from, match, found, timeout);
    }
    bool waitUpdate(size_t from, const std::string &device, const std::string &property, int state = -1,
                    GuideSeen *found = nullptr, double timeout = 120)
    {
        return waitFor(
                from,
                [&](const GuideSeen &s) {
                    return s.kind == "update" && s.device == device && s.property == property &&
                           (state < 0 || s.state == state);
                },
                found, timeout);
    }
    bool waitDefined(const std::string &device, const std::string &property)
    {
        return waitFor(0, [&](const GuideSeen &s) { return s.device == device && s.property == property; });
    }
    std::vector<GuideSeen> events(size_t from = 0)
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
    double numberOf(const std::string &device, const std::string &property, const char *item)
    {
        velnor_property *record = find(device, property);
        if (!record)
            return NAN;
        velnor_property_lock(record);
        const velnor_item *found = velnor_find_item(record, item);
        const double value = found ? found->number.value : NAN;
        velnor_property_unlock(record);
        return value;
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
    // Keeps the bytes and format of the camera's next frames (the last one).
    void keepFrames(bool on)
    {
        std::lock_guard lock(mutex_);
        keepFrames_ = on;
    }
    std::pair<std::string, std::string> lastFrame()
    {
        std::lock_guard lock(mutex_);
        return {lastFrame_, lastFormat_};
    }

private:
    void seen(const char *kind, velnor_property *p)
    {
        GuideSeen s;
        s.time = seconds();
        s.kind = kind;
        s.device = p->device;
        s.property = p->name;
        s.state = p->state;
        if (p->type == VELNOR_TYPE_NUMBER)
            for (int i = 0; i < p->count; ++i)
                s.numbers[p->items[i].name] = p->items[i].number.value;
        if (p->count > 0 && p->type == VELNOR_TYPE_BLOB)
            s.blobSize = p->items[0].blob.size;
        std::lock_guard lock(mutex_);
        if (keepFrames_ && s.blobSize > 0 && s.device == kCamera && p->items[0].blob.value) {
            lastFrame_.assign(static_cast<const char *>(p->items[0].blob.value), size_t(s.blobSize));
            lastFormat_ = p->items[0].blob.format;
        }
        if (s.kind == "define")
            records_[s.device + "\n" + s.property] = p;
        events_.push_back(std::move(s));
        changed_.notify_all();
    }

    velnor_client record_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<GuideSeen> events_;
    std::map<std::string, velnor_property *> records_;
    bool keepFrames_ = false;
    std::string lastFrame_, lastFormat_;
};

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The decode the guide loop makes of a frame it measures: no statistics of the whole frame, which it never reads.
ImageOptions measuredFrameOptions()
{
    ImageOptions options;
    options.statistics = false;
    return options;
}

double rmsAbout(const std::vector<double> &values, bool aboutMean)
{
    if (values.empty())
        return NAN;
    const double mean = aboutMean ? std::accumulate(values.begin(), values.end(), 0.0) / double(values.size()) : 0;
    double sum = 0;
    for (double v : values)
        sum += (v - mean) * (v - mean);
    return std::sqrt(sum / double(values.size()));
}

void printLine(const char *what, double value, const char *unit)
{
    std::printf("  %-58s %10.4f %s\n", what, value, unit);
}

// Writes the agent's settings and waits for their answer.
void agentSettings(GuideRecorder &r, std::vector<std::pair<const char *, double>> values)
{
    const size_t from = r.size();
    r.number(kAgent, contract::kGuiderSettings, std::move(values));
    r.waitUpdate(from, kAgent, contract::kGuiderSettings);
}

// The mount model of the port: periodic error, drift and jitter.
void mountModel(GuideRecorder &r, double jitter)
{
    const size_t from = r.size();
    r.number(kPort, "SIMULATOR_MOUNT",
             {{"PE_AMPLITUDE", 0}, {"DRIFT_RA", 0}, {"DRIFT_DEC", 0}, {"JITTER", jitter}, {"DEC_BACKLASH", 0}});
    r.waitUpdate(from, kPort, "SIMULATOR_MOUNT");
}

// Starts `process` on the agent; the index of the first event after the write once the run is BUSY.
size_t startRun(GuideRecorder &r, const char *process)
{
    const size_t from = r.size();
    r.onSwitch(kAgent, contract::kStartProcess, process);
    r.waitUpdate(from, kAgent, contract::kStartProcess, VELNOR_STATE_BUSY);
    return from;
}

bool runEnded(const GuideSeen &s)
{
    return s.kind == "update" && s.device == kAgent && s.property == contract::kStartProcess &&
           (s.state == VELNOR_STATE_OK || s.state == VELNOR_STATE_ALERT);
}

// Waits for STATS with FRAME >= `frame` from `from` on.
bool statsFrame(GuideRecorder &r, size_t from, int frame, double timeout = 300)
{
    return r.waitFor(
            from,
            [&](const GuideSeen &s) {
                return s.kind == "update" && s.device == kAgent && s.property == contract::kGuiderStats &&
                       s.number("FRAME") >= frame;
            },
            nullptr, timeout);
}

void abortRun(GuideRecorder &r, size_t runFrom)
{
    const size_t from = r.size();
    r.onSwitch(kAgent, contract::kAbortProcess, "ABORT");
    r.waitUpdate(from, kAgent, contract::kAbortProcess, VELNOR_STATE_OK);
    r.waitFor(runFrom, runEnded, nullptr, 60);
}

std::vector<GuideSeen> statsOf(const std::vector<GuideSeen> &events)
{
    std::vector<GuideSeen> stats;
    for (const GuideSeen &s : events)
        if (s.kind == "update" && s.device == kAgent && s.property == contract::kGuiderStats)
            stats.push_back(s);
    return stats;
}

// ---- Frame to pulse --------------------------------------------------------------------------------------------

// For each camera frame at the client, the time to the port's next BUSY pulse update before the next frame.
std::vector<double> frameToPulse(const std::vector<GuideSeen> &events)
{
    std::vector<double> latencies;
    double frameAt = -1;
    for (const GuideSeen &s : events) {
        if (s.kind != "update")
            continue;
        if (s.device == kCamera && s.property == "CCD_IMAGE" && s.blobSize > 0)
            frameAt = s.time;
        else if (frameAt > 0 && s.device == kPort && s.state == VELNOR_STATE_BUSY &&
                 (s.property == "GUIDER_GUIDE_RA" || s.property == "GUIDER_GUIDE_DEC")) {
            latencies.push_back(s.time - frameAt);
            frameAt = -1;
        }
    }
    return latencies;
}

// For each camera frame at the client, the time to the agent's next update of `property` before the next frame.
std::vector<double> frameToFirst(const std::vector<GuideSeen> &events, const std::string &property)
{
    std::vector<double> latencies;
    double frameAt = -1;
    for (const GuideSeen &s : events) {
        if (s.kind != "update")
            continue;
        if (s.device == kCamera && s.property == "CCD_IMAGE" && s.blobSize > 0)
            frameAt = s.time;
        else if (frameAt > 0 && s.device == kAgent && s.property == property) {
            latencies.push_back(s.time - frameAt);
            frameAt = -1;
        }
    }
    return latencies;
}

// The camera's "CCD_EXPOSURE": the median time from an exposure's OK to the next one's BUSY, and from a BUSY to its
// OK.
std::pair<double, double> exposureGaps(const std::vector<GuideSeen> &events)
{
    std::vector<double> idle, busy;
    double lastOk = -1, lastBusy = -1;
    for (const GuideSeen &s : events) {
        if (s.kind != "update" || s.device != kCamera || s.property != "CCD_EXPOSURE")
            continue;
        if (s.state == VELNOR_STATE_BUSY && lastBusy < 0) {
            if (lastOk > 0)
                idle.push_back(s.time - lastOk);
            lastBusy = s.time;
            lastOk = -1;
        } else if (s.state == VELNOR_STATE_OK && lastBusy > 0) {
            busy.push_back(s.time - lastBusy);
            lastOk = s.time;
            lastBusy = -1;
        }
    }
    return {medianOf(idle), medianOf(busy)};
}

// Decode + the tracker's window centroid of a star it already follows, the same frame measured alone: `repeats`
// samples.
std::vector<double> decodeAndTrack(const std::string &bytes, const std::string &format, int repeats,
                                   double pauseSeconds = 0, const ImageOptions &options = measuredFrameOptions())
{
    using namespace velnor::agents::guider;
    TrackerSettings settings;
    StarTracker tracker;
    {
        Image first(QByteArray(bytes.data(), qsizetype(bytes.size())), QString::fromStdString(format),
                    measuredFrameOptions());
        if (!tracker.frame(first, 0, 0, settings).found)
            std::fprintf(stderr, "the tracker found no star on the guide frame\n");
    }
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        if (pauseSeconds > 0)
            usleep(useconds_t(pauseSeconds * 1e6));
        const double start = seconds();
        Image image(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())), QString::fromStdString(format),
                    options);
        const TrackedFrame tracked = tracker.frame(image, 0, 0, settings);
        times.push_back(seconds() - start);
        if (!tracked.found)
            std::fprintf(stderr, "the tracker lost the star\n");
    }
    return times;
}

// One copy of `bytes` (what publishing a frame costs at least: the bus copies a BLOB's bytes), the median.
double copyTime(const std::string &bytes, int repeats)
{
    std::vector<double> times;
    std::vector<char> target(bytes.size());
    for (int i = 0; i < repeats; ++i) {
        const double start = seconds();
        std::memcpy(target.data(), bytes.data(), bytes.size());
        times.push_back(seconds() - start);
    }
    return target.empty() || target[0] != bytes[0] ? NAN : medianOf(times);
}

// One bus round trip: a write to the port and its update back at the client, `repeats` samples.
std::vector<double> roundTrip(GuideRecorder &r, int repeats)
{
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const size_t from = r.size();
        const double start = seconds();
        r.number(kPort, "GUIDER_RATE", {{"RATE", 100}, {"DEC_RATE", 100}});
        GuideSeen answer;
        if (r.waitUpdate(from, kPort, "GUIDER_RATE", -1, &answer, 10))
            times.push_back(answer.time - start);
    }
    return times;
}

// ---- Star detection against python3-sep -------------------------------------------------------------------------

const char *kSepScript = R"(import sys, time
import numpy as np
try:
    import sep
except ImportError:
    print("NOSEP")
    sys.exit(0)
path, width, height, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = np.fromfile(path, dtype='<u2').reshape(height, width).astype(np.float32)
times = []
count = 0
for _ in range(repeats):
    start = time.perf_counter()
    bkg = sep.Background(data, bw=64, bh=64, fw=3, fh=3)
    objects = sep.extract(data - bkg, 1.5, err=bkg.globalrms, minarea=4)
    times.append(time.perf_counter() - start)
    count = len(objects)
times.sort()
print("SEP %.9f %d" % (times[len(times) // 2], count))
)";

// The median seconds and detections of python3-sep on `raw` (16-bit little-endian), or a negative time when the
// peer is missing.
std::pair<double, int> sepExtract(const std::string &scratch, const std::string &raw, int width, int height,
                                  int repeats)
{
    const std::string script = scratch + "/sep_extract.py";
    std::ofstream(script) << kSepScript;
    // Debian's interpreter, which has Debian's python3-sep and numpy (another python3 may come first in PATH).
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string command = "OMP_NUM_THREADS=1 " + python + " " + script + " " + raw + " " + std::to_string(width) +
                                " " + std::to_string(height) + " " + std::to_string(repeats) + " 2>&1";
    FILE *child = ::popen(command.c_str(), "r");
    if (!child)
        return {-1, 0};
    char line[512];
    double time = -1;
    int count = 0;
    while (std::fgets(line, sizeof line, child))
        if (std::sscanf(line, "SEP %lf %d", &time, &count) != 2 && std::strncmp(line, "NOSEP", 5) != 0)
            std::fprintf(stderr, "python3: %s", line);
    ::pclose(child);
    return {time, count};
}

void starDetection(const std::string &scratch, const std::string &bytes, const std::string &format, int repeats,
                   int pythonRepeats)
{
    std::printf("Star detection on the guide camera's full frame:\n");
    const Image image(QByteArray(bytes.data(), qsizetype(bytes.size())), QString::fromStdString(format),
                      ImageOptions{});
    QString error;
    const std::optional<velnor::agents::RawFrameView> view = velnor::agents::rawFrameOf(image, error);
    if (!view || view->type != VELNOR_RAW_MONO16) {
        std::printf("  the frame is not a 16-bit grey frame (%s): skipped\n", qPrintable(error));
        return;
    }
    setImageThreadCount(1);
    std::vector<double> times;
    size_t stars = 0;
    for (int i = 0; i < repeats; ++i) {
        const double start = seconds();
        const velnor::agents::StarField field = velnor::agents::findStars(image);
        times.push_back(seconds() - start);
        stars = field.stars.size();
    }
    setImageThreadCount(0);
    const double ours = medianOf(times);
    std::printf("  %d x %d, 16-bit\n", view->width, view->height);
    std::printf("  %-58s %10.2f ms (%zu stars accepted)\n", "findStars, one thread", ours * 1e3, stars);

    const std::string raw = scratch + "/guide_frame.raw";
    {
        std::ofstream out(raw, std::ios::binary);
        for (int y = 0; y < view->height; ++y)
            out.write(reinterpret_cast<const char *>(view->data + y * view->bytesPerRow),
                      std::streamsize(view->width) * 2);
    }
    const auto [sep, detections] = sepExtract(scratch, raw, view->width, view->height, pythonRepeats);
    if (sep <= 0) {
        std::printf("  python3-sep is missing (apt install python3-sep): the comparison with it is skipped\n");
        return;
    }
    std::printf("  %-58s %10.2f ms (%d detections)\n", "python3-sep Background + extract", sep * 1e3, detections);
    printRatio("  star detection, findStars / sep", ours / sep, "<=", 1.0);
}

} // namespace

int main(int argc, char **argv)
{
    int frames = 40;
    int dithers = 6;
    int pythonRepeats = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames"))
            frames = std::max(5, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--dithers"))
            dithers = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--python-repeats"))
            pythonRepeats = std::max(1, std::atoi(argv[++i]));
    }
    const std::string scratch =
            std::filesystem::temp_directory_path().string() + "/velnor-bench-guider-" + std::to_string(::getpid());
    std::filesystem::create_directories(scratch);
    setenv("VELNOR_CACHE_BASE", (scratch + "/local").c_str(), 1);
    startLibrary();

    velnor_driver_entry *rig = nullptr, *agentModule = nullptr;
    if (velnor_load_driver("velnor_ccd_simulator", true, &rig) != VELNOR_OK) {
        std::fprintf(stderr, "the simulator did not load\n");
        return 1;
    }
    {
        GuideRecorder r;
        for (const std::string &device : {kPort, kCamera}) {
            r.waitDefined(device, "CONNECTION");
            r.onSwitch(device, "CONNECTION", "CONNECTED");
        }
        if (!r.waitDefined(kPort, "SIMULATOR_MOUNT") || !r.waitDefined(kCamera, "SIMULATOR_SKY") ||
            !r.waitDefined(kPort, "GUIDER_RATE")) {
            std::fprintf(stderr, "the guide camera or port did not connect\n");
            return 1;
        }
        mountModel(r, 0);
        {
            const size_t from = r.size();
            r.number(kPort, "GUIDER_RATE", {{"RATE", 100}, {"DEC_RATE", 100}});
            r.waitUpdate(from, kPort, "GUIDER_RATE");
        }
        if (velnor_load_driver("velnor_agent_guider", true, &agentModule) != VELNOR_OK) {
            std::fprintf(stderr, "the agent did not load\n");
            return 1;
        }
        // Polled: the recorder's record is read under its own lock, never inside the recorder's wait.
        auto listed = [&](const char *list, const std::string &device) {
            for (int tries = 0; tries < 1200; ++tries) {
                if (velnor_property *record = r.find(kAgent, list)) {
                    velnor_property_lock(record);
                    const bool found = velnor_find_item(record, device.c_str()) != nullptr;
                    velnor_property_unlock(record);
                    if (found)
                        return true;
                }
                usleep(50000);
            }
            return false;
        };
        if (!listed(contract::kCcdList, kCamera) || !listed(contract::kGuiderList, kPort)) {
            std::fprintf(stderr, "the agent does not list the guide camera and port\n");
            return 1;
        }
        size_t from = r.size();
        r.onSwitch(kAgent, contract::kCcdList, kCamera.c_str());
        r.waitUpdate(from, kAgent, contract::kCcdList, VELNOR_STATE_OK);
        from = r.size();
        r.onSwitch(kAgent, contract::kGuiderList, kPort.c_str());
        r.waitUpdate(from, kAgent, contract::kGuiderList, VELNOR_STATE_OK);
        if (!r.waitDefined(kAgent, contract::kStartProcess) || !r.waitDefined(kAgent, "GUIDER_GUIDE_RA")) {
            std::fprintf(stderr, "the agent did not take the camera and port\n");
            return 1;
        }
        r.blobs(kCamera, "CCD_IMAGE");
        const double exposure = 0.2;

        // ---- A full guide frame, kept for detection and the frame-to-pulse peer --------------------------------
        r.keepFrames(true);
        from = r.size();
        r.number(kCamera, "CCD_EXPOSURE", {{"EXPOSURE", exposure}});
        r.waitUpdate(from, kCamera, "CCD_EXPOSURE", VELNOR_STATE_OK);
        r.keepFrames(false);
        const auto [frameBytes, frameFormat] = r.lastFrame();
        if (frameBytes.empty()) {
            std::fprintf(stderr, "no frame from the guide camera\n");
            return 1;
        }
        const double scale = r.numberOf(kCamera, "SIMULATOR_TRUTH", "SCALE");
        const double cameraAngle = r.numberOf(kCamera, "SIMULATOR_TRUTH", "CAMERA_ANGLE");
        const double trueSpeed = 15.0 / scale; // px/s at 100 % of sidereal
        const double trueAngle = std::fmod(180 - cameraAngle + 360, 360);

        // ---- Calibration against the truth ---------------------------------------------------------------------
        agentSettings(r, {{"EXPOSURE", exposure}});
        from = startRun(r, "CALIBRATION");
        GuideSeen end;
        r.waitFor(from, runEnded, &end, 600);
        const double angle = r.numberOf(kAgent, contract::kGuiderSettings, "ANGLE");
        const double speedRa = r.numberOf(kAgent, contract::kGuiderSettings, "SPEED_RA");
        const double speedDec = r.numberOf(kAgent, contract::kGuiderSettings, "SPEED_DEC");
        const double angleError = std::fmod(angle - trueAngle + 540, 360) - 180;
        std::printf("Calibration, mount still, %g s exposures, default steps (%s):\n", exposure,
                    end.state == VELNOR_STATE_OK ? "ended OK" : "ended in ALERT");
        printLine("ANGLE measured", angle, "deg");
        printLine("ANGLE true (180 - CAMERA_ANGLE)", trueAngle, "deg");
        printLine("SPEED_RA measured", speedRa, "px/s");
        printLine("SPEED_DEC measured", speedDec, "px/s");
        printLine("SPEED true (15 / SCALE at 100 %)", trueSpeed, "px/s");
        printLine("ANGLE error", angleError, "deg");
        printRatio("  calibration |ANGLE error| / 1 deg", std::fabs(angleError), "<=", 1);
        // No goal for the speeds (a verdict would need a tolerance): their ratio to the truth, for the reader.
        printLine("SPEED_RA measured / true", speedRa / trueSpeed, "");
        printLine("SPEED_DEC measured / true", speedDec / trueSpeed, "");

        // The truth from here on, so that the guiding figures do not depend on the calibration's errors.
        agentSettings(r, {{"ANGLE", trueAngle}, {"SPEED_RA", trueSpeed}, {"SPEED_DEC", trueSpeed}});

        // ---- The centroid-noise floor: PREVIEW with the mount still, no pulses ---------------------------------
        from = startRun(r, "PREVIEW");
        statsFrame(r, from, frames + 1);
        abortRun(r, from);
        const double raRad = trueAngle * kPi / 180, decRad = (trueAngle - 90) * kPi / 180;
        std::vector<double> alongRa, alongDec;
        for (const GuideSeen &s : statsOf(r.events(from))) {
            const double x = s.number("DRIFT_X"), y = s.number("DRIFT_Y");
            if (s.number("FRAME") < 2 || !std::isfinite(x) || !std::isfinite(y))
                continue;
            alongRa.push_back((x * std::cos(raRad) + y * std::sin(raRad)) * scale);
            alongDec.push_back((x * std::cos(decRad) + y * std::sin(decRad)) * scale);
        }
        const double floorRa = rmsAbout(alongRa, true), floorDec = rmsAbout(alongDec, true);
        const double floorTotal = std::hypot(floorRa, floorDec);

        // ---- Guided true error, tracking perfect ---------------------------------------------------------------
        // The RMS about the mean: the lock position is where the star stood when guiding started, so a constant
        // offset of the mount (left by the calibration's last pulses) is no guiding error.
        struct GuidedError
        {
            double ra = 0, dec = 0;
            int pulses = 0;
            size_t frames = 0;
        };
        auto guidedError = [&](double minError) {
            agentSettings(r, {{"MIN_ERROR", minError}});
            const size_t run = startRun(r, "GUIDING");
            statsFrame(r, run, 3);
            const size_t guidedFrom = r.size();
            statsFrame(r, guidedFrom, frames + 3);
            abortRun(r, run);
            std::vector<double> errorRa, errorDec;
            GuidedError result;
            for (const GuideSeen &s : r.events(guidedFrom)) {
                if (s.kind != "update")
                    continue;
                if (s.device == kCamera && s.property == "SIMULATOR_TRUTH") {
                    errorRa.push_back(s.number("ERROR_RA"));
                    errorDec.push_back(s.number("ERROR_DEC"));
                } else if (s.device == kPort && s.state == VELNOR_STATE_BUSY &&
                           (s.property == "GUIDER_GUIDE_RA" || s.property == "GUIDER_GUIDE_DEC")) {
                    ++result.pulses;
                }
            }
            result.ra = rmsAbout(errorRa, true);
            result.dec = rmsAbout(errorDec, true);
            result.frames = errorRa.size();
            return result;
        };
        const GuidedError defaults = guidedError(0.15);
        const GuidedError everyFrame = guidedError(0);
        agentSettings(r, {{"MIN_ERROR", 0.15}});
        std::printf("Guiding quality, tracking perfect (PE, drift, jitter 0), %g s exposures, %d frames:\n", exposure,
                    frames);
        printLine("centroid-noise floor RA (PREVIEW, mount still)", floorRa, "arcsec RMS");
        printLine("centroid-noise floor Dec", floorDec, "arcsec RMS");
        printLine("guided true error RA, MIN_ERROR 0.15 px (default)", defaults.ra, "arcsec RMS");
        printLine("guided true error Dec, MIN_ERROR 0.15 px (default)", defaults.dec, "arcsec RMS");
        std::printf("  %-58s %10d (%zu frames)\n", "pulses sent, MIN_ERROR 0.15 px", defaults.pulses, defaults.frames);
        printLine("guided true error RA, MIN_ERROR 0 (every error corrected)", everyFrame.ra, "arcsec RMS");
        printLine("guided true error Dec, MIN_ERROR 0", everyFrame.dec, "arcsec RMS");
        std::printf("  %-58s %10d (%zu frames)\n", "pulses sent, MIN_ERROR 0", everyFrame.pulses, everyFrame.frames);
        printRatio("  guided true error / centroid-noise floor", std::hypot(defaults.ra, defaults.dec) / floorTotal,
                   "<=", 1.2);
        printRatio("  same, MIN_ERROR 0", std::hypot(everyFrame.ra, everyFrame.dec) / floorTotal, "<=", 1.2);

        // ---- Frame to pulse: guiding with seeing jitter and MIN_ERROR 0, so that every frame has a pulse --------
        mountModel(r, 1.0);
        agentSettings(r, {{"MIN_ERROR", 0}});
        from = startRun(r, "GUIDING");
        statsFrame(r, from, frames + 2);
        abortRun(r, from);
        const std::vector<GuideSeen> pulseRun = r.events(from);
        std::vector<double> latencies = frameToPulse(pulseRun);
        if (latencies.size() > 2)
            latencies.erase(latencies.begin(), latencies.begin() + 2); // the first frames pick the star
        const double agentLatency = medianSeconds(latencies);
        const double toStats = medianOf(frameToFirst(pulseRun, contract::kGuiderStats));
        // Where the time goes: the same run with this client taking the agent's own "CCD_IMAGE" too (as a panel
        // does), which the loop publishes once it has measured the frame and written its pulses.
        r.blobs(kAgent, "CCD_IMAGE");
        from = startRun(r, "GUIDING");
        statsFrame(r, from, frames / 2 + 2);
        abortRun(r, from);
        r.blobs(kAgent, "CCD_IMAGE", false);
        const std::vector<GuideSeen> splitRun = r.events(from);
        const double toPublished = medianOf(frameToFirst(splitRun, "CCD_IMAGE"));
        const double toStatsSplit = medianOf(frameToFirst(splitRun, contract::kGuiderStats));
        const double toPulseSplit = medianOf(frameToPulse(splitRun));
        agentSettings(r, {{"MIN_ERROR", 0.15}});
        mountModel(r, 0);
        const std::vector<double> aloneTimes = decodeAndTrack(frameBytes, frameFormat, frames);
        // The loop handles one frame per exposure, its threads idle in between: the same work paced so measures it
        // as the loop meets it (the image pool's threads asleep, the caches cold).
        const std::vector<double> pacedTimes = decodeAndTrack(frameBytes, frameFormat, frames, exposure);
        const std::vector<double> tripTimes = roundTrip(r, frames);
        // For scale: the decode as a viewer makes it, with the statistics of the whole frame (what the loop made
        // before it left them out, and how this peer used to be measured).
        const std::vector<double> withStatistics = decodeAndTrack(frameBytes, frameFormat, frames, 0, ImageOptions{});
        const double alone = medianSeconds(aloneTimes), paced = medianSeconds(pacedTimes);
        const double trip = medianSeconds(tripTimes);
        std::printf("Frame to pulse, full frame, %g s exposures (%zu pulses timed):\n", exposure, latencies.size());
        printMachineLoad();
        printTimes("  camera frame at a client to the port's pulse BUSY", latencies);
        printTime("    frame to the agent's STATS update (told before the pulse)", toStats);
        printTime("  agent's frames taken too: to the agent's CCD_IMAGE", toPublished);
        printTime("    to its STATS update", toStatsSplit);
        printTime("    to the port's pulse BUSY", toPulseSplit);
        printTimes("  decode + tracked centroid of the same frame, alone", aloneTimes);
        printTimes("  the same, paced at one frame per exposure", pacedTimes);
        printTimes("  the same back to back, decoded with whole-frame statistics", withStatistics);
        printTime("  a copy of the frame's bytes (memcpy), for scale", copyTime(frameBytes, frames));
        printTimes("  one bus round trip (port write to its update)", tripTimes);
        printRatio("  frame to pulse / (decode + centroid + round trip)", agentLatency / (alone + trip), "<=", 1.5);
        printRatio("  same, the peer paced as the loop", agentLatency / (paced + trip), "<=", 1.5);

        // ---- Dithers with the default dither settings ------------------------------------------------------------
        agentSettings(r, {{"DITHERING_MAX_AMOUNT", 5}, {"DITHERING_LIMIT", 5}, {"DITHERING_SETTLE_TIME_LIMIT", 60}});
        from = startRun(r, "GUIDING");
        statsFrame(r, from, 3);
        int settled = 0;
        std::vector<double> settleTimes;
        for (int i = 0; i < dithers; ++i) {
            const size_t at = r.size();
            const double start = seconds();
            r.onSwitch(kAgent, contract::kGuiderDither, "TRIGGER");
            GuideSeen answer;
            r.waitFor(
                    at,
                    [&](const GuideSeen &s) {
                        return s.kind == "update" && s.device == kAgent && s.property == contract::kGuiderDither &&
                               (s.state == VELNOR_STATE_OK || s.state == VELNOR_STATE_ALERT);
                    },
                    &answer, 120);
            if (answer.state == VELNOR_STATE_OK) {
                ++settled;
                settleTimes.push_back(answer.time - start);
            }
            statsFrame(r, r.size(), 0); // one more frame before the next dither
        }
        abortRun(r, from);
        std::printf("Dithers while guiding, defaults (5 px, settle within 0.5 px, 60 s):\n");
        std::printf("  %-58s %6d of %d\n", "settled", settled, dithers);
        printTime("  median time to settle", medianOf(settleTimes));
        printRatio("  dithers settled / dithers", double(settled) / dithers, ">=", 1.0);

        // ---- Loop rate at 1 ms, 640 x 480 -----------------------------------------------------------------------
        // The subframe around the guide star the agent follows, so that the loop tracks a star (a frame without
        // one would search the whole frame every time for a star to pick).
        r.blobs(kCamera, "CCD_IMAGE", false);
        const double starX = r.numberOf(kAgent, contract::kGuiderSelection, "X");
        const double starY = r.numberOf(kAgent, contract::kGuiderSelection, "Y");
        const double left = std::clamp(std::round(starX - 320), 0.0, 1280.0 - 640);
        const double top = std::clamp(std::round(starY - 240), 0.0, 960.0 - 480);
        from = r.size();
        r.number(kAgent, "CCD_FRAME", {{"LEFT", left}, {"TOP", top}, {"WIDTH", 640}, {"HEIGHT", 480}});
        r.waitUpdate(from, kCamera, "CCD_FRAME");
        double loopExposure = 0.001;
        agentSettings(r, {{"EXPOSURE", loopExposure}});
        const int loopFrames = frames * 5;
        struct LoopRate
        {
            double rate = 0, idle = 0, busy = 0;
            int found = 0, count = 0;
            std::vector<double> intervals; // between frames (STATS updates, the bare client's frames)
        };
        // A PREVIEW run: frames a second from its STATS, past its first frames.
        auto previewLoop = [&] {
            const size_t run = startRun(r, "PREVIEW");
            statsFrame(r, run, 3);
            const size_t loopFrom = r.size();
            statsFrame(r, loopFrom, 3 + loopFrames);
            abortRun(r, run);
            LoopRate result;
            double first = 0, last = 0;
            const std::vector<GuideSeen> loopRun = r.events(loopFrom);
            for (const GuideSeen &s : statsOf(loopRun)) {
                if (result.count++ == 0)
                    first = s.time;
                else
                    result.intervals.push_back(s.time - last);
                last = s.time;
                result.found += s.number("SNR") > 0;
            }
            std::tie(result.idle, result.busy) = exposureGaps(loopRun);
            result.rate = result.count > 1 ? (result.count - 1) / (last - first) : 0;
            return result;
        };
        // The bare client: expose, wait for the frame, expose again. It keeps the last frame.
        auto bareLoop = [&] {
            r.blobs(kCamera, "CCD_IMAGE");
            const size_t bareFrom = r.size();
            double bareStart = 0;
            LoopRate result;
            double lastFrame = 0;
            for (int i = 0; i < loopFrames + 1; ++i) {
                if (i == 1)
                    bareStart = seconds();
                r.keepFrames(i == loopFrames);
                const size_t at = r.size();
                r.number(kCamera, "CCD_EXPOSURE", {{"EXPOSURE", loopExposure}});
                GuideSeen frame;
                r.waitFor(
                        at,
                        [&](const GuideSeen &s) {
                            return s.kind == "update" && s.device == kCamera && s.property == "CCD_IMAGE" &&
                                   s.blobSize > 0;
                        },
                        &frame);
                if (i > 0)
                    result.intervals.push_back(frame.time - lastFrame);
                lastFrame = frame.time;
                r.waitUpdate(at, kCamera, "CCD_EXPOSURE", VELNOR_STATE_OK);
            }
            result.rate = loopFrames / (seconds() - bareStart);
            std::tie(result.idle, result.busy) = exposureGaps(r.events(bareFrom));
            r.keepFrames(false);
            r.blobs(kCamera, "CCD_IMAGE", false);
            return result;
        };
        // Decode + the tracker on the bare client's last frame, alone, as the loop does it each frame: a tracker
        // that has no star yet searches the whole frame for one to pick.
        auto loopFrameAlone = [&](int *starsFound) {
            const auto [bytes, format] = r.lastFrame();
            velnor::agents::guider::StarTracker tracker;
            std::vector<double> times;
            *starsFound = 0;
            for (int i = 0; i < frames; ++i) {
                const double start = seconds();
                Image image(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())),
                            QString::fromStdString(format), measuredFrameOptions());
                *starsFound += tracker.frame(image, left, top, {}).found;
                times.push_back(seconds() - start);
            }
            return medianOf(times);
        };
        auto printLoop = [&](const char *title, const LoopRate &preview, const LoopRate &bare, double alone,
                             int aloneFound, const char *ratio) {
            std::printf("%s\n", title);
            std::printf("  %-58s %8.1f frames/s (star found in %d of %d)\n", "PREVIEW run (STATS a second)",
                        preview.rate, preview.found, preview.count);
            std::printf("  %-58s %8.1f frames/s\n", "bare client, back to back", bare.rate);
            printTimes("  PREVIEW: between STATS updates", preview.intervals);
            printTimes("  bare client: between frames", bare.intervals);
            printTime("  PREVIEW: the camera's exposure, BUSY to OK", preview.busy);
            printTime("  PREVIEW: OK to the next exposure's BUSY", preview.idle);
            printTime("  bare client: the camera's exposure, BUSY to OK", bare.busy);
            printTime("  bare client: OK to the next exposure's BUSY", bare.idle);
            std::printf("  %-58s %8.3f ms (star found in %d of %d)\n", "decode + tracker of that frame, alone",
                        alone * 1e3, aloneFound, frames);
            printMachineLoad();
            printRatio(ratio, preview.rate / bare.rate, ">=", 0.8);
        };
        {
            const LoopRate preview = previewLoop();
            const LoopRate bare = bareLoop();
            int aloneFound = 0;
            const double alone = loopFrameAlone(&aloneFound);
            char title[160];
            std::snprintf(title, sizeof title,
                          "Loop rate, 1 ms exposures, 640 x 480 subframe at (%.0f, %.0f) around the guide star:", left,
                          top);
            printLoop(title, preview, bare, alone, aloneFound, "  PREVIEW loop rate / bare client");
        }
        // The same at an exposure long enough for the guide star to stand out of the frame, so that the loop
        // tracks it in its window instead of searching the whole frame for a star on every frame.
        {
            loopExposure = 0.05;
            agentSettings(r, {{"EXPOSURE", loopExposure}});
            const LoopRate preview = previewLoop();
            const LoopRate bare = bareLoop();
            int aloneFound = 0;
            const double alone = loopFrameAlone(&aloneFound);
            printLoop("The same at 50 ms exposures (the guide star tracked):", preview, bare, alone, aloneFound,
                      "  PREVIEW loop rate / bare client, 50 ms");
        }

        starDetection(scratch, frameBytes, frameFormat, frames, pythonRepeats);
    }
    velnor_remove_driver(agentModule);
    velnor_remove_driver(rig);
    std::filesystem::remove_all(scratch);
    return 0;
}
