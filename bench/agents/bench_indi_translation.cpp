// What the agents' translation of INDI devices costs, against a client of the INDI device directly, in the same run
// (Debian's indi_simulator_focus and indi_simulator_telescope; the imager and guider agents in process), for the
// drivers under an indiserver joined to our bus and as executables on our bus:
//   - focuser: an "ABS_FOCUS_POSITION" write to the focuser; the time to the mirrored "FOCUSER_POSITION" with the new
//     position at a client of the imager agent, against the time to the focuser's own update at a client subscribed
//     to it (the same write, the same client; goal <= 1.5). The hop alone (mirror after the device's update) beside;
//   - guide pulse: "GUIDER_GUIDE_RA" "WEST" written to the guider agent until the telescope's
//     "TELESCOPE_TIMED_GUIDE_WE" goes BUSY at a client snooping the telescope, against "TIMED_GUIDE_W" written to the
//     telescope directly (goal <= 1.5), the two writes taking turns (which goes first alternating) and each pulse run
//     out before the next.
// Medians of the rounds.
//   bench_indi_translation [--rounds N] [--pulses N] [--pulse-ms N]
#include "bench/agents/IndiBenchSupport.h"
#include "contract/AgentNames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace contract = velnor::contract;

using namespace indibench;

namespace {

const std::string kImager = "Imager Agent";
const std::string kGuider = "Guider Agent";

// The agent's `list` with `device` chosen; true once the agent has defined `mirror` after it.
bool choose(Recorder &r, const std::string &agent, const char *list, const std::string &device, const char *mirror)
{
    if (!r.waitFor(0, [&](const Seen &s) {
            return s.kind == "define" && s.device == agent && s.property == list &&
                   std::find(s.items.begin(), s.items.end(), device) != s.items.end();
        })) {
        std::fprintf(stderr, "%s never listed %s in %s\n", agent.c_str(), device.c_str(), list);
        return false;
    }
    const size_t from = r.size();
    r.switchOn(agent, list, device.c_str());
    if (!r.waitFor(from,
                   [&](const Seen &s) { return s.kind == "define" && s.device == agent && s.property == mirror; })) {
        std::fprintf(stderr, "%s did not mirror %s of %s\n", agent.c_str(), mirror, device.c_str());
        return false;
    }
    return true;
}

struct Medians
{
    double agent = -1, direct = -1, hop = -1;
};

// Focuser writes between two positions: write → device update and write → mirror update, from one write each round.
Medians focuserRounds(Recorder &r, const std::string &focuser, int rounds)
{
    const double start = r.current(focuser, "ABS_FOCUS_POSITION").number("FOCUS_ABSOLUTE_POSITION");
    std::vector<double> agent, direct, hop;
    for (int i = 0; i < rounds + 5; ++i) { // five to warm up
        const double target = std::round(start) + (i % 2 == 0 ? 10 : -10);
        const size_t from = r.size();
        const double written = bench::seconds();
        r.numbers(focuser, "ABS_FOCUS_POSITION", {{"FOCUS_ABSOLUTE_POSITION", target}});
        Seen device, mirror;
        const bool seen =
                r.waitFor(
                        from,
                        [&](const Seen &s) {
                            return s.kind == "update" && s.device == focuser && s.property == "ABS_FOCUS_POSITION" &&
                                   s.state == VELNOR_STATE_OK && s.number("FOCUS_ABSOLUTE_POSITION") == target;
                        },
                        &device, 30) &&
                r.waitFor(
                        from,
                        [&](const Seen &s) {
                            return s.kind == "update" && s.device == kImager && s.property == "FOCUSER_POSITION" &&
                                   s.state == VELNOR_STATE_OK && s.number("POSITION") == target;
                        },
                        &mirror, 30);
        if (!seen) {
            std::fprintf(stderr, "the focuser's move to %.0f was not seen (device and mirror)\n", target);
            return {};
        }
        if (i >= 5) {
            direct.push_back(device.time - written);
            agent.push_back(mirror.time - written);
            hop.push_back(mirror.time - device.time);
        }
    }
    return {median(agent), median(direct), median(hop)};
}

// One pulse west of `milliseconds`, written by `write`; the time to the telescope's BUSY, after which it waits for
// the pulse's end at the telescope and, for the agent's pulse, at the agent's mirror.
double pulse(Recorder &r, const std::string &scope, const std::function<void()> &write, bool throughAgent)
{
    const size_t from = r.size();
    const double written = bench::seconds();
    write();
    Seen busy;
    if (!r.waitUpdate(from, scope, "TELESCOPE_TIMED_GUIDE_WE", VELNOR_STATE_BUSY, &busy, 30)) {
        std::fprintf(stderr, "the telescope never went BUSY with the pulse\n");
        return -1;
    }
    const auto ended = [&](const std::string &device, const char *property) {
        return r.waitFor(from, [&](const Seen &s) {
            return s.kind == "update" && s.device == device && s.property == property && s.time > busy.time &&
                   s.state != VELNOR_STATE_BUSY;
        });
    };
    if (!ended(scope, "TELESCOPE_TIMED_GUIDE_WE") || (throughAgent && !ended(kGuider, "GUIDER_GUIDE_RA"))) {
        std::fprintf(stderr, "the pulse never ended\n");
        return -1;
    }
    return busy.time - written;
}

Medians pulseRounds(Recorder &r, const std::string &scope, int rounds, double milliseconds)
{
    std::vector<double> agent, direct;
    const std::function<void()> viaAgent = [&] {
        r.numbers(kGuider, "GUIDER_GUIDE_RA", {{"WEST", milliseconds}});
    };
    const std::function<void()> directly = [&] {
        r.numbers(scope, "TELESCOPE_TIMED_GUIDE_WE", {{"TIMED_GUIDE_W", milliseconds}});
    };
    for (int i = 0; i < rounds + 3; ++i) { // three to warm up
        const bool agentFirst = i % 2 == 0;
        const double first = pulse(r, scope, agentFirst ? viaAgent : directly, agentFirst);
        const double second = pulse(r, scope, agentFirst ? directly : viaAgent, !agentFirst);
        if (first < 0 || second < 0)
            return {};
        if (i >= 3) {
            agent.push_back(agentFirst ? first : second);
            direct.push_back(agentFirst ? second : first);
        }
    }
    return {median(agent), median(direct), -1};
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 200, pulses = 60;
    double pulseMs = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--pulses"))
            pulses = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--pulse-ms"))
            pulseMs = std::atof(argv[++i]);
    }
    for (const char *program : {"indiserver", "indi_simulator_focus", "indi_simulator_telescope"})
        if (findExecutable(program).empty()) {
            std::printf("SKIP: %s is not installed (Debian's indi-bin)\n", program);
            return 0;
        }
    const std::string scratch = std::filesystem::temp_directory_path().string() + "/velnor-bench-indi-translation-" +
                                std::to_string(getpid());
    std::filesystem::create_directories(scratch);
    setenv("VELNOR_CACHE_BASE", (scratch + "/cache").c_str(), 1);
    int status = 1;
    {
        DriverEnvironment environment(scratch);
        bench::startLibrary();
        printMachine();
        Recorder r;
        velnor_driver_entry *imager = nullptr, *guider = nullptr;
        if (velnor_load_driver("velnor_agent_imager", true, &imager) != VELNOR_OK ||
            velnor_load_driver("velnor_agent_guider", true, &guider) != VELNOR_OK) {
            std::fprintf(stderr, "the agents' modules did not load\n");
            return 1;
        }
        const std::vector<std::string> names{"indi_simulator_focus", "indi_simulator_telescope"};
        DriversOnBus onBus(names);
        bench::Indiserver server({findExecutable(names[0]), findExecutable(names[1])});
        velnor_server_entry *joined = nullptr;
        if (!onBus.started || !server.ready() ||
            velnor_connect_server(nullptr, "127.0.0.1", server.port(), &joined) != VELNOR_OK) {
            std::fprintf(stderr, "the drivers or indiserver did not start\n");
            return 1;
        }
        bool failed = false;
        const std::string joinedSuffix = " @ 127.0.0.1:" + std::to_string(server.port());
        for (const auto &[label, suffix] : {std::pair<std::string, std::string>{"indiserver joined", joinedSuffix},
                                            std::pair<std::string, std::string>{"drivers on our bus", ""}}) {
            const std::string focuser = "Focuser Simulator" + suffix;
            const std::string scope = "Telescope Simulator" + suffix;
            if (!r.connect({focuser, scope}) || !r.waitDefined(focuser, "ABS_FOCUS_POSITION") ||
                !r.waitDefined(scope, "TELESCOPE_TIMED_GUIDE_WE") ||
                !choose(r, kImager, contract::kFocuserList, focuser, "FOCUSER_POSITION") ||
                !choose(r, kGuider, contract::kGuiderList, scope, "GUIDER_GUIDE_RA")) {
                failed = true;
                break;
            }
            const Medians focus = focuserRounds(r, focuser, rounds);
            const Medians guide = pulseRounds(r, scope, pulses, pulseMs);
            if (focus.agent < 0 || guide.agent < 0) {
                failed = true;
                break;
            }
            std::printf("%s:\n", label.c_str());
            std::printf("  focuser write, medians of %d:\n", rounds);
            bench::printTime("  to the imager agent's \"FOCUSER_POSITION\"", focus.agent);
            bench::printTime("  to the focuser's \"ABS_FOCUS_POSITION\"", focus.direct);
            bench::printTime("  the agent's hop (mirror after the device's update)", focus.hop);
            std::printf("  %.0f ms pulse west to the telescope's BUSY, medians of %d a side:\n", pulseMs, pulses);
            bench::printTime("  written to the guider agent", guide.agent);
            bench::printTime("  written to the telescope directly", guide.direct);
            bench::printRatio(("focuser mirror / direct, " + label).c_str(), focus.agent / focus.direct, "<=", 1.5);
            bench::printRatio(("pulse through the agent / direct, " + label).c_str(), guide.agent / guide.direct,
                              "<=", 1.5);
            std::fflush(stdout);
        }
        status = failed ? 1 : 0;
        velnor_remove_driver(guider);
        velnor_remove_driver(imager);
        velnor_disconnect_server(joined);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return status;
}
