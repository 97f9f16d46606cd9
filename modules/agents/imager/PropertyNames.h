#pragma once

// The names of the imager agent's own properties, for every file of the agent that reads or writes them (its
// own device, and the agents it works with: a related imager agent has the same names).

namespace velnor::agents::imager {

inline constexpr const char *kAbort = "AGENT_ABORT_PROCESS";
inline constexpr const char *kBatch = "AGENT_IMAGER_BATCH";
inline constexpr const char *kBreakpoint = "AGENT_IMAGER_BREAKPOINT";
inline constexpr const char *kDeleteFile = "AGENT_IMAGER_DELETE_FILE";
inline constexpr const char *kDownloadFile = "AGENT_IMAGER_DOWNLOAD_FILE";
inline constexpr const char *kDownloadFiles = "AGENT_IMAGER_DOWNLOAD_FILES";
inline constexpr const char *kDownloadImage = "AGENT_IMAGER_DOWNLOAD_IMAGE";
inline constexpr const char *kFocus = "AGENT_IMAGER_FOCUS";
inline constexpr const char *kEstimator = "AGENT_IMAGER_FOCUS_ESTIMATOR";
inline constexpr const char *kPausedAt = "AGENT_IMAGER_PAUSED_AT";
inline constexpr const char *kResume = "AGENT_IMAGER_RESUME";
inline constexpr const char *kResumeCondition = "AGENT_IMAGER_RESUME_CONDITION";
inline constexpr const char *kSelection = "AGENT_IMAGER_SELECTION";
inline constexpr const char *kSequence = "AGENT_IMAGER_SEQUENCE";
inline constexpr const char *kStats = "AGENT_IMAGER_STATS";
inline constexpr const char *kPause = "AGENT_PAUSE_PROCESS";
inline constexpr const char *kFeatures = "AGENT_PROCESS_FEATURES";
inline constexpr const char *kStart = "AGENT_START_PROCESS";
inline constexpr const char *kWheelFilter = "AGENT_WHEEL_FILTER";
inline constexpr const char *kCcdImage = "CCD_IMAGE";
inline constexpr const char *kLocalMode = "CCD_LOCAL_MODE";
inline constexpr const char *kUploadMode = "CCD_UPLOAD_MODE";
inline constexpr const char *kRelatedAgents = "FILTER_RELATED_AGENT_LIST";
// A related mount agent's: the name of the target its mount was sent to ("NAME").
inline constexpr const char *kMountTarget = "AGENT_MOUNT_TARGET";

} // namespace velnor::agents::imager
