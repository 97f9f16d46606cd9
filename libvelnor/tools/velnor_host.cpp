// velnor-host: the bus server without the application, for tests and benchmarks that need a
// second bus in another process.
//
//   velnor-host [--port N] [--name NAME] [--token HEX] [--log-level N]
//               [--module NAME]... [--driver PATH]...
//
// Loads the driver modules, starts the driver executables, runs the local server and writes
// "PORT <n>" on its standard output once the server listens. It runs until its standard input
// ends or it gets SIGTERM or SIGINT, then stops the server, the drivers and the modules. The
// library's log goes to standard error.
#include "velnor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int gSignalPipe[2] = {-1, -1};

void onSignal(int)
{
    char byte = 1;
    (void)!write(gSignalPipe[1], &byte, 1);
}

void logToStderr(int, const char *line)
{
    std::fprintf(stderr, "velnor-host: %s\n", line);
}

void reportPort(int)
{
    static bool reported = false;
    if (reported)
        return;
    reported = true;
    std::printf("PORT %d\n", velnor_server_tcp_port);
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "usage: velnor-host [--port N] [--name NAME] [--token HEX] [--log-level N] "
                         "[--module NAME]... [--driver PATH]...\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> modules, drivers;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char *value = argv[++i];
        if (arg == "--port")
            velnor_server_tcp_port = std::atoi(value);
        else if (arg == "--name")
            std::snprintf(velnor_local_service_name, sizeof velnor_local_service_name, "%s", value);
        else if (arg == "--token")
            velnor_set_master_token(std::strtoull(value, nullptr, 16));
        else if (arg == "--log-level")
            velnor_set_log_level(std::atoi(value));
        else if (arg == "--module")
            modules.emplace_back(value);
        else if (arg == "--driver")
            drivers.emplace_back(value);
        else
            return usage();
    }
    if (pipe2(gSignalPipe, O_CLOEXEC) != 0)
        return 1;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    static char clientName[] = "velnor-host";
    velnor_client_name = clientName;
    velnor_log_message_handler = logToStderr;
    velnor_start();

    std::vector<velnor_driver_entry *> loaded;
    for (const auto &name : modules) {
        velnor_driver_entry *entry = nullptr;
        velnor_result result = velnor_load_driver(name.c_str(), true, &entry);
        if (result != VELNOR_OK) {
            std::fprintf(stderr, "velnor-host: module %s: result %d\n", name.c_str(), int(result));
            return 1;
        }
        loaded.push_back(entry);
    }
    std::vector<velnor_subprocess_entry *> started;
    for (const auto &path : drivers) {
        velnor_subprocess_entry *entry = nullptr;
        velnor_result result = velnor_start_subprocess(path.c_str(), &entry);
        if (result != VELNOR_OK) {
            std::fprintf(stderr, "velnor-host: driver %s: result %d\n", path.c_str(), int(result));
            return 1;
        }
        started.push_back(entry);
    }

    velnor_result serverResult = VELNOR_OK;
    std::thread server([&] { serverResult = velnor_server_start(reportPort); });

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
    for (bool running = true; running;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            running = false;
        if (fds[0].revents) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                running = false;
        }
    }

    velnor_server_shutdown();
    server.join();
    for (auto *entry : started)
        velnor_kill_subprocess(entry);
    for (auto *entry : loaded)
        velnor_remove_driver(entry);
    return serverResult == VELNOR_OK ? 0 : 1;
}
