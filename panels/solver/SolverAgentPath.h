#pragma once

// Solving through the bus solver agent that goes with the imager agent: the start of a solve (the
// index sets, the eight hints, the mode, "Imager Agent" related, then the upload or the preview
// exposure) and the agent's answers (the WCS solution, the index sets, the hints mirrored back).

#include "panels/solver/SolverMountActions.h"

#include <QString>

#include <memory>
#include <optional>

class Image;
class Property;
class SolverController;

// Where a frame says it was taken: the FITS cards "RA" and "DEC" (degrees), else "OBJCTRA" (hours)
// and "OBJCTDEC" (degrees) as sexagesimal text; none when it carries neither.
std::optional<SolverEquatorial> framePointing(const Image &frame);

// Starts a solve by the panel's solver agent with `mode`, an "AGENT_PLATESOLVER_SYNC" item
// ("DISABLED", "SYNC", "CENTER", "CALCULATE_PA_ERROR", "RECALCULATE_PA_ERROR"). GUI thread.
void startAgentSolve(SolverController &panel, const QString &mode);

// Reads "AGENT_PLATESOLVER_WCS", "AGENT_PLATESOLVER_USE_INDEX" and "AGENT_PLATESOLVER_HINTS" of the
// panel's solver agent; other properties are left alone. GUI thread.
void agentPathReported(SolverController &panel, const std::shared_ptr<Property> &property);

// How long, beyond the CPU limit sent with the hints, the panel waits for the agent's answer before
// it gives up with "Solver agent did not answer" (60 s; tests shorten it). Any thread.
double solverAgentAnswerGraceSeconds();
void setSolverAgentAnswerGraceSeconds(double seconds);
// Starts the wait for the agent's answer afresh: a procedure of several steps (the polar
// alignment's frames and mount moves) reports each step it begins, and the wait then covers that
// step, the longer of the CPU limit and `stepSeconds`, plus the grace period. Only while a solve
// waits for the agent. GUI thread.
void restartSolverAgentAnswerWait(SolverController &panel, double stepSeconds);
