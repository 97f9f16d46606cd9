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

#include "modules/agents/common/AgentDevice.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/common/Strand.h"
#include "modules/agents/scripting/ScriptRun.h"
#include "modules/agents/scripting/ScriptStore.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velnor::agents::scripting {

class ScriptingAgent final : private BusView::Listener, private RunHost
{
public:
    static constexpr const char *deviceName = "Scripting Agent";
    static constexpr const char *version = "2.0";
    static constexpr const char *addProperty = "AGENT_SCRIPTING_ADD_SCRIPT";
    static constexpr const char *scriptPrefix = "AGENT_SCRIPTING_SCRIPT_";
    static constexpr const char *executeList = "AGENT_SCRIPTING_EXECUTE_SCRIPT";
    static constexpr const char *abortList = "AGENT_SCRIPTING_ABORT_SCRIPT";
    static constexpr const char *deleteList = "AGENT_SCRIPTING_DELETE_SCRIPT";
    static constexpr const char *onLoadList = "AGENT_SCRIPTING_ON_LOAD_SCRIPT";
    static constexpr const char *onUnloadList = "AGENT_SCRIPTING_ON_UNLOAD_SCRIPT";
    static constexpr double onLoadDelaySeconds = 1.0;
    static constexpr double onUnloadLimitSeconds = 5.0;
    static constexpr const char *defaultName = "New script";

    ScriptingAgent();
    ~ScriptingAgent() override; // shutdown()
    ScriptingAgent(const ScriptingAgent &) = delete;
    ScriptingAgent &operator=(const ScriptingAgent &) = delete;

    // Reads the scripts and attaches the device (the module's INIT). Anything but VELNOR_OK fails the load.
    velnor_result attach();
    // Stops the runs, runs the on-unload scripts and leaves the bus.
    void shutdown();

    // "AGENT_SCRIPTING_SCRIPT_<id>".
    static std::string propertyName(int id);
    // The id a property or item name carries; none when it is not a script's.
    static std::optional<int> idOf(const std::string &name);

private:
    // BusView::Listener
    void propertyDefined(const DeviceSnapshot &, const PropertySnapshot &property) override;
    void propertyUpdated(const DeviceSnapshot &, const PropertySnapshot &property, const std::string &) override;
    void propertyDeleted(const DeviceSnapshot &, const PropertySnapshot &property) override;
    void tellRuns(BusEvent::Kind kind, const PropertySnapshot &property);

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

    void start(int id);
    void ended(int id, const ScriptRun::Outcome &outcome);
    void runOnLoadScripts();
    // Waits off the strand until no run is left, at most `seconds`; true when none is.
    bool waitForRuns(double seconds);
    void warn(const std::string &text);
    void save();

    Strand strand_{"scripting agent"};
    AgentDevice device_{strand_, deviceName, version};
    std::unique_ptr<ScriptStore> store_;
    std::unique_ptr<BusView> bus_;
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
    bool shutDown_ = false;
};

} // namespace velnor::agents::scripting
