/*
 * Translates property names, item names and values between this system and INDI, and works out
 * which roles a device has. Constant tables drive it: a row ties one property of ours to one INDI
 * property and points at its item pairs. Name lookups scan the role's rows, then the common ones,
 * and return a Match pointing into these tables. Values are converted separately, by fromIndi or
 * toIndi with the conversion the Match carries. Table order is part of the logic: a role's rows
 * must stand together, and earlier candidates are preferred.
 */
#include "indi/IndiTables.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

// The names were read from Debian 12's INDI 1.9.9 simulators (indi_simulator_ccd, _guide,
// _telescope, _focus, _wheel, _dome, _rotator, _gps, _lightpanel, _weather) after connecting, and
// from INDI's standard property list for what the simulators lack (CCD_CONTROLS, FOCUS_TIMER,
// FOCUS_ABORT_MOTION, TELESCOPE_HOME, HORIZONTAL_COORD, GPS_STATUS ...).

namespace velnor::indi {
namespace {

using C = Conversion;

// A row's items, kept in static arrays the rows point at.
template<std::size_t N>
using Items = std::array<ItemPair, N>;

// ---- camera -------------------------------------------------------------------------------

constexpr Items<1> ccdExposure{{{"EXPOSURE", "CCD_EXPOSURE_VALUE"}}};
// Shared by the camera and guide head rows, as are the info, frame, binning and frame type items
// below: INDI changes the property name for the second chip but keeps these item names. A change
// here affects both roles.
constexpr Items<1> ccdAbort{{{"ABORT_EXPOSURE", "ABORT"}}};
constexpr Items<6> ccdInfo{{{"WIDTH", "CCD_MAX_X"},
                            {"HEIGHT", "CCD_MAX_Y"},
                            {"PIXEL_SIZE", "CCD_PIXEL_SIZE"},
                            {"PIXEL_WIDTH", "CCD_PIXEL_SIZE_X"},
                            {"PIXEL_HEIGHT", "CCD_PIXEL_SIZE_Y"},
                            {"BITS_PER_PIXEL", "CCD_BITSPERPIXEL"}}};
constexpr Items<4> ccdFrame{{{"LEFT", "X"}, {"TOP", "Y"}, {"WIDTH", "WIDTH"}, {"HEIGHT", "HEIGHT"}}};
constexpr Items<2> ccdBin{{{"HORIZONTAL", "HOR_BIN"}, {"VERTICAL", "VER_BIN"}}};
// The driver's own items and labels, passed through.
constexpr Items<1> ccdMode{{{"", "", C::Identity, true}}};
constexpr Items<4> ccdFrameType{
        {{"LIGHT", "FRAME_LIGHT"}, {"BIAS", "FRAME_BIAS"}, {"DARK", "FRAME_DARK"}, {"FLAT", "FRAME_FLAT"}}};
constexpr Items<1> ccdGain{{{"GAIN", "GAIN"}}};
constexpr Items<1> ccdOffset{{{"OFFSET", "OFFSET"}}};
// INDI's CCD_CONTROLS holds gain, offset and gamma together, while ours are three properties. Each
// gets its own one-item array, so a lookup from INDI tells the rows apart by item: "Gain" leads to
// CCD_GAIN and "Gamma" to CCD_GAMMA.
constexpr Items<1> ccdControlsGain{{{"GAIN", "Gain"}}};
constexpr Items<1> ccdControlsOffset{{{"OFFSET", "Offset"}}};
constexpr Items<1> ccdControlsGamma{{{"GAMMA", "Gamma"}}};
constexpr Items<1> ccdTemperature{{{"TEMPERATURE", "CCD_TEMPERATURE_VALUE"}}};
constexpr Items<2> ccdCooler{{{"ON", "COOLER_ON"}, {"OFF", "COOLER_OFF"}}};
constexpr Items<1> ccdCoolerPower{{{"POWER", "CCD_COOLER_VALUE"}}};
// INDI gives millimetres and ours are centimetres: a focal length of 500 there reads as 50 here,
// and is multiplied by ten again on the way out.
constexpr Items<2> ccdLens{{{"APERTURE", "APERTURE", C::CentimetresMillimetres},
                            {"FOCAL_LENGTH", "FOCAL_LENGTH", C::CentimetresMillimetres}}};
constexpr Items<3> ccdTransferFormat{{{"FITS", "FORMAT_FITS"}, {"XISF", "FORMAT_XISF"}, {"NATIVE", "FORMAT_NATIVE"}}};
// These belong to the same property of ours as the transfer formats above, CCD_IMAGE_FORMAT. The
// two sets share no item name, so looking up RAW_SER passes over the transfer row and stops at
// this one.
constexpr Items<2> ccdStreamEncoder{{{"RAW_SER", "RAW"}, {"JPEG_AVI", "MJPEG"}}};
constexpr Items<1> ccdStreaming{{{"EXPOSURE", "STREAMING_EXPOSURE_VALUE"}}};
constexpr Items<1> ccdImage{{{"IMAGE", "CCD1"}}};

// ---- guide head: the camera's names of ours on INDI's second chip --------------------------

constexpr Items<1> guiderExposure{{{"EXPOSURE", "GUIDER_EXPOSURE_VALUE"}}};
constexpr Items<1> guiderImage{{{"IMAGE", "CCD2"}}};

// ---- wheel --------------------------------------------------------------------------------

constexpr Items<1> wheelSlot{{{"SLOT", "FILTER_SLOT_VALUE"}}};
// A prefix pair: FILTER_SLOT_NAME_3 becomes SLOT_NAME_3 and the reverse, for any slot number. The
// last flag accepts digits alone after the prefix, so FILTER_SLOT_NAME_X matches nothing.
constexpr Items<1> wheelNames{{{"SLOT_NAME_", "FILTER_SLOT_NAME_", C::Identity, true, true}}};

// ---- focuser ------------------------------------------------------------------------------

constexpr Items<1> focuserPosition{{{"POSITION", "FOCUS_ABSOLUTE_POSITION"}}};
constexpr Items<1> focuserSteps{{{"STEPS", "FOCUS_RELATIVE_POSITION"}}};
// Our STEPS item once more, for the row that is used when a focuser has a timer but no relative
// position.
constexpr Items<1> focuserTimer{{{"STEPS", "FOCUS_TIMER_VALUE"}}};
constexpr Items<2> focuserDirection{{{"MOVE_INWARD", "FOCUS_INWARD"}, {"MOVE_OUTWARD", "FOCUS_OUTWARD"}}};
constexpr Items<1> focuserSpeed{{{"SPEED", "FOCUS_SPEED_VALUE"}}};
constexpr Items<1> focuserAbort{{{"ABORT_MOTION", "ABORT"}}};
constexpr Items<1> focuserBacklash{{{"BACKLASH", "FOCUS_BACKLASH_VALUE"}}};
constexpr Items<1> focuserTemperature{{{"TEMPERATURE", "TEMPERATURE"}}};

// ---- guide port ---------------------------------------------------------------------------

constexpr Items<2> guideRa{{{"EAST", "TIMED_GUIDE_E"}, {"WEST", "TIMED_GUIDE_W"}}};
constexpr Items<2> guideDec{{{"NORTH", "TIMED_GUIDE_N"}, {"SOUTH", "TIMED_GUIDE_S"}}};
// INDI holds the rates as fractions and ours are percentages, so 0.5 reads as 50. RATE is the
// east-west axis here and DEC_RATE the north-south one.
constexpr Items<2> guideRate{
        {{"RATE", "GUIDE_RATE_WE", C::PercentFraction}, {"DEC_RATE", "GUIDE_RATE_NS", C::PercentFraction}}};
// For drivers whose GUIDE_RATE has a single item. Both rows name the same INDI property, so the
// item name decides which of them matches.
constexpr Items<1> guideRateOne{{{"RATE", "RATE", C::PercentFraction}}};

// ---- mount --------------------------------------------------------------------------------

constexpr Items<2> mountEquatorial{{{"RA", "RA"}, {"DEC", "DEC"}}};
constexpr Items<2> mountHorizontal{{{"ALT", "ALT"}, {"AZ", "AZ"}}};
constexpr Items<3> mountOnCoordSet{{{"TRACK", "TRACK"}, {"SLEW", "SLEW"}, {"SYNC", "SYNC"}}};
constexpr Items<1> mountAbort{{{"ABORT_MOTION", "ABORT"}}};
constexpr Items<2> mountMotionRa{{{"WEST", "MOTION_WEST"}, {"EAST", "MOTION_EAST"}}};
constexpr Items<2> mountMotionDec{{{"NORTH", "MOTION_NORTH"}, {"SOUTH", "MOTION_SOUTH"}}};
// The standard item names only. The name tables do no more than match these; choosing by label or
// position for other drivers is left to the adapter, as the row's note says.
constexpr Items<4> mountSlewRate{
        {{"GUIDE", "SLEW_GUIDE"}, {"CENTERING", "SLEW_CENTERING"}, {"FIND", "SLEW_FIND"}, {"MAX", "SLEW_MAX"}}};
constexpr Items<2> mountTracking{{{"ON", "TRACK_ON"}, {"OFF", "TRACK_OFF"}}};
// KING has no pair, because INDI's mode items hold no such name; a lookup of it finds nothing
// here.
constexpr Items<4> mountTrackRate{{{"SIDEREAL", "TRACK_SIDEREAL"},
                                   {"SOLAR", "TRACK_SOLAR"},
                                   {"LUNAR", "TRACK_LUNAR"},
                                   {"CUSTOM", "TRACK_CUSTOM"}}};
constexpr Items<2> mountCustomRate{{{"RA", "TRACK_RATE_RA"}, {"DEC", "TRACK_RATE_DE"}}};
// Used by the dome's park row as well as the mount's, so a change here reaches both.
constexpr Items<2> mountPark{{{"PARKED", "PARK"}, {"UNPARKED", "UNPARK"}}};
// Drivers name the item differently; the first the device defines is used.
constexpr Items<4> mountHome{{{"HOME", "GO"}, {"HOME", "GO_HOME"}, {"HOME", "HOME"}, {"HOME", "FindHome"}}};
constexpr Items<2> mountPierSide{{{"EAST", "PIER_EAST"}, {"WEST", "PIER_WEST"}}};
// Shared by the mount, dome and GPS rows. The longitude alone is converted, between INDI's 0 to
// 360 degrees east and our range around zero.
constexpr Items<3> geographic{{{"LATITUDE", "LAT"}, {"LONGITUDE", "LONG", C::LongitudeEast}, {"ELEVATION", "ELEV"}}};
constexpr Items<2> timeUtc{{{"UTC", "UTC"}, {"OFFSET", "OFFSET"}}};

// ---- dome ---------------------------------------------------------------------------------

constexpr Items<1> domeAzimuth{{{"AZ", "DOME_ABSOLUTE_POSITION"}}};
constexpr Items<2> domeShutter{{{"OPEN", "SHUTTER_OPEN"}, {"CLOSED", "SHUTTER_CLOSE"}}};
constexpr Items<1> domeAbort{{{"ABORT", "ABORT"}}};

// ---- rotator ------------------------------------------------------------------------------

constexpr Items<1> rotatorPosition{{{"POSITION", "ANGLE"}}};
constexpr Items<1> rotatorAbort{{{"ABORT", "ABORT"}}};

// ---- auxiliary ----------------------------------------------------------------------------

constexpr Items<2> lightSwitch{{{"ON", "FLAT_LIGHT_ON"}, {"OFF", "FLAT_LIGHT_OFF"}}};
constexpr Items<1> lightIntensity{{{"LIGHT_INTENSITY", "FLAT_LIGHT_INTENSITY_VALUE"}}};
// Named parameters first, in the order the panel shows them; any other "WEATHER_X" is "X".
constexpr Items<13> weather{{{"TEMPERATURE", "WEATHER_TEMPERATURE"},
                             {"HUMIDITY", "WEATHER_HUMIDITY"},
                             {"DEW_POINT", "WEATHER_DEWPOINT"},
                             {"PRESSURE", "WEATHER_PRESSURE"},
                             {"PRESSURE", "WEATHER_BAROMETER"},
                             {"WIND_SPEED", "WEATHER_WIND_SPEED"},
                             {"WIND_GUST", "WEATHER_WIND_GUST"},
                             {"RAIN", "WEATHER_RAIN_HOUR"},
                             {"RAIN", "WEATHER_RAIN_RATE"},
                             {"CLOUD_COVER", "WEATHER_CLOUD_COVER"},
                             {"SKY_TEMPERATURE", "WEATHER_SKY_TEMPERATURE"},
                             {"SKY_QUALITY", "WEATHER_SQM"},
                             {"", "WEATHER_", C::Identity, true}}};

// ---- every device -------------------------------------------------------------------------

constexpr Items<2> connection{{{"CONNECTED", "CONNECT"}, {"DISCONNECTED", "DISCONNECT"}}};
constexpr Items<3> info{{{"DEVICE_NAME", "DRIVER_NAME"},
                         {"DEVICE_VERSION", "DRIVER_VERSION"},
                         {"DEVICE_INTERFACE", "DRIVER_INTERFACE"}}};

using R = Role;
// For rows that need no flag, so that the column is never left out of the initialisers.
constexpr std::uint32_t none = 0;

// Alternatives for one property of ours follow each other, preferred first.
const std::array allRows{
        // camera
        Row{R::Camera, "CCD_EXPOSURE", "CCD_EXPOSURE", ccdExposure, TargetLastWritten, "s",
            "value = time left, target = duration written; OK only once the frame is delivered; IDLE after "
            "BUSY without a frame the agent did not abort fails \"exposure ended without a frame\""},
        Row{R::Camera, "CCD_ABORT_EXPOSURE", "CCD_ABORT_EXPOSURE", ccdAbort, none, "",
            "while streaming also CCD_VIDEO_STREAM STREAM_OFF"},
        Row{R::Camera, "CCD_INFO", "CCD_INFO", ccdInfo, ReadOnly, "px, µm", ""},
        Row{R::Camera, "CCD_FRAME", "CCD_FRAME", ccdFrame, WrittenWhole, "px", "unbinned sensor pixels both"},
        Row{R::Camera, "CCD_BIN", "CCD_BINNING", ccdBin, WrittenWhole, "", ""},
        Row{R::Camera, "CCD_MODE", "CCD_CAPTURE_FORMAT", ccdMode, OneOfMany, "",
            "the driver's items and labels; only with two items or more"},
        Row{R::Camera, "CCD_FRAME_TYPE", "CCD_FRAME_TYPE", ccdFrameType, OneOfMany, "", "INDI has no DARKFLAT"},
        Row{R::Camera, "CCD_GAIN", "CCD_GAIN", ccdGain, none, "", "driver's range"},
        Row{R::Camera, "CCD_GAIN", "CCD_CONTROLS", ccdControlsGain, Fallback, "", "driver's range"},
        Row{R::Camera, "CCD_OFFSET", "CCD_OFFSET", ccdOffset, none, "", "driver's range"},
        Row{R::Camera, "CCD_OFFSET", "CCD_CONTROLS", ccdControlsOffset, Fallback, "", "driver's range"},
        Row{R::Camera, "CCD_GAMMA", "CCD_CONTROLS", ccdControlsGamma, none, "", "driver's range"},
        Row{R::Camera, "CCD_TEMPERATURE", "CCD_TEMPERATURE", ccdTemperature, TargetLastWritten, "°C",
            "target = set point written; BUSY reaching it, OK, IDLE cooler off"},
        Row{R::Camera, "CCD_COOLER", "CCD_COOLER", ccdCooler, OneOfMany, "",
            "Debian's CCD simulator defines it write-only (no state to read back); without it: ON while the "
            "temperature is BUSY or OK, ON writes the set point, OFF refused "
            "\"<camera> has no cooler switch; set a warmer temperature\""},
        Row{R::Camera, "CCD_COOLER_POWER", "CCD_COOLER_POWER", ccdCoolerPower, ReadOnly, "%", ""},
        Row{R::Camera, "CCD_LENS", "SCOPE_INFO", ccdLens, WrittenWhole, "cm",
            "0 = unknown, the panel then sends its own"},
        Row{R::Camera, "CCD_IMAGE_FORMAT", "CCD_TRANSFER_FORMAT", ccdTransferFormat, OneOfMany, "",
            "no JPEG, TIFF or bus RAW exposures; FORMAT_XISF only in newer INDI"},
        Row{R::Camera, "CCD_IMAGE_FORMAT", "CCD_STREAM_ENCODER", ccdStreamEncoder, OneOfMany | NeedsAdapter, "",
            "streams only: the agent writes the container; exposures stay FITS"},
        Row{R::Camera, "CCD_STREAMING", "STREAMING_EXPOSURE", ccdStreaming, DoneOnIdleAfterBusy | NeedsAdapter, "s",
            "then CCD_VIDEO_STREAM STREAM_ON; the adapter counts frames and sends STREAM_OFF after COUNT "
            "(-1: until aborted)"},
        Row{R::Camera, "CCD_IMAGE", "CCD1", ccdImage, NeedsAdapter, "",
            "BLOB enabled for this property alone; the frame formats are the adapter's"},

        // guide head
        Row{R::GuideHead, "CCD_EXPOSURE", "GUIDER_EXPOSURE", guiderExposure, TargetLastWritten, "s", "as the camera's"},
        Row{R::GuideHead, "CCD_ABORT_EXPOSURE", "GUIDER_ABORT_EXPOSURE", ccdAbort, none, "", ""},
        Row{R::GuideHead, "CCD_INFO", "GUIDER_INFO", ccdInfo, ReadOnly, "px, µm", ""},
        Row{R::GuideHead, "CCD_FRAME", "GUIDER_FRAME", ccdFrame, WrittenWhole, "px", ""},
        Row{R::GuideHead, "CCD_BIN", "GUIDER_BINNING", ccdBin, WrittenWhole, "", ""},
        Row{R::GuideHead, "CCD_FRAME_TYPE", "GUIDER_FRAME_TYPE", ccdFrameType, OneOfMany, "", ""},
        Row{R::GuideHead, "CCD_IMAGE", "CCD2", guiderImage, NeedsAdapter, "",
            "BLOB enabled for this property alone; no temperature, gain, format, streaming or lens"},

        // wheel
        Row{R::Wheel, "WHEEL_SLOT", "FILTER_SLOT", wheelSlot, none, "", "1…n; BUSY moving (old slot shown), OK"},
        Row{R::Wheel, "WHEEL_SLOT_NAME", "FILTER_NAME", wheelNames, WrittenWhole, "",
            "AGENT_WHEEL_FILTER is defined again when the names arrive after the slot"},

        // focuser
        Row{R::Focuser, "FOCUSER_POSITION", "ABS_FOCUS_POSITION", focuserPosition, none, "steps",
            "the maximum is FOCUS_MAX FOCUS_MAX_VALUE"},
        Row{R::Focuser, "FOCUSER_STEPS", "REL_FOCUS_POSITION", focuserSteps, NeedsAdapter, "steps",
            "after FOCUS_MOTION, one queue; absolute-only: ABS_FOCUS_POSITION = position ± steps within "
            "0…max; no \"until stopped\" (65535); the state of the property moved"},
        Row{R::Focuser, "FOCUSER_STEPS", "FOCUS_TIMER", focuserTimer, Fallback | NeedsAdapter, "ms",
            "timer-only focusers: the steps are milliseconds, labelled so"},
        Row{R::Focuser, "FOCUSER_DIRECTION", "FOCUS_MOTION", focuserDirection, OneOfMany, "", ""},
        Row{R::Focuser, "FOCUSER_SPEED", "FOCUS_SPEED", focuserSpeed, none, "", "driver's range"},
        Row{R::Focuser, "FOCUSER_ABORT_MOTION", "FOCUS_ABORT_MOTION", focuserAbort, none, "",
            "absent where the driver cannot abort"},
        Row{R::Focuser, "FOCUSER_BACKLASH", "FOCUS_BACKLASH_STEPS", focuserBacklash, NeedsAdapter, "steps",
            "also FOCUS_BACKLASH_TOGGLE INDI_ENABLED when > 0, else INDI_DISABLED"},
        Row{R::Focuser, "FOCUSER_TEMPERATURE", "FOCUS_TEMPERATURE", focuserTemperature, ReadOnly, "°C", ""},

        // guide port
        Row{R::GuidePort, "GUIDER_GUIDE_RA", "TELESCOPE_TIMED_GUIDE_WE", guideRa, DoneOnIdleAfterBusy, "ms",
            "only the pulsing direction non-zero"},
        Row{R::GuidePort, "GUIDER_GUIDE_DEC", "TELESCOPE_TIMED_GUIDE_NS", guideDec, DoneOnIdleAfterBusy, "ms",
            "only the pulsing direction non-zero"},
        Row{R::GuidePort, "GUIDER_RATE", "GUIDE_RATE", guideRate, WrittenWhole, "%", ""},
        Row{R::GuidePort, "GUIDER_RATE", "GUIDE_RATE", guideRateOne, Fallback | NeedsAdapter, "%",
            "one rate for both axes: DEC_RATE reads as RATE"},

        // mount
        Row{R::Mount, "MOUNT_EQUATORIAL_COORDINATES", "EQUATORIAL_EOD_COORD", mountEquatorial,
            DoneOnIdleAfterBusy | WrittenWhole | NeedsAdapter, "h, °",
            "MOUNT_EPOCH JNOW; a goto answered IDLE with a message is refused (ALERT with it); a goto while "
            "TELESCOPE_PARK PARK is on is refused \"Mount is parked\""},
        Row{R::Mount, "MOUNT_EQUATORIAL_COORDINATES", "EQUATORIAL_COORD", mountEquatorial,
            DoneOnIdleAfterBusy | WrittenWhole | Fallback | NeedsAdapter, "h, °", "MOUNT_EPOCH J2000"},
        Row{R::Mount, "MOUNT_HORIZONTAL_COORDINATES", "HORIZONTAL_COORD", mountHorizontal, ReadOnly | NeedsAdapter, "°",
            "without it: computed from the position of date, the site and UTC"},
        Row{R::Mount, "MOUNT_ON_COORDINATES_SET", "ON_COORD_SET", mountOnCoordSet, OneOfMany, "", ""},
        Row{R::Mount, "MOUNT_ABORT_MOTION", "TELESCOPE_ABORT_MOTION", mountAbort, none, "", ""},
        Row{R::Mount, "MOUNT_MOTION_RA", "TELESCOPE_MOTION_WE", mountMotionRa, none, "",
            "the mount agent's motion rules unchanged"},
        Row{R::Mount, "MOUNT_MOTION_DEC", "TELESCOPE_MOTION_NS", mountMotionDec, none, "",
            "the mount agent's motion rules unchanged"},
        Row{R::Mount, "MOUNT_SLEW_RATE", "TELESCOPE_SLEW_RATE", mountSlewRate, OneOfMany | NeedsAdapter, "",
            "driver-defined items: by name, else by label case-insensitive, else by position (first, 1/3, "
            "2/3, last); the driver's labels"},
        Row{R::Mount, "MOUNT_TRACKING", "TELESCOPE_TRACK_STATE", mountTracking, OneOfMany, "", ""},
        Row{R::Mount, "MOUNT_TRACK_RATE", "TELESCOPE_TRACK_MODE", mountTrackRate, OneOfMany | NeedsAdapter, "",
            "KING = TRACK_CUSTOM at the King rate, offered only with TELESCOPE_TRACK_RATE; only the modes "
            "present"},
        Row{R::Mount, "MOUNT_CUSTOM_TRACK_RATE", "TELESCOPE_TRACK_RATE", mountCustomRate, WrittenWhole, "″/s", ""},
        Row{R::Mount, "MOUNT_PARK", "TELESCOPE_PARK", mountPark, OneOfMany, "", "BUSY parking, OK"},
        Row{R::Mount, "MOUNT_HOME", "TELESCOPE_HOME", mountHome, NeedsAdapter, "", "where a driver has it"},
        Row{R::Mount, "MOUNT_SIDE_OF_PIER", "TELESCOPE_PIER_SIDE", mountPierSide, ReadOnly, "",
            "PIER_WEST: mount west of the pier, pointing east"},
        Row{R::Mount, "GEOGRAPHIC_COORDINATES", "GEOGRAPHIC_COORD", geographic, WrittenWhole, "°, m", ""},
        Row{R::Mount, "TIME_UTC", "TIME_UTC", timeUtc, WrittenWhole, "", ""},

        // dome
        Row{R::Dome, "DOME_HORIZONTAL_COORDINATES", "ABS_DOME_POSITION", domeAzimuth, none, "°",
            "slaving stays the agent's: while on, DOME_AUTOSYNC DOME_AUTOSYNC_DISABLE; without this row "
            "no AGENT_DOME_SLAVING"},
        Row{R::Dome, "DOME_PARK", "DOME_PARK", mountPark, OneOfMany, "", ""},
        Row{R::Dome, "DOME_SHUTTER", "DOME_SHUTTER", domeShutter, none, "", "at most one on; both off = unknown"},
        Row{R::Dome, "DOME_ABORT_MOTION", "DOME_ABORT_MOTION", domeAbort, none, "", ""},
        Row{R::Dome, "GEOGRAPHIC_COORDINATES", "GEOGRAPHIC_COORD", geographic, WrittenWhole, "°, m",
            "absent: the dome has no site"},
        Row{R::Dome, "TIME_UTC", "TIME_UTC", timeUtc, WrittenWhole, "", "absent: the dome has no clock"},

        // GPS
        Row{R::Gps, "GEOGRAPHIC_COORDINATES", "GEOGRAPHIC_COORD", geographic, ReadOnly, "°, m",
            "chosen as site source: one GPS_REFRESH REFRESH"},
        Row{R::Gps, "TIME_UTC", "TIME_UTC", timeUtc, ReadOnly, "", ""},
        Row{R::Gps,
            "GPS_STATUS",
            "GPS_STATUS",
            {},
            ReadOnly | NeedsAdapter,
            "",
            "lights from GPS_FIX's text; else from GEOGRAPHIC_COORD's state: BUSY or ALERT NO_FIX, OK 3D_FIX, "
            "IDLE none"},

        // rotator
        Row{R::Rotator, "ROTATOR_POSITION", "ABS_ROTATOR_ANGLE", rotatorPosition, none, "°",
            "the step from the format, never INDI's"},
        Row{R::Rotator, "ROTATOR_ABORT_MOTION", "ROTATOR_ABORT_MOTION", rotatorAbort, none, "", ""},

        // auxiliary (the agent adds "AUX_<n>_" before "LIGHT_..." and "WEATHER")
        Row{R::LightBox, "AUX_LIGHT_SWITCH", "FLAT_LIGHT_CONTROL", lightSwitch, OneOfMany, "", ""},
        Row{R::LightBox, "AUX_LIGHT_INTENSITY", "FLAT_LIGHT_INTENSITY", lightIntensity, none, "", "step 1"},
        Row{R::Weather, "AUX_WEATHER", "WEATHER_PARAMETERS", weather, ReadOnly, "",
            "values and labels unchanged (the label carries the unit); OK safe, BUSY warning, ALERT danger"},
};

// Every device's rows; their role is not read.
const std::array common{
        Row{R::Camera, connectionProperty, connectionProperty, connection, OneOfMany, "",
            "a refusal is ALERT then NONE with the driver's reason"},
        Row{R::Camera, ourInfoProperty, indiInfoProperty, info, ReadOnly | Beside, "", ""},
};

// A half-open range of indices into allRows. An end of 0 also marks a role for which no row has
// been met yet.
struct RoleSpan
{
    std::size_t begin = 0, end = 0;
};

// Rows are grouped by role in `allRows`; the group of each role, found once.
const std::array<RoleSpan, roleCount> &roleSpans()
{
    // The lambda runs once, on the first call, and the language makes other threads wait for it.
    // The camera's 20 rows come first and give {0, 20}, the guide head's 7 follow as {20, 27},
    // then the wheel's two as {27, 29}.
    static const std::array<RoleSpan, roleCount> spans = [] {
        std::array<RoleSpan, roleCount> result{};
        for (std::size_t i = 0; i < allRows.size(); ++i) {
            RoleSpan &s = result[static_cast<std::size_t>(allRows[i].role)];
            // end is always at least 1 once a row has been seen, even for the row at index 0, so
            // testing it is enough to recognise the first one.
            if (s.end == 0)
                s.begin = i;
            // The range is stretched to the latest row of the role. A row placed away from its
            // group would therefore pull every row in between, of other roles, into the span.
            s.end = i + 1;
        }
        return result;
    }();
    return spans;
}

// The camera asks for an item as well as the property.
constexpr std::array<PresenceName, 1> cameraPresence{{{"CCD_EXPOSURE", "CCD_EXPOSURE_VALUE"}}};
constexpr std::array<PresenceName, 1> guideHeadPresence{{{"GUIDER_EXPOSURE", ""}}};
constexpr std::array<PresenceName, 1> wheelPresence{{{"FILTER_SLOT", ""}}};
// Any one of these is enough to recognise a focuser: absolute, relative or timer-only drivers each
// define a different one.
constexpr std::array<PresenceName, 3> focuserPresence{
        {{"ABS_FOCUS_POSITION", ""}, {"REL_FOCUS_POSITION", ""}, {"FOCUS_TIMER", ""}}};
constexpr std::array<PresenceName, 1> guidePortPresence{{{"TELESCOPE_TIMED_GUIDE_WE", ""}}};
// Either coordinate property marks a mount, whether it reports positions of date or J2000.
constexpr std::array<PresenceName, 2> mountPresence{{{"EQUATORIAL_EOD_COORD", ""}, {"EQUATORIAL_COORD", ""}}};
constexpr std::array<PresenceName, 2> domePresence{{{"ABS_DOME_POSITION", ""}, {"DOME_PARK", ""}}};
constexpr std::array<PresenceName, 1> rotatorPresence{{{"ABS_ROTATOR_ANGLE", ""}}};
constexpr std::array<PresenceName, 1> lightBoxPresence{{{"FLAT_LIGHT_CONTROL", ""}}};
constexpr std::array<PresenceName, 1> weatherPresence{{{"WEATHER_PARAMETERS", ""}}};

// A GPS has no presence fallback: its properties are a mount's too.
const std::array recognition{
        RoleRecognition{R::Camera, interfaceCcd, cameraPresence},
        RoleRecognition{R::GuideHead, interfaceCcd, guideHeadPresence, true},
        RoleRecognition{R::Wheel, interfaceFilter, wheelPresence},
        RoleRecognition{R::Focuser, interfaceFocuser, focuserPresence},
        RoleRecognition{R::GuidePort, interfaceGuider, guidePortPresence},
        RoleRecognition{R::Mount, interfaceTelescope, mountPresence},
        RoleRecognition{R::Dome, interfaceDome, domePresence},
        RoleRecognition{R::Gps, interfaceGps, {}},
        RoleRecognition{R::Rotator, interfaceRotator, rotatorPresence},
        RoleRecognition{R::LightBox, interfaceLightBox, lightBoxPresence},
        RoleRecognition{R::Weather, interfaceWeather, weatherPresence},
};

// A trailing '*' makes an entry a prefix. The array size is written out: an entry beyond it does
// not compile, while a removed entry without a new size would leave an empty name at the end.
constexpr std::array<std::string_view, 14> options{
        "CONNECTION",      "DRIVER_INFO", "DEVICE_PORT", "CONNECTION_MODE",    "DEVICE_BAUD_RATE",
        "CONFIG_PROCESS",  "DEBUG",       "SIMULATION",  "POLLING_PERIOD",     "ACTIVE_DEVICES",
        "UPLOAD_SETTINGS", "FITS_HEADER", "RECORD_*",    "SIMULATOR_SETTINGS",
};

constexpr std::array<FixText, 3> fixTexts{{{"NO FIX", "NO_FIX"}, {"2D FIX", "2D_FIX"}, {"3D FIX", "3D_FIX"}}};

// An empty text is not a number here. The characters are compared directly, so the result does not
// depend on the locale.
bool isDigits(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The item on the other side when `item` matches `from` (our prefix or name when `fromOurs`).
std::optional<std::string> translate(const ItemPair &pair, std::string_view item, bool fromOurs)
{
    const std::string_view from = fromOurs ? pair.ours : pair.indi;
    const std::string_view to = fromOurs ? pair.indi : pair.ours;
    // A plain pair must match the whole item name, and the answer is simply the other side's name.
    if (!pair.prefix)
        return item == from ? std::optional<std::string>(std::string(to)) : std::nullopt;
    if (!item.starts_with(from))
        return std::nullopt;
    const std::string_view rest = item.substr(from.size());
    // The prefix alone is no item, so "WEATHER_" by itself is refused while "WEATHER_UV" passes
    // and keeps "UV" as its rest. Slot names must also continue with digits.
    if (rest.empty() || (pair.digitsOnly && !isDigits(rest)))
        return std::nullopt;
    // The rest is carried over unchanged, so only the prefix differs between the two sides.
    return std::string(to) + std::string(rest);
}

// Goes through the rows in table order and through each row's pairs in order, so named pairs
// placed before a prefix pair win: WEATHER_BAROMETER gives PRESSURE, not BAROMETER. From our side,
// `present` is asked about the INDI names a candidate leads to.
std::optional<Match> search(std::span<const Row> table, std::string_view property, std::string_view item, bool fromOurs,
                            const Presence &present)
{
    std::optional<Match> first;
    for (const Row &row : table) {
        // Several rows can carry the same property, so a row that matches by property but not by
        // item does not end the search.
        if ((fromOurs ? row.ours : row.indi) != property)
            continue;
        for (const ItemPair &pair : row.items) {
            std::optional<std::string> other = translate(pair, item, fromOurs);
            if (!other)
                continue;
            // Row and pair are kept as pointers into the static tables, which live as long as the
            // program; the item name is owned, since a prefix pair builds a new one.
            Match match{&row, &pair, fromOurs ? row.indi : row.ours, std::move(*other), pair.conversion};
            // From INDI's side a name is unique within a role; from ours the first alternative the
            // device defines wins, else the first of the table.
            if (!fromOurs || !present || present(match.property, match.item))
                return match;
            // Remembered in case no alternative is defined. For our CCD_GAIN on a device with just
            // CCD_CONTROLS, the CCD_GAIN row is stored here, the loop goes on, and the Fallback
            // row is returned because `present` confirms its "Gain".
            if (!first)
                first = std::move(match);
        }
    }
    return first;
}

std::optional<Match> lookup(Role role, std::string_view property, std::string_view item, bool fromOurs,
                            const Presence &present)
{
    // The role's own rows come first; the common rows for connection and device information answer
    // only when those have no match.
    if (std::optional<Match> m = search(rows(role), property, item, fromOurs, present))
        return m;
    return search(common, property, item, fromOurs, present);
}

} // namespace

std::string_view roleName(Role role)
{
    // Indexed by the value of the role, so the names must stay in the order of the Role
    // enumerators. The array size does not catch two names that are swapped.
    static constexpr std::array<std::string_view, roleCount> names{"camera",     "guide head", "wheel",  "focuser",
                                                                   "guide port", "mount",      "dome",   "GPS",
                                                                   "rotator",    "light box",  "weather"};
    return names[static_cast<std::size_t>(role)];
}

// Turns a value read from INDI into our unit. A longitude of 350 becomes -10, while exactly 180
// stays 180. The switch has no default, which lets a compiler point out a conversion added without
// a case; the last return serves values outside the enum.
double fromIndi(Conversion conversion, double indiValue)
{
    switch (conversion) {
    case Conversion::Identity: return indiValue;
    case Conversion::CentimetresMillimetres: return indiValue / 10.0;
    case Conversion::PercentFraction: return indiValue * 100.0;
    case Conversion::LongitudeEast: return indiValue > 180.0 ? indiValue - 360.0 : indiValue;
    }
    return indiValue;
}

// The reverse of fromIndi for the units: 50 cm goes out as 500 mm and 50 % as 0.5.
double toIndi(Conversion conversion, double ourValue)
{
    switch (conversion) {
    case Conversion::Identity: return ourValue;
    case Conversion::CentimetresMillimetres: return ourValue * 10.0;
    case Conversion::PercentFraction: return ourValue / 100.0;
    case Conversion::LongitudeEast: {
        // Brings a longitude into 0 to 360, with 360 itself becoming 0: -10 gives 350. fmod keeps
        // the sign of its first argument, so inputs below -360 need the second step: -400 gives
        // -40, then 320.
        const double east = std::fmod(ourValue + 360.0, 360.0);
        return east < 0 ? east + 360.0 : east;
    }
    }
    return ourValue;
}

std::span<const Row> rows()
{
    return allRows;
}

std::span<const Row> rows(Role role)
{
    // A role without rows has the span {0, 0} and gives an empty range, so callers can loop over
    // it without a test.
    const RoleSpan s = roleSpans()[static_cast<std::size_t>(role)];
    return std::span<const Row>(allRows).subspan(s.begin, s.end - s.begin);
}

std::span<const Row> commonRows()
{
    return common;
}

// Finds the INDI name for an item of ours. `present` picks among alternatives by what the device
// defines; without it the first match in the table is returned. A result is thus no proof that the
// device has the property.
std::optional<Match> toIndiName(Role role, std::string_view ourProperty, std::string_view ourItem,
                                const Presence &present)
{
    return lookup(role, ourProperty, ourItem, true, present);
}

std::optional<Match> fromIndiName(Role role, std::string_view indiProperty, std::string_view indiItem)
{
    // No presence test is passed, because from INDI's side the first match is already the answer.
    return lookup(role, indiProperty, indiItem, false, {});
}

std::span<const RoleRecognition> roleRecognition()
{
    return recognition;
}

// Reads the interface number from a driver's text. The whole text must be one decimal number that
// fits in 32 bits: " 5 " gives 5, while "5x", "-1" and 4294967296 give nothing.
std::optional<std::uint32_t> parseInterface(std::string_view text)
{
    // from_chars does not skip leading blanks, and trailing ones would fail the test that
    // everything was consumed, so spaces are removed at both ends first.
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    std::uint32_t bits = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bits);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return bits;
}

// Collects the roles of an INDI device. Non-zero interface bits decide alone, except for a role
// flagged as needing its presence as well; otherwise the defined properties decide. A device can
// have several roles at once, such as a camera with a built-in filter wheel.
RoleSet rolesOf(std::optional<std::uint32_t> interfaceBits, const Presence &present)
{
    const auto anyPresent = [&present](const RoleRecognition &r) {
        // Without a way to ask, nothing counts as present, so a role that needs both its bit and
        // its properties is not reported.
        if (!present)
            return false;
        for (const PresenceName &p : r.presence)
            if (present(p.property, p.item))
                return true;
        return false;
    };
    // No bits at all say nothing (a driver that fills them in on connect), so the properties decide.
    const bool byBits = interfaceBits && *interfaceBits != 0;
    RoleSet roles = 0;
    for (const RoleRecognition &r : recognition) {
        // Camera and guide head share one interface bit. A driver with that bit is a camera at
        // once, but a guide head only if GUIDER_EXPOSURE is defined too. A GPS has no presence
        // names, so it is found by its bit alone.
        const bool shown = byBits ? (*interfaceBits & r.interfaceBit) != 0 && (!r.bitNeedsPresence || anyPresent(r))
                                  : anyPresent(r);
        if (shown)
            roles |= roleBit(r.role);
    }
    return roles;
}

// The same question for a device described by our property names. An interface value, when there
// is one, decides without looking at the properties. The guide head is left out on both paths,
// since its property names of ours are the camera's and could not tell the two apart.
RoleSet rolesOfOurs(std::optional<std::uint32_t> interfaceBits, const Presence &oursPresent)
{
    if (interfaceBits)
        return rolesOf(interfaceBits, {}) & ~roleBit(Role::GuideHead);
    if (!oursPresent)
        return 0;
    // The presence names are INDI's: each read through its role's rows as ours.
    const auto present = [&oursPresent](Role role, const PresenceName &p) {
        // Turns a presence name into ours and asks for it. The camera's CCD_EXPOSURE with
        // CCD_EXPOSURE_VALUE becomes CCD_EXPOSURE with EXPOSURE; a focuser's REL_FOCUS_POSITION
        // and FOCUS_TIMER both become FOCUSER_STEPS.
        for (const Row &row : rows(role)) {
            if (row.indi != p.property)
                continue;
            if (p.item.empty()) {
                if (oursPresent(row.ours, {}))
                    return true;
                // Goes on instead of giving up, because another row may map the same INDI property
                // to a different one of ours.
                continue;
            }
            for (const ItemPair &pair : row.items)
                if (std::optional<std::string> ours = translate(pair, p.item, false);
                    ours && oursPresent(row.ours, *ours))
                    return true;
        }
        return false;
    };
    RoleSet roles = 0;
    for (const RoleRecognition &r : recognition) {
        if (r.role == Role::GuideHead)
            continue;
        // One presence name found is enough for the role, so the rest are not asked about.
        for (const PresenceName &p : r.presence)
            if (present(r.role, p)) {
                roles |= roleBit(r.role);
                break;
            }
    }
    return roles;
}

// Gives the preferred row for a property of ours, or null if the role has none; common properties
// are not searched. Rows marked Fallback are passed over, so FOCUSER_STEPS yields
// REL_FOCUS_POSITION. CCD_IMAGE_FORMAT has two rows without that mark, and the first,
// CCD_TRANSFER_FORMAT, is returned.
const Row *rowForOurs(Role role, std::string_view ourProperty)
{
    for (const Row &row : rows(role))
        if (row.ours == ourProperty && !(row.flags & Fallback))
            return &row;
    return nullptr;
}

// The counterpart of rowForOurs for the rows every device has; it takes no role because the one
// written in those rows has no meaning.
const Row *commonRowForOurs(std::string_view ourProperty)
{
    for (const Row &row : common)
        if (row.ours == ourProperty)
            return &row;
    return nullptr;
}

// Translates an item within a row already chosen. Without a presence test the first matching pair
// wins, so HOME gives "GO" whatever name the driver uses; toIndiName with `present` tells such
// variants apart.
std::optional<Match> itemToIndi(const Row &row, std::string_view ourItem)
{
    for (const ItemPair &pair : row.items)
        if (std::optional<std::string> indi = translate(pair, ourItem, true))
            return Match{&row, &pair, row.indi, std::move(*indi), pair.conversion};
    return std::nullopt;
}

std::span<const std::string_view> driverOptions()
{
    return options;
}

bool isDriverOption(std::string_view indiProperty)
{
    for (const std::string_view option : options) {
        // For "RECORD_*" the star is cut off and the rest compared as a prefix, so RECORD_FILE is
        // an option. Other entries must match in full, and the case of letters counts everywhere.
        if (option.ends_with('*') ? indiProperty.starts_with(option.substr(0, option.size() - 1))
                                  : indiProperty == option)
            return true;
    }
    return false;
}

std::span<const FixText> gpsFixTexts()
{
    return fixTexts;
}

// Derives a number's step from its printf-style format, as the unit of the last digit shown:
// "%.2f" gives 0.01, "%d" gives 1 and "%.6m" gives 1/3600. A format without a usable conversion
// gives one millionth.
double stepFromFormat(std::string_view format)
{
    constexpr double noFixedUnit = 1e-6; // six decimals, as the panels show a number without format
    // The first conversion: '%', flags, width, an optional precision, length letters, the letter.
    std::size_t i = 0;
    while (true) {
        i = format.find('%', i);
        // A '%' that is the last character starts no conversion, so the search ends here as if
        // there were none.
        if (i == std::string_view::npos || i + 1 >= format.size())
            return noFixedUnit;
        if (format[i + 1] != '%')
            break;
        // "%%" prints a percent sign. Both characters are skipped, or the second would be taken
        // for the start of a conversion; "%% %.1f" thus gives 0.1.
        i += 2;
    }
    ++i;
    // Flags are read before the width because '0' can be either: in "%010.6m" the first zero is a
    // flag and 10 the width.
    while (i < format.size() && std::string_view("-+ #0'").find(format[i]) != std::string_view::npos)
        ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9')
        ++i;
    // -1 means that no precision was given, which is not the same as 0: "%f" has six decimals,
    // while "%.0f" and "%.f" have none.
    int precision = -1;
    if (i < format.size() && format[i] == '.') {
        precision = 0;
        ++i;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            // Capped at each digit, so that a long run of digits cannot overflow the int.
            precision = std::min(precision * 10 + (format[i] - '0'), 99);
            ++i;
        }
    }
    // Length letters do not change the step: "%5.2lf" is read like "%5.2f".
    while (i < format.size() && std::string_view("hlLqjzt").find(format[i]) != std::string_view::npos)
        ++i;
    // The format ended before its conversion letter, as in "%5.2", so reading format[i] below
    // would run past its end.
    if (i >= format.size())
        return noFixedUnit;
    const auto decimals = [](int digits) {
        return std::pow(10.0, -digits);
    };
    switch (format[i]) {
    case 'd':
    case 'i':
    case 'u': return 1.0;
    case 'f':
    // Without a precision printf shows six decimals, so "%f" and "%.6f" both give a millionth.
    case 'F': return decimals(precision < 0 ? 6 : precision);
    case 'e':
    case 'E':
    case 'g':
    case 'G':
        // Significant digits rather than decimals: the unit of the last digit of a value near one.
        return precision == 0 ? 1.0 : decimals(precision < 0 ? 6 : precision);
    case 'm':
        // Sexagesimal, as this system prints it: .10m thousandths of a second, .9m hundredths,
        // .8m tenths, .6m whole seconds, .5m tenths of a minute, .4m whole minutes; any other
        // precision tenths of a second.
        switch (precision) {
        // The value is in hours or degrees, so each step is a fraction of one: a thousandth of a
        // second is 1/3600000.
        case 10: return 1.0 / 3600000.0;
        case 9: return 1.0 / 360000.0;
        case 6: return 1.0 / 3600.0;
        case 5: return 1.0 / 600.0;
        case 4: return 1.0 / 60.0;
        // Precision 8 lands here as well, a tenth of a second being 1/36000, and so does 'm'
        // without a precision.
        default: return 1.0 / 36000.0;
        }
    default: return noFixedUnit;
    }
}

} // namespace velnor::indi
