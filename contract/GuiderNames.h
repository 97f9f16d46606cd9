#pragma once

// The guider agent's own properties ("Guider Agent"), read and written by the guider panel and, for dithering, by
// the imager agent. The names it shares with every agent are in AgentNames.h.

namespace velnor::contract {

// Guiding settings ("AGGRESSIVITY_RA", "MIN_ERROR", "MAX_PULSE", "STACK", "DITHERING_SETTLE_TIME_LIMIT", …) and the
// calibration of the chosen camera and port; clients write, the agent writes the calibration.
inline constexpr char kGuiderSettings[] = "AGENT_GUIDER_SETTINGS";
// How the guide star is found ("SELECTION", "WEIGHTED_SELECTION", "CENTROID"); a client chooses.
inline constexpr char kGuiderDetectionMode[] = "AGENT_GUIDER_DETECTION_MODE";
// Which declination corrections go out ("BOTH", "NORTH", "SOUTH", "NONE"); a client chooses.
inline constexpr char kGuiderDecMode[] = "AGENT_GUIDER_DEC_MODE";
// Whether the calibrated declination backlash is compensated ("ENABLED", "DISABLED"); a client chooses.
inline constexpr char kGuiderApplyDecBacklash[] = "AGENT_GUIDER_APPLY_DEC_BACKLASH";
// The guide star: "X", "Y" in pixels; a client selects it, the agent shows the tracked position.
inline constexpr char kGuiderSelection[] = "AGENT_GUIDER_SELECTION";
// One update per processed frame ("PHASE", "RMSE_RA", "RMSE_DEC", …); the agent writes.
inline constexpr char kGuiderStats[] = "AGENT_GUIDER_STATS";
// The offset of the last dither, "X", "Y" in pixels; the agent writes.
inline constexpr char kGuiderDitheringOffsets[] = "AGENT_GUIDER_DITHERING_OFFSETS";
// "TRIGGER": a client (the imager agent) writes it to dither; BUSY until the guider has settled.
inline constexpr char kGuiderDither[] = "AGENT_GUIDER_DITHER";
// How far the guide star is from settling ("DISTANCE", "LIMIT", …); the agent writes.
inline constexpr char kGuiderSettle[] = "AGENT_GUIDER_SETTLE";

} // namespace velnor::contract
