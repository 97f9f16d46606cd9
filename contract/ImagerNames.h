#pragma once

// The imager agent's own properties ("Imager Agent"), read and written by the imager panel, by the solver agents
// (its frames) and by other imager agents (synchronised batches). The names it shares with every agent are in
// AgentNames.h.

namespace velnor::contract {

// The batch: "EXPOSURE", "DELAY", "COUNT" and the rest; a client writes them, "AGENT_START_PROCESS" runs them.
inline constexpr char kImagerBatch[] = "AGENT_IMAGER_BATCH";
// The frame statistics and progress the agent writes during a run.
inline constexpr char kImagerStats[] = "AGENT_IMAGER_STATS";
// The filter of the chosen wheel: items "1".."n" labelled with the slot names; a client's write moves the wheel.
inline constexpr char kWheelFilter[] = "AGENT_WHEEL_FILTER";
// The star followed by autofocus and shown in the panel: "X", "Y", "RADIUS"; both sides write it.
inline constexpr char kImagerSelection[] = "AGENT_IMAGER_SELECTION";
// Autofocus settings per focuser ("INITIAL_STEP", "FINAL_STEP", "BACKLASH_OVERSHOOT_FACTOR", …); a client writes.
inline constexpr char kImagerFocus[] = "AGENT_IMAGER_FOCUS";
// How autofocus judges a frame (one of many); a client chooses.
inline constexpr char kImagerFocusEstimator[] = "AGENT_IMAGER_FOCUS_ESTIMATOR";
// The sequence: "SEQUENCE" (the run list) and "BATCH_1".."BATCH_16" (batch texts); a client writes.
inline constexpr char kImagerSequence[] = "AGENT_IMAGER_SEQUENCE";
// When a run holds at a breakpoint ("TRIGGER", "BARRIER"), and at which breakpoints; a client writes.
inline constexpr char kImagerResumeCondition[] = "AGENT_IMAGER_RESUME_CONDITION";
inline constexpr char kImagerBreakpoint[] = "AGENT_IMAGER_BREAKPOINT";
// BUSY with the breakpoint, batch and frame while a run holds; the agent writes.
inline constexpr char kImagerPausedAt[] = "AGENT_IMAGER_PAUSED_AT";
// A client (a panel, or the controlling agent of a synchronised batch) writes it to release a hold.
inline constexpr char kImagerResume[] = "AGENT_IMAGER_RESUME";
// The stored frames: "REFRESH", then one item per file; the agent writes the list.
inline constexpr char kImagerDownloadFiles[] = "AGENT_IMAGER_DOWNLOAD_FILES";
// A client writes a listed name to have that file sent, or deleted.
inline constexpr char kImagerDownloadFile[] = "AGENT_IMAGER_DOWNLOAD_FILE";
inline constexpr char kImagerDeleteFile[] = "AGENT_IMAGER_DELETE_FILE";
// The file asked for, as a BLOB; the agent writes.
inline constexpr char kImagerDownloadImage[] = "AGENT_IMAGER_DOWNLOAD_IMAGE";

// Camera names the agent defines on its own device, as a camera does: its frames (BLOB, agent writes), where they
// go ("CLIENT", "LOCAL", "BOTH") and the local folder and name template; a client writes the last two.
inline constexpr char kCcdImage[] = "CCD_IMAGE";
inline constexpr char kCcdUploadMode[] = "CCD_UPLOAD_MODE";
inline constexpr char kCcdLocalMode[] = "CCD_LOCAL_MODE";

} // namespace velnor::contract
