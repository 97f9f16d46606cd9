/*
 * Runs the library side of the benchmarks: it starts the bus, counts what a client receives,
 * splits raw INDI text into tags and BLOB text, and prints times and ratios. A Client registers
 * static callbacks that find their object through the record's context; they store what arrives
 * under one mutex and wake the waiting methods through one condition variable. The usual order is
 * waitDefined, enableBlobs, change, then waitFrames or waitEcho. The scanner stands apart from the
 * bus and keeps its state between calls, so its input may be cut anywhere.
 */
#include "bench/libvelnor/BenchSupport.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace bench {

// Only the difference of two calls means anything; setting the system clock does not disturb it.
double seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string buildPath(const std::string &relative)
{
    return std::string(VELNOR_BUILD_DIR) + "/" + relative;
}

namespace {
void logErrors(int level, const char *line)
{
    if (level == VELNOR_LOG_ERROR)
        std::fprintf(stderr, "bus: %s\n", line);
}

} // namespace

void startLibrary()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    // Writing to a peer that has closed then fails with an error instead of ending the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    velnor_log_message_handler = logErrors;
    velnor_start();
}

Host::Host(const std::vector<std::string> &args, const std::vector<std::string> &env)
    : HostProcess(buildPath("bin/velnor-host"), args, [&] {
        // The module path comes first, followed by the caller's entries in their order.
        std::vector<std::string> all{"VELNOR_MODULE_PATH=" + buildPath("bench/modules")};
        all.insert(all.end(), env.begin(), env.end());
        return all;
    }())
{}

Client::Client()
{
    startLibrary();
    std::snprintf(record_.name, sizeof record_.name, "bench");
    record_.version = VELNOR_VERSION_2_0;
    record_.define_property = onDefine;
    record_.update_property = onUpdate;
    // How the static callbacks get back to this object.
    record_.context = this;
    velnor_attach_client(&record_);
}

Client::~Client()
{
    velnor_detach_client(&record_);
    // Gives back the one reference that onDefine holds for each entry.
    for (auto &entry : defined_)
        velnor_property_release_ref(entry.second);
}

velnor_result Client::onDefine(velnor_client *c, velnor_device *, velnor_property *p, const char *)
{
    auto *self = static_cast<Client *>(c->context);
    std::lock_guard lock(self->mutex_);
    auto &slot = self->defined_[{p->device, p->name}];
    // The map holds one reference per property. The same pointer defined again takes no second
    // one; a different pointer under the same name replaces the old one, whose reference is
    // released.
    if (slot != p) {
        if (slot)
            velnor_property_release_ref(slot);
        velnor_property_retain(p);
        slot = p;
    }
    self->changed_.notify_all();
    return VELNOR_OK;
}

velnor_result Client::onUpdate(velnor_client *c, velnor_device *, velnor_property *p, const char *)
{
    auto *self = static_cast<Client *>(c->context);
    std::lock_guard lock(self->mutex_);
    if (std::strcmp(p->name, "FRAME") == 0) {
        ++self->frames_;
        // A frame without bytes still counts, with size 0, so callers check lastFrameSize as well
        // as waitFrames.
        self->lastFrameSize_ = p->items[0].blob.value ? size_t(p->items[0].blob.size) : 0;
    } else if (std::strcmp(p->name, "ECHO") == 0) {
        self->lastEcho_ = p->items[0].number.value;
    }
    self->changed_.notify_all();
    return VELNOR_OK;
}

bool Client::waitDefined(const std::string &device, const std::string &property)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return defined_.count({device, property}) > 0; });
}

// Call it only after waitDefined has succeeded for FRAME: the lookup would otherwise insert a null
// pointer, which is read just below.
void Client::enableBlobs(const std::string &device)
{
    velnor_property *frame;
    {
        std::lock_guard lock(mutex_);
        frame = defined_[{device, "FRAME"}];
    }
    velnor_enable_blob(&record_, frame,
                       frame->version < VELNOR_VERSION_2_0 ? VELNOR_BLOB_ALSO_LEGACY : VELNOR_BLOB_ALSO);
}

void Client::change(const std::string &device, const char *property, const char *item, double value)
{
    velnor_change_number_property(&record_, device.c_str(), property, 1, &item, &value);
}

// The count runs from the creation of the client, not from this call: after three frames, the next
// one is awaited with 4.
bool Client::waitFrames(uint64_t count, std::chrono::seconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_ >= count; });
}

uint64_t Client::frames()
{
    std::lock_guard lock(mutex_);
    return frames_;
}

// Compares with the latest echo only, so each request needs a value different from the one before,
// or this returns at once on the old answer. The initial -1 lies outside the range ECHO declares.
bool Client::waitEcho(double value)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return lastEcho_ == value; });
}

size_t Client::lastFrameSize()
{
    std::lock_guard lock(mutex_);
    return lastFrameSize_;
}

// Alternates between two modes: collecting a tag up to '>' and passing on BLOB text up to '<'. A
// tag cut between two calls waits in tag_, while BLOB text is handed on at once and never stored.
// Fed "<oneBLOB>QU" and then "JD</oneBLOB>", it reports the tag, the chunks "QU" and "JD", the
// end, and the closing tag.
void IndiStreamScanner::feed(const char *data, size_t length)
{
    for (size_t i = 0; i < length;) {
        if (inBlob_) {
            const char *lt = static_cast<const char *>(std::memchr(data + i, '<', length - i));
            const size_t end = lt ? size_t(lt - data) : length;
            if (onBlobText && end > i)
                onBlobText(data + i, end - i);
            // Stops on the '<' itself, so that it becomes the first character of the closing tag.
            i = end;
            if (lt) {
                inBlob_ = false;
                if (onBlobEnd)
                    onBlobEnd();
            }
            continue;
        }
        const char *gt = static_cast<const char *>(std::memchr(data + i, '>', length - i));
        const size_t end = gt ? size_t(gt - data) + 1 : length;
        tag_.append(data + i, end - i);
        i = end;
        if (!gt)
            continue;
        // Searched for anywhere in tag_, as text before the '<' is collected too. A self-closed
        // oneBLOB has no text, and "</oneBLOB>" does not match because of its slash.
        if (tag_.find("<oneBLOB") != std::string::npos && tag_.find("/>") == std::string::npos)
            inBlob_ = true;
        if (onTag)
            onTag(tag_);
        tag_.clear();
    }
}

size_t base64Symbols(const char *text, size_t length)
{
    size_t blanks = 0;
    for (char blank : {'\n', '\r', ' ', '\t'})
        blanks += size_t(std::count(text, text + length, blank));
    return length - blanks;
}

void printTime(const char *what, double secondsEach)
{
    if (secondsEach >= 1)
        std::printf("  %-58s %9.3f s\n", what, secondsEach);
    else if (secondsEach >= 1e-3)
        std::printf("  %-58s %9.3f ms\n", what, secondsEach * 1e3);
    else
        std::printf("  %-58s %9.3f us\n", what, secondsEach * 1e6);
}

void printTimes(const char *what, const std::vector<double> &samples)
{
    if (samples.empty()) {
        std::printf("  %-58s    failed\n", what);
        return;
    }
    const auto [fastest, slowest] = std::minmax_element(samples.begin(), samples.end());
    std::printf("  %-58s %9.3f ms   (%zu runs, %.3f to %.3f ms)\n", what, medianSeconds(samples) * 1e3, samples.size(),
                *fastest * 1e3, *slowest * 1e3);
}

// Takes a copy because it sorts. An even count averages the middle two: 4, 1, 3, 2 gives 2.5. No
// samples give -1.
double medianSeconds(std::vector<double> samples)
{
    if (samples.empty())
        return -1;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

void printMachineLoad()
{
    std::ifstream load("/proc/loadavg");
    // Printed as -1 when the file cannot be opened.
    double one = -1, five = -1;
    load >> one >> five;
    std::printf("Machine: %u cores online, load average %.2f over the last minute, %.2f over five\n",
                std::thread::hardware_concurrency(), one, five);
}

void printRatio(const char *what, double ratio, const char *comparison, double goal)
{
    const bool measured = std::isfinite(ratio) && ratio >= 0;
    // Anything other than "<=" is taken as ">=". With "<=" and a goal of 2, a ratio of 1.8 is met
    // and 2.1 is not.
    const bool met = measured && (std::strcmp(comparison, "<=") == 0 ? ratio <= goal : ratio >= goal);
    std::printf("RATIO %-52s %8.2fx   (goal %s %gx: %s)\n", what, ratio, comparison, goal,
                !measured ? "the run failed"
                : met     ? "met"
                          : "NOT met");
}

} // namespace bench
