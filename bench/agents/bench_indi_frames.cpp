// An INDI camera's frames stored on disk, three ways side by side in one run (Debian's indi_simulator_ccd with its
// telescope simulator, the gsc tool first on their PATH; 16-bit frames of 1280 x 1024 and 6000 x 4000 set through
// "SIMULATOR_SETTINGS"; exposures of 0.01 s, the shortest Debian's CCD simulator takes: it refuses 0.001 s as out of
// its bounds [0.01, 3600]):
//   (a) the drivers as executables on our bus; the imager agent in process with the camera chosen, upload LOCAL: a
//       batch of N exposures ("AGENT_START_PROCESS" "EXPOSURE", no delay) from its start to its end, which comes once
//       every frame is written to a temporary, fdatasync'd, renamed and journalled;
//   (b) the same drivers under Debian's indiserver, read by a plain INDI 1.7 client on a socket: N times it writes
//       "CCD_EXPOSURE", takes "CCD1", decodes its base64 as it arrives, writes the file and fdatasyncs it;
//   (c) the imager agent again, its camera that of a second indiserver joined to our bus (velnor_connect_server).
// The agent stores a frame only in a run: outside one, an INDI camera's "CCD1" never reaches the agent's frame hook
// (the camera mirror intercepts our name "CCD_IMAGE" only), so single exposures written to the agent's
// "CCD_EXPOSURE" are not stored. A turn is therefore a batch, its time divided by N; the run's start (the camera's
// settings applied) is the agent's overhead and counts.
// (b) and (c) have an indiserver each: a driver sends its frames to every client that asked for them, so on one
// server the agent would store the plain client's frames too. The sides take turns (which goes first alternates);
// the medians of the turns are compared: a / b (goal <= 1.0) and c / b (goal <= 1.1).
//   bench_indi_frames [--turns N] [--large-turns N] [--per-turn N] [--only small|large] [--exposure SECONDS]
#include "bench/agents/IndiBenchSupport.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace contract = velnor::contract;

using namespace indibench;

namespace {

const std::string kAgent = "Imager Agent";
const std::string kCamera = "CCD Simulator";
const std::string kScope = "Telescope Simulator";
double exposure = 0.01;

// The stored frame's size on both sides, to check that they wrote the same frames.
struct Span
{
    double seconds = -1;
    uintmax_t bytes = 0;
};

// The newest regular file in `folder`, its size.
uintmax_t newestFileSize(const std::string &folder)
{
    std::error_code error;
    auto newest = std::filesystem::file_time_type::min();
    uintmax_t size = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.is_regular_file() || entry.path().filename().string().front() == '.')
            continue;
        if (entry.last_write_time() >= newest) {
            newest = entry.last_write_time();
            size = entry.file_size();
        }
    }
    return size;
}

// The agent's turns, timed in their parts (seconds).
struct Breakdown
{
    std::vector<double> toFirstBusy, frameToNextBusy, lastFrameToEnd;
    void print(const char *side)
    {
        std::printf("    %s: start to the camera's first BUSY %.1f ms, a frame to the next BUSY %.1f ms, the last "
                    "frame to the end %.1f ms (medians)\n",
                    side, median(toFirstBusy) * 1e3, median(frameToNextBusy) * 1e3, median(lastFrameToEnd) * 1e3);
        *this = Breakdown();
    }
} breakdown;

// The plain client's frames: its exposure write to the frame decoded, and the file's write + fdatasync (seconds).
std::vector<double> plainToFrame, plainStoring;

// (a) and (c): a batch of `frames` exposures started on the agent ("AGENT_START_PROCESS" "EXPOSURE") until its end,
// which comes once every file is stored and journalled; the time a frame.
Span agentTurn(Recorder &r, const std::string &images, int frames)
{
    const size_t from = r.size();
    const double start = bench::seconds();
    r.switchOn(kAgent, contract::kStartProcess, "EXPOSURE");
    Seen end;
    const bool ended = r.waitFor(
            from,
            [&](const Seen &s) {
                return s.kind == "update" && s.device == kAgent && s.property == contract::kStartProcess &&
                       (s.state == VELNOR_STATE_OK || s.state == VELNOR_STATE_ALERT);
            },
            &end, 60.0 + 60.0 * frames);
    if (!ended || end.state != VELNOR_STATE_OK) {
        std::fprintf(stderr, "the agent's batch did not end OK (%s); what came after the start:\n",
                     ended ? end.message.c_str() : "no end");
        for (const Seen &s : r.events(from))
            if (s.device == kAgent || s.device.rfind(kCamera, 0) == 0)
                std::fprintf(stderr, "  %.3f %s %s %s state %d %s\n", s.time - start, s.kind.c_str(), s.device.c_str(),
                             s.property.c_str(), s.state, s.message.c_str());
        return {};
    }
    // Where the time went: the start to the camera's first BUSY, each frame (the camera's OK) to the next BUSY, and
    // the last frame to the run's end.
    double lastOk = -1;
    bool first = true;
    for (const Seen &s : r.events(from)) {
        if (s.kind != "update" || s.device.rfind(kCamera, 0) != 0 || s.property != "CCD_EXPOSURE")
            continue;
        if (s.state == VELNOR_STATE_BUSY && first) {
            breakdown.toFirstBusy.push_back(s.time - start);
            first = false;
        } else if (s.state == VELNOR_STATE_BUSY && lastOk > 0) {
            breakdown.frameToNextBusy.push_back(s.time - lastOk);
            lastOk = -1;
        } else if (s.state == VELNOR_STATE_OK) {
            lastOk = s.time;
        }
    }
    if (lastOk > 0)
        breakdown.lastFrameToEnd.push_back(end.time - lastOk);
    return {(end.time - start) / frames, newestFileSize(images)};
}

// One exposure of the plain client: its frame decoded, written and synced; -1 on failure.
double plainFrame(PlainClient &c, const std::string &folder, int index)
{
    const int before = c.frames();
    const double start = bench::seconds();
    c.send("<newNumberVector device='" + kCamera + "' name='CCD_EXPOSURE'><oneNumber name='CCD_EXPOSURE_VALUE'>" +
           std::to_string(exposure) + "</oneNumber></newNumberVector>\n");
    if (!c.readUntil([&] { return c.frames() > before || !c.lastError().empty(); }, 300) || c.frames() == before) {
        std::fprintf(stderr, "the plain client got no frame (%s)\n", c.lastError().c_str());
        return -1;
    }
    const std::string path = folder + "/plain_" + std::to_string(index) + ".fits";
    const double decoded = bench::seconds();
    plainToFrame.push_back(decoded - start);
    const bool stored = writeAndSync(path, c.lastFrame().data(), c.lastFrame().size());
    plainStoring.push_back(bench::seconds() - decoded);
    if (!stored) {
        std::fprintf(stderr, "the plain client could not store %s\n", path.c_str());
        return -1;
    }
    return 0;
}

// (b): the plain client's exposure, frame, decode, write and fdatasync, `frames` times one after the other; the time
// a frame.
Span plainTurn(PlainClient &c, const std::string &folder, int &index, int frames)
{
    const double start = bench::seconds();
    for (int i = 0; i < frames; ++i)
        if (plainFrame(c, folder, index + i) < 0)
            return {};
    const double took = (bench::seconds() - start) / frames;
    // Removed out of the time: the disk would fill over a long run.
    for (int i = 0; i < frames; ++i)
        std::filesystem::remove(folder + "/plain_" + std::to_string(index++) + ".fits");
    return {took, c.lastFrame().size()};
}

// The CCD simulator's sensor set to `width` × `height` through a client of our bus; true once it says so.
bool resizeOnBus(Recorder &r, const std::string &camera, int width, int height)
{
    if (!r.waitDefined(camera, "SIMULATOR_SETTINGS"))
        return false;
    r.numbers(camera, "SIMULATOR_SETTINGS", {{"SIM_XRES", double(width)}, {"SIM_YRES", double(height)}});
    return r.waitFor(0, [&](const Seen &s) {
        return s.kind != "delete" && s.device == camera && s.property == "CCD_INFO" && s.number("CCD_MAX_X") == width &&
               s.number("CCD_MAX_Y") == height;
    });
}

bool resizePlain(PlainClient &c, int width, int height)
{
    if (!c.readUntil([&] { return c.defined(kCamera, "SIMULATOR_SETTINGS"); }))
        return false;
    const int before = c.received(kCamera, "CCD_INFO");
    c.send("<newNumberVector device='" + kCamera + "' name='SIMULATOR_SETTINGS'><oneNumber name='SIM_XRES'>" +
           std::to_string(width) + "</oneNumber><oneNumber name='SIM_YRES'>" + std::to_string(height) +
           "</oneNumber></newNumberVector>\n");
    return c.readUntil([&] { return c.received(kCamera, "CCD_INFO") > before; });
}

// The agent with `camera` chosen, batches of `frames` exposures without delay, frames of the whole sensor stored LOCAL
// under `prefix`.
bool chooseCamera(Recorder &r, const std::string &camera, int width, int height, const std::string &prefix, int frames)
{
    if (!r.waitFor(0, [&](const Seen &s) {
            return s.kind == "define" && s.device == kAgent && s.property == contract::kCcdList &&
                   std::find(s.items.begin(), s.items.end(), camera) != s.items.end();
        })) {
        std::fprintf(stderr, "the agent never listed %s\n", camera.c_str());
        return false;
    }
    const size_t from = r.size();
    r.switchOn(kAgent, contract::kCcdList, camera.c_str());
    const bool taken = r.waitFor(from, [&](const Seen &s) {
        return s.kind == "update" && s.device == kAgent && s.property == contract::kCcdList &&
               s.state == VELNOR_STATE_OK && s.on.count(camera);
    });
    // The camera's mirrors come anew with each choice.
    if (!taken || !r.waitFor(from, [&](const Seen &s) {
            return s.kind == "define" && s.device == kAgent && s.property == "CCD_EXPOSURE";
        })) {
        std::fprintf(stderr, "the agent did not take %s\n", camera.c_str());
        return false;
    }
    r.waitFor(from,
              [&](const Seen &s) { return s.kind == "define" && s.device == kAgent && s.property == "CCD_FRAME"; });
    r.switchOn(kAgent, "CCD_UPLOAD_MODE", "LOCAL");
    r.text(kAgent, "CCD_LOCAL_MODE", "PREFIX", prefix);
    const size_t at = r.size();
    r.numbers(kAgent, contract::kImagerBatch, {{"EXPOSURE", exposure}, {"DELAY", 0}, {"COUNT", double(frames)}});
    r.numbers(kAgent, "CCD_FRAME", {{"LEFT", 0}, {"TOP", 0}, {"WIDTH", double(width)}, {"HEIGHT", double(height)}});
    return r.waitUpdate(at, kAgent, "CCD_FRAME", -1) && r.waitFor(at, [&](const Seen &s) {
        return s.kind == "update" && s.device == kAgent && s.property == contract::kImagerBatch &&
               s.number("COUNT") == frames;
    }) && r.current(kAgent, "CCD_UPLOAD_MODE").on.count("LOCAL") > 0;
}

// `rounds` turns of `ours` and `peer` after one of each to warm up, which goes first alternating; their medians.
struct Turns
{
    double ours = -1, peer = -1;
    uintmax_t oursBytes = 0, peerBytes = 0;
};
Turns alternate(int rounds, const std::function<Span()> &ours, const std::function<Span()> &peer)
{
    std::vector<double> oursTimes, peerTimes;
    Turns result;
    for (int i = 0; i < rounds + 1; ++i) {
        const bool oursFirst = i % 2 == 0;
        Span first = oursFirst ? ours() : peer();
        Span second = oursFirst ? peer() : ours();
        Span &o = oursFirst ? first : second;
        Span &p = oursFirst ? second : first;
        if (o.seconds < 0 || p.seconds < 0)
            return {};
        result.oursBytes = o.bytes;
        result.peerBytes = p.bytes;
        if (i > 0) {
            oursTimes.push_back(o.seconds);
            peerTimes.push_back(p.seconds);
        }
    }
    result.ours = median(oursTimes);
    result.peer = median(peerTimes);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    int smallTurns = 7, largeTurns = 3, perTurn = 3;
    std::string only;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--turns"))
            smallTurns = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--large-turns"))
            largeTurns = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--per-turn"))
            perTurn = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--only"))
            only = argv[++i];
        else if (!std::strcmp(argv[i], "--exposure"))
            exposure = std::atof(argv[++i]);
    }
    for (const char *program : {"indiserver", "indi_simulator_ccd", "indi_simulator_telescope"})
        if (findExecutable(program).empty()) {
            std::printf("SKIP: %s is not installed (Debian's indi-bin)\n", program);
            return 0;
        }
    const std::string scratch =
            std::filesystem::temp_directory_path().string() + "/velnor-bench-indi-frames-" + std::to_string(getpid());
    std::filesystem::create_directories(scratch + "/plain");
    setenv("VELNOR_CACHE_BASE", (scratch + "/cache").c_str(), 1);
    const std::string images = scratch + "/cache/agents/imager/images";
    int status = 1;
    {
        DriverEnvironment environment(scratch);
        bench::startLibrary();
        printMachine();
        Recorder r;
        velnor_driver_entry *agentModule = nullptr;
        if (velnor_load_driver("velnor_agent_imager", true, &agentModule) != VELNOR_OK) {
            std::fprintf(stderr, "the imager agent's module did not load\n");
            return 1;
        }
        // (a): the drivers on our bus; the camera snoops the telescope by its name there.
        DriversOnBus onBus({"indi_simulator_telescope", "indi_simulator_ccd"});
        // (b) and (c): an indiserver each.
        const std::vector<std::string> drivers{findExecutable("indi_simulator_telescope"),
                                               findExecutable("indi_simulator_ccd")};
        bench::Indiserver plainServer(drivers, VELNOR_BENCH_GSC_DIR);
        bench::Indiserver joinedServer(drivers, VELNOR_BENCH_GSC_DIR);
        velnor_server_entry *joined = nullptr;
        if (!onBus.started || !plainServer.ready() || !joinedServer.ready() ||
            velnor_connect_server(nullptr, "127.0.0.1", joinedServer.port(), &joined) != VELNOR_OK) {
            std::fprintf(stderr, "the drivers or an indiserver did not start\n");
            return 1;
        }
        const std::string suffix = " @ 127.0.0.1:" + std::to_string(joinedServer.port());
        const std::string remoteCamera = kCamera + suffix;
        PlainClient plain(plainServer.port());
        bool ready = r.connect({kScope, kCamera}) && r.connect({kScope + suffix, remoteCamera}) &&
                     plain.connect({kScope, kCamera});
        plain.send("<enableBLOB device='" + kCamera + "'>Also</enableBLOB>\n");
        ready = ready && plain.readUntil([&] { return plain.defined(kCamera, "CCD_EXPOSURE"); });
        if (!ready)
            return 1;

        std::vector<std::tuple<const char *, int, int, int>> sizes;
        if (only != "large")
            sizes.emplace_back("1280 x 1024", 1280, 1024, smallTurns);
        if (only != "small")
            sizes.emplace_back("6000 x 4000", 6000, 4000, largeTurns);
        int plainIndex = 0;
        bool failed = false;
        for (const auto &[label, width, height, turns] : sizes) {
            if (!resizeOnBus(r, kCamera, width, height) || !resizeOnBus(r, remoteCamera, width, height) ||
                !resizePlain(plain, width, height)) {
                std::fprintf(stderr, "the simulators did not take %s\n", label);
                failed = true;
                break;
            }
            const auto peer = [&] {
                return plainTurn(plain, scratch + "/plain", plainIndex, perTurn);
            };
            if (!chooseCamera(r, kCamera, width, height, "A_XXX", perTurn)) {
                failed = true;
                break;
            }
            const Written before = writtenBy(onBus.pid(1));
            const Turns a = alternate(
                    turns, [&] { return agentTurn(r, images, perTurn); }, peer);
            const Written after = writtenBy(onBus.pid(1));
            Breakdown partsA = breakdown;
            breakdown = Breakdown();
            if (!chooseCamera(r, remoteCamera, width, height, "C_XXX", perTurn)) {
                failed = true;
                break;
            }
            const Turns c = alternate(
                    turns, [&] { return agentTurn(r, images, perTurn); }, peer);
            Breakdown partsC = breakdown;
            breakdown = Breakdown();
            std::printf("%s 16-bit frames, start to the last file stored, a frame: medians of %d turns of %d frames "
                        "a side (%d frames a side in all, one turn to warm up first):\n",
                        label, turns, perTurn, turns * perTurn);
            if (a.ours < 0 || c.ours < 0) {
                failed = true;
                break;
            }
            std::printf("  frame bytes: (a) %ju, (b) %ju, (c) %ju\n", a.oursBytes, a.peerBytes, c.oursBytes);
            if (a.oursBytes != a.peerBytes || c.oursBytes != c.peerBytes)
                std::printf("  the stored frames differ in size\n");
            bench::printTime("(a) drivers on our bus, imager agent LOCAL", a.ours);
            bench::printTime("(b) indiserver, plain client (turns with a)", a.peer);
            bench::printTime("(c) indiserver joined, imager agent LOCAL", c.ours);
            bench::printTime("(b) indiserver, plain client (turns with c)", c.peer);
            partsA.print("(a)");
            // What the camera driver still wrote with write calls: its frames go over in shared memory (a
            // descriptor sent with sendmsg, which this count does not see), so this shows only if it fell back
            // to base64 lines, one write call each.
            if (after.calls > before.calls)
                std::printf("    (a): the camera driver wrote %.1f MB in %.0f write calls (%.0f bytes a call)\n",
                            (after.bytes - before.bytes) / 1e6, after.calls - before.calls,
                            (after.bytes - before.bytes) / (after.calls - before.calls));
            partsC.print("(c)");
            std::printf("    (b): exposure write to the frame decoded %.1f ms, write + fdatasync %.1f ms (medians)\n",
                        median(plainToFrame) * 1e3, median(plainStoring) * 1e3);
            plainToFrame.clear();
            plainStoring.clear();
            bench::printRatio((std::string("a / b, ") + label).c_str(), a.ours / a.peer, "<=", 1.0);
            bench::printRatio((std::string("c / b, ") + label).c_str(), c.ours / c.peer, "<=", 1.1);
            std::fflush(stdout);
        }
        status = failed ? 1 : 0;
        velnor_remove_driver(agentModule);
        velnor_disconnect_server(joined);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return status;
}
