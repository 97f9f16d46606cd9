/*
 * Models a digital camera body on top of the shared Camera by turning its menu switches into
 * capture parameters. The setting tables serve twice: the constructor offers their names as switch
 * items, and the overrides look up the item that is on to get its seconds, ISO or f-number. No
 * converted value is kept, so exposure, gain and aperture follow the switches whenever they are
 * asked for. Client writes enter through onChange(), while delivered frames run the battery down
 * through frameDelivered().
 */
#include "modules/drivers/dslr_simulator/DslrCamera.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velnor::devices {

namespace {

// From a full battery, 95 x 25 = 2375 frames bring the level down to the floor of 5 % that
// frameDelivered() keeps.
constexpr int kFramesPerBatteryPercent = 25;

// The body's settings, as item name, label and value: ISO, f-number and shutter seconds.
struct Setting
{
    const char *name, *label;
    double value;
};
constexpr Setting kIsos[] = {{"ISO_100", "100", 100},   {"ISO_200", "200", 200},    {"ISO_400", "400", 400},
                             {"ISO_800", "800", 800},   {"ISO_1600", "1600", 1600}, {"ISO_3200", "3200", 3200},
                             {"ISO_6400", "6400", 6400}};
constexpr Setting kApertures[] = {{"F_2_8", "f/2.8", 2.8}, {"F_4", "f/4", 4},    {"F_5_6", "f/5.6", 5.6},
                                  {"F_8", "f/8", 8},       {"F_11", "f/11", 11}, {"F_16", "f/16", 16}};
// The 0 is a placeholder: exposureSeconds() tests bulb() before it looks in this table.
constexpr Setting kShutters[] = {{"BULB", "Bulb", 0}, // the exposure written to "CCD_EXPOSURE"
                                 {"SHUTTER_1_4000", "1/4000", 1.0 / 4000},
                                 {"SHUTTER_1_1000", "1/1000", 1.0 / 1000},
                                 {"SHUTTER_1_250", "1/250", 1.0 / 250},
                                 {"SHUTTER_1_60", "1/60", 1.0 / 60},
                                 {"SHUTTER_1_15", "1/15", 1.0 / 15},
                                 {"SHUTTER_1_4", "1/4", 1.0 / 4},
                                 {"SHUTTER_1_2", "1/2", 1.0 / 2},
                                 {"SHUTTER_1", "1", 1},
                                 {"SHUTTER_2", "2", 2},
                                 {"SHUTTER_5", "5", 5},
                                 {"SHUTTER_10", "10", 10},
                                 {"SHUTTER_15", "15", 15},
                                 {"SHUTTER_30", "30", 30}};

// N is deduced from the table, so a setting can be added without touching a count. The name in
// `on` must match a table entry exactly; otherwise the one-of-many switch starts with nothing on.
template<size_t N>
std::vector<SwitchItem> settingItems(const Setting (&settings)[N], const char *on)
{
    std::vector<SwitchItem> items;
    for (const Setting &setting : settings)
        items.push_back({setting.name, setting.label, std::string(on) == setting.name});
    return items;
}

// Gives 0 for a name that is not in the table. The callers take a logarithm of the result or
// divide by it, so the names must come from switches built from the same table.
template<size_t N>
double settingValue(const Setting (&settings)[N], const std::string &name)
{
    for (const Setting &setting : settings)
        if (name == setting.name)
            return setting.value;
    return 0;
}

std::vector<SwitchItem> compensationItems()
{
    std::vector<SwitchItem> items;
    const char *labels[] = {"-2",   "-1.7", "-1.3", "-1",   "-0.7", "-0.3", "0",
                            "+0.3", "+0.7", "+1",   "+1.3", "+1.7", "+2"};
    // The labels run in thirds of a stop, and index 6 of the 13 is the middle one, "0". The bound
    // and that index must change together with the label list.
    for (int i = 0; i < 13; ++i)
        items.push_back({"EC_" + std::to_string(i), labels[i], i == 6});
    return items;
}

CameraConfig dslrConfig()
{
    CameraConfig config;
    config.name = "DSLR Simulator";
    config.sensor.width = 5184;
    config.sensor.height = 3456;
    config.sensor.pixelSizeUm = 4.3;
    config.sensor.fullWellElectrons = 26000;
    config.sensor.readNoiseAtZeroGain = 8;
    config.sensor.readNoiseFloor = 2.5;
    config.sensor.darkCurrentAt25C = 0.2;
    config.sensor.cfa = sim::Cfa::RGGB;
    config.sensor.serial = 0x5eed0003;
    // 8 cm at 40 cm focal length is f/5, so with these optics only f/5.6 and smaller openings
    // darken the picture in prepareCapture().
    config.apertureCm = 8;
    config.focalLengthCm = 40;
    config.lensKnown = false; // the body does not know the telescope; the client tells it
    config.cooler = false;
    config.selfHeatingC = 4;
    config.subframe = false;
    config.sensorControls = false;
    // prepareCapture() compares against the names "NATIVE", "NATIVE_AVI" and "RAW", so renaming
    // one here has to be repeated there.
    config.formats = {{"NATIVE", "Native", true}, {"NATIVE_AVI", "Native & AVI", false},
                      {"FITS", "FITS", false},    {"XISF", "XISF", false},
                      {"RAW", "RAW", false},      {"JPEG", "JPEG", false},
                      {"TIFF", "TIFF", false},    {"RAW_SER", "RAW & SER", false}};
    config.seed = 0xca3e0003;
    return config;
}

} // namespace

DslrCamera::DslrCamera(std::mutex &lock, const CameraEnvironment &environment, Scheduler &scheduler,
                       sim::WorkerPool &pool)
    : Camera(lock, dslrConfig(), environment, scheduler, pool)
{
    const std::string device = name();
    // The switch is built into the member first and the member itself is registered, because
    // onChange() later recognises a property by its address.
    auto choice = [&](Property &property, const char *propertyName, const char *label,
                      const std::vector<SwitchItem> &items) {
        property =
                Property::switches(device, propertyName, "DSLR", label, VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY, items);
        property.setState(VELNOR_STATE_OK);
        addProperty(property);
    };
    choice(program_, "DSLR_PROGRAM", "Program",
           {{"MANUAL", "Manual", true},
            {"BULB", "Bulb", false},
            {"APERTURE_PRIORITY", "Av", false},
            {"SHUTTER_PRIORITY", "Tv", false},
            {"PROGRAM", "P", false}});
    choice(captureMode_, "DSLR_CAPTURE_MODE", "Capture mode",
           {{"SINGLE", "Single shot", true}, {"CONTINUOUS", "Continuous", false}, {"SELF_TIMER", "Self-timer", false}});
    choice(iso_, "DSLR_ISO", "ISO", settingItems(kIsos, "ISO_800"));
    choice(aperture_, "DSLR_APERTURE", "Aperture", settingItems(kApertures, "F_2_8"));
    choice(shutter_, "DSLR_SHUTTER", "Shutter", settingItems(kShutters, "BULB"));
    choice(compression_, "DSLR_COMPRESSION", "Compression",
           {{"JPEG_FINE", "JPEG fine", true},
            {"JPEG_NORMAL", "JPEG normal", false},
            {"JPEG_BASIC", "JPEG basic", false}});
    choice(compensation_, "DSLR_EXPOSURE_COMPENSATION", "Exposure compensation", compensationItems());
    choice(whiteBalance_, "DSLR_WHITE_BALANCE", "White balance",
           {{"AUTO", "Auto", true},
            {"DAYLIGHT", "Daylight", false},
            {"CLOUDY", "Cloudy", false},
            {"TUNGSTEN", "Tungsten", false},
            {"FLUORESCENT", "Fluorescent", false}});
    choice(zoom_, "DSLR_ZOOM_PREVIEW", "Zoom preview", {{"ON", "On", false}, {"OFF", "Off", true}});
    choice(bodyLock_, "DSLR_LOCK", "Body lock", {{"LOCK", "Lock", false}, {"UNLOCK", "Unlock", true}});
    choice(mirrorLockup_, "DSLR_MIRROR_LOCKUP", "Mirror lock-up",
           {{"LOCK", "Lock", false}, {"UNLOCK", "Unlock", true}});
    choice(avoidAf_, "DSLR_AVOID_AF", "Avoid autofocus", {{"ON", "On", true}, {"OFF", "Off", false}});
    choice(deleteImage_, "DSLR_DELETE_IMAGE", "Delete image", {{"ON", "On", true}, {"OFF", "Off", false}});
    battery_ = Property::numbers(device, "DSLR_BATTERY_LEVEL", "DSLR", "Battery", VELNOR_PERM_RO,
                                 {{"BATTERY_LEVEL", "Battery level (%)", "%.0f", 0, 100, 1, 100}});
    battery_.setState(VELNOR_STATE_OK);
    addProperty(battery_);
    hostTime_ = Property::texts(device, "HOST_TIME", "DSLR", "Host time", VELNOR_PERM_RW, {{"TIME", "Time", ""}});
    addProperty(hostTime_);
}

bool DslrCamera::parseHostTime(const std::string &text)
{
    int year, month, day, hour, minute, second, zoneHours, zoneMinutes, length = 0;
    char t, sign;
    // The ten conversions must all succeed; %n is not counted, but records how much text was read,
    // so trailing characters make the lengths differ. The size of 24 rejects fields written with
    // fewer digits, such as a month "2" instead of "02", which %2d alone would accept.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c%2d%2d%n", &year, &month, &day, &t, &hour, &minute,
                    &second, &sign, &zoneHours, &zoneMinutes, &length) != 10 ||
        length != static_cast<int>(text.size()) || text.size() != 24)
        return false;
    // February holds its leap-year length and loses a day below in other years: 1900 is divisible
    // by 100 but not by 400, so its limit is 29 - 1 = 28, while 2000 keeps 29.
    const int daysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is checked before it indexes the table, and && keeps that order. Second 60 is let
    // through for leap seconds.
    return t == 'T' && (sign == '+' || sign == '-') && month >= 1 && month <= 12 && day >= 1 &&
           day <= daysInMonth[month - 1] - (month == 2 && !leap ? 1 : 0) && hour <= 23 && minute <= 59 &&
           second <= 60 && zoneHours <= 14 && zoneMinutes <= 59;
}

bool DslrCamera::bulb() const
{
    // Either switch is enough, so the "BULB" program overrides a timed shutter: with
    // "SHUTTER_1_60" on, a request of 3 s still lasts 3 s.
    return program_.isOn("BULB") || shutter_.isOn("BULB");
}

double DslrCamera::exposureSeconds(double requested) const
{
    if (bulb())
        return requested;
    // The requested time is ignored here: asking for 10 s with "SHUTTER_1_4" on exposes for 0.25
    // s.
    return settingValue(kShutters, shutter_.onItem());
}

bool DslrCamera::timedByCable(double requested) const
{
    // Outside bulb a request of 0 is an ordinary exposure, since the shutter setting supplies its
    // time.
    return requested == 0 && bulb();
}

double DslrCamera::currentGain() const
{
    // Gain in tenths of a decibel relative to ISO 100: ISO 100 gives 0, ISO 800 gives 200 x
    // log10(8), about 181, and each doubling adds about 60.
    return 200.0 * std::log10(settingValue(kIsos, iso_.onItem()) / 100.0);
}

double DslrCamera::currentOffset() const
{
    return 100; // the body's black level: 1000 in 16-bit units
}

void DslrCamera::prepareCapture(Capture &capture)
{
    // Stopping down narrows the beam: the aperture is the smaller of the optics' and focal / f.
    const double fNumber = settingValue(kApertures, aperture_.onItem());
    // With 40 cm focal length and 8 cm optics, f/2.8 would allow 14.3 cm and leaves 8, while f/8
    // cuts the beam to 5 cm.
    capture.request.apertureCm = std::min(capture.request.apertureCm, capture.request.focalLengthCm / fNumber);
    if (capture.streaming && zoom_.isOn("ON")) {
        // Division binds tighter than &, so each result is rounded down to an even number. Even
        // offsets keep the crop on the same phase of the 2 x 2 RGGB pattern, without which the
        // colours would swap. A 5184 x 3456 frame gives 1036 x 690 at left 2074, top 1382. The
        // offsets need the full size, so the request's width and height are overwritten last.
        const int width = capture.request.width / 5 & ~1, height = capture.request.height / 5 & ~1;
        capture.request.left = (capture.request.width - width) / 2 & ~1;
        capture.request.top = (capture.request.height - height) / 2 & ~1;
        capture.request.width = width;
        capture.request.height = height;
    }
    // The body's own pictures: its native JPEG files, and the RGB preview of its live view when
    // raw frames are asked for while streaming. Black level removed, a display gamma, its white
    // balance.
    capture.rgbPreview = capture.streaming && capture.format == "RAW";
    // Other formats leave with quality and stretch untouched, so compression and white balance
    // have no effect on them.
    if (capture.format != "NATIVE" && capture.format != "NATIVE_AVI" && !capture.rgbPreview)
        return;
    const std::string compression = compression_.onItem();
    capture.quality = compression == "JPEG_BASIC" ? 60 : compression == "JPEG_NORMAL" ? 80 : 95;
    // Dividing by 257 (65535 / 255) takes the 16-bit black level to the 8-bit scale of `white`:
    // 1000 becomes about 3.9.
    capture.stretch.black = currentOffset() * capture.request.sensor.biasPerOffset / 257.0;
    capture.stretch.white = 255;
    capture.stretch.gamma = 2.2;
    const std::string balance = whiteBalance_.onItem();
    // "AUTO" and "DAYLIGHT" share the final value, here and for blue. Tungsten light is reddish,
    // hence less red and more blue.
    capture.stretch.redBalance = balance == "TUNGSTEN"      ? 0.8
                                 : balance == "CLOUDY"      ? 1.35
                                 : balance == "FLUORESCENT" ? 1.0
                                                            : 1.22;
    capture.stretch.blueBalance = balance == "TUNGSTEN"      ? 2.0
                                  : balance == "CLOUDY"      ? 1.1
                                  : balance == "FLUORESCENT" ? 1.6
                                                             : 1.22;
}

void DslrCamera::frameDelivered()
{
    if (++framesSinceDrain_ < kFramesPerBatteryPercent)
        return;
    framesSinceDrain_ = 0;
    // The level stops at 5, so the simulated battery never runs flat; once there, the comparison
    // below spares clients an update that changes nothing.
    const double level = std::max(5.0, battery_.value("BATTERY_LEVEL") - 1);
    if (level != battery_.value("BATTERY_LEVEL")) {
        battery_.setValue("BATTERY_LEVEL", level);
        update(battery_);
    }
}

void DslrCamera::onChange(Property &property, const velnor_property &request)
{
    // The host time is free text, so it is parsed before it is stored; a refused request leaves
    // the previous text in place.
    if (&property == &hostTime_) {
        std::string text;
        if (!requestedText(request, "TIME", text) || !parseHostTime(text)) {
            refuse(hostTime_, "The time must read yyyy-MM-ddTHH:mm:ss±hhmm");
            return;
        }
        hostTime_.setText("TIME", text);
        hostTime_.setState(VELNOR_STATE_OK);
        update(hostTime_);
        return;
    }
    // A new switch property must be added to this list as well as to the constructor, or its
    // requests go to Camera::onChange() instead.
    for (Property *choice : {&program_, &captureMode_, &iso_, &aperture_, &shutter_, &compression_, &compensation_,
                             &whiteBalance_, &zoom_, &bodyLock_, &mirrorLockup_, &avoidAf_, &deleteImage_}) {
        if (choice == &property) {
            acceptChoice(property, request);
            return;
        }
    }
    Camera::onChange(property, request);
}

} // namespace velnor::devices
