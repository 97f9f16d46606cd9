// The solver agent's modes with the real mount agent, mount simulator, imager agent and camera
// simulator on the in-process bus: the camera draws the catalogue sky where the mount simulator
// really points ("SIMULATOR_TRUTH", its pointing and polar errors included), the frames go through
// the imager agent, and the agent solves them with the real solve-field against Debian's Tycho-2
// index files (the camera's default 4.1° × 2.75° field, binned 4 × 4), so that the mount's moves of
// tens of degrees stay solvable. SYNC and CENTER run with both agents (the ASTAP agent without a
// star database solves with solve-field); the failures midway with the astrometry agent.

#include "contract/AgentNames.h"
#include "contract/SolverNames.h"
#include "tests/modules/agents/solver/SolverAgentFixture.h"

#include <velnorcat.h>

#include <ctime>
#include <regex>

namespace contract = velnor::contract;

namespace {

using namespace solveragenttest;

constexpr const char *kProcMount = "Mount Simulator";
constexpr const char *kProcMountAgent = "Mount Agent";
constexpr const char *kProcImager = "Imager Agent";
constexpr double kProcLatitude = 48.2; // the mount simulator's site
constexpr double kProcScaleDeg = 4 * 206264.806 * 6.0e-6 / 0.5 / 3600;

// A solver agent under test: its module, its device, and the item of "AGENT_PLATESOLVER_USE_INDEX"
// that shows Debian's Tycho-2 files were found.
struct ProcAgent
{
    const char *module;
    const char *device;
    const char *indexItem;
};
constexpr ProcAgent kProcAstrometry{"velnor_agent_astrometry", kAstrometry, "tycho2-10"};
constexpr ProcAgent kProcAstap{"velnor_agent_astap", kAstap, "SOLVE_FIELD"};

class SolverProcedureTest : public SolverAgentTest
{
protected:
    // The astrometry agent unless a parameterised test chooses.
    virtual ProcAgent solverAgent() const { return kProcAstrometry; }

    void SetUp() override
    {
        SolverAgentTest::SetUp();
        if (!std::filesystem::exists("/usr/share/astrometry/index-tycho2-10.littleendian.fits"))
            GTEST_SKIP() << "Debian's Tycho-2 index files are not installed";
        ASSERT_NO_FATAL_FAILURE(rigReady());
    }

    // The switch `item` of `device`'s `property` on, answered.
    void chooseItem(const char *device, const char *property, const std::string &item)
    {
        ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
            const Snapshot *s = b.current(device, property);
            return s && s->switches.count(item);
        })) << device
            << " " << property << " " << item;
        const size_t from = bus->eventCount();
        bus->switchOn(device, property, item);
        ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
            for (const Snapshot &s : b.history(device, property, from))
                if (s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY && s.switches.count(item) &&
                    s.switches.at(item))
                    return true;
            return false;
        })) << device
            << " " << property << " " << item;
    }

    void rigReady()
    {
        load("velnor_ccd_simulator");
        ASSERT_TRUE(bus->connect(kSolverCamera, "CCD_IMAGE"));
        auto bin = writeNumbers(kSolverCamera, "CCD_BIN", {{"HORIZONTAL", 4}, {"VERTICAL", 4}});
        ASSERT_TRUE(bin && bin->state == VELNOR_STATE_OK);
        load("velnor_mount_simulator");
        ASSERT_TRUE(bus->connect(kProcMount, "SIMULATOR_TRUTH"));
        ASSERT_TRUE(writeNumbers(kProcMount, "SIMULATOR_SPEED", {{"FACTOR", 10}}));
        load("velnor_agent_mount");
        ASSERT_NO_FATAL_FAILURE(chooseItem(kProcMountAgent, contract::kMountList, kProcMount));
        ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kProcMountAgent, "MOUNT_PARK"); }));
        ASSERT_NO_FATAL_FAILURE(chooseItem(kProcMountAgent, "MOUNT_PARK", "UNPARKED"));
        ASSERT_NO_FATAL_FAILURE(chooseItem(kProcMountAgent, "MOUNT_TRACKING", "ON"));

        load("velnor_agent_imager");
        ASSERT_NO_FATAL_FAILURE(chooseItem(kProcImager, contract::kCcdList, kSolverCamera));
        ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has(kProcImager, "CCD_EXPOSURE"); }));

        const ProcAgent agent = solverAgent();
        solver = agent.device;
        load(agent.module);
        ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
            const Snapshot *s = b.current(solver, contract::kPlatesolverUseIndex);
            return s && s->switches.count(agent.indexItem);
        }));
        auto hints = writeNumbers(solver, contract::kPlatesolverHints,
                                  {{"SCALE", kProcScaleDeg}, {"RADIUS", 0}, {"CPULIMIT", 60}});
        ASSERT_TRUE(hints && hints->state == VELNOR_STATE_OK);
        ASSERT_NO_FATAL_FAILURE(chooseItem(solver, contract::kRelatedAgentList, kProcMountAgent));
        ASSERT_NO_FATAL_FAILURE(chooseItem(solver, contract::kRelatedAgentList, kProcImager));
    }

    // A J2000 position `hoursEast` east of the meridian at declination 30° (of date) now.
    static std::pair<double, double> eastOfMeridian(double hoursEast)
    {
        const double lst = velnor_lst(double(std::time(nullptr)), 16.4);
        double ra = std::fmod(lst + hoursEast + 24.0, 24.0), dec = 30;
        velnorcat_jnow_to_j2k(&ra, &dec);
        return {ra, dec};
    }

    // A goto through the mount agent, answered OK.
    void gotoJ2000(double raHours, double decDeg)
    {
        ASSERT_NO_FATAL_FAILURE(chooseItem(kProcMountAgent, "MOUNT_ON_COORDINATES_SET", "TRACK"));
        const size_t from = bus->eventCount();
        bus->numbers(kProcMountAgent, "MOUNT_EQUATORIAL_COORDINATES", {{"RA", raHours}, {"DEC", decDeg}});
        ASSERT_TRUE(bus->waitForState(kProcMountAgent, "MOUNT_EQUATORIAL_COORDINATES", VELNOR_STATE_BUSY, from));
        const auto done = answer(kProcMountAgent, "MOUNT_EQUATORIAL_COORDINATES", from, std::chrono::seconds(120));
        ASSERT_TRUE(done);
        ASSERT_EQ(done->state, VELNOR_STATE_OK) << done->message;
    }

    // What these tests check is the procedures, not a blind search: the solves are told where to
    // look, as the panel tells them, around the mount agent's position (the procedure's own frames
    // then search around the mount's). A blind solve's time depends on where the sky is at the hour
    // the test runs, and it has run past a CPU limit of 10 s. solve-field matches only the index
    // stars within the circle, so it must hold the whole field around a centre that may be off:
    // the 4.1° × 2.75° field reaches 2.5° from its centre, and the mount's errors in these tests
    // (10′ in RA, polar misalignments up to 18′) put the truth up to half a degree from the mount's
    // position. With 2° some fields (RA 4 h, Dec +30°) ran out of the CPU limit, at the hours their
    // polar-alignment positions were in the sky; a wider circle only gives solve-field more sky to
    // search (a 5° one has run out of a CPU limit of 60 s on a loaded machine).
    void hintTheMountsPosition()
    {
        const Snapshot *mount = bus->current(kProcMountAgent, "MOUNT_EQUATORIAL_COORDINATES");
        ASSERT_TRUE(mount);
        ASSERT_NO_FATAL_FAILURE(
                setNumbers(solver, contract::kPlatesolverHints,
                           {{"RA", mount->value("RA")}, {"DEC", mount->value("DEC")}, {"RADIUS", 3.5}}));
    }

    void setNumbers(const char *device, const char *property, const std::vector<std::pair<std::string, double>> &items)
    {
        const auto written = writeNumbers(device, property, items);
        ASSERT_TRUE(written) << property;
        ASSERT_EQ(written->state, VELNOR_STATE_OK) << property << ": " << written->message;
    }

    // Arms `mode` and takes a preview through the imager agent (the panel's frame); the WCS's final
    // answer (the procedure's end), or nothing.
    std::optional<Snapshot> solveInMode(const char *mode, std::chrono::seconds timeout = std::chrono::seconds(300))
    {
        std::optional<Snapshot> none;
        hintTheMountsPosition();
        size_t from = bus->eventCount();
        bus->switchOn(solver, contract::kPlatesolverSync, mode);
        if (!answer(solver, contract::kPlatesolverSync, from))
            return none;
        from = bus->eventCount();
        bus->numbers(kProcImager, "CCD_EXPOSURE", {{"EXPOSURE", 1.0}});
        return answer(solver, contract::kPlatesolverWcs, from, timeout);
    }

    // The mount agent's position (J2000) against the mount's true pointing, arcseconds.
    double beliefFromTruth()
    {
        const Snapshot *belief = bus->current(kProcMountAgent, "MOUNT_EQUATORIAL_COORDINATES");
        const Snapshot *truth = bus->current(kProcMount, "SIMULATOR_TRUTH");
        if (!belief || !truth)
            return 1e9;
        return separationArcsec(belief->value("RA"), belief->value("DEC"), truth->value("RA"), truth->value("DEC"));
    }

    double truthFrom(double raHours, double decDeg)
    {
        const Snapshot *truth = bus->current(kProcMount, "SIMULATOR_TRUTH");
        return truth ? separationArcsec(truth->value("RA"), truth->value("DEC"), raHours, decDeg) : 1e9;
    }

    // Takes a loaded module off the bus, as a user unloading its driver would.
    void unload(const char *module)
    {
        const auto at = std::find_if(modules.begin(), modules.end(), [&](const auto &m) { return m.first == module; });
        ASSERT_NE(at, modules.end()) << module;
        velnor_remove_driver(at->second);
        modules.erase(at);
    }

    const char *solver = kAstrometry; // the device of solverAgent()
};

// The same procedures through either agent.
class SolverProcedureAgentTest : public SolverProcedureTest, public ::testing::WithParamInterface<ProcAgent>
{
protected:
    ProcAgent solverAgent() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothAgents, SolverProcedureAgentTest, ::testing::Values(kProcAstrometry, kProcAstap),
                         [](const ::testing::TestParamInfo<ProcAgent> &info) {
                             return std::string(info.param.device) == kAstap ? "Astap" : "Astrometry";
                         });

// SYNC: the mount with its default pointing error believes it points arcminutes off; after
// a solve in mode SYNC the mount agent's position agrees with the true pointing, the mode is back to
// "DISABLED" and the mount's goto mode is "TRACK" again.
TEST_P(SolverProcedureAgentTest, SyncSetsTheMountToTheTruePointing)
{
    // The pointing error only: tracking about a misaligned axis moves the true pointing away from the
    // believed one (about 0.07″ a second here), which would count the time between the frame and
    // the check against the sync. And pixels of 5″ rather than 10″: at 4 × 4 binning the solved
    // centre is off by up to half a pixel, as much as the 5″ asked of the sync.
    ASSERT_NO_FATAL_FAILURE(setNumbers(kProcMount, "SIMULATOR_ERRORS", {{"POLAR_ALT", 0}, {"POLAR_AZ", 0}}));
    ASSERT_NO_FATAL_FAILURE(setNumbers(kSolverCamera, "CCD_BIN", {{"HORIZONTAL", 2}, {"VERTICAL", 2}}));
    ASSERT_NO_FATAL_FAILURE(setNumbers(solver, contract::kPlatesolverHints, {{"SCALE", kProcScaleDeg / 2}}));
    const auto [ra, dec] = eastOfMeridian(1.0);
    ASSERT_NO_FATAL_FAILURE(gotoJ2000(ra, dec));
    EXPECT_GT(beliefFromTruth(), 60.0) << "the simulated errors should put the belief arcminutes off";

    // No mount agent chosen: the solve ends ALERT with a message and nothing is synced.
    size_t from = bus->eventCount();
    bus->switchOff(solver, contract::kRelatedAgentList, kProcMountAgent);
    ASSERT_TRUE(answer(solver, contract::kRelatedAgentList, from));
    const auto unrelated = solveInMode("SYNC");
    ASSERT_TRUE(unrelated);
    EXPECT_EQ(unrelated->state, VELNOR_STATE_ALERT);
    EXPECT_NE(unrelated->message.find("No mount agent"), std::string::npos) << unrelated->message;
    EXPECT_GT(beliefFromTruth(), 60.0);
    ASSERT_NO_FATAL_FAILURE(chooseItem(solver, contract::kRelatedAgentList, kProcMountAgent));

    const auto wcs = solveInMode("SYNC");
    ASSERT_TRUE(wcs);
    ASSERT_EQ(wcs->state, VELNOR_STATE_OK) << wcs->message;
    EXPECT_LT(truthFrom(wcs->value("RA"), wcs->value("DEC")), 5.0);
    ASSERT_TRUE(bus->waitFor([&](const BusClient &) { return beliefFromTruth() < 5.0; }, std::chrono::seconds(10)))
            << beliefFromTruth() << "″";
    EXPECT_TRUE(bus->current(solver, contract::kPlatesolverSync)->switches.at("DISABLED"));
    EXPECT_TRUE(bus->current(kProcMountAgent, "MOUNT_ON_COORDINATES_SET")->switches.at("TRACK"));
}

// CENTER: a goto that lands 10′ off ends OK within "ATTEMPTS" with the true pointing within
// "TOLERANCE" of the target; a tolerance no mount meets, with one attempt, ends ALERT with the
// message naming both numbers, the mount at rest.
TEST_P(SolverProcedureAgentTest, CenterBringsTheTargetWithinTheTolerance)
{
    ASSERT_NO_FATAL_FAILURE(setNumbers(kProcMount, "SIMULATOR_ERRORS", {{"RA_ERROR", 10}, {"DEC_ERROR", 0}}));
    struct Case
    {
        double hoursEast, tolerance, attempts;
        bool centred;
        const char *message;
    };
    const Case cases[] = {{1.0, 30, 3, true, ""},
                          // The property's smallest tolerance: below what the solver resolves.
                          {1.5, 0.1, 1, false, "Not centred within 0.1″ after 1 attempt"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tolerance);
        // Deleting the sync points brings the pointing error back.
        if (const Snapshot *points = bus->current(kProcMountAgent, "MOUNT_ALIGNMENT_DELETE_POINTS"))
            for (const auto &[point, on] : points->switches)
                bus->switchOn(kProcMountAgent, "MOUNT_ALIGNMENT_DELETE_POINTS", point);
        const auto [ra, dec] = eastOfMeridian(c.hoursEast);
        ASSERT_NO_FATAL_FAILURE(gotoJ2000(ra, dec));
        ASSERT_GT(truthFrom(ra, dec), 300.0) << "the goto should land arcminutes off";
        ASSERT_NO_FATAL_FAILURE(setNumbers(solver, contract::kPlatesolverCentering,
                                           {{"TOLERANCE", c.tolerance}, {"ATTEMPTS", c.attempts}}));
        const auto wcs = solveInMode("CENTER");
        ASSERT_TRUE(wcs);
        if (c.centred) {
            ASSERT_EQ(wcs->state, VELNOR_STATE_OK) << wcs->message;
            EXPECT_LT(separationArcsec(wcs->value("RA"), wcs->value("DEC"), ra, dec), c.tolerance);
            EXPECT_LT(truthFrom(ra, dec), c.tolerance);
        } else {
            EXPECT_EQ(wcs->state, VELNOR_STATE_ALERT);
            EXPECT_EQ(wcs->message, c.message);
        }
        const Snapshot *mount = bus->current(kProcMountAgent, "MOUNT_EQUATORIAL_COORDINATES");
        EXPECT_NE(mount->state, VELNOR_STATE_BUSY) << "the mount was left moving";
    }

    // An imager agent that keeps its frames on its own disk cannot take the agent's frames: the
    // centring is refused with a message rather than the user's storage mode changed. The first
    // frame comes as an upload.
    ASSERT_NO_FATAL_FAILURE(chooseItem(kProcImager, "CCD_UPLOAD_MODE", "LOCAL"));
    bus->enableBlobs(kSolverCamera);
    const Frame frame = expose(1.0);
    ASSERT_FALSE(frame.bytes.empty());
    size_t from = bus->eventCount();
    bus->switchOn(solver, contract::kPlatesolverSync, "CENTER");
    ASSERT_TRUE(answer(solver, contract::kPlatesolverSync, from));
    const auto refused = upload(solver, frame);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, VELNOR_STATE_ALERT);
    EXPECT_NE(refused->message.find("upload mode \"LOCAL\""), std::string::npos) << refused->message;
    EXPECT_NE(refused->message.find("take frames"), std::string::npos) << refused->message;
    EXPECT_TRUE(bus->current(kProcImager, "CCD_UPLOAD_MODE")->switches.at("LOCAL"));
}

// Three-point polar alignment against the mount simulator's misaligned axis. The simulator tilts
// its axis by "POLAR_ALT" and turns it by "POLAR_AZ" in azimuth, so it shows ALT = POLAR_ALT and
// AZ = POLAR_AZ × cos(latitude) (north of the equator). CALCULATE measures 12′/−18′ with the
// directions to correct; after the "adjustment" to 2′/3′ RECALCULATE measures the new errors from one
// frame, "STATE" staying 6; with refraction compensation the altitude error drops by the refraction
// at the pole's altitude; an abort during the second move ends PA_STATE ALERT, "STATE" 7, the mount
// at rest.
TEST_F(SolverProcedureTest, PolarAlignmentMeasuresAndRecalculatesTheAxisError)
{
    ASSERT_NO_FATAL_FAILURE(setNumbers(kProcMount, "SIMULATOR_ERRORS", {{"POLAR_ALT", 12}, {"POLAR_AZ", -18}}));
    ASSERT_NO_FATAL_FAILURE(setNumbers(solver, contract::kPlatesolverPaSettings,
                                       {{"HA_MOVE", 30}, {"EXPOSURE", 1}, {"COMPENSATE_REFRACTION", 0}}));
    const auto [ra, dec] = eastOfMeridian(2.0);
    ASSERT_NO_FATAL_FAILURE(gotoJ2000(ra, dec));
    const double cosLatitude = std::cos(kProcLatitude * kSolverDegree);
    const auto measured = [&](const char *mode) {
        const size_t from = bus->eventCount();
        const auto wcs = solveInMode(mode);
        EXPECT_TRUE(wcs);
        if (wcs) {
            EXPECT_EQ(wcs->state, VELNOR_STATE_OK) << mode << ": " << wcs->message;
        }
        std::optional<Snapshot> pa = answer(solver, contract::kPlatesolverPaState, from);
        if (pa) // the last of them
            for (const Snapshot &s : bus->history(solver, contract::kPlatesolverPaState, from))
                pa = s;
        return pa;
    };

    struct Case
    {
        const char *mode;
        double polarAlt, polarAz; // ′, the simulator's
        bool compensate;
        double expectedAlt, expectedAz; // ′
    };
    // Sæmundsson's refraction at the pole's altitude (10 °C, 1010 hPa), in arcminutes.
    const double refraction = 1.02 / std::tan((kProcLatitude + 10.3 / (kProcLatitude + 5.11)) * kSolverDegree);
    const Case cases[] = {{"CALCULATE_PA_ERROR", 12, -18, false, 12, -18 * cosLatitude},
                          {"RECALCULATE_PA_ERROR", 2, 3, false, 2, 3 * cosLatitude},
                          {"RECALCULATE_PA_ERROR", 2, 3, true, 2 - refraction, 3 * cosLatitude}};
    // A recalculation turns the stored axis by the adjustment it sees, so it carries the first
    // measurement's own error, which is held to an arcminute: what it is checked by is the change
    // it measures.
    double previousAlt = 0, previousAz = 0;
    const Case *previous = nullptr;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.compensate ? " with refraction" : ""));
        ASSERT_NO_FATAL_FAILURE(
                setNumbers(kProcMount, "SIMULATOR_ERRORS", {{"POLAR_ALT", c.polarAlt}, {"POLAR_AZ", c.polarAz}}));
        ASSERT_NO_FATAL_FAILURE(setNumbers(solver, contract::kPlatesolverPaSettings,
                                           {{"COMPENSATE_REFRACTION", c.compensate ? 1.0 : 0.0}}));
        const auto pa = measured(c.mode);
        ASSERT_TRUE(pa);
        ASSERT_EQ(pa->state, VELNOR_STATE_OK) << pa->message;
        EXPECT_EQ(pa->value("STATE"), 6);
        const double alt = pa->value("ALT_POLAR_ERROR") * 60, az = pa->value("AZ_POLAR_ERROR") * 60;
        if (previous) {
            // An adjustment measured from one frame is held to 0.6′ (a loaded 6-core run measured 0.37′
            // and 0.47′ off); a second frame of the same axis with refraction alone, to 0.2′ and 0.3′.
            EXPECT_NEAR(alt - previousAlt, c.expectedAlt - previous->expectedAlt, c.compensate ? 0.2 : 0.6);
            EXPECT_NEAR(az - previousAz, c.expectedAz - previous->expectedAz, c.compensate ? 0.3 : 0.6);
        } else {
            EXPECT_NEAR(alt, c.expectedAlt, 1.0);
            EXPECT_NEAR(az, c.expectedAz, 1.0);
        }
        EXPECT_EQ(pa->value("ALT_CORRECTION_UP"), c.expectedAlt < 0 ? 1 : 0);
        EXPECT_EQ(pa->value("AZ_CORRECTION_CW"), c.expectedAz < 0 ? 1 : 0);
        previousAlt = alt;
        previousAz = az;
        previous = &c;
    }

    // An abort while the mount moves to the third position: slow slews, so that the move lasts.
    ASSERT_NO_FATAL_FAILURE(setNumbers(kProcMount, "SIMULATOR_SPEED", {{"FACTOR", 1}}));
    ASSERT_NO_FATAL_FAILURE(gotoJ2000(ra, dec));
    ASSERT_NO_FATAL_FAILURE(hintTheMountsPosition());
    size_t from = bus->eventCount();
    bus->switchOn(solver, contract::kPlatesolverSync, "CALCULATE_PA_ERROR");
    ASSERT_TRUE(answer(solver, contract::kPlatesolverSync, from));
    from = bus->eventCount();
    bus->numbers(kProcImager, "CCD_EXPOSURE", {{"EXPOSURE", 1.0}});
    ASSERT_TRUE(bus->waitFor(
            [&](const BusClient &b) {
                for (const Snapshot &s : b.history(solver, contract::kPlatesolverPaState, from))
                    if (s.value("STATE") == 4)
                        return true;
                return false;
            },
            std::chrono::seconds(180)));
    ASSERT_TRUE(bus->waitForState(kProcMountAgent, "MOUNT_EQUATORIAL_COORDINATES", VELNOR_STATE_BUSY, from));
    from = bus->eventCount();
    bus->switchOn(solver, contract::kPlatesolverAbort, "ABORT");
    const auto wcs = answer(solver, contract::kPlatesolverWcs, from);
    ASSERT_TRUE(wcs);
    EXPECT_EQ(wcs->state, VELNOR_STATE_ALERT);
    EXPECT_EQ(wcs->message, "Aborted");
    const Snapshot *pa = bus->current(solver, contract::kPlatesolverPaState);
    EXPECT_EQ(pa->state, VELNOR_STATE_ALERT);
    EXPECT_EQ(pa->value("STATE"), 7);
    // The slew was stopped: the mount reports itself at rest.
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kProcMountAgent, "MOUNT_EQUATORIAL_COORDINATES");
        return s && s->state != VELNOR_STATE_BUSY;
    }));
    const Snapshot *motion = bus->current(kProcMount, "MOUNT_EQUATORIAL_COORDINATES");
    EXPECT_NE(motion->state, VELNOR_STATE_BUSY);

    // Without a finished measurement there is nothing to recalculate: refused, "STATE" stays 7.
    const auto recalculated = solveInMode("RECALCULATE_PA_ERROR");
    ASSERT_TRUE(recalculated);
    EXPECT_EQ(recalculated->state, VELNOR_STATE_ALERT);
    EXPECT_NE(recalculated->message.find("\"STATE\" 6"), std::string::npos) << recalculated->message;
    EXPECT_EQ(bus->current(solver, contract::kPlatesolverPaState)->value("STATE"), 7);
}

// A polar alignment whose moves would take the mount below the horizon is refused before any move,
// naming the problem. From 4.5 h west of the meridian at declination 30° (of date), two moves of 45°
// west end at hour angle 10.5 h, where sin h = sin φ sin δ + cos φ cos δ cos H gives h = −9.24° at
// φ = 48.2° (the second position, at 7.5 h, is still 8.7° up: without the check the mount went there
// first and the measurement failed at the third move). The check looks ahead to when the last frame
// is due, up to about 4 minutes, which lowers that point by up to a quarter of a degree. The mount
// never gets a target, PA_STATE goes ALERT with "STATE" 7 and the mode is back at "DISABLED".
TEST_F(SolverProcedureTest, PolarAlignmentRefusesAPathBelowTheHorizonBeforeAnyMove)
{
    ASSERT_NO_FATAL_FAILURE(setNumbers(solver, contract::kPlatesolverPaSettings,
                                       {{"HA_MOVE", 45}, {"EXPOSURE", 1}, {"COMPENSATE_REFRACTION", 0}}));
    const auto [ra, dec] = eastOfMeridian(-4.5);
    ASSERT_NO_FATAL_FAILURE(gotoJ2000(ra, dec));
    const double phi = kProcLatitude * kSolverDegree, delta = 30 * kSolverDegree, hourAngle = 157.5 * kSolverDegree;
    const double lowest =
            std::asin(std::sin(phi) * std::sin(delta) + std::cos(phi) * std::cos(delta) * std::cos(hourAngle)) /
            kSolverDegree;
    ASSERT_NEAR(lowest, -9.24, 0.01);

    const size_t from = bus->eventCount();
    const auto wcs = solveInMode("CALCULATE_PA_ERROR");
    ASSERT_TRUE(wcs) << "the procedure did not end";
    EXPECT_EQ(wcs->state, VELNOR_STATE_ALERT);
    static const std::regex said(
            R"(^The polar-alignment moves would take the mount below the horizon: ([0-9.]+)° below )"
            R"(it at 90° west of its position \("HA_MOVE" 45° twice\); choose a smaller "HA_MOVE", )"
            R"(the other direction, or a start farther east$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(wcs->message, match, said)) << wcs->message;
    const double below = std::stod(match[1].str());
    EXPECT_GE(below, -lowest - 0.1);
    EXPECT_LE(below, -lowest + 0.4);
    for (const Snapshot &s : bus->history(kProcMountAgent, "MOUNT_EQUATORIAL_COORDINATES", from))
        EXPECT_NE(s.state, VELNOR_STATE_BUSY) << "the mount was sent somewhere";
    // The simulator's pointing error is some 30′; a move would have taken it tens of degrees away.
    EXPECT_LT(truthFrom(ra, dec), 3600) << "the mount moved";
    const Snapshot *pa = bus->current(solver, contract::kPlatesolverPaState);
    EXPECT_EQ(pa->state, VELNOR_STATE_ALERT);
    EXPECT_EQ(pa->value("STATE"), 7);
    EXPECT_TRUE(bus->current(solver, contract::kPlatesolverSync)->switches.at("DISABLED"));
}

// A procedure that loses a step midway: the camera's exposure fails (the simulator's "FAIL_NEXT"), the
// solve of a frame fails (a scale hint no frame matches, written once the procedure took over), the
// user aborts while the procedure waits for its frame, or the camera goes away then (an exposure
// that never ends, then the camera simulator unloaded). Each ends the procedure with WCS ALERT and
// the reason — not the step's time running out —, the mode back at "DISABLED", PA_STATE ALERT with
// "STATE" 7 while measuring (untouched by CENTER), the mount at rest, tracking as before, and the
// camera not left exposing. The next case arming a mode shows the agent took the failure in its
// stride.
TEST_F(SolverProcedureTest, AFailureMidwayEndsTheProcedureWithTheMountAtRest)
{
    ASSERT_NO_FATAL_FAILURE(setNumbers(solver, contract::kPlatesolverHints, {{"CPULIMIT", 30}}));
    ASSERT_NO_FATAL_FAILURE(setNumbers(solver, contract::kPlatesolverPaSettings,
                                       {{"HA_MOVE", 20}, {"EXPOSURE", 1}, {"COMPENSATE_REFRACTION", 0}}));
    // A tolerance no solution meets: CENTER always goes on to a move and a frame of its own.
    ASSERT_NO_FATAL_FAILURE(setNumbers(solver, contract::kPlatesolverCentering, {{"TOLERANCE", 0.1}, {"ATTEMPTS", 3}}));
    const auto [ra, dec] = eastOfMeridian(2.0);
    // What the procedure's agents said from event `from` on, with state and message, so that a
    // procedure that stopped short says where.
    const auto saidSince = [&](size_t from) {
        std::string said;
        const std::pair<const char *, const char *> watched[] = {{solver, contract::kPlatesolverWcs},
                                                                 {solver, contract::kPlatesolverPaState},
                                                                 {kProcImager, "CCD_EXPOSURE"},
                                                                 {kSolverCamera, "CCD_EXPOSURE"},
                                                                 {kProcMountAgent, "MOUNT_EQUATORIAL_COORDINATES"}};
        for (const auto &[device, property] : watched)
            for (const Snapshot &s : bus->history(device, property, from))
                said += "\n  #" + std::to_string(s.seq) + " " + device + " " + property + " state " +
                        std::to_string(int(s.state)) + (s.message.empty() ? "" : " \"" + s.message + "\"");
        return said;
    };

    enum class Fault { ExposureFails, SolveFails, AbortedExposing, CameraGone };
    struct Case
    {
        const char *mode;
        Fault fault;
        const char *message; // a part of the WCS's message
    };
    const Case cases[] = {
            {"CALCULATE_PA_ERROR", Fault::ExposureFails, "The exposure failed (simulated fault)"},
            {"CENTER", Fault::ExposureFails, "The exposure failed (simulated fault)"},
            {"CALCULATE_PA_ERROR", Fault::SolveFails, "Did not solve"},
            {"CENTER", Fault::SolveFails, "Did not solve"},
            {"CALCULATE_PA_ERROR", Fault::AbortedExposing, "Aborted"},
            // Last: the camera stays away.
            {"CALCULATE_PA_ERROR", Fault::CameraGone, "the camera left the bus"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.message);
        ASSERT_NO_FATAL_FAILURE(gotoJ2000(ra, dec));
        // The hints back as the test began: a solve fault's CPU limit would fail the panel's frame too.
        // 30 s: a frame of some 1,400 stars has failed within 10 s of CPU on a loaded machine.
        ASSERT_NO_FATAL_FAILURE(
                setNumbers(solver, contract::kPlatesolverHints, {{"SCALE", kProcScaleDeg}, {"CPULIMIT", 30}}));
        ASSERT_NO_FATAL_FAILURE(hintTheMountsPosition());
        const bool measuring = std::string(c.mode) == "CALCULATE_PA_ERROR";
        const bool tracking = bus->current(kProcMountAgent, "MOUNT_TRACKING")->switches.at("ON");

        // The panel's frame, solved in the mode; the mode going back to "DISABLED" says the procedure took over.
        size_t from = bus->eventCount();
        bus->switchOn(solver, contract::kPlatesolverSync, c.mode);
        ASSERT_TRUE(answer(solver, contract::kPlatesolverSync, from));
        from = bus->eventCount();
        bus->numbers(kProcImager, "CCD_EXPOSURE", {{"EXPOSURE", 1.0}});
        size_t tookOver = 0;
        ASSERT_TRUE(bus->waitFor(
                [&](const BusClient &b) {
                    for (const Snapshot &s : b.history(solver, contract::kPlatesolverSync, from))
                        if (s.switches.count("DISABLED") && s.switches.at("DISABLED")) {
                            tookOver = s.seq;
                            return true;
                        }
                    return false;
                },
                std::chrono::seconds(120)));
        // Counted from the procedure's taking over, not from when this thread saw it: on a loaded
        // machine the procedure's own exposure can begin before that.
        from = tookOver;
        // The procedure moves, settles 2 s, and only then exposes: the fault is in place by then.
        switch (c.fault) {
        case Fault::ExposureFails:
            ASSERT_NO_FATAL_FAILURE(setNumbers(kSolverCamera, "SIMULATOR_FAULTS", {{"FAIL_NEXT", 1}}));
            break;
        case Fault::SolveFails:
            ASSERT_NO_FATAL_FAILURE(
                    setNumbers(solver, contract::kPlatesolverHints, {{"SCALE", kProcScaleDeg * 5}, {"CPULIMIT", 3}}));
            break;
        case Fault::AbortedExposing:
        case Fault::CameraGone:
            ASSERT_NO_FATAL_FAILURE(setNumbers(kSolverCamera, "SIMULATOR_FAULTS", {{"STALL_NEXT", 1}}));
            // The procedure's own exposure runs (and never ends): "ABORT", or the camera goes.
            // The mode also goes back when the panel's frame fails to solve, with the WCS in ALERT
            // right after: then no procedure runs and there is nothing to wait for.
            bool exposing = false;
            bus->waitFor(
                    [&](const BusClient &b) {
                        for (const Snapshot &s : b.history(kProcImager, "CCD_EXPOSURE", from))
                            exposing = exposing || s.state == VELNOR_STATE_BUSY;
                        for (const Snapshot &s : b.history(solver, contract::kPlatesolverWcs, from))
                            if (s.state == VELNOR_STATE_ALERT)
                                return true;
                        return exposing;
                    },
                    std::chrono::seconds(240));
            ASSERT_TRUE(exposing) << "no exposure of the procedure; since the take-over:" << saidSince(from);
            if (c.fault == Fault::AbortedExposing)
                bus->switchOn(solver, contract::kPlatesolverAbort, "ABORT");
            else
                ASSERT_NO_FATAL_FAILURE(unload("velnor_ccd_simulator"));
            break;
        }
        const auto wcs = answer(solver, contract::kPlatesolverWcs, from, std::chrono::seconds(300));
        ASSERT_TRUE(wcs) << "the procedure did not end; since the take-over:" << saidSince(from);
        EXPECT_EQ(wcs->state, VELNOR_STATE_ALERT);
        // A solve that fails may also reach the engine's wall-clock bound on a loaded machine: its
        // CPU limit of 3 s is a share of a core there. Both are the solve failing.
        const bool solveTimedOut = c.fault == Fault::SolveFails && wcs->message.find("Timed out") != std::string::npos;
        EXPECT_TRUE(wcs->message.find(c.message) != std::string::npos || solveTimedOut) << wcs->message;
        EXPECT_EQ(wcs->message.find("in time"), std::string::npos) << "ended by its time limit: " << wcs->message;
        EXPECT_TRUE(bus->current(solver, contract::kPlatesolverSync)->switches.at("DISABLED"));
        const Snapshot *pa = bus->current(solver, contract::kPlatesolverPaState);
        if (measuring) {
            EXPECT_EQ(pa->state, VELNOR_STATE_ALERT);
            EXPECT_EQ(pa->value("STATE"), 7);
        } else {
            EXPECT_TRUE(bus->history(solver, contract::kPlatesolverPaState, from).empty());
        }
        EXPECT_NE(bus->current(kProcMountAgent, "MOUNT_EQUATORIAL_COORDINATES")->state, VELNOR_STATE_BUSY);
        EXPECT_NE(bus->current(kProcMount, "MOUNT_EQUATORIAL_COORDINATES")->state, VELNOR_STATE_BUSY);
        EXPECT_EQ(bus->current(kProcMountAgent, "MOUNT_TRACKING")->switches.at("ON"), tracking);
        EXPECT_EQ(bus->current(kProcMount, "MOUNT_TRACKING")->switches.at("ON"), tracking);
        // Nor the camera exposing: a frame the procedure no longer wants is not on its way.
        if (c.fault != Fault::CameraGone) {
            EXPECT_TRUE(bus->waitFor([](const BusClient &b) {
                return b.current(kSolverCamera, "CCD_EXPOSURE")->state != VELNOR_STATE_BUSY;
            })) << "the camera was left exposing";
        }
        // An exposure stopped before its end left the stall for the next one.
        if (c.fault == Fault::AbortedExposing) {
            ASSERT_NO_FATAL_FAILURE(setNumbers(kSolverCamera, "SIMULATOR_FAULTS", {{"STALL_NEXT", 0}}));
        }
    }
}

// The mount leaving during a polar-alignment move (its simulator unloaded mid-slew, slews slowed so
// that the move lasts): the procedure ends with the reason when it is seen, not at the slew's limit,
// with PA_STATE ALERT and "STATE" 7 and the mode at "DISABLED".
TEST_F(SolverProcedureTest, AMountLeavingDuringAMoveEndsThePolarAlignment)
{
    ASSERT_NO_FATAL_FAILURE(setNumbers(solver, contract::kPlatesolverPaSettings,
                                       {{"HA_MOVE", 30}, {"EXPOSURE", 1}, {"COMPENSATE_REFRACTION", 0}}));
    const auto [ra, dec] = eastOfMeridian(2.0);
    ASSERT_NO_FATAL_FAILURE(gotoJ2000(ra, dec));
    ASSERT_NO_FATAL_FAILURE(setNumbers(kProcMount, "SIMULATOR_SPEED", {{"FACTOR", 1}}));
    ASSERT_NO_FATAL_FAILURE(hintTheMountsPosition());
    size_t from = bus->eventCount();
    bus->switchOn(solver, contract::kPlatesolverSync, "CALCULATE_PA_ERROR");
    ASSERT_TRUE(answer(solver, contract::kPlatesolverSync, from));
    from = bus->eventCount();
    bus->numbers(kProcImager, "CCD_EXPOSURE", {{"EXPOSURE", 1.0}});
    ASSERT_TRUE(bus->waitFor(
            [&](const BusClient &b) {
                for (const Snapshot &s : b.history(solver, contract::kPlatesolverPaState, from))
                    if (s.value("STATE") == 2)
                        return true;
                return false;
            },
            std::chrono::seconds(180)));
    ASSERT_TRUE(bus->waitForState(kProcMountAgent, "MOUNT_EQUATORIAL_COORDINATES", VELNOR_STATE_BUSY, from));
    from = bus->eventCount();
    ASSERT_NO_FATAL_FAILURE(unload("velnor_mount_simulator"));
    const auto wcs = answer(solver, contract::kPlatesolverWcs, from, std::chrono::seconds(300));
    ASSERT_TRUE(wcs) << "the procedure did not end";
    EXPECT_EQ(wcs->state, VELNOR_STATE_ALERT);
    EXPECT_EQ(wcs->message, "Mount Agent: the mount left the bus during the move");
    EXPECT_TRUE(bus->current(solver, contract::kPlatesolverSync)->switches.at("DISABLED"));
    const Snapshot *pa = bus->current(solver, contract::kPlatesolverPaState);
    EXPECT_EQ(pa->state, VELNOR_STATE_ALERT);
    EXPECT_EQ(pa->value("STATE"), 7);
}

// Through a meridian flip: a goto east of the meridian leaves the mount on the "WEST" side of its
// pier, one west of it on the "EAST" side. The frame turns by 180° with the side (the solved angle
// and the camera's truth agree on it), and on either side CENTER brings the target within its
// tolerance, the solve after the flip giving the true centre.
TEST_F(SolverProcedureTest, AMeridianFlipTurnsTheFrameAndCentringConvergesOnEitherSide)
{
    ASSERT_NO_FATAL_FAILURE(setNumbers(kProcMount, "SIMULATOR_ERRORS",
                                       {{"RA_ERROR", 10}, {"DEC_ERROR", 0}, {"POLAR_ALT", 0}, {"POLAR_AZ", 0}}));
    ASSERT_NO_FATAL_FAILURE(setNumbers(solver, contract::kPlatesolverCentering, {{"TOLERANCE", 30}, {"ATTEMPTS", 3}}));
    struct Case
    {
        double hoursEast;
        const char *side;
    };
    const Case cases[] = {{1.0, "WEST"}, {-1.0, "EAST"}, {1.5, "WEST"}};
    std::optional<double> previousAngle;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hoursEast);
        if (const Snapshot *points = bus->current(kProcMountAgent, "MOUNT_ALIGNMENT_DELETE_POINTS"))
            for (const auto &[point, on] : points->switches)
                bus->switchOn(kProcMountAgent, "MOUNT_ALIGNMENT_DELETE_POINTS", point);
        const auto [ra, dec] = eastOfMeridian(c.hoursEast);
        ASSERT_NO_FATAL_FAILURE(gotoJ2000(ra, dec));
        ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
            const Snapshot *side = b.current(kProcMountAgent, "MOUNT_SIDE_OF_PIER");
            return side && side->switches.count(c.side) && side->switches.at(c.side);
        })) << "the agent does not show the side "
            << c.side;
        ASSERT_GT(truthFrom(ra, dec), 300.0) << "the goto should land arcminutes off";
        const auto wcs = solveInMode("CENTER");
        ASSERT_TRUE(wcs);
        ASSERT_EQ(wcs->state, VELNOR_STATE_OK) << wcs->message;
        EXPECT_LT(separationArcsec(wcs->value("RA"), wcs->value("DEC"), ra, dec), 30);
        EXPECT_LT(truthFrom(ra, dec), 30);
        // The solved angle is the field angle turned the other way (north counter-clockwise from
        // up is a position angle of −angle); the camera's truth has the flip in it.
        const Snapshot *truth = bus->current(kSolverCamera, "SIMULATOR_TRUTH");
        ASSERT_TRUE(truth);
        const double turn = std::string(c.side) == "WEST" ? 180 : 0;
        EXPECT_NEAR(std::remainder(truth->value("CAMERA_ANGLE") - turn, 360.0), 0, 1e-9);
        // A solve of this frame gives its angle to about a tenth of a degree (seen 0.11° off in a run whose frames
        // were drawn by a build of other rounding): a flip that did not turn the frame is 180° off.
        EXPECT_NEAR(std::remainder(wcs->value("ANGLE") + truth->value("CAMERA_ANGLE"), 360.0), 0, 0.25);
        if (previousAngle) {
            EXPECT_NEAR(std::fabs(std::remainder(wcs->value("ANGLE") - *previousAngle, 360.0)), 180, 0.5)
                    << "the frame did not turn with the flip";
        }
        previousAngle = wcs->value("ANGLE");
    }
}

} // namespace
