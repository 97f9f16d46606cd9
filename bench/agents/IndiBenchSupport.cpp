/*
 * Gives benchmarks two ways to watch the same drivers: as a client on the bus, and as a plain XML
 * client over a loopback socket. Recorder is filled by bus callbacks, so its event list and latest
 * states are guarded by a mutex and waiters are woken through a condition variable. PlainClient
 * parses only inside readUntil, so its counters advance only while the caller is waiting there.
 * The other helpers set the drivers' environment, start and stop them as subprocesses, and measure
 * what a process writes. DriverEnvironment must come before DriversOnBus, because a subprocess
 * inherits the environment of its start.
 */
#include "bench/agents/IndiBenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace indibench {

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 gives index 2, thus 3. No values give 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- Recorder ---------------------------------------------------------------------------------------------------

Recorder::Recorder(std::set<std::string> devices)
    : devices_(std::move(devices))
{
    bench::startLibrary();
    std::snprintf(record_.name, sizeof record_.name, "bench recorder");
    record_.version = VELNOR_VERSION_2_0;
    record_.define_property = onDefine;
    record_.update_property = onUpdate;
    record_.delete_property = onDelete;
    // The callbacks are static; they find their recorder through this pointer.
    record_.context = this;
    // Attached last, since callbacks may arrive from here on and need the filled record.
    velnor_attach_client(&record_);
}

Recorder::~Recorder()
{
    // Detached before the members are destroyed, because the callbacks write to them.
    velnor_detach_client(&record_);
}

velnor_result Recorder::onDefine(velnor_client *c, velnor_device *, velnor_property *p, const char *message)
{
    static_cast<Recorder *>(c->context)->seen("define", p, message);
    return VELNOR_OK;
}

velnor_result Recorder::onUpdate(velnor_client *c, velnor_device *, velnor_property *p, const char *message)
{
    static_cast<Recorder *>(c->context)->seen("update", p, message);
    return VELNOR_OK;
}

velnor_result Recorder::onDelete(velnor_client *c, velnor_device *, velnor_property *p, const char *message)
{
    static_cast<Recorder *>(c->context)->seen("delete", p, message);
    return VELNOR_OK;
}

void Recorder::seen(const char *kind, const velnor_property *p, const char *message)
{
    // Taken before the filter, the copying and the lock, so that none of them adds to the recorded
    // time.
    const double now = bench::seconds();
    // An empty device set means that no device is filtered out.
    if (!devices_.empty() && !devices_.count(p->device))
        return;
    Seen s;
    s.time = now;
    s.kind = kind;
    s.device = p->device;
    s.property = p->name;
    s.state = p->state;
    s.count = p->count;
    if (message)
        s.message = message;
    // Every item leaves its name, but only numbers leave a value. Of the switches only those that
    // are on are listed, so an absent name in `on` means off.
    for (int i = 0; i < p->count; ++i) {
        const velnor_item &item = p->items[i];
        s.items.emplace_back(item.name);
        if (p->type == VELNOR_TYPE_NUMBER)
            s.numbers[item.name] = item.number.value;
        else if (p->type == VELNOR_TYPE_SWITCH && item.sw.value)
            s.on.insert(item.name);
    }
    // The event is built before locking, which keeps the time that waiters and callbacks block
    // each other short.
    std::lock_guard lock(mutex_);
    // The latest state is stored as a copy here, before the event is moved into the list below.
    if (s.kind == "delete")
        current_.erase({s.device, s.property});
    else
        current_[{s.device, s.property}] = s;
    events_.push_back(std::move(s));
    changed_.notify_all();
}

// Take this count before sending a request and pass it as `from` to a wait: answers that arrive
// before the wait begins are then still found, while older events are left out.
size_t Recorder::size()
{
    std::lock_guard lock(mutex_);
    return events_.size();
}

bool Recorder::waitFor(size_t from, const std::function<bool(const Seen &)> &match, Seen *found, double timeout)
{
    std::unique_lock lock(mutex_);
    return bench::waitForEvent(lock, changed_, events_, from, match, found, timeout);
}

// Looks from the first event on, so a definition that came long before the call counts, even if
// the property was deleted since.
bool Recorder::waitDefined(const std::string &device, const std::string &property, double timeout)
{
    return waitFor(
            0, [&](const Seen &s) { return s.kind == "define" && s.device == device && s.property == property; },
            nullptr, timeout);
}

bool Recorder::waitUpdate(size_t from, const std::string &device, const std::string &property, int state, Seen *found,
                          double timeout)
{
    return waitFor(
            from,
            [&](const Seen &s) {
                // A negative state accepts any state.
                return s.kind == "update" && s.device == device && s.property == property &&
                       (state < 0 || s.state == state);
            },
            found, timeout);
}

std::vector<Seen> Recorder::events(size_t from)
{
    std::lock_guard lock(mutex_);
    // The start is clamped to the list's size, so an index past the end gives an empty list.
    return {events_.begin() + long(std::min(from, events_.size())), events_.end()};
}

Seen Recorder::current(const std::string &device, const std::string &property)
{
    std::lock_guard lock(mutex_);
    const auto it = current_.find({device, property});
    // A property never defined, or deleted since, gives an empty Seen. The result is a copy and
    // stays valid after the lock is released.
    return it == current_.end() ? Seen{} : it->second;
}

void Recorder::numbers(const std::string &device, const char *property,
                       const std::vector<std::pair<const char *, double>> &values)
{
    // The bus call takes parallel arrays: names[i] belongs to numbers[i]. The name pointers are
    // borrowed from `values`, which outlives the call.
    std::vector<const char *> names;
    std::vector<double> numbers;
    for (const auto &[name, value] : values) {
        names.push_back(name);
        numbers.push_back(value);
    }
    velnor_change_number_property(&record_, device.c_str(), property, int(names.size()), names.data(), numbers.data());
}

void Recorder::switchOn(const std::string &device, const char *property, const char *item)
{
    const char *names[] = {item};
    bool values[] = {true};
    velnor_change_switch_property(&record_, device.c_str(), property, 1, names, values);
}

void Recorder::text(const std::string &device, const char *property, const char *item, const std::string &value)
{
    const char *names[] = {item};
    const char *values[] = {value.c_str()};
    velnor_change_text_property(&record_, device.c_str(), property, 1, names, values);
}

bool Recorder::connect(const std::vector<std::string> &devices)
{
    // All requests go out before the first wait for a connection, so slow devices can connect side
    // by side instead of one after another.
    for (const std::string &device : devices) {
        if (!waitDefined(device, "CONNECTION")) {
            std::fprintf(stderr, "%s never defined CONNECTION\n", device.c_str());
            return false;
        }
        switchOn(device, "CONNECTION", "CONNECT");
    }
    for (const std::string &device : devices) {
        const bool connected = waitFor(
                0,
                [&](const Seen &s) {
                    // The state alone is not enough: the "CONNECT" switch must be on as well.
                    // Deletions are ruled out because they are recorded with state and items too.
                    return s.device == device && s.property == "CONNECTION" && s.kind != "delete" &&
                           s.state == VELNOR_STATE_OK && s.on.count("CONNECT");
                },
                nullptr, 60);
        if (!connected) {
            std::fprintf(stderr, "%s did not connect\n", device.c_str());
            return false;
        }
    }
    return true;
}

// ---- The drivers' environment ------------------------------------------------------------------------------------

DriverEnvironment::DriverEnvironment(const std::string &scratch)
    : home(scratch + "/home")
{
    std::filesystem::create_directories(home);
    // Drivers started later inherit this, so what they keep under the home folder lands in the
    // scratch folder and not in the user's own.
    setenv("HOME", home.c_str(), 1);
    const char *path = std::getenv("PATH");
    // The bench's folder goes first, so its programs win over installed ones of the same name. The
    // fixed folders serve only when PATH is not set.
    setenv("PATH", (std::string(VELNOR_BENCH_GSC_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

DriverEnvironment::~DriverEnvironment()
{
    std::error_code ignored;
    // The error code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(home, ignored);
}

// The folders are tried in order, so /usr/bin wins when both have the name. An empty string means
// that neither has it.
std::string findExecutable(const std::string &name)
{
    for (const char *folder : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (std::filesystem::exists(path))
            return path;
    }
    return {};
}

DriversOnBus::DriversOnBus(const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        const std::string path = findExecutable(name);
        velnor_subprocess_entry *entry = nullptr;
        // A driver that is not found or does not start leaves no entry, so later ones move up. If
        // the second of three fails, entries_ has two, pid(1) belongs to the third name and
        // `started` is false. Check `started` before matching indexes to names.
        if (!path.empty() && velnor_start_subprocess(path.c_str(), &entry) == VELNOR_OK && entry)
            entries_.push_back(entry);
    }
    started = entries_.size() == names.size();
}

DriversOnBus::~DriversOnBus()
{
    for (velnor_subprocess_entry *entry : entries_)
        velnor_kill_subprocess(entry);
}

pid_t DriversOnBus::pid(size_t index) const
{
    return index < entries_.size() ? velnor_get_subprocess_pid(entries_[index]) : 0;
}

// The kernel's counters run from the start of the process, so the cost of one step is the
// difference between two readings. An unreadable file leaves the defaults of Written.
Written writtenBy(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    Written written;
    for (std::string key; io >> key;) {
        double value = 0;
        io >> value;
        if (key == "wchar:")
            written.bytes = value;
        else if (key == "syscw:")
            written.calls = value;
    }
    return written;
}

// ---- The plain client ------------------------------------------------------------------------------------------

std::string attribute(const std::string &tag, const char *name)
{
    // The leading space makes the whole name match: looking for "name" does not stop at an
    // attribute that merely ends in "name".
    const std::string key = std::string(" ") + name + "=";
    const size_t at = tag.find(key);
    // Covers an absent attribute and a tag that ends right after the equals sign, where no quote
    // could be read.
    if (at == std::string::npos || at + key.size() >= tag.size())
        return {};
    // Either kind of quote may open the value, and the same one must close it. With device='A'
    // name='B', asking for "name" gives B; an unclosed value gives an empty string.
    const char quote = tag[at + key.size()];
    const size_t begin = at + key.size() + 1;
    const size_t end = tag.find(quote, begin);
    return end == std::string::npos ? std::string() : tag.substr(begin, end - begin);
}

PlainClient::PlainClient(int port)
    : fd_(velnortools::connectLoopback(port))
{
    scanner_.onTag = [this](const std::string &text) {
        tag(text);
    };
    // The encoded text is decoded piece by piece straight into frame_, so a large frame is never
    // held as text as well.
    scanner_.onBlobText = [this](const char *text, size_t length) {
        if (!decoder_.feed(text, length, frame_))
            error_ = decoder_.error();
    };
    scanner_.onBlobEnd = [this] {
        // A frame counts only if its end and all its pieces decoded. An error from an earlier
        // piece is kept rather than replaced by the one from the end.
        if (decoder_.finish(frame_) && error_.empty())
            ++frames_;
        else if (error_.empty())
            error_ = decoder_.error();
    };
    // Asks the server for its property definitions; the replies are handled once readUntil runs.
    send("<getProperties version='1.7'/>\n");
}

PlainClient::~PlainClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void PlainClient::send(const std::string &xml)
{
    for (size_t done = 0; done < xml.size();) {
        // The socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
        // connection closed by the peer into an error return; otherwise the signal could end the
        // benchmark.
        const ssize_t n = ::send(fd_, xml.data() + done, xml.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

void PlainClient::tag(const std::string &text)
{
    const size_t open = text.find('<');
    // Closing tags are skipped, so a vector is counted once, at its opening tag.
    if (open == std::string::npos || open + 1 >= text.size() || text[open + 1] == '/')
        return;
    const std::string element = text.substr(open + 1, text.find_first_of(" >", open + 1) - open - 1);
    if (element == "oneBLOB") {
        // A new frame: a buffer of its own, as large as the driver says it is.
        decoder_.reset();
        frame_ = velnor::ByteBuffer();
        const long size = std::atol(attribute(text, "size").c_str());
        // A missing or unreadable size gives 0, and the buffer then grows without a reservation.
        if (size > 0)
            frame_.reserve(size_t(size));
        // Forgets the previous frame's error, so that one bad frame does not keep the following
        // ones from being counted.
        error_.clear();
        return;
    }
    // "def" and "Vector" make 9 characters, so a longer name has a kind between them:
    // "defNumberVector" has 15. The test for "set" works the same way.
    const bool definition =
            element.rfind("def", 0) == 0 && element.size() > 9 && element.compare(element.size() - 6, 6, "Vector") == 0;
    const bool update =
            element.rfind("set", 0) == 0 && element.size() > 9 && element.compare(element.size() - 6, 6, "Vector") == 0;
    if (!definition && !update)
        return;
    const std::string key = attribute(text, "device") + "." + attribute(text, "name");
    if (definition)
        defined_.insert(key);
    // Counts definitions as well as updates: one definition followed by two updates gives 3.
    ++received_[key];
    const std::string state = attribute(text, "state");
    // A tag without a state leaves the last known one in place.
    if (!state.empty())
        states_[key] = state;
}

bool PlainClient::readUntil(const std::function<bool()> &condition, double timeout)
{
    std::vector<char> buffer(1 << 20);
    const double end = bench::seconds() + timeout;
    // The condition is tested before the closed flag and the clock, so one that already holds
    // succeeds at once, even on a closed connection.
    while (!condition()) {
        if (closed_ || bench::seconds() > end)
            return false;
        pollfd p{fd_, POLLIN, 0};
        // Waiting in steps of 100 ms brings the loop back to the clock when nothing arrives, so
        // the timeout is overrun by about one step at most while the line is quiet.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            // The flag stays set: the condition gets one more test, then this call and later ones
            // fail without waiting for their timeout.
            closed_ = true;
            continue;
        }
        scanner_.feed(buffer.data(), size_t(n));
    }
    return true;
}

bool PlainClient::defined(const std::string &device, const std::string &property) const
{
    return defined_.count(device + "." + property) > 0;
}

std::string PlainClient::state(const std::string &device, const std::string &property) const
{
    const auto it = states_.find(device + "." + property);
    return it == states_.end() ? std::string() : it->second;
}

int PlainClient::received(const std::string &device, const std::string &property) const
{
    const auto it = received_.find(device + "." + property);
    return it == received_.end() ? 0 : it->second;
}

bool PlainClient::connect(const std::vector<std::string> &devices)
{
    for (const std::string &device : devices) {
        if (!readUntil([&] { return defined(device, "CONNECTION"); })) {
            std::fprintf(stderr, "%s never defined CONNECTION under indiserver\n", device.c_str());
            return false;
        }
        send("<newSwitchVector device='" + device +
             "' name='CONNECTION'><oneSwitch name='CONNECT'>On</oneSwitch></newSwitchVector>\n");
    }
    // As in Recorder, the waits start only after every request is sent. Here the state "Ok"
    // decides, as the switch values are not kept.
    for (const std::string &device : devices)
        if (!readUntil([&] { return state(device, "CONNECTION") == "Ok"; })) {
            std::fprintf(stderr, "%s did not connect under indiserver\n", device.c_str());
            return false;
        }
    return true;
}

bool writeAndSync(const std::string &path, const uint8_t *bytes, size_t size)
{
    // O_EXCL makes an existing file a failure, so a run cannot time the overwriting of old data.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += size_t(n);
    }
    // The sync stands before `ok` in the expression so that it runs even after a failed write. The
    // close below is placed likewise, which frees the descriptor on every path.
    ok = ::fdatasync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

void printMachine()
{
    std::ifstream load("/proc/loadavg");
    // Printed as -1.00 when the load file cannot be opened.
    double minute = -1;
    load >> minute;
    std::printf("Machine: %u cores online, load average %.2f over the last minute\n",
                std::thread::hardware_concurrency(), minute);
}

} // namespace indibench
