#pragma once

// The names the mount agent and the devices behind it use on the bus.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velnor::agents::mount {

// The agent's own properties.
inline constexpr const char *kHostTime = "HOST_TIME";
inline constexpr const char *kMountList = "FILTER_MOUNT_LIST";
inline constexpr const char *kDomeList = "FILTER_DOME_LIST";
inline constexpr const char *kGpsList = "FILTER_GPS_LIST";
inline constexpr const char *kJoystickList = "FILTER_JOYSTICK_LIST";
inline constexpr const char *kRotatorList = "FILTER_ROTATOR_LIST";
inline constexpr const char *kRelatedAgents = "FILTER_RELATED_AGENT_LIST";
inline constexpr const char *kSiteSource = "AGENT_SITE_DATA_SOURCE";
inline constexpr const char *kSetHostTime = "AGENT_SET_HOST_TIME";
inline constexpr const char *kLimits = "AGENT_LIMITS";
// The limits in force as values, for clients whose numbers carry no target (INDI 1.7).
inline constexpr const char *kLimitsSet = "AGENT_LIMITS_SET";
inline constexpr const char *kFov = "AGENT_MOUNT_FOV";
inline constexpr const char *kLx200Server = "AGENT_LX200_SERVER";
inline constexpr const char *kLx200Configuration = "AGENT_LX200_CONFIGURATION";
inline constexpr const char *kDomeSlaving = "AGENT_DOME_SLAVING";
// The name of the target the mount was sent to ("NAME"): a client writes it right before the goto's coordinates.
inline constexpr const char *kMountTarget = "AGENT_MOUNT_TARGET";
inline constexpr const char *kMountSite = "MOUNT_GEOGRAPHIC_COORDINATES";

// A mount's properties (mirrored under the same names, the coordinates converted to J2000).
inline constexpr const char *kEquatorial = "MOUNT_EQUATORIAL_COORDINATES";
inline constexpr const char *kHorizontal = "MOUNT_HORIZONTAL_COORDINATES";
inline constexpr const char *kEpoch = "MOUNT_EPOCH";
inline constexpr const char *kOnCoordinatesSet = "MOUNT_ON_COORDINATES_SET";
inline constexpr const char *kAbortMotion = "MOUNT_ABORT_MOTION";
inline constexpr const char *kMotionRa = "MOUNT_MOTION_RA";
inline constexpr const char *kMotionDec = "MOUNT_MOTION_DEC";
inline constexpr const char *kSlewRate = "MOUNT_SLEW_RATE";
inline constexpr const char *kTracking = "MOUNT_TRACKING";
inline constexpr const char *kTrackRate = "MOUNT_TRACK_RATE";
inline constexpr const char *kCustomTrackRate = "MOUNT_CUSTOM_TRACK_RATE";
inline constexpr const char *kPark = "MOUNT_PARK";
inline constexpr const char *kHome = "MOUNT_HOME";
inline constexpr const char *kSideOfPier = "MOUNT_SIDE_OF_PIER";
inline constexpr const char *kAlignmentPoints = "MOUNT_ALIGNMENT_DELETE_POINTS";
// Every device with a site and a clock.
inline constexpr const char *kSite = "GEOGRAPHIC_COORDINATES";
inline constexpr const char *kTimeUtc = "TIME_UTC";
// Dome, GPS, rotator, joystick.
inline constexpr const char *kDomeHorizontal = "DOME_HORIZONTAL_COORDINATES";
inline constexpr const char *kDomePark = "DOME_PARK";
inline constexpr const char *kDomeShutter = "DOME_SHUTTER";
inline constexpr const char *kDomeAbortMotion = "DOME_ABORT_MOTION";
inline constexpr const char *kGpsStatus = "GPS_STATUS";
inline constexpr const char *kRotatorPosition = "ROTATOR_POSITION";
inline constexpr const char *kJoystickAxes = "JOYSTICK_AXES";
inline constexpr const char *kJoystickButtons = "JOYSTICK_BUTTONS";
// Other agents.
inline constexpr const char *kAbortProcess = "AGENT_ABORT_PROCESS";

// The site until one is set: the mount simulator's own.
inline constexpr double kDefaultLatitude = 48.2;
inline constexpr double kDefaultLongitude = 16.4;
inline constexpr double kDefaultElevation = 200;
// Limits that mean none.
inline constexpr double kNoHaLimit = 12;
inline constexpr double kNoTimeLimit = 24;
inline constexpr double kDefaultLx200Port = 4030;
// The longest target name: what a FITS header's string value holds between its quotes (70 columns less the
// two quotes; FITS 4.0 §4.2.1.1), as it goes into the OBJECT of saved frames.
inline constexpr size_t kMaxTargetNameCharacters = 68;

// Who started a motion, besides the bus clients (whose ids are their records' addresses, which
// never have the top bits set): the joystick, and the LX200 server's connections.
inline constexpr uint64_t kJoystickClient = uint64_t(1) << 62;
inline constexpr uint64_t kLx200Clients = uint64_t(1) << 63;

// "Imager Agent", "Guider Agent" and their remote copies ("Imager Agent @ host").
inline bool isRelatedAgent(const std::string &device)
{
    return device.rfind("Imager Agent", 0) == 0 || device.rfind("Guider Agent", 0) == 0;
}
inline bool isImagerAgent(const std::string &device)
{
    return device.rfind("Imager Agent", 0) == 0;
}

} // namespace velnor::agents::mount
