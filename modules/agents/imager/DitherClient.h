#pragma once

// Dithering between frames: the imager agent asks its related guider agent to move the guide star's lock
// position a little and waits until guiding has settled again, so that no exposure starts while the mount is
// still moving.
//
// What a guider agent offers for it (on its own device):
//  - "AGENT_START_PROCESS": BUSY with "GUIDING" or "CALIBRATION_AND_GUIDING" on while it guides or calibrates,
//    and "AGENT_GUIDER_STATS" "PHASE" 0 once it guides (negative: preview, positive: calibrating);
//  - "AGENT_GUIDER_DITHER" "TRIGGER": a write starts a dither; the property goes BUSY while the guider settles,
//    then OK when it has settled, or ALERT when the settle timed out or the guider refused (not guiding);
//  - "AGENT_GUIDER_SETTINGS" "DITHERING_SETTLE_TIME_LIMIT": how long the guider lets a settle take, in seconds;
//  - "AGENT_GUIDER_STATS" "RMSE_RA", "RMSE_DEC": the guiding error in guide-camera pixels.
//
// The wait is bounded here too, by the guider's own time limit plus kSettleMarginSeconds: a guider that stops
// answering (its process hung, its server gone quiet) cannot hold a batch for ever.
//
// Threads: the agent's strand. The guider's updates reach it as a listener of the agent's BusView; the trigger
// goes through the BusView's FIFO like every write of the agent.

#include "modules/agents/common/BusView.h"
#include "modules/agents/common/Strand.h"

#include <functional>
#include <string>

namespace velnor::agents::imager {

class DitherClient final : public BusView::Listener
{
public:
    // Beyond the guider's own settle time limit, before the agent gives up waiting.
    static constexpr double kSettleMarginSeconds = 10;
    // The settle time limit assumed for a guider that does not publish one.
    static constexpr double kDefaultSettleLimitSeconds = 60;

    struct Outcome
    {
        bool settled = false;   // the guider said OK; else `reason` says what happened
        double seconds = 0;     // from the trigger to the guider's answer (or to giving up)
        double rmsePixels = -1; // √(RMSE_RA² + RMSE_DEC²) of the guider at the end; -1 when it reports none
        std::string reason;
    };
    using Done = std::function<void(const Outcome &outcome)>;

    DitherClient(Strand &strand, BusView &bus);
    ~DitherClient() override;
    DitherClient(const DitherClient &) = delete;
    DitherClient &operator=(const DitherClient &) = delete;

    // The guider (as the BusView knows it; null when it is not on the bus) guides now.
    static bool guiding(const DeviceSnapshot *guider);

    // Triggers a dither on `guider` and tells `done` once it has settled, timed out or failed. A dither still
    // being waited for is given up first (its `done` is never told).
    void dither(const std::string &guider, Done done);
    // Stops waiting (an abort of the run): `done` is never told, a late answer of the guider is ignored.
    void cancel();
    bool waiting() const { return static_cast<bool>(done_); }

    // BusView::Listener
    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                         const std::string &message) override;
    void propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property) override;

private:
    void end(bool settled, const std::string &reason);
    double rmseOf(const std::string &guider) const;

    Strand &strand_;
    BusView &bus_;

    std::string guider_;
    Done done_;
    uint64_t attempt_ = 0; // changes at every dither and cancel: answers of the write to an earlier one are stale
    bool busySeen_ = false;
    Strand::Clock::time_point started_{};
    Strand::TimerId guard_ = 0;
};

} // namespace velnor::agents::imager
