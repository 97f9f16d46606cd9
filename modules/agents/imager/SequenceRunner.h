#pragma once

// The sequence ("AGENT_START_PROCESS" "SEQUENCE"): the run list of "AGENT_IMAGER_SEQUENCE" and its batch texts, run
// as one process of the CaptureRunner.
//
// The run list is checked before anything starts: a bad entry refuses the start with the reason naming it. Then
// the whole sequence is checked against the devices chosen (checkSequence): unknown keys and values that cannot be
// read, camera choices the camera lacks, filters the wheel lacks or no wheel, "focus" without a focuser that can
// focus, a name that cannot be, "park" without a related mount agent that can park. Every problem is named at once
// in one refusal ("Sequence not started: batch 3: unknown key \"offset\"; batch 5: no filter \"Ha\" in the wheel
// (L, R, G, B)"), and nothing runs. Then each entry in turn:
//  - a batch number n: batch text n is read (SequenceText); its camera choices ("mode", "iso", "aperture",
//    "shutter") and its "filter" are selected by label and waited for, one after the other; "focus" runs autofocus
//    through the filter just chosen; then its frames, with "exposure", "delay" and "count" replacing the values of
//    the batch before for this batch only (the first batch starts from "AGENT_IMAGER_BATCH"), and "name" as the
//    name template of its files (else the agent's PREFIX). A text that cannot be read or a value that cannot be
//    applied fails that batch: its frames are journalled failed with the reason, a warning says so, and the
//    sequence goes on with the next entry. An autofocus that fails is reported as a warning and the batch runs at
//    the focus there is: its frames are still worth taking, and a failed autofocus returns the focuser to where it
//    started;
//  - "park": the related mount agent ("FILTER_RELATED_AGENT_LIST", the item that begins "Mount Agent" and is on)
//    is asked "MOUNT_PARK" "PARKED" through the agent's write FIFO, and the sequence waits up to kParkSeconds for
//    its OK. No such agent, its ALERT, or no answer in time ends the sequence in ALERT with the reason; the frames
//    stay.
// The end is counted: "Sequence ended: n saved, m failed", OK only when no frame failed.
//
// STATS: BATCHES = the numbered entries, BATCH = the place of the running one among them (1 first).
//
// Threads: the strand's, as the CaptureRunner's; every continuation is guarded by the run, so nothing of a
// sequence goes on after its abort or end.

#include "modules/agents/common/BusView.h"
#include "modules/agents/common/Strand.h"
#include "modules/agents/imager/CaptureRunner.h"
#include "modules/agents/imager/Result.h"
#include "modules/agents/imager/SequenceText.h"
#include "modules/agents/roles/RoleDevices.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor::agents::imager {

class SequenceRunner
{
public:
    // How long a camera choice, a filter move and a park may take before the step counts as failed.
    static constexpr double kChoiceSeconds = 60;
    static constexpr double kFilterSeconds = 120;
    static constexpr double kParkSeconds = 300;

    using Done = std::function<void(bool ok, const std::string &reason)>;

    // What the sequence needs of the agent beyond the CaptureRunner. Called on the strand.
    struct Host
    {
        std::function<CameraDevice *()> camera;
        std::function<WheelDevice *()> wheel; // null while no wheel is chosen
        std::function<BusView *()> bus;
        // The item of "FILTER_RELATED_AGENT_LIST" that begins "Mount Agent" and is on; "" when none.
        std::function<std::string()> relatedMount;
        // Autofocus as a step of the run, and why it cannot run now ("" when it can).
        std::function<void(Done done)> autofocus;
        std::function<std::string()> autofocusProblem;
        std::function<void(const std::string &text)> message;
    };

    // The texts of "AGENT_IMAGER_SEQUENCE" as a sequence takes them at its start.
    struct Texts
    {
        std::string runList;
        std::vector<std::string> batches; // batch n at n - 1; missing ones are empty
    };

    SequenceRunner(Strand &strand, CaptureRunner &runner, Host host);
    ~SequenceRunner();
    SequenceRunner(const SequenceRunner &) = delete;
    SequenceRunner &operator=(const SequenceRunner &) = delete;

    // Starts the sequence as the CaptureRunner's process "SEQUENCE", beginning from the batch values `initial`;
    // the reason it cannot (a bad run-list entry, a run going on) when it does not start. An empty run list starts
    // and ends OK with "Sequence is empty".
    Status start(const Texts &texts, const BatchValues &initial);

    // The wheel reported its slot and state (the agent's WheelDevice::onSlot).
    void wheelMoved(velnor_property_state state, int slot);

private:
    class ParkWatch;

    // The devices there are now, as checkSequence takes them.
    SequenceDevices devices() const;
    // Why "park" cannot be asked now; empty when it can.
    std::string parkProblem() const;
    void step(size_t index, const BatchValues &previous);
    void runNumbered(size_t index, const BatchValues &previous);
    // The choices of a batch, one after the other; `done` with the first failure.
    void applyChoices(const BatchText &text, size_t next, Done done);
    void chooseFilter(const std::string &filter, Done done);
    void failBatch(int count, const std::string &reason, size_t index, const BatchValues &values);
    void park(size_t index, const BatchValues &previous);
    void dropWatch();
    // A `done` that is told once, only while this run lasts, and, for `seconds` > 0, at most that long after
    // (failing with `timeoutReason`); the timer goes with the first answer.
    Done guardedDone(double seconds, const std::string &timeoutReason, Done done);

    Strand &strand_;
    CaptureRunner &runner_;
    Host host_;

    RunList list_;
    std::vector<std::string> batchTexts_;
    int numbered_ = 0; // BATCH of the running numbered entry

    // The filter move waited for.
    int filterSlot_ = 0;
    Done filterDone_;

    // The park waited for.
    std::unique_ptr<ParkWatch> parkWatch_;
};

} // namespace velnor::agents::imager
