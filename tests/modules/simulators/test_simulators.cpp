// The simulated devices over our own bus, in one process: each module is loaded as the
// application loads it, a client connects the devices, drives their properties and waits on the
// states they report.

#include "tests/modules/simulation/MemoryFits.h"
#include "tests/modules/simulation/StarMeasure.h"
#include "tests/modules/simulators/BusClient.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>

using simtest::BusClient;
using simtest::LoadedModule;
using simtest::Snapshot;

namespace {

// The names are the keys under which the devices stand on the bus, so they must match the modules
// letter for letter. The first test compares them with the "DEVICE_NAME" text of "INFO", and the
// exposure test expects the imaging camera's name in the frame's INSTRUME card.
constexpr const char *kCamera = "Camera Simulator";
constexpr const char *kGuideCamera = "Guide Camera Simulator";
constexpr const char *kGuidePort = "Guide Port Simulator";
constexpr const char *kWheel = "Wheel Simulator";
constexpr const char *kFocuser = "Focuser Simulator";
constexpr const char *kDslr = "DSLR Simulator";
constexpr const char *kShutter = "Shutter Simulator";

// A width of 0 means that the bytes could not be decoded. Pixels lie row by row, so pixel (x, y)
// is at y × width + x. The keys map holds values as the header spells them, and of a keyword that
// occurs several times the last card wins.
struct FitsImage
{
    int width = 0, height = 0;
    std::vector<uint16_t> pixels;
    std::map<std::string, std::string> keys;
};

// The pixels and size are copied into the result, which therefore outlives the local MemoryFits.
// The header is then walked card by card into the keys map.
FitsImage readFits(const std::vector<uint8_t> &bytes)
{
    FitsImage image;
    simtest::MemoryFits fits(bytes);
    // Bytes that do not open give the empty image instead of a failure here. A caller notices by
    // its check of the width, so that check belongs before any use of the keys or pixels.
    if (!fits.file)
        return image;
    image.width = fits.width;
    image.height = fits.height;
    image.pixels = fits.pixels;
    fitsfile *file = fits.file;
    int &status = fits.status;
    // It starts at 0 so that a header size that cannot be read leaves the loop below with no cards
    // to visit.
    int count = 0;
    fits_get_hdrspace(file, &count, nullptr, &status);
    // CFITSIO numbers header records from 1, and record count itself is the last one.
    for (int i = 1; i <= count; ++i) {
        char name[FLEN_KEYWORD] = {}, value[FLEN_VALUE] = {};
        int length = 0;
        char card[FLEN_CARD] = {};
        fits_read_record(file, i, card, &status);
        fits_get_keyname(card, name, &length, &status);
        // The value comes back as text, and a string keeps its FITS quotes. That is why the tests
        // compare INSTRUME with "'Camera Simulator'", inner quotes included, and put EXPTIME
        // through std::stod.
        fits_parse_value(card, value, nullptr, &status);
        image.keys[name] = value;
    }
    return image;
}

// The brightest star of a frame that is not too near the edge: a 5 × 5 box sum maximum.
std::pair<double, double> brightestStar(const std::vector<uint16_t> &pixels, int width, int height)
{
    // Starting below any possible sum makes the first candidate win even in an all-black frame,
    // which then gives (20.5, 20.5). A frame under 41 pixels in either direction has no candidate
    // and gives (0, 0).
    double best = -1;
    std::pair<double, double> at{0, 0};
    // The margin of 20 pixels keeps the 5 × 5 box inside the frame and leaves room to measure the
    // star after a guide pulse has shifted it by a few pixels.
    for (int y = 20; y < height - 20; ++y)
        for (int x = 20; x < width - 20; ++x) {
            double sum = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    sum += pixels[size_t(y + dy) * width + x + dx];
            // With a strict comparison the first of several equal sums is kept, in row order, so
            // the same pixels give the same star.
            if (sum > best) {
                best = sum;
                // Coordinates count from the frame's edge, so the centre of pixel x is x + 0.5. In
                // a frame 1280 wide the centre of pixel 0 is 0.5, and its mirror image 1280 − 0.5
                // = 1279.5 is the centre of pixel 1279, as the mirror test needs.
                at = {x + 0.5, y + 0.5};
            }
        }
    return at;
}

// The last delivered frame of a camera, decoded.
FitsImage lastFits(const BusClient &bus, const char *device)
{
    // A camera that has no "CCD_IMAGE" gives the empty image with width 0, like bytes that do not
    // decode. The tests turn the blobs on before they expose and come here for the frame.
    const Snapshot *image = bus.current(device, "CCD_IMAGE");
    return image ? readFits(image->blob) : FitsImage{};
}

// Runs one exposure and waits for its frame.
bool expose(BusClient &bus, const char *device, double seconds)
{
    // The mark is taken before the write. Taken after it, a quick answer could fall before the
    // mark and be missed; without a mark, the ok of the exposure before would end the wait at
    // once.
    const size_t from = bus.eventCount();
    bus.numbers(device, "CCD_EXPOSURE", {{"EXPOSURE", seconds}});
    return bus.waitFor([&](const BusClient &b) {
        // An alert ends the wait as well as an ok, so true means that the exposure is over, not
        // that it succeeded. Callers look at the state or the frame afterwards. False means that
        // the wait ran out with neither.
        for (const Snapshot &s : b.history(device, "CCD_EXPOSURE", from))
            if (s.state == VELNOR_STATE_OK || s.state == VELNOR_STATE_ALERT)
                return true;
        return false;
    });
}

// Where the first event of a property from `from` on that matches came; npos when none.
constexpr size_t npos = std::numeric_limits<size_t>::max();
// The result is on the same scale as eventCount, so it can be compared with marks and with events
// of other properties and devices. Since npos is the largest value, a check that the event came
// before another one fails when it never came. The matcher sees deletions too.
size_t firstEvent(const BusClient &bus, const char *device, const char *property, size_t from,
                  const std::function<bool(const Snapshot &)> &match)
{
    for (const Snapshot &s : bus.history(device, property, from))
        if (match(s))
            return s.seq;
    return npos;
}

// The history also records deletions, and whatever state such a record carries is no answer from
// the device. Tests that look for the first busy or ok go through here so that a deletion does not
// match.
bool inState(const Snapshot &s, velnor_property_state state)
{
    return s.kind != Snapshot::Delete && s.state == state;
}

// A property that is not there and an item it does not have both read as off, so a wait may ask
// before the property is defined without at() throwing. An expected "off" therefore does not prove
// that the item exists.
bool switchIsOn(const Snapshot *s, const char *item)
{
    return s && s->switches.count(item) && s->switches.at(item);
}

// The camera's "EXPOSURE_END" is compared with this clock, so both must be CLOCK_MONOTONIC. It
// does not jump when the system's time of day is set, which would upset a comparison to the
// millisecond.
double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// The middle of the imaging camera's sensor at 2.5″ a pixel: a field of 1.1° × 0.7° that holds
// stars bright enough to measure in a second, a fifteenth of the full frame to render.
constexpr int kWindowWidth = 1600, kWindowHeight = 1000;

// On the default chip of 6000 × 4000 the window starts at (6000 − 1600) / 2 = 2200 and (4000 −
// 1000) / 2 = 1500. The answer is not waited for, so the tests check that the next frame is
// kWindowWidth wide before they measure in it.
void useWindow(BusClient &bus)
{
    bus.numbers(kCamera, "CCD_FRAME",
                {{"LEFT", (6000 - kWindowWidth) / 2},
                 {"TOP", (4000 - kWindowHeight) / 2},
                 {"WIDTH", kWindowWidth},
                 {"HEIGHT", kWindowHeight}});
}

// These are the cameras' faults. The connect test compares the number of items in
// "SIMULATOR_FAULTS" with this list, so an item added to the module has to be added here as well.
constexpr const char *kFaultItems[] = {"FAIL_NEXT",   "STALL_NEXT",      "TRUNCATE_NEXT",
                                       "RESEND_LAST", "DISCONNECT_NEXT", "FAIL_CONNECT"};

} // namespace

// The module lives for one round of the inner loop and the bus for the whole test, so one client
// sees the devices come, connect, disconnect and go twice. The second round shows that unloading
// left nothing behind that stops the module from loading again.
TEST(Simulators, ModulesDefineTheirDevicesShowPropertiesOnlyWhileConnectedAndReload)
{
    struct Case
    {
        const char *module;
        std::vector<std::pair<const char *, const char *>> devices; // name, interface
    };
    const Case cases[] = {{"velnor_ccd_simulator",
                           {{kCamera, "2"}, {kGuideCamera, "2"}, {kGuidePort, "4"}, {kWheel, "16"}, {kFocuser, "8"}}},
                          {"velnor_dslr_simulator", {{kDslr, "2"}}},
                          {"velnor_shutter_simulator", {{kShutter, "32768"}}}};
    BusClient bus;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module);
        for (int round = 0; round < 2; ++round) { // unloaded and loaded again
            // The devices of the round before are gone first: their last snapshots would answer for the new ones.
            for (const auto &entry : c.devices)
                ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return !b.has(entry.first, "INFO"); }))
                        << entry.first;
            LoadedModule module(c.module);
            ASSERT_EQ(module.result(), VELNOR_OK);
            for (const auto &[deviceName, interfaces] : c.devices) {
                // Lambdas cannot capture a structured binding in C++17, so the name is copied to
                // an ordinary variable for the waits below.
                const char *const device = deviceName;
                ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return b.has(device, "INFO"); })) << device;
                EXPECT_EQ(bus.current(device, "INFO")->texts.at("DEVICE_INTERFACE"), interfaces);
                EXPECT_EQ(bus.current(device, "INFO")->texts.at("DEVICE_NAME"), device);
                EXPECT_TRUE(bus.current(device, "CONNECTION")->switches.at("DISCONNECTED"));
                EXPECT_FALSE(bus.has(device, "CCD_EXPOSURE"));
                // The probe is a property that exists while the device is connected. Its
                // appearance tells that the connect is complete and its disappearance that the
                // disconnect is, whereas "INFO" is there throughout. The names are compared as
                // strings, not as pointers.
                const std::string probe = std::string(device) == kWheel       ? "WHEEL_SLOT"
                                          : std::string(device) == kFocuser   ? "FOCUSER_POSITION"
                                          : std::string(device) == kGuidePort ? "GUIDER_GUIDE_RA"
                                                                              : "CCD_EXPOSURE";
                ASSERT_TRUE(bus.connect(device, probe)) << device;
                bus.switchOn(device, "CONNECTION", "DISCONNECTED");
                EXPECT_TRUE(bus.waitFor([&](const BusClient &b) { return !b.has(device, probe); })) << device;
                EXPECT_TRUE(bus.has(device, "INFO"));
            }
        }
        // The module was unloaded at the end of the last round, and its devices have to leave the
        // bus with it.
        for (const auto &entry : c.devices)
            EXPECT_TRUE(bus.waitFor([&](const BusClient &b) { return !b.has(entry.first, "INFO"); })) << entry.first;
    }
}

TEST(Simulators, ExposureCountsDownDeliversTheFrameThenTurnsOk)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kCamera, "CCD_EXPOSURE"));
    bus.enableBlobs(kCamera);
    // Only 6000 − 5944 = 56 columns are left to the right of LEFT, so the requested width of 300
    // becomes 56. The height of 200 fits below TOP 100 and stays.
    bus.numbers(kCamera, "CCD_FRAME", {{"LEFT", 5944}, {"TOP", 100}, {"WIDTH", 300}, {"HEIGHT", 200}});
    ASSERT_TRUE(bus.waitFor([](const BusClient &b) { return b.current(kCamera, "CCD_FRAME")->value("WIDTH") == 56; }))
            << "the frame is clamped to the sensor";

    const size_t from = bus.eventCount();
    ASSERT_TRUE(expose(bus, kCamera, 1.2));
    const auto exposure = bus.history(kCamera, "CCD_EXPOSURE", from);
    // Three events are the least that show a countdown: busy at the start, at least one with the
    // time left, and the final ok.
    ASSERT_GE(exposure.size(), 3u);
    EXPECT_EQ(exposure.front().state, VELNOR_STATE_BUSY);
    // The target keeps the written exposure time while the value counts down the time left.
    EXPECT_DOUBLE_EQ(exposure.front().target("EXPOSURE"), 1.2);
    // The time left may repeat from one event to the next but must not rise.
    for (size_t i = 1; i < exposure.size(); ++i)
        EXPECT_LE(exposure[i].value("EXPOSURE"), exposure[i - 1].value("EXPOSURE"));
    EXPECT_EQ(exposure.back().state, VELNOR_STATE_OK);
    EXPECT_EQ(exposure.back().value("EXPOSURE"), 0);
    // The frame came first.
    const auto images = bus.history(kCamera, "CCD_IMAGE", from);
    // One exposure delivers exactly one frame; a second event here would mean that it was sent
    // twice.
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].state, VELNOR_STATE_OK);
    EXPECT_EQ(images[0].blobFormat, ".fits");
    EXPECT_FALSE(images[0].stream); // an exposure: never skipped
    const FitsImage fits = readFits(images[0].blob);
    EXPECT_EQ(fits.width, 56);
    EXPECT_EQ(fits.height, 200);
    // The comparison is exact, so the header has to carry enough digits for 1.2 to come back as
    // the same double.
    EXPECT_EQ(std::stod(fits.keys.at("EXPTIME")), 1.2);
    EXPECT_EQ(fits.keys.at("INSTRUME"), "'Camera Simulator'");

    // A new exposure is taken right after; an abort ends the next one in alert without a frame.
    ASSERT_TRUE(expose(bus, kCamera, 0.1));
    EXPECT_EQ(bus.current(kCamera, "CCD_EXPOSURE")->state, VELNOR_STATE_OK);
    // This mark lies before the aborted exposure and is used again at the end, where one frame is
    // expected since then. That frame belongs to the exposure after the abort, so the aborted one
    // gave none.
    const size_t beforeAbort = bus.eventCount();
    bus.numbers(kCamera, "CCD_EXPOSURE", {{"EXPOSURE", 30}});
    // The abort must meet an exposure that is under way. Its 30 s leave ample time for that, and
    // the test does not wait for them because the abort ends it.
    ASSERT_TRUE(bus.waitForState(kCamera, "CCD_EXPOSURE", VELNOR_STATE_BUSY, beforeAbort));
    const size_t aborting = bus.eventCount();
    bus.switchOn(kCamera, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE");
    ASSERT_TRUE(bus.waitForState(kCamera, "CCD_EXPOSURE", VELNOR_STATE_ALERT, aborting));
    ASSERT_TRUE(expose(bus, kCamera, 0.05));
    EXPECT_EQ(bus.history(kCamera, "CCD_IMAGE", beforeAbort).size(), 1u);

    // Refusals turn the property alert with a message.
    const size_t refused = bus.eventCount();
    bus.numbers(kCamera, "CCD_BIN", {{"HORIZONTAL", 9}});
    ASSERT_TRUE(bus.waitForState(kCamera, "CCD_BIN", VELNOR_STATE_ALERT, refused));
    EXPECT_FALSE(bus.current(kCamera, "CCD_BIN")->message.empty());
}

// Every camera starts with its own sensor, which "SIMULATOR_CHIP" shows before any connect, and
// which "CCD_INFO" and a whole "CCD_FRAME" report once connected.
TEST(Simulators, CamerasShowTheirChipBeforeAConnect)
{
    struct Case
    {
        const char *module, *device;
        double width, height, pixelSizeUm;
        bool subframes;
    };
    const Case cases[] = {{"velnor_ccd_simulator", kCamera, 6000, 4000, 6.0, true}, // 24 MP, 36 × 24 mm
                          {"velnor_ccd_simulator", kGuideCamera, 1280, 960, 3.75, true},
                          {"velnor_dslr_simulator", kDslr, 5184, 3456, 4.3, false}};
    // Both modules stay loaded for the whole test because the cases draw their devices from either
    // of them.
    LoadedModule ccd("velnor_ccd_simulator");
    LoadedModule dslr("velnor_dslr_simulator");
    BusClient bus;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return b.has(c.device, "SIMULATOR_CHIP"); }));
        EXPECT_FALSE(bus.has(c.device, "CCD_INFO"));
        const Snapshot chip = *bus.current(c.device, "SIMULATOR_CHIP");
        EXPECT_EQ(chip.perm, VELNOR_PERM_RW);
        EXPECT_EQ(chip.values, (std::map<std::string, double>{
                                       {"WIDTH", c.width}, {"HEIGHT", c.height}, {"PIXEL_SIZE", c.pixelSizeUm}}));
        // The default must lie inside its own range, or a client could not write back the value it
        // was shown. A minimum above 0 rules out an empty sensor and pixels without a size.
        for (const auto &[item, range] : chip.ranges) {
            EXPECT_GT(range.min, 0) << item;
            EXPECT_GT(range.step, 0) << item;
            EXPECT_LE(range.min, chip.value(item)) << item;
            EXPECT_GE(range.max, chip.value(item)) << item;
        }
        ASSERT_TRUE(bus.connect(c.device, "CCD_INFO"));
        const Snapshot *info = bus.current(c.device, "CCD_INFO");
        EXPECT_EQ(info->value("WIDTH"), c.width);
        EXPECT_EQ(info->value("HEIGHT"), c.height);
        for (const char *item : {"PIXEL_SIZE", "PIXEL_WIDTH", "PIXEL_HEIGHT"})
            EXPECT_DOUBLE_EQ(info->value(item), c.pixelSizeUm) << item;
        // The DSLR takes whole pictures and offers no subframe, so here the absence of "CCD_FRAME"
        // is part of what is checked.
        ASSERT_EQ(bus.has(c.device, "CCD_FRAME"), c.subframes);
        if (c.subframes) {
            const Snapshot *frame = bus.current(c.device, "CCD_FRAME");
            EXPECT_EQ(frame->values, (std::map<std::string, double>{
                                             {"LEFT", 0}, {"TOP", 0}, {"WIDTH", c.width}, {"HEIGHT", c.height}}));
            // The last column where a subframe can start is width − 1, which leaves it one pixel
            // wide: 5999 on the imaging camera. The height may be the whole sensor.
            EXPECT_EQ(frame->ranges.at("LEFT").max, c.width - 1);
            EXPECT_EQ(frame->ranges.at("HEIGHT").max, c.height);
        }
    }
}

// A chip written between exposures becomes the sensor: "CCD_INFO" reports it, "CCD_FRAME" is the
// whole new sensor (defined again when its ranges change), both before "SIMULATOR_CHIP" turns
// ok, and the next frame has its size. Written while disconnected, the connect brings it.
TEST(Simulators, ChipWrittenBetweenExposuresBecomesTheSensor)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kCamera, "CCD_FRAME"));
    bus.enableBlobs(kCamera);
    struct Case
    {
        const char *what;
        std::vector<std::pair<std::string, double>> write;
        double width, height, pixelSizeUm; // the sensor after it
        bool rangesChange;
    };
    // The cases run in this order on one sensor and build on each other. The second writes only
    // the pixel size and keeps 640 × 480, so no range changes; the third writes only the width and
    // keeps the height of 480 and the 3.2 of the second.
    const Case cases[] = {
            {"a smaller chip", {{"WIDTH", 640}, {"HEIGHT", 480}, {"PIXEL_SIZE", 4.5}}, 640, 480, 4.5, true},
            {"other pixels only", {{"PIXEL_SIZE", 3.2}}, 640, 480, 3.2, false},
            {"a wider chip", {{"WIDTH", 800}}, 800, 480, 3.2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A subframe, which the new chip replaces with the whole sensor.
        size_t from = bus.eventCount();
        // Starting from a subframe makes the reset visible. Without it the frame would already be
        // the whole sensor in the second case, and a module that left it alone would pass.
        bus.numbers(kCamera, "CCD_FRAME", {{"LEFT", 10}, {"TOP", 20}, {"WIDTH", 100}, {"HEIGHT", 50}});
        ASSERT_TRUE(bus.waitForState(kCamera, "CCD_FRAME", VELNOR_STATE_OK, from));
        ASSERT_EQ(bus.current(kCamera, "CCD_FRAME")->value("WIDTH"), 100);

        from = bus.eventCount();
        bus.numbers(kCamera, "SIMULATOR_CHIP", c.write);
        ASSERT_TRUE(bus.waitForState(kCamera, "SIMULATOR_CHIP", VELNOR_STATE_OK, from));
        // This is a copy, so its sequence number and values stay those of this answer while later
        // writes change the property.
        const Snapshot chip = *bus.current(kCamera, "SIMULATOR_CHIP");
        EXPECT_EQ(chip.values, (std::map<std::string, double>{
                                       {"WIDTH", c.width}, {"HEIGHT", c.height}, {"PIXEL_SIZE", c.pixelSizeUm}}));
        for (const auto &[item, value] : c.write)
            EXPECT_EQ(chip.target(item), value) << item;

        const auto info = bus.history(kCamera, "CCD_INFO", from);
        // One update, with a lower sequence number than the chip's ok: a client that waits for
        // that ok can read the new sensor at once and is not told of it twice.
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].kind, Snapshot::Update);
        EXPECT_LT(info[0].seq, chip.seq);
        EXPECT_EQ(info[0].value("WIDTH"), c.width);
        EXPECT_EQ(info[0].value("HEIGHT"), c.height);
        for (const char *item : {"PIXEL_SIZE", "PIXEL_WIDTH", "PIXEL_HEIGHT"})
            EXPECT_DOUBLE_EQ(info[0].value(item), c.pixelSizeUm) << item;

        // The kinds of the events are compared as a list, so their number and order count too. A
        // change of ranges has to be one deletion followed by one definition, and a change of
        // pixel size alone a single update.
        std::vector<Snapshot::Kind> kinds;
        for (const Snapshot &s : bus.history(kCamera, "CCD_FRAME", from)) {
            EXPECT_LT(s.seq, chip.seq);
            kinds.push_back(s.kind);
        }
        const std::vector<Snapshot::Kind> redefined = {Snapshot::Delete, Snapshot::Define};
        EXPECT_EQ(kinds, c.rangesChange ? redefined : std::vector<Snapshot::Kind>{Snapshot::Update});
        const Snapshot *frame = bus.current(kCamera, "CCD_FRAME");
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->values,
                  (std::map<std::string, double>{{"LEFT", 0}, {"TOP", 0}, {"WIDTH", c.width}, {"HEIGHT", c.height}}));
        EXPECT_EQ(frame->ranges.at("LEFT").max, c.width - 1);
        EXPECT_EQ(frame->ranges.at("TOP").max, c.height - 1);
        EXPECT_EQ(frame->ranges.at("WIDTH").max, c.width);
        EXPECT_EQ(frame->ranges.at("HEIGHT").max, c.height);

        ASSERT_TRUE(expose(bus, kCamera, 0.01));
        const FitsImage fits = lastFits(bus, kCamera);
        EXPECT_EQ(fits.width, c.width);
        EXPECT_EQ(fits.height, c.height);
        // XPIXSZ has the pixel size in micrometres, the unit of "PIXEL_SIZE", so the frame's
        // header must follow the chip as well as its dimensions.
        EXPECT_DOUBLE_EQ(std::stod(fits.keys.at("XPIXSZ")), c.pixelSizeUm);

        // The subframe's limits are the new sensor's.
        from = bus.eventCount();
        // LEFT is 8 columns short of the right edge, so a width of 100 is cut to 8. On the chip of
        // 640 that is LEFT 632 and columns 632 to 639. A limit left over from the larger sensor
        // would let the 100 through.
        bus.numbers(kCamera, "CCD_FRAME", {{"LEFT", c.width - 8}, {"TOP", 0}, {"WIDTH", 100}, {"HEIGHT", 100}});
        ASSERT_TRUE(bus.waitForState(kCamera, "CCD_FRAME", VELNOR_STATE_OK, from));
        EXPECT_EQ(bus.current(kCamera, "CCD_FRAME")->value("WIDTH"), 8);
    }

    // Written while disconnected, the chip is the sensor the connect defines.
    bus.switchOn(kCamera, "CONNECTION", "DISCONNECTED");
    // The write must not reach a camera that is still connected, or it would test the same path as
    // the cases above. "CCD_INFO" goes with the disconnect, so its absence is the signal.
    ASSERT_TRUE(bus.waitFor([](const BusClient &b) { return !b.has(kCamera, "CCD_INFO"); }));
    const size_t written = bus.eventCount();
    bus.numbers(kCamera, "SIMULATOR_CHIP", {{"WIDTH", 320}, {"HEIGHT", 240}});
    ASSERT_TRUE(bus.waitForState(kCamera, "SIMULATOR_CHIP", VELNOR_STATE_OK, written));
    ASSERT_TRUE(bus.connect(kCamera, "CCD_FRAME"));
    EXPECT_EQ(bus.current(kCamera, "CCD_INFO")->value("WIDTH"), 320);
    EXPECT_EQ(bus.current(kCamera, "CCD_FRAME")->value("HEIGHT"), 240);
    EXPECT_EQ(bus.current(kCamera, "CCD_FRAME")->ranges.at("LEFT").max, 319);
}

// A chip write is refused, with the reason, while a frame is being taken or for values that are
// no sensor; the sensor stays as it was.
TEST(Simulators, ChipWritesAreRefusedDuringAnExposureAndOutsideTheLimits)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kGuideCamera, "CCD_EXPOSURE"));
    // What the camera is doing when the chip is written. With None the write is refused for its
    // values alone, so the two reasons for a refusal are tested apart.
    enum Activity { None, Exposure, Streaming };
    struct Case
    {
        const char *what;
        Activity activity;
        std::vector<std::pair<std::string, double>> write;
    };
    // The first two writes have acceptable values and fail because of the activity. The others are
    // each wrong in one way. Not-a-number has its own case because it compares false with both
    // limits, so a plain test for "below the minimum or above the maximum" would accept it.
    const Case cases[] = {
            {"during an exposure", Exposure, {{"WIDTH", 640}}},
            {"while streaming", Streaming, {{"HEIGHT", 480}}},
            {"a width of 0", None, {{"WIDTH", 0}}},
            {"a height beyond the limit", None, {{"HEIGHT", 1e6}}},
            {"a fraction of a pixel", None, {{"WIDTH", 640.5}}},
            {"no pixel size", None, {{"PIXEL_SIZE", 0}}},
            {"an unknown item", None, {{"DEPTH", 16}}},
            {"not a number", None, {{"WIDTH", std::numeric_limits<double>::quiet_NaN()}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t from = bus.eventCount();
        if (c.activity == Exposure) {
            // An exposure of 30 s is still running when the chip is written, however slow the
            // machine. The stream below has the same exposure time and no end.
            bus.numbers(kGuideCamera, "CCD_EXPOSURE", {{"EXPOSURE", 30}});
            ASSERT_TRUE(bus.waitForState(kGuideCamera, "CCD_EXPOSURE", VELNOR_STATE_BUSY, from));
        } else if (c.activity == Streaming) {
            bus.numbers(kGuideCamera, "CCD_STREAMING", {{"EXPOSURE", 30}, {"COUNT", -1}});
            ASSERT_TRUE(bus.waitForState(kGuideCamera, "CCD_STREAMING", VELNOR_STATE_BUSY, from));
        }
        // A new mark after the activity has started, so that the events checked below are those of
        // the chip write.
        from = bus.eventCount();
        bus.numbers(kGuideCamera, "SIMULATOR_CHIP", c.write);
        ASSERT_TRUE(bus.waitForState(kGuideCamera, "SIMULATOR_CHIP", VELNOR_STATE_ALERT, from));
        const Snapshot *chip = bus.current(kGuideCamera, "SIMULATOR_CHIP");
        EXPECT_FALSE(chip->message.empty());
        // Each refused write must leave all three values at the defaults, also the items it did
        // not name. Since no case changes the sensor, the same numbers hold for all of them.
        EXPECT_EQ(chip->values,
                  (std::map<std::string, double>{{"WIDTH", 1280}, {"HEIGHT", 960}, {"PIXEL_SIZE", 3.75}}));
        // Not even an update with the old values may be sent, as clients take one to mean that the
        // sensor was replaced.
        EXPECT_TRUE(bus.history(kGuideCamera, "CCD_INFO", from).empty());
        EXPECT_TRUE(bus.history(kGuideCamera, "CCD_FRAME", from).empty());
        if (c.activity != None) {
            from = bus.eventCount();
            // The next case needs an idle camera. The abort property's own ok is waited for
            // because it serves both activities, while an aborted exposure ends in alert and an
            // aborted stream in ok.
            bus.switchOn(kGuideCamera, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE");
            ASSERT_TRUE(bus.waitForState(kGuideCamera, "CCD_ABORT_EXPOSURE", VELNOR_STATE_OK, from));
        }
    }
}

TEST(Simulators, StreamingDeliversCountFramesAndASerVideo)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kGuideCamera, "CCD_STREAMING"));
    bus.enableBlobs(kGuideCamera);
    bus.numbers(kGuideCamera, "CCD_FRAME", {{"LEFT", 0}, {"TOP", 0}, {"WIDTH", 160}, {"HEIGHT", 120}});
    bus.switchOn(kGuideCamera, "CCD_IMAGE_FORMAT", "RAW_SER");
    // The format must be in force before the stream starts, so the switch is waited for rather
    // than only sent.
    ASSERT_TRUE(bus.waitFor(
            [](const BusClient &b) { return b.current(kGuideCamera, "CCD_IMAGE_FORMAT")->switches.at("RAW_SER"); }));
    const size_t from = bus.eventCount();
    bus.numbers(kGuideCamera, "CCD_STREAMING", {{"EXPOSURE", 0.05}, {"COUNT", 3}});
    ASSERT_TRUE(bus.waitForState(kGuideCamera, "CCD_STREAMING", VELNOR_STATE_OK, from));
    const auto images = bus.history(kGuideCamera, "CCD_IMAGE", from);
    // Three frames and then one recording that holds them all, so the video is the fourth and last
    // delivery.
    ASSERT_EQ(images.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(images[i].blobFormat, ".raw");
        EXPECT_EQ(std::string(images[i].blob.begin(), images[i].blob.begin() + 4), "RAW2");
        EXPECT_TRUE(images[i].stream); // a remote client that falls behind may skip these
    }
    EXPECT_EQ(images[3].blobFormat, ".ser");
    EXPECT_FALSE(images[3].stream); // the recording is kept whole
    // A SER header takes 178 bytes, so a longer blob has something after it. Its frame count is a
    // little-endian 32-bit number at offset 38, whose lowest byte is 3 for three frames.
    ASSERT_GT(images[3].blob.size(), 178u);
    EXPECT_EQ(images[3].blob[38], 3); // frames
    EXPECT_EQ(bus.history(kGuideCamera, "CCD_STREAMING", from).front().state, VELNOR_STATE_BUSY);

    // An endless stream runs until it is aborted.
    const size_t streaming = bus.eventCount();
    bus.numbers(kGuideCamera, "CCD_STREAMING", {{"EXPOSURE", 0.01}, {"COUNT", -1}});
    // Two frames show that the stream goes on after the first, and the abort then meets it
    // running.
    ASSERT_TRUE(bus.waitFor(
            [&](const BusClient &b) { return b.history(kGuideCamera, "CCD_IMAGE", streaming).size() >= 2; }));
    const size_t stopping = bus.eventCount();
    bus.switchOn(kGuideCamera, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE");
    // An aborted stream ends ok, unlike an aborted exposure: an endless stream has no other way to
    // finish.
    EXPECT_TRUE(bus.waitForState(kGuideCamera, "CCD_STREAMING", VELNOR_STATE_OK, stopping));
}

TEST(Simulators, CoolerReachesItsSetPoint)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kCamera, "CCD_TEMPERATURE"));
    const double now = bus.current(kCamera, "CCD_TEMPERATURE")->value("TEMPERATURE");
    const size_t from = bus.eventCount();
    // The set point is relative to the present temperature, so the cooler has only 1.5 °C to go
    // wherever it starts.
    bus.numbers(kCamera, "CCD_TEMPERATURE", {{"TEMPERATURE", now - 1.5}});
    ASSERT_TRUE(bus.waitForState(kCamera, "CCD_TEMPERATURE", VELNOR_STATE_BUSY, from));
    // The test never switches the cooler on. Writing a temperature has to do that itself.
    EXPECT_TRUE(bus.current(kCamera, "CCD_COOLER")->switches.at("ON"));
    ASSERT_TRUE(bus.waitForState(kCamera, "CCD_TEMPERATURE", VELNOR_STATE_OK, from));
    const Snapshot *temperature = bus.current(kCamera, "CCD_TEMPERATURE");
    EXPECT_NEAR(temperature->value("TEMPERATURE"), now - 1.5, 0.51); // "within 0.5 °C", shown to 0.01
    EXPECT_DOUBLE_EQ(temperature->target("TEMPERATURE"), now - 1.5);
    EXPECT_GT(bus.current(kCamera, "CCD_COOLER_POWER")->value("POWER"), 0);
}

TEST(Simulators, WheelTurnsSlotBySlotTheShorterWay)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kWheel, "WHEEL_SLOT"));
    struct Case
    {
        int target;
        std::vector<int> passed;
    };
    // The second case starts where the first ended, at slot 3. Going up to 7 would take four turns
    // (4, 5, 6, 7), going down takes three (2, 1, 7), since 7 is next to 1. The list of slots
    // passed tells the two ways apart, which the final slot could not.
    const Case cases[] = {{3, {2, 3}}, {7, {2, 1, 7}}};
    for (const Case &c : cases) {
        const size_t from = bus.eventCount();
        bus.numbers(kWheel, "WHEEL_SLOT", {{"SLOT", double(c.target)}});
        ASSERT_TRUE(bus.waitForState(kWheel, "WHEEL_SLOT", VELNOR_STATE_OK, from));
        std::vector<int> passed;
        // Several events can report the same slot, for instance the last step and the ok, so
        // repeats in a row are folded into one. For the first case 1, 2, 3 remains.
        for (const Snapshot &s : bus.history(kWheel, "WHEEL_SLOT", from))
            if (passed.empty() || passed.back() != int(s.value("SLOT")))
                passed.push_back(int(s.value("SLOT")));
        // The first event still shows the slot the wheel is leaving. There is at least one entry
        // to erase, because the wait above has seen an ok in this same history.
        passed.erase(passed.begin()); // where it started
        EXPECT_EQ(passed, c.passed) << c.target;
    }
    bus.text(kWheel, "WHEEL_SLOT_NAME", "SLOT_NAME_7", "Dark");
    EXPECT_TRUE(bus.waitFor([](const BusClient &b) {
        return b.current(kWheel, "WHEEL_SLOT_NAME")->texts.at("SLOT_NAME_7") == "Dark";
    }));
}

TEST(Simulators, FocuserMovesAbortsStopsAtItsLimitAndCanDropAbortAndBacklash)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kFocuser, "FOCUSER_STEPS"));
    const double start = bus.current(kFocuser, "FOCUSER_POSITION")->value("POSITION");
    bus.numbers(kFocuser, "FOCUSER_SPEED", {{"SPEED", 10}});
    bus.switchOn(kFocuser, "FOCUSER_DIRECTION", "MOVE_OUTWARD");
    const size_t outward = bus.eventCount();
    bus.numbers(kFocuser, "FOCUSER_STEPS", {{"STEPS", 1500}});
    ASSERT_TRUE(bus.waitForState(kFocuser, "FOCUSER_STEPS", VELNOR_STATE_OK, outward));
    // "STEPS" is a distance and the direction switch gives its sign, so the position ends at
    // exactly start + 1500.
    EXPECT_EQ(bus.current(kFocuser, "FOCUSER_POSITION")->value("POSITION"), start + 1500);

    // Endless move inward, aborted: alert, position in between.
    bus.switchOn(kFocuser, "FOCUSER_DIRECTION", "MOVE_INWARD");
    const size_t from = bus.eventCount();
    // A long move, so that there is time to abort it on the way.
    bus.numbers(kFocuser, "FOCUSER_STEPS", {{"STEPS", 65535}});
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
        return b.history(kFocuser, "FOCUSER_POSITION", from).size() >= 3; // busy, then it moved
    }));
    const size_t aborting = bus.eventCount();
    bus.switchOn(kFocuser, "FOCUSER_ABORT_MOTION", "ABORT_MOTION");
    ASSERT_TRUE(bus.waitForState(kFocuser, "FOCUSER_STEPS", VELNOR_STATE_ALERT, aborting));
    const double stopped = bus.current(kFocuser, "FOCUSER_POSITION")->value("POSITION");
    EXPECT_LT(stopped, start + 1500);
    EXPECT_GT(stopped, 0);

    // Endless move outward runs into the limit.
    bus.switchOn(kFocuser, "FOCUSER_DIRECTION", "MOVE_OUTWARD");
    const size_t toLimit = bus.eventCount();
    // 65535 steps reach the limit of 100000 from any position above 34465. The aborted move has
    // gone only a little way in, so the focuser is well above that.
    bus.numbers(kFocuser, "FOCUSER_STEPS", {{"STEPS", 65535}});
    ASSERT_TRUE(bus.waitForState(kFocuser, "FOCUSER_STEPS", VELNOR_STATE_ALERT, toLimit));
    // The move ends in alert because it could not go its full distance, yet the position reported
    // is the limit itself and not the target.
    EXPECT_EQ(bus.current(kFocuser, "FOCUSER_POSITION")->value("POSITION"), 100000);

    // BASIC stands for a focuser that can neither abort nor compensate backlash, so both
    // properties have to disappear while it stays connected. FULL has to bring them back.
    bus.switchOn(kFocuser, "SIMULATOR_FOCUSER", "BASIC");
    EXPECT_TRUE(bus.waitFor([](const BusClient &b) {
        return !b.has(kFocuser, "FOCUSER_ABORT_MOTION") && !b.has(kFocuser, "FOCUSER_BACKLASH");
    }));
    bus.switchOn(kFocuser, "SIMULATOR_FOCUSER", "FULL");
    EXPECT_TRUE(bus.waitFor([](const BusClient &b) {
        return b.has(kFocuser, "FOCUSER_ABORT_MOTION") && b.has(kFocuser, "FOCUSER_BACKLASH");
    }));
}

// A focuser that takes up its backlash itself keeps the drawtube where it reports, whichever way
// its first move after power-up goes; one that leaves it to the client lags by up to the backlash
// after a reversal.
TEST(Simulators, TheFocusersDrawtubeIsWhereItReportsFromAnyFirstMove)
{
    struct Case
    {
        const char *name;
        double firstMove, secondMove; // relative to the power-up position
        bool basic;
        double lag; // reported position minus drawtube after the second move
    };
    // Moves count from the power-up position, not from each other: −300 then +200 travels 500
    // steps. Without backlash handling the drawtube trails by 25 after an outward move, so +300,
    // +400 ends at +375. The first outward move already loses those 25, and the second, going the
    // same way, loses nothing more.
    const Case cases[] = {
            {"outward first", +300, -200, false, 0},
            {"inward first", -300, +200, false, 0},
            {"outward first, no backlash handling", +300, +400, true, 25},
            {"inward then outward, no backlash handling", -300, +200, true, 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The module is loaded anew for each case because the first move after power-up is what is
        // being tested. A focuser kept from the case before would already have its gear engaged
        // one way.
        LoadedModule module("velnor_ccd_simulator");
        BusClient bus;
        ASSERT_TRUE(bus.connect(kFocuser, "SIMULATOR_TRUTH"));
        if (c.basic) {
            bus.switchOn(kFocuser, "SIMULATOR_FOCUSER", "BASIC");
            ASSERT_TRUE(bus.waitFor([](const BusClient &b) { return !b.has(kFocuser, "FOCUSER_BACKLASH"); }));
        }
        bus.numbers(kFocuser, "FOCUSER_SPEED", {{"SPEED", 10}});
        const double start = bus.current(kFocuser, "FOCUSER_POSITION")->value("POSITION");
        for (double move : {c.firstMove, c.secondMove}) {
            const size_t from = bus.eventCount();
            bus.numbers(kFocuser, "FOCUSER_POSITION", {{"POSITION", start + move}});
            ASSERT_TRUE(bus.waitForState(kFocuser, "FOCUSER_POSITION", VELNOR_STATE_OK, from));
            // A focuser that takes up its own backlash has to be right after the first move too.
            // For a basic one the table gives the lag only after the second move, which is checked
            // below.
            if (!c.basic) {
                // The truth is waited for rather than read once, since its update may arrive after
                // the position has turned ok. The comparison is exact because the moves are whole
                // steps.
                EXPECT_TRUE(bus.waitFor([&](const BusClient &b) {
                    return b.current(kFocuser, "SIMULATOR_TRUTH")->value("DRAWTUBE") == start + move;
                })) << "after the move to "
                    << move << " the drawtube is at "
                    << bus.current(kFocuser, "SIMULATOR_TRUTH")->value("DRAWTUBE") - start;
            }
        }
        EXPECT_TRUE(bus.waitFor([&](const BusClient &b) {
            return b.current(kFocuser, "SIMULATOR_TRUTH")->value("DRAWTUBE") == start + c.secondMove - c.lag;
        })) << "the drawtube is at "
            << bus.current(kFocuser, "SIMULATOR_TRUTH")->value("DRAWTUBE") - start;
    }
}

// Stars are smallest at best focus, which the focuser's temperature gives.
TEST(Simulators, StarsAreSharpestAtBestFocus)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    for (const char *device : {kCamera, kFocuser, kGuidePort})
        ASSERT_TRUE(bus.connect(device, "INFO"));
    // "INFO" is there before a connect, so connecting with it says nothing about the properties
    // that come with the connection. This wait makes sure that those used below are defined.
    ASSERT_TRUE(bus.waitFor([](const BusClient &b) {
        return b.has(kFocuser, "FOCUSER_TEMPERATURE") && b.has(kGuidePort, "SIMULATOR_MOUNT");
    }));
    // With periodic error, drift and jitter at 0 the star stays at one place from frame to frame
    // and is not smeared by motion, so its size depends on focus.
    bus.numbers(kGuidePort, "SIMULATOR_MOUNT", {{"PE_AMPLITUDE", 0}, {"DRIFT_RA", 0}, {"DRIFT_DEC", 0}, {"JITTER", 0}});
    bus.enableBlobs(kCamera);
    useWindow(bus);
    bus.numbers(kCamera, "CCD_GAIN", {{"GAIN", 0}});
    bus.numbers(kFocuser, "FOCUSER_SPEED", {{"SPEED", 10}});
    const double temperature = bus.current(kFocuser, "FOCUSER_TEMPERATURE")->value("TEMPERATURE");
    // Best focus is 50000 at 20 °C and moves 6 steps per °C, so at 15 °C it would be 50000 − 30 =
    // 49970. It is rounded because the focuser is sent to whole steps.
    const double best = std::round(50000 + 6.0 * (temperature - 20.0));
    double hfdAt[3] = {};
    std::pair<double, double> star;
    int index = 0;
    // Every position is reached moving outward, so the drawtube's backlash is taken up alike.
    for (double offset : {0.0, 150.0, 400.0}) {
        const size_t below = bus.eventCount();
        // The focuser first goes to 200 steps below the wanted position and then outward to it.
        // For the offset of 150 it comes from best, goes in to best − 50 and out again to best +
        // 150, so the last 200 steps go outward each time.
        bus.numbers(kFocuser, "FOCUSER_POSITION", {{"POSITION", best + offset - 200}});
        ASSERT_TRUE(bus.waitForState(kFocuser, "FOCUSER_POSITION", VELNOR_STATE_OK, below));
        // Both moves end in ok on the same property, so the second one needs its own mark or the
        // first one's ok would end its wait.
        const size_t reached = bus.eventCount();
        bus.numbers(kFocuser, "FOCUSER_POSITION", {{"POSITION", best + offset}});
        ASSERT_TRUE(bus.waitForState(kFocuser, "FOCUSER_POSITION", VELNOR_STATE_OK, reached));
        ASSERT_TRUE(expose(bus, kCamera, 1));
        const FitsImage fits = lastFits(bus, kCamera);
        ASSERT_EQ(fits.width, kWindowWidth);
        // The star is chosen in the sharp first frame and the same place is measured in all three.
        // Choosing again in a blurred frame could pick another star, and the sizes would not be
        // comparable.
        if (index == 0)
            star = brightestStar(fits.pixels, fits.width, fits.height);
        double fwhm = 0, peak = 0;
        // The function returns 0 when it has measured. The index moves on within the call, and
        // ASSERT_EQ evaluates its arguments once, so the three results fill hfdAt in the order of
        // the offsets.
        ASSERT_EQ(velnor_selection_psf(VELNOR_RAW_MONO16, fits.pixels.data(), star.first, star.second, 6, fits.width,
                                       fits.height, &fwhm, &hfdAt[index++], &peak),
                  0);
    }
    EXPECT_LT(hfdAt[0], hfdAt[1]);
    EXPECT_LT(hfdAt[1], hfdAt[2]);
}

// A guide pulse moves the guide camera's stars by pulse × rate × 15″/s over the pixel scale,
// turned by the guide camera's angle of 30°.
TEST(Simulators, GuidePulsesMoveTheGuideStarByTheExpectedPixels)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kGuideCamera, "CCD_EXPOSURE"));
    ASSERT_TRUE(bus.connect(kGuidePort, "SIMULATOR_MOUNT"));
    bus.numbers(kGuidePort, "SIMULATOR_MOUNT", {{"PE_AMPLITUDE", 0}, {"DRIFT_RA", 0}, {"DRIFT_DEC", 0}, {"JITTER", 0}});
    bus.numbers(kGuidePort, "GUIDER_RATE", {{"RATE", 50}, {"DEC_RATE", 50}});
    bus.enableBlobs(kGuideCamera);
    ASSERT_TRUE(expose(bus, kGuideCamera, 0.5));
    const FitsImage before = lastFits(bus, kGuideCamera);
    ASSERT_EQ(before.width, 1280);
    const auto guess = brightestStar(before.pixels, before.width, before.height);
    // The box sum finds the star only to a whole pixel, too coarse for the 0.15 pixel allowed
    // below, so its position is measured from there.
    const auto m0 = simtest::measureStar(before.pixels, before.width, before.height, guess.first, guess.second, 6);

    const size_t from = bus.eventCount();
    bus.numbers(kGuidePort, "GUIDER_GUIDE_RA", {{"EAST", 0}, {"WEST", 2000}});
    // The ok comes at the end of the pulse, so the exposure after it sees the whole move and not a
    // star in motion.
    ASSERT_TRUE(bus.waitForState(kGuidePort, "GUIDER_GUIDE_RA", VELNOR_STATE_OK, from));
    const auto pulse = bus.history(kGuidePort, "GUIDER_GUIDE_RA", from);
    EXPECT_EQ(pulse.front().state, VELNOR_STATE_BUSY);
    EXPECT_EQ(pulse.back().value("WEST"), 0);
    ASSERT_TRUE(expose(bus, kGuideCamera, 0.5));
    const FitsImage after = lastFits(bus, kGuideCamera);

    // 206264.806 is the number of arcseconds in a radian, 3.75e-6 the pixel in metres and 0.2 the
    // focal length in metres: about 3.867″ per pixel.
    const double scale = 206264.806 * 3.75e-6 / 0.2; // arcseconds per pixel
    const double east = -2.0 * 0.5 * 15.0;           // west 2 s at half the sidereal rate
    const double angle = 30 * 3.141592653589793 / 180;
    // The move of −15″ is turned by 30° and divided by the scale: dx = −15 × 0.866 / 3.867 ≈ −3.36
    // and dy = 15 × 0.5 / 3.867 ≈ 1.94. The minus sign in dy is there because y is counted down
    // the frame's rows.
    const double dx = east * std::cos(angle) / scale;
    const double dy = -east * std::sin(angle) / scale;
    // The measurement starts where the star should now be, so it does not depend on finding the
    // same star again in the whole frame.
    const auto m1 = simtest::measureStar(after.pixels, after.width, after.height, m0.x + dx, m0.y + dy, 6);
    EXPECT_NEAR(m1.x - m0.x, dx, 0.15);
    EXPECT_NEAR(m1.y - m0.y, dy, 0.15);
}

TEST(Simulators, DslrTakesNativePicturesAtItsShutterSpeedAndReadsHostTime)
{
    LoadedModule module("velnor_dslr_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kDslr, "DSLR_SHUTTER"));
    bus.enableBlobs(kDslr);
    EXPECT_EQ(bus.current(kDslr, "CCD_LENS")->value("FOCAL_LENGTH"), 0); // the body does not know its lens
    EXPECT_FALSE(bus.has(kDslr, "CCD_FRAME"));
    bus.switchOn(kDslr, "DSLR_SHUTTER", "SHUTTER_1_4");
    ASSERT_TRUE(bus.waitFor(
            [](const BusClient &b) { return b.current(kDslr, "DSLR_SHUTTER")->switches.at("SHUTTER_1_4"); }));
    const size_t from = bus.eventCount();
    // The written 30 s do not count while the shutter switch is at a fixed speed. The target
    // reported is 0.25, and the test would take half a minute if the written time were used.
    ASSERT_TRUE(expose(bus, kDslr, 30)); // the shutter decides: 1/4 s
    EXPECT_DOUBLE_EQ(bus.history(kDslr, "CCD_EXPOSURE", from).front().target("EXPOSURE"), 0.25);
    const Snapshot *image = bus.current(kDslr, "CCD_IMAGE");
    EXPECT_EQ(image->blobFormat, ".jpeg");
    const QImage picture = QImage::fromData(image->blob.data(), int(image->blob.size()), "JPEG");
    EXPECT_EQ(picture.size(), QSize(5184, 3456));
    // A colour picture is expected, so a grey rendering of the right size would fail here.
    EXPECT_FALSE(picture.isGrayscale());

    // The zoomed live view delivers the body's RGB preview of the middle fifth as "RAW3".
    bus.switchOn(kDslr, "CCD_IMAGE_FORMAT", "RAW");
    bus.switchOn(kDslr, "DSLR_ZOOM_PREVIEW", "ON");
    const size_t streaming = bus.eventCount();
    bus.numbers(kDslr, "CCD_STREAMING", {{"EXPOSURE", 0.01}, {"COUNT", 1}});
    ASSERT_TRUE(bus.waitForState(kDslr, "CCD_STREAMING", VELNOR_STATE_OK, streaming));
    const auto previews = bus.history(kDslr, "CCD_IMAGE", streaming);
    ASSERT_EQ(previews.size(), 1u);
    const std::vector<uint8_t> &raw = previews[0].blob;
    ASSERT_GT(raw.size(), 12u);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "RAW3");
    // Width and height are read with the low byte first. A fifth of 5184 × 3456 is 1036.8 × 691.2,
    // and the expected 1036 × 690 is the next even number below each.
    EXPECT_EQ(raw[4] | raw[5] << 8, 1036);
    EXPECT_EQ(raw[8] | raw[9] << 8, 690);

    struct Case
    {
        const char *time;
        velnor_property_state state;
    };
    // The second time is well formed but names 30 February, the third has a space for the T and no
    // offset from UTC. Both must be refused, while offsets east and west of UTC are taken.
    const Case cases[] = {{"2024-03-05T21:07:09+0100", VELNOR_STATE_OK},
                          {"2024-02-30T21:07:09+0100", VELNOR_STATE_ALERT},
                          {"2024-03-05 21:07:09", VELNOR_STATE_ALERT},
                          {"2024-03-05T21:07:09-0530", VELNOR_STATE_OK}};
    for (const Case &c : cases) {
        const size_t written = bus.eventCount();
        bus.text(kDslr, "HOST_TIME", "TIME", c.time);
        EXPECT_TRUE(bus.waitForState(kDslr, "HOST_TIME", c.state, written)) << c.time;
    }
}

TEST(Simulators, AuxiliaryShutterTimesAnExposure)
{
    LoadedModule module("velnor_shutter_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kShutter, "CCD_EXPOSURE"));
    const size_t from = bus.eventCount();
    bus.numbers(kShutter, "CCD_EXPOSURE", {{"EXPOSURE", 0.7}});
    ASSERT_TRUE(bus.waitForState(kShutter, "CCD_EXPOSURE", VELNOR_STATE_OK, from));
    const auto history = bus.history(kShutter, "CCD_EXPOSURE", from);
    EXPECT_EQ(history.front().state, VELNOR_STATE_BUSY);
    // The shutter delivers no image, so its countdown is all that a client can follow.
    EXPECT_GE(history.size(), 3u); // busy, time left, ok
    EXPECT_EQ(history.back().value("EXPOSURE"), 0);
}

// Every kind of device: a connect is busy for a moment, fails under "FAIL_CONNECT" and succeeds
// after it; "SIMULATOR_FAULTS" is there before the first connect and stays across a disconnect.
TEST(Simulators, DevicesConnectAfterAMomentFailUnderFailConnectAndKeepTheirFaults)
{
    const std::vector<const char *> cameraFaults(std::begin(kFaultItems), std::end(kFaultItems));
    const std::vector<const char *> connectOnly = {"FAIL_CONNECT"};
    struct Case
    {
        const char *module, *device;
        const char *shown; // a property that comes with the connect
        std::vector<const char *> faults;
    };
    // For each device the table names a property that comes with the connect, and the faults it
    // offers. Cameras have all six, the guide port two, and the others can only fail to connect.
    const Case cases[] = {{"velnor_ccd_simulator", kCamera, "CCD_EXPOSURE", cameraFaults},
                          {"velnor_dslr_simulator", kDslr, "CCD_EXPOSURE", cameraFaults},
                          {"velnor_ccd_simulator", kWheel, "WHEEL_SLOT", connectOnly},
                          {"velnor_ccd_simulator", kFocuser, "FOCUSER_POSITION", connectOnly},
                          {"velnor_shutter_simulator", kShutter, "CCD_EXPOSURE", connectOnly},
                          {"velnor_ccd_simulator", kGuidePort, "GUIDER_GUIDE_RA", {"FAIL_NEXT", "FAIL_CONNECT"}}};
    BusClient bus;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        // Gone with the module of the case before, so that what follows is this load's.
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return !b.has(c.device, "INFO"); }));
        LoadedModule module(c.module);
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return b.has(c.device, "SIMULATOR_FAULTS"); }));
        const Snapshot *faults = bus.current(c.device, "SIMULATOR_FAULTS");
        EXPECT_EQ(faults->perm, VELNOR_PERM_RW);
        // With the loop below this shows that the items are exactly those listed: the same number,
        // and each listed one present.
        EXPECT_EQ(faults->ranges.size(), c.faults.size());
        for (const char *item : c.faults) {
            ASSERT_TRUE(faults->ranges.count(item)) << item;
            EXPECT_EQ(faults->value(item), 0) << item;
            EXPECT_EQ(faults->ranges.at(item).min, 0) << item;
            EXPECT_GE(faults->ranges.at(item).max, 100) << item;
            EXPECT_EQ(faults->ranges.at(item).step, 1) << item;
        }
        EXPECT_FALSE(bus.has(c.device, c.shown));

        // Refused: not a whole number, out of range, unknown. Nothing changes.
        for (const auto &[item, count] : std::vector<std::pair<std::string, double>>{
                     {"FAIL_CONNECT", 1.5}, {"FAIL_CONNECT", -1}, {"FAIL_CONNECT", 1e7}, {"NO_SUCH_FAULT", 1}}) {
            // Each refused write gets its own mark, since the alert left by the one before would
            // otherwise answer for it.
            const size_t written = bus.eventCount();
            bus.numbers(c.device, "SIMULATOR_FAULTS", {{item, count}});
            ASSERT_TRUE(bus.waitForState(c.device, "SIMULATOR_FAULTS", VELNOR_STATE_ALERT, written)) << item;
            EXPECT_FALSE(bus.current(c.device, "SIMULATOR_FAULTS")->message.empty()) << item;
            for (const char *fault : c.faults)
                EXPECT_EQ(bus.current(c.device, "SIMULATOR_FAULTS")->value(fault), 0) << item;
        }

        // The next connect fails: busy with "CONNECTED" on, then alert with "DISCONNECTED" on and
        // a reason; the counter is used up.
        size_t from = bus.eventCount();
        bus.numbers(c.device, "SIMULATOR_FAULTS", {{"FAIL_CONNECT", 1}});
        ASSERT_TRUE(bus.waitForState(c.device, "SIMULATOR_FAULTS", VELNOR_STATE_OK, from));
        bus.switchOn(c.device, "CONNECTION", "CONNECTED");
        ASSERT_TRUE(bus.waitForState(c.device, "CONNECTION", VELNOR_STATE_ALERT, from));
        auto connection = bus.history(c.device, "CONNECTION", from);
        // Exactly two events, a busy and an alert, counted from before the fault was set. Any
        // connection state in between would show up here.
        ASSERT_EQ(connection.size(), 2u);
        EXPECT_EQ(connection[0].state, VELNOR_STATE_BUSY);
        EXPECT_TRUE(switchIsOn(&connection[0], "CONNECTED"));
        EXPECT_TRUE(switchIsOn(&connection[1], "DISCONNECTED"));
        EXPECT_FALSE(connection[1].message.empty());
        EXPECT_FALSE(bus.has(c.device, c.shown));
        EXPECT_EQ(bus.current(c.device, "SIMULATOR_FAULTS")->value("FAIL_CONNECT"), 0);
        // The value is what is left and the target is what was written, so after the one failure
        // they read 0 and 1.
        EXPECT_EQ(bus.current(c.device, "SIMULATOR_FAULTS")->target("FAIL_CONNECT"), 1);

        // The next one succeeds: busy, then ok once the device's properties are defined.
        from = bus.eventCount();
        bus.switchOn(c.device, "CONNECTION", "CONNECTED");
        ASSERT_TRUE(bus.waitForState(c.device, "CONNECTION", VELNOR_STATE_OK, from));
        connection = bus.history(c.device, "CONNECTION", from);
        ASSERT_EQ(connection.size(), 2u);
        EXPECT_EQ(connection[0].state, VELNOR_STATE_BUSY);
        EXPECT_TRUE(switchIsOn(&connection[0], "CONNECTED"));
        EXPECT_TRUE(switchIsOn(&connection[1], "CONNECTED"));
        // The property's definition must come before the connection's ok, so that a client which
        // waits for the ok finds the device complete. A definition that never came gives npos and
        // fails the comparison.
        const size_t defined =
                firstEvent(bus, c.device, c.shown, from, [](const Snapshot &s) { return s.kind == Snapshot::Define; });
        EXPECT_LT(defined, connection[1].seq);

        // A disconnect takes what came with the connect, never the faults, which still take writes.
        from = bus.eventCount();
        bus.switchOn(c.device, "CONNECTION", "DISCONNECTED");
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return !b.has(c.device, c.shown); }));
        const size_t written = bus.eventCount();
        // Written after the disconnect, to show that faults can be prepared for the next connect.
        // The count is never used up here, because the module is unloaded at the end of the case.
        bus.numbers(c.device, "SIMULATOR_FAULTS", {{c.faults.front(), 2}});
        ASSERT_TRUE(bus.waitForState(c.device, "SIMULATOR_FAULTS", VELNOR_STATE_OK, written));
        EXPECT_EQ(bus.current(c.device, "SIMULATOR_FAULTS")->value(c.faults.front()), 2);
        for (const Snapshot &s : bus.history(c.device, "SIMULATOR_FAULTS", from))
            EXPECT_NE(s.kind, Snapshot::Delete);
        EXPECT_TRUE(switchIsOn(bus.current(c.device, "CONNECTION"), "DISCONNECTED"));
    }
}

// Each fault acts on the next exposures, as many as its count, which counts down as they fire;
// the exposure after them is a good frame again.
TEST(Simulators, CameraFaultsActOnTheNextExposuresAndCountDown)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kCamera, "CCD_EXPOSURE"));
    // The second camera serves as a clock for the stalled exposure: it tells that an exposure's
    // time has passed without a fixed sleep.
    ASSERT_TRUE(bus.connect(kGuideCamera, "CCD_EXPOSURE"));
    // Small frames keep the many exposures of this test short.
    for (const char *device : {kCamera, kGuideCamera})
        bus.numbers(device, "CCD_FRAME", {{"LEFT", 0}, {"TOP", 0}, {"WIDTH", 64}, {"HEIGHT", 64}});
    bus.enableBlobs(kCamera);
    ASSERT_TRUE(bus.waitFor([](const BusClient &b) { return b.current(kCamera, "CCD_FRAME")->value("WIDTH") == 64; }));
    ASSERT_TRUE(expose(bus, kCamera, 0.01)); // a previous frame, for "RESEND_LAST"
    // A copy of the last good frame. It is renewed after each good frame below, because
    // "RESEND_LAST" sends again what was delivered last.
    std::vector<uint8_t> previous = bus.current(kCamera, "CCD_IMAGE")->blob;
    ASSERT_EQ(readFits(previous).width, 64);

    enum Outcome { Frame, Failed, Stalled, Truncated, Dropped };
    struct Expected
    {
        Outcome outcome;
        int stale = 0; // frames sent again before it
    };
    struct Case
    {
        const char *item;
        int count;
        std::vector<Expected> exposures; // the exposures after the write
    };
    // A count stands for exposures, except with "RESEND_LAST", where it stands for frames: both
    // old frames come within one exposure, ahead of the new one. Each row ends in a good frame,
    // which proves that the fault is spent and leaves the camera ready for the next row.
    const Case cases[] = {{"FAIL_NEXT", 2, {{Failed}, {Failed}, {Frame}}},
                          {"STALL_NEXT", 1, {{Stalled}, {Frame}}},
                          {"TRUNCATE_NEXT", 2, {{Truncated}, {Truncated}, {Frame}}},
                          {"RESEND_LAST", 2, {{Frame, 2}, {Frame}}},
                          {"DISCONNECT_NEXT", 1, {{Dropped}, {Frame}}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        const size_t written = bus.eventCount();
        bus.numbers(kCamera, "SIMULATOR_FAULTS", {{c.item, double(c.count)}});
        ASSERT_TRUE(bus.waitForState(kCamera, "SIMULATOR_FAULTS", VELNOR_STATE_OK, written));
        int index = 0;
        for (const Expected &expected : c.exposures) {
            SCOPED_TRACE("exposure " + std::to_string(index++));
            const size_t from = bus.eventCount();
            // Read before the exposure starts, so that the stalled case can see the counter fall.
            const double faultsBefore = bus.current(kCamera, "SIMULATOR_FAULTS")->value(c.item);
            bus.numbers(kCamera, "CCD_EXPOSURE", {{"EXPOSURE", 0.01}});
            // The history is read afresh at each call, so the lambdas can be used after any of the
            // waits below.
            const auto exposures = [&] {
                return bus.history(kCamera, "CCD_EXPOSURE", from);
            };
            const auto images = [&] { // frames delivered, not the deletion of a disconnect
                std::vector<Snapshot> frames;
                for (Snapshot &s : bus.history(kCamera, "CCD_IMAGE", from))
                    if (s.kind == Snapshot::Update)
                        frames.push_back(std::move(s));
                return frames;
            };
            switch (expected.outcome) {
            case Frame:
            case Truncated: {
                ASSERT_TRUE(bus.waitForState(kCamera, "CCD_EXPOSURE", VELNOR_STATE_OK, from));
                const auto got = images();
                // The old frames and the new one all belong to this exposure: three for a resend
                // of 2, one otherwise.
                ASSERT_EQ(got.size(), size_t(expected.stale + 1));
                for (int i = 0; i < expected.stale; ++i)
                    EXPECT_EQ(got[i].blob, previous) << "stale frame " << i;
                EXPECT_LT(got.back().seq, exposures().back().seq);
                if (expected.outcome == Truncated) {
                    // A truncated frame is half as long as a good one. It is compared with the
                    // last good frame, which has the same size, and is not kept as the previous
                    // one.
                    EXPECT_EQ(got.back().blob.size(), previous.size() / 2);
                } else {
                    // A frame that differs from the previous one is not yet another resend, and
                    // that it decodes at 64 pixels shows that it is whole.
                    EXPECT_NE(got.back().blob, previous);
                    EXPECT_EQ(readFits(got.back().blob).width, 64);
                    previous = got.back().blob;
                }
                break;
            }
            case Failed:
                ASSERT_TRUE(bus.waitForState(kCamera, "CCD_EXPOSURE", VELNOR_STATE_ALERT, from));
                EXPECT_FALSE(exposures().back().message.empty());
                EXPECT_TRUE(images().empty());
                break;
            case Stalled: {
                // It has fired once the counter has gone down; a whole exposure of the other camera
                // later it is still busy without a frame, until it is aborted.
                ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
                    return b.current(kCamera, "SIMULATOR_FAULTS")->value(c.item) < faultsBefore;
                }));
                // Once the other camera has finished an exposure of the same length, a normal
                // frame would have been due here too. Still being busy therefore means stalled,
                // not slow.
                ASSERT_TRUE(expose(bus, kGuideCamera, 0.01));
                EXPECT_EQ(bus.current(kCamera, "CCD_EXPOSURE")->state, VELNOR_STATE_BUSY);
                const size_t aborting = bus.eventCount();
                bus.switchOn(kCamera, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE");
                ASSERT_TRUE(bus.waitForState(kCamera, "CCD_EXPOSURE", VELNOR_STATE_ALERT, aborting));
                for (const Snapshot &s : bus.history(kCamera, "CCD_EXPOSURE", from))
                    if (s.seq < aborting) {
                        EXPECT_EQ(s.state, VELNOR_STATE_BUSY);
                    }
                EXPECT_TRUE(images().empty());
                break;
            }
            case Dropped:
                // The connection is waited on here and not the exposure, because "CCD_EXPOSURE"
                // goes away with the connection and never reports an end.
                ASSERT_TRUE(bus.waitForState(kCamera, "CONNECTION", VELNOR_STATE_ALERT, from));
                EXPECT_TRUE(switchIsOn(bus.current(kCamera, "CONNECTION"), "DISCONNECTED"));
                EXPECT_FALSE(bus.current(kCamera, "CONNECTION")->message.empty());
                EXPECT_FALSE(bus.has(kCamera, "CCD_EXPOSURE"));
                EXPECT_TRUE(images().empty());
                ASSERT_TRUE(bus.has(kCamera, "SIMULATOR_FAULTS"));
                ASSERT_TRUE(bus.connect(kCamera, "CCD_EXPOSURE"));
                // The image property was deleted by the disconnect and came back with the connect,
                // so its blobs are asked for again before the next exposure.
                bus.enableBlobs(kCamera);
                break;
            }
        }
        // Counted down one by one to nothing; the target keeps what was written.
        std::vector<double> seen;
        // Repeats in a row are folded, so that only changes count. A count of 2 has to read 2, 1,
        // 0: a fault that used up both at once, or one that did not fire, would break the list.
        for (const Snapshot &s : bus.history(kCamera, "SIMULATOR_FAULTS", written))
            if (seen.empty() || seen.back() != s.value(c.item))
                seen.push_back(s.value(c.item));
        std::vector<double> countdown;
        for (int left = c.count; left >= 0; --left)
            countdown.push_back(left);
        EXPECT_EQ(seen, countdown);
        EXPECT_EQ(bus.current(kCamera, "SIMULATOR_FAULTS")->target(c.item), c.count);
    }
}

// "CLOUDS" dims the stars and hides them at 1, the sky staying as it is.
TEST(Simulators, CloudsDimTheStarsAndHideThemAtOne)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kCamera, "SIMULATOR_SKY"));
    ASSERT_TRUE(bus.connect(kGuidePort, "SIMULATOR_MOUNT"));
    bus.numbers(kGuidePort, "SIMULATOR_MOUNT", {{"PE_AMPLITUDE", 0}, {"DRIFT_RA", 0}, {"DRIFT_DEC", 0}, {"JITTER", 0}});
    const Snapshot *sky = bus.current(kCamera, "SIMULATOR_SKY");
    EXPECT_EQ(sky->perm, VELNOR_PERM_RW);
    EXPECT_EQ(sky->value("CLOUDS"), 0);
    EXPECT_EQ(sky->ranges.at("CLOUDS").min, 0);
    EXPECT_EQ(sky->ranges.at("CLOUDS").max, 1);
    EXPECT_GT(sky->ranges.at("CLOUDS").step, 0);
    bus.enableBlobs(kCamera);
    useWindow(bus);
    bus.numbers(kCamera, "CCD_GAIN", {{"GAIN", 0}});

    struct Case
    {
        double clouds, starLight; // the brightest star's flux, as a fraction of a clear sky's
    };
    // The clear sky comes first because the later cases are measured against its star, flux and
    // background. The order must stay.
    const Case cases[] = {{0, 1}, {0.5, 0.5}, {1, 0}};
    std::pair<double, double> star;
    double clearFlux = 0, clearBackground = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clouds);
        const size_t written = bus.eventCount();
        bus.numbers(kCamera, "SIMULATOR_SKY", {{"CLOUDS", c.clouds}});
        ASSERT_TRUE(bus.waitForState(kCamera, "SIMULATOR_SKY", VELNOR_STATE_OK, written));
        ASSERT_TRUE(expose(bus, kCamera, 1));
        const FitsImage fits = lastFits(bus, kCamera);
        ASSERT_EQ(fits.width, kWindowWidth);
        // The star can only be chosen under the clear sky. At 1 there is none left, and the
        // brightest spot would be noise.
        if (c.clouds == 0)
            star = brightestStar(fits.pixels, fits.width, fits.height);
        const auto m = simtest::measureStar(fits.pixels, fits.width, fits.height, star.first, star.second, 6);
        if (c.clouds == 0) {
            clearFlux = m.flux;
            clearBackground = m.background;
            // The flux is the divisor for all three cases, so it must be well above the noise.
            // With a faint star the ratios would mean little.
            ASSERT_GT(clearFlux, 1000);
        }
        // The flux varies by about 2 % from frame to frame (shot and read noise).
        EXPECT_NEAR(m.flux / clearFlux, c.starLight, 0.1);
        // The background may not follow the clouds: if it were dimmed with the stars, the case of
        // 0.5 would be off by half and not by 5 %.
        EXPECT_NEAR(m.background, clearBackground, 0.05 * clearBackground);
    }
}

// The focuser tells where focus is best; the camera when its last shutter closed.
TEST(Simulators, TruthGivesBestFocusAndTheLastShutterClose)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kFocuser, "SIMULATOR_TRUTH"));
    const Snapshot *truth = bus.current(kFocuser, "SIMULATOR_TRUTH");
    EXPECT_EQ(truth->perm, VELNOR_PERM_RO);
    const double temperature = bus.current(kFocuser, "FOCUSER_TEMPERATURE")->value("TEMPERATURE");
    // 6 steps per °C from 50000 at 20 °C; the temperature is shown to 0.01 °C, best focus to 0.1.
    EXPECT_NEAR(truth->value("BEST_FOCUS"), 50000 + 6.0 * (temperature - 20.0), 0.11);
    EXPECT_GT(truth->ranges.at("BEST_FOCUS").step, 0);
    size_t from = bus.eventCount();
    // The truth can only be read. A write has to be answered with an alert, not passed over in
    // silence, and must leave the value as it was.
    bus.numbers(kFocuser, "SIMULATOR_TRUTH", {{"BEST_FOCUS", 1}});
    ASSERT_TRUE(bus.waitForState(kFocuser, "SIMULATOR_TRUTH", VELNOR_STATE_ALERT, from));
    EXPECT_NEAR(bus.current(kFocuser, "SIMULATOR_TRUTH")->value("BEST_FOCUS"), 50000 + 6.0 * (temperature - 20.0),
                0.11);

    ASSERT_TRUE(bus.connect(kCamera, "SIMULATOR_TRUTH"));
    EXPECT_EQ(bus.current(kCamera, "SIMULATOR_TRUTH")->perm, VELNOR_PERM_RO);
    bus.enableBlobs(kCamera);
    bus.numbers(kCamera, "CCD_FRAME", {{"LEFT", 0}, {"TOP", 0}, {"WIDTH", 32}, {"HEIGHT", 32}});
    from = bus.eventCount();
    // The two clock readings enclose the exposure, one before the write and one after the ok, so
    // the reported end must lie between them and at least 0.2 s after the first. The millisecond
    // allows for rounding.
    const double before = monotonicSeconds();
    ASSERT_TRUE(expose(bus, kCamera, 0.2));
    const double after = monotonicSeconds();
    const auto closes = bus.history(kCamera, "SIMULATOR_TRUTH", from);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_GE(closes[0].value("EXPOSURE_END"), before + 0.2 - 1e-3); // the shutter was open that long
    EXPECT_LE(closes[0].value("EXPOSURE_END"), after);
    const auto images = bus.history(kCamera, "CCD_IMAGE", from);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_LT(closes[0].seq, images[0].seq); // sent when the shutter closed, before the readout
}

// A bulb exposure armed with 0 s on the DSLR lasts as long as the auxiliary shutter is open: it
// shows the shutter's time left and ends when the shutter closes, by its time or written 0.
TEST(Simulators, DslrBulbArmedWithZeroExposesWhileTheAuxiliaryShutterIsOpen)
{
    // The two devices live in separate modules and meet only on the bus, so both have to be loaded
    // and connected before the camera can follow the shutter.
    LoadedModule dslr("velnor_dslr_simulator");
    LoadedModule shutter("velnor_shutter_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kDslr, "DSLR_SHUTTER"));
    ASSERT_TRUE(bus.connect(kShutter, "CCD_EXPOSURE"));
    EXPECT_TRUE(switchIsOn(bus.current(kDslr, "DSLR_SHUTTER"), "BULB")); // the body's default
    bus.enableBlobs(kDslr);
    // FITS is chosen because its header carries EXPTIME, from which the test reads how long the
    // camera really exposed.
    bus.switchOn(kDslr, "CCD_IMAGE_FORMAT", "FITS");
    ASSERT_TRUE(
            bus.waitFor([](const BusClient &b) { return switchIsOn(b.current(kDslr, "CCD_IMAGE_FORMAT"), "FITS"); }));

    struct Case
    {
        const char *how;
        double shutterSeconds;
        bool closedEarly; // by writing 0 to the shutter while it is open
    };
    // The second case opens the shutter for 30 s and closes it by a write, so it also shows that
    // neither device waits for the rest of the time.
    const Case cases[] = {{"the shutter's time runs out", 0.3, false}, {"the shutter is closed early", 30, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        const size_t from = bus.eventCount();
        bus.numbers(kDslr, "CCD_EXPOSURE", {{"EXPOSURE", 0}});
        // The camera has to be armed before the shutter opens, so its busy is waited for first. It
        // then stays busy with no time of its own.
        ASSERT_TRUE(bus.waitForState(kDslr, "CCD_EXPOSURE", VELNOR_STATE_BUSY, from));
        bus.numbers(kShutter, "CCD_EXPOSURE", {{"EXPOSURE", c.shutterSeconds}});
        // The camera was given 0 s, so a time left above 0 can only come from the shutter. This
        // also makes sure that the shutter is open before it is closed early.
        ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
            return firstEvent(b, kDslr, "CCD_EXPOSURE", from, [](const Snapshot &s) {
                       return inState(s, VELNOR_STATE_BUSY) && s.value("EXPOSURE") > 0;
                   }) != npos;
        })) << "the camera shows the shutter's time left";
        if (c.closedEarly)
            bus.numbers(kShutter, "CCD_EXPOSURE", {{"EXPOSURE", 0}});
        ASSERT_TRUE(bus.waitForState(kDslr, "CCD_EXPOSURE", VELNOR_STATE_OK, from));
        const size_t closed = firstEvent(bus, kShutter, "CCD_EXPOSURE", from,
                                         [](const Snapshot &s) { return inState(s, VELNOR_STATE_OK); });
        ASSERT_NE(closed, npos);
        // Until the shutter reports its close the camera must not have ended, so each of its
        // earlier events has to be busy.
        for (const Snapshot &s : bus.history(kDslr, "CCD_EXPOSURE", from))
            if (s.seq < closed) {
                EXPECT_EQ(s.state, VELNOR_STATE_BUSY);
            }
        const auto images = bus.history(kDslr, "CCD_IMAGE", from);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_GT(images[0].seq, closed);
        const FitsImage fits = readFits(images[0].blob);
        ASSERT_EQ(fits.width, 5184);
        const double exposed = std::stod(fits.keys.at("EXPTIME"));
        EXPECT_GT(exposed, 0);
        if (c.closedEarly) {
            // The header must tell the time really exposed and not the 30 s that the shutter was
            // set to.
            EXPECT_LT(exposed, c.shutterSeconds);
        }
    }

    // Aborted while the shutter is open: alert, and the shutter closing brings no frame; the
    // next armed exposure brings one.
    const size_t from = bus.eventCount();
    bus.numbers(kDslr, "CCD_EXPOSURE", {{"EXPOSURE", 0}});
    ASSERT_TRUE(bus.waitForState(kDslr, "CCD_EXPOSURE", VELNOR_STATE_BUSY, from));
    bus.numbers(kShutter, "CCD_EXPOSURE", {{"EXPOSURE", 30}});
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
        return firstEvent(b, kDslr, "CCD_EXPOSURE", from, [](const Snapshot &s) { return s.value("EXPOSURE") > 0; }) !=
               npos;
    }));
    bus.switchOn(kDslr, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE");
    // The abort is sent to the camera alone. The shutter stays open, and the test closes it below
    // to see whether that still triggers a frame.
    ASSERT_TRUE(bus.waitForState(kDslr, "CCD_EXPOSURE", VELNOR_STATE_ALERT, from));
    const size_t closing = bus.eventCount();
    bus.numbers(kShutter, "CCD_EXPOSURE", {{"EXPOSURE", 0}});
    ASSERT_TRUE(bus.waitForState(kShutter, "CCD_EXPOSURE", VELNOR_STATE_OK, closing));
    const size_t again = bus.eventCount();
    bus.numbers(kDslr, "CCD_EXPOSURE", {{"EXPOSURE", 0}});
    bus.numbers(kShutter, "CCD_EXPOSURE", {{"EXPOSURE", 0.1}});
    ASSERT_TRUE(bus.waitForState(kDslr, "CCD_EXPOSURE", VELNOR_STATE_OK, again));
    // Counted from before the aborted exposure, so the single frame is that of the last one and
    // the shutter's close after the abort brought none.
    EXPECT_EQ(bus.history(kDslr, "CCD_IMAGE", from).size(), 1u);
}

namespace {

// The guide rig with a mount that only moves when pulsed: no periodic error, drift or jitter.
void steadyGuideRig(BusClient &bus)
{
    ASSERT_TRUE(bus.connect(kGuideCamera, "SIMULATOR_TRUTH"));
    ASSERT_TRUE(bus.connect(kGuidePort, "SIMULATOR_MOUNT"));
    const size_t from = bus.eventCount();
    bus.numbers(kGuidePort, "SIMULATOR_MOUNT", {{"PE_AMPLITUDE", 0}, {"DRIFT_RA", 0}, {"DRIFT_DEC", 0}, {"JITTER", 0}});
    // The settings must be in force before the first truth is taken as a reference, or drift could
    // slip into the differences. At the 50 % set below, a pulse moves the mount 7.5″ per second.
    ASSERT_TRUE(bus.waitForState(kGuidePort, "SIMULATOR_MOUNT", VELNOR_STATE_OK, from));
    bus.numbers(kGuidePort, "GUIDER_RATE", {{"RATE", 50}, {"DEC_RATE", 50}});
}

// The guide camera's truth at the close of a short exposure of a small corner of its sensor.
Snapshot guideTruthAfterExposure(BusClient &bus)
{
    bus.numbers(kGuideCamera, "CCD_FRAME", {{"LEFT", 0}, {"TOP", 0}, {"WIDTH", 32}, {"HEIGHT", 32}});
    const size_t from = bus.eventCount();
    if (!expose(bus, kGuideCamera, 0.05))
        return {};
    const auto truths = bus.history(kGuideCamera, "SIMULATOR_TRUTH", from);
    return truths.empty() ? Snapshot{} : truths.back();
}

// Sends one pulse on the guide port and waits until it has ended (ok) or failed (alert).
velnor_property_state guidePulse(BusClient &bus, const char *direction, double ms)
{
    const bool ra = std::string(direction) == "EAST" || std::string(direction) == "WEST";
    const char *property = ra ? "GUIDER_GUIDE_RA" : "GUIDER_GUIDE_DEC";
    const char *other = ra ? (std::string(direction) == "EAST" ? "WEST" : "EAST")
                           : (std::string(direction) == "NORTH" ? "SOUTH" : "NORTH");
    const size_t from = bus.eventCount();
    bus.numbers(kGuidePort, property, {{direction, ms}, {other, 0}});
    velnor_property_state ended = VELNOR_STATE_IDLE;
    bus.waitFor([&](const BusClient &b) {
        for (const Snapshot &s : b.history(kGuidePort, property, from))
            if (s.state == VELNOR_STATE_OK || s.state == VELNOR_STATE_ALERT) {
                ended = s.state;
                return true;
            }
        return false;
    });
    return ended;
}

} // namespace

// The guide camera's truth: its angle, its scale (following "CCD_LENS") and where the mount
// points, which moves by rate × 15″/s × the pulse's length. The imaging camera has the same items.
TEST(Simulators, GuideCameraTruthTellsScaleAngleAndTheMountErrorAfterPulses)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    steadyGuideRig(bus);
    bus.enableBlobs(kGuideCamera);
    const Snapshot *truth = bus.current(kGuideCamera, "SIMULATOR_TRUTH");
    EXPECT_EQ(truth->perm, VELNOR_PERM_RO);
    for (const char *item : {"EXPOSURE_END", "CAMERA_ANGLE", "SCALE", "ERROR_RA", "ERROR_DEC"})
        EXPECT_TRUE(truth->values.count(item)) << item;
    // The imaging camera tells the same: a solver's result is checked against it.
    ASSERT_TRUE(bus.connect(kCamera, "SIMULATOR_TRUTH"));
    for (const char *item : {"EXPOSURE_END", "CAMERA_ANGLE", "SCALE", "ERROR_RA", "ERROR_DEC"})
        EXPECT_TRUE(bus.current(kCamera, "SIMULATOR_TRUTH")->values.count(item)) << item;

    Snapshot last = guideTruthAfterExposure(bus);
    ASSERT_TRUE(last.values.count("SCALE"));
    EXPECT_EQ(last.value("CAMERA_ANGLE"), 30);
    EXPECT_NEAR(last.value("SCALE"), 206264.806 * 3.75e-6 / 0.2, 1e-3); // ≈ 3.867
    EXPECT_GT(last.value("EXPOSURE_END"), 0);

    struct Case
    {
        const char *direction;
        double ms, rate;                // rate in % of sidereal
        double eastArcsec, northArcsec; // the expected move
    };
    // The move is seconds × rate × 15″. East 1 s at half rate gives 7.5, west 2 s at full rate
    // −30, north 1.5 s at half rate 11.25, and south 0.4 s at full rate −6. East and north count
    // as positive.
    const Case cases[] = {{"EAST", 1000, 50, 7.5, 0},
                          {"WEST", 2000, 100, -30, 0},
                          {"NORTH", 1500, 50, 0, 11.25},
                          {"SOUTH", 400, 100, 0, -6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.direction);
        bus.numbers(kGuidePort, "GUIDER_RATE", {{"RATE", c.rate}, {"DEC_RATE", c.rate}});
        ASSERT_EQ(guidePulse(bus, c.direction, c.ms), VELNOR_STATE_OK);
        const Snapshot next = guideTruthAfterExposure(bus);
        ASSERT_TRUE(next.values.count("ERROR_RA"));
        // The error adds up over the cases, so each one is compared with the truth before its own
        // pulse. The other axis must not move at all.
        EXPECT_NEAR(next.value("ERROR_RA") - last.value("ERROR_RA"), c.eastArcsec, 1e-3);
        EXPECT_NEAR(next.value("ERROR_DEC") - last.value("ERROR_DEC"), c.northArcsec, 1e-3);
        last = next;
    }

    // A focal length written to "CCD_LENS" is the one the scale follows.
    const size_t from = bus.eventCount();
    bus.numbers(kGuideCamera, "CCD_LENS", {{"FOCAL_LENGTH", 40}});
    ASSERT_TRUE(bus.waitForState(kGuideCamera, "CCD_LENS", VELNOR_STATE_OK, from));
    // The property takes the focal length in centimetres, so 40 is the 0.4 m of the formula. Twice
    // the default of 0.2 m halves the scale to about 1.934″ per pixel.
    EXPECT_NEAR(guideTruthAfterExposure(bus).value("SCALE"), 206264.806 * 3.75e-6 / 0.4, 1e-3);

    // The seeing jitter moves the stars from frame to frame, not the mount.
    const size_t jittered = bus.eventCount();
    bus.numbers(kGuidePort, "SIMULATOR_MOUNT", {{"JITTER", 2}});
    ASSERT_TRUE(bus.waitForState(kGuidePort, "SIMULATOR_MOUNT", VELNOR_STATE_OK, jittered));
    // Two frames under a jitter of 2 are compared. If the jitter were added to the mount's error,
    // the two would differ.
    const Snapshot first = guideTruthAfterExposure(bus), second = guideTruthAfterExposure(bus);
    ASSERT_TRUE(first.values.count("ERROR_RA") && second.values.count("ERROR_RA"));
    EXPECT_EQ(first.value("ERROR_RA"), second.value("ERROR_RA"));
    EXPECT_EQ(first.value("ERROR_DEC"), second.value("ERROR_DEC"));
    EXPECT_NEAR(first.value("ERROR_RA"), last.value("ERROR_RA"), 1e-9);
}

// "DEC_BACKLASH": a Dec pulse that reverses the way the mount last moved in Dec loses its first
// DEC_BACKLASH ms; the next pulse that way moves in full, and so do all of them without backlash.
TEST(Simulators, GuidePortDecBacklashSwallowsTheStartOfAReversal)
{
    struct Step
    {
        const char *direction;
        double northMs; // the expected move in ms of pulse
    };
    struct Case
    {
        double backlashMs;
        std::vector<Step> steps; // pulses of 1000 ms
    };
    // With 300 ms of backlash the first pulse moves in full, because the mount has no earlier
    // direction to reverse. South then loses 300 of its 1000 ms, the second south nothing, and
    // north, a reversal again, 300 once more. Without backlash the same reversal moves in full.
    const Case cases[] = {{300, {{"NORTH", 1000}, {"SOUTH", -700}, {"SOUTH", -1000}, {"NORTH", 700}}},
                          {0, {{"NORTH", 1000}, {"SOUTH", -1000}, {"SOUTH", -1000}}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.backlashMs);
        LoadedModule module("velnor_ccd_simulator"); // a mount whose gear has not moved yet
        BusClient bus;
        steadyGuideRig(bus);
        const Snapshot *mount = bus.current(kGuidePort, "SIMULATOR_MOUNT");
        ASSERT_TRUE(mount->ranges.count("DEC_BACKLASH"));
        EXPECT_EQ(mount->value("DEC_BACKLASH"), 0);
        EXPECT_EQ(mount->ranges.at("DEC_BACKLASH").max, 10000);
        EXPECT_EQ(mount->ranges.at("DEC_BACKLASH").step, 1);
        const size_t from = bus.eventCount();
        bus.numbers(kGuidePort, "SIMULATOR_MOUNT", {{"DEC_BACKLASH", c.backlashMs}});
        ASSERT_TRUE(bus.waitForState(kGuidePort, "SIMULATOR_MOUNT", VELNOR_STATE_OK, from));
        bus.enableBlobs(kGuideCamera);
        Snapshot last = guideTruthAfterExposure(bus);
        ASSERT_TRUE(last.values.count("ERROR_DEC"));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(guidePulse(bus, c.steps[i].direction, 1000), VELNOR_STATE_OK);
            const Snapshot next = guideTruthAfterExposure(bus);
            // Milliseconds become arcseconds at half rate: 700 ms are 0.7 × 0.5 × 15 = 5.25″,
            // against 7.5″ for a full pulse.
            EXPECT_NEAR(next.value("ERROR_DEC") - last.value("ERROR_DEC"), c.steps[i].northMs / 1000 * 0.5 * 15, 1e-3);
            EXPECT_NEAR(next.value("ERROR_RA"), last.value("ERROR_RA"), 1e-9);
            last = next;
        }
    }
}

// "MIRROR" shows the sky mirrored left-right: the guide star's x goes to width − x, its y stays,
// and a WEST pulse moves it the other way along x.
TEST(Simulators, MirroredGuideOpticsFlipTheStarsAndTheirMoves)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    steadyGuideRig(bus);
    const Snapshot *optics = bus.current(kGuideCamera, "SIMULATOR_OPTICS");
    ASSERT_TRUE(optics);
    EXPECT_EQ(optics->perm, VELNOR_PERM_RW);
    EXPECT_FALSE(switchIsOn(optics, "MIRROR"));
    // Only the guide camera has these optics, so the imaging camera must not show the property.
    EXPECT_FALSE(bus.has(kCamera, "SIMULATOR_OPTICS"));
    bus.enableBlobs(kGuideCamera);

    ASSERT_TRUE(expose(bus, kGuideCamera, 0.5));
    const FitsImage direct = lastFits(bus, kGuideCamera);
    ASSERT_EQ(direct.width, 1280);
    const auto guess = brightestStar(direct.pixels, direct.width, direct.height);
    const auto m0 = simtest::measureStar(direct.pixels, direct.width, direct.height, guess.first, guess.second, 6);
    ASSERT_GT(m0.flux, 1000);

    size_t from = bus.eventCount();
    bus.switchOn(kGuideCamera, "SIMULATOR_OPTICS", "MIRROR");
    ASSERT_TRUE(bus.waitForState(kGuideCamera, "SIMULATOR_OPTICS", VELNOR_STATE_OK, from));
    EXPECT_TRUE(switchIsOn(bus.current(kGuideCamera, "SIMULATOR_OPTICS"), "MIRROR"));
    ASSERT_TRUE(expose(bus, kGuideCamera, 0.5));
    const FitsImage mirrored = lastFits(bus, kGuideCamera);
    // Positions count from the frame's edge, so the mirrored one is 1280 − x without a correction
    // by a pixel: a star at 300.5 has to appear at 979.5.
    const auto m1 = simtest::measureStar(mirrored.pixels, mirrored.width, mirrored.height, 1280 - m0.x, m0.y, 6);
    EXPECT_NEAR(m1.x, 1280 - m0.x, 0.3);
    EXPECT_NEAR(m1.y, m0.y, 0.3);
    EXPECT_NEAR(m1.flux, m0.flux, 0.1 * m0.flux);
    // Seen directly, the star's spot is empty sky now.
    if (std::fabs(m0.x - 640) > 20) {
        EXPECT_LT(simtest::measureStar(mirrored.pixels, 1280, 960, m0.x, m0.y, 6).flux, 0.2 * m0.flux);
    }

    ASSERT_EQ(guidePulse(bus, "WEST", 2000), VELNOR_STATE_OK);
    ASSERT_TRUE(expose(bus, kGuideCamera, 0.5));
    const FitsImage after = lastFits(bus, kGuideCamera);
    const double scale = 206264.806 * 3.75e-6 / 0.2;
    const double east = -2.0 * 0.5 * 15.0; // west 2 s at half the sidereal rate
    const double angle = 30 * 3.141592653589793 / 180;
    // Here dx is 15 × 0.866 / 3.867 ≈ +3.36 pixels, the opposite of the unmirrored move, while dy
    // keeps its ≈ 1.94. The assertion below guards the sign, as the comparison would be worthless
    // if both moves pointed the same way.
    const double dx = -east * std::cos(angle) / scale; // +x: seen directly it would go −x
    const double dy = -east * std::sin(angle) / scale;
    ASSERT_GT(dx, 0);
    const auto m2 = simtest::measureStar(after.pixels, after.width, after.height, m1.x + dx, m1.y + dy, 6);
    EXPECT_NEAR(m2.x - m1.x, dx, 0.15);
    EXPECT_NEAR(m2.y - m1.y, dy, 0.15);
}

// The guide port's "FAIL_NEXT": that many pulses end in alert at once with a message and leave
// the mount where it was; the pulse after them moves it.
TEST(Simulators, GuidePortFailNextFailsPulsesWithoutMovingTheMount)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    steadyGuideRig(bus);
    bus.enableBlobs(kGuideCamera);
    size_t from = bus.eventCount();
    bus.numbers(kGuidePort, "SIMULATOR_FAULTS", {{"FAIL_NEXT", 2}});
    ASSERT_TRUE(bus.waitForState(kGuidePort, "SIMULATOR_FAULTS", VELNOR_STATE_OK, from));
    const Snapshot start = guideTruthAfterExposure(bus);
    ASSERT_TRUE(start.values.count("ERROR_RA"));

    // The variable is the count that must be left after each failing pulse: 1 after the first and
    // 0 after the second.
    for (int left = 1; left >= 0; --left) {
        SCOPED_TRACE(left);
        from = bus.eventCount();
        ASSERT_EQ(guidePulse(bus, "EAST", 1000), VELNOR_STATE_ALERT);
        const auto pulse = bus.history(kGuidePort, "GUIDER_GUIDE_RA", from);
        ASSERT_EQ(pulse.size(), 1u); // at once, never busy
        EXPECT_FALSE(pulse[0].message.empty());
        // A failed pulse must not leave a time to run, which a client would take for a pulse still
        // in progress.
        EXPECT_EQ(pulse[0].value("EAST"), 0);
        EXPECT_EQ(bus.current(kGuidePort, "SIMULATOR_FAULTS")->value("FAIL_NEXT"), left);
        EXPECT_NEAR(guideTruthAfterExposure(bus).value("ERROR_RA"), start.value("ERROR_RA"), 1e-9);
    }

    from = bus.eventCount();
    ASSERT_EQ(guidePulse(bus, "EAST", 1000), VELNOR_STATE_OK);
    EXPECT_EQ(bus.history(kGuidePort, "GUIDER_GUIDE_RA", from).front().state, VELNOR_STATE_BUSY);
    // The move is measured from the start, before the failed pulses. Exactly one pulse's 7.5″
    // shows that the two failed ones were dropped and not made up for later.
    EXPECT_NEAR(guideTruthAfterExposure(bus).value("ERROR_RA") - start.value("ERROR_RA"), 7.5, 1e-3);
}

// "SIMULATOR_SPEED" of the device base, on a small device of the tests' own that moves 10 units a
// second at factor 1: defined before a connect and kept across a disconnect, checked like every
// write, and a factor that divides the durations of moves, also of one in progress. The moves are
// 100 s long at factor 1, so only the factor lets them end within the wait's bound (which marks a
// hang, not a speed).
TEST(Simulators, SpeedFactorIsAlwaysThereCheckedAndShortensMovesAlsoInProgress)
{
    constexpr const char *kMover = "Mover Test Device";
    LoadedModule module("velnor_test_mover");
    ASSERT_EQ(module.result(), VELNOR_OK);
    BusClient bus;
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return b.has(kMover, "SIMULATOR_SPEED"); }));
    const Snapshot *speed = bus.current(kMover, "SIMULATOR_SPEED");
    EXPECT_EQ(speed->perm, VELNOR_PERM_RW);
    ASSERT_TRUE(speed->ranges.count("FACTOR"));
    EXPECT_EQ(speed->ranges.size(), 1u);
    EXPECT_EQ(speed->ranges.at("FACTOR").min, 1);
    EXPECT_EQ(speed->ranges.at("FACTOR").max, 100);
    EXPECT_EQ(speed->value("FACTOR"), 1);
    EXPECT_FALSE(bus.has(kMover, "MOVER_POSITION"));

    // Refused, with a message, and nothing changes.
    for (const auto &[item, factor] : std::vector<std::pair<std::string, double>>{
                 {"FACTOR", 0}, {"FACTOR", 101}, {"FACTOR", std::nan("")}, {"FACTOR", -5}, {"NO_SUCH_ITEM", 2}}) {
        SCOPED_TRACE(item + " " + std::to_string(factor));
        const size_t written = bus.eventCount();
        bus.numbers(kMover, "SIMULATOR_SPEED", {{item, factor}});
        ASSERT_TRUE(bus.waitForState(kMover, "SIMULATOR_SPEED", VELNOR_STATE_ALERT, written));
        EXPECT_FALSE(bus.current(kMover, "SIMULATOR_SPEED")->message.empty());
        EXPECT_EQ(bus.current(kMover, "SIMULATOR_SPEED")->value("FACTOR"), 1);
    }
    // Taken while disconnected; the same value again is answered too.
    for (double factor : {100.0, 100.0}) {
        const size_t written = bus.eventCount();
        bus.numbers(kMover, "SIMULATOR_SPEED", {{"FACTOR", factor}});
        ASSERT_TRUE(bus.waitForState(kMover, "SIMULATOR_SPEED", VELNOR_STATE_OK, written));
        EXPECT_EQ(bus.current(kMover, "SIMULATOR_SPEED")->value("FACTOR"), factor);
    }

    ASSERT_TRUE(bus.connect(kMover, "MOVER_POSITION"));
    // Positions of a move from `from` on: busy, moving one way only toward the target, then ok
    // there.
    auto checkMove = [&](size_t from, double start, double target) {
        ASSERT_TRUE(bus.waitForState(kMover, "MOVER_POSITION", VELNOR_STATE_OK, from));
        const auto moves = bus.history(kMover, "MOVER_POSITION", from);
        ASSERT_GE(moves.size(), 2u);
        EXPECT_EQ(moves.front().state, VELNOR_STATE_BUSY);
        EXPECT_EQ(moves.front().target("POSITION"), target);
        double last = start;
        for (const Snapshot &s : moves) {
            const double at = s.value("POSITION");
            // The product is positive when a step has the same sign as the whole move, so one line
            // serves both directions. From 1000 to 0, a step of −10 gives −10 × −1000, which
            // passes, and a step back of +10 fails.
            EXPECT_GE((at - last) * (target - start), 0) << "moved back at " << at;
            EXPECT_LE(std::abs(at - start), std::abs(target - start)) << "beyond the target at " << at;
            last = at;
        }
        // The last position has to be the target itself and not merely near it, however coarse the
        // steps were at a high factor.
        EXPECT_EQ(moves.back().value("POSITION"), target);
    };
    // 1000 units: 100 s at factor 1, a second at 100.
    size_t from = bus.eventCount();
    bus.numbers(kMover, "MOVER_POSITION", {{"POSITION", 1000}});
    checkMove(from, 0, 1000);

    // Back at factor 1, then faster once it is under way: the rest of the move is re-timed.
    from = bus.eventCount();
    bus.numbers(kMover, "SIMULATOR_SPEED", {{"FACTOR", 1}});
    // The factor of 1 must be in force before the move starts. Otherwise the move could run at 100
    // and be over before the change under test.
    ASSERT_TRUE(bus.waitForState(kMover, "SIMULATOR_SPEED", VELNOR_STATE_OK, from));
    from = bus.eventCount();
    bus.numbers(kMover, "MOVER_POSITION", {{"POSITION", 0}});
    // Three events and a position below 1000 show that the mover has really left its start, so the
    // new factor meets a move in progress.
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) {
        const auto moves = b.history(kMover, "MOVER_POSITION", from);
        return moves.size() >= 3 && moves.back().value("POSITION") < 1000;
    }));
    EXPECT_EQ(bus.current(kMover, "MOVER_POSITION")->state, VELNOR_STATE_BUSY); // under way
    const size_t faster = bus.eventCount();
    bus.numbers(kMover, "SIMULATOR_SPEED", {{"FACTOR", 50}});
    ASSERT_TRUE(bus.waitForState(kMover, "SIMULATOR_SPEED", VELNOR_STATE_OK, faster));
    // With the mark from before the move, both its slow and its fast part are checked: no step
    // back or overshoot where the factor changes. At 50 the mover does 500 units a second, so the
    // rest takes 2 s at most.
    checkMove(from, 1000, 0);

    // A disconnect keeps the factor, defined and unchanged.
    from = bus.eventCount();
    bus.switchOn(kMover, "CONNECTION", "DISCONNECTED");
    ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return !b.has(kMover, "MOVER_POSITION"); }));
    // A deletion followed by a new definition would end with the property present as well, so the
    // history is searched for one.
    for (const Snapshot &s : bus.history(kMover, "SIMULATOR_SPEED", from))
        EXPECT_NE(s.kind, Snapshot::Delete);
    EXPECT_EQ(bus.current(kMover, "SIMULATOR_SPEED")->value("FACTOR"), 50);
}
