// The first call of the star and deep-sky tables: expanding the embedded data into records and
// computing every object's place of date. A first call happens once a process, so each measurement
// is a fresh child process (this program run with --first-call-child) that times its own first
// call and its peer and writes both to a pipe. The peer is the bare ERFA work the call stands for: one
// eraApci13 and eraAtciqz over the same positions (taken from the built tables), timed by the same
// child right after its first call, on the same core, so that both see the same load on a busy
// machine. Medians over several children. For reference it also prints how much the bare loop
// itself speeds up when split over every core (threads started for each run, in this process):
// what the machine allows a parallel first call at best.
#include "bench/libvelnorcat/BenchCatalogue.h"
#include "velnorcat.h"

#include <erfa.h>
#include <erfam.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr double kFirstCallInstantTt1 = 2460370.5; // 2024-03-01, TT
constexpr double kFirstCallInstantTt2 = 0.0008;

volatile double firstCallSink = 0;

double firstCallMedian(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

std::string firstCallSelfPath()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    return std::string(path, std::size_t(length));
}

struct FirstCallTimes
{
    double firstCall = -1, bareLoop = -1; // seconds; negative when the child failed
};

// One child. `cpu` < 0 leaves the child on every core this process may use.
FirstCallTimes firstCallInChild(const std::string &self, int cpu)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string cpuText = std::to_string(cpu);
    char *const argv[] = {const_cast<char *>(self.c_str()), const_cast<char *>("--first-call-child"),
                          const_cast<char *>(cpuText.c_str()), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string output;
    char buffer[256];
    for (;;) {
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got > 0)
            output.append(buffer, std::size_t(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    if (spawned != 0)
        return {};
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    FirstCallTimes times;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(output.c_str(), "%lf %lf", &times.firstCall, &times.bareLoop) != 2)
        times = {};
    return times;
}

bool firstCallPin(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

struct FirstCallPosition
{
    double ra, dec; // radians
};

// The same positions as the tables hold, in radians, ready for ERFA.
std::vector<FirstCallPosition> firstCallPositions()
{
    std::vector<FirstCallPosition> positions;
    for (const velnorcat_star *star = velnorcat_get_star_data(); star->hip != 0; ++star)
        positions.push_back({star->ra * 15.0 * ERFA_DD2R, star->dec * ERFA_DD2R});
    for (const velnorcat_dso *dso = velnorcat_get_dso_data(); dso->identifier != nullptr; ++dso)
        positions.push_back({dso->ra * 15.0 * ERFA_DD2R, dso->dec * ERFA_DD2R});
    return positions;
}

// The bare loop over part `part` of `parts` equal parts of the positions.
void firstCallBareLoop(const std::vector<FirstCallPosition> &positions, std::vector<FirstCallPosition> &places,
                       const eraASTROM &astrom, int part, int parts)
{
    const std::size_t begin = positions.size() * part / parts, end = positions.size() * (part + 1) / parts;
    for (std::size_t k = begin; k < end; ++k)
        eraAtciqz(positions[k].ra, positions[k].dec, const_cast<eraASTROM *>(&astrom), &places[k].ra, &places[k].dec);
}

// eraApci13 and the loop over every position on `parts` threads (this one included), in seconds.
double firstCallBareSeconds(const std::vector<FirstCallPosition> &positions, std::vector<FirstCallPosition> &places,
                            int parts)
{
    const double start = benchcat::benchSeconds();
    eraASTROM astrom;
    double eo = 0;
    eraApci13(kFirstCallInstantTt1, kFirstCallInstantTt2, &astrom, &eo);
    std::vector<std::thread> helpers;
    for (int part = 1; part < parts; ++part)
        helpers.emplace_back([&, part] { firstCallBareLoop(positions, places, astrom, part, parts); });
    firstCallBareLoop(positions, places, astrom, 0, parts);
    for (std::thread &helper : helpers)
        helper.join();
    const double seconds = benchcat::benchSeconds() - start;
    firstCallSink = places[places.size() / 2].ra - eo;
    return seconds;
}

} // namespace

namespace benchcat {

int benchFirstCallChild(int cpu)
{
    if (cpu >= 0 && !firstCallPin(cpu))
        return 1;
    const double start = benchSeconds();
    const velnorcat_star *stars = velnorcat_get_star_data();
    const velnorcat_dso *dsos = velnorcat_get_dso_data();
    const double seconds = benchSeconds() - start;
    if (stars->hip == 0 || dsos->identifier == nullptr)
        return 1;
    // The peer, on the same core: once to warm the caches as a loop run many times would be, then timed.
    const std::vector<FirstCallPosition> positions = firstCallPositions();
    std::vector<FirstCallPosition> places(positions.size());
    firstCallBareSeconds(positions, places, 1);
    const double bare = firstCallBareSeconds(positions, places, 1);
    std::printf("%.9f %.9f\n", seconds, bare);
    return 0;
}

int benchFirstCall(int repetitions)
{
    const std::string self = firstCallSelfPath();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (self.empty() || sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::printf("first call: cannot find this program or its cores\n");
        return 1;
    }
    const int cores = CPU_COUNT(&allowed);
    int cpu = sched_getcpu();
    if (cpu < 0 || !CPU_ISSET(cpu, &allowed))
        for (cpu = 0; !CPU_ISSET(cpu, &allowed); ++cpu) {}

    // The children, alternating one core and every core so that the machine's load falls on both.
    std::vector<double> oneCore, allCores, bare, ratios;
    for (int i = 0; i < repetitions; ++i) {
        const FirstCallTimes one = firstCallInChild(self, cpu);
        const FirstCallTimes all = cores > 1 ? firstCallInChild(self, -1) : one;
        if (one.firstCall <= 0 || one.bareLoop <= 0 || all.firstCall <= 0) {
            std::printf("first call: a child process failed\n");
            return 1;
        }
        oneCore.push_back(one.firstCall);
        bare.push_back(one.bareLoop);
        ratios.push_back(one.firstCall / one.bareLoop);
        allCores.push_back(all.firstCall);
    }

    // For reference: the bare loop split over every core, threads started for each run.
    const std::vector<FirstCallPosition> positions = firstCallPositions();
    std::vector<FirstCallPosition> places(positions.size());
    std::vector<double> bareOneCore, bareAllCores;
    for (int i = 0; cores > 1 && i < repetitions; ++i) {
        bareOneCore.push_back(firstCallBareSeconds(positions, places, 1));
        bareAllCores.push_back(firstCallBareSeconds(positions, places, cores));
    }

    const double one = firstCallMedian(oneCore), all = firstCallMedian(allCores), loop = firstCallMedian(bare);
    const double bareSpeedUp = firstCallMedian(bareOneCore) / firstCallMedian(bareAllCores);
    std::printf("First call (stars and deep-sky objects, %zu places of date), median of %d fresh processes:\n",
                positions.size(), repetitions);
    std::printf("  %-52s %8.2f ms\n", "first call, one core", one * 1e3);
    char label[64];
    std::snprintf(label, sizeof label, "first call, %d cores", cores);
    std::printf("  %-52s %8.2f ms\n", label, all * 1e3);
    std::printf("  %-52s %8.2f ms\n", "eraApci13 + eraAtciqz loop, one core (same children)", loop * 1e3);
    benchRatio("first call / eraApci13 + eraAtciqz loop (one core)", firstCallMedian(ratios), "<=", 1.3);
    if (cores > 1) {
        std::snprintf(label, sizeof label, "first call: one core / %d cores (speed-up)", cores);
        benchRatio(label, one / all, ">=", 0.6 * cores);
        std::printf("  (on %d cores the first call costs %.2fx the one-core loop; the bare loop itself, split over %d\n"
                    "   threads, speeds up %.2fx: what this machine allows at best)\n",
                    cores, all / loop, cores, bareSpeedUp);
    }
    return 0;
}

} // namespace benchcat
