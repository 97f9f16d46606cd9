#pragma once

// The names every agent shares with its panel and with the other agents: its processes, the other agents it
// works with, and the device lists through which a client chooses the devices it drives. An agent defines these
// on its own device; a panel (or another agent) reads and writes them over the bus. Names only, no project
// includes: every floor may use this header.
//
// Values are arrays, so they serve as `const char *`, `std::string_view` and `QLatin1String` alike.

namespace velnor::contract {

// Processes. A client writes an item to start one; the agent shows it BUSY while it runs and OK or ALERT with
// the reason at its end (items per agent: "EXPOSURE", "STREAMING", "FOCUSING", "SEQUENCE"; "PREVIEW",
// "CALIBRATION", "CALIBRATION_AND_GUIDING", "GUIDING").
inline constexpr char kStartProcess[] = "AGENT_START_PROCESS";
// A client writes kPauseItem on to pause the running process, off to go on (imager agent).
inline constexpr char kPauseProcess[] = "AGENT_PAUSE_PROCESS";
inline constexpr char kPauseItem[] = "PAUSE";
// A client writes kAbortItem to stop the running process; the mount agent writes it too, at a limit.
inline constexpr char kAbortProcess[] = "AGENT_ABORT_PROCESS";
inline constexpr char kAbortItem[] = "ABORT";
// Options of the imager agent's processes ("ENABLE_DITHERING"); a client switches them.
inline constexpr char kProcessFeatures[] = "AGENT_PROCESS_FEATURES";

// The other agents on the bus this agent works with (any of many; items are their device names, the agent
// writes the list, a client switches items on).
inline constexpr char kRelatedAgentList[] = "FILTER_RELATED_AGENT_LIST";

// Device lists (one of many; "NONE" first, then the fitting devices by name): the agent writes the items, a
// client chooses the device the agent drives.
inline constexpr char kCcdList[] = "FILTER_CCD_LIST";           // imager and guider: the camera
inline constexpr char kWheelList[] = "FILTER_WHEEL_LIST";       // imager: the filter wheel
inline constexpr char kFocuserList[] = "FILTER_FOCUSER_LIST";   // imager: the focuser
inline constexpr char kGuiderList[] = "FILTER_GUIDER_LIST";     // guider: the guide port
inline constexpr char kMountList[] = "FILTER_MOUNT_LIST";       // mount agent: the mount
inline constexpr char kDomeList[] = "FILTER_DOME_LIST";         // mount agent: the dome
inline constexpr char kGpsList[] = "FILTER_GPS_LIST";           // mount agent: the GPS
inline constexpr char kJoystickList[] = "FILTER_JOYSTICK_LIST"; // mount agent: the joystick
inline constexpr char kRotatorList[] = "FILTER_ROTATOR_LIST";   // mount agent: the rotator
inline constexpr char kAux1List[] =
        "FILTER_AUX_1_LIST"; // imager: the shutter (the auxiliary agent's: AuxiliaryNames.h)

} // namespace velnor::contract
