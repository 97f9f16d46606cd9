#pragma once

// The mount agent's properties ("Mount Agent"), read and written by the mount panel, by the plate-solving panel
// and by the imager and solver agents. Its device lists and the related agents are in AgentNames.h.

namespace velnor::contract {

// The agent's own properties.
// "TIME": the host's clock, which a client may read; it never sets the system clock.
inline constexpr char kHostTime[] = "HOST_TIME";
// Where the site comes from (host, mount, dome, GPS); a client chooses.
inline constexpr char kSiteDataSource[] = "AGENT_SITE_DATA_SOURCE";
// "MOUNT", "DOME": whether the host's time and site are pushed to that device; a client chooses.
inline constexpr char kSetHostTime[] = "AGENT_SET_HOST_TIME";
// The hour-angle and local-time limits ("HA_TRACKING", "LOCAL_TIME"): values now, limits as targets; a client
// writes the limits.
inline constexpr char kLimits[] = "AGENT_LIMITS";
// The limits in force as values, for clients whose numbers carry no target (INDI 1.7); the agent writes.
inline constexpr char kLimitsSet[] = "AGENT_LIMITS_SET";
// The imaging field of view ("WIDTH", "HEIGHT", "ANGLE") the sky map draws; a client writes.
inline constexpr char kMountFov[] = "AGENT_MOUNT_FOV";
// The LX200 server for planetarium programs ("STARTED", "STOPPED") and its "PORT" and "LAN"; a client writes.
inline constexpr char kLx200Server[] = "AGENT_LX200_SERVER";
inline constexpr char kLx200Configuration[] = "AGENT_LX200_CONFIGURATION";
// Whether the chosen dome follows the mount; a client chooses.
inline constexpr char kDomeSlaving[] = "AGENT_DOME_SLAVING";
// The name of the target the mount was sent to ("NAME"): a client writes it right before the goto's coordinates.
inline constexpr char kMountTarget[] = "AGENT_MOUNT_TARGET";
// The chosen mount's own site ("LATITUDE", "LONGITUDE", "ELEVATION"), read only; the agent writes.
inline constexpr char kMountGeographicCoordinates[] = "MOUNT_GEOGRAPHIC_COORDINATES";

// The chosen mount's properties, mirrored under the same names (the coordinates converted to J2000).
inline constexpr char kMountEquatorialCoordinates[] = "MOUNT_EQUATORIAL_COORDINATES";
inline constexpr char kMountHorizontalCoordinates[] = "MOUNT_HORIZONTAL_COORDINATES";
inline constexpr char kMountEpoch[] = "MOUNT_EPOCH";
inline constexpr char kMountOnCoordinatesSet[] = "MOUNT_ON_COORDINATES_SET";
inline constexpr char kMountAbortMotion[] = "MOUNT_ABORT_MOTION";
inline constexpr char kMountMotionRa[] = "MOUNT_MOTION_RA";
inline constexpr char kMountMotionDec[] = "MOUNT_MOTION_DEC";
inline constexpr char kMountSlewRate[] = "MOUNT_SLEW_RATE";
inline constexpr char kMountTracking[] = "MOUNT_TRACKING";
inline constexpr char kMountTrackRate[] = "MOUNT_TRACK_RATE";
inline constexpr char kMountCustomTrackRate[] = "MOUNT_CUSTOM_TRACK_RATE";
inline constexpr char kMountPark[] = "MOUNT_PARK";
inline constexpr char kMountHome[] = "MOUNT_HOME";
inline constexpr char kMountSideOfPier[] = "MOUNT_SIDE_OF_PIER";
inline constexpr char kMountAlignmentDeletePoints[] = "MOUNT_ALIGNMENT_DELETE_POINTS";
// Every device with a site and a clock.
inline constexpr char kGeographicCoordinates[] = "GEOGRAPHIC_COORDINATES";
inline constexpr char kTimeUtc[] = "TIME_UTC";
// The chosen dome, GPS, rotator and joystick.
inline constexpr char kDomeHorizontalCoordinates[] = "DOME_HORIZONTAL_COORDINATES";
inline constexpr char kDomePark[] = "DOME_PARK";
inline constexpr char kDomeShutter[] = "DOME_SHUTTER";
inline constexpr char kDomeAbortMotion[] = "DOME_ABORT_MOTION";
inline constexpr char kGpsStatus[] = "GPS_STATUS";
inline constexpr char kRotatorPosition[] = "ROTATOR_POSITION";
inline constexpr char kJoystickAxes[] = "JOYSTICK_AXES";
inline constexpr char kJoystickButtons[] = "JOYSTICK_BUTTONS";

} // namespace velnor::contract
