/*
 * Keeps the names seen apart from the switch list clients work with. seen() changes only the
 * names; publish() builds a new list when names or order differ, asking the policy for each
 * switch. chosen() and allChosen() read the device's list, so an agent seen but not yet published
 * cannot be chosen.
 */
#include "modules/agents/common/RelatedAgents.h"

#include "contract/AgentNames.h"

#include <algorithm>
#include <utility>

namespace velnor::agents {

using velnor::devices::SwitchItem;

RelatedAgents::RelatedAgents(AgentDevice &device, std::string group, InitialState on)
    : device_(device)
    , group_(std::move(group))
    , on_(std::move(on))
{}

void RelatedAgents::add(AgentDevice::Handler handler)
{
    device_.add(list({}), std::move(handler));
}

bool RelatedAgents::seen(const std::string &name, bool present)
{
    device_.strand().assertCurrent("RelatedAgents::seen");
    const auto at = std::find(agents_.begin(), agents_.end(), name);
    // A repeated appearance keeps its place and an unknown departure is ignored, so erase() below
    // always gets a valid position.
    if (present == (at != agents_.end()))
        return false;
    if (present)
        agents_.push_back(name);
    else
        agents_.erase(at);
    return true;
}

RelatedAgents::Property RelatedAgents::list(const std::vector<SwitchItem> &items) const
{
    Property related = Property::switches(device_.name(), contract::kRelatedAgentList, group_.c_str(), "Related agents",
                                          VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, items);
    related.setState(VELNOR_STATE_OK);
    return related;
}

bool RelatedAgents::publish()
{
    return publish(agents_);
}

bool RelatedAgents::publish(const std::vector<std::string> &agents)
{
    const Property *old = device_.find(contract::kRelatedAgentList);
    if (old) {
        const velnor_property *record = old->record();
        // Names and order count, switch states do not: A, B against B, A differs at index 0. Equal
        // sizes keep agents[i] in range.
        bool same = size_t(record->count) == agents.size();
        for (int i = 0; same && i < record->count; ++i)
            same = agents[size_t(i)] == record->items[i].name;
        if (same)
            return false;
    }
    // The items are built before replace(), while `old` is still the published list the policy may
    // consult.
    std::vector<SwitchItem> items;
    for (const std::string &agent : agents)
        items.push_back({agent, agent, on_(agent, old)});
    device_.replace(list(items));
    return true;
}

std::string RelatedAgents::chosen(const Kind &kind) const
{
    const std::vector<std::string> names = allChosen(kind);
    return names.empty() ? std::string() : names.front();
}

std::vector<std::string> RelatedAgents::allChosen(const Kind &kind) const
{
    std::vector<std::string> names;
    const Property *related = device_.find(contract::kRelatedAgentList);
    if (!related)
        return names;
    const velnor_property *record = related->record();
    // An empty `kind` must be tested first, since calling an empty std::function throws.
    for (int i = 0; i < record->count; ++i)
        if (record->items[i].sw.value && (!kind || kind(record->items[i].name)))
            names.push_back(record->items[i].name);
    return names;
}

RelatedAgents::Kind RelatedAgents::named(std::string prefix)
{
    return [prefix = std::move(prefix)](const std::string &name) {
        // Matches only at position 0: "Mount Agent" accepts "Mount Agent @ host" but not "My Mount
        // Agent".
        return name.rfind(prefix, 0) == 0;
    };
}

} // namespace velnor::agents
