/*
 * Runs a sequence as a chain of callbacks on the agent's strand: start() checks the run list and
 * batch texts, then step() takes one entry at a time. A batch waits for the camera, applies its
 * settings and filter, optionally focuses, and hands its frames to the CaptureRunner, whose
 * completion leads to the next step. A batch that cannot be set up has its frames recorded as
 * failed and the sequence goes on, while a failed park ends it. Each batch passes its values on
 * for the next to inherit. Waits answer through guardedDone(), which accepts one answer and drops
 * it once the run is over.
 */
#include "modules/agents/imager/SequenceRunner.h"
#include "modules/agents/imager/Naming.h"

#include <cstdio>

namespace velnor::agents::imager {

namespace {

constexpr const char *kPark = "MOUNT_PARK";
constexpr const char *kParked = "PARKED";

std::string inQuotes(const std::string &text)
{
    return "\"" + text + "\"";
}

} // namespace

// Follows the mount agent's "MOUNT_PARK" while a park is waited for.
class SequenceRunner::ParkWatch final : public BusView::Listener
{
public:
    ParkWatch(std::string mount, Done done)
        : mount_(std::move(mount))
        , done_(std::move(done))
    {}

    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                         const std::string &message) override
    {
        if (device.name != mount_ || property.name != kPark)
            return;
        // Other states, such as busy while the mount moves, are no answer and the wait goes on. OK
        // counts only with the parked item on, since the same property can be OK while unparked.
        const ItemSnapshot *parked = property.item(kParked);
        if (property.state == VELNOR_STATE_OK && parked && parked->on)
            tell(true, {});
        else if (property.state == VELNOR_STATE_ALERT)
            tell(false, "not parked: " + (message.empty() ? inQuotes(mount_) + " refused the park" : message));
    }
    void propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property) override
    {
        if (device.name == mount_ && property.name == kPark)
            tell(false, "not parked: " + inQuotes(mount_) + " went away");
    }

private:
    // The answer may drop this watch: nothing of it is touched after.
    void tell(bool ok, const std::string &reason)
    {
        // The copy keeps the function alive while it runs: the answer calls dropWatch(), which
        // destroys this object together with done_.
        const Done done = done_;
        done(ok, reason);
    }

    std::string mount_;
    Done done_;
};

SequenceRunner::SequenceRunner(Strand &strand, CaptureRunner &runner, Host host)
    : strand_(strand)
    , runner_(runner)
    , host_(std::move(host))
{}

// The strand has stopped and the agent's BusView is gone by now (the agent stops both before its members go), so
// a watch left over is not told anything again.
SequenceRunner::~SequenceRunner() = default;

Status SequenceRunner::start(const Texts &texts, const BatchValues &initial)
{
    strand_.assertCurrent("SequenceRunner::start");
    Result<RunList> list = parseRunList(texts.runList);
    if (!list.ok()) {
        // The parser's own "sequence: " prefix, 10 characters, is cut so that the message does not
        // name the sequence twice.
        std::string reason = list.error;
        if (reason.rfind("sequence: ", 0) == 0)
            reason.erase(0, 10);
        return Status::failure("Sequence not started: " + reason);
    }
    if (runner_.runs())
        return Status::failure("A process is running already");
    // Every batch against the devices there are now, so that a problem is named before the first frame, not when
    // its batch comes up hours later.
    const std::vector<std::string> problems = checkSequence(list.value, texts.batches, devices());
    if (!problems.empty()) {
        std::string reason = "Sequence not started: ";
        for (size_t i = 0; i < problems.size(); ++i)
            reason += (i ? "; " : "") + problems[i];
        return Status::failure(reason);
    }
    // What an earlier run left waiting (it ended by a storage failure while parking) goes now.
    dropWatch();
    filterDone_ = nullptr;
    // The fields of the run are replaced only after begin() has accepted it, so a refused start
    // leaves the list and texts of a run in progress as they are.
    if (!runner_.begin("SEQUENCE"))
        return Status::failure("A process is running already");
    list_ = std::move(list.value);
    batchTexts_ = texts.batches;
    // Fewer texts than batches are filled up with empty ones, so a run list number from 1 to
    // kSequenceBatches has an entry to read.
    batchTexts_.resize(kSequenceBatches);
    numbered_ = 0;
    ProcessStats &stats = runner_.stats();
    stats.batches = list_.batchCount();
    runner_.showStats();
    // After the start's answer has gone out.
    if (list_.empty()) {
        strand_.post(runner_.guarded([this] { runner_.finish(true, "Sequence is empty"); }));
        return Status::success();
    }
    // Park steps are in the list but not in batchCount(), so a smaller count means that the list
    // contains a park.
    host_.message("Sequence started: " + std::to_string(list_.batchCount()) + " batches" +
                  (list_.batchCount() < int(list_.steps.size()) ? ", then park" : ""));
    strand_.post(runner_.guarded([this, initial] { step(0, initial); }));
    return Status::success();
}

SequenceDevices SequenceRunner::devices() const
{
    SequenceDevices devices;
    if (CameraDevice *camera = host_.camera()) {
        devices.camera = true;
        // Holds the plain camera pointer, so the result serves a check made at once, as in
        // start(), and must not be kept beyond the camera's life.
        devices.choiceProblem = [camera](const std::string &key, const std::string &value) {
            // A key other than the three named here is checked as the mode.
            const CameraDevice::Choice choice = key == "iso"        ? CameraDevice::Choice::Iso
                                                : key == "aperture" ? CameraDevice::Choice::Aperture
                                                : key == "shutter"  ? CameraDevice::Choice::Shutter
                                                                    : CameraDevice::Choice::Mode;
            return camera->choiceProblem(choice, value);
        };
    }
    if (WheelDevice *wheel = host_.wheel())
        devices.wheelSlots = wheel->slotNames();
    devices.autofocusProblem = host_.autofocusProblem ? host_.autofocusProblem() : std::string();
    devices.parkProblem = parkProblem();
    return devices;
}

std::string SequenceRunner::parkProblem() const
{
    // An empty answer means that parking is possible. start() asks this through devices(), and
    // park() asks again when the step comes up.
    const std::string mount = host_.relatedMount();
    if (mount.empty())
        return "no related mount agent is on";
    BusView *bus = host_.bus();
    const DeviceSnapshot *device = bus ? bus->device(mount) : nullptr;
    if (!device || !device->property(kPark))
        return inQuotes(mount) + " has no park";
    return {};
}

void SequenceRunner::step(size_t index, const BatchValues &previous)
{
    strand_.assertCurrent("SequenceRunner::step");
    // One past the last entry is the normal end of the chain, reached from the last batch or from
    // a completed park.
    if (index >= list_.steps.size()) {
        runner_.finishCounted("Sequence ended");
        return;
    }
    if (list_.steps[index].park)
        park(index, previous);
    else
        runNumbered(index, previous);
}

void SequenceRunner::runNumbered(size_t index, const BatchValues &previous)
{
    // Two numbers are in use: textNumber selects the text, counted from 1, while numbered_ counts
    // the batches reached in this run. If the first step names batch 3, it reads batchTexts_[2]
    // and is shown as batch 1.
    const int textNumber = list_.steps[index].batch;
    ++numbered_;
    const Result<BatchText> parsed = parseBatchText(batchTexts_[size_t(textNumber - 1)]);
    // A text that cannot be read still says how many frames it would have taken, and passes on what it gives.
    const BatchValues values = inheritBatchValues(parsed.value, previous);
    if (!parsed.ok()) {
        failBatch(values.count, parsed.error, index, values);
        return;
    }
    // A name that could grow too long fails the batch here, before any exposure; otherwise each
    // frame would be taken and then refused when it is stored.
    if (parsed.value.name)
        if (const std::string problem = prefixProblem(*parsed.value.name); !problem.empty()) {
            failBatch(values.count, "name=" + *parsed.value.name + ": " + problem, index, values);
            return;
        }
    ProcessStats &stats = runner_.stats();
    stats.batch = numbered_;
    stats.frames = values.count;
    stats.frame = 0;
    runner_.showStats();
    // Shared, because the callbacks below run after this method has returned and all need the same
    // text.
    auto text = std::make_shared<const BatchText>(parsed.value);
    runner_.cameraReady([this, text, index, values] {
        // No time limit here: the camera choices and the filter move inside have their own. The
        // wrapper is there so that the answer counts once and only for this run.
        applyChoices(*text, 0, guardedDone(0, {}, [this, text, index, values](bool ok, const std::string &reason) {
            if (!ok) {
                failBatch(values.count, reason, index, values);
                return;
            }
            auto frames = [this, text, index, values] {
                // Set for every batch, with an empty prefix when the text gives no name, so that
                // the name of an earlier batch does not carry over.
                runner_.setPrefix(text->name.value_or(std::string()));
                runner_.runBatch(values, numbered_, [this, index, values] { step(index + 1, values); });
            };
            if (!text->autofocus.value_or(false)) {
                frames();
                return;
            }
            // Through the filter just chosen, as the frames will be taken.
            host_.autofocus(guardedDone(0, {}, [this, frames](bool focused, const std::string &why) {
                // A failed autofocus only warns. Unlike a setting that was refused, it does not
                // cost the batch its frames.
                if (!focused)
                    host_.message("Warning: autofocus before batch " + std::to_string(numbered_) + " failed (" + why +
                                  "); the batch runs at the focus there is");
                frames();
            }));
        }));
    });
}

void SequenceRunner::applyChoices(const BatchText &text, size_t next, Done done)
{
    struct Setting
    {
        CameraDevice::Choice choice;
        const std::optional<std::string> &value;
    };
    // Applied one at a time in this order, each after the camera has confirmed the one before, and
    // the filter last. A text with only iso and filter skips mode, sends iso, then calls itself
    // with next = 2, skips to the end and moves the wheel.
    const Setting settings[] = {{CameraDevice::Choice::Mode, text.mode},
                                {CameraDevice::Choice::Iso, text.iso},
                                {CameraDevice::Choice::Aperture, text.aperture},
                                {CameraDevice::Choice::Shutter, text.shutter}};
    constexpr size_t kSettings = std::size(settings);
    while (next < kSettings && !settings[next].value)
        ++next;
    if (next == kSettings) {
        if (text.filter)
            chooseFilter(*text.filter, done);
        else
            done(true, {});
        return;
    }
    CameraDevice *camera = host_.camera();
    if (!camera) {
        done(false, "camera disconnected");
        return;
    }
    const std::string value = *settings[next].value;
    // The callback holds its own copy of the text, since the caller's reference need not last
    // until the camera answers.
    camera->choose(settings[next].choice, value,
                   guardedDone(kChoiceSeconds,
                               inQuotes(value) + ": the camera did not answer within " + secondsText(kChoiceSeconds),
                               [this, text, next, done](bool ok, const std::string &reason) {
                                   if (!ok)
                                       done(false, reason);
                                   else
                                       applyChoices(text, next + 1, done);
                               }));
}

void SequenceRunner::chooseFilter(const std::string &filter, Done done)
{
    WheelDevice *wheel = host_.wheel();
    if (!wheel) {
        done(false, "filter " + inQuotes(filter) + ": no filter wheel is chosen");
        return;
    }
    // By label as shown, then by label in any case, then by slot number (the item names of "AGENT_WHEEL_FILTER").
    const int slot = findFilterSlot(wheel->slotNames(), filter);
    // Slots count from 1, and 0 means that no slot matched.
    if (!slot) {
        done(false, "filter " + inQuotes(filter) + " is not a filter of the wheel");
        return;
    }
    // The slot and the answer are stored before the wheel is told to move, so that a report
    // arriving during moveTo() already finds them.
    filterSlot_ = slot;
    filterDone_ = guardedDone(kFilterSeconds,
                              "filter " + inQuotes(filter) + ": the wheel did not reach slot " + std::to_string(slot) +
                                      " within " + secondsText(kFilterSeconds),
                              std::move(done));
    wheel->moveTo(slot);
}

void SequenceRunner::wheelMoved(velnor_property_state state, int slot)
{
    strand_.assertCurrent("SequenceRunner::wheelMoved");
    if (!filterDone_)
        return;
    // A report for another slot, or one that is neither OK nor alert, leaves the wait in place
    // until the wheel arrives or the time runs out.
    if (state == VELNOR_STATE_OK && slot == filterSlot_) {
        // Taken out of the member before the call, because the answer carries the sequence on and
        // may lead to another filter choice that stores its own. After a timeout the old answer is
        // still stored, but a late report does nothing, as it has been told already.
        const Done done = std::move(filterDone_);
        filterDone_ = nullptr;
        done(true, {});
    } else if (state == VELNOR_STATE_ALERT) {
        const Done done = std::move(filterDone_);
        filterDone_ = nullptr;
        done(false, "filter: the wheel failed to reach slot " + std::to_string(filterSlot_));
    }
}

void SequenceRunner::failBatch(int count, const std::string &reason, size_t index, const BatchValues &values)
{
    // Filled in here because a batch can fail before runNumbered() has set them. The count comes
    // from the inherited values, so a batch with unreadable text still accounts for its frames.
    ProcessStats &stats = runner_.stats();
    stats.batch = numbered_;
    stats.frames = count;
    stats.frame = 0;
    host_.message("Batch " + std::to_string(list_.steps[index].batch) + " failed: " + reason + "; its " +
                  std::to_string(count) + " frames are recorded failed");
    runner_.failFrames(count, numbered_, reason);
    // Posted instead of called, so that a row of failing batches does not nest one step inside
    // another. The guard ties the next step to this run.
    strand_.post(runner_.guarded([this, index, values] { step(index + 1, values); }));
}

void SequenceRunner::park(size_t index, const BatchValues &previous)
{
    // Checked at the start too; the mount agent may have gone since.
    if (const std::string problem = parkProblem(); !problem.empty()) {
        runner_.finishCounted("Sequence ended", "not parked: " + problem);
        return;
    }
    const std::string mount = host_.relatedMount();
    BusView *bus = host_.bus();
    // One answer serves three sources: the watch, a failed write and the time limit. The first to
    // speak decides and the others are ignored.
    const Done done = guardedDone(
            kParkSeconds, "not parked: " + inQuotes(mount) + " did not park within " + secondsText(kParkSeconds),
            [this, index, previous](bool ok, const std::string &reason) {
                // The watch goes before the next step, which may be another park that installs its
                // own.
                dropWatch();
                if (!ok) {
                    runner_.finishCounted("Sequence ended", reason);
                    return;
                }
                step(index + 1, previous);
            });
    // Listening before the write is queued: a local agent may answer inside the write.
    parkWatch_ = std::make_unique<ParkWatch>(mount, done);
    bus->addListener(parkWatch_.get());
    // An abort silences the guarded answer, and with it the dropWatch() above, so the listener has
    // to be removed separately.
    runner_.atAbort([this] { dropWatch(); });
    bus->writeSwitch(mount, kPark, kParked, true, [done, mount](velnor_result result) {
        // A successful write only means that the request was delivered. That the mount is parked
        // is learned from the watch.
        if (result != VELNOR_OK)
            done(false, "not parked: the request did not reach " + inQuotes(mount));
    });
}

void SequenceRunner::dropWatch()
{
    if (!parkWatch_)
        return;
    // The bus holds a plain pointer to the watch, so it is removed there before it is destroyed.
    if (BusView *bus = host_.bus())
        bus->removeListener(parkWatch_.get());
    parkWatch_.reset();
}

SequenceRunner::Done SequenceRunner::guardedDone(double seconds, const std::string &timeoutReason, Done done)
{
    struct Once
    {
        bool told = false;
        bool ok = false;
        std::string reason;
        Strand::TimerId timer = 0;
        Done done;
        CaptureRunner::Step fire;
    };
    auto once = std::make_shared<Once>();
    once->done = std::move(done);
    // Bound to the run going on now: after its abort or end the answer goes nowhere.
    once->fire = runner_.guarded([this, raw = once.get()] {
        // 0 means that no timer was set. The timer is cancelled before the answer runs, so an
        // operation that finished in time leaves none behind.
        if (raw->timer)
            strand_.cancel(raw->timer);
        const Done answer = std::move(raw->done);
        answer(raw->ok, raw->reason);
    });
    // The function returned here owns the shared state, while `fire` inside that state has only a
    // plain pointer back. An owning pointer there would form a cycle that keeps an unanswered wait
    // in memory for good.
    Done tell = [once](bool ok, const std::string &reason) {
        if (once->told)
            return;
        // Marked before the answer runs, so that a second answer arriving from inside it is
        // ignored. If the camera confirms first and the time limit fires later, only the
        // confirmation counts.
        once->told = true;
        once->ok = ok;
        once->reason = reason;
        const CaptureRunner::Step fire = std::move(once->fire);
        fire();
    };
    // With 0 seconds there is no limit, and the wait lasts until the operation answers or the run
    // ends.
    if (seconds > 0)
        once->timer = strand_.postAfter(seconds, [tell, timeoutReason] { tell(false, timeoutReason); });
    return tell;
}

} // namespace velnor::agents::imager
