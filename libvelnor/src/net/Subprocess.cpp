// INDI driver executables: velnor_start_subprocess and velnor_kill_subprocess.
//
// A driver runs as a child process speaking INDI 1.7 on its standard input and output; what it
// writes to standard error goes to the log at debug level. Its output is a Unix socket, not a
// pipe: INDI's driver library then hands BLOBs over in shared memory (an "attached" oneBLOB whose
// memory's descriptor comes with the message) instead of writing them out as base64, so the
// reader takes the output with recvmsg and gives the XML reader each passed descriptor before
// the bytes it came with. Its input stays a pipe, so that a driver that closes it is noticed. Its devices are local
// (the server serves them) and legacy. One reader thread per driver reads both pipes, and leaves the output unread
// while a remote client is behind (ProducerGate, see Outbox.h); what we send (changes, answers to
// its pings, and the properties of other devices it watches with getProperties) goes through an Outbox. A driver that
// exits or dies has its devices deleted and is reported in the log; nothing else is affected. One that died (a signal
// or a status other than 0) is started again, as INDI users expect of a server, by the reader thread of the run that
// ended: after kFirstRestartPause, then twice as long each time, at most kMaxRestarts times in a row; a run that lasted
// kSteadyRunSeconds counts as a good one, so its death starts the count afresh. After that, or after an exit with
// status 0, the driver stays ended and velnor_subprocess_ended_handler is told. The table entry stays taken until
// velnor_kill_subprocess, so a caller's entry never comes to stand for another driver; each run is a Subprocess of its
// own, and the run the table holds for an entry is the one that may restart, so a kill (which takes it out of the table
// first) cancels a pending restart.
#include "core/Log.h"
#include "core/PeerDevices.h"
#include "core/Record.h"
#include "core/Trace.h"
#include "net/Outbox.h"
#include "net/Socket.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace velnor {

namespace {

// The restart policy for drivers that die (see the top of this file).
constexpr int kMaxRestarts = 3;
constexpr std::chrono::seconds kFirstRestartPause{1};
constexpr std::chrono::seconds kSteadyRunSeconds{60};

bool executable(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

// An absolute path as it is; a bare name in the Drivers folders, then on PATH.
std::string resolveDriver(const std::string &path)
{
    if (path.find('/') != std::string::npos)
        return path[0] == '/' && executable(path) ? path : std::string();
    std::vector<std::string> folders = splitPath(std::getenv("VELNOR_DRIVERS_PATH"));
    for (const auto &folder : splitPath(std::getenv("PATH")))
        folders.push_back(folder);
    for (const auto &folder : folders)
        if (std::string candidate = folder + "/" + path; executable(candidate))
            return candidate;
    return {};
}

// In the sandbox only drivers from a Drivers folder or the system's INDI driver folders run.
bool allowedInSandbox(const std::string &path)
{
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real))
        return false;
    std::string resolved = real;
    std::string folder = resolved.substr(0, resolved.rfind('/'));
    std::vector<std::string> allowed = splitPath(std::getenv("VELNOR_DRIVERS_PATH"));
    allowed.insert(allowed.end(), {"/usr/bin", "/usr/local/bin"});
    for (const auto &a : allowed) {
        char realFolder[PATH_MAX];
        if (realpath(a.c_str(), realFolder) && folder == realFolder)
            return true;
    }
    return folder.size() >= 8 && folder.compare(folder.size() - 8, 8, "/Drivers") == 0;
}

// Reads what a driver wrote to its output; the descriptors passed with it go to `reader` first,
// in the order they came. What recvmsg returns never mixes the bytes of two writes that passed
// descriptors, so a descriptor is never handed over after the message that names it.
ssize_t readDriverOutput(int fd, char *buffer, size_t size, XmlReader &reader)
{
    constexpr size_t kMaxDescriptors = 32;
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxDescriptors * sizeof(int))];
    for (;;) {
        iovec piece{buffer, size};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOTSOCK)
            return readSome(fd, buffer, size);
        for (cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                reader.takeDescriptor(passed);
            }
        }
        return n;
    }
}

int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

class Subprocess;

// The table's runs: the one each taken entry stands for now. Entries are written under the mutex.
std::mutex gSubprocessMutex;
std::map<velnor_subprocess_entry *, std::shared_ptr<Subprocess>> &subprocesses()
{
    static auto *running = new std::map<velnor_subprocess_entry *, std::shared_ptr<Subprocess>>;
    return *running;
}

// An entry's pid and thread_started, which the application reads from its own threads
// (velnor_get_subprocess_pid and velnor_get_subprocess_started): stored atomically, under
// gSubprocessMutex.
void setPid(velnor_subprocess_entry *entry, pid_t pid)
{
    __atomic_store_n(&entry->pid, pid, __ATOMIC_RELEASE);
}

void setStarted(velnor_subprocess_entry *entry, bool started)
{
    __atomic_store_n(&entry->thread_started, started, __ATOMIC_RELEASE);
}

// Notified when velnor_kill_subprocess takes a run out of the table: it wakes a pending restart.
std::condition_variable &subprocessesChanged()
{
    static auto *changed = new std::condition_variable;
    return *changed;
}

// The devices of other drivers a driver watches (INDI snooping): they reach it like a client.
class SnoopSink final : public Sink
{
public:
    explicit SnoopSink(Outbox &outbox)
        : outbox_(outbox)
    {}
    bool wantsLocalOnly() const override { return true; }
    void watch(const std::string &device, const std::string &name)
    {
        std::lock_guard lock(mutex_);
        watched_.emplace(device, name);
    }
    void setBlobs(const std::string &device, bool on)
    {
        std::lock_guard lock(mutex_);
        if (on)
            blobs_.insert(device);
        else
            blobs_.erase(device);
    }
    // A device the driver defined itself: it never watches it.
    void addOwnDevice(const std::string &device)
    {
        std::lock_guard lock(mutex_);
        own_.insert(device);
    }
    void deliver(const EventPtr &event) override
    {
        const std::string &device = event->deviceKey();
        {
            std::lock_guard lock(mutex_);
            if (device.empty() || own_.count(device))
                return;
            if (!watched_.count({device, std::string()}) && !watched_.count({device, event->propertyKey()}))
                return;
            if (event->isBlobUpdate() && !blobs_.count(device))
                return;
        }
        outbox_.pushEvent(event);
    }
    void flush() override { outbox_.flush(); }

private:
    Outbox &outbox_;
    std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> watched_;
    std::set<std::string> blobs_;
    std::set<std::string> own_;
};

class Subprocess final : public Endpoint
{
public:
    // `restarts`: how many restarts in a row led to this run (0 for one the caller started).
    Subprocess(std::string path, velnor_subprocess_entry *slot, int restarts)
        : path_(std::move(path))
        , name_(path_.substr(path_.rfind('/') + 1))
        , slot_(slot)
        , restarts_(restarts)
        , devices_(false, "Driver " + name_)
    {}

    ~Subprocess() override
    {
        if (pidfd_ >= 0)
            ::close(pidfd_);
    }

    velnor_result spawn()
    {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return VELNOR_IO_ERROR;
        stdin_.reset(in[1]);
        Fd childIn(in[0]);
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0)
            return VELNOR_IO_ERROR;
        stdout_.reset(out[0]);
        // What is not in shared memory still comes in big messages: bigger buffers mean fewer
        // switches between the driver and us (the system caps them; a refusal changes nothing).
        const int bufferBytes = 1 << 20;
        setsockopt(out[0], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        setsockopt(out[1], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        Fd childOut(out[1]);
        if (pipe2(err, O_CLOEXEC) != 0)
            return VELNOR_IO_ERROR;
        stderr_.reset(err[0]);
        Fd childErr(err[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childIn.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, childOut.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, childErr.get(), 2);
        // The driver starts with default signal handling and nothing blocked, whatever ours are.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGCHLD);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        char *argv[] = {const_cast<char *>(path_.c_str()), nullptr};
        int rc = posix_spawn(&pid_, path_.c_str(), &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            logf(kLogError, "Driver %s cannot start: %s", path_.c_str(), std::strerror(rc));
            return VELNOR_IO_ERROR;
        }
        pidfd_ = pidfdOpen(pid_);
        started_ = std::chrono::steady_clock::now();
        outbox_ = std::make_unique<Outbox>(
                stdin_.get(), "driver " + name_,
                [this](const Event &event, OutBuffer &out) { snoopSerialize(event, out); },
                OutboxLimits::fromEnvironment());
        snoop_ = std::make_shared<SnoopSink>(*outbox_);
        return VELNOR_OK;
    }

    void start()
    {
        outbox_->start();
        Bus::get().addSink(snoop_);
        std::string hello;
        writeGetProperties(hello, "", "", false, "");
        outbox_->pushText(std::move(hello));
        auto self = std::static_pointer_cast<Subprocess>(shared_from_this());
        std::thread([self] { self->readLoop(); }).detach();
    }

    // SIGTERM, then SIGKILL after two seconds; returns once the reader has ended.
    void kill()
    {
        killing_ = true;
        signal(SIGTERM);
        if (readerEnded_.wait_for(std::chrono::seconds(2)) == std::future_status::timeout) {
            logf(kLogDebug, "Driver %s did not end on SIGTERM: killing it", name_.c_str());
            signal(SIGKILL);
            readerEnded_.wait();
        }
        // The process is gone, so a write in progress has failed: the writer ends at once.
        outbox_->stop();
        stdin_.reset();
    }

    // Ends a run that was spawned but never started: its entry was stopped while it was spawned.
    void discard()
    {
        killing_ = true;
        signal(SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        std::lock_guard lock(mutex_);
        reaped_ = true;
    }

    pid_t pid() const { return pid_; }

    bool isLocal() const override { return true; }
    std::string describe() const override { return "driver " + name_; }

    void enumerate(const SinkPtr &sink, velnor_client *, const std::string &device, const std::string &name) override
    {
        devices_.publishDefinitions(device, name, this, sink.get());
    }

    // Changes wait in the Outbox with a bound of their own: a newer change of a property
    // supersedes one not yet sent, and one that would pile up is refused (ALERT with the reason).
    velnor_result change(const Change &change, velnor_client *) override
    {
        traceChange(describe(), change);
        if (change.items.empty()) // INDI 1.7 wants at least one member
            return VELNOR_OK;
        OutBuffer out;
        writeChange(out, change, change.device, false, 0);
        std::string why;
        switch (outbox_->pushChange(change.device, change.name, std::move(out), why)) {
        case Outbox::ChangeQueued::Closed: return VELNOR_IO_ERROR;
        case Outbox::ChangeQueued::Refused: refuse(change, why); return VELNOR_FAILED;
        default: refusing_ = false; return VELNOR_OK;
        }
    }

private:
    // A change the outbox refused: the property goes ALERT with the reason, for every client;
    // the log says it once until a change is taken again.
    void refuse(const Change &change, const std::string &why)
    {
        const std::string reason = "Refused the change of " + change.name + ": driver " + name_ +
                                   " does not take changes as fast as they come (" + why + ")";
        if (!refusing_.exchange(true))
            logf(kLogError, "%s", reason.c_str());
        if (EventPtr event = devices_.refused(change.device, change.name, reason))
            devices_.publish(event, this);
    }

    // A driver gets what happens to the devices it watches, as INDI 1.7, but no messages.
    void snoopSerialize(const Event &event, OutBuffer &out)
    {
        if (event.kind != EventKind::Message)
            snooped_.write(out, event, WireOptions());
    }

    void signal(int number)
    {
        std::lock_guard lock(mutex_);
        if (reaped_)
            return;
#ifdef SYS_pidfd_send_signal
        if (pidfd_ >= 0) {
            syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0);
            return;
        }
#endif
        ::kill(pid_, number);
    }

    void readLoop()
    {
        XmlReader reader([this](XmlMessage &message) { handle(message); });
        std::vector<char> buffer(1 << 20);
        std::string errorLine;
        bool outOpen = true, errOpen = true, xmlOk = true;
        // While a client is behind with what it is sent, the driver's output is left unread: the
        // driver then waits in its own write until the client has caught up or been cut off. Its
        // end is still seen (a hang-up), and its standard error is still read.
        ProducerGate &gate = ProducerGate::get();
        bool held = false;
        constexpr int kHeldCheckMilliseconds = 50;
        while (outOpen || errOpen) {
            const bool hold = outOpen && !killing_ && !gate.open();
            if (hold != held) {
                held = hold;
                logf(kLogDebug,
                     held ? "Driver %s held back: a client is behind with what it is sent"
                          : "Driver %s read again: no client is behind",
                     name_.c_str());
            }
            pollfd fds[2] = {{outOpen ? stdout_.get() : -1, short(hold ? 0 : POLLIN), 0},
                             {errOpen ? stderr_.get() : -1, POLLIN, 0}};
            if (::poll(fds, 2, hold ? kHeldCheckMilliseconds : -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[0].revents) {
                ssize_t n = readDriverOutput(stdout_.get(), buffer.data(), buffer.size(), reader);
                if (n <= 0) {
                    outOpen = false;
                } else if (xmlOk && !(xmlOk = reader.feed(buffer.data(), size_t(n)))) {
                    logf(kLogError, "Driver %s sent what is not INDI XML (%s): stopping it", name_.c_str(),
                         reader.error().c_str());
                    signal(SIGKILL);
                }
            }
            if (fds[1].revents) {
                ssize_t n = readSome(stderr_.get(), buffer.data(), buffer.size());
                if (n <= 0) {
                    errOpen = false;
                } else {
                    errorLine.append(buffer.data(), size_t(n));
                    size_t eol;
                    while ((eol = errorLine.find('\n')) != std::string::npos) {
                        logf(kLogDebug, "%s: %s", name_.c_str(),
                             errorLine.substr(0, std::min<size_t>(eol, 1000)).c_str());
                        errorLine.erase(0, eol + 1);
                    }
                    if (errorLine.size() > 4096)
                        errorLine.clear();
                }
            }
        }
        int status = 0;
        pid_t reaped;
        do
            reaped = waitpid(pid_, &status, 0);
        while (reaped < 0 && errno == EINTR);
        {
            std::lock_guard lock(mutex_);
            reaped_ = true;
        }
        // How it ended, for the log; anything but an exit with status 0 counts as a death.
        char how[128];
        bool died = true;
        if (reaped == pid_ && WIFSIGNALED(status)) {
            std::snprintf(how, sizeof how, "died of signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
        } else if (reaped == pid_ && WIFEXITED(status)) {
            std::snprintf(how, sizeof how, "exited with status %d", WEXITSTATUS(status));
            died = WEXITSTATUS(status) != 0;
        } else {
            std::snprintf(how, sizeof how, "ended");
        }
        if (killing_)
            logf(kLogInfo, "Driver %s stopped", name_.c_str());
        else
            logf(died ? kLogError : kLogInfo, "Driver %s %s", name_.c_str(), how);
        Bus::get().removeSink(snoop_.get());
        devices_.publishRemoveAll(this);
        Bus::get().removeEndpoint(this);
        readerEnd_.set_value();
        if (!killing_)
            afterEnd(died, how);
    }

    // With gSubprocessMutex held: the table still has this run for its entry, so nobody stopped it.
    bool holdsEntry() const
    {
        auto it = subprocesses().find(slot_);
        return it != subprocesses().end() && it->second.get() == this;
    }

    // On the reader thread, once this run ended by itself and its devices are gone: a driver that
    // died is started again after a pause, unless its entry is stopped meanwhile; one that stays
    // ended is reported to velnor_subprocess_ended_handler (no lock held).
    void afterEnd(bool died, std::string how)
    {
        const bool steady = std::chrono::steady_clock::now() - started_ >= kSteadyRunSeconds;
        int restarts = steady ? 0 : restarts_;
        for (; died && restarts < kMaxRestarts; ++restarts) {
            const std::chrono::seconds pause = kFirstRestartPause * (1 << restarts);
            logf(kLogInfo, "Driver %s restarts in %lld s (restart %d of %d)", name_.c_str(),
                 static_cast<long long>(pause.count()), restarts + 1, kMaxRestarts);
            {
                std::unique_lock lock(gSubprocessMutex);
                if (!holdsEntry())
                    return;
                setPid(slot_, 0);
                if (subprocessesChanged().wait_for(lock, pause, [this] { return !holdsEntry(); }))
                    return;
            }
            auto next = std::make_shared<Subprocess>(path_, slot_, restarts + 1);
            if (next->spawn() != VELNOR_OK) {
                how = "could not be started again";
                continue;
            }
            bool stopped;
            {
                std::lock_guard lock(gSubprocessMutex);
                stopped = !holdsEntry();
                if (!stopped) {
                    subprocesses()[slot_] = next;
                    setPid(slot_, next->pid());
                    slot_->internal = next.get();
                }
            }
            if (stopped) {
                next->discard();
                return;
            }
            Bus::get().addEndpoint(next);
            next->start();
            logf(kLogInfo, "Driver %s restarted (process %d, restart %d of %d)", path_.c_str(), int(next->pid()),
                 restarts + 1, kMaxRestarts);
            return;
        }
        {
            std::lock_guard lock(gSubprocessMutex);
            if (!holdsEntry())
                return;
            setPid(slot_, 0);
        }
        if (died) {
            how += " after " + std::to_string(kMaxRestarts) + " restarts";
            logf(kLogError, "Gave up on driver %s: it %s", name_.c_str(), how.c_str());
        }
        if (auto handler = __atomic_load_n(&velnor_subprocess_ended_handler, __ATOMIC_ACQUIRE))
            handler(slot_, died, how.c_str());
    }

    void handle(XmlMessage &message)
    {
        traceMessage(describe(), "->", message);
        if (!message.error.empty()) {
            logf(kLogError, "Driver %s sent a damaged %s: %s", name_.c_str(), message.tag.c_str(),
                 message.error.c_str());
            return;
        }
        MessageKind kind = classify(message.tag);
        std::string device(message.attrOr("device"));
        switch (kind.type) {
        case MessageType::Definition:
            if (device.size() >= VELNOR_NAME_SIZE)
                return; // too long for the records of local devices
            break;
        case MessageType::GetProperties:
            // The driver watches another device: it gets its definitions now and its updates on.
            if (!device.empty()) {
                std::string name(message.attrOr("name"));
                snoop_->watch(device, name);
                if (EndpointPtr owner = Bus::get().ownerOf(device); owner && owner->isLocal() && owner.get() != this)
                    owner->enumerate(snoop_, nullptr, device, name);
            }
            return;
        case MessageType::EnableBlob: snoop_->setBlobs(device, message.text != "Never"); return;
        case MessageType::PingRequest: outbox_->pushPingReply(message); return;
        default: break;
        }
        if (logEnabled(kLogDebug))
            for (const XmlElement &child : message.children)
                if (child.attached)
                    logf(kLogDebug, "Driver %s handed over BLOB \"%s\" of %zu bytes in shared memory", name_.c_str(),
                         std::string(child.attrOr("name")).c_str(), child.blobSize);
        EventPtr event = devices_.take(message, kind, device, VELNOR_VERSION_INDI_1_7);
        if (!event)
            return;
        if (kind.type == MessageType::Definition)
            snoop_->addOwnDevice(device);
        devices_.publish(event, this);
    }

    const std::string path_;
    const std::string name_;
    velnor_subprocess_entry *const slot_;
    const int restarts_;
    std::chrono::steady_clock::time_point started_;
    PeerDevices devices_;
    Fd stdin_, stdout_, stderr_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    LegacyEventWriter snooped_; // what the driver holds of the devices it watches; the writer's
    std::unique_ptr<Outbox> outbox_;
    std::shared_ptr<SnoopSink> snoop_;
    std::atomic<bool> killing_{false};
    std::promise<void> readerEnd_; // kept once the reader has ended and the devices are gone
    std::future<void> readerEnded_ = readerEnd_.get_future();
    std::mutex mutex_;
    bool reaped_ = false;
    // Changes are refused: logged once until one is taken again.
    std::atomic<bool> refusing_{false};
};

} // namespace

extern "C" {

VELNOR_EXPORT velnor_result velnor_start_subprocess(const char *path, velnor_subprocess_entry **entry)
{
    if (!path || !*path)
        return VELNOR_INVALID_ARGUMENT;
    if (!libraryStarted())
        return VELNOR_NOT_RUNNING;
    std::string resolved = resolveDriver(path);
    if (resolved.empty()) {
        logf(kLogError, "Driver %s: no such executable", path);
        return VELNOR_NOT_FOUND;
    }
    if (velnor_is_sandboxed && !allowedInSandbox(resolved)) {
        logf(kLogError, "Driver %s: only drivers in a Drivers folder or the system's driver folder may run",
             resolved.c_str());
        return VELNOR_ACCESS_DENIED;
    }
    velnor_subprocess_entry *slot = nullptr;
    {
        std::lock_guard lock(gSubprocessMutex);
        for (auto &candidate : velnor_available_subprocesses) {
            if (!velnor_get_subprocess_started(&candidate)) {
                slot = &candidate;
                setStarted(slot, true);
                break;
            }
        }
    }
    if (!slot) {
        logf(kLogError, "Driver %s: all %d driver slots are taken", path, VELNOR_MAX_SUBPROCESSES);
        return VELNOR_NO_FREE_ENTRY;
    }
    auto process = std::make_shared<Subprocess>(resolved, slot, 0);
    if (velnor_result result = process->spawn(); result != VELNOR_OK) {
        std::lock_guard lock(gSubprocessMutex);
        setStarted(slot, false);
        return result;
    }
    {
        std::lock_guard lock(gSubprocessMutex);
        copyField(slot->path, resolved);
        setPid(slot, process->pid());
        slot->internal = process.get();
        subprocesses()[slot] = process;
    }
    Bus::get().addEndpoint(process);
    process->start();
    logf(kLogInfo, "Driver %s started (process %d)", resolved.c_str(), int(process->pid()));
    if (entry)
        *entry = slot;
    return VELNOR_OK;
}

VELNOR_EXPORT velnor_result velnor_kill_subprocess(velnor_subprocess_entry *entry)
{
    std::shared_ptr<Subprocess> process;
    {
        std::lock_guard lock(gSubprocessMutex);
        auto it = subprocesses().find(entry);
        if (it == subprocesses().end())
            return VELNOR_NOT_FOUND;
        process = it->second;
        subprocesses().erase(it);
    }
    subprocessesChanged().notify_all();
    process->kill();
    std::lock_guard lock(gSubprocessMutex);
    setPid(entry, 0);
    entry->internal = nullptr;
    entry->path[0] = '\0';
    setStarted(entry, false);
    return VELNOR_OK;
}

} // extern "C"

} // namespace velnor
