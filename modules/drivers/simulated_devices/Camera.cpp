/*
 * Builds a simulated camera's property set from its configuration and turns client writes into
 * checked changes of that set. The constructor creates optional properties only where the
 * configuration asks for them, so later code either tests valid() or falls back to the
 * configuration. Writes enter through onChange, which compares the property's address and either
 * handles the write there or passes it to a change method that validates, stores and sends an
 * update. sensor_ holds the chip as it is now, while config_.sensor keeps the one the camera was
 * built with. The flags exposing_ and streaming_ keep exposures, streams and chip changes from
 * overlapping, and onDisconnect clears them.
 */
#include "modules/drivers/simulated_devices/Camera.h"

#include "modules/drivers/simulation/Constants.h"
#include "modules/drivers/simulation/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velnor::devices {

namespace {

// The binning limits, the list of modes and the range check in onChange share this value, so a
// mode exists for each equal binning that can be set.
constexpr int kMaxBinning = 4;
// Sides of the sensor "SIMULATOR_CHIP" takes, in pixels: from a few pixels at the largest binning
// to 16384, whose 16-bit frame (512 MiB) is half the largest BLOB the bus carries.
constexpr double kMinChipSidePixels = 16;
constexpr double kMaxChipSidePixels = 16384;
// Pixel sizes it takes, micrometres: from the smallest pixels of astronomy cameras to the largest
// of scientific CCDs.
constexpr double kMinPixelSizeUm = 1;
constexpr double kMaxPixelSizeUm = 30;

// The item name of an equal binning: 2 gives "RAW16_2X2". The constructor, onChange and
// changeBinning must build it the same way, because modes are found by comparing these strings.
std::string modeName(int bin)
{
    return "RAW16_" + std::to_string(bin) + "X" + std::to_string(bin);
}

} // namespace

// The base class reads the name and interfaces from the parameter before it is moved into config_,
// so the body must use config_ and not config. sensor_ is copied from config_, which therefore has
// to be declared before it in the class.
Camera::Camera(std::mutex &lock, CameraConfig config, const CameraEnvironment &environment, Scheduler &scheduler,
               sim::WorkerPool &pool)
    : Device(lock, scheduler, config.name, config.interfaces)
    , scheduler_(scheduler)
    , config_(std::move(config))
    , environment_(environment)
    , pool_(pool)
    , queue_(std::make_unique<TaskQueue>())
    , sensor_(config_.sensor)
{
    const std::string &device = config_.name;
    const sim::SensorModel &sensor = config_.sensor;
    // Pixels are square: the one pixel size fills three items, and changeChip has to keep the
    // three equal.
    ccdInfo_ = Property::numbers(device, "CCD_INFO", "Image", "Sensor", VELNOR_PERM_RO,
                                 {{"WIDTH", "Width (px)", "%.0f", 1, 1e5, 1, double(sensor.width)},
                                  {"HEIGHT", "Height (px)", "%.0f", 1, 1e5, 1, double(sensor.height)},
                                  {"PIXEL_SIZE", "Pixel size (um)", "%.2f", 0, 100, 0, sensor.pixelSizeUm},
                                  {"PIXEL_WIDTH", "Pixel width (um)", "%.2f", 0, 100, 0, sensor.pixelSizeUm},
                                  {"PIXEL_HEIGHT", "Pixel height (um)", "%.2f", 0, 100, 0, sensor.pixelSizeUm},
                                  {"BITS_PER_PIXEL", "Bits per pixel", "%.0f", 8, 16, 1, 16}});
    ccdInfo_.setState(VELNOR_STATE_OK);
    addProperty(ccdInfo_);
    // 0 stands for an unknown lens. focalLengthCm() then falls back to the configured focal
    // length.
    lens_ = Property::numbers(
            device, "CCD_LENS", "Image", "Lens", VELNOR_PERM_RW,
            {{"APERTURE", "Aperture (cm)", "%.1f", 0, 1e5, 0.1, config_.lensKnown ? config_.apertureCm : 0.0},
             {"FOCAL_LENGTH", "Focal length (cm)", "%.1f", 0, 1e6, 0.1,
              config_.lensKnown ? config_.focalLengthCm : 0.0}});
    lens_.setState(VELNOR_STATE_OK);
    addProperty(lens_);
    // Frame, binning and mode come together or not at all. Code that can run without a write to
    // one of them, such as changeChip, must test frame_.valid() first.
    if (config_.subframe) {
        frame_ = Property::numbers(device, "CCD_FRAME", "Image", "Frame", VELNOR_PERM_RW,
                                   {{"LEFT", "Left", "%.0f", 0, double(sensor.width - 1), 1, 0},
                                    {"TOP", "Top", "%.0f", 0, double(sensor.height - 1), 1, 0},
                                    {"WIDTH", "Width", "%.0f", 1, double(sensor.width), 1, double(sensor.width)},
                                    {"HEIGHT", "Height", "%.0f", 1, double(sensor.height), 1, double(sensor.height)}});
        frame_.setState(VELNOR_STATE_OK);
        addProperty(frame_);
        bin_ = Property::numbers(device, "CCD_BIN", "Image", "Binning", VELNOR_PERM_RW,
                                 {{"HORIZONTAL", "Horizontal", "%.0f", 1, kMaxBinning, 1, 1},
                                  {"VERTICAL", "Vertical", "%.0f", 1, kMaxBinning, 1, 1}});
        bin_.setState(VELNOR_STATE_OK);
        addProperty(bin_);
        // One switch per equal binning, with 1x1 on to match the starting values of bin_ above.
        std::vector<SwitchItem> modes;
        for (int bin = 1; bin <= kMaxBinning; ++bin)
            modes.push_back({modeName(bin), "RAW 16 " + std::to_string(bin) + "x" + std::to_string(bin), bin == 1});
        mode_ = Property::switches(device, "CCD_MODE", "Image", "Mode", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY, modes);
        mode_.setState(VELNOR_STATE_OK);
        addProperty(mode_);
    }
    std::vector<SwitchItem> types;
    // types.empty() is true just for the first entry, so exactly one frame type starts switched
    // on, as the one-of-many rule demands.
    for (const auto &type : kFrameTypes)
        types.push_back({type.item, type.label, types.empty()});
    frameType_ = Property::switches(device, "CCD_FRAME_TYPE", "Image", "Frame type", VELNOR_PERM_RW,
                                    VELNOR_RULE_ONE_OF_MANY, types);
    frameType_.setState(VELNOR_STATE_OK);
    addProperty(frameType_);
    // Without these controls currentGain() and currentOffset() use the configured values.
    if (config_.sensorControls) {
        gain_ = Property::numbers(device, "CCD_GAIN", "Image", "Gain", VELNOR_PERM_RW,
                                  {{"GAIN", "Gain", "%.0f", 0, 400, 1, config_.gain}});
        offset_ = Property::numbers(device, "CCD_OFFSET", "Image", "Offset", VELNOR_PERM_RW,
                                    {{"OFFSET", "Offset", "%.0f", 0, 250, 1, config_.offset}});
        gamma_ = Property::numbers(device, "CCD_GAMMA", "Image", "Gamma", VELNOR_PERM_RW,
                                   {{"GAMMA", "Gamma", "%.0f", 1, 100, 1, 50}});
        for (Property *property : {&gain_, &offset_, &gamma_}) {
            property->setState(VELNOR_STATE_OK);
            addProperty(*property);
        }
    }
    exposure_ = Property::numbers(device, "CCD_EXPOSURE", "Main", "Exposure", VELNOR_PERM_RW,
                                  {{"EXPOSURE", "Duration (s)", "%.3f", 0, 3600, 0.001, 0}});
    addProperty(exposure_);
    abort_ = Property::switches(device, "CCD_ABORT_EXPOSURE", "Main", "Abort", VELNOR_PERM_RW, VELNOR_RULE_AT_MOST_ONE,
                                {{"ABORT_EXPOSURE", "Abort", false}});
    addProperty(abort_);
    stream_ = Property::numbers(
            device, "CCD_STREAMING", "Main", "Streaming", VELNOR_PERM_RW,
            {{"EXPOSURE", "Duration (s)", "%.3f", 0, 3600, 0.001, 0.1}, {"COUNT", "Count", "%.0f", -1, 1e6, 1, -1}});
    addProperty(stream_);
    format_ = Property::switches(device, "CCD_IMAGE_FORMAT", "Image", "Image format", VELNOR_PERM_RW,
                                 VELNOR_RULE_ONE_OF_MANY, config_.formats);
    format_.setState(VELNOR_STATE_OK);
    addProperty(format_);
    jpeg_ = Property::numbers(device, "CCD_JPEG_SETTINGS", "Image", "JPEG settings", VELNOR_PERM_RW,
                              {{"QUALITY", "Quality", "%.0f", 1, 100, 1, 90},
                               {"BLACK", "Black point", "%.0f", 0, 255, 1, 0},
                               {"WHITE", "White point", "%.0f", 0, 255, 1, 255}});
    jpeg_.setState(VELNOR_STATE_OK);
    addProperty(jpeg_);
    image_ = Property::blob(device, "CCD_IMAGE", "Main", "Image", "IMAGE", "Image");
    addProperty(image_);
    // Must be set before the cooler block, which shows this value as the first temperature.
    sensorTemperature_ = environment_.ambientTemperature() + config_.selfHeatingC;
    if (config_.cooler) {
        cooler_ = Property::switches(device, "CCD_COOLER", "Cooler", "Cooler", VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
                                     {{"ON", "On", false}, {"OFF", "Off", true}});
        cooler_.setState(VELNOR_STATE_OK);
        coolerPower_ = Property::numbers(device, "CCD_COOLER_POWER", "Cooler", "Cooler power", VELNOR_PERM_RO,
                                         {{"POWER", "Power (%)", "%.0f", 0, 100, 1, 0}});
        coolerPower_.setState(VELNOR_STATE_OK);
        temperature_ = Property::numbers(device, "CCD_TEMPERATURE", "Cooler", "Temperature", VELNOR_PERM_RW,
                                         {{"TEMPERATURE", "Temperature (C)", "%.2f", -50, 50, 0.1, 0}});
        // Shown to two decimals, so 21.237 appears as 21.24, while sensorTemperature_ keeps the
        // full precision.
        temperature_.setValueOnly("TEMPERATURE", std::round(sensorTemperature_ * 100.0) / 100.0);
        temperature_.setState(VELNOR_STATE_IDLE);
        for (Property *property : {&cooler_, &coolerPower_, &temperature_})
            addProperty(*property);
    }
    // Once this switch exists, colour() follows it instead of the configuration. The two start
    // values are opposites, so one item is on.
    if (config_.colourOption) {
        sensorKind_ = Property::switches(device, "SIMULATOR_SENSOR", "Simulation", "Sensor", VELNOR_PERM_RW,
                                         VELNOR_RULE_ONE_OF_MANY,
                                         {{"MONO", "Monochrome", config_.sensor.cfa == sim::Cfa::None},
                                          {"RGGB", "Colour (RGGB)", config_.sensor.cfa != sim::Cfa::None}});
        sensorKind_.setState(VELNOR_STATE_OK);
        addProperty(sensorKind_);
    }
    sky_ = Property::numbers(device, "SIMULATOR_SKY", "Simulation", "Sky", VELNOR_PERM_RW,
                             {{"CLOUDS", "Clouds (0 clear, 1 no stars)", "%.2f", 0, 1, 0.01, 0},
                              {"CAMERA_ANGLE", "Camera angle (deg, north from up, counter-clockwise)", "%.2f", -360,
                               360, 0, config_.cameraAngleDeg}});
    sky_.setState(VELNOR_STATE_OK);
    addProperty(sky_);
    if (config_.mirrorOption) {
        optics_ = Property::switches(device, "SIMULATOR_OPTICS", "Simulation", "Optics", VELNOR_PERM_RW,
                                     VELNOR_RULE_ANY_OF_MANY, {{"MIRROR", "Mirrored", false}});
        optics_.setState(VELNOR_STATE_OK);
        addProperty(optics_);
    }
    if (config_.activeDevices) {
        activeDevices_ = Property::texts(
                device, "ACTIVE_DEVICES", "Options", "Snoop devices", VELNOR_PERM_RW,
                {{"ACTIVE_TELESCOPE", "Telescope", "Mount Simulator"}, {"ACTIVE_ROTATOR", "Rotator", ""}});
        activeDevices_.setState(VELNOR_STATE_OK);
        addAlwaysProperty(activeDevices_);
        // Passes on the default names at once, so that the environment does not have to wait for a
        // first write to this property.
        environment_.useDevices(activeDevices_.text("ACTIVE_TELESCOPE"), activeDevices_.text("ACTIVE_ROTATOR"));
    }
    std::vector<NumberItem> truthItems{
            {"EXPOSURE_END", "Last shutter close (s, monotonic clock)", "%.6f", 0, 1e9, 1e-6, 0}};
    if (config_.pointingTruth) {
        truthItems.push_back({"CAMERA_ANGLE", "Camera angle (deg)", "%.2f", -360, 360, 0, config_.cameraAngleDeg});
        // Small-angle scale: arcseconds per radian times pixel size over focal length, both in
        // metres. Pixels of 3.76 um behind 50 cm give 206265 * 3.76e-6 / 0.5, about 1.55
        // arcsec/px. The configured focal length must not be 0 when pointingTruth is set.
        const double scale = sim::kArcsecPerRadian * sensor.pixelSizeUm * 1e-6 / (config_.focalLengthCm * 1e-2);
        truthItems.push_back({"SCALE", "Scale (arcsec/px, unbinned)", "%.4f", 0, 1e6, 0, scale});
        truthItems.push_back({"ERROR_RA", "Mount error east (arcsec)", "%.3f", -1e7, 1e7, 0, 0});
        truthItems.push_back({"ERROR_DEC", "Mount error north (arcsec)", "%.3f", -1e7, 1e7, 0, 0});
    }
    truth_ = Property::numbers(device, "SIMULATOR_TRUTH", "Simulation", "Truth", VELNOR_PERM_RO, truthItems);
    addProperty(truth_);
    // The limits declared here are the ones numbersRefusal is given in changeChip. Whole pixels
    // are a further rule that changeChip checks itself.
    chip_ = Property::numbers(
            device, "SIMULATOR_CHIP", "Simulation", "Chip", VELNOR_PERM_RW,
            {{"WIDTH", "Width (px)", "%.0f", kMinChipSidePixels, kMaxChipSidePixels, 1, double(sensor.width)},
             {"HEIGHT", "Height (px)", "%.0f", kMinChipSidePixels, kMaxChipSidePixels, 1, double(sensor.height)},
             {"PIXEL_SIZE", "Pixel size (um)", "%.2f", kMinPixelSizeUm, kMaxPixelSizeUm, 0.01, sensor.pixelSizeUm}});
    chip_.setState(VELNOR_STATE_OK);
    addAlwaysProperty(chip_);
    addFaults({{"FAIL_NEXT", "Exposures that fail"},
               {"STALL_NEXT", "Exposures that never end"},
               {"TRUNCATE_NEXT", "Frames cut in half"},
               {"RESEND_LAST", "Previous frames sent again"},
               {"DISCONNECT_NEXT", "Exposures that drop the connection"}});
}

Camera::~Camera()
{
    // Ends timer and queue work while the members it may use still exist.
    stop();
}

// Takes lock_ itself, so the caller must not hold it.
void Camera::stop()
{
    {
        // The lock covers just the cancelling and is released before the queue is stopped. Holding
        // it longer could deadlock if stopping waits for a task that needs the same lock.
        std::lock_guard lock(lock_);
        timer_.cancel();
    }
    // Set before the queue is told to stop, so that work still running can already see it.
    stopping_ = true;
    queue_->stop();
}

// The client's choice wins where the sensor switch exists. Otherwise a configured colour filter
// pattern other than None means colour.
bool Camera::colour() const
{
    if (sensorKind_.valid())
        return sensorKind_.isOn("RGGB");
    return config_.sensor.cfa != sim::Cfa::None;
}

// The value a client can set if the camera has a gain control, else the fixed one from the
// configuration.
double Camera::currentGain() const
{
    return gain_.valid() ? gain_.value("GAIN") : config_.gain;
}

// Falls back in the same way as currentGain().
double Camera::currentOffset() const
{
    return offset_.valid() ? offset_.value("OFFSET") : config_.offset;
}

// The property passed in is the member itself, so comparing addresses identifies it. A member
// whose property was never added cannot match. Number properties without side effects, such as the
// lens, gain and JPEG settings, fall through to acceptNumbers at the end.
void Camera::onChange(Property &property, const velnor_property &request)
{
    if (&property == &exposure_) {
        double seconds = 0;
        // Written as a negated range test because comparisons with NaN are false: NaN is refused
        // here, whereas "seconds < 0 || seconds > 3600" would let it through.
        if (!requestedNumber(request, "EXPOSURE", seconds) || !(seconds >= 0 && seconds <= 3600)) {
            refuse(exposure_, "Exposure time must lie between 0 and 3600 s");
        } else if (streaming_) {
            // Only streaming blocks an exposure here. A write during a running exposure goes on to
            // the branches below.
            refuse(exposure_, "Streaming in progress");
        } else if (timedByCable(seconds)) {
            armCableExposure();
        } else {
            startExposure(exposureSeconds(seconds));
        }
    } else if (&property == &abort_) {
        abortActivity("Aborted");
        // The switch acts as a push button: it goes back to off, ready for the next press, even if
        // nothing was running.
        abort_.setOn("ABORT_EXPOSURE", false);
        abort_.setState(VELNOR_STATE_OK);
        update(abort_);
    } else if (&property == &stream_) {
        // Both start from the current values, so a write that names just one item keeps the other.
        // That is why the results of requestedNumber are not checked.
        double seconds = stream_.value("EXPOSURE"), count = stream_.value("COUNT");
        requestedNumber(request, "EXPOSURE", seconds);
        requestedNumber(request, "COUNT", count);
        if (!(seconds >= 0 && seconds <= 3600) || !(count >= -1 && count <= 1e6)) {
            refuse(stream_, "Streaming needs a duration of 0 to 3600 s and a count of -1 or more");
        } else if (exposing_) {
            refuse(stream_, "Exposure in progress");
        } else {
            // The range check above makes the conversion to int fit. The count is rounded, not
            // cut: 2.6 becomes 3.
            startStreaming(exposureSeconds(seconds), static_cast<int>(std::lround(count)));
        }
    } else if (&property == &frame_) {
        changeFrame(request);
    } else if (&property == &bin_) {
        // An axis the write leaves out keeps its binning.
        double h = bin_.value("HORIZONTAL"), v = bin_.value("VERTICAL");
        requestedNumber(request, "HORIZONTAL", h);
        requestedNumber(request, "VERTICAL", v);
        // Has to come before the casts below, since converting NaN or a huge number to int is
        // undefined. The casts drop the fraction: 2.9 bins by 2.
        if (!(h >= 1 && h <= kMaxBinning && v >= 1 && v <= kMaxBinning))
            refuse(bin_, "Binning must lie between 1 and " + std::to_string(kMaxBinning));
        else
            changeBinning(static_cast<int>(h), static_cast<int>(v));
    } else if (&property == &mode_) {
        const std::string on = requestedSwitchOn(request);
        // 0 means no match, which covers both an unknown name and a write that turns nothing on.
        // "RAW16_3X3" matches at b = 3 and sets 3x3.
        int bin = 0;
        for (int b = 1; b <= kMaxBinning; ++b)
            if (on == modeName(b))
                bin = b;
        if (bin == 0)
            refuse(mode_, "Unknown mode");
        else
            changeBinning(bin, bin);
    } else if (&property == &sensorKind_) {
        // A colour sensor's frames start on even pixels, so that every frame is an RGGB mosaic.
        if (acceptChoice(sensorKind_, request) && frame_.valid()) {
            // Sends the present frame through changeFrame again. colour() already reports the new
            // choice by then, so switching to colour moves a LEFT of 101 to 100, while switching
            // to monochrome leaves the frame as it is.
            const velnor_property current = *frame_.record();
            changeFrame(current);
        }
    } else if (&property == &frameType_ || &property == &format_) {
        acceptChoice(property, request);
    } else if (&property == &optics_) {
        changeOptics(request);
    } else if (&property == &chip_) {
        changeChip(request);
    } else if (&property == &activeDevices_) {
        changeActiveDevices(request);
    } else if (&property == &temperature_) {
        changeTemperature(request);
    } else if (&property == &cooler_) {
        changeCooler(request);
    } else {
        acceptNumbers(property, request);
    }
}

// Fits a finite request to the sensor instead of refusing it, and reports the result. Items not in
// the request keep their values. The four values are read before one is stored.
void Camera::changeFrame(const velnor_property &request)
{
    const int sensorWidth = sensor_.width, sensorHeight = sensor_.height;
    double left = frame_.value("LEFT"), top = frame_.value("TOP");
    double width = frame_.value("WIDTH"), height = frame_.value("HEIGHT");
    requestedNumber(request, "LEFT", left);
    requestedNumber(request, "TOP", top);
    requestedNumber(request, "WIDTH", width);
    requestedNumber(request, "HEIGHT", height);
    // NaN and infinity must go before the clamping and the casts: a NaN passes through std::clamp,
    // and its conversion to int is undefined.
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(width) || !std::isfinite(height)) {
        refuse(frame_, "The frame needs finite numbers");
        return;
    }
    // The corner is settled first, at most on the last pixel, because the room left for width and
    // height depends on it.
    int l = static_cast<int>(std::clamp(std::floor(left), 0.0, sensorWidth - 1.0));
    int t = static_cast<int>(std::clamp(std::floor(top), 0.0, sensorHeight - 1.0));
    if (colour()) {
        // Clears the lowest bit, rounding down to an even pixel. The corner is never negative here
        // and can only move inwards.
        l &= ~1;
        t &= ~1;
    }
    // At least one pixel remains, so the lower bound never exceeds the upper one, as std::clamp
    // requires. On a colour sensor 4000 pixels wide, LEFT 3999 becomes 3998 and a WIDTH of 500 is
    // cut to 2.
    const int w = static_cast<int>(std::clamp(std::floor(width), 1.0, double(sensorWidth - l)));
    const int h = static_cast<int>(std::clamp(std::floor(height), 1.0, double(sensorHeight - t)));
    frame_.setValue("LEFT", l);
    frame_.setValue("TOP", t);
    frame_.setValue("WIDTH", w);
    frame_.setValue("HEIGHT", h);
    frame_.setState(VELNOR_STATE_OK);
    update(frame_);
}

// The sensor changes between exposures only: a frame being taken keeps the size it began with.
void Camera::changeChip(const velnor_property &request)
{
    if (exposing_ || streaming_) {
        refuse(chip_, exposing_ ? "An exposure is in progress: change the chip between exposures"
                                : "Streaming is in progress: change the chip after it");
        return;
    }
    // The whole request is checked before a value is stored, so a refused write leaves the chip as
    // it was.
    if (const std::optional<std::string> refusal = numbersRefusal(chip_, request)) {
        refuse(chip_, *refusal);
        return;
    }
    for (int i = 0; i < request.count; ++i) {
        const double value = request.items[i].number.value;
        // The pixel size may have a fraction, the sides may not: a WIDTH of 1920.5 is refused,
        // although it lies within the limits.
        if (std::strcmp(request.items[i].name, "PIXEL_SIZE") != 0 && value != std::floor(value)) {
            char text[96];
            std::snprintf(text, sizeof text, "The chip's width and height are whole pixels, not %g", value);
            refuse(chip_, text);
            return;
        }
    }
    for (int i = 0; i < request.count; ++i)
        chip_.setValue(request.items[i].name, request.items[i].number.value);
    // Must be worked out before sensor_ is overwritten below. It decides later whether the frame
    // property has to be defined again.
    const bool sizeChanged = int(chip_.value("WIDTH")) != sensor_.width || int(chip_.value("HEIGHT")) != sensor_.height;
    sensor_.width = int(chip_.value("WIDTH"));
    sensor_.height = int(chip_.value("HEIGHT"));
    sensor_.pixelSizeUm = chip_.value("PIXEL_SIZE");

    // The same ranges with new values: an update.
    ccdInfo_.setValue("WIDTH", sensor_.width);
    ccdInfo_.setValue("HEIGHT", sensor_.height);
    for (const char *item : {"PIXEL_SIZE", "PIXEL_WIDTH", "PIXEL_HEIGHT"})
        ccdInfo_.setValue(item, sensor_.pixelSizeUm);
    update(ccdInfo_);
    if (frame_.valid()) {
        // The rows follow the order of the names in items. A chip of 1920 x 1080 gives LEFT up to
        // 1919, TOP up to 1079, WIDTH up to 1920 and HEIGHT up to 1080.
        const double limits[][2] = {{0, sensor_.width - 1.0},
                                    {0, sensor_.height - 1.0},
                                    {1, double(sensor_.width)},
                                    {1, double(sensor_.height)}};
        const char *items[] = {"LEFT", "TOP", "WIDTH", "HEIGHT"};
        for (int i = 0; i < 4; ++i) {
            velnor_item *item = frame_.item(items[i]);
            item->number.min = limits[i][0];
            item->number.max = limits[i][1];
            // Goes back to the full frame, also when just the pixel size changed. The origin 0, 0
            // is even, so it suits a colour sensor too.
            frame_.setValue(items[i], i < 2 ? 0.0 : limits[i][1]);
        }
        frame_.setState(VELNOR_STATE_OK);
        // A new size changes the ranges of the items, which calls for a new definition. With the
        // size unchanged the ranges are the same and an update is enough.
        if (sizeChanged)
            redefine(frame_);
        else
            update(frame_);
    }
    chip_.setState(VELNOR_STATE_OK);
    update(chip_);
}

// Any of many: each item the write names takes the state it asks for, the others stay.
void Camera::changeOptics(const velnor_property &request)
{
    // Names are checked in a pass of their own, so that one unknown item refuses the whole write
    // before a switch has changed.
    for (int i = 0; i < request.count; ++i)
        if (!optics_.item(request.items[i].name)) {
            refuse(optics_, std::string("Unknown item ") + request.items[i].name);
            return;
        }
    for (int i = 0; i < request.count; ++i)
        optics_.setOn(request.items[i].name, request.items[i].sw.value);
    optics_.setState(VELNOR_STATE_OK);
    update(optics_);
}

void Camera::changeActiveDevices(const velnor_property &request)
{
    // As in changeOptics, an unknown name refuses the write before a text is stored.
    for (int i = 0; i < request.count; ++i)
        if (!activeDevices_.item(request.items[i].name)) {
            refuse(activeDevices_, std::string("Unknown item ") + request.items[i].name);
            return;
        }
    for (int i = 0; i < request.count; ++i) {
        // A null text is stored as an empty one.
        const char *value = velnor_get_text_item_value(&request.items[i]);
        activeDevices_.setText(request.items[i].name, value ? value : "");
    }
    // Passes both names as they now stand, including one the write did not mention.
    environment_.useDevices(activeDevices_.text("ACTIVE_TELESCOPE"), activeDevices_.text("ACTIVE_ROTATOR"));
    activeDevices_.setState(VELNOR_STATE_OK);
    update(activeDevices_);
}

// Adds the rotator's angle to the camera's and brings the sum into the range above -180 up to and
// including 180. 170 + 30 = 200 becomes -160, and -180 becomes 180. std::fmod leaves a value
// between -360 and 360, so one correction is enough.
double Camera::fieldAngleDeg(const Scene &scene) const
{
    double angle = std::fmod(sky_.value("CAMERA_ANGLE") + scene.rotatorDeg, 360.0);
    if (angle <= -180)
        angle += 360;
    else if (angle > 180)
        angle -= 360;
    return angle;
}

// A focal length of 0 in the lens property means unknown and gives way to the configured one.
double Camera::focalLengthCm() const
{
    const double focal = lens_.value("FOCAL_LENGTH");
    return focal > 0 ? focal : config_.focalLengthCm;
}

// Writes to the binning and to the mode both end here, which keeps the two properties in step. The
// caller has already checked the range.
void Camera::changeBinning(int binX, int binY)
{
    bin_.setValue("HORIZONTAL", binX);
    bin_.setValue("VERTICAL", binY);
    bin_.setState(VELNOR_STATE_OK);
    update(bin_);
    // Unequal binning such as 2x1 has no mode, which the empty string marks.
    const std::string mode = binX == binY ? modeName(binX) : std::string();
    if (mode_.onItem() != mode) {
        if (mode.empty()) {
            // With no mode to select, the switches are turned off one by one, so none is on
            // despite the one-of-many rule. The next equal binning selects one again.
            for (int b = 1; b <= kMaxBinning; ++b)
                mode_.setOn(modeName(b).c_str(), false);
        } else {
            mode_.setOn(mode.c_str());
        }
    }
    mode_.setState(VELNOR_STATE_OK);
    update(mode_);
}

// A new set point also turns the cooler on. The write changes the target, while the item's value
// remains the sensor temperature.
void Camera::changeTemperature(const velnor_property &request)
{
    double target = 0;
    if (!requestedNumber(request, "TEMPERATURE", target) || !(target >= -50 && target <= 50)) {
        refuse(temperature_, "The set point must lie between -50 and 50 °C");
        return;
    }
    temperature_.setTarget("TEMPERATURE", target);
    // Has to happen before coolerState is called below, which would report idle with the cooler
    // still off.
    if (!cooler_.isOn("ON")) {
        cooler_.setOn("ON");
        cooler_.setState(VELNOR_STATE_OK);
        update(cooler_);
    }
    temperature_.setState(coolerState(target));
    update(temperature_);
}

// Idle with the cooler off, else busy until the sensor is within 0.5 °C of the set point.
velnor_property_state Camera::coolerState(double setPoint) const
{
    if (!cooler_.isOn("ON"))
        return VELNOR_STATE_IDLE;
    // The limit itself counts as reached: for a set point of -10, a sensor at -9.5 is ok and one
    // at -9.4 is busy.
    return std::fabs(sensorTemperature_ - setPoint) <= 0.5 ? VELNOR_STATE_OK : VELNOR_STATE_BUSY;
}

void Camera::changeCooler(const velnor_property &request)
{
    if (!acceptChoice(cooler_, request))
        return;
    // The request concerns the switch, so the set point comes from the target stored earlier.
    // Turning the cooler on resumes that set point, and turning it off makes the temperature idle.
    temperature_.setState(coolerState(temperature_.item("TEMPERATURE")->number.target));
    update(temperature_);
}

void Camera::onConnect()
{
    // Without a cooler there is no temperature property to keep up to date.
    if (config_.cooler)
        scheduleThermal();
}

// Drops what was under way, so the next connection starts with nothing in progress. Both timers
// are cancelled so that they do not fire for a camera that is no longer connected.
void Camera::onDisconnect()
{
    timer_.cancel();
    cable_ = Cable::None;
    thermalTimer_.cancel();
    // Left set, these flags would make later streams, exposures or chip changes be refused as if
    // one were still running.
    exposing_ = streaming_ = false;
    recording_.reset();
    exposure_.setState(VELNOR_STATE_IDLE);
    stream_.setState(VELNOR_STATE_IDLE);
}

} // namespace velnor::devices
