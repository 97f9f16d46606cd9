// An agent's list of related agents on its own device (not attached): the agents seen in the order they
// appeared, went and came again; the list defined again from them only when they changed, each item as the
// agent's policy says from the list as it was; and the agents of a kind that are on.
#include "modules/agents/common/RelatedAgents.h"

#include "contract/AgentNames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

using velnor::agents::AgentDevice;
using velnor::agents::RelatedAgents;
using velnor::agents::Strand;
using velnor::devices::Property;

namespace related_agents_test {

namespace contract = velnor::contract;

// The published list's items in order, with whether each is on.
using Items = std::vector<std::pair<std::string, bool>>;

Items itemsOf(AgentDevice &device)
{
    Items items;
    const Property *related = device.find(contract::kRelatedAgentList);
    if (!related)
        return items;
    for (int i = 0; i < related->record()->count; ++i)
        items.emplace_back(related->record()->items[i].name, related->record()->items[i].sw.value);
    return items;
}

} // namespace related_agents_test
using namespace related_agents_test;

TEST(RelatedAgents, FollowsTheAgentsSeenInOrderAndDefinesTheListAgainOnlyWhenTheyChange)
{
    Strand strand("related agents");
    AgentDevice device(strand, "Test Agent", "1.0");
    // The solver's way: items that are on stay on while their agent is there, "Mount Agent" was chosen before.
    const std::set<std::string> remembered = {"Mount Agent"};
    int asked = 0; // how often the policy was asked: once per item of each new definition
    RelatedAgents related(device, "Main", [&](const std::string &name, const Property *old) {
        ++asked;
        if (old && old->item(name.c_str()))
            return old->isOn(name.c_str());
        return remembered.count(name) > 0;
    });

    strand.sync([&] {
        EXPECT_EQ(related.chosen(RelatedAgents::named("Mount Agent")), "") << "no list yet";
        related.add({});
    });
    const Property *added = device.find(contract::kRelatedAgentList);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->record()->count, 0);
    EXPECT_EQ(added->state(), VELNOR_STATE_OK);
    EXPECT_EQ(added->record()->type, VELNOR_TYPE_SWITCH);
    EXPECT_EQ(added->record()->rule, VELNOR_RULE_ANY_OF_MANY);
    EXPECT_EQ(added->record()->perm, VELNOR_PERM_RW);
    EXPECT_STREQ(added->record()->group, "Main");
    EXPECT_STREQ(added->record()->label, "Related agents");

    struct Step
    {
        const char *agent;
        bool present;
        const char *switchedOn; // a client's choice in the list before the step, or null
        bool changed;
        Items items; // the list after the step
    };
    const Step steps[] = {
            {"Mount Agent", true, nullptr, true, {{"Mount Agent", true}}},
            {"Imager Agent", true, nullptr, true, {{"Mount Agent", true}, {"Imager Agent", false}}},
            {"Imager Agent", true, nullptr, false, {{"Mount Agent", true}, {"Imager Agent", false}}},
            {"Imager Agent @ far:7624",
             true,
             "Imager Agent",
             true,
             {{"Mount Agent", true}, {"Imager Agent", true}, {"Imager Agent @ far:7624", false}}},
            {"Mount Agent", false, nullptr, true, {{"Imager Agent", true}, {"Imager Agent @ far:7624", false}}},
            {"Mount Agent", false, nullptr, false, {{"Imager Agent", true}, {"Imager Agent @ far:7624", false}}},
            {"Guider Agent", false, nullptr, false, {{"Imager Agent", true}, {"Imager Agent @ far:7624", false}}},
            // Back at the end, on again as remembered.
            {"Mount Agent",
             true,
             nullptr,
             true,
             {{"Imager Agent", true}, {"Imager Agent @ far:7624", false}, {"Mount Agent", true}}},
            {"Imager Agent", false, nullptr, true, {{"Imager Agent @ far:7624", false}, {"Mount Agent", true}}},
            // Not remembered: off when it comes again.
            {"Imager Agent",
             true,
             nullptr,
             true,
             {{"Imager Agent @ far:7624", false}, {"Mount Agent", true}, {"Imager Agent", false}}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string(step.present ? "appears: " : "goes: ") + step.agent);
        const int askedBefore = asked;
        strand.sync([&] {
            if (step.switchedOn)
                device.find(contract::kRelatedAgentList)->setOn(step.switchedOn);
            EXPECT_EQ(related.seen(step.agent, step.present), step.changed);
            if (step.changed)
                EXPECT_TRUE(related.publish());
            else
                EXPECT_FALSE(related.publish()) << "the same agents defined again";
        });
        EXPECT_EQ(itemsOf(device), step.items);
        std::vector<std::string> agents;
        for (const auto &item : step.items)
            agents.push_back(item.first);
        EXPECT_EQ(related.agents(), agents);
        EXPECT_EQ(asked - askedBefore, step.changed ? int(step.items.size()) : 0);
    }

    // Read from the list as published: the first of a kind that is on, every one that is on in order.
    strand.sync([&] {
        device.find(contract::kRelatedAgentList)->setOn("Imager Agent @ far:7624");
        device.find(contract::kRelatedAgentList)->setOn("Imager Agent");
    });
    struct Reading
    {
        const char *kind; // null: every kind
        std::string chosen;
        std::vector<std::string> allChosen;
    };
    const Reading readings[] = {
            {"Imager Agent", "Imager Agent @ far:7624", {"Imager Agent @ far:7624", "Imager Agent"}},
            {"Mount Agent", "Mount Agent", {"Mount Agent"}},
            {"Guider Agent", "", {}},
            {nullptr, "", {"Imager Agent @ far:7624", "Mount Agent", "Imager Agent"}},
    };
    for (const Reading &reading : readings) {
        SCOPED_TRACE(reading.kind ? reading.kind : "every kind");
        if (reading.kind) {
            EXPECT_EQ(related.chosen(RelatedAgents::named(reading.kind)), reading.chosen);
        }
        EXPECT_EQ(related.allChosen(reading.kind ? RelatedAgents::named(reading.kind) : RelatedAgents::Kind()),
                  reading.allChosen);
    }
}
