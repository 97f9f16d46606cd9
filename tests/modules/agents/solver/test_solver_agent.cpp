// The solver agents on the in-process bus: frames exposed by the real camera simulator at a known
// pointing are uploaded to "AGENT_PLATESOLVER_IMAGE" (or come from the real imager agent) and solved
// by the real solve-field (or astap_cli) against the index of the simulators' sky that the
// test_solver_engine_index fixture builds. The agents, the simulators and the imager agent load as
// modules; the solvers run as child processes of this test.

#include "contract/AgentNames.h"
#include "contract/SolverNames.h"
#include "tests/modules/agents/solver/SolverAgentFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace contract = velnor::contract;

using namespace solveragenttest;

// The agent's catalogue as a panel reads it: INFO names the engine, the index sets of the configured
// folders are the items of "AGENT_PLATESOLVER_USE_INDEX" (any of many, all on), the parity hint takes −1…1,
// the mode starts "DISABLED", and the folder property keeps only existing folders.
TEST_F(SolverAgentTest, CatalogueAndFolders)
{
    ASSERT_NO_FATAL_FAILURE(loadAgent("velnor_agent_astrometry", kAstrometry));
    EXPECT_EQ(bus->current(kAstrometry, "INFO")->texts.at("ENGINE"), "solve-field 0.93");
    EXPECT_EQ(bus->current(kAstrometry, "INFO")->texts.at("DEVICE_INTERFACE"), "0");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kAstrometry, contract::kPlatesolverUseIndex);
        return s && s->switches.count("simsky-equator-05");
    }));
    const Snapshot useIndex = *bus->current(kAstrometry, contract::kPlatesolverUseIndex);
    EXPECT_EQ(useIndex.switches.size(), 6u); // two cones at three scales
    for (const auto &[set, on] : useIndex.switches)
        EXPECT_TRUE(on) << set;
    const Snapshot hints = *bus->current(kAstrometry, contract::kPlatesolverHints);
    EXPECT_EQ(hints.ranges.at("PARITY").min, -1);
    EXPECT_EQ(hints.ranges.at("PARITY").max, 1);
    EXPECT_TRUE(bus->current(kAstrometry, contract::kPlatesolverSync)->switches.at("DISABLED"));
    for (const char *property :
         {contract::kPlatesolverPaSettings, contract::kPlatesolverPaState, contract::kPlatesolverCentering,
          contract::kPlatesolverAbort, contract::kRelatedAgentList})
        EXPECT_TRUE(bus->has(kAstrometry, property)) << property;
    EXPECT_EQ(bus->current(kAstrometry, contract::kPlatesolverCentering)->value("TOLERANCE"), 30);
    EXPECT_EQ(bus->current(kAstrometry, contract::kPlatesolverCentering)->value("ATTEMPTS"), 3);

    // Refused: a folder that does not exist, a file instead of a folder. The value stays.
    const std::string file = base + "/a-file.fits";
    std::ofstream(file) << "not a folder";
    for (const std::string &bad : {base + "/missing", file, indexFolder + ":" + base + "/missing"}) {
        SCOPED_TRACE(bad);
        const auto refused = writeText(kAstrometry, contract::kAstrometryIndexFolders, "FOLDERS", bad);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->state, VELNOR_STATE_ALERT);
        EXPECT_NE(refused->message.find("is not an existing folder"), std::string::npos) << refused->message;
        EXPECT_EQ(refused->texts.at("FOLDERS"), indexFolder);
    }
    // An empty folder: no index sets any more, re-defined; a solve then says why it cannot run.
    const std::string empty = base + "/empty";
    std::filesystem::create_directories(empty);
    const size_t from = bus->eventCount();
    const auto accepted = writeText(kAstrometry, contract::kAstrometryIndexFolders, "FOLDERS", empty);
    ASSERT_TRUE(accepted && accepted->state == VELNOR_STATE_OK);
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
        for (const Snapshot &s : b.history(kAstrometry, contract::kPlatesolverUseIndex, from))
            if (s.kind == Snapshot::Define && s.switches.empty())
                return true;
        return false;
    }));
}

// Uploaded frames of the camera simulator solve to the simulator's truth: centre within 2″, the
// angle in wcsinfo's convention, the scale within 0.1 %, the parity flipped by mirrored optics; a
// rotator named in "ACTIVE_DEVICES" adds its position to the field angle.
TEST_F(SolverAgentTest, UploadSolvesToTheSimulatorsTruth)
{
    ASSERT_NO_FATAL_FAILURE(cameraReady());
    load("velnor_rotator_simulator");
    ASSERT_TRUE(bus->connect(kSolverRotator, "ROTATOR_POSITION"));
    ASSERT_NO_FATAL_FAILURE(loadAgent("velnor_agent_astrometry", kAstrometry));
    ASSERT_NO_FATAL_FAILURE(tightHints(kAstrometry));

    struct Case
    {
        double cameraAngle, rotator;
        bool mirror;
    };
    for (const Case c : {Case{0, 0, false}, Case{30, 0, false}, Case{135, 0, false}, Case{-90, 0, false},
                         Case{30, 40, false}, Case{30, 0, true}, Case{-90, 0, true}}) {
        SCOPED_TRACE("camera angle " + std::to_string(c.cameraAngle) + ", rotator " + std::to_string(c.rotator) +
                     (c.mirror ? ", mirrored" : ""));
        ASSERT_NO_FATAL_FAILURE(setCamera(c.cameraAngle, c.mirror));
        auto rotator = writeNumbers(kSolverRotator, "ROTATOR_POSITION", {{"POSITION", c.rotator}});
        ASSERT_TRUE(rotator);
        ASSERT_TRUE(writeText(kSolverCamera, "ACTIVE_DEVICES", "ACTIVE_ROTATOR", c.rotator != 0 ? kSolverRotator : ""));
        const Frame frame = expose();
        ASSERT_FALSE(frame.bytes.empty());
        const Snapshot truth = *bus->current(kSolverCamera, "SIMULATOR_TRUTH");
        const double fieldAngle = truth.value("CAMERA_ANGLE");
        EXPECT_NEAR(fieldAngle, c.cameraAngle + c.rotator, 1e-9);

        const auto wcs = upload(kAstrometry, frame);
        ASSERT_TRUE(wcs);
        ASSERT_EQ(wcs->state, VELNOR_STATE_OK) << wcs->message;
        EXPECT_LT(separationArcsec(wcs->value("RA"), wcs->value("DEC"), kConeRaHours, kConeDecDeg), 2.0);
        EXPECT_NEAR(wcs->value("SCALE") * 3600, kFrameScaleArcsec, kFrameScaleArcsec * 1e-3);
        // The camera simulator writes its frames' top row first and says so (ROWORDER = 'TOP-DOWN'):
        // a plain frame is the sky as seen, parity +1, a mirrored one −1. The simulator turns north
        // counter-clockwise from up by its field angle, which puts up that angle west of north:
        // ANGLE (east of north) is minus the field angle. Pinned by these frames.
        EXPECT_EQ(wcs->value("PARITY"), c.mirror ? -1 : 1);
        const double expected = -fieldAngle;
        EXPECT_NEAR(std::remainder(wcs->value("ANGLE") - expected, 360.0), 0, 0.05) << wcs->value("ANGLE");
        EXPECT_GE(wcs->value("INDEX"), 7705);
        EXPECT_LE(wcs->value("INDEX"), 7707);
    }
}

// The same frame as FITS, gzip-compressed FITS, XISF, bus RAW and JPEG solves to the same centre.
TEST_F(SolverAgentTest, FormatsSolveToTheSameCentre)
{
    ASSERT_NO_FATAL_FAILURE(cameraReady());
    ASSERT_NO_FATAL_FAILURE(loadAgent("velnor_agent_astrometry", kAstrometry));
    ASSERT_NO_FATAL_FAILURE(tightHints(kAstrometry));
    std::vector<std::pair<std::string, Frame>> frames;
    for (const char *format : {"FITS", "XISF", "RAW", "JPEG"}) {
        ASSERT_NO_FATAL_FAILURE(setCamera(0, false, format));
        frames.emplace_back(format, expose());
        ASSERT_FALSE(frames.back().second.bytes.empty()) << format;
    }
    frames.emplace_back("FITS.gz", Frame{gzipBytes(frames[0].second.bytes), ".fits.gz"});
    for (const auto &[name, frame] : frames) {
        SCOPED_TRACE(name + " (" + frame.format + ")");
        const auto wcs = upload(kAstrometry, frame);
        ASSERT_TRUE(wcs);
        ASSERT_EQ(wcs->state, VELNOR_STATE_OK) << wcs->message;
        EXPECT_LT(separationArcsec(wcs->value("RA"), wcs->value("DEC"), kConeRaHours, kConeDecDeg), 2.0);
    }
}

// Input that cannot be solved is refused before any solver starts: bytes that are no image, an empty
// upload, a FITS header claiming 100,000 × 100,000 pixels, a truncated gzip (ALERT "Not an image: …");
// hints out of range or not finite are refused with ALERT and the stored hints stay.
TEST_F(SolverAgentTest, BadInputIsRefusedWithAReason)
{
    ASSERT_NO_FATAL_FAILURE(loadAgent("velnor_agent_astrometry", kAstrometry));
    std::mt19937 random(5);
    std::string noise(100000, '\0');
    for (char &byte : noise)
        byte = char(random());
    const std::string huge = fitsHeader({"SIMPLE  =                    T", "BITPIX  =                   16",
                                         "NAXIS   =                    2", "NAXIS1  =               100000",
                                         "NAXIS2  =               100000"});
    std::string truncated = gzipBytes(huge + std::string(2880 * 4, '\0'));
    truncated.resize(truncated.size() / 2);
    struct Case
    {
        const char *name;
        Frame frame;
    };
    const std::vector<Case> cases = {{"random bytes", {noise, ".fits"}},
                                     {"random bytes as JPEG", {noise, ".jpg"}},
                                     {"empty", {"", ".fits"}},
                                     {"huge FITS header", {huge, ".fits"}},
                                     {"truncated gzip", {truncated, ".fits.gz"}}};
    const std::set<int> before = childProcesses();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto wcs = upload(kAstrometry, c.frame);
        ASSERT_TRUE(wcs);
        EXPECT_EQ(wcs->state, VELNOR_STATE_ALERT);
        EXPECT_EQ(wcs->message.rfind("Not an image: ", 0), 0u) << wcs->message;
        EXPECT_GT(wcs->message.size(), std::string("Not an image: ").size()) << "no reason given";
    }
    EXPECT_EQ(childProcesses(), before);

    const std::vector<std::pair<std::string, double>> badHints[] = {
            {{"RA", std::nan("")}}, {{"RADIUS", -1}}, {{"DEC", 91}}, {{"PARITY", 2}}, {{"DOWNSAMPLE", 1.5}}};
    for (const auto &hint : badHints) {
        SCOPED_TRACE(hint[0].first + " " + std::to_string(hint[0].second));
        const auto refused = writeNumbers(kAstrometry, contract::kPlatesolverHints, hint);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->state, VELNOR_STATE_ALERT);
        EXPECT_FALSE(refused->message.empty());
        EXPECT_EQ(refused->value("RA"), 0);
        EXPECT_EQ(refused->value("RADIUS"), 0);
        EXPECT_EQ(refused->value("DOWNSAMPLE"), 0);
    }
}

// Frames of the camera simulator that no solver could solve fail at once, before a solver starts,
// saying why: under full cloud ("CLOUDS" 1 hides every star) the count of stars found, 0; cut in
// half in transfer ("TRUNCATE_NEXT") the bytes that came and those its header asks for. The same
// camera's clear, whole frame solves, so the rig is sound.
TEST_F(SolverAgentTest, CloudyOrTruncatedFramesFailAtOnceWithTheReason)
{
    ASSERT_NO_FATAL_FAILURE(cameraReady());
    ASSERT_NO_FATAL_FAILURE(loadAgent("velnor_agent_astrometry", kAstrometry));
    ASSERT_NO_FATAL_FAILURE(setCamera(0, false));
    ASSERT_NO_FATAL_FAILURE(tightHints(kAstrometry));
    // The frame as stored: the header's blocks, then 1000 × 750 samples of 2 bytes.
    const auto truncatedMessage = [](const std::string &bytes) {
        const size_t dataStart = (bytes.find("END     ") / 2880 + 1) * 2880;
        const size_t needed = dataStart + size_t(kChipWidth / kSolverBin) * size_t(kChipHeight / kSolverBin) * 2;
        return "Not an image: the FITS file is truncated (" + std::to_string(bytes.size()) + " of its " +
               std::to_string(needed) + " bytes)";
    };
    struct Case
    {
        const char *what;
        double clouds;
        bool truncate;
    };
    for (const Case &c :
         {Case{"full cloud", 1, false}, Case{"cut in half", 0, true}, Case{"clear and whole", 0, false}}) {
        SCOPED_TRACE(c.what);
        auto sky = writeNumbers(kSolverCamera, "SIMULATOR_SKY", {{"CLOUDS", c.clouds}});
        ASSERT_TRUE(sky && sky->state == VELNOR_STATE_OK);
        if (c.truncate) {
            auto fault = writeNumbers(kSolverCamera, "SIMULATOR_FAULTS", {{"TRUNCATE_NEXT", 1}});
            ASSERT_TRUE(fault && fault->state == VELNOR_STATE_OK);
        }
        const Frame frame = expose();
        ASSERT_FALSE(frame.bytes.empty());
        const auto wcs = upload(kAstrometry, frame);
        ASSERT_TRUE(wcs);
        if (c.clouds > 0) {
            EXPECT_EQ(wcs->state, VELNOR_STATE_ALERT);
            EXPECT_EQ(wcs->message, "Did not solve: no stars found in the frame (at least 8 needed).");
        } else if (c.truncate) {
            EXPECT_EQ(wcs->state, VELNOR_STATE_ALERT);
            EXPECT_EQ(wcs->message, truncatedMessage(frame.bytes));
        } else {
            EXPECT_EQ(wcs->state, VELNOR_STATE_OK) << wcs->message;
        }
    }
}

// A wrong centre hint with a 5° radius fails within the CPU limit; a blind solve succeeds; the mode
// armed goes back to "DISABLED" after the solve, failed or not.
TEST_F(SolverAgentTest, HintsLimitTheSearch)
{
    ASSERT_NO_FATAL_FAILURE(cameraReady());
    ASSERT_NO_FATAL_FAILURE(loadAgent("velnor_agent_astrometry", kAstrometry));
    ASSERT_NO_FATAL_FAILURE(setCamera(0, false));
    const Frame frame = expose();
    ASSERT_FALSE(frame.bytes.empty());

    auto wrong = writeNumbers(
            kAstrometry, contract::kPlatesolverHints,
            {{"RA", 18}, {"DEC", -40}, {"RADIUS", 5}, {"SCALE", kFrameScaleArcsec / 3600}, {"CPULIMIT", 10}});
    ASSERT_TRUE(wrong && wrong->state == VELNOR_STATE_OK);
    size_t from = bus->eventCount();
    bus->switchOn(kAstrometry, contract::kPlatesolverSync, "SYNC");
    ASSERT_TRUE(answer(kAstrometry, contract::kPlatesolverSync, from));
    auto failed = upload(kAstrometry, frame);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, VELNOR_STATE_ALERT);
    EXPECT_TRUE(failed->message.rfind("Did not solve", 0) == 0 || failed->message == "Timed out") << failed->message;
    EXPECT_TRUE(bus->current(kAstrometry, contract::kPlatesolverSync)->switches.at("DISABLED"));

    // The scale and parity hints reach the solver: a wrong one keeps it from the solution, the right
    // ones find it (the simulator's plain frames solve with parity +1, see the upload test).
    struct HintCase
    {
        double scaleFactor, parity;
        bool solves;
    };
    for (const HintCase h : {HintCase{2, 0, false}, HintCase{1, -1, false}, HintCase{1, 1, true}}) {
        SCOPED_TRACE("scale x" + std::to_string(h.scaleFactor) + ", parity " + std::to_string(h.parity));
        auto set = writeNumbers(kAstrometry, contract::kPlatesolverHints,
                                {{"RA", kConeRaHours},
                                 {"DEC", kConeDecDeg},
                                 {"RADIUS", 2},
                                 {"SCALE", h.scaleFactor * kFrameScaleArcsec / 3600},
                                 {"PARITY", h.parity},
                                 {"CPULIMIT", 10}});
        ASSERT_TRUE(set && set->state == VELNOR_STATE_OK);
        const auto wcs = upload(kAstrometry, frame);
        ASSERT_TRUE(wcs);
        EXPECT_EQ(wcs->state, h.solves ? VELNOR_STATE_OK : VELNOR_STATE_ALERT) << wcs->message;
    }

    auto blind = writeNumbers(kAstrometry, contract::kPlatesolverHints,
                              {{"RADIUS", 0}, {"SCALE", 0}, {"PARITY", 0}, {"CPULIMIT", 60}});
    ASSERT_TRUE(blind && blind->state == VELNOR_STATE_OK);
    auto solved = upload(kAstrometry, frame);
    ASSERT_TRUE(solved);
    ASSERT_EQ(solved->state, VELNOR_STATE_OK) << solved->message;
    EXPECT_LT(separationArcsec(solved->value("RA"), solved->value("DEC"), kConeRaHours, kConeDecDeg), 2.0);
}

// An abort during a long solve ends it with ALERT "Aborted"; afterwards no child process of this
// process is left and the private folder is gone. A newer upload replaces a running solve.
TEST_F(SolverAgentTest, AbortEndsTheSolveAndLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE(cameraReady());
    ASSERT_NO_FATAL_FAILURE(setCamera(0, false));
    const Frame frame = expose();
    ASSERT_FALSE(frame.bytes.empty());
    ASSERT_NO_FATAL_FAILURE(loadAgent("velnor_agent_astrometry", kAstrometry));
    // Only the pole's index sets, searched blind: the equatorial frame keeps solve-field busy until its limit.
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kAstrometry, contract::kPlatesolverUseIndex);
        return s && s->switches.count("simsky-equator-05");
    }));
    size_t from = bus->eventCount();
    bus->switchOff(kAstrometry, contract::kPlatesolverUseIndex, "simsky-equator-05");
    ASSERT_TRUE(answer(kAstrometry, contract::kPlatesolverUseIndex, from));
    for (const char *set : {"simsky-equator-06", "simsky-equator-07"}) {
        from = bus->eventCount();
        bus->switchOff(kAstrometry, contract::kPlatesolverUseIndex, set);
        ASSERT_TRUE(answer(kAstrometry, contract::kPlatesolverUseIndex, from));
    }
    auto hints = writeNumbers(kAstrometry, contract::kPlatesolverHints, {{"CPULIMIT", 120}});
    ASSERT_TRUE(hints && hints->state == VELNOR_STATE_OK);
    const std::set<int> before = childProcesses();

    // Replaced: the first upload's solve is stopped and only the second answers.
    from = bus->eventCount();
    sendUpload(kAstrometry, frame);
    ASSERT_TRUE(bus->waitForState(kAstrometry, contract::kPlatesolverWcs, VELNOR_STATE_BUSY, from));
    ASSERT_TRUE(bus->waitFor([&](const BusClient &) { return childProcesses().size() > before.size(); }));
    from = bus->eventCount();
    sendUpload(kAstrometry, frame);
    ASSERT_TRUE(bus->waitForState(kAstrometry, contract::kPlatesolverWcs, VELNOR_STATE_BUSY, from));
    ASSERT_TRUE(bus->waitFor([&](const BusClient &) { return childProcesses().size() > before.size(); }));
    from = bus->eventCount();
    bus->switchOn(kAstrometry, contract::kPlatesolverAbort, "ABORT");
    const auto aborted = answer(kAstrometry, contract::kPlatesolverWcs, from);
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->state, VELNOR_STATE_ALERT);
    EXPECT_EQ(aborted->message, "Aborted");
    EXPECT_EQ(bus->history(kAstrometry, contract::kPlatesolverWcs, from).size(), 1u) << "the replaced solve answered";
    EXPECT_TRUE(bus->waitFor([&](const BusClient &) { return childProcesses() == before; }));
    EXPECT_TRUE(bus->waitFor([&](const BusClient &) { return entriesIn(runtime) == 0; })) << runtime;

    // Unloaded in the middle of a solve: the module's shutdown stops the solver and removes its folder.
    from = bus->eventCount();
    sendUpload(kAstrometry, frame);
    ASSERT_TRUE(bus->waitForState(kAstrometry, contract::kPlatesolverWcs, VELNOR_STATE_BUSY, from));
    ASSERT_TRUE(bus->waitFor([&](const BusClient &) { return childProcesses().size() > before.size(); }));
    const auto agent = std::find_if(modules.begin(), modules.end(),
                                    [](const auto &m) { return m.first == "velnor_agent_astrometry"; });
    ASSERT_NE(agent, modules.end());
    velnor_remove_driver(agent->second);
    modules.erase(agent);
    EXPECT_EQ(childProcesses(), before);
    EXPECT_EQ(entriesIn(runtime), 0u);
    EXPECT_TRUE(bus->waitFor([](const BusClient &b) { return !b.has(kAstrometry, "INFO"); }));
}

// The ASTAP agent: one-of-many index with the single item "SOLVE_FIELD" and no parity hint while no
// database is configured (said at load); it solves an upload through solve-field with the index files
// of its default folders; with an empty folder as its database it runs astap_cli, whose error text
// comes back in the ALERT.
TEST_F(SolverAgentTest, AstapAgentSolvesWithSolveFieldUntilADatabaseIsConfigured)
{
    // The index in the data folder's astrometry/, one of the ASTAP agent's default folders.
    std::filesystem::create_directories(base + "/astrometry");
    for (const auto &entry : std::filesystem::directory_iterator(indexFolder))
        if (entry.path().filename().string().find("equator") != std::string::npos)
            std::filesystem::create_symlink(entry.path(), base + "/astrometry/" + entry.path().filename().string());
    ASSERT_NO_FATAL_FAILURE(cameraReady());
    ASSERT_NO_FATAL_FAILURE(setCamera(30, false));
    const Frame frame = expose();
    ASSERT_FALSE(frame.bytes.empty());

    ASSERT_NO_FATAL_FAILURE(loadAgent("velnor_agent_astap", kAstap));
    EXPECT_TRUE(uploader.waitFor([this] {
        for (const bustest::Seen &seen : uploader.seen())
            if (seen.kind == "message" && seen.message.find("no ASTAP star database configured") != std::string::npos)
                return true;
        return false;
    }));
    const Snapshot useIndex = *bus->current(kAstap, contract::kPlatesolverUseIndex);
    ASSERT_EQ(useIndex.switches.size(), 1u);
    EXPECT_TRUE(useIndex.switches.at("SOLVE_FIELD"));
    const Snapshot hints = *bus->current(kAstap, contract::kPlatesolverHints);
    EXPECT_EQ(hints.ranges.at("PARITY").min, 0);
    EXPECT_EQ(hints.ranges.at("PARITY").max, 0);
    EXPECT_EQ(bus->current(kAstap, "INFO")->texts.at("ENGINE"), "solve-field 0.93");
    auto parity = writeNumbers(kAstap, contract::kPlatesolverHints, {{"PARITY", 1}});
    ASSERT_TRUE(parity);
    EXPECT_EQ(parity->state, VELNOR_STATE_ALERT);

    ASSERT_NO_FATAL_FAILURE(tightHints(kAstap));
    const auto solved = upload(kAstap, frame);
    ASSERT_TRUE(solved);
    ASSERT_EQ(solved->state, VELNOR_STATE_OK) << solved->message;
    EXPECT_LT(separationArcsec(solved->value("RA"), solved->value("DEC"), kConeRaHours, kConeDecDeg), 2.0);

    const std::string empty = base + "/astap-database";
    std::filesystem::create_directories(empty);
    const auto folder = writeText(kAstap, contract::kAstapDatabase, "FOLDER", empty);
    ASSERT_TRUE(folder && folder->state == VELNOR_STATE_OK);
    EXPECT_TRUE(bus->waitFor(
            [](const BusClient &b) { return b.current(kAstap, "INFO")->texts.at("ENGINE") == "astap_cli"; }));
    const auto failed = upload(kAstap, frame);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, VELNOR_STATE_ALERT);
    EXPECT_FALSE(failed->message.empty());
    // astap_cli's own words, from the ERROR of its .ini file.
    EXPECT_NE(failed->message.find("No star database found"), std::string::npos) << failed->message;

    // A folder holding star database files lists one item per database, one of many.
    const std::string databases = base + "/astap-databases";
    std::filesystem::create_directories(databases);
    for (const char *file : {"d05_0101.1476", "d05_0102.1476", "h18_1801.1476", "readme.txt"})
        std::ofstream(databases + "/" + file) << "x";
    ASSERT_TRUE(writeText(kAstap, contract::kAstapDatabase, "FOLDER", databases));
    ASSERT_TRUE(uploader.waitFor([&] { return uploader.itemCount(kAstap, contract::kPlatesolverUseIndex) == 2; }));
    velnor_property *listed = uploader.find(kAstap, contract::kPlatesolverUseIndex);
    ASSERT_NE(listed, nullptr);
    velnor_property_lock(listed);
    const int rule = listed->rule;
    const std::string names = std::string(listed->items[0].name) + "," + listed->items[1].name;
    const int on = int(listed->items[0].sw.value) + int(listed->items[1].sw.value);
    velnor_property_unlock(listed);
    EXPECT_EQ(rule, VELNOR_RULE_ONE_OF_MANY);
    EXPECT_EQ(names, "D05,H18");
    EXPECT_EQ(on, 1);
}

// Frames of the real imager agent: with "Imager Agent" off in the related list nothing is solved; on,
// a preview exposure is solved; a frame that arrives while a solve runs is skipped, not queued; an
// imager agent that keeps its frames on its own disk ("LOCAL") is refused with a message.
TEST_F(SolverAgentTest, ImagerAgentFramesAreSolvedWhileRelated)
{
    constexpr const char *imager = "Imager Agent";
    ASSERT_NO_FATAL_FAILURE(cameraReady());
    ASSERT_NO_FATAL_FAILURE(setCamera(0, false));
    load("velnor_agent_imager");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current("Imager Agent", contract::kCcdList);
        return s && s->switches.count(kSolverCamera);
    }));
    size_t from = bus->eventCount();
    bus->switchOn(imager, contract::kCcdList, kSolverCamera);
    ASSERT_TRUE(bus->waitFor([&](const BusClient &b) {
        for (const Snapshot &s : b.history(imager, contract::kCcdList, from))
            if (s.state == VELNOR_STATE_OK && s.switches.count(kSolverCamera) && s.switches.at(kSolverCamera))
                return true;
        return false;
    }));
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return b.has("Imager Agent", "CCD_EXPOSURE"); }));
    ASSERT_NO_FATAL_FAILURE(loadAgent("velnor_agent_astrometry", kAstrometry));
    ASSERT_NO_FATAL_FAILURE(tightHints(kAstrometry));
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kAstrometry, contract::kRelatedAgentList);
        return s && s->switches.count("Imager Agent");
    }));
    // A preview through the imager agent: its exposure's OK comes after its frame.
    const auto preview = [&] {
        const size_t start = bus->eventCount();
        bus->numbers(imager, "CCD_EXPOSURE", {{"EXPOSURE", 1.0}});
        return bus->waitForState(imager, "CCD_EXPOSURE", VELNOR_STATE_OK, start, std::chrono::seconds(60));
    };
    const auto wcsBusy = [&](size_t start) {
        size_t count = 0;
        for (const Snapshot &s : bus->history(kAstrometry, contract::kPlatesolverWcs, start))
            count += s.state == VELNOR_STATE_BUSY;
        return count;
    };
    // A round trip through the agent's strand: what it was told before is handled.
    const auto settle = [&] {
        ASSERT_TRUE(writeNumbers(kAstrometry, contract::kPlatesolverCentering, {{"ATTEMPTS", 3}}));
    };

    from = bus->eventCount();
    ASSERT_TRUE(preview());
    settle();
    EXPECT_EQ(wcsBusy(from), 0u) << "solved a frame of an imager agent that is not on";

    from = bus->eventCount();
    bus->switchOn(kAstrometry, contract::kRelatedAgentList, imager);
    ASSERT_TRUE(answer(kAstrometry, contract::kRelatedAgentList, from));
    from = bus->eventCount();
    ASSERT_TRUE(preview());
    ASSERT_TRUE(bus->waitForState(kAstrometry, contract::kPlatesolverWcs, VELNOR_STATE_BUSY, from));
    const auto solved = answer(kAstrometry, contract::kPlatesolverWcs, from, std::chrono::seconds(120));
    ASSERT_TRUE(solved);
    ASSERT_EQ(solved->state, VELNOR_STATE_OK) << solved->message;
    EXPECT_LT(separationArcsec(solved->value("RA"), solved->value("DEC"), kConeRaHours, kConeDecDeg), 2.0);

    // A long solve (blind, only the pole's index sets) runs while the next preview arrives.
    for (const char *set : {"simsky-equator-05", "simsky-equator-06", "simsky-equator-07"}) {
        from = bus->eventCount();
        bus->switchOff(kAstrometry, contract::kPlatesolverUseIndex, set);
        ASSERT_TRUE(answer(kAstrometry, contract::kPlatesolverUseIndex, from));
    }
    ASSERT_TRUE(
            writeNumbers(kAstrometry, contract::kPlatesolverHints, {{"RADIUS", 0}, {"SCALE", 0}, {"CPULIMIT", 120}}));
    from = bus->eventCount();
    ASSERT_TRUE(preview());
    ASSERT_TRUE(bus->waitForState(kAstrometry, contract::kPlatesolverWcs, VELNOR_STATE_BUSY, from));
    ASSERT_TRUE(preview());
    settle();
    // The imager agent no longer related before the abort: the agent hears its frames on another path
    // than this test's writes, so on a loaded machine the frame may reach it only after the abort, where
    // it would rightly be solved. A frame kept from during the solve would still be solved after it.
    size_t relatedAt = bus->eventCount();
    bus->switchOff(kAstrometry, contract::kRelatedAgentList, imager);
    ASSERT_TRUE(answer(kAstrometry, contract::kRelatedAgentList, relatedAt));
    const size_t abortAt = bus->eventCount();
    bus->switchOn(kAstrometry, contract::kPlatesolverAbort, "ABORT");
    const auto aborted = answer(kAstrometry, contract::kPlatesolverWcs, abortAt);
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->message, "Aborted");
    settle();
    EXPECT_EQ(wcsBusy(from), 1u) << "the frame that came during the solve was solved";
    relatedAt = bus->eventCount();
    bus->switchOn(kAstrometry, contract::kRelatedAgentList, imager);
    ASSERT_TRUE(answer(kAstrometry, contract::kRelatedAgentList, relatedAt));

    // "LOCAL": the imager agent's frames never reach the bus; the agent says so.
    from = bus->eventCount();
    bus->switchOn(imager, "CCD_UPLOAD_MODE", "LOCAL");
    ASSERT_TRUE(bus->waitForState(imager, "CCD_UPLOAD_MODE", VELNOR_STATE_OK, from));
    const auto refused = answer(kAstrometry, contract::kPlatesolverWcs, from);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, VELNOR_STATE_ALERT);
    EXPECT_NE(refused->message.find("\"LOCAL\""), std::string::npos) << refused->message;
}

// Ten uploads of a small frame with tight hints, one after the other, leave no file descriptor,
// thread, child process or private folder behind (measured after the first, which starts the
// threads that stay). Anything a solve leaves shows after the first few; ten also catch what
// only every few solves would leave.
TEST_F(SolverAgentTest, ConsecutiveSolvesLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(cameraReady());
    ASSERT_NO_FATAL_FAILURE(setCamera(0, false));
    const Frame frame = expose();
    ASSERT_FALSE(frame.bytes.empty());
    ASSERT_NO_FATAL_FAILURE(loadAgent("velnor_agent_astrometry", kAstrometry));
    ASSERT_NO_FATAL_FAILURE(tightHints(kAstrometry));
    const auto threads = [] {
        return entriesIn("/proc/self/task");
    };
    auto first = upload(kAstrometry, frame);
    ASSERT_TRUE(first && first->state == VELNOR_STATE_OK);
    const int fds = bustest::openFileDescriptors();
    const size_t threadCount = threads();
    const std::set<int> children = childProcesses();
    for (int i = 0; i < 10; ++i) {
        const auto wcs = upload(kAstrometry, frame);
        ASSERT_TRUE(wcs) << i;
        ASSERT_EQ(wcs->state, VELNOR_STATE_OK) << i << ": " << wcs->message;
    }
    EXPECT_EQ(bustest::openFileDescriptors(), fds);
    EXPECT_EQ(threads(), threadCount);
    EXPECT_EQ(childProcesses(), children);
    EXPECT_EQ(entriesIn(runtime), 0u);
}

// "FILTER_RELATED_AGENT_LIST" lists the imager and mount agents of the bus and takes any of its own
// items; the settings stay over a reload of the agent: the hints, and the mount agent chosen (the
// imager agent is switched on per solve and starts off).
TEST_F(SolverAgentTest, RelatedAgentsAndSettingsStayOverAReload)
{
    load("velnor_agent_imager");
    load("velnor_agent_mount");
    ASSERT_NO_FATAL_FAILURE(loadAgent("velnor_agent_astrometry", kAstrometry));
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kAstrometry, contract::kRelatedAgentList);
        return s && s->switches.size() == 2 && s->switches.count("Imager Agent") && s->switches.count("Mount Agent");
    }));
    size_t from = bus->eventCount();
    bus->switchOn(kAstrometry, contract::kRelatedAgentList, "Mount Agent");
    auto related = answer(kAstrometry, contract::kRelatedAgentList, from);
    ASSERT_TRUE(related);
    EXPECT_EQ(related->state, VELNOR_STATE_OK);
    from = bus->eventCount();
    bus->switchOn(kAstrometry, contract::kRelatedAgentList, "Imager Agent");
    related = answer(kAstrometry, contract::kRelatedAgentList, from);
    ASSERT_TRUE(related);
    EXPECT_EQ(related->state, VELNOR_STATE_OK);
    EXPECT_TRUE(related->switches.at("Mount Agent"));
    EXPECT_TRUE(related->switches.at("Imager Agent"));
    from = bus->eventCount();
    bus->switchOn(kAstrometry, contract::kRelatedAgentList, "Guider Agent");
    related = answer(kAstrometry, contract::kRelatedAgentList, from);
    ASSERT_TRUE(related);
    EXPECT_EQ(related->state, VELNOR_STATE_OK) << "a name it does not list is ignored, not refused";
    EXPECT_EQ(related->switches.size(), 2u);
    auto hints = writeNumbers(kAstrometry, contract::kPlatesolverHints, {{"RA", 7.5}, {"DEC", -12.25}, {"RADIUS", 4}});
    ASSERT_TRUE(hints && hints->state == VELNOR_STATE_OK);
    auto centering = writeNumbers(kAstrometry, contract::kPlatesolverCentering, {{"TOLERANCE", 12}});
    ASSERT_TRUE(centering && centering->state == VELNOR_STATE_OK);

    const auto agent = std::find_if(modules.begin(), modules.end(),
                                    [](const auto &m) { return m.first == "velnor_agent_astrometry"; });
    ASSERT_NE(agent, modules.end());
    velnor_remove_driver(agent->second);
    modules.erase(agent);
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) { return !b.has(kAstrometry, "INFO"); }));
    load("velnor_agent_astrometry");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kAstrometry, contract::kRelatedAgentList);
        return s && s->switches.size() == 2 && s->switches.at("Mount Agent");
    }));
    EXPECT_FALSE(bus->current(kAstrometry, contract::kRelatedAgentList)->switches.at("Imager Agent"));
    const Snapshot stored = *bus->current(kAstrometry, contract::kPlatesolverHints);
    EXPECT_EQ(stored.value("RA"), 7.5);
    EXPECT_EQ(stored.value("DEC"), -12.25);
    EXPECT_EQ(stored.value("RADIUS"), 4);
    EXPECT_EQ(bus->current(kAstrometry, contract::kPlatesolverCentering)->value("TOLERANCE"), 12);
    EXPECT_EQ(bus->current(kAstrometry, contract::kAstrometryIndexFolders)->texts.at("FOLDERS"), indexFolder);
}

// With its default folders the agent finds Debian's Tycho-2 index sets (labelled with their quad
// sizes), and a frame of the camera simulator's default 4.1° × 2.75° field, binned 4 × 4, solves
// against them from catalogue stars alone to within 10″ of the pointing, with a scale hint only.
TEST_F(SolverAgentTest, DefaultSensorFrameSolvesWithTheTycho2IndexSets)
{
    if (!std::filesystem::exists("/usr/share/astrometry/index-tycho2-10.littleendian.fits"))
        GTEST_SKIP() << "Debian's Tycho-2 index files are not installed";
    load("velnor_ccd_simulator");
    ASSERT_TRUE(bus->connect(kSolverCamera, "CCD_IMAGE"));
    ASSERT_TRUE(bus->connect(kSolverGuidePort, "SIMULATOR_MOUNT"));
    bus->enableBlobs(kSolverCamera);
    auto bin = writeNumbers(kSolverCamera, "CCD_BIN", {{"HORIZONTAL", 4}, {"VERTICAL", 4}});
    ASSERT_TRUE(bin && bin->state == VELNOR_STATE_OK);
    constexpr double raHours = 13.2, decDeg = -40.0;
    ASSERT_NO_FATAL_FAILURE(pointAt(raHours, decDeg));
    const Frame frame = expose(1.0);
    ASSERT_FALSE(frame.bytes.empty());

    load("velnor_agent_astrometry");
    ASSERT_TRUE(bus->waitFor([](const BusClient &b) {
        const Snapshot *s = b.current(kAstrometry, contract::kPlatesolverUseIndex);
        return s && s->switches.count("tycho2-10");
    }));
    ASSERT_TRUE(
            uploader.waitFor([&] { return uploader.itemCount(kAstrometry, contract::kPlatesolverUseIndex) == 10; }));
    velnor_property *sets = uploader.find(kAstrometry, contract::kPlatesolverUseIndex);
    ASSERT_NE(sets, nullptr);
    velnor_property_lock(sets);
    const velnor_item *first = velnor_find_item(sets, "tycho2-10");
    const std::string label = first ? first->label : "";
    velnor_property_unlock(sets);
    EXPECT_EQ(label.rfind("Tycho-2 ", 0), 0u) << label;
    EXPECT_NE(label.find("′–"), std::string::npos) << label;

    const double scale = 4 * 206264.806 * 6.0e-6 / 0.5 / 3600;
    auto hints = writeNumbers(kAstrometry, contract::kPlatesolverHints, {{"SCALE", scale}, {"CPULIMIT", 60}});
    ASSERT_TRUE(hints && hints->state == VELNOR_STATE_OK);
    const auto wcs = upload(kAstrometry, frame);
    ASSERT_TRUE(wcs);
    ASSERT_EQ(wcs->state, VELNOR_STATE_OK) << wcs->message;
    EXPECT_LT(separationArcsec(wcs->value("RA"), wcs->value("DEC"), raHours, decDeg), 10.0);
}
