// The simulated devices over our own bus, in one process: each module is loaded as the
// application loads it, a client connects the devices, drives their properties and waits on the
// states they report.

#include "../simulation/MemoryFits.h"
#include "../simulation/StarMeasure.h"
#include "BusClient.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <QImage>

#include <cmath>

using simtest::BusClient;
using simtest::LoadedModule;
using simtest::Snapshot;

namespace {

constexpr const char *kCamera = "Camera Simulator";
constexpr const char *kGuideCamera = "Guide Camera Simulator";
constexpr const char *kGuidePort = "Guide Port Simulator";
constexpr const char *kWheel = "Wheel Simulator";
constexpr const char *kFocuser = "Focuser Simulator";
constexpr const char *kDslr = "DSLR Simulator";
constexpr const char *kShutter = "Shutter Simulator";

struct FitsImage
{
    int width = 0, height = 0;
    std::vector<uint16_t> pixels;
    std::map<std::string, std::string> keys;
};

FitsImage readFits(const std::vector<uint8_t> &bytes)
{
    FitsImage image;
    simtest::MemoryFits fits(bytes);
    if (!fits.file)
        return image;
    image.width = fits.width;
    image.height = fits.height;
    image.pixels = fits.pixels;
    fitsfile *file = fits.file;
    int &status = fits.status;
    int count = 0;
    fits_get_hdrspace(file, &count, nullptr, &status);
    for (int i = 1; i <= count; ++i) {
        char name[FLEN_KEYWORD] = {}, value[FLEN_VALUE] = {};
        int length = 0;
        char card[FLEN_CARD] = {};
        fits_read_record(file, i, card, &status);
        fits_get_keyname(card, name, &length, &status);
        fits_parse_value(card, value, nullptr, &status);
        image.keys[name] = value;
    }
    return image;
}

// The brightest star of a frame that is not too near the edge: a 5 × 5 box sum maximum.
std::pair<double, double> brightestStar(const std::vector<uint16_t> &pixels, int width, int height)
{
    double best = -1;
    std::pair<double, double> at{0, 0};
    for (int y = 20; y < height - 20; ++y)
        for (int x = 20; x < width - 20; ++x) {
            double sum = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    sum += pixels[size_t(y + dy) * width + x + dx];
            if (sum > best) {
                best = sum;
                at = {x + 0.5, y + 0.5};
            }
        }
    return at;
}

// The last delivered frame of a camera, decoded.
FitsImage lastFits(const BusClient &bus, const char *device)
{
    const Snapshot *image = bus.current(device, "CCD_IMAGE");
    return image ? readFits(image->blob) : FitsImage{};
}

// Runs one exposure and waits for its frame.
bool expose(BusClient &bus, const char *device, double seconds)
{
    const size_t from = bus.eventCount();
    bus.numbers(device, "CCD_EXPOSURE", {{"EXPOSURE", seconds}});
    return bus.waitFor([&](const BusClient &b) {
        for (const Snapshot &s : b.history(device, "CCD_EXPOSURE", from))
            if (s.state == VELNOR_STATE_OK || s.state == VELNOR_STATE_ALERT)
                return true;
        return false;
    });
}

} // namespace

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
            LoadedModule module(c.module);
            ASSERT_EQ(module.result(), VELNOR_OK);
            for (const auto &[device, interfaces] : c.devices) {
                ASSERT_TRUE(bus.waitFor([&](const BusClient &b) { return b.has(device, "INFO"); })) << device;
                EXPECT_EQ(bus.current(device, "INFO")->texts.at("DEVICE_INTERFACE"), interfaces);
                EXPECT_EQ(bus.current(device, "INFO")->texts.at("DEVICE_NAME"), device);
                EXPECT_TRUE(bus.current(device, "CONNECTION")->switches.at("DISCONNECTED"));
                EXPECT_FALSE(bus.has(device, "CCD_EXPOSURE"));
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
        for (const auto &[device, interfaces] : c.devices)
            EXPECT_TRUE(bus.waitFor([&](const BusClient &b) { return !b.has(device, "INFO"); })) << device;
    }
}

TEST(Simulators, ExposureCountsDownDeliversTheFrameThenTurnsOk)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kCamera, "CCD_EXPOSURE"));
    bus.enableBlobs(kCamera);
    bus.numbers(kCamera, "CCD_FRAME", {{"LEFT", 3800}, {"TOP", 100}, {"WIDTH", 300}, {"HEIGHT", 200}});
    ASSERT_TRUE(bus.waitFor([](const BusClient &b) { return b.current(kCamera, "CCD_FRAME")->value("WIDTH") == 56; }))
            << "the frame is clamped to the sensor";

    const size_t from = bus.eventCount();
    ASSERT_TRUE(expose(bus, kCamera, 1.2));
    const auto exposure = bus.history(kCamera, "CCD_EXPOSURE", from);
    ASSERT_GE(exposure.size(), 3u);
    EXPECT_EQ(exposure.front().state, VELNOR_STATE_BUSY);
    EXPECT_DOUBLE_EQ(exposure.front().target("EXPOSURE"), 1.2);
    for (size_t i = 1; i < exposure.size(); ++i)
        EXPECT_LE(exposure[i].value("EXPOSURE"), exposure[i - 1].value("EXPOSURE"));
    EXPECT_EQ(exposure.back().state, VELNOR_STATE_OK);
    EXPECT_EQ(exposure.back().value("EXPOSURE"), 0);
    // The frame came first.
    const auto images = bus.history(kCamera, "CCD_IMAGE", from);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].state, VELNOR_STATE_OK);
    EXPECT_EQ(images[0].blobFormat, ".fits");
    EXPECT_FALSE(images[0].stream); // an exposure: never skipped
    const FitsImage fits = readFits(images[0].blob);
    EXPECT_EQ(fits.width, 56);
    EXPECT_EQ(fits.height, 200);
    EXPECT_EQ(std::stod(fits.keys.at("EXPTIME")), 1.2);
    EXPECT_EQ(fits.keys.at("INSTRUME"), "'Camera Simulator'");

    // A new exposure is taken right after; an abort ends the next one in alert without a frame.
    ASSERT_TRUE(expose(bus, kCamera, 0.1));
    EXPECT_EQ(bus.current(kCamera, "CCD_EXPOSURE")->state, VELNOR_STATE_OK);
    const size_t beforeAbort = bus.eventCount();
    bus.numbers(kCamera, "CCD_EXPOSURE", {{"EXPOSURE", 30}});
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

TEST(Simulators, StreamingDeliversCountFramesAndASerVideo)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kGuideCamera, "CCD_STREAMING"));
    bus.enableBlobs(kGuideCamera);
    bus.numbers(kGuideCamera, "CCD_FRAME", {{"LEFT", 0}, {"TOP", 0}, {"WIDTH", 160}, {"HEIGHT", 120}});
    bus.switchOn(kGuideCamera, "CCD_IMAGE_FORMAT", "RAW_SER");
    ASSERT_TRUE(bus.waitFor(
            [](const BusClient &b) { return b.current(kGuideCamera, "CCD_IMAGE_FORMAT")->switches.at("RAW_SER"); }));
    const size_t from = bus.eventCount();
    bus.numbers(kGuideCamera, "CCD_STREAMING", {{"EXPOSURE", 0.05}, {"COUNT", 3}});
    ASSERT_TRUE(bus.waitForState(kGuideCamera, "CCD_STREAMING", VELNOR_STATE_OK, from));
    const auto images = bus.history(kGuideCamera, "CCD_IMAGE", from);
    ASSERT_EQ(images.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(images[i].blobFormat, ".raw");
        EXPECT_EQ(std::string(images[i].blob.begin(), images[i].blob.begin() + 4), "RAW2");
        EXPECT_TRUE(images[i].stream); // a remote client that falls behind may skip these
    }
    EXPECT_EQ(images[3].blobFormat, ".ser");
    EXPECT_FALSE(images[3].stream); // the recording is kept whole
    ASSERT_GT(images[3].blob.size(), 178u);
    EXPECT_EQ(images[3].blob[38], 3); // frames
    EXPECT_EQ(bus.history(kGuideCamera, "CCD_STREAMING", from).front().state, VELNOR_STATE_BUSY);

    // An endless stream runs until it is aborted.
    const size_t streaming = bus.eventCount();
    bus.numbers(kGuideCamera, "CCD_STREAMING", {{"EXPOSURE", 0.01}, {"COUNT", -1}});
    ASSERT_TRUE(bus.waitFor(
            [&](const BusClient &b) { return b.history(kGuideCamera, "CCD_IMAGE", streaming).size() >= 2; }));
    const size_t stopping = bus.eventCount();
    bus.switchOn(kGuideCamera, "CCD_ABORT_EXPOSURE", "ABORT_EXPOSURE");
    EXPECT_TRUE(bus.waitForState(kGuideCamera, "CCD_STREAMING", VELNOR_STATE_OK, stopping));
}

TEST(Simulators, CoolerReachesItsSetPoint)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    ASSERT_TRUE(bus.connect(kCamera, "CCD_TEMPERATURE"));
    const double now = bus.current(kCamera, "CCD_TEMPERATURE")->value("TEMPERATURE");
    const size_t from = bus.eventCount();
    bus.numbers(kCamera, "CCD_TEMPERATURE", {{"TEMPERATURE", now - 1.5}});
    ASSERT_TRUE(bus.waitForState(kCamera, "CCD_TEMPERATURE", VELNOR_STATE_BUSY, from));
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
    const Case cases[] = {{3, {2, 3}}, {7, {2, 1, 7}}};
    for (const Case &c : cases) {
        const size_t from = bus.eventCount();
        bus.numbers(kWheel, "WHEEL_SLOT", {{"SLOT", double(c.target)}});
        ASSERT_TRUE(bus.waitForState(kWheel, "WHEEL_SLOT", VELNOR_STATE_OK, from));
        std::vector<int> passed;
        for (const Snapshot &s : bus.history(kWheel, "WHEEL_SLOT", from))
            if (passed.empty() || passed.back() != int(s.value("SLOT")))
                passed.push_back(int(s.value("SLOT")));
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
    EXPECT_EQ(bus.current(kFocuser, "FOCUSER_POSITION")->value("POSITION"), start + 1500);

    // Endless move inward, aborted: alert, position in between.
    bus.switchOn(kFocuser, "FOCUSER_DIRECTION", "MOVE_INWARD");
    const size_t from = bus.eventCount();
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
    bus.numbers(kFocuser, "FOCUSER_STEPS", {{"STEPS", 65535}});
    ASSERT_TRUE(bus.waitForState(kFocuser, "FOCUSER_STEPS", VELNOR_STATE_ALERT, toLimit));
    EXPECT_EQ(bus.current(kFocuser, "FOCUSER_POSITION")->value("POSITION"), 100000);

    bus.switchOn(kFocuser, "SIMULATOR_FOCUSER", "BASIC");
    EXPECT_TRUE(bus.waitFor([](const BusClient &b) {
        return !b.has(kFocuser, "FOCUSER_ABORT_MOTION") && !b.has(kFocuser, "FOCUSER_BACKLASH");
    }));
    bus.switchOn(kFocuser, "SIMULATOR_FOCUSER", "FULL");
    EXPECT_TRUE(bus.waitFor([](const BusClient &b) {
        return b.has(kFocuser, "FOCUSER_ABORT_MOTION") && b.has(kFocuser, "FOCUSER_BACKLASH");
    }));
}

// Stars are smallest at best focus, which the focuser's temperature gives.
TEST(Simulators, StarsAreSharpestAtBestFocus)
{
    LoadedModule module("velnor_ccd_simulator");
    BusClient bus;
    for (const char *device : {kCamera, kFocuser, kGuidePort})
        ASSERT_TRUE(bus.connect(device, "INFO"));
    ASSERT_TRUE(bus.waitFor([](const BusClient &b) {
        return b.has(kFocuser, "FOCUSER_TEMPERATURE") && b.has(kGuidePort, "SIMULATOR_MOUNT");
    }));
    bus.numbers(kGuidePort, "SIMULATOR_MOUNT", {{"PE_AMPLITUDE", 0}, {"DRIFT_RA", 0}, {"DRIFT_DEC", 0}, {"JITTER", 0}});
    bus.enableBlobs(kCamera);
    // The whole sensor, binned 2 × 2, holds stars bright enough to measure in a second.
    bus.numbers(kCamera, "CCD_BIN", {{"HORIZONTAL", 2}, {"VERTICAL", 2}});
    bus.numbers(kCamera, "CCD_GAIN", {{"GAIN", 0}});
    bus.numbers(kFocuser, "FOCUSER_SPEED", {{"SPEED", 10}});
    const double temperature = bus.current(kFocuser, "FOCUSER_TEMPERATURE")->value("TEMPERATURE");
    const double best = std::round(50000 + 6.0 * (temperature - 20.0));
    double hfdAt[3] = {};
    std::pair<double, double> star;
    int index = 0;
    // Every position is reached moving outward, so the drawtube's backlash is taken up alike.
    for (double offset : {0.0, 150.0, 400.0}) {
        const size_t below = bus.eventCount();
        bus.numbers(kFocuser, "FOCUSER_POSITION", {{"POSITION", best + offset - 200}});
        ASSERT_TRUE(bus.waitForState(kFocuser, "FOCUSER_POSITION", VELNOR_STATE_OK, below));
        const size_t reached = bus.eventCount();
        bus.numbers(kFocuser, "FOCUSER_POSITION", {{"POSITION", best + offset}});
        ASSERT_TRUE(bus.waitForState(kFocuser, "FOCUSER_POSITION", VELNOR_STATE_OK, reached));
        ASSERT_TRUE(expose(bus, kCamera, 1));
        const FitsImage fits = lastFits(bus, kCamera);
        ASSERT_EQ(fits.width, 1928);
        if (index == 0)
            star = brightestStar(fits.pixels, fits.width, fits.height);
        double fwhm = 0, peak = 0;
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
    const auto m0 = simtest::measureStar(before.pixels, before.width, before.height, guess.first, guess.second, 6);

    const size_t from = bus.eventCount();
    bus.numbers(kGuidePort, "GUIDER_GUIDE_RA", {{"EAST", 0}, {"WEST", 2000}});
    ASSERT_TRUE(bus.waitForState(kGuidePort, "GUIDER_GUIDE_RA", VELNOR_STATE_OK, from));
    const auto pulse = bus.history(kGuidePort, "GUIDER_GUIDE_RA", from);
    EXPECT_EQ(pulse.front().state, VELNOR_STATE_BUSY);
    EXPECT_EQ(pulse.back().value("WEST"), 0);
    ASSERT_TRUE(expose(bus, kGuideCamera, 0.5));
    const FitsImage after = lastFits(bus, kGuideCamera);

    const double scale = 206264.806 * 3.75e-6 / 0.2; // arcseconds per pixel
    const double east = -2.0 * 0.5 * 15.0;           // west 2 s at half the sidereal rate
    const double angle = 30 * 3.141592653589793 / 180;
    const double dx = east * std::cos(angle) / scale;
    const double dy = -east * std::sin(angle) / scale;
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
    ASSERT_TRUE(expose(bus, kDslr, 30)); // the shutter decides: 1/4 s
    EXPECT_DOUBLE_EQ(bus.history(kDslr, "CCD_EXPOSURE", from).front().target("EXPOSURE"), 0.25);
    const Snapshot *image = bus.current(kDslr, "CCD_IMAGE");
    EXPECT_EQ(image->blobFormat, ".jpeg");
    const QImage picture = QImage::fromData(image->blob.data(), int(image->blob.size()), "JPEG");
    EXPECT_EQ(picture.size(), QSize(5184, 3456));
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
    EXPECT_EQ(raw[4] | raw[5] << 8, 1036);
    EXPECT_EQ(raw[8] | raw[9] << 8, 690);

    struct Case
    {
        const char *time;
        velnor_property_state state;
    };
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
    EXPECT_GE(history.size(), 3u); // busy, time left, ok
    EXPECT_EQ(history.back().value("EXPOSURE"), 0);
}
