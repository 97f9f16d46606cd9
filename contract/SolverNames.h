#pragma once

// The solver agents' own properties ("Astrometry Agent", "ASTAP Agent"), read and written by the plate-solving
// panel. The names they share with every agent (the related mount and imager agents) are in AgentNames.h.

namespace velnor::contract {

// The index sets (or star databases) to solve with, any of many; the agent lists them, a client chooses.
inline constexpr char kPlatesolverUseIndex[] = "AGENT_PLATESOLVER_USE_INDEX";
// The hints of a solve (centre, radius, scale, parity, …); a client writes.
inline constexpr char kPlatesolverHints[] = "AGENT_PLATESOLVER_HINTS";
// What a solve is for ("DISABLED", "SYNC", "CENTER", …); a client arms it, the agent sets it back.
inline constexpr char kPlatesolverSync[] = "AGENT_PLATESOLVER_SYNC";
// A frame uploaded to be solved (BLOB); a client writes.
inline constexpr char kPlatesolverImage[] = "AGENT_PLATESOLVER_IMAGE";
// The result of a solve: centre (J2000), orientation, scale, parity; the agent writes, BUSY while it solves.
inline constexpr char kPlatesolverWcs[] = "AGENT_PLATESOLVER_WCS";
// A client writes it to stop a solve or a procedure.
inline constexpr char kPlatesolverAbort[] = "AGENT_PLATESOLVER_ABORT";
// Centring: how near the target must come and how often it is tried; a client writes.
inline constexpr char kPlatesolverCentering[] = "AGENT_PLATESOLVER_CENTERING";
// Polar alignment: its settings (a client writes) and its state and measured error (the agent writes).
inline constexpr char kPlatesolverPaSettings[] = "AGENT_PLATESOLVER_PA_SETTINGS";
inline constexpr char kPlatesolverPaState[] = "AGENT_PLATESOLVER_PA_STATE";
// Where each agent finds its index sets ("FOLDERS", ":"-separated) or its star database ("FOLDER"); a client writes.
inline constexpr char kAstrometryIndexFolders[] = "AGENT_ASTROMETRY_INDEX_FOLDERS";
inline constexpr char kAstapDatabase[] = "AGENT_ASTAP_DATABASE";

} // namespace velnor::contract
