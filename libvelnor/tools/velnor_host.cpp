// velnor-host: the bus without the application. It is the headless server of a computer without
// a display (an observatory computer), and the second bus in another process that tests and
// benchmarks need.
//
//   velnor-host [--port N] [--listen ADDRESS] [--name NAME] [--token HEX] [--log-level N]
//               [--module NAME]... [--driver PATH]... [--connect HOST[:PORT]]...
//               [--storage-folder PATH]
//
// --storage-folder gives the imager agent (--module velnor_agent_imager) the folder its frames are
// saved in, written as a client of this process before the server listens: the agent checks it as
// it checks any local client's choice, and the host does not start when the agent refuses it.
//
// The server listens on every interface unless --listen names one numeric address
// ("127.0.0.1"). Serving beyond loopback without a token lets anyone who reaches the port change
// every device, start drivers and run scripts: the host says so on standard error at start.
//
// Loads the driver modules, starts the driver executables, connects to the servers given (their
// devices join this bus as "<device> @ <suffix>", as with the application's server list; a
// server that cannot be reached at start is reported and left out, and one that goes away later
// is connected again by the library until it is back), runs the local server and writes
// "PORT <n>" on its standard output once the server listens. It runs until SIGTERM or SIGINT,
// or until its standard input ends when that is a pipe or a socket (a parent that holds the pipe
// stops it by closing it; a terminal or /dev/null never ends it). Then it stops the local
// server, disconnects the servers, unloads the modules (their shutdown runs), ends the driver
// executables and exits 0. The library's log goes to standard error.
//
// Signals: SIGTERM and SIGINT are blocked in every thread from the start and taken from a
// signalfd by the main thread, so no code runs in a signal handler, and a signal that comes while
// the host is still starting is taken as soon as it runs.
#include "velnor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void logToStderr(int, const char *line)
{
    std::fprintf(stderr, "velnor-host: %s\n", line);
}

constexpr const char *kUsage = "usage: velnor-host [--port N] [--listen ADDRESS] [--name NAME] [--token HEX] "
                               "[--log-level N] [--module NAME]... [--driver PATH]... [--connect HOST[:PORT]]... "
                               "[--storage-folder PATH]\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

int help()
{
    std::fputs(kUsage, stdout);
    std::fputs("\n"
               "Runs the bus without the application and serves its local devices.\n"
               "\n"
               "  --port N               the port to serve (0 or left out: any free port)\n"
               "  --listen ADDRESS       serve only this numeric IPv4 or IPv6 address (127.0.0.1: this machine)\n"
               "  --name NAME            the name given to peers of this library\n"
               "  --token HEX            the master access token for remote changes of guarded devices\n"
               "  --log-level N          0 errors, 1 clients and servers, 2 debug, 4 the wire\n"
               "  --module NAME          load the driver module NAME.so (many times)\n"
               "  --driver PATH          run an INDI driver executable (many times)\n"
               "  --connect HOST[:PORT]  connect to another bus or INDI server (many times)\n"
               "  --storage-folder PATH  the folder the imager agent (--module velnor_agent_imager) saves its\n"
               "                         frames in: an absolute path to an existing folder this process can\n"
               "                         write; kept by the agent for its next start\n"
               "  --help                 this text\n",
               stdout);
    return 0;
}

constexpr const char *kImagerAgent = "Imager Agent";
constexpr const char *kLocalMode = "CCD_LOCAL_MODE";

// The imager agent's answer to the storage folder written by the host.
struct FolderAnswer
{
    std::mutex mutex;
    std::condition_variable changed;
    bool written = false; // set before the write: answers before it are not ours
    bool answered = false;
    bool ok = false;
    std::string message, dir;
};

FolderAnswer gFolderAnswer;

velnor_result folderAnswered(velnor_client *, velnor_device *device, velnor_property *property, const char *message)
{
    if (std::strcmp(device->name, kImagerAgent) != 0 || std::strcmp(property->name, kLocalMode) != 0)
        return VELNOR_OK;
    if (property->state != VELNOR_STATE_OK && property->state != VELNOR_STATE_ALERT)
        return VELNOR_OK;
    std::lock_guard lock(gFolderAnswer.mutex);
    if (!gFolderAnswer.written || gFolderAnswer.answered)
        return VELNOR_OK;
    gFolderAnswer.answered = true;
    gFolderAnswer.ok = property->state == VELNOR_STATE_OK;
    gFolderAnswer.message = message ? message : "";
    velnor_property_lock(property);
    for (int i = 0; i < property->count; ++i)
        if (std::strcmp(property->items[i].name, "DIR") == 0)
            gFolderAnswer.dir = velnor_get_text_item_value(&property->items[i]);
    velnor_property_unlock(property);
    gFolderAnswer.changed.notify_all();
    return VELNOR_OK;
}

// Gives the imager agent of this process its storage folder, as a client of this process (the agent takes a
// folder from clients on this machine only). An empty text when it took it, else why not.
std::string setStorageFolder(const std::string &folder)
{
    if (!velnor_device_in_process(kImagerAgent))
        return "no imager agent runs here (--module velnor_agent_imager)";
    velnor_client client{};
    std::snprintf(client.name, sizeof client.name, "%s", "velnor-host");
    client.version = VELNOR_VERSION_2_0;
    client.attach = [](velnor_client *) {
        return VELNOR_OK;
    };
    client.define_property = [](velnor_client *, velnor_device *, velnor_property *, const char *) {
        return VELNOR_OK;
    };
    client.update_property = folderAnswered;
    client.delete_property = [](velnor_client *, velnor_device *, velnor_property *, const char *) {
        return VELNOR_OK;
    };
    client.send_message = [](velnor_client *, velnor_device *, const char *) {
        return VELNOR_OK;
    };
    client.detach = [](velnor_client *) {
        return VELNOR_OK;
    };
    if (velnor_result result = velnor_attach_client(&client); result != VELNOR_OK)
        return std::string("no client: ") + velnor_result_string(result);
    {
        std::lock_guard lock(gFolderAnswer.mutex);
        gFolderAnswer.written = true;
    }
    const char *items[] = {"DIR"};
    const char *values[] = {folder.c_str()};
    const velnor_result result = velnor_change_text_property(&client, kImagerAgent, kLocalMode, 1, items, values);
    std::string reason;
    {
        std::unique_lock lock(gFolderAnswer.mutex);
        if (result != VELNOR_OK)
            reason = std::string("not written: ") + velnor_result_string(result);
        else if (!gFolderAnswer.changed.wait_for(lock, std::chrono::seconds(30), [] { return gFolderAnswer.answered; }))
            reason = "the imager agent did not answer within 30 s";
        else if (!gFolderAnswer.ok)
            reason = gFolderAnswer.message.empty() ? "refused by the imager agent" : gFolderAnswer.message;
    }
    velnor_detach_client(&client);
    return reason;
}

// True for an address only this machine reaches: 127.0.0.0/8, ::1 and 127.x mapped into IPv6.
bool loopbackOnly(const std::string &address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

struct ServerAddress
{
    std::string host;
    int port = VELNOR_DEFAULT_TCP_PORT;
};

// "HOST", "HOST:PORT", "[IPv6]" or "[IPv6]:PORT" (an IPv6 address alone too); nothing for an
// empty host, or a port that is missing after the colon or out of range.
std::optional<ServerAddress> parseAddress(const std::string &text)
{
    ServerAddress address;
    std::string port;
    bool portGiven = false;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        address.host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return std::nullopt;
        portGiven = !rest.empty();
        port = portGiven ? rest.substr(1) : "";
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        size_t colon = text.find(':');
        address.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        portGiven = true;
    } else {
        address.host = text;
    }
    if (address.host.empty())
        return std::nullopt;
    if (portGiven) {
        char *end = nullptr;
        long value = std::strtol(port.c_str(), &end, 10);
        if (port.empty() || *end || value <= 0 || value > 65535)
            return std::nullopt;
        address.port = int(value);
    }
    return address;
}

// The local server runs on a thread of its own; the main thread learns whether it listens.
std::promise<bool> gListening;
std::atomic<bool> gListeningKnown{false};

void reportListening(int)
{
    // Called at start with no client, then with every change of the client count.
    if (!gListeningKnown.exchange(true))
        gListening.set_value(true);
}

// Everything the host started, stopped in the order that lets each part end cleanly.
struct Started
{
    std::vector<velnor_driver_entry *> modules;
    std::vector<velnor_subprocess_entry *> drivers;
    std::vector<velnor_server_entry *> servers;
    std::thread server;

    void stop()
    {
        if (server.joinable()) {
            velnor_server_shutdown();
            server.join();
        }
        for (auto *entry : servers)
            velnor_disconnect_server(entry);
        for (auto *entry : modules)
            velnor_remove_driver(entry);
        for (auto *entry : drivers)
            velnor_kill_subprocess(entry);
    }
};

// True when standard input is a pipe or a socket: its end means the parent is gone.
bool inputIsPipe()
{
    struct stat status
    {
    };
    return fstat(STDIN_FILENO, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// Waits for SIGTERM or SIGINT, or for the end of a piped standard input.
void waitForStop(int signals)
{
    const bool watchInput = inputIsPipe();
    pollfd fds[2] = {{signals, POLLIN, 0}, {watchInput ? STDIN_FILENO : -1, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "velnor-host: poll: %s; stopping\n", std::strerror(errno));
            return;
        }
        if (fds[0].revents) {
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) == ssize_t(sizeof info))
                std::fprintf(stderr, "velnor-host: %s: stopping\n", strsignal(int(info.ssi_signo)));
            return;
        }
        if (fds[1].revents) {
            char buffer[256];
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread starts, so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
        return 1;
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0) {
        std::fprintf(stderr, "velnor-host: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // A module that sizes its script engines' stacks sets this variable as it loads, while the
    // server's threads read the environment: present already (empty is the engine's default), its
    // setting replaces a value in place and never moves the environment under a reader.
    setenv("QV4_JS_MAX_STACK_SIZE", "", 0);

    std::vector<std::string> modules, drivers;
    std::string listen; // empty: every interface
    std::vector<std::pair<std::string, ServerAddress>> servers;
    std::optional<std::string> storageFolder;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return help();
        if (i + 1 >= argc)
            return usage();
        const char *value = argv[++i];
        if (arg == "--port") {
            velnor_set_server_tcp_port(std::atoi(value));
        } else if (arg == "--listen") {
            in6_addr probe{};
            listen = value;
            if (inet_pton(AF_INET, value, &probe) != 1 && inet_pton(AF_INET6, value, &probe) != 1) {
                std::fprintf(stderr, "velnor-host: --listen %s: not a numeric IPv4 or IPv6 address\n", value);
                return usage();
            }
            velnor_set_server_listen_address(value);
        } else if (arg == "--name") {
            std::snprintf(velnor_local_service_name, sizeof velnor_local_service_name, "%s", value);
        } else if (arg == "--token") {
            velnor_set_master_token(std::strtoull(value, nullptr, 16));
        } else if (arg == "--log-level") {
            velnor_set_log_level(std::atoi(value));
        } else if (arg == "--module") {
            modules.emplace_back(value);
        } else if (arg == "--driver") {
            drivers.emplace_back(value);
        } else if (arg == "--connect") {
            std::optional<ServerAddress> address = parseAddress(value);
            if (!address) {
                std::fprintf(stderr, "velnor-host: --connect %s: not HOST or HOST:PORT\n", value);
                return usage();
            }
            servers.emplace_back(value, *address);
        } else if (arg == "--storage-folder") {
            storageFolder = value;
        } else {
            return usage();
        }
    }

    if (!velnor_get_master_token() && !loopbackOnly(listen))
        std::fprintf(stderr,
                     "velnor-host: warning: serving %s without a token: anyone who reaches the port may change "
                     "every device, start drivers and run scripts (--token HEX guards them; --listen 127.0.0.1 "
                     "serves this machine only)\n",
                     listen.empty() ? "every address of this machine" : listen.c_str());

    static char clientName[] = "velnor-host";
    velnor_client_name = clientName;
    velnor_log_message_handler = logToStderr;
    velnor_start();

    Started started;
    for (const auto &name : modules) {
        velnor_driver_entry *entry = nullptr;
        velnor_result result = velnor_load_driver(name.c_str(), true, &entry);
        if (result != VELNOR_OK) {
            std::fprintf(stderr, "velnor-host: module %s: %s\n", name.c_str(), velnor_result_string(result));
            started.stop();
            return 1;
        }
        started.modules.push_back(entry);
    }
    for (const auto &path : drivers) {
        velnor_subprocess_entry *entry = nullptr;
        velnor_result result = velnor_start_subprocess(path.c_str(), &entry);
        if (result != VELNOR_OK) {
            std::fprintf(stderr, "velnor-host: driver %s: %s\n", path.c_str(), velnor_result_string(result));
            started.stop();
            return 1;
        }
        started.drivers.push_back(entry);
    }
    for (const auto &[text, address] : servers) {
        velnor_server_entry *entry = nullptr;
        velnor_result result = velnor_connect_server(nullptr, address.host.c_str(), address.port, &entry);
        if (result != VELNOR_OK) {
            std::fprintf(stderr, "velnor-host: cannot connect %s (%s); going on without it\n", text.c_str(),
                         velnor_result_string(result));
            continue;
        }
        std::fprintf(stderr, "velnor-host: connected %s: its devices are \"<device> @ %s\"\n", text.c_str(),
                     entry->suffix);
        started.servers.push_back(entry);
    }

    // Before the server listens, so that no client sees the agent with another folder first.
    if (storageFolder) {
        if (const std::string reason = setStorageFolder(*storageFolder); !reason.empty()) {
            std::fprintf(stderr, "velnor-host: --storage-folder %s: %s\n", storageFolder->c_str(), reason.c_str());
            started.stop();
            return 1;
        }
        std::lock_guard lock(gFolderAnswer.mutex);
        std::fprintf(stderr, "velnor-host: the imager agent saves its frames in %s\n", gFolderAnswer.dir.c_str());
    }

    velnor_result serverResult = VELNOR_OK;
    started.server = std::thread([&serverResult] {
        serverResult = velnor_server_start(reportListening);
        if (!gListeningKnown.exchange(true))
            gListening.set_value(false);
    });
    if (!gListening.get_future().get()) {
        started.server.join();
        started.server = {};
        std::fprintf(stderr, "velnor-host: the server did not start (%s)\n", velnor_result_string(serverResult));
        started.stop();
        return 1;
    }
    std::printf("PORT %d\n", velnor_get_server_tcp_port());
    std::fflush(stdout);

    waitForStop(signals);
    started.stop();
    close(signals);
    return serverResult == VELNOR_OK ? 0 : 1;
}
