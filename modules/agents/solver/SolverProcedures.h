#pragma once

// What a solver agent does with a solution when a mode is armed, with the related mount agent
// (the "Mount Agent…" item that is on in "FILTER_RELATED_AGENT_LIST") and the related imager agent
// (the "Imager Agent…" item that is on):
//
// - SYNC: "MOUNT_ON_COORDINATES_SET" "SYNC", then "MOUNT_EQUATORIAL_COORDINATES" = the solution
//   (J2000), each answered by the mount agent before the next; "TRACK" is switched back on so that
//   the user's next goto is a goto; WCS OK with the solution.
// - CENTER: the target is where the mount believed it pointed (the target of its coordinates when
//   set, else their value). While the solution is farther than "TOLERANCE" from it: sync, goto the
//   target, take a frame, solve — at most "ATTEMPTS" times, then WCS ALERT "Not centred within
//   30″ after 3 attempts" (with the numbers).
// - CALCULATE_PA_ERROR: frame 1 is the solved frame; the mount moves by "HA_MOVE" in hour angle
//   from its own reported position (the declination of date kept, PolarMath's polarMoveTarget),
//   settles 2 s, frames 2 and 3 are taken and solved; the axis through the three centres gives the
//   errors, "STATE" 6 and PA_STATE OK. "STATE" counts the steps: 1 frame 1, 2 moving, 3 frame 2,
//   4 moving, 5 frame 3.
// - RECALCULATE_PA_ERROR (while "STATE" is 6): the solved frame is the new one at the third
//   position; the stored axis turned by the user's adjustment gives the new errors.
//
// Every step is bounded: a mount answer 10 s, a slew 180 s, an exposure "EXPOSURE" + 60 s, a solve
// by the engine's own limit. An exposure that fails, or whose camera (or imager agent) leaves the
// bus, and a move whose mount (or mount agent) leaves it, fail the procedure when that is seen
// rather than at the limit. A failure or "ABORT" ends
// the procedure at once: a slew in progress is stopped ("MOUNT_ABORT_MOTION"), so is an exposure
// it waits for ("CCD_ABORT_EXPOSURE"), a solve is aborted, the WCS goes ALERT with the reason
// ("Aborted"), and while measuring PA_STATE goes ALERT with "STATE" 7.
//
// Threads: the strand only, like the agent that owns it.

#include "modules/agents/common/BusView.h"
#include "modules/agents/common/Strand.h"
#include "modules/agents/solver/PolarMath.h"
#include "modules/agents/solver/SolveTypes.h"

#include <QByteArray>

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace velnor::agents::solver {

class SolverAgent;

class SolverProcedures
{
public:
    explicit SolverProcedures(SolverAgent &agent);

    bool running() const { return kind_ != Kind::None; }
    // A solve armed with `mode` ended solved; `frameTime` is the middle of its exposure (unix s).
    void start(const std::string &mode, const velnor::solver::SolveResult &result, double frameTime);
    // A solve this procedure asked for ended (any outcome).
    void solved(const velnor::solver::SolveResult &result);
    // The procedure waits for a frame of the related imager agent.
    bool wantsFrame() const { return wait_ == Wait::Frame; }
    void frame(QByteArray bytes, const std::string &format);
    // Every update the agent's bus view hears of.
    void busUpdate(const DeviceSnapshot &device, const PropertySnapshot &property, const std::string &message);
    // Every property the agent's bus view sees go: a frame that can no longer come ends the procedure.
    void busDeleted(const DeviceSnapshot &device, const PropertySnapshot &property);
    // "ABORT": ends the running procedure with "Aborted".
    void abort();
    // The exposure of the related imager agent's last preview (s), 0 when none was seen.
    double previewExposure() const { return previewExposure_; }

private:
    enum class Kind { None, Sync, Center, Calculate, Recalculate };
    enum class Wait { None, OnSet, Coordinates, Settle, Frame, Solve };
    using Then = std::function<void()>;

    // ---- Steps ----
    void setMode(const std::string &item, Then then);
    void moveTo(const velnor::solver::Equatorial &j2000, double timeoutSeconds, Then then);
    void settle(double seconds, Then then);
    void takeFrame(double seconds, std::function<void(QByteArray, std::string, double)> then);
    void solve(QByteArray bytes, const std::string &format,
               std::function<void(const velnor::solver::SolveResult &)> then);
    void syncTo(const velnor::solver::SolveResult &result, Then then);
    void arm(Wait wait, double timeoutSeconds, const std::string &what);
    void stepDone();

    // ---- Procedures ----
    void centreAttempt(const velnor::solver::SolveResult &result);
    void polarStep(int index);
    void polarMeasured();
    // Why the polar-alignment path from the first frame's position cannot be taken (a point of it
    // below the horizon), or empty.
    std::string polarPathRefusal(const velnor::solver::Site &where) const;
    void recalculate(const velnor::solver::SolveResult &result, double frameTime);

    // ---- Ending ----
    void succeed(const velnor::solver::SolveResult &result);
    void fail(const std::string &message);
    void publishPaState(velnor_property_state state, double step);

    // ---- The related devices ----
    bool mountPosition(velnor::solver::Equatorial &position, velnor::solver::Equatorial *target = nullptr) const;
    bool site(velnor::solver::Site &site) const;
    double paSetting(const char *item) const;
    static double unixNow();

    SolverAgent &agent_;
    Kind kind_ = Kind::None;
    Wait wait_ = Wait::None;
    Strand::TimerId timer_ = 0;
    uint64_t generation_ = 0; // counts procedures and steps, so late answers of an ended step are told apart
    bool sawBusy_ = false;
    std::string mount_, imager_;
    std::string pendingItem_; // the "MOUNT_ON_COORDINATES_SET" item asked for
    Then next_;
    std::function<void(QByteArray, std::string, double)> afterFrame_;
    std::function<void(const velnor::solver::SolveResult &)> afterSolve_;
    double exposureSeconds_ = 0;
    double previewExposure_ = 0;
    bool imagerExposing_ = false;

    // CENTER
    velnor::solver::Equatorial target_;
    int attempt_ = 0;
    // Polar alignment
    velnor::solver::Equatorial mountAtFirst_;
    std::array<velnor::solver::FrameCentre, 3> centres_{};
    velnor::solver::SolveResult lastSolution_;
    std::optional<velnor::solver::PolarMeasurement> measurement_;
    velnor::solver::FrameCentre thirdCentre_;
};

} // namespace velnor::agents::solver
