/*
 * Gives each test its own folders, bus client and upload client, and turns bus traffic into plain
 * calls that return an answer or a frame. SetUp() prepares the environment and starts the library,
 * then loadAgent() and cameraReady() bring up the modules. From there an image travels from
 * expose() through a Frame to upload(), which waits for the agent's WCS. Requests that wait share
 * one pattern: note the client's event count, send, then search the history from that count.
 * TearDown() removes the modules that load() recorded. The free functions build input bytes and
 * measure results, and need no fixture.
 */
#pragma once

// What the solver agent tests share: a fixture with a fresh data folder and runtime folder per test,
// the camera simulator made small and pointed at the test index's equatorial cone, exposures,
// uploads through a client of the test, and checks of the processes this test process started.

#include "contract/SolverNames.h"
#include "tests/libvelnor/bus/support/BusTestSupport.h"
#include "tests/modules/simulators/BusClient.h"

#include <gtest/gtest.h>
#include <velnor.h>
#include <zlib.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace solveragenttest {

namespace contract = velnor::contract;

using simtest::BusClient;
using simtest::Snapshot;

// loadAgent() compares the agent's name with this one to decide whether index folders have to be
// written.
inline constexpr const char *kAstrometry = "Astrometry Agent";
inline constexpr const char *kAstap = "ASTAP Agent";
inline constexpr const char *kSolverCamera = "Camera Simulator";
inline constexpr const char *kSolverGuidePort = "Guide Port Simulator";
inline constexpr const char *kSolverRotator = "Field Rotator Simulator";
// The equatorial cone of the test index.
inline constexpr double kConeRaHours = 6.0, kConeDecDeg = 20.0;
// The camera simulator made small: 2000 × 1500 pixels of 6 µm binned 2 × 2 at 500 mm, 1.38° × 1.03°
// at 4.95″ a pixel, the field the test index was built for.
inline constexpr int kChipWidth = 2000, kChipHeight = 1500, kSolverBin = 2;
inline constexpr double kFrameScaleArcsec = 206264.806 * 6.0e-6 * kSolverBin / 0.5;
inline constexpr double kSolverDegree = std::numbers::pi / 180.0;

// Angle between two positions by the spherical law of cosines. Right ascensions are in hours,
// hence the factor 15: 6 h and 7 h on the equator are 15° apart, which gives 54000.
inline double separationArcsec(double ra1Hours, double dec1Deg, double ra2Hours, double dec2Deg)
{
    const double d1 = dec1Deg * kSolverDegree, d2 = dec2Deg * kSolverDegree;
    const double c = std::sin(d1) * std::sin(d2) +
                     std::cos(d1) * std::cos(d2) * std::cos((ra1Hours - ra2Hours) * 15 * kSolverDegree);
    // Rounding can push the cosine of equal or opposite positions just past ±1, where acos gives
    // NaN. Near zero acos resolves only some milliarcseconds, which is small beside a 4.95″ pixel.
    return std::acos(std::clamp(c, -1.0, 1.0)) / kSolverDegree * 3600;
}

// The children of this process, by process id, from /proc.
inline std::set<int> childProcesses()
{
    std::set<int> children;
    DIR *tasks = opendir("/proc/self/task");
    // An unreadable /proc gives the same empty set as having no children.
    if (!tasks)
        return children;
    // Linux lists children under the thread that created them, so the main thread's list alone
    // would miss processes started by other threads.
    while (dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        // If a thread ends between the listing and this open, the stream fails and the loop below
        // reads nothing.
        std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/children");
        for (int pid = 0; in >> pid;)
            children.insert(pid);
    }
    closedir(tasks);
    return children;
}

// Counts files and subfolders directly in the folder, without descending. A folder that is missing
// or cannot be opened counts as 0, because the error code form yields an end iterator instead of
// throwing.
inline size_t entriesIn(const std::string &folder)
{
    size_t count = 0;
    std::error_code error;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder, error))
        ++count;
    return count;
}

inline std::string gzipBytes(const std::string &bytes)
{
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound() is asked after the init so that it accounts for these settings. With that
    // much room a single deflate() call with Z_FINISH completes the stream.
    std::string out(deflateBound(&stream, uLong(bytes.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    // Cuts the unused tail, which would otherwise follow the gzip trailer as zero bytes.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A FITS header of one 2880-byte block with the given cards.
inline std::string fitsHeader(const std::vector<std::string> &cards)
{
    std::string header;
    for (std::string card : cards) {
        // A card is exactly 80 characters: shorter ones are padded with spaces, longer ones cut.
        card.resize(80, ' ');
        header += card;
    }
    std::string end = "END";
    end.resize(80, ' ');
    header += end;
    // A block holds 2880 / 80 = 36 cards, so at most 35 may be passed: with more, this resize
    // would cut off END.
    header.resize(2880, ' ');
    return header;
}

// An image as it came from the camera's blob, with the format name that came with it. Empty bytes
// mean that no image arrived.
struct Frame
{
    std::string bytes;
    std::string format;
};

// A failed ASSERT inside a void helper leaves only that helper. A test that must not go on has to
// check HasFatalFailure() after the call.
class SolverAgentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = bustest::scratchFolder(std::string("solver_agent_") + info->name());
        runtime = base + "/runtime";
        std::filesystem::create_directories(runtime);
        // The XDG specification wants the runtime folder accessible to its owner alone, whatever
        // the umask allowed at creation.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        // Both variables are set before the library starts, so that it and any child process see
        // this test's folders from the beginning.
        setenv("VELNOR_CACHE_BASE", base.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const char *index = std::getenv("VELNOR_SOLVER_TEST_INDEX");
        // Stops before a null pointer reaches std::string. After a fatal failure here GoogleTest
        // skips the test body but still calls TearDown().
        ASSERT_TRUE(index) << "VELNOR_SOLVER_TEST_INDEX is not set";
        // Resolves links, so the agent is given the real folder. Throws if "current" does not
        // exist.
        indexFolder = std::filesystem::canonical(std::string(index) + "/current").string();
        bustest::startLibrary();
        bus = std::make_unique<BusClient>();
        ASSERT_EQ(uploader.attach(), VELNOR_OK);
    }

    void TearDown() override
    {
        // The agents first: they stop their solves before the devices they follow go.
        std::stable_partition(modules.begin(), modules.end(),
                              [](const auto &m) { return m.first.rfind("velnor_agent", 0) == 0; });
        // The partition is stable, so load order holds within each group: a camera loaded before
        // an agent is removed after it.
        for (auto &[name, entry] : modules)
            velnor_remove_driver(entry);
        modules.clear();
        uploader.detach();
        bus.reset();
        unsetenv("VELNOR_CACHE_BASE");
        unsetenv("XDG_RUNTIME_DIR");
    }

    // Only a module that loaded is recorded, so TearDown() removes nothing else.
    void load(const char *module)
    {
        velnor_driver_entry *entry = nullptr;
        ASSERT_EQ(velnor_load_driver(module, true, &entry), VELNOR_OK) << module;
        modules.emplace_back(module, entry);
    }

    // The first answer (an update that is not BUSY) of `property` from `from` on.
    std::optional<Snapshot> answer(const std::string &device, const std::string &property, size_t from,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::optional<Snapshot> found;
        bus->waitFor(
                [&](const BusClient &b) {
                    // Each check rescans from `from`, so an answer that came before the wait began
                    // is still found. ALERT counts as an answer too, so callers check the state.
                    for (const Snapshot &s : b.history(device, property, from))
                        if (s.kind == Snapshot::Update && s.state != VELNOR_STATE_BUSY) {
                            found = s;
                            return true;
                        }
                    return false;
                },
                timeout);
        return found;
    }

    std::optional<Snapshot> writeNumbers(const std::string &device, const std::string &property,
                                         const std::vector<std::pair<std::string, double>> &items)
    {
        // Taken before the write, since the answer may arrive before the next statement runs.
        const size_t from = bus->eventCount();
        bus->numbers(device, property, items);
        return answer(device, property, from);
    }
    std::optional<Snapshot> writeText(const std::string &device, const std::string &property, const std::string &item,
                                      const std::string &value)
    {
        const size_t from = bus->eventCount();
        bus->text(device, property, item, value);
        return answer(device, property, from);
    }

    // Loads an agent and points its index folders at the test index (the astrometry agent).
    void loadAgent(const char *module, const char *agent)
    {
        load(module);
        // The folder property is defined last.
        const char *folders =
                std::string(agent) == kAstrometry ? contract::kAstrometryIndexFolders : contract::kAstapDatabase;
        ASSERT_TRUE(bus->waitFor([&](const BusClient &b) { return b.has(agent, folders); }));
        if (std::string(agent) == kAstrometry) {
            // This `folders` is the agent's answer and hides the property name above. For the
            // other agent nothing is written.
            const auto folders = writeText(agent, contract::kAstrometryIndexFolders, "FOLDERS", indexFolder);
            ASSERT_TRUE(folders);
            ASSERT_EQ(folders->state, VELNOR_STATE_OK);
        }
    }

    // The camera simulator small and still, pointed at the test cone through the guide port.
    void cameraReady()
    {
        load("velnor_ccd_simulator");
        ASSERT_TRUE(bus->connect(kSolverCamera, "CCD_IMAGE"));
        ASSERT_TRUE(bus->connect(kSolverGuidePort, "SIMULATOR_MOUNT"));
        bus->enableBlobs(kSolverCamera);
        auto chip = writeNumbers(kSolverCamera, "SIMULATOR_CHIP", {{"WIDTH", kChipWidth}, {"HEIGHT", kChipHeight}});
        ASSERT_TRUE(chip && chip->state == VELNOR_STATE_OK);
        // Binning 2 × 2 turns the 2000 × 1500 chip into frames of 1000 × 750 pixels.
        auto bin = writeNumbers(kSolverCamera, "CCD_BIN", {{"HORIZONTAL", kSolverBin}, {"VERTICAL", kSolverBin}});
        ASSERT_TRUE(bin && bin->state == VELNOR_STATE_OK);
        pointAt(kConeRaHours, kConeDecDeg);
    }

    void pointAt(double raHours, double decDeg)
    {
        auto pointed = writeNumbers(kSolverGuidePort, "SIMULATOR_MOUNT",
                                    {{"RA", raHours},
                                     {"DEC", decDeg},
                                     {"PE_AMPLITUDE", 0},
                                     {"DRIFT_RA", 0},
                                     {"DRIFT_DEC", 0},
                                     {"JITTER", 0}});
        ASSERT_TRUE(pointed && pointed->state == VELNOR_STATE_OK);
    }

    // Sets angle, mirror and format on every call, so nothing lingers from an earlier one.
    void setCamera(double angle, bool mirror, const char *format = "FITS")
    {
        auto sky = writeNumbers(kSolverCamera, "SIMULATOR_SKY", {{"CAMERA_ANGLE", angle}});
        ASSERT_TRUE(sky && sky->state == VELNOR_STATE_OK);
        size_t from = bus->eventCount();
        if (mirror)
            bus->switchOn(kSolverCamera, "SIMULATOR_OPTICS", "MIRROR");
        else
            bus->switchOff(kSolverCamera, "SIMULATOR_OPTICS", "MIRROR");
        ASSERT_TRUE(answer(kSolverCamera, "SIMULATOR_OPTICS", from));
        // Counted anew, or the search would begin before this request.
        from = bus->eventCount();
        bus->switchOn(kSolverCamera, "CCD_IMAGE_FORMAT", format);
        ASSERT_TRUE(answer(kSolverCamera, "CCD_IMAGE_FORMAT", from));
    }

    // Asserts nothing: after 120 seconds without an image the frame comes back empty, and the
    // caller has to check.
    Frame expose(double seconds = 1.0)
    {
        const size_t from = bus->eventCount();
        bus->numbers(kSolverCamera, "CCD_EXPOSURE", {{"EXPOSURE", seconds}});
        Frame frame;
        bus->waitFor(
                [&](const BusClient &b) {
                    for (const Snapshot &s : b.history(kSolverCamera, "CCD_IMAGE", from))
                        if (s.state == VELNOR_STATE_OK && !s.blob.empty()) {
                            frame.bytes.assign(s.blob.begin(), s.blob.end());
                            frame.format = s.blobFormat;
                            return true;
                        }
                    return false;
                },
                std::chrono::seconds(120));
        return frame;
    }

    // Hints that find the test frames quickly: the scale and a centre near the pointing.
    void tightHints(const char *agent, double cpuLimit = 60)
    {
        // The centre is off by 0.02 h (0.3° of right ascension, 0.28° on the sky) and 0.2° in
        // declination, about 0.35° together, so a solution cannot pass by repeating the hint.
        auto hints = writeNumbers(agent, contract::kPlatesolverHints,
                                  {{"RA", kConeRaHours + 0.02},
                                   {"DEC", kConeDecDeg - 0.2},
                                   {"SCALE", kFrameScaleArcsec / 3600},
                                   {"RADIUS", 2},
                                   {"CPULIMIT", cpuLimit}});
        ASSERT_TRUE(hints && hints->state == VELNOR_STATE_OK);
    }

    // Uploads `frame` to the agent; the WCS's answer after it went BUSY.
    std::optional<Snapshot> upload(const char *agent, const Frame &frame,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(120))
    {
        const size_t from = bus->eventCount();
        sendUpload(agent, frame);
        return answer(agent, contract::kPlatesolverWcs, from, timeout);
    }

    // Returns without waiting for the solve, so a test can act while it runs.
    void sendUpload(const char *agent, const Frame &frame)
    {
        // The arrays run in parallel, one entry per item. The null URL goes with content passed as
        // bytes.
        const char *items[] = {"IMAGE"};
        void *values[] = {const_cast<char *>(frame.bytes.data())};
        const long sizes[] = {long(frame.bytes.size())};
        const char *formats[] = {frame.format.c_str()};
        const char *urls[] = {nullptr};
        ASSERT_EQ(velnor_change_blob_property(uploader.record(), agent, contract::kPlatesolverImage, 1, items, values,
                                              sizes, formats, urls),
                  VELNOR_OK);
    }

    std::string base, runtime, indexFolder;
    std::unique_ptr<BusClient> bus;
    bustest::TestClient uploader{"solver test uploader"};
    // Module names with their entries, in load order. TearDown() picks out the agents by the
    // name's prefix.
    std::vector<std::pair<std::string, velnor_driver_entry *>> modules;
};

} // namespace solveragenttest
