// What the solver benchmarks share: the frames' pointing and the index files of a cone around it (built once into
// the build tree), the simulated frames, solve-field run directly as the peer, child processes run without a
// shell, and the medians and per-run lines they print.
#pragma once

#include "modules/agents/solver/SolveTypes.h"
#include "modules/drivers/simulation/FrameRenderer.h"
#include "modules/drivers/simulation/WorkerPool.h"

#include <QByteArray>
#include <QStringList>

#include <filesystem>
#include <string>
#include <vector>

namespace solverbench {

// The frames' pointing: the Hyades and the horns of the bull, J2000.
constexpr double kSolveRaHours = 5.6, kSolveDecDeg = 21.0;
constexpr double kIndexRadiusDeg = 4.0;
// Index scales for both fields: quads of 16'-85', 19 %-100 % of the guide camera's 1.38 deg field and 6 %-35 % of
// the 24 MP frame's 4.1 deg.
constexpr const char *kIndexScales = "6 7 8 9 10";

// Every run's time, in seconds, for the reader to see the spread behind a median.
void printRuns(const char *what, const std::vector<double> &values);
double median(std::vector<double> values);

// Whether `name` is an executable on the PATH.
bool onPath(const char *name);
// Runs a program with its arguments (no shell), its output into `log`, and waits: its exit status, -1 when it did
// not start or was killed.
int runProgram(const std::vector<std::string> &arguments, const std::filesystem::path &log,
               const std::vector<std::string> &extraEnv = {}, const std::filesystem::path &workingFolder = {});
// The last line of a file that is not empty.
std::string lastLine(const std::filesystem::path &file);

// The folder of the cone's index files in the build tree.
std::filesystem::path skyIndexFolder();
// The index files of the cone, built on the first run and kept in the build tree; empty (with a SKIP line) when
// they cannot be built.
QStringList skyIndexFiles();

// A simulated light frame: the guide camera's optics and sensor (1280 x 960, 3.87"/px), or the imaging camera's
// full 24 MP sensor (6000 x 4000, 2.48"/px), at the benchmarks' pointing. Hot pixels are left out, as a dark
// frame would take them away.
velnor::sim::RenderRequest frameRequest(bool fullFrame, const velnor::sim::StarSource &stars);
// The frame rendered and written as the simulators write FITS (16-bit, ROWORDER = 'TOP-DOWN').
QByteArray fitsOf(const velnor::sim::RenderRequest &r, velnor::sim::WorkerPool &pool);
// The pointing as the centre (radius 2 deg), the frame's scale, a 60 s CPU limit.
velnor::solver::SolveHints hintsFor(const velnor::sim::RenderRequest &r);

// solve-field run directly on a FITS file already written, with the engine's arguments for it and a configuration
// of the same index files, in a fresh folder under `scratch`; its wall time, or NAN (with a line) when it did not
// solve.
double directSolve(const std::filesystem::path &scratch, const QByteArray &fits,
                   const velnor::solver::SolveHints &hints, const QStringList &indexFiles, qint64 width, qint64 height,
                   int run);

} // namespace solverbench
