#pragma once

// The scripting agent: its device "Scripting Agent" on the bus, the scripts the observer keeps
// there (scripts.json in the agent's data folder), and their runs.
//
// Each script has a property "AGENT_SCRIPTING_SCRIPT_<id>" (texts "NAME" and "SCRIPT", labelled
// with the script's name) and an item in each of five lists named like that property: execute,
// abort, delete, run on load, run on unload. "AGENT_SCRIPTING_ADD_SCRIPT" makes a script. A
// rename defines the script's property again with its new label, never deletes it; another
// set of scripts re-defines the lists (delete + define).
//
// Rights: a run acts with the rights of the client that started it (ScriptRun), an on-load or
// on-unload run with those of the script's author (Script::author); writes of a remote client's
// run are made as a client acting for a remote client, so that devices and the master token treat
// them as that client's own. At most maxRuns run at once; each has a memory bound, the setting
// "runMemoryMiB" of the agent's config.json (default 256).
//
// Runs: each on a thread of its own with its own engine (ScriptRun). Bus events reach the runs
// from the agent's BusView through their queues; their writes come back to the strand and leave
// through the BusView's FIFO in the order the scripts made them.
//
// Load: the properties from the stored scripts, then the on-load scripts 1 s later, once the
// agent's client has heard of the bus. Unload: every run interrupted, the on-unload scripts run
// with 5 s for all of them (then interrupted), the device detached.
//
// State lives on the agent's strand (see modules/agents/common/README.md); the runs share only
// the SharedBus (its own lock) and post everything else.

#include "modules/agents/common/AgentBase.h"
#include "modules/agents/scripting/ScriptRun.h"
#include "modules/agents/scripting/ScriptStore.h"

#include "contract/ScriptingNames.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor::agents::scripting {

class ScriptingAgent final : public AgentBase, private BusView::Listener, private RunHost
{
public:
    static constexpr const char *deviceName = "Scripting Agent";
    static constexpr const char *version = "2.0";
    static constexpr const char *addProperty = contract::kScriptingAddScript;
    static constexpr const char *scriptPrefix = contract::kScriptingScriptPrefix;
    static constexpr const char *executeList = contract::kScriptingExecuteScript;
    static constexpr const char *abortList = contract::kScriptingAbortScript;
    static constexpr const char *deleteList = contract::kScriptingDeleteScript;
    static constexpr const char *onLoadList = contract::kScriptingOnLoadScript;
    static constexpr const char *onUnloadList = contract::kScriptingOnUnloadScript;
    static constexpr double onLoadDelaySeconds = 1.0;
    static constexpr double onUnloadLimitSeconds = 5.0;
    static constexpr const char *defaultName = "New script";
    // Runs at once; an execute beyond them is refused with the reason.
    static constexpr size_t maxRuns = 8;

    // attach() (AgentBase) reads the scripts and attaches the device; shutdown() stops the runs, runs the
    // on-unload scripts and leaves the bus.
    ScriptingAgent();
    ~ScriptingAgent() override; // shutdown()

    // "AGENT_SCRIPTING_SCRIPT_<id>".
    static std::string propertyName(int id);
    // The id a property or item name carries; none when it is not a script's.
    static std::optional<int> idOf(const std::string &name);

private:
    // AgentBase
    // The run memory setting and the stored scripts, read before the strand runs.
    void prepare() override;
    void defineProperties() override;
    // Why the scripts could not be read, the settings file's warning, then the run memory setting's.
    void announce(const std::string &settingsWarning) override;
    // The on-load scripts onLoadDelaySeconds later.
    void started() override;
    // Every run interrupted, then the on-unload scripts (interrupted after onUnloadLimitSeconds).
    void stopping() override;
    // A run that did not end in time: its thread still needs the agent until it is joined.
    void stopWorkers() override;

    // BusView::Listener
    void propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property) override;
    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property, const std::string &) override;
    void propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property) override;
    void tellRuns(BusEvent::Kind kind, const DeviceSnapshot &device, const PropertySnapshot &property);

    // RunHost, from the runs' threads.
    void runMessage(const std::string &text) override;
    void runWrite(BusView::Request request) override;
    SharedBus &sharedBus() override { return shared_; }

    void addProperties();
    velnor::devices::Property scriptProperty(const Script &script) const;
    velnor::devices::Property list(const char *name, const char *label) const;
    void redefineLists();
    void relabel(const Script &script);
    void updateExecute(const std::string &message = {});

    Answer add(velnor::devices::Property &property, const Write &write);
    Answer change(velnor::devices::Property &property, const Write &write);
    Answer execute(velnor::devices::Property &property, const Write &write);
    Answer abort(velnor::devices::Property &property, const Write &write);
    Answer remove(velnor::devices::Property &property, const Write &write);
    Answer flags(velnor::devices::Property &property, const Write &write, bool onLoad);

    // The rights of the client that made `write`.
    static Rights rightsOf(const Write &write);
    // The client a run with `rights` writes as (null: the agent's own); on the strand.
    velnor_client *writerFor(Rights rights);
    // Starts a run of script `id` with `rights`; false (nothing started) when maxRuns run already.
    bool start(int id, Rights rights);
    void ended(int id, const ScriptRun::Outcome &outcome);
    void runOnLoadScripts();
    // While runs exist, every tenth of a second: when the process has grown by a few MiB since the
    // last look, every run's engine checks its memory at its next allocation.
    void watchMemory();
    // Waits off the strand until no run is left, at most `seconds`; true when none is.
    bool waitForRuns(double seconds);
    void save();

    std::unique_ptr<ScriptStore> store_;
    // What prepare() found wrong in the scripts and the settings, said by announce().
    QString storeProblem_;
    std::string memoryWarning_;
    // The clients the runs of remote clients write as, by the token they present (0: none), made
    // when first needed and kept while the agent is (the BusView's FIFO may still hold writes
    // made as one of them when a run ends).
    std::map<uint64_t, std::unique_ptr<velnor_client>> writers_;
    size_t runMemoryBytes_ = ScriptRun::defaultMemoryBytes; // from the settings
    SharedBus shared_;
    std::map<int, std::unique_ptr<ScriptRun>> runs_; // strand only, until the strand stops
    // Writes of the runs on their way to the BusView's FIFO: one task of the FIFO takes all that
    // have gathered, so a script writing in a loop costs one hand-over per batch, not one per
    // write. The order is kept across runs as they called. bus_ is set before any run starts and
    // reset only after every run has been joined.
    std::mutex pendingLock_;
    std::vector<BusView::Request> pendingWrites_;
    bool unloading_ = false;
    Strand::TimerId onLoadTimer_ = 0;
    Strand::TimerId memoryTimer_ = 0;
    size_t lastResident_ = 0; // the process's resident bytes at the last look
};

} // namespace velnor::agents::scripting
