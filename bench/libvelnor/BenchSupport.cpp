#include "BenchSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace bench {

double seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string buildPath(const std::string &relative)
{
    return std::string(VELNOR_BUILD_DIR) + "/" + relative;
}

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

namespace {
void logErrors(int level, const char *line)
{
    if (level == VELNOR_LOG_ERROR)
        std::fprintf(stderr, "bus: %s\n", line);
}

bool canConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}
} // namespace

void startLibrary()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    std::signal(SIGPIPE, SIG_IGN);
    velnor_log_message_handler = logErrors;
    velnor_start();
}

Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        environment.emplace_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char *> envp, args;
    for (auto &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

Child::~Child()
{
    if (in_ >= 0)
        close(in_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_ >= 0)
        close(out_);
}

std::string Child::readLine(std::chrono::seconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (size_t eol = pending_.find('\n'); eol != std::string::npos) {
            std::string line = pending_.substr(0, eol);
            pending_.erase(0, eol + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            return {};
        char buffer[1024];
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0)
            return {};
        pending_.append(buffer, size_t(n));
    }
}

Host::Host(const std::vector<std::string> &args)
    : child_([&] {
          std::vector<std::string> argv{buildPath("bin/velnor-host")};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
      }(), {"VELNOR_MODULE_PATH=" + buildPath("bench/modules")})
{
    std::string line = child_.readLine();
    if (line.rfind("PORT ", 0) == 0)
        port_ = std::atoi(line.c_str() + 5);
}

Indiserver::Indiserver(const std::vector<std::string> &drivers)
{
    port_ = freePort();
    socket_ = "/tmp/velnor-bench-indi-" + std::to_string(getpid());
    std::vector<std::string> argv{"indiserver", "-p", std::to_string(port_), "-u", socket_, "-r", "0"};
    argv.insert(argv.end(), drivers.begin(), drivers.end());
    child_ = new Child(argv);
    for (int i = 0; i < 3000 && !ready_; ++i) { // up to 30 s for it to listen
        ready_ = canConnect(port_);
        if (!ready_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Indiserver::~Indiserver()
{
    delete child_;
    unlink(socket_.c_str());
}

Client::Client()
{
    startLibrary();
    std::snprintf(record_.name, sizeof record_.name, "bench");
    record_.version = VELNOR_VERSION_2_0;
    record_.define_property = onDefine;
    record_.update_property = onUpdate;
    record_.context = this;
    velnor_attach_client(&record_);
}

Client::~Client()
{
    velnor_detach_client(&record_);
    for (auto &entry : defined_)
        velnor_property_release_ref(entry.second);
}

velnor_result Client::onDefine(velnor_client *c, velnor_device *, velnor_property *p, const char *)
{
    auto *self = static_cast<Client *>(c->context);
    std::lock_guard lock(self->mutex_);
    auto &slot = self->defined_[{p->device, p->name}];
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

void Client::enableBlobs(const std::string &device)
{
    velnor_property *frame;
    {
        std::lock_guard lock(mutex_);
        frame = defined_[{device, "FRAME"}];
    }
    velnor_enable_blob(&record_, frame, frame->version < VELNOR_VERSION_2_0 ? VELNOR_BLOB_ALSO_LEGACY : VELNOR_BLOB_ALSO);
}

void Client::change(const std::string &device, const char *property, const char *item, double value)
{
    velnor_change_number_property(&record_, device.c_str(), property, 1, &item, &value);
}

bool Client::waitFrames(uint64_t count)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return frames_ >= count; });
}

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

void printTime(const char *what, double secondsEach)
{
    if (secondsEach >= 1)
        std::printf("  %-58s %9.3f s\n", what, secondsEach);
    else if (secondsEach >= 1e-3)
        std::printf("  %-58s %9.3f ms\n", what, secondsEach * 1e3);
    else
        std::printf("  %-58s %9.3f us\n", what, secondsEach * 1e6);
}

void printRatio(const char *what, double ratio, const char *comparison, double goal)
{
    std::printf("RATIO %-52s %8.2fx   (goal %s %gx)\n", what, ratio, comparison, goal);
}

} // namespace bench
