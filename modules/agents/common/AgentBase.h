#pragma once

// What every agent is made of and how it starts and stops: its strand, its own device, its
// settings file and its client on the whole bus, each made, attached, torn down and freed in one
// order. An agent derives from AgentBase, fills in the hooks with what is its own (its properties,
// device lists and mirrors, its workers) and keeps the rest of its state beside them.
//
// attach() (the module's INIT):
//   1. the data folder made and config.json read (openAgentConfig); the reason the settings start
//      from their defaults goes with every definition of "INFO" (AgentDevice::setNotice), so a
//      client that connects later reads it too; without a data folder the load fails;
//   2. prepare(), off the strand: what the agent makes before its strand runs (workers, stores);
//   3. on the strand: the BusView made, defineProperties() (the agent's properties, device lists,
//      mirrors and bus listeners, in the order clients will see them defined), the device attached
//      ("INFO" first, then the properties as added), announce() (by default the settings file's
//      warning), the BusView started, and started() once it is.
//
// shutdown() (the module's SHUTDOWN, once; the agent's destructor calls it):
//   1. stopping(), off the strand: what must end before the agent's last work (a server that
//      starts motions, the scripting agent's runs and its on-unload scripts);
//   2. on the strand, tearDown(): the agent's last work while its device is still attached (a run
//      aborted, mirrors, roles and lists deleted at the clients, listeners removed);
//   3. the strand stopped: nothing of the agent runs on it any more;
//   4. stopWorkers(), off the strand: the agent's other threads (storage worker, guide loop,
//      solve engine) and waitForImageThreadsIdle() when it detects stars;
//   5. the writes already queued drained (Identity::drainSeconds), the BusView stopped and freed;
//   6. the device detached: every property deleted, "INFO" last.
//
// The hooks are called only from attach() and shutdown(). AgentBase's destructor does not call
// shutdown(): by then the agent's own parts, which the hooks touch, are gone. Every agent's
// destructor calls shutdown() itself.
//
// Threads: strand_, device_, config_ and bus_ follow the rules of modules/agents/common/README.md;
// warn() and saveConfig() run on the strand.

#include "modules/agents/common/AgentConfig.h"
#include "modules/agents/common/AgentDevice.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/common/Strand.h"

#include <velnor.h>

#include <QString>

#include <memory>
#include <string>

namespace velnor::agents {

class AgentBase
{
public:
    // How an agent's lines read on the bus.
    enum class LineStyle {
        // "<device>: <text>"; a settings file not saved is "<device>: settings not saved: <why>".
        Named,
        // The text as given (the agent's lines carry their own "Warning: "); a settings file not
        // saved is "Warning: settings not saved: <why>".
        Plain,
    };

    struct Identity
    {
        std::string deviceName; // "Imager Agent"; its strand's thread is named by it in lower case
        std::string version;    // "2.0"
        QString dataName;       // the data folder's name: "imager"
        LineStyle lines = LineStyle::Named;
        // How long shutdown() waits for the writes already queued (a stop of a motion); 0: not at all,
        // what is queued when the strand stops is dropped.
        double drainSeconds = 5;
    };

    AgentBase(const AgentBase &) = delete;
    AgentBase &operator=(const AgentBase &) = delete;

    // Reads the settings and attaches the device (the module's INIT). Anything but VELNOR_OK fails the load.
    velnor_result attach();
    // Ends the agent's work and leaves the bus, in the order above. Later calls do nothing.
    void shutdown();

protected:
    explicit AgentBase(Identity identity);
    virtual ~AgentBase();

    // Sends `text` as a message of the agent's device, in the agent's LineStyle.
    void warn(const std::string &text);
    // Writes the settings file; a failure is said with warn(). On the strand.
    void saveConfig();
    // The agent's data folder (absolute, without a trailing "/"), once attach() has made it.
    const QString &dataFolder() const { return dataFolder_; }

    Strand strand_;
    AgentDevice device_;
    std::unique_ptr<AgentConfig> config_; // from attach() on
    std::unique_ptr<BusView> bus_;        // made on the strand in attach(), freed in shutdown()

    // The hooks, called only from attach() and shutdown().
    // Off the strand, before it runs anything of the agent; config_ is read.
    virtual void prepare() {}
    // On the strand, before the device attaches: bus_ is made and not started.
    virtual void defineProperties() = 0;
    // On the strand, once the device is attached, before the bus is seen: the lines the agent says
    // at its start. By default the settings file's warning (`settingsWarning`, "" when none).
    virtual void announce(const std::string &settingsWarning);
    // On the strand, once the BusView has started.
    virtual void started() {}
    // Off the strand, before the agent's last work on it.
    virtual void stopping() {}
    // On the strand: the agent's last work, with its device still attached.
    virtual void tearDown() {}
    // Off the strand, after it has stopped and before the BusView leaves the bus.
    virtual void stopWorkers() {}

private:
    Identity identity_;
    QString dataFolder_;
    bool shutDown_ = false;
};

} // namespace velnor::agents
