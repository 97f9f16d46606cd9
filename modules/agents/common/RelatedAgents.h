#pragma once

// An agent's "FILTER_RELATED_AGENT_LIST": the other agents it sees on the bus, one item each (name and
// label the agent's bus name), any of many, which a client switches on to tell this agent which of them it
// works with. What the agents share lives here: the agents seen, in the order they appeared; the list
// defined again (delete + define) from them, each item on as the agent's policy says; and the agent of a
// kind that is on, read from the list as published. What each agent remembers of a choice, and how its
// write handler takes one, stays with the agent.
//
// Threads: the list belongs to the agent's strand, as the device's records do.

#include "modules/agents/common/AgentDevice.h"

#include <functional>
#include <string>
#include <vector>

namespace velnor::agents {

class RelatedAgents
{
public:
    using Property = velnor::devices::Property;
    // Whether the item of agent `name` is on when the list is defined again; `old` is the list as it was
    // published until then (null before add()).
    using InitialState = std::function<bool(const std::string &name, const Property *old)>;
    // Tells the agents of one kind by their bus names ("Mount Agent", "Mount Agent @ host").
    using Kind = std::function<bool(const std::string &name)>;

    // `group` is the group the list is shown in; the label is "Related agents".
    RelatedAgents(AgentDevice &device, std::string group, InitialState on);

    // Adds the list, with no item and state OK, to the device's catalogue, written through `handler`.
    void add(AgentDevice::Handler handler);

    // An agent appeared (present: it defined "INFO") or went (it deleted "INFO"). True when the agents
    // seen changed: one that appears again goes to the end.
    bool seen(const std::string &name, bool present);
    // The agents seen, in the order they appeared.
    const std::vector<std::string> &agents() const { return agents_; }

    // Defines the list again with `agents` (by default the agents seen), in that order, each item on as
    // the agent's policy says; nothing is sent when the list already has these items in this order.
    // True when it was defined again.
    bool publish();
    bool publish(const std::vector<std::string> &agents);

    // The first agent of the kind that is on in the list as published; "" when none.
    std::string chosen(const Kind &kind) const;
    // Every agent of the kind that is on, in the list's order; of every kind without one.
    std::vector<std::string> allChosen(const Kind &kind = {}) const;

    // Kinds by the start of the bus name: "Mount Agent" is every mount agent, local or remote.
    static Kind named(std::string prefix);

private:
    // The list with `items`, state OK.
    Property list(const std::vector<velnor::devices::SwitchItem> &items) const;

    AgentDevice &device_;
    const std::string group_;
    const InitialState on_;
    std::vector<std::string> agents_;
};

} // namespace velnor::agents
