// The INDI name tables: conversions, lookups both ways, role recognition, the step a format
// implies, and the tables' own consistency. The INDI names and DRIVER_INTERFACE values are those
// Debian 12's INDI 1.9.9 simulators define once connected.
#include "indi/IndiTables.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>

namespace {

using namespace velnor::indi;

// What a device defines, as "PROPERTY" and "PROPERTY.ITEM" entries.
Presence defines(std::initializer_list<const char *> names)
{
    // The names are copied into owned strings, and the lambda below keeps its own copy of the set,
    // because the case tables call the Presence long after this function has returned.
    std::set<std::string> set(names.begin(), names.end());
    return [set](std::string_view property, std::string_view item) {
        // An empty item asks for the property as a whole. With defines({"GUIDE_RATE.RATE"}) the
        // item RATE is found, while GUIDE_RATE_WE and the bare GUIDE_RATE are not; with
        // defines({"GUIDE_RATE"}) the bare name and both items are.
        const std::string key = std::string(property) + (item.empty() ? "" : "." + std::string(item));
        if (set.contains(key))
            return true;
        // A property named alone defines whatever items are asked of it.
        return set.contains(std::string(property)) && !item.empty();
    };
}

// Folds the roles into one bit set, so order and repeats make no difference. An empty list gives
// 0, the value the tables below write where no role is expected.
RoleSet roles(std::initializer_list<Role> list)
{
    RoleSet set = 0;
    for (const Role r : list)
        set |= roleBit(r);
    return set;
}

// Spells a set out as names so that a failed comparison prints roles and not a number. The names
// come in the order of the Role values, which makes equal sets give equal text.
std::string roleList(RoleSet set)
{
    std::string text;
    for (int i = 0; i < roleCount; ++i) {
        if (set & roleBit(static_cast<Role>(i)))
            text += std::string(text.empty() ? "" : ", ") + std::string(roleName(static_cast<Role>(i)));
    }
    return text.empty() ? "none" : text;
}

// Each row is one quantity written in both units, checked in each direction and then there and
// back from either side. A row must therefore be reversible: -180 has no place here, because it is
// written as 180 and read back as 180, not -180.
TEST(IndiConversions, ConvertBothWaysAndRoundTrip)
{
    struct Case
    {
        Conversion conversion;
        double ours, indi;
    } cases[] = {
            {Conversion::Identity, 12.5, 12.5},
            // Lens: ours in centimetres, INDI's SCOPE_INFO in millimetres.
            {Conversion::CentimetresMillimetres, 20.3, 203},
            {Conversion::CentimetresMillimetres, 0, 0}, // unknown stays unknown
            {Conversion::CentimetresMillimetres, 0.5, 5},
            // Guide rate: ours % of sidereal, INDI a fraction.
            {Conversion::PercentFraction, 50, 0.5},
            {Conversion::PercentFraction, 100, 1},
            {Conversion::PercentFraction, 0, 0},
            // Longitude: ours ±180, INDI 0…360 east (the GPS simulator's 357.7 is 2.3° west).
            {Conversion::LongitudeEast, -2.3, 357.7},
            {Conversion::LongitudeEast, 10, 10},
            {Conversion::LongitudeEast, 0, 0},
            {Conversion::LongitudeEast, 180, 180},
            {Conversion::LongitudeEast, -179.5, 180.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.conversion) << " ours " << c.ours);
        // The tolerance is there because decimals such as 20.3 have no exact binary form, so a
        // product or a difference can miss the written value by a rounding error.
        EXPECT_NEAR(toIndi(c.conversion, c.ours), c.indi, 1e-9);
        EXPECT_NEAR(fromIndi(c.conversion, c.indi), c.ours, 1e-9);
        EXPECT_NEAR(fromIndi(c.conversion, toIndi(c.conversion, c.ours)), c.ours, 1e-9);
        EXPECT_NEAR(toIndi(c.conversion, fromIndi(c.conversion, c.indi)), c.indi, 1e-9);
    }
}

TEST(IndiConversions, LongitudeEdgesStayInRange)
{
    // Written: always 0 ≤ east < 360; read: always −180 < ours ≤ 180.
    for (const double ours : {-180.0, -360.0, 360.0, 540.0, -0.0}) {
        const double east = toIndi(Conversion::LongitudeEast, ours);
        EXPECT_GE(east, 0) << ours;
        // The upper bound is strict because 360 is the same meridian as 0; an input of 360 that
        // came through unchanged would fail here.
        EXPECT_LT(east, 360) << ours;
    }
    // The range checks alone would accept any longitude from 0 up to 360, so this one pins the
    // value: -180 plus a full turn is 180.
    EXPECT_NEAR(toIndi(Conversion::LongitudeEast, -180), 180, 1e-12);
    // The list steps across the wrap at 180: 180 itself is kept, and 180.0001 comes out near
    // -179.9999. 360 is read too, though the writing direction must not produce it.
    for (const double east : {0.0, 180.0, 180.0001, 359.999, 360.0}) {
        const double ours = fromIndi(Conversion::LongitudeEast, east);
        EXPECT_GT(ours, -180) << east;
        EXPECT_LE(ours, 180) << east;
    }
}

// One name in both vocabularies, with the role it is looked up in. The conversion stays Identity
// unless a row gives another, so only names whose units differ have to state one.
struct NameCase
{
    Role role;
    const char *ourProperty, *ourItem, *indiProperty, *indiItem;
    Conversion conversion = Conversion::Identity;
};

// Looks each pair up from our side and then from INDI's and expects the partner both times. The
// role is part of the key: CCD_EXPOSURE.EXPOSURE leads to CCD_EXPOSURE for a camera but to
// GUIDER_EXPOSURE for a guide head.
TEST(IndiLookups, SampleOfEachRoleMapsBothWays)
{
    const NameCase cases[] = {
            {Role::Camera, "CCD_EXPOSURE", "EXPOSURE", "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE"},
            {Role::Camera, "CCD_FRAME", "LEFT", "CCD_FRAME", "X"},
            {Role::Camera, "CCD_BIN", "VERTICAL", "CCD_BINNING", "VER_BIN"},
            {Role::Camera, "CCD_INFO", "PIXEL_HEIGHT", "CCD_INFO", "CCD_PIXEL_SIZE_Y"},
            {Role::Camera, "CCD_LENS", "FOCAL_LENGTH", "SCOPE_INFO", "FOCAL_LENGTH",
             Conversion::CentimetresMillimetres},
            {Role::Camera, "CCD_MODE", "INDI_MONO", "CCD_CAPTURE_FORMAT", "INDI_MONO"}, // the driver's own
            {Role::Camera, "CCD_IMAGE_FORMAT", "NATIVE", "CCD_TRANSFER_FORMAT", "FORMAT_NATIVE"},
            {Role::Camera, "CCD_IMAGE_FORMAT", "JPEG_AVI", "CCD_STREAM_ENCODER", "MJPEG"},
            {Role::Camera, "CCD_IMAGE", "IMAGE", "CCD1", "CCD1"},
            {Role::GuideHead, "CCD_EXPOSURE", "EXPOSURE", "GUIDER_EXPOSURE", "GUIDER_EXPOSURE_VALUE"},
            {Role::GuideHead, "CCD_FRAME_TYPE", "DARK", "GUIDER_FRAME_TYPE", "FRAME_DARK"},
            {Role::GuideHead, "CCD_IMAGE", "IMAGE", "CCD2", "CCD2"},
            {Role::Wheel, "WHEEL_SLOT", "SLOT", "FILTER_SLOT", "FILTER_SLOT_VALUE"},
            {Role::Wheel, "WHEEL_SLOT_NAME", "SLOT_NAME_3", "FILTER_NAME", "FILTER_SLOT_NAME_3"},
            {Role::Wheel, "WHEEL_SLOT_NAME", "SLOT_NAME_12", "FILTER_NAME", "FILTER_SLOT_NAME_12"},
            {Role::Focuser, "FOCUSER_POSITION", "POSITION", "ABS_FOCUS_POSITION", "FOCUS_ABSOLUTE_POSITION"},
            {Role::Focuser, "FOCUSER_DIRECTION", "MOVE_OUTWARD", "FOCUS_MOTION", "FOCUS_OUTWARD"},
            {Role::Focuser, "FOCUSER_BACKLASH", "BACKLASH", "FOCUS_BACKLASH_STEPS", "FOCUS_BACKLASH_VALUE"},
            {Role::GuidePort, "GUIDER_GUIDE_RA", "WEST", "TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_W"},
            {Role::GuidePort, "GUIDER_GUIDE_DEC", "SOUTH", "TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_S"},
            {Role::GuidePort, "GUIDER_RATE", "DEC_RATE", "GUIDE_RATE", "GUIDE_RATE_NS", Conversion::PercentFraction},
            {Role::Mount, "MOUNT_EQUATORIAL_COORDINATES", "RA", "EQUATORIAL_EOD_COORD", "RA"},
            {Role::Mount, "MOUNT_MOTION_RA", "EAST", "TELESCOPE_MOTION_WE", "MOTION_EAST"},
            {Role::Mount, "MOUNT_TRACK_RATE", "LUNAR", "TELESCOPE_TRACK_MODE", "TRACK_LUNAR"},
            {Role::Mount, "MOUNT_CUSTOM_TRACK_RATE", "DEC", "TELESCOPE_TRACK_RATE", "TRACK_RATE_DE"},
            {Role::Mount, "MOUNT_SIDE_OF_PIER", "WEST", "TELESCOPE_PIER_SIDE", "PIER_WEST"},
            {Role::Mount, "MOUNT_PARK", "UNPARKED", "TELESCOPE_PARK", "UNPARK"},
            {Role::Mount, "GEOGRAPHIC_COORDINATES", "LONGITUDE", "GEOGRAPHIC_COORD", "LONG", Conversion::LongitudeEast},
            {Role::Mount, "GEOGRAPHIC_COORDINATES", "ELEVATION", "GEOGRAPHIC_COORD", "ELEV"},
            {Role::Dome, "DOME_HORIZONTAL_COORDINATES", "AZ", "ABS_DOME_POSITION", "DOME_ABSOLUTE_POSITION"},
            {Role::Dome, "DOME_SHUTTER", "CLOSED", "DOME_SHUTTER", "SHUTTER_CLOSE"},
            {Role::Dome, "DOME_PARK", "PARKED", "DOME_PARK", "PARK"},
            {Role::Gps, "GEOGRAPHIC_COORDINATES", "LONGITUDE", "GEOGRAPHIC_COORD", "LONG", Conversion::LongitudeEast},
            {Role::Gps, "TIME_UTC", "OFFSET", "TIME_UTC", "OFFSET"},
            {Role::Rotator, "ROTATOR_POSITION", "POSITION", "ABS_ROTATOR_ANGLE", "ANGLE"},
            {Role::Rotator, "ROTATOR_ABORT_MOTION", "ABORT", "ROTATOR_ABORT_MOTION", "ABORT"},
            {Role::LightBox, "AUX_LIGHT_SWITCH", "OFF", "FLAT_LIGHT_CONTROL", "FLAT_LIGHT_OFF"},
            {Role::LightBox, "AUX_LIGHT_INTENSITY", "LIGHT_INTENSITY", "FLAT_LIGHT_INTENSITY",
             "FLAT_LIGHT_INTENSITY_VALUE"},
            {Role::Weather, "AUX_WEATHER", "DEW_POINT", "WEATHER_PARAMETERS", "WEATHER_DEWPOINT"},
            {Role::Weather, "AUX_WEATHER", "SKY_QUALITY", "WEATHER_PARAMETERS", "WEATHER_SQM"},
            // A parameter without a name of ours keeps INDI's without its prefix.
            {Role::Weather, "AUX_WEATHER", "FORECAST", "WEATHER_PARAMETERS", "WEATHER_FORECAST"},
            // Every device connects with INDI's items.
            {Role::Focuser, "CONNECTION", "CONNECTED", "CONNECTION", "CONNECT"},
            {Role::Camera, "CONNECTION", "DISCONNECTED", "CONNECTION", "DISCONNECT"},
            {Role::Mount, "INFO", "DEVICE_INTERFACE", "DRIVER_INFO", "DRIVER_INTERFACE"},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(testing::Message() << roleName(c.role) << " " << c.ourProperty << "." << c.ourItem);
        // No presence is given, so where a name has alternatives the row has to hold the preferred
        // one: the mount's RA is expected in EQUATORIAL_EOD_COORD, not in EQUATORIAL_COORD.
        const auto indi = toIndiName(c.role, c.ourProperty, c.ourItem);
        // ASSERT ends the whole test here, because the lines below read through the result; the
        // rows after a missing name are then not tried.
        ASSERT_TRUE(indi);
        EXPECT_EQ(indi->property, c.indiProperty);
        EXPECT_EQ(indi->item, c.indiItem);
        EXPECT_EQ(indi->conversion, c.conversion);
        const auto ours = fromIndiName(c.role, c.indiProperty, c.indiItem);
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->property, c.ourProperty);
        EXPECT_EQ(ours->item, c.ourItem);
        EXPECT_EQ(ours->conversion, c.conversion);
        // Equal names could still come from two different rows. Both lookups have to end at the
        // same one, so that flags and note agree in either direction.
        EXPECT_EQ(ours->row, indi->row);
    }
}

TEST(IndiLookups, NamesOutsideTheRoleOrTheTablesAreNotFound)
{
    const struct Case
    {
        Role role;
        const char *property, *item;
        bool ours; // our names (true) or INDI's
    } cases[] = {
            {Role::Focuser, "CCD_EXPOSURE", "EXPOSURE", true},                 // another role's
            {Role::GuideHead, "CCD_TEMPERATURE", "TEMPERATURE", true},         // a guide head has none
            {Role::GuideHead, "CCD_LENS", "APERTURE", true},                   // one lens, the imager's
            {Role::Camera, "GUIDER_EXPOSURE", "GUIDER_EXPOSURE_VALUE", false}, // the guide head's chip
            {Role::Camera, "CCD_FRAME_TYPE", "DARKFLAT", true},                // not in INDI
            {Role::Camera, "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", true},        // INDI's item as ours
            {Role::Camera, "CCD_IMAGE_FORMAT", "JPEG", true},                  // no JPEG exposures
            {Role::Wheel, "WHEEL_SLOT_NAME", "SLOT_NAME_", true},              // no slot number
            {Role::Wheel, "WHEEL_SLOT_NAME", "SLOT_NAME_A", true},             // not a number
            {Role::Wheel, "FILTER_NAME", "FILTER_SLOT_NAME_2x", false},
            {Role::Mount, "MOUNT_TRACK_RATE", "KING", true},                 // the adapter's
            {Role::Mount, "DEVICE_PORT", "PORT", false},                     // a driver option
            {Role::Weather, "WEATHER_PARAMETERS", "WEATHER_", false},        // nothing after the prefix
            {Role::Weather, "WEATHER_STATUS", "WEATHER_TEMPERATURE", false}, // another property
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << roleName(c.role) << " " << c.property << "." << c.item);
        // The flag picks the direction, since the same text can be right on one side only:
        // CCD_EXPOSURE.CCD_EXPOSURE_VALUE is an INDI name of the camera, but as a name of ours it
        // must not be found.
        if (c.ours) {
            EXPECT_FALSE(toIndiName(c.role, c.property, c.item));
        } else {
            EXPECT_FALSE(fromIndiName(c.role, c.property, c.item));
        }
    }
}

// One name of ours can stand for several INDI names, and the device's definitions decide which is
// used. GUIDER_RATE.RATE shows it: a device with only GUIDE_RATE.RATE gets that item, while one
// whose GUIDE_RATE answers for every item gets GUIDE_RATE_WE, which therefore takes precedence.
TEST(IndiLookups, AlternativesFollowWhatTheDeviceDefines)
{
    const struct Case
    {
        const char *what;
        Role role;
        const char *ourProperty, *ourItem;
        // An empty Presence means nothing is known about the device, and the lookup falls back on
        // the first alternative. That differs from defines({}), which answers no to every
        // question.
        Presence present;
        const char *indiProperty, *indiItem;
    } cases[] = {
            {"standard gain", Role::Camera, "CCD_GAIN", "GAIN", defines({"CCD_GAIN", "CCD_CONTROLS"}), "CCD_GAIN",
             "GAIN"},
            {"gain among the controls", Role::Camera, "CCD_GAIN", "GAIN", defines({"CCD_CONTROLS"}), "CCD_CONTROLS",
             "Gain"},
            {"nothing known: the first", Role::Camera, "CCD_OFFSET", "OFFSET", {}, "CCD_OFFSET", "OFFSET"},
            {"J2000 only", Role::Mount, "MOUNT_EQUATORIAL_COORDINATES", "DEC", defines({"EQUATORIAL_COORD"}),
             "EQUATORIAL_COORD", "DEC"},
            {"position of date", Role::Mount, "MOUNT_EQUATORIAL_COORDINATES", "DEC",
             defines({"EQUATORIAL_COORD", "EQUATORIAL_EOD_COORD"}), "EQUATORIAL_EOD_COORD", "DEC"},
            {"home item of one driver", Role::Mount, "MOUNT_HOME", "HOME", defines({"TELESCOPE_HOME.FindHome"}),
             "TELESCOPE_HOME", "FindHome"},
            {"home item of another", Role::Mount, "MOUNT_HOME", "HOME", defines({"TELESCOPE_HOME.GO_HOME"}),
             "TELESCOPE_HOME", "GO_HOME"},
            {"barometer", Role::Weather, "AUX_WEATHER", "PRESSURE", defines({"WEATHER_PARAMETERS.WEATHER_BAROMETER"}),
             "WEATHER_PARAMETERS", "WEATHER_BAROMETER"},
            {"rain rate", Role::Weather, "AUX_WEATHER", "RAIN", defines({"WEATHER_PARAMETERS.WEATHER_RAIN_RATE"}),
             "WEATHER_PARAMETERS", "WEATHER_RAIN_RATE"},
            {"timer focuser", Role::Focuser, "FOCUSER_STEPS", "STEPS", defines({"FOCUS_TIMER"}), "FOCUS_TIMER",
             "FOCUS_TIMER_VALUE"},
            {"one guide rate", Role::GuidePort, "GUIDER_RATE", "RATE", defines({"GUIDE_RATE.RATE"}), "GUIDE_RATE",
             "RATE"},
            {"two guide rates", Role::GuidePort, "GUIDER_RATE", "RATE", defines({"GUIDE_RATE"}), "GUIDE_RATE",
             "GUIDE_RATE_WE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto indi = toIndiName(c.role, c.ourProperty, c.ourItem, c.present);
        ASSERT_TRUE(indi);
        EXPECT_EQ(indi->property, c.indiProperty);
        EXPECT_EQ(indi->item, c.indiItem);
        // And back: each alternative reads as ours.
        const auto ours = fromIndiName(c.role, c.indiProperty, c.indiItem);
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->property, c.ourProperty);
        EXPECT_EQ(ours->item, c.ourItem);
    }
}

// Splits the sum of bits into roles. By the rows below, 1 is the mount, 2 the camera, 4 the guide
// port, 8 the focuser and 16 the wheel, so 22 = 16 + 4 + 2 gives three roles. 33792 = 32768 + 1024
// gives only the light box, as 32768 alone gives none.
TEST(IndiRoles, FromDriverInterfaceOfTheSimulators)
{
    // The values Debian's simulators send in DRIVER_INFO.DRIVER_INTERFACE, and what they define
    // once connected that changes a role (the CCD simulator's second chip).
    const struct Case
    {
        const char *device;
        const char *interfaceText;
        // The guide head does not follow from the bits: with the same 22 it appears once
        // GUIDER_EXPOSURE is defined and is absent before connecting.
        Presence present;
        RoleSet expected;
    } cases[] = {
            {"CCD Simulator", "22", defines({"CCD_EXPOSURE.CCD_EXPOSURE_VALUE", "GUIDER_EXPOSURE"}),
             roles({Role::Camera, Role::GuideHead, Role::GuidePort, Role::Wheel})},
            {"CCD Simulator before connecting", "22", defines({}), roles({Role::Camera, Role::GuidePort, Role::Wheel})},
            {"Guide Simulator", "6", defines({"CCD_EXPOSURE.CCD_EXPOSURE_VALUE"}),
             roles({Role::Camera, Role::GuidePort})},
            {"Telescope Simulator", "5", defines({"EQUATORIAL_EOD_COORD"}), roles({Role::Mount, Role::GuidePort})},
            {"Focuser Simulator", "8", defines({}), roles({Role::Focuser})},
            {"Filter Simulator", "16", defines({}), roles({Role::Wheel})},
            {"Dome Simulator", "32", defines({}), roles({Role::Dome})},
            {"GPS Simulator", "64", defines({"GEOGRAPHIC_COORD"}), roles({Role::Gps})},
            {"Weather Simulator", "128", defines({}), roles({Role::Weather})},
            {"Rotator Simulator", "4096", defines({}), roles({Role::Rotator})},
            {"Light Panel Simulator (light box and AUX)", "33792", defines({}), roles({Role::LightBox})},
            // The bits decide over the properties: a focuser that also defines a camera's
            // exposure is no camera.
            {"bits over properties", "8", defines({"CCD_EXPOSURE.CCD_EXPOSURE_VALUE"}), roles({Role::Focuser})},
            {"AUX alone", "32768", defines({"FLAT_LIGHT_CONTROL"}), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        const auto bits = parseInterface(c.interfaceText);
        ASSERT_TRUE(bits);
        EXPECT_EQ(roleList(rolesOf(bits, c.present)), roleList(c.expected));
    }
}

// Without usable bits the roles are read off the properties, and several can apply at once. Bits
// of 0 count as absent: FILTER_SLOT still makes a wheel, whereas in the test above the bits 8 keep
// a defined camera exposure from making a camera.
TEST(IndiRoles, FromPropertiesWithoutInterfaceBits)
{
    const struct Case
    {
        const char *what;
        std::optional<std::uint32_t> bits;
        // Asking for the exact item is what tells the two kinds of camera apart:
        // defines({"CCD_EXPOSURE.EXPOSURE"}) answers no to CCD_EXPOSURE.CCD_EXPOSURE_VALUE and
        // also to CCD_EXPOSURE alone.
        Presence present;
        RoleSet expected;
    } cases[] = {
            {"camera with a second chip, an ST4 port and a wheel", std::nullopt,
             defines({"CCD_EXPOSURE.CCD_EXPOSURE_VALUE", "GUIDER_EXPOSURE", "TELESCOPE_TIMED_GUIDE_WE", "FILTER_SLOT"}),
             roles({Role::Camera, Role::GuideHead, Role::GuidePort, Role::Wheel})},
            // Our own camera's item is not INDI's: not recognised as an INDI camera.
            {"our exposure item", std::nullopt, defines({"CCD_EXPOSURE.EXPOSURE"}), 0},
            {"relative focuser", std::nullopt, defines({"REL_FOCUS_POSITION"}), roles({Role::Focuser})},
            {"timer focuser", std::nullopt, defines({"FOCUS_TIMER"}), roles({Role::Focuser})},
            {"J2000 mount with pulses", std::nullopt, defines({"EQUATORIAL_COORD", "TELESCOPE_TIMED_GUIDE_WE"}),
             roles({Role::Mount, Role::GuidePort})},
            {"roll-off roof", std::nullopt, defines({"DOME_PARK"}), roles({Role::Dome})},
            {"rotator", std::nullopt, defines({"ABS_ROTATOR_ANGLE"}), roles({Role::Rotator})},
            {"light box", std::nullopt, defines({"FLAT_LIGHT_CONTROL"}), roles({Role::LightBox})},
            {"weather", std::nullopt, defines({"WEATHER_PARAMETERS"}), roles({Role::Weather})},
            // A GPS shows only by its bit: its properties are a mount's too.
            {"site and clock alone", std::nullopt, defines({"GEOGRAPHIC_COORD", "TIME_UTC"}), 0},
            {"bits 0 say nothing", 0u, defines({"FILTER_SLOT"}), roles({Role::Wheel})},
            {"nothing known", std::nullopt, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(roleList(rolesOf(c.bits, c.present)), roleList(c.expected));
    }
}

// The whole text has to be one unsigned number; spaces around it are allowed, but a minus sign or
// a trailing letter is not. 99999999999 is refused because 32 bits end at 4294967295.
TEST(IndiRoles, InterfaceTextParsing)
{
    const struct Case
    {
        const char *text;
        std::optional<std::uint32_t> bits;
    } cases[] = {
            {"22", 22u},
            {"0", 0u},
            {" 5 ", 5u},
            {"33792", 33792u},
            {"", std::nullopt},
            {"abc", std::nullopt},
            {"22x", std::nullopt},
            {"-1", std::nullopt},
            {"99999999999", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseInterface(c.text), c.bits) << '"' << c.text << '"';
}

// Derives the step from the digits the format prints. With f, two decimals give 1/100, and no
// precision means printf's six, so 1e-6. With m the precision selects the sexagesimal part: 4
// stops at minutes (1/60), 5 at tenths of a minute (1/600), 6 at seconds (1/3600), 8 at tenths of
// a second (1/36000). A text without a conversion falls back on 1e-6.
TEST(IndiSteps, SmallestUnitTheFormatShows)
{
    const struct Case
    {
        const char *format;
        double step;
    } cases[] = {
            {"%.2f", 0.01}, // the rotator's angle, never INDI's step of 10°
            {"%6.3f", 0.001},
            {"%5.2f", 0.01}, // exposure
            {"%.f", 1},      // focuser position, never INDI's step of 1000
            {"%.0f", 1},
            {"%4.0f", 1}, // frame, INDI's step 0
            {"%3.0f", 1},
            {"%f", 1e-6},
            {"%d", 1},
            {"%ld", 1},
            {"%g", 1e-6},
            {"%.3g", 1e-3},
            {"%010.6m", 1.0 / 3600},  // RA and Dec of date: whole seconds
            {"%012.8m", 1.0 / 36000}, // site latitude: tenths of a second
            {"%10.6m", 1.0 / 3600},
            {"%9.5m", 1.0 / 600},
            {"%.10m", 1.0 / 3600000},
            {"%.4m", 1.0 / 60},
            {"%6.2f °C", 0.01}, // text around the conversion
            {"%% %.1f", 0.1},   // a literal percent sign first
            {"", 1e-6},
            {"none", 1e-6},
            {"%", 1e-6},
    };
    for (const Case &c : cases) {
        const double step = stepFromFormat(c.format);
        // The tolerance is a fraction of the expected step, as the steps reach from 1 down to
        // 1/3600000; one fixed tolerance would be strict for the first and loose for the last.
        EXPECT_NEAR(step, c.step, c.step * 1e-9) << '"' << c.format << '"';
        EXPECT_GT(step, 0) << '"' << c.format << '"';
    }
}

// Every exact pair of a role with the INDI names as a key: a name must read back as one name of
// ours, the one its row gives, or two of our properties would fight over one INDI value.
TEST(IndiTablesConsistency, NoIndiNameMapsToTwoOfOursWithinARole)
{
    for (int r = 0; r < roleCount; ++r) {
        const Role role = static_cast<Role>(r);
        // Started afresh for each role, since different roles may share an INDI name:
        // GEOGRAPHIC_COORD.LONG belongs to both the mount and the GPS.
        std::map<std::string, std::string> seen;
        // Used for the role's own rows and for the common ones with the same map, so a clash
        // between the two groups is found too.
        const auto check = [&](const Row &row) {
            for (const ItemPair &pair : row.items) {
                // A prefix pair stands for a family of names, such as the numbered slots, and
                // holds no complete item that could be looked up.
                if (pair.prefix)
                    continue;
                const std::string key = std::string(row.indi) + "." + std::string(pair.indi);
                const std::string ours = std::string(row.ours) + "." + std::string(pair.ours);
                const auto [it, fresh] = seen.emplace(key, ours);
                // emplace keeps the first entry and reports fresh as false for a repeated key. A
                // repeat is accepted if it gives the same name of ours.
                EXPECT_TRUE(fresh || it->second == ours)
                        << roleName(role) << ": " << key << " is " << it->second << " and " << ours;
                const auto back = fromIndiName(role, row.indi, pair.indi);
                // Inside the lambda a failed ASSERT returns from the lambda only: the rest of this
                // row's items is skipped and the loops below go on with the next row.
                ASSERT_TRUE(back) << roleName(role) << ": " << key;
                EXPECT_EQ(std::string(back->property) + "." + back->item, ours) << roleName(role) << ": " << key;
                // And each alternative is reachable when the device defines only it.
                const std::string indiProperty(row.indi), indiItem(pair.indi);
                const auto forward =
                        toIndiName(role, row.ours, pair.ours, [&](std::string_view property, std::string_view item) {
                            // This device has one item of one property. The bare property is
                            // answered with yes as well, unlike in defines when it is given a
                            // single item, so the lookup may ask for the property, the item or
                            // both.
                            return property == indiProperty && (item.empty() || item == indiItem);
                        });
                ASSERT_TRUE(forward) << roleName(role) << ": " << ours;
                EXPECT_EQ(std::string(forward->property) + "." + forward->item, key) << roleName(role);
            }
        };
        for (const Row &row : rows(role)) {
            EXPECT_EQ(row.role, role) << row.ours;
            check(row);
        }
        for (const Row &row : commonRows())
            check(row);
    }
}

TEST(IndiTablesConsistency, RolesAreWholeGroupsAndDriverOptionsAreNeverMapped)
{
    // rows(role) hands out a group of the one table: a row of a role placed away from its group
    // would be lost to it.
    std::size_t grouped = 0;
    for (int r = 0; r < roleCount; ++r)
        grouped += rows(static_cast<Role>(r)).size();
    EXPECT_EQ(grouped, rows().size());

    const Row *previous = nullptr;
    for (const Row &row : rows()) {
        // CONNECTION and DRIVER_INFO count as options in the cases below, and yet the lookups
        // above map them for several roles, so their rows have to stay out of this table.
        EXPECT_FALSE(isDriverOption(row.indi)) << row.indi;
        // A fallback stands behind a row for the same property of ours in the same role.
        if (row.flags & Fallback) {
            ASSERT_NE(previous, nullptr) << row.ours;
            EXPECT_EQ(previous->role, row.role) << row.ours;
            // Only the row directly before is compared. Several fallbacks in succession still lead
            // back to the same first row, as each one has to match its neighbour.
            EXPECT_EQ(previous->ours, row.ours) << row.indi;
        }
        // What the table leaves to an adapter is said.
        if (row.flags & NeedsAdapter) {
            EXPECT_FALSE(row.note.empty()) << row.ours;
        }
        // Set last, after the checks, or each row would be compared with itself.
        previous = &row;
    }

    const struct Case
    {
        const char *property;
        // RECORD_STREAM and RECORD_FILE are options but RECORD is not, so the rule must not be
        // loosened to the common beginning of the names.
        bool option;
    } cases[] = {
            {"CONNECTION", true},    {"DRIVER_INFO", true},  {"DEVICE_PORT", true},     {"SIMULATOR_SETTINGS", true},
            {"RECORD_STREAM", true}, {"RECORD_FILE", true},  {"UPLOAD_SETTINGS", true}, {"RECORD", false},
            {"CCD_EXPOSURE", false}, {"UPLOAD_MODE", false}, // the adapter's to manage, not a hidden option
    };
    for (const Case &c : cases)
        EXPECT_EQ(isDriverOption(c.property), c.option) << c.property;
}

} // namespace
