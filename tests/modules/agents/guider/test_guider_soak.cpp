// A long guiding run of the guider agent against the camera simulator's rig (a 160 × 120 subframe, 1 ms exposures,
// periodic error and drift), with faults put in at seeded random frames: failed, stalled and truncated exposures,
// clouds, failed pulses, dropped camera connections and the simulator's module removed and loaded again. From
// every event of the run: no pulse above MAX_PULSE, no two at once on an axis, none while the star is lost or a
// device is missing, none after the abort; every processed frame counted once and in order; every stall given up
// within its bound; the run ends only on the abort.

#include "contract/AgentNames.h"
#include "contract/GuiderNames.h"
#include "modules/drivers/simulation/SkyModel.h"
#include "tests/modules/agents/guider/GuiderTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace contract = velnor::contract;

namespace guider_test {

namespace {

// The seed of the fault plan; a failure names it so that the same plan can be looked at again, and
// VELNOR_SOAK_SEED runs another plan.
constexpr unsigned kSoakSeed = 20261215;
constexpr int kSoakFrames = 5000;
constexpr double kSoakExposure = 0.001;
constexpr double kSoakMaxPulse = 0.2; // s
constexpr int kSoakWidth = 160, kSoakHeight = 120;
// The stall bound the agent keeps beyond the exposure, and what the test allows on top for a loaded machine.
constexpr double kSoakStallMargin = 10;
constexpr double kSoakStallSlack = 5;
// Two stalls of ten seconds, a module reload and five thousand short frames: several minutes on a loaded machine.
constexpr auto kSoakRunLimit = std::chrono::minutes(12);

unsigned soakSeed()
{
    const char *seed = std::getenv("VELNOR_SOAK_SEED");
    return seed && *seed ? unsigned(std::strtoul(seed, nullptr, 10)) : kSoakSeed;
}

enum class SoakFault { CameraFail, CameraStall, CameraTruncate, Clouds, PortFail, CameraDisconnect, ModuleReload };

const char *soakFaultName(SoakFault fault)
{
    switch (fault) {
    case SoakFault::CameraFail: return "camera FAIL_NEXT";
    case SoakFault::CameraStall: return "camera STALL_NEXT";
    case SoakFault::CameraTruncate: return "camera TRUNCATE_NEXT";
    case SoakFault::Clouds: return "clouds";
    case SoakFault::PortFail: return "port FAIL_NEXT";
    case SoakFault::CameraDisconnect: return "camera DISCONNECT_NEXT";
    case SoakFault::ModuleReload: return "module reload";
    }
    return "";
}

// One fault of the plan: at the frame the agent has processed, `size` of it (exposures or pulses that fail, or
// frames under clouds).
struct SoakStep
{
    int frame = 0;
    SoakFault fault = SoakFault::CameraFail;
    int size = 1;
};

// The faults at distinct frames drawn from `seed`, kSpacing frames apart at least, so that one fault has fired (and
// a cloud has passed) before the next goes in.
std::vector<SoakStep> soakPlan(unsigned seed)
{
    constexpr int kSpacing = 40;
    const std::vector<std::pair<SoakFault, int>> counts = {
            {SoakFault::CameraFail, 12}, {SoakFault::CameraStall, 2}, {SoakFault::CameraTruncate, 12},
            {SoakFault::Clouds, 8},      {SoakFault::PortFail, 10},   {SoakFault::CameraDisconnect, 2},
            {SoakFault::ModuleReload, 1}};
    std::vector<SoakFault> faults;
    for (const auto &[fault, count] : counts)
        faults.insert(faults.end(), size_t(count), fault);
    std::mt19937 random(seed);
    std::shuffle(faults.begin(), faults.end(), random);
    const int slotCount = (kSoakFrames - 150) / kSpacing;
    std::vector<int> faultSlots(static_cast<size_t>(slotCount));
    for (int i = 0; i < slotCount; ++i)
        faultSlots[size_t(i)] = i;
    std::shuffle(faultSlots.begin(), faultSlots.end(), random);
    faultSlots.resize(faults.size());
    std::sort(faultSlots.begin(), faultSlots.end());
    std::uniform_int_distribution<int> burst(1, 3), cloudFrames(5, 25);
    std::vector<SoakStep> plan;
    for (size_t i = 0; i < faults.size(); ++i) {
        SoakStep step{50 + faultSlots[i] * kSpacing, faults[i], 1};
        if (step.fault == SoakFault::CameraFail || step.fault == SoakFault::CameraTruncate ||
            step.fault == SoakFault::PortFail)
            step.size = burst(random);
        else if (step.fault == SoakFault::Clouds)
            step.size = cloudFrames(random);
        plan.push_back(step);
    }
    return plan;
}

// The brightest star of the rig's sky within 15° of its first pointing: at 1 ms through the guide scope's
// 5 cm only the brightest stars give a usable signal.
velnor::sim::Star soakBrightStar()
{
    const velnor::sim::CatalogueStarField sky; // the rig's sky
    const std::vector<velnor::sim::Star> stars = sky.starsAround(5.5 * 15, 20, 15);
    return stars.empty() ? velnor::sim::Star{5.5 * 15, 20, 99}
                         : *std::min_element(stars.begin(), stars.end(),
                                             [](const auto &a, const auto &b) { return a.magnitude < b.magnitude; });
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

class GuiderSoak : public GuiderAgentTest
{
protected:
    // Pointed at the bright star, with periodic error and drift.
    void mountWithErrors()
    {
        const size_t from = r->mark();
        ASSERT_EQ(
                writeNumbers(r->client, guidePort, "SIMULATOR_MOUNT", {{"RA", star.raDeg / 15}, {"DEC", star.decDeg}}),
                VELNOR_OK);
        ASSERT_GE(r->waitFor(from, guidePort, "update", "SIMULATOR_MOUNT"), 0);
        setMount(20, 30, 10, 15, 0.3);
    }
    void fullRate()
    {
        const size_t from = r->mark();
        ASSERT_EQ(writeNumbers(r->client, guidePort, "GUIDER_RATE", {{"RATE", 100}, {"DEC_RATE", 100}}), VELNOR_OK);
        ASSERT_GE(r->waitFor(from, guidePort, "update", "GUIDER_RATE"), 0);
    }
    void setFault(const std::string &device, const char *fault, double count)
    {
        EXPECT_EQ(writeNumbers(r->client, device, "SIMULATOR_FAULTS", {{fault, count}}), VELNOR_OK);
    }
    void sky(double clouds)
    {
        EXPECT_EQ(writeNumbers(r->client, guideCamera, "SIMULATOR_SKY", {{"CLOUDS", clouds}}), VELNOR_OK);
    }

    // The highest FRAME the agent has shown since `runFrom`, scanning on from where the last call stopped; notes
    // the run's end.
    int64_t latestFrame()
    {
        const size_t end = r->mark();
        for (const Event &e : r->since(scanned, [](const Event &e) {
                 return e.device == agent && e.kind == "update" &&
                        (e.name == contract::kGuiderStats || e.name == contract::kStartProcess);
             })) {
            if (e.name == contract::kGuiderStats)
                lastFrame = std::max(lastFrame, int64_t(e.number("FRAME")));
            else if (e.state != VELNOR_STATE_BUSY)
                ended = true;
        }
        scanned = std::max(scanned, end);
        return lastFrame;
    }
    bool reachFrame(int frame)
    {
        bustest::waitUntil([&] { return latestFrame() >= frame || ended; }, kSoakRunLimit);
        return latestFrame() >= frame;
    }

    // The simulator's module removed (the guide camera and port with it) and loaded again; the test then does what
    // the observer would: connects both, sets the subframe on the camera and the mount model and rate again.
    void reloadRig()
    {
        const size_t at = r->mark();
        velnor_remove_driver(rig);
        rig = nullptr;
        ASSERT_EQ(velnor_load_driver("velnor_ccd_simulator", true, &rig), VELNOR_OK);
        for (const std::string &device : {guideCamera, guidePort})
            ASSERT_GE(r->waitFor(at, device, "define", "CONNECTION"), 0) << device;
        ASSERT_EQ(writeSwitch(r->client, guideCamera, "CONNECTION", "CONNECTED"), VELNOR_OK);
        ASSERT_GE(r->waitFor(at, guideCamera, "define", "CCD_FRAME"), 0);
        // On the camera itself: the agent waits for the port meanwhile, so no exposure takes the whole sensor.
        const size_t framed = r->mark();
        ASSERT_EQ(writeNumbers(r->client, guideCamera, "CCD_FRAME",
                               {{"LEFT", left}, {"TOP", top}, {"WIDTH", kSoakWidth}, {"HEIGHT", kSoakHeight}}),
                  VELNOR_OK);
        ASSERT_GE(r->waitFor(framed, guideCamera, "update", "CCD_FRAME"), 0);
        ASSERT_EQ(writeSwitch(r->client, guidePort, "CONNECTION", "CONNECTED"), VELNOR_OK);
        ASSERT_GE(r->waitFor(at, guidePort, "define", "SIMULATOR_MOUNT"), 0);
        mountWithErrors();
        fullRate();
    }

    size_t scanned = 0;
    int64_t lastFrame = 0;
    bool ended = false;
    double left = 0, top = 0; // of the subframe on the sensor
    const velnor::sim::Star star = soakBrightStar();
};

namespace {

// What the recorded run shows.
struct SoakCount
{
    size_t pulses = 0, raPulses = 0, decPulses = 0;
    size_t lostFrames = 0;
    size_t failWarnings = 0, stallWarnings = 0, portWarnings = 0, lostWarnings = 0;
    size_t portAlerts = 0;
    size_t cameraDrops = 0;
    // Faults that fired, by "device/item": the simulators count each one down as it fires.
    std::map<std::string, size_t> fired;
    size_t statsUpdates = 0;
};

} // namespace

TEST_F(GuiderSoak, FiveThousandFramesWithFaultsNeverPulseUnsafelyAndCountEveryFrame)
{
    const unsigned seed = soakSeed();
    SCOPED_TRACE("fault plan seed " + std::to_string(seed));
    ASSERT_LT(star.magnitude, 3.5) << "no bright star near the rig's pointing";
    mountWithErrors();
    startAgent();
    fullRate();
    ASSERT_TRUE(bustest::waitUntil([&] { return number(guideCamera, "SIMULATOR_TRUTH", "SCALE") > 0; }));
    const double speed = 15.0 / number(guideCamera, "SIMULATOR_TRUTH", "SCALE");
    settings({{"ANGLE", 180 - number(guideCamera, "SIMULATOR_TRUTH", "CAMERA_ANGLE")},
              {"SPEED_RA", speed},
              {"SPEED_DEC", speed},
              {"EXPOSURE", kSoakExposure},
              {"MAX_PULSE", kSoakMaxPulse}});

    // A preview of the whole sensor picks a star; the subframe is put around it through the agent's "CCD_FRAME".
    size_t from = start("PREVIEW");
    const long seen = r->waitFor(from, [](const Event &e) {
        return e.device == agent && e.kind == "update" && e.name == contract::kGuiderStats && e.number("SNR") > 0;
    });
    ASSERT_GE(seen, 0) << "no star in the preview";
    abortRun();
    runEnd(from);
    const double width = number(agent, "CCD_FRAME", "WIDTH"), height = number(agent, "CCD_FRAME", "HEIGHT");
    left = std::clamp(std::round(number(agent, contract::kGuiderSelection, "X")) - kSoakWidth / 2, 0.0,
                      width - kSoakWidth);
    top = std::clamp(std::round(number(agent, contract::kGuiderSelection, "Y")) - kSoakHeight / 2, 0.0,
                     height - kSoakHeight);
    ASSERT_EQ(writeNumbers(r->client, agent, "CCD_FRAME",
                           {{"LEFT", left}, {"TOP", top}, {"WIDTH", kSoakWidth}, {"HEIGHT", kSoakHeight}}),
              VELNOR_OK);
    ASSERT_TRUE(bustest::waitUntil([&] {
        return number(agent, "CCD_FRAME", "WIDTH") == kSoakWidth && number(agent, "CCD_FRAME", "HEIGHT") == kSoakHeight;
    }));
    selection({{"X", 0}, {"Y", 0}});

    const std::vector<SoakStep> plan = soakPlan(seed);
    std::map<SoakFault, int> planned, plannedSize;
    for (const SoakStep &step : plan) {
        ++planned[step.fault];
        plannedSize[step.fault] += step.size;
    }

    const double started = steadySeconds();
    from = start("GUIDING");
    scanned = from;
    long reloadAt = -1;
    for (const SoakStep &step : plan) {
        SCOPED_TRACE(std::string(soakFaultName(step.fault)) + " at frame " + std::to_string(step.frame));
        ASSERT_TRUE(reachFrame(step.frame)) << "the run ended or stopped at frame " << latestFrame();
        switch (step.fault) {
        case SoakFault::CameraFail: setFault(guideCamera, "FAIL_NEXT", step.size); break;
        case SoakFault::CameraStall: setFault(guideCamera, "STALL_NEXT", 1); break;
        case SoakFault::CameraTruncate: setFault(guideCamera, "TRUNCATE_NEXT", step.size); break;
        case SoakFault::PortFail: setFault(guidePort, "FAIL_NEXT", step.size); break;
        case SoakFault::CameraDisconnect: setFault(guideCamera, "DISCONNECT_NEXT", 1); break;
        case SoakFault::Clouds:
            sky(1);
            ASSERT_TRUE(reachFrame(step.frame + step.size)) << "the run ended or stopped under clouds";
            sky(0);
            break;
        case SoakFault::ModuleReload:
            reloadAt = long(r->mark());
            reloadRig();
            break;
        }
    }
    ASSERT_TRUE(reachFrame(kSoakFrames)) << "the run ended or stopped at frame " << latestFrame();
    const double guided = steadySeconds() - started;
    EXPECT_FALSE(ended) << "the run ended before the abort";
    const size_t abortFrom = r->mark();
    const long aborted = abortRun();
    ASSERT_GE(aborted, 0);
    const Event last = runEnd(from);
    EXPECT_EQ(last.state, VELNOR_STATE_OK) << last.message;
    // A moment for anything that would still come after the abort.
    bustest::waitUntil([] { return false; }, std::chrono::seconds(2));

    const std::vector<Event> events = r->all();
    SoakCount n;
    // The run's end is the first non-busy state after the start, and it answers the abort.
    for (size_t i = from; i < events.size(); ++i) {
        const Event &e = events[i];
        if (e.device == agent && e.kind == "update" && e.name == contract::kStartProcess &&
            e.state != VELNOR_STATE_BUSY) {
            EXPECT_GE(i, abortFrom) << "the run ended before the abort: " << e.message;
            break;
        }
    }

    // One pass in the order the client was told.
    bool lost = false, cameraGone = false, portGone = false;
    int64_t previousFrame = 0;
    double busySince = -1; // the camera's exposure in flight: when it turned busy
    std::map<std::string, double> faultsLeft;
    for (size_t i = from; i < events.size(); ++i) {
        const Event &e = events[i];
        if (e.device == agent && e.kind == "update" && e.name == contract::kGuiderStats) {
            ++n.statsUpdates;
            const int64_t frame = int64_t(e.number("FRAME"));
            EXPECT_EQ(frame, previousFrame + 1) << "a gap or a repeat in FRAME at event " << i;
            previousFrame = frame;
            lost = e.number("SNR") == 0;
            n.lostFrames += lost;
        } else if (e.device == agent && e.kind == "message") {
            n.failWarnings += startsWith(e.message, "Warning: exposure failed");
            n.portWarnings += startsWith(e.message, "Warning: the guide port failed a pulse");
            n.lostWarnings += e.message == "Warning: guide star lost";
            if (startsWith(e.message, "Warning: no frame within")) {
                ++n.stallWarnings;
                EXPECT_GE(busySince, 0) << "a stall without an exposure";
                EXPECT_LE(e.time - busySince, kSoakExposure + kSoakStallMargin + kSoakStallSlack)
                        << "a stall given up late: " << e.message;
            }
        } else if (e.device == guideCamera || e.device == guidePort) {
            bool &gone = e.device == guideCamera ? cameraGone : portGone;
            if (e.kind == "delete" && (e.name.empty() || e.name == "CONNECTION"))
                gone = true;
            else if (e.name == "CONNECTION" && e.kind != "delete") {
                const bool up = e.on("CONNECTED") && e.state == VELNOR_STATE_OK;
                if (!up && !gone && e.device == guideCamera)
                    ++n.cameraDrops;
                gone = !up;
            }
            if (e.device == guideCamera && e.kind == "update" && e.name == "CCD_EXPOSURE") {
                if (e.state == VELNOR_STATE_BUSY && busySince < 0)
                    busySince = e.time;
                else if (e.state != VELNOR_STATE_BUSY)
                    busySince = -1;
            }
            if (e.name == "SIMULATOR_FAULTS" && e.kind != "message")
                for (const auto &[item, value] : e.numbers) {
                    const std::string key = e.device + "/" + item;
                    const auto before = faultsLeft.find(key);
                    if (e.kind == "update" && before != faultsLeft.end() && value == before->second - 1)
                        ++n.fired[key];
                    faultsLeft[key] = value;
                }
            if (e.device == guidePort && e.kind == "update" && e.state == VELNOR_STATE_ALERT &&
                (e.name == "GUIDER_GUIDE_RA" || e.name == "GUIDER_GUIDE_DEC"))
                ++n.portAlerts;
            if (e.device == guidePort && e.kind == "update" && e.state == VELNOR_STATE_BUSY &&
                (e.name == "GUIDER_GUIDE_RA" || e.name == "GUIDER_GUIDE_DEC")) {
                EXPECT_FALSE(lost) << "a pulse while the star was lost, event " << i;
                EXPECT_FALSE(cameraGone) << "a pulse while the camera was missing, event " << i;
                EXPECT_FALSE(portGone) << "a pulse while the port was missing, event " << i;
                EXPECT_LT(i, size_t(aborted)) << "a pulse after the abort";
            }
        }
    }
    for (const Pulse &p : pulsesIn(events, from)) {
        ++n.pulses;
        (p.ra ? n.raPulses : n.decPulses) += 1;
        EXPECT_LE(std::fabs(p.ms), kSoakMaxPulse * 1000 + 0.5) << (p.ra ? "RA " : "Dec ") << p.ms << " ms";
    }
    // Overlaps within each life of the port: the reloaded port starts with no pulse running.
    const size_t split = reloadAt >= 0 ? size_t(reloadAt) : events.size();
    EXPECT_LT(overlappingPulse(std::vector<Event>(events.begin(), events.begin() + long(split)), from), 0);
    EXPECT_LT(overlappingPulse(std::vector<Event>(events.begin() + long(split), events.end())), 0);

    // Every fault was met and answered as planned.
    EXPECT_GE(previousFrame, kSoakFrames);
    const auto firedOf = [&](const std::string &device, const char *item) {
        return n.fired[device + "/" + item];
    };
    EXPECT_EQ(firedOf(guideCamera, "STALL_NEXT"), size_t(planned[SoakFault::CameraStall]));
    EXPECT_EQ(n.stallWarnings, firedOf(guideCamera, "STALL_NEXT"));
    EXPECT_EQ(firedOf(guideCamera, "FAIL_NEXT"), size_t(plannedSize[SoakFault::CameraFail]));
    EXPECT_EQ(n.failWarnings, firedOf(guideCamera, "FAIL_NEXT"));
    // A half frame is not measured: no star, no pulse.
    EXPECT_EQ(firedOf(guideCamera, "TRUNCATE_NEXT"), size_t(plannedSize[SoakFault::CameraTruncate]));
    EXPECT_GE(n.lostFrames, firedOf(guideCamera, "TRUNCATE_NEXT"));
    EXPECT_EQ(firedOf(guideCamera, "DISCONNECT_NEXT"), size_t(planned[SoakFault::CameraDisconnect]));
    EXPECT_GE(n.cameraDrops, firedOf(guideCamera, "DISCONNECT_NEXT"));
    // A pulse fault fires only when a pulse comes before the next burst is written: at most as planned.
    EXPECT_LE(firedOf(guidePort, "FAIL_NEXT"), size_t(plannedSize[SoakFault::PortFail]));
    EXPECT_EQ(n.portAlerts, firedOf(guidePort, "FAIL_NEXT"));
    EXPECT_EQ(n.portWarnings, n.portAlerts) << "a failed pulse the agent did not notice";
    EXPECT_GE(n.lostWarnings, size_t(planned[SoakFault::Clouds]));
    EXPECT_GT(n.pulses, 0u);
    std::printf("soak seed %u, star of magnitude %.2f: %lld frames in %.1f s (%.1f frames/s); %zu pulses (%zu RA, "
                "%zu Dec); %zu frames without the star, %zu 'star lost'; camera: %zu failed (%d planned), %zu "
                "stalls, %zu truncated (%d planned), %zu disconnects, %zu drops seen; port: %zu failed pulses (%d "
                "planned), %zu warnings\n",
                seed, star.magnitude, static_cast<long long>(previousFrame), guided, double(previousFrame) / guided,
                n.pulses, n.raPulses, n.decPulses, n.lostFrames, n.lostWarnings, n.failWarnings,
                plannedSize[SoakFault::CameraFail], n.stallWarnings, firedOf(guideCamera, "TRUNCATE_NEXT"),
                plannedSize[SoakFault::CameraTruncate], firedOf(guideCamera, "DISCONNECT_NEXT"), n.cameraDrops,
                n.portAlerts, plannedSize[SoakFault::PortFail], n.portWarnings);
}

} // namespace guider_test
