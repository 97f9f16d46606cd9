// The imager agent on the in-process bus, seen by a client on the C interface: its catalogue, how
// it answers writes, what it keeps across a restart, and the downloads and deletes of its files.
// The module is loaded as the application loads it; the cases that need the device-list hooks
// (a camera or focuser chosen) run the agent's class in the test process instead.
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "tests/modules/agents/imager/AgentTestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace contract = velnor::contract;

using velnor::agents::Write;
using velnor::agents::imager::ImagerAgent;

namespace imager_agent_test {

// ---- The catalogue ----------------------------------------------------------------------------

struct Item
{
    // Serves switches and texts. The brace lists of the tables choose between the constructors by
    // their arguments: two or three strings come here, two strings and four numbers go to the
    // other one. Switches get their `on` afterwards, from switchItems.
    Item(std::string name, std::string label, std::string text = {})
        : name(std::move(name))
        , label(std::move(label))
        , text(std::move(text))
    {}
    // The numbers stand in the order min, max, step, value, so {"RADIUS", "Radius (px)", 1, 50, 1,
    // 10} is a range of 1 to 50 in steps of 1 that starts at 10.
    Item(std::string name, std::string label, double min, double max, double step, double value)
        : name(std::move(name))
        , label(std::move(label))
        , min(min)
        , max(max)
        , step(step)
        , value(value)
    {}
    std::string name, label;
    // expectCatalogue compares `value` with both the item's value and its target, since a freshly
    // defined number is expected to have the two equal.
    double min = 0, max = 0, step = 0, value = 0; // numbers
    bool on = false;                              // switches
    std::string text;                             // texts
};

struct Expected
{
    std::string name;
    velnor_property_type type;
    velnor_property_perm perm;
    // Compared for switch properties alone. Rows of other types still have to fill the place in
    // the brace list, so the rule they carry has no effect.
    velnor_switch_rule rule; // switches
    int state;
    std::vector<Item> items;
};

// Builds the items of a switch property from name and label pairs. `on` is the index of the one
// that is switched on; the default of -1 matches no index, so the whole group is off, as for
// REFRESH or ABORT.
std::vector<Item> switchItems(std::vector<std::pair<std::string, std::string>> labels, int on = -1)
{
    std::vector<Item> items;
    for (size_t i = 0; i < labels.size(); ++i) {
        items.emplace_back(labels[i].first, labels[i].second);
        items.back().on = int(i) == on;
    }
    return items;
}

// The properties the agent has with no device chosen. The order of the rows matters: the catalogue
// test compares it with the order in which the definitions reach a client, so a new property must
// be put in its place here and not just appended. `imagesDir` is the folder expected in "DIR"
// before a client has chosen another.
std::vector<Expected> alwaysDefined(const std::string &imagesDir)
{
    const auto S = VELNOR_TYPE_SWITCH, T = VELNOR_TYPE_TEXT, N = VELNOR_TYPE_NUMBER, B = VELNOR_TYPE_BLOB;
    const auto RW = VELNOR_PERM_RW, RO = VELNOR_PERM_RO;
    const auto one = VELNOR_RULE_ONE_OF_MANY, most = VELNOR_RULE_AT_MOST_ONE, any = VELNOR_RULE_ANY_OF_MANY;
    // One text for the run list and one for each of 16 batches, 17 items in all, with empty values
    // to begin with.
    std::vector<Item> sequence = {{"SEQUENCE", "Run list"}};
    for (int i = 1; i <= 16; ++i)
        sequence.push_back({"BATCH_" + std::to_string(i), "Batch " + std::to_string(i)});
    return {
            {"INFO",
             T,
             RO,
             one,
             VELNOR_STATE_OK,
             {{"DEVICE_NAME", "Device name", "Imager Agent"},
              {"DEVICE_VERSION", "Device version", "2.0"},
              {"DEVICE_INTERFACE", "Interface", "0"}}},
            {contract::kCcdList, S, RW, one, VELNOR_STATE_OK, switchItems({{"NONE", "No camera"}}, 0)},
            {contract::kWheelList, S, RW, one, VELNOR_STATE_OK, switchItems({{"NONE", "No wheel"}}, 0)},
            {contract::kFocuserList, S, RW, one, VELNOR_STATE_OK, switchItems({{"NONE", "No focuser"}}, 0)},
            {"FILTER_AUX_1_LIST", S, RW, one, VELNOR_STATE_OK, switchItems({{"NONE", "No shutter"}}, 0)},
            {contract::kRelatedAgentList, S, RW, any, VELNOR_STATE_OK, {}},
            {"CCD_UPLOAD_MODE", S, RW, one, VELNOR_STATE_OK,
             switchItems({{"CLIENT", "Client"}, {"LOCAL", "Local"}, {"BOTH", "Both"}}, 0)},
            {"CCD_LOCAL_MODE",
             T,
             RW,
             one,
             VELNOR_STATE_OK,
             {{"DIR", "Folder", imagesDir}, {"PREFIX", "Prefix", "IMG_XXX"}}},
            {contract::kImagerSelection,
             N,
             RW,
             one,
             VELNOR_STATE_OK,
             {{"X", "X (px)", 0, 100000, 0.01, 0},
              {"Y", "Y (px)", 0, 100000, 0.01, 0},
              {"RADIUS", "Radius (px)", 1, 50, 1, 10}}},
            {contract::kImagerDownloadFiles, S, RW, most, VELNOR_STATE_OK, switchItems({{"REFRESH", "Refresh"}})},
            {contract::kImagerDownloadFile, T, RW, one, VELNOR_STATE_IDLE, {{"FILE", "File"}}},
            {contract::kImagerDownloadImage, B, RO, one, VELNOR_STATE_IDLE, {{"IMAGE", "Image"}}},
            {contract::kImagerDeleteFile, T, RW, one, VELNOR_STATE_IDLE, {{"FILE", "File"}}},
            {contract::kImagerSequence, T, RW, one, VELNOR_STATE_OK, sequence},
            {contract::kImagerResumeCondition, S, RW, one, VELNOR_STATE_OK,
             switchItems({{"TRIGGER", "Trigger"}, {"BARRIER", "Barrier"}}, 0)},
            {contract::kImagerBreakpoint, S, RW, any, VELNOR_STATE_OK,
             switchItems({{"PRE_BATCH", "Before a batch"},
                          {"PRE_CAPTURE", "Before a capture"},
                          {"POST_CAPTURE", "After a capture"},
                          {"PRE_DELAY", "Before a delay"},
                          {"POST_DELAY", "After a delay"},
                          {"POST_BATCH", "After a batch"}})},
            {contract::kImagerPausedAt,
             T,
             RO,
             one,
             VELNOR_STATE_OK,
             {{"BREAKPOINT", "Breakpoint"}, {"BATCH", "Batch"}, {"FRAME", "Frame"}}},
            {contract::kImagerResume, S, RW, most, VELNOR_STATE_OK, switchItems({{"RESUME", "Resume"}})},
    };
}

// The properties that come and go with the chosen camera. The device test uses the table twice: to
// check the definitions once a camera is selected, and by name to check that each row is deleted
// when the camera is let go.
std::vector<Expected> processProperties()
{
    const auto S = VELNOR_TYPE_SWITCH, N = VELNOR_TYPE_NUMBER;
    const auto RW = VELNOR_PERM_RW, RO = VELNOR_PERM_RO;
    return {
            {contract::kStartProcess, S, RW, VELNOR_RULE_AT_MOST_ONE, VELNOR_STATE_IDLE,
             switchItems({{"EXPOSURE", "Batch"},
                          {"STREAMING", "Streaming batch"},
                          {"FOCUSING", "Autofocus"},
                          {"SEQUENCE", "Sequence"}})},
            {contract::kPauseProcess, S, RW, VELNOR_RULE_ANY_OF_MANY, VELNOR_STATE_OK,
             switchItems({{"PAUSE", "Pause"}})},
            {contract::kAbortProcess, S, RW, VELNOR_RULE_AT_MOST_ONE, VELNOR_STATE_OK,
             switchItems({{"ABORT", "Abort"}})},
            {contract::kImagerBatch,
             N,
             RW,
             VELNOR_RULE_ONE_OF_MANY,
             VELNOR_STATE_OK,
             {{"EXPOSURE", "Exposure (s)", 0, 3600, 0.001, 1},
              {"DELAY", "Delay (s)", 0, 3600, 0.1, 0},
              {"COUNT", "Count", 1, 100000, 1, 1}}},
            {contract::kProcessFeatures, S, RW, VELNOR_RULE_ANY_OF_MANY, VELNOR_STATE_OK,
             switchItems({{"ENABLE_DITHERING", "Dither between frames"}})},
            {contract::kImagerStats,
             N,
             RO,
             VELNOR_RULE_ONE_OF_MANY,
             VELNOR_STATE_IDLE,
             {{"BATCH", "Batch", 0, 16, 1, 0},
              {"BATCHES", "Batches", 0, 16, 1, 0},
              {"FRAME", "Frame", 0, 100000, 1, 0},
              {"FRAMES", "Frames", 0, 100000, 1, 0},
              {"DELAY", "Delay (s)", 0, 3600, 1, 0},
              {"DITHERING", "Dithering (px)", 0, 1000, 0.01, 0},
              {"SAVED", "Saved", 0, 100000, 1, 0},
              {"FAILED", "Failed", 0, 100000, 1, 0},
              {"HFD", "HFD (px)", 0, 1000, 0.01, 0},
              {"FOCUS_POSITION", "Focus position", 0, 10000000, 1, 0}}},
    };
}

// These need a camera and a focuser together. The estimator comes last, and the device test waits
// for its definition before it compares the whole table.
std::vector<Expected> focusProperties()
{
    return {
            {contract::kImagerFocus,
             VELNOR_TYPE_NUMBER,
             VELNOR_PERM_RW,
             VELNOR_RULE_ONE_OF_MANY,
             VELNOR_STATE_OK,
             {{"INITIAL", "Initial step", 1, 10000, 1, 100},
              {"FINAL", "Final step", 1, 1000, 1, 20},
              {"BACKLASH", "Backlash", 0, 10000, 1, 0},
              {"BACKLASH_OVERSHOOT_FACTOR", "Backlash overshoot", 1, 3, 0.1, 1},
              {"REPEAT", "Repeat", 0, 10, 1, 0},
              {"DELAY", "Delay (s)", 0, 600, 1, 0}}},
            {contract::kImagerFocusEstimator, VELNOR_TYPE_SWITCH, VELNOR_PERM_RW, VELNOR_RULE_ONE_OF_MANY,
             VELNOR_STATE_OK, switchItems({{"HFD", "Half-flux diameter"}, {"CONTRAST", "RMS contrast"}}, 0)},
    };
}

// Compares the client's record of each expected property with the table.
void expectCatalogue(bustest::TestClient &client, const std::vector<Expected> &expected)
{
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.name);
        velnor_property *record = client.find(agent, e.name);
        // An ASSERT in a helper returns from the helper alone: the remaining rows are skipped, but
        // the calling test goes on.
        ASSERT_NE(record, nullptr);
        // The record can be written by the client's dispatcher while it is read here. Between lock
        // and unlock there are just EXPECTs; an ASSERT that failed there would return with the
        // record still locked.
        velnor_property_lock(record);
        EXPECT_EQ(record->type, e.type);
        EXPECT_EQ(record->perm, e.perm);
        if (e.type == VELNOR_TYPE_SWITCH) {
            EXPECT_EQ(record->rule, e.rule);
        }
        EXPECT_EQ(int(record->state), e.state);
        EXPECT_STRNE(record->label, "");
        EXPECT_EQ(record->count, int(e.items.size()));
        // Bounded by both counts, so a property with too many or too few items is reported by the
        // check above and doesn't run past the end of the shorter list.
        for (int i = 0; i < record->count && i < int(e.items.size()); ++i) {
            const velnor_item &item = record->items[i];
            const Item &want = e.items[size_t(i)];
            SCOPED_TRACE(want.name);
            EXPECT_EQ(std::string(item.name), want.name);
            EXPECT_EQ(std::string(item.label), want.label);
            switch (record->type) {
            case VELNOR_TYPE_NUMBER:
                EXPECT_EQ(item.number.min, want.min);
                EXPECT_EQ(item.number.max, want.max);
                EXPECT_EQ(item.number.step, want.step);
                EXPECT_GT(item.number.step, 0);
                EXPECT_EQ(item.number.value, want.value);
                EXPECT_EQ(item.number.target, want.value);
                break;
            case VELNOR_TYPE_SWITCH: EXPECT_EQ(item.sw.value, want.on); break;
            case VELNOR_TYPE_TEXT:
                // The accessor takes a pointer to a non-const item, hence the cast. `want.text` is
                // a std::string, so the comparison is of the characters and not of addresses.
                EXPECT_EQ(velnor_get_text_item_value(const_cast<velnor_item *>(&item)), want.text);
                break;
            // A blob has no starting value in the table; its names and labels are still compared
            // above.
            default: break;
            }
        }
        velnor_property_unlock(record);
    }
}

TEST_F(ImagerAgentTest, CatalogueOfTheModuleInOrderWithInfoFirst)
{
    loadModule();
    auto c = attachClient();
    const std::vector<Expected> expected = alwaysDefined(dataFolder + "/images");
    std::vector<std::string> defined;
    // Collects the definitions in the order in which they arrived, so the comparison below catches
    // a missing property, an extra one and a changed order alike.
    for (const Event &e : c->all())
        if (e.kind == "define")
            defined.push_back(e.name);
    std::vector<std::string> names;
    for (const Expected &e : expected)
        names.push_back(e.name);
    EXPECT_EQ(defined, names);
    expectCatalogue(c->client, expected);

    // One agent per bus: a second start of the module keeps the one there.
    velnor_driver_entry *second = nullptr;
    velnor_load_driver("velnor_agent_imager", true, &second);
    // The two checks that follow are about things that must not happen. They mean something only
    // after the bus has gone quiet, when a late definition or delete would already be recorded.
    ASSERT_TRUE(c->settle());
    EXPECT_EQ(c->since(0, "define", "INFO").size(), 1u);
    EXPECT_EQ(c->since(0, "delete", "INFO").size(), 0u);

    // Unloaded, the agent's properties go, "INFO" last.
    const size_t from = c->size();
    unloadModule();
    ASSERT_TRUE(c->waitFor(from, "delete", "INFO"));
    const std::vector<Event> after = c->all();
    // The last event of the whole record, not just the last delete: nothing may follow the removal
    // of "INFO".
    EXPECT_EQ(after.back().kind, "delete");
    EXPECT_EQ(after.back().name, "INFO");
    EXPECT_EQ(c->since(from, "delete", "CCD_UPLOAD_MODE").size(), 1u);
}

// Walks through the selections in an order that tells the two conditions apart: focuser first,
// then camera, then the focuser dropped while the camera stays, and at last the camera dropped.
// The hooks are called directly on the agent, so no simulator is needed.
TEST_F(ImagerAgentTest, ProcessAndFocusPropertiesFollowTheChosenDevices)
{
    startAgent();
    auto c = attachClient();
    EXPECT_EQ(c->client.find(agent, contract::kStartProcess), nullptr);

    // A focuser alone brings nothing: the focus steps go with a camera.
    onStrand([&] { direct->focuserSelected(true, "Focuser Simulator"); });
    // With the focuser already selected, this one call has to bring both the process properties
    // and the focus properties.
    onStrand([&] { direct->cameraSelected(true); });
    ASSERT_TRUE(c->waitFor(0, "define", contract::kImagerFocusEstimator));
    std::vector<Expected> expected = processProperties();
    for (Expected &e : focusProperties())
        expected.push_back(e);
    expectCatalogue(c->client, expected);

    size_t from = c->size();
    onStrand([&] { direct->focuserSelected(false); });
    ASSERT_TRUE(c->waitFor(from, "delete", contract::kImagerFocus));
    // The batch belongs to the camera, so losing the focuser must leave it defined.
    EXPECT_NE(c->client.find(agent, contract::kImagerBatch), nullptr);

    // Taken anew, so that the delete of the focus steps from the step before isn't found again by
    // the checks below.
    from = c->size();
    onStrand([&] { direct->cameraSelected(false); });
    for (const Expected &e : processProperties())
        EXPECT_TRUE(c->waitFor(from, "delete", e.name)) << e.name;
    // The focus steps went with the focuser. Letting the camera go must not delete them a second
    // time.
    EXPECT_TRUE(c->since(from, "delete", contract::kImagerFocus).empty());
}

// ---- Answers to writes ------------------------------------------------------------------------

struct WriteCase
{
    std::string what;
    // The write gets the client as an argument, so the table can be built once and each case run
    // against the same connection.
    std::function<void(Client &)> write;
    std::string property;
    int state;                                // of the answer
    // The three maps need not name every item of the property. What they leave out is not checked,
    // and an empty map checks nothing.
    std::map<std::string, std::string> texts; // expected in the answer
    std::map<std::string, bool> switches;     // expected in the answer
    std::map<std::string, double> numbers;    // expected in the answer
};

// Sends a list of writes through one client and holds each to the same contract: exactly one
// update, OK or ALERT as listed, a reason with an ALERT, and the values in force afterwards.
TEST_F(ImagerAgentTest, EveryWriteIsAnsweredAcceptedOrRefusedWithAReason)
{
    startAgent();
    // The hooks define the batch and focus properties without a real camera behind them. That is
    // what lets the start of a batch be refused further down while its property exists.
    onStrand([&] { direct->cameraSelected(true); });
    onStrand([&] { direct->focuserSelected(true, "Focuser Simulator"); });
    auto c = attachClient();
    ASSERT_TRUE(c->waitFor(0, "define", contract::kImagerFocus));
    const std::string folder = base + "/elsewhere";
    std::filesystem::create_directories(folder);
    const int OK = VELNOR_STATE_OK, ALERT = VELNOR_STATE_ALERT;

    // The cases depend on their order, as all run on one agent that keeps its values. The COUNT of
    // 5 set first is what the refused counts must leave standing, and the folder accepted in one
    // case is expected again in the prefix case. Moving or removing a row can change what later
    // rows should expect.
    const std::vector<WriteCase> cases = {
            {"a count",
             [](Client &c) {
                 writeNumber(c, contract::kImagerBatch, {{"COUNT", 5}});
             },
             contract::kImagerBatch,
             OK,
             {},
             {},
             {{"COUNT", 5}, {"EXPOSURE", 1}}},
            {"a count of 0",
             [](Client &c) {
                 // Below the minimum of 1. The write is refused, not clamped, so the answer
                 // carries the 5 that was there before.
                 writeNumber(c, contract::kImagerBatch, {{"COUNT", 0}});
             },
             contract::kImagerBatch,
             ALERT,
             {},
             {},
             {{"COUNT", 5}}},
            {"a count that is no whole number",
             [](Client &c) {
                 // 2.5 lies within the range, but a count has to be whole. It is neither rounded
                 // nor cut to 2; the 5 stays.
                 writeNumber(c, contract::kImagerBatch, {{"COUNT", 2.5}});
             },
             contract::kImagerBatch,
             ALERT,
             {},
             {},
             {{"COUNT", 5}}},
            {"an exposure past the range",
             [](Client &c) {
                 writeNumber(c, contract::kImagerBatch, {{"EXPOSURE", 4000}});
             },
             contract::kImagerBatch,
             ALERT,
             {},
             {},
             {{"EXPOSURE", 1}}},
            {"not a number",
             [](Client &c) {
                 // NaN compares false with both limits, so a check of the form "below min or above
                 // max" would let it through. It needs a refusal of its own.
                 writeNumber(c, contract::kImagerBatch, {{"DELAY", NAN}});
             },
             contract::kImagerBatch,
             ALERT,
             {},
             {},
             {{"DELAY", 0}}},
            {"an unknown item beside a known one",
             [](Client &c) {
                 // The unknown item is passed over and the known one still takes effect. The last
                 // check of this test reads the same 2.5 back as the target.
                 writeNumber(c, contract::kImagerBatch, {{"NO_SUCH_ITEM", 3}, {"DELAY", 2.5}});
             },
             contract::kImagerBatch,
             OK,
             {},
             {},
             {{"DELAY", 2.5}, {"COUNT", 5}}},
            {"only an unknown item",
             [](Client &c) {
                 // Nothing in this write matches an item, yet it is answered OK. CLIENT must
                 // remain on: an unknown name may not clear the current choice of a one-of-many
                 // switch.
                 writeSwitch(c, "CCD_UPLOAD_MODE", {{"NOWHERE", true}});
             },
             "CCD_UPLOAD_MODE",
             OK,
             {},
             {{"CLIENT", true}},
             {}},
            {"one of many",
             [](Client &c) {
                 // Just LOCAL is written; the rule of the property has to switch CLIENT off
                 // without being told.
                 writeSwitch(c, "CCD_UPLOAD_MODE", {{"LOCAL", true}});
             },
             "CCD_UPLOAD_MODE",
             OK,
             {},
             {{"CLIENT", false}, {"LOCAL", true}, {"BOTH", false}},
             {}},
            {"any of many",
             [](Client &c) {
                 writeSwitch(c, contract::kImagerBreakpoint, {{"PRE_CAPTURE", true}, {"POST_CAPTURE", true}});
             },
             contract::kImagerBreakpoint,
             OK,
             {},
             {{"PRE_CAPTURE", true}, {"POST_CAPTURE", true}, {"PRE_BATCH", false}},
             {}},
            {"any of many takes what is written",
             [](Client &c) {
                 // POST_CAPTURE was switched on by the case before and isn't named here, so it has
                 // to stay on.
                 writeSwitch(c, contract::kImagerBreakpoint, {{"PRE_CAPTURE", false}});
             },
             contract::kImagerBreakpoint,
             OK,
             {},
             {{"PRE_CAPTURE", false}, {"POST_CAPTURE", true}},
             {}},
            {"a radius past 50",
             [](Client &c) {
                 // 60 is past the limit of 50, and the radius keeps its starting value of 10.
                 writeNumber(c, contract::kImagerSelection, {{"RADIUS", 60}});
             },
             contract::kImagerSelection,
             ALERT,
             {},
             {},
             {{"RADIUS", 10}}},
            {"a star",
             [](Client &c) {
                 writeNumber(c, contract::kImagerSelection, {{"X", 12.5}, {"Y", 40.5}});
             },
             contract::kImagerSelection,
             OK,
             {},
             {},
             {{"X", 12.5}, {"Y", 40.5}, {"RADIUS", 10}}},
            {"a start without a camera's capture",
             [](Client &c) {
                 // The refused start also has to come back with the switch off, or a client would
                 // show a batch as running.
                 writeSwitch(c, contract::kStartProcess, {{"EXPOSURE", true}});
             },
             contract::kStartProcess,
             ALERT,
             {},
             {{"EXPOSURE", false}},
             {}},
            {"a relative folder",
             [](Client &c) {
                 writeText(c, "CCD_LOCAL_MODE", {{"DIR", "relative/images"}});
             },
             "CCD_LOCAL_MODE",
             ALERT,
             {{"PREFIX", "IMG_XXX"}},
             {},
             {}},
            {"a missing folder",
             [](Client &c) {
                 // An absolute path this time, so the refusal comes from the folder not being
                 // there and not from the form of the path.
                 writeText(c, "CCD_LOCAL_MODE", {{"DIR", "/no/such/folder/"}});
             },
             "CCD_LOCAL_MODE",
             ALERT,
             {},
             {},
             {}},
            {"a local client's folder",
             [&](Client &c) {
                 // Written with a slash at the end and answered without it, so the folder is kept
                 // in one form whichever way a client writes it.
                 writeText(c, "CCD_LOCAL_MODE", {{"DIR", folder + "/"}});
             },
             "CCD_LOCAL_MODE",
             OK,
             {{"DIR", folder}},
             {},
             {}},
            {"a prefix with a path, kept as written",
             [](Client &c) {
                 // This checks the text that is kept and answered, not a file name made from it.
                 // DIR isn't part of the write and still holds the folder of the case before.
                 writeText(c, "CCD_LOCAL_MODE", {{"PREFIX", "../../x_XXX"}});
             },
             "CCD_LOCAL_MODE",
             OK,
             {{"PREFIX", "../../x_XXX"}, {"DIR", folder}},
             {},
             {}},
            {"a focus step",
             [](Client &c) {
                 writeNumber(c, contract::kImagerFocus, {{"INITIAL", 250}});
             },
             contract::kImagerFocus,
             OK,
             {},
             {},
             {{"INITIAL", 250}}},
            {"a focus factor past 3",
             [](Client &c) {
                 // The factor ranges from 1 to 3, so 3.5 is refused and the starting value of 1
                 // remains.
                 writeNumber(c, contract::kImagerFocus, {{"BACKLASH_OVERSHOOT_FACTOR", 3.5}});
             },
             contract::kImagerFocus,
             ALERT,
             {},
             {},
             {{"BACKLASH_OVERSHOOT_FACTOR", 1}}},
            {"a read-only property",
             [](Client &c) {
                 // A write to a read-only property isn't dropped in silence: it gets an ALERT that
                 // carries the unchanged name.
                 writeText(c, "INFO", {{"DEVICE_NAME", "Other"}});
             },
             "INFO",
             ALERT,
             {{"DEVICE_NAME", "Imager Agent"}},
             {},
             {}},
            {"a sequence text",
             [](Client &c) {
                 writeText(c, contract::kImagerSequence, {{"BATCH_2", "count=3;"}});
             },
             contract::kImagerSequence,
             OK,
             {{"BATCH_2", "count=3;"}, {"SEQUENCE", ""}},
             {},
             {}},
    };
    for (const WriteCase &w : cases) {
        SCOPED_TRACE(w.what);
        // Marked before the write, so an answer that arrives at once is still counted.
        const size_t from = c->size();
        w.write(*c);
        ASSERT_TRUE(c->waitFor(from, "update", w.property));
        ASSERT_TRUE(c->settle()); // nothing else comes for this write
        const std::vector<Event> answers = c->since(from, "update", w.property);
        // One write, one answer. Because the bus has settled, a second update for the same write
        // would be caught here too.
        ASSERT_EQ(answers.size(), 1u);
        const Event &answer = answers.front();
        EXPECT_EQ(answer.state, w.state);
        if (w.state == VELNOR_STATE_ALERT) {
            EXPECT_FALSE(answer.message.empty());
        }
        // at() throws when the answer lacks the item, so an update with missing items fails the
        // test as surely as one with a wrong value.
        for (const auto &[item, text] : w.texts)
            EXPECT_EQ(answer.texts.at(item), text) << item;
        for (const auto &[item, on] : w.switches)
            EXPECT_EQ(answer.switches.at(item), on) << item;
        for (const auto &[item, number] : w.numbers)
            EXPECT_EQ(answer.numbers.at(item), number) << item;
    }
    // The number written is the target too.
    EXPECT_EQ(c->client.number(agent, contract::kImagerBatch, "DELAY", true), 2.5);
}

TEST_F(ImagerAgentTest, RemoteClientsCannotChooseTheFolder)
{
    startAgent();
    const std::string folder = base + "/chosen";
    std::filesystem::create_directories(folder);
    // Makes the same folder write as a remote or a local client by filling in a Write by hand and
    // calling the handler directly, because the test's own client is on the same bus and can't
    // pose as a remote one. The answer is filled in through a reference and returned right after,
    // so this relies on onStrand waiting for its callable to finish.
    auto write = [&](bool remote) {
        Write w;
        w.property = "CCD_LOCAL_MODE";
        w.type = VELNOR_TYPE_TEXT;
        w.remote = remote;
        w.local = !remote; // a client of another machine
        w.items.push_back({"DIR", 0, false, folder, {}, {}});
        velnor::agents::Answer answer;
        onStrand([&] { answer = direct->onLocalMode(*direct->device().find("CCD_LOCAL_MODE"), w); });
        return answer;
    };
    const velnor::agents::Answer remote = write(true);
    EXPECT_FALSE(remote.accepted);
    EXPECT_NE(remote.message.find("local client"), std::string::npos) << remote.message;
    std::string dir;
    // The property is read on the strand as well, where the agent changes it, and not from the
    // test's thread.
    onStrand([&] { dir = direct->device().find("CCD_LOCAL_MODE")->text("DIR"); });
    // The refusal must leave the folder as it was, not just report an error.
    EXPECT_EQ(dir, dataFolder + "/images");

    // The same folder and the same handler, with the two origin flags turned round. It shows that
    // the first refusal was about the client and not about the path.
    EXPECT_TRUE(write(false).accepted);
    onStrand([&] { dir = direct->device().find("CCD_LOCAL_MODE")->text("DIR"); });
    EXPECT_EQ(dir, folder);
}

// ---- Settings across a restart ----------------------------------------------------------------

TEST_F(ImagerAgentTest, SettingsSurviveUnloadingTheModule)
{
    const std::string folder = base + "/frames";
    // The folder has to exist before it is written, since a missing one is refused and there would
    // be nothing to carry over.
    std::filesystem::create_directories(folder);
    loadModule();
    {
        auto c = attachClient();
        const size_t from = c->size();
        writeSwitch(*c, "CCD_UPLOAD_MODE", {{"BOTH", true}});
        writeText(*c, "CCD_LOCAL_MODE", {{"DIR", folder}, {"PREFIX", "M31_%Y_XXX"}});
        writeText(*c, contract::kImagerSequence, {{"SEQUENCE", "1;2;park;"}, {"BATCH_16", "filter=Red;"}});
        writeSwitch(*c, contract::kImagerResumeCondition, {{"BARRIER", true}});
        writeSwitch(*c, contract::kImagerBreakpoint, {{"POST_DELAY", true}});
        // Waits for the answer to the last of the writes, which stands for the earlier ones: the
        // unload below must not overtake them.
        ASSERT_TRUE(c->waitFor(from, "update", contract::kImagerBreakpoint));
        c->client.detach();
    }
    unloadModule();
    loadModule();
    // A new client starts with an empty record, so what it reads below can only have come from the
    // newly loaded module.
    auto c = attachClient();
    EXPECT_TRUE(c->client.sw(agent, "CCD_UPLOAD_MODE", "BOTH"));
    // CLIENT is on by default. Restoring BOTH has to switch it off, or a one-of-many property
    // would come back with two items on.
    EXPECT_FALSE(c->client.sw(agent, "CCD_UPLOAD_MODE", "CLIENT"));
    EXPECT_EQ(c->client.text(agent, "CCD_LOCAL_MODE", "DIR"), folder);
    EXPECT_EQ(c->client.text(agent, "CCD_LOCAL_MODE", "PREFIX"), "M31_%Y_XXX");
    EXPECT_EQ(c->client.text(agent, contract::kImagerSequence, "SEQUENCE"), "1;2;park;");
    EXPECT_EQ(c->client.text(agent, contract::kImagerSequence, "BATCH_16"), "filter=Red;");
    EXPECT_TRUE(c->client.sw(agent, contract::kImagerResumeCondition, "BARRIER"));
    EXPECT_TRUE(c->client.sw(agent, contract::kImagerBreakpoint, "POST_DELAY"));
    // PRE_DELAY was not written. It is checked to show that the restored breakpoints are the ones
    // chosen and not the whole group.
    EXPECT_FALSE(c->client.sw(agent, contract::kImagerBreakpoint, "PRE_DELAY"));
}

// Covers the settings that exist only with a device or with other agents around. After the restart
// they can't be shown until the same device is selected or the same agent is seen, so the test
// repeats those selections and then reads the values.
TEST_F(ImagerAgentTest, BatchFeaturesFocusAndRelationsSurviveARestart)
{
    startAgent();
    {
        auto c = attachClient();
        onStrand([&] {
            direct->cameraSelected(true);
            direct->focuserSelected(true, "Focuser A");
            direct->setRelatedAgents({"Mount Agent", "Guider Agent"});
        });
        ASSERT_TRUE(c->waitFor(0, "define", contract::kImagerFocus));
        size_t from = c->size();
        // Exposure and count are written separately on purpose: the second write to the property
        // must not lose what the first one stored.
        writeNumber(*c, contract::kImagerBatch, {{"EXPOSURE", 2.5}});
        writeNumber(*c, contract::kImagerBatch, {{"COUNT", 12}});
        writeSwitch(*c, contract::kProcessFeatures, {{"ENABLE_DITHERING", true}});
        writeNumber(*c, contract::kImagerFocus, {{"INITIAL", 300}});
        writeSwitch(*c, contract::kImagerFocusEstimator, {{"CONTRAST", true}});
        writeSwitch(*c, contract::kRelatedAgentList, {{"Mount Agent", true}});
        ASSERT_TRUE(c->waitFor(from, "update", contract::kRelatedAgentList));
        // Another focuser has steps of its own.
        from = c->size();
        onStrand([&] { direct->focuserSelected(true, "Focuser B"); });
        ASSERT_TRUE(c->waitFor(from, "define", contract::kImagerFocus));
        // Back to the default of 100 although 300 was written a moment ago, because the steps are
        // kept by focuser name and "Focuser B" has none yet.
        EXPECT_EQ(c->client.number(agent, contract::kImagerFocus, "INITIAL"), 100);
        c->client.detach();
    }
    stopAgent();
    startAgent();
    auto c = attachClient();
    onStrand([&] {
        direct->cameraSelected(true);
        // Choosing "Focuser A" again has to bring back its 300, even though "Focuser B" was the
        // last one in use before the stop.
        direct->focuserSelected(true, "Focuser A");
        // The agents are given in the opposite order this time. The choice has to follow the name;
        // kept by position, it would now fall on "Guider Agent".
        direct->setRelatedAgents({"Guider Agent", "Mount Agent"});
    });
    ASSERT_TRUE(c->waitFor(0, "define", contract::kImagerFocus));
    ASSERT_TRUE(c->waitFor(0, "define", contract::kRelatedAgentList));
    ASSERT_TRUE(c->settle());
    EXPECT_EQ(c->client.number(agent, contract::kImagerBatch, "EXPOSURE"), 2.5);
    // Value and target are both restored. A restored value with a default target would look like a
    // change still under way.
    EXPECT_EQ(c->client.number(agent, contract::kImagerBatch, "EXPOSURE", true), 2.5);
    EXPECT_EQ(c->client.number(agent, contract::kImagerBatch, "COUNT"), 12);
    EXPECT_EQ(c->client.number(agent, contract::kImagerBatch, "COUNT", true), 12);
    EXPECT_TRUE(c->client.sw(agent, contract::kProcessFeatures, "ENABLE_DITHERING"));
    EXPECT_EQ(c->client.number(agent, contract::kImagerFocus, "INITIAL"), 300);
    EXPECT_TRUE(c->client.sw(agent, contract::kImagerFocusEstimator, "CONTRAST"));
    EXPECT_TRUE(c->client.sw(agent, contract::kRelatedAgentList, "Mount Agent"));
    EXPECT_FALSE(c->client.sw(agent, contract::kRelatedAgentList, "Guider Agent"));
}

TEST_F(ImagerAgentTest, RelatedAgentListFollowsTheAgentsSeen)
{
    startAgent();
    auto c = attachClient();
    size_t from = c->size();
    onStrand([&] { direct->setRelatedAgents({"Mount Agent", "Imager Agent @ 127.0.0.1:7624"}); });
    ASSERT_TRUE(c->waitFor(from, "define", contract::kRelatedAgentList));
    // Other items: a delete, then the define.
    EXPECT_LT(c->indexOf(from, "delete", contract::kRelatedAgentList),
              c->indexOf(from, "define", contract::kRelatedAgentList));
    // The items are compared in order as well: the list shows the agents as they were handed over.
    EXPECT_EQ(c->since(from, "define", contract::kRelatedAgentList).back().items,
              (std::vector<std::string>{"Mount Agent", "Imager Agent @ 127.0.0.1:7624"}));

    // The same agents again change nothing.
    from = c->size();
    onStrand([&] { direct->setRelatedAgents({"Mount Agent", "Imager Agent @ 127.0.0.1:7624"}); });
    // Waits for quiet before checking that no delete came. Without it the check could pass simply
    // because it looked too early.
    ASSERT_TRUE(c->settle());
    EXPECT_TRUE(c->since(from, "delete", contract::kRelatedAgentList).empty());

    // A map write sets exactly its items, answered by one update.
    from = c->size();
    writeSwitch(*c, contract::kRelatedAgentList, {{"Mount Agent", true}, {"Imager Agent @ 127.0.0.1:7624", true}});
    ASSERT_TRUE(c->settle());
    ASSERT_EQ(c->since(from, "update", contract::kRelatedAgentList).size(), 1u);
    from = c->size();
    // Names one of the two items. The answer must show this one off and the other still on, so a
    // write changes what it names and leaves the rest.
    writeSwitch(*c, contract::kRelatedAgentList, {{"Mount Agent", false}});
    ASSERT_TRUE(c->settle());
    const auto answers = c->since(from, "update", contract::kRelatedAgentList);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].switches.at("Mount Agent"));
    EXPECT_TRUE(answers[0].switches.at("Imager Agent @ 127.0.0.1:7624"));
    EXPECT_EQ(answers[0].state, VELNOR_STATE_OK);

    // Every agent gone: zero items.
    from = c->size();
    onStrand([&] { direct->setRelatedAgents({}); });
    ASSERT_TRUE(c->waitFor(from, "define", contract::kRelatedAgentList));
    // The property itself stays, defined with no items; it isn't just deleted.
    EXPECT_TRUE(c->since(from, "define", contract::kRelatedAgentList).back().items.empty());
}

// ---- Downloads and deletes --------------------------------------------------------------------

TEST_F(ImagerAgentTest, DownloadsAndDeletesInTheOrderThePanelsReadThem)
{
    // Stored before the agent starts, so the list it first defines must already contain the three
    // files.
    const auto files = storeFiles(3);
    startAgent();
    auto c = attachClient();
    // The image bytes are compared below, and a client gets the content of a blob property only
    // after asking for it.
    enableBlobs(*c);
    const Event list = c->since(0, "define", contract::kImagerDownloadFiles).back();
    // REFRESH takes the first place and the files follow in the order in which they were stored.
    ASSERT_EQ(list.items, (std::vector<std::string>{"REFRESH", files[0].first, files[1].first, files[2].first}));
    EXPECT_EQ(files[0].first, "M31_Light_001.fits");

    for (const auto &[name, bytes] : files) {
        SCOPED_TRACE(name);
        size_t from = c->size();
        writeText(*c, contract::kImagerDownloadFile, {{"FILE", name}});
        ASSERT_TRUE(c->waitFor(from, "update", contract::kImagerDownloadFile, VELNOR_STATE_OK));
        // The order under test is BUSY, then the image, then OK with the file name. A client that
        // reacts to the OK can rely on the image having arrived already.
        const long busy = c->indexOf(from, "update", contract::kImagerDownloadFile, VELNOR_STATE_BUSY);
        const long image = c->indexOf(from, "update", contract::kImagerDownloadImage, VELNOR_STATE_OK);
        const long done = c->indexOf(from, "update", contract::kImagerDownloadFile, VELNOR_STATE_OK);
        // indexOf gives -1 for an event that never came, and -1 would pass as "earlier" in the
        // comparisons below. These two checks rule that out.
        ASSERT_GE(busy, 0);
        ASSERT_GE(image, 0);
        EXPECT_LT(busy, image);
        EXPECT_LT(image, done);
        // The index is a place in the complete record, so it is used on all() and not on the
        // events since `from`.
        const Event published = c->all()[size_t(image)];
        EXPECT_EQ(published.blobFormat, ".fits");
        EXPECT_EQ(published.blobBytes, bytes.toStdString());
        EXPECT_EQ(c->all()[size_t(done)].texts.at("FILE"), name);

        from = c->size();
        writeText(*c, contract::kImagerDeleteFile, {{"FILE", name}});
        ASSERT_TRUE(c->waitFor(from, "update", contract::kImagerDeleteFile, VELNOR_STATE_OK));
        // For a delete, the list is taken away and defined anew before the request is answered OK,
        // so a client that reads the list on that OK no longer finds the file.
        const long removed = c->indexOf(from, "delete", contract::kImagerDownloadFiles);
        const long defined = c->indexOf(from, "define", contract::kImagerDownloadFiles);
        const long answered = c->indexOf(from, "update", contract::kImagerDeleteFile, VELNOR_STATE_OK);
        ASSERT_GE(removed, 0);
        EXPECT_LT(removed, defined);
        EXPECT_LT(defined, answered);
        const std::vector<std::string> items = c->all()[size_t(defined)].items;
        EXPECT_EQ(std::count(items.begin(), items.end(), name), 0);
        EXPECT_EQ(c->all()[size_t(answered)].texts.at("FILE"), name);
        // The file has to be gone from the folder too, not just from the list.
        EXPECT_FALSE(std::filesystem::exists(dataFolder + "/images/" + name));
    }
    EXPECT_EQ(c->since(0, "define", contract::kImagerDownloadFiles).back().items,
              (std::vector<std::string>{"REFRESH"}));
}

TEST_F(ImagerAgentTest, OnlyListedNamesAreReadOrDeleted)
{
    const auto files = storeFiles(1);
    // A file of the folder the agent did not store, and one outside it.
    {
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the agent starts.
        std::ofstream(dataFolder + "/images/foreign.fits") << "not ours";
    }
    {
        std::ofstream(base + "/x") << "outside";
    }
    startAgent();
    auto c = attachClient();
    enableBlobs(*c);
    for (const char *property : {contract::kImagerDownloadFile, contract::kImagerDeleteFile}) {
        // Each name is tried for downloading and for deleting, 12 writes in all. They cover paths
        // out of the folder, an absolute path, a file that exists but has no journal entry, an
        // empty name, and a listed name with its folder put before it. What decides is an exact
        // match with the list, not whether a file can be found.
        for (const std::string &name : std::vector<std::string>{"../x", "../../x", "/etc/passwd", "foreign.fits", "",
                                                                "images/" + files[0].first}) {
            SCOPED_TRACE(std::string(property) + " \"" + name + "\"");
            const size_t from = c->size();
            writeText(*c, property, {{"FILE", name}});
            ASSERT_TRUE(c->waitFor(from, "update", property));
            ASSERT_TRUE(c->settle());
            const auto answers = c->since(from, "update", property);
            // The ALERT is the sole update: a request for an unlisted name never shows as BUSY.
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].state, VELNOR_STATE_ALERT);
            // The refused name comes back in the answer, so a client can tell which of its
            // requests failed.
            EXPECT_EQ(answers[0].texts.at("FILE"), name);
            EXPECT_FALSE(answers[0].message.empty());
            // No image may be published and the list may not be rebuilt, since a refusal changes
            // nothing.
            EXPECT_TRUE(c->since(from, "update", contract::kImagerDownloadImage).empty());
            EXPECT_TRUE(c->since(from, "delete", contract::kImagerDownloadFiles).empty());
        }
    }
    // The files are checked on disk once all the requests are through, in case one was deleted in
    // spite of its ALERT.
    EXPECT_TRUE(std::filesystem::exists(base + "/x"));
    EXPECT_TRUE(std::filesystem::exists(dataFolder + "/images/foreign.fits"));
    EXPECT_TRUE(std::filesystem::exists(dataFolder + "/images/" + files[0].first));
}

// Sends five requests without waiting in between. The second download of file 2 is the telling
// one: it can fail only if the delete before it was carried out first, and the first download can
// succeed only if the delete waited for it.
TEST_F(ImagerAgentTest, RequestsAreServedOneAtATimeInOrder)
{
    const auto files = storeFiles(3);
    startAgent();
    auto c = attachClient();
    enableBlobs(*c);
    const size_t from = c->size();
    // Download 2, delete 2, download 2 again (now gone: ALERT), download 0 and 1.
    writeText(*c, contract::kImagerDownloadFile, {{"FILE", files[2].first}});
    writeText(*c, contract::kImagerDeleteFile, {{"FILE", files[2].first}});
    writeText(*c, contract::kImagerDownloadFile, {{"FILE", files[2].first}});
    writeText(*c, contract::kImagerDownloadFile, {{"FILE", files[0].first}});
    writeText(*c, contract::kImagerDownloadFile, {{"FILE", files[1].first}});
    // Three images are due, for files 2, 0 and 1, and two updates of the delete, BUSY and the
    // final one. The failed download publishes no image.
    ASSERT_TRUE(bustest::waitUntil([&] {
        return c->since(from, "update", contract::kImagerDownloadImage).size() == 3 &&
               c->since(from, "update", contract::kImagerDeleteFile).size() == 2;
    }));
    // The last image comes before the OK of its download, so the wait above can end one event
    // early; this lets that last answer in.
    ASSERT_TRUE(c->settle());
    // What the client saw, in order: the finished answers and the images between them.
    std::vector<std::string> outcome;
    // Leaves out the BUSY updates and turns the rest into one list of short texts, so a single
    // comparison covers both the results and their order across three properties.
    for (const Event &e : c->all()) {
        // An image update doesn't carry the name of its file, so the image is identified by its
        // size in bytes.
        if (e.name == contract::kImagerDownloadImage && e.kind == "update")
            outcome.push_back("image " + std::to_string(e.blobSize));
        else if (e.kind == "update" && e.state != VELNOR_STATE_BUSY &&
                 (e.name == contract::kImagerDownloadFile || e.name == contract::kImagerDeleteFile))
            outcome.push_back((e.name == contract::kImagerDeleteFile ? "deleted " : "downloaded ") +
                              e.texts.at("FILE") + (e.state == VELNOR_STATE_OK ? "" : " failed"));
    }
    const auto size = [&](int i) {
        return "image " + std::to_string(files[size_t(i)].second.size());
    };
    EXPECT_EQ(outcome,
              (std::vector<std::string>{size(2), "downloaded " + files[2].first, "deleted " + files[2].first,
                                        "downloaded " + files[2].first + " failed", size(0),
                                        "downloaded " + files[0].first, size(1), "downloaded " + files[1].first}));
}

TEST_F(ImagerAgentTest, FileListIsRebuiltFromTheJournalsAndItemsStayOff)
{
    storeFiles(2);
    startAgent();
    auto c = attachClient();
    // Two files and the REFRESH item.
    EXPECT_EQ(c->since(0, "define", contract::kImagerDownloadFiles).back().items.size(), 3u);

    // Files stored meanwhile (by another run of the agent's storage) appear on REFRESH.
    storeFiles(1);
    size_t from = c->size();
    writeSwitch(*c, contract::kImagerDownloadFiles, {{"REFRESH", true}});
    ASSERT_TRUE(c->waitFor(from, "update", contract::kImagerDownloadFiles));
    // The redefinition must have come by the time REFRESH is answered; both are searched from the
    // same mark.
    ASSERT_GE(c->indexOf(from, "define", contract::kImagerDownloadFiles), 0);
    const Event answer = c->since(from, "update", contract::kImagerDownloadFiles).back();
    EXPECT_EQ(answer.items.size(), 4u);
    // REFRESH acts like a button: it is written as on, and the answer has to show it off again,
    // together with the file items.
    for (const auto &[item, on] : answer.switches)
        EXPECT_FALSE(on) << item;

    // A file switched on stays off; the list is not defined again.
    from = c->size();
    writeSwitch(*c, contract::kImagerDownloadFiles, {{"M31_Light_001.fits", true}});
    ASSERT_TRUE(c->waitFor(from, "update", contract::kImagerDownloadFiles));
    EXPECT_FALSE(c->since(from, "update", contract::kImagerDownloadFiles).back().switches.at("M31_Light_001.fits"));
    // -1 means that no such event was found.
    EXPECT_EQ(c->indexOf(from, "define", contract::kImagerDownloadFiles), -1);

    // The list survives a restart, and a file removed behind the agent's back is not listed.
    std::filesystem::remove(dataFolder + "/images/M31_Light_002.fits");
    // The client is detached before the agent goes, and a new one is attached to the new agent, so
    // the list read below is the one defined after the restart.
    c->client.detach();
    stopAgent();
    startAgent();
    auto again = attachClient();
    // The third file was stored after the first two and got the next number, 003. The gap left by
    // the removed 002 is not filled by renaming.
    EXPECT_EQ(again->since(0, "define", contract::kImagerDownloadFiles).back().items,
              (std::vector<std::string>{"REFRESH", "M31_Light_001.fits", "M31_Light_003.fits"}));
}

TEST(ImagerAgentFormat, TheExtensionOfAStoredFile)
{
    using velnor::agents::imager::formatOfFileName;
    // The text from the last dot counts, and a dot earlier in the name does not: "M31.v2_001.raw"
    // gives ".raw". A compression suffix takes the extension before it along, so "M31_001.fits.gz"
    // gives ".fits.gz". With no dot, or with nothing after the last one, the result is empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
            {"M31_001.fits", ".fits"}, {"M31_001.fits.gz", ".fits.gz"},
            {"a.b_001.jpg", ".jpg"},   {"video_001.ser", ".ser"},
            {"noextension", ""},       {"M31_001.xisf.fz", ".xisf.fz"},
            {"trailingdot.", ""},      {"M31.v2_001.raw", ".raw"},
    };
    for (const auto &[name, format] : cases)
        EXPECT_EQ(formatOfFileName(name), format) << name;
}

// ---- The device lists and the mirrors of the chosen devices -------------------------------------

TEST_F(ImagerAgentTest, ChoosingEachDeviceMirrorsItAndLettingGoDeletesTheMirrors)
{
    // One device to choose from one list. The same table drives the successful and the failing
    // runs; with failConnect set, `mirrors` holds what must not appear.
    struct Case
    {
        const char *module;
        std::string list;
        std::string device;
        bool failConnect;
        std::vector<std::string> mirrors; // defined on the agent while the device is chosen (never on a failure)
    };
    // Four kinds of device, each once connecting and once failing. The shutter's exposure is
    // mirrored as "AUX_1_CCD_EXPOSURE", so that it can stand beside the camera's "CCD_EXPOSURE" on
    // the same agent.
    const Case cases[] = {
            {"velnor_ccd_simulator",
             contract::kCcdList,
             "Camera Simulator",
             false,
             {"CCD_EXPOSURE", "CCD_GAIN", "CCD_FRAME", "CCD_IMAGE", contract::kStartProcess}},
            {"velnor_ccd_simulator", contract::kWheelList, "Wheel Simulator", false, {contract::kWheelFilter}},
            {"velnor_ccd_simulator", contract::kFocuserList, "Focuser Simulator", false, {"FOCUSER_POSITION"}},
            {"velnor_shutter_simulator", "FILTER_AUX_1_LIST", "Shutter Simulator", false, {"AUX_1_CCD_EXPOSURE"}},
            {"velnor_ccd_simulator",
             contract::kCcdList,
             "Camera Simulator",
             true,
             {"CCD_EXPOSURE", contract::kStartProcess}},
            {"velnor_ccd_simulator", contract::kWheelList, "Wheel Simulator", true, {contract::kWheelFilter}},
            {"velnor_ccd_simulator", contract::kFocuserList, "Focuser Simulator", true, {"FOCUSER_POSITION"}},
            {"velnor_shutter_simulator", "FILTER_AUX_1_LIST", "Shutter Simulator", true, {"AUX_1_CCD_EXPOSURE"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.device + (k.failConnect ? " failing to connect" : ""));
        Simulator simulator(k.module, k.device);
        ASSERT_EQ(simulator.result, VELNOR_OK);
        startAgent();
        auto c = attachClient();
        // The device reaches the list some time after its driver is loaded, and choosing it before
        // then would name an unknown item.
        ASSERT_TRUE(listHas(*c, k.list, k.device));
        ASSERT_TRUE(bustest::waitUntil([&] { return c->client.find(k.device, "CONNECTION") != nullptr; }));
        if (k.failConnect) {
            const char *items[] = {"FAIL_CONNECT"};
            const double values[] = {1};
            // Goes straight to the simulator, not through the agent, so that the next attempt to
            // connect fails.
            velnor_change_number_property(c->client.record(), k.device.c_str(), "SIMULATOR_FAULTS", 1, items, values);
            // Read under the record's lock: the client's dispatcher writes the record meanwhile.
            ASSERT_TRUE(bustest::waitUntil(
                    [&] { return c->client.number(k.device, "SIMULATOR_FAULTS", "FAIL_CONNECT") == 1; }));
        }

        size_t from = c->size();
        chooseDevice(*c, k.list, k.device);
        // Both outcomes end in an OK. On success it confirms the device; on a failure it confirms
        // the fall back to NONE, after the ALERT.
        ASSERT_TRUE(c->waitFor(from, "update", k.list, VELNOR_STATE_OK));
        const std::vector<Event> updates = c->since(from, "update", k.list);
        ASSERT_GE(updates.size(), 2u);
        // The choice is shown as BUSY first, because connecting the device takes time.
        EXPECT_EQ(updates.front().state, VELNOR_STATE_BUSY);
        if (k.failConnect) {
            // Exactly BUSY, ALERT with the reason, then OK with NONE switched on. The list must
            // not go on showing a device that isn't connected.
            ASSERT_EQ(updates.size(), 3u);
            EXPECT_EQ(updates[1].state, VELNOR_STATE_ALERT);
            EXPECT_EQ(updates[1].message, "Failed to connect " + k.device);
            EXPECT_TRUE(updates[2].switches.at("NONE"));
            // Lets a late definition arrive before the mirrors are declared absent.
            ASSERT_TRUE(c->settle());
            for (const std::string &mirror : k.mirrors)
                EXPECT_EQ(c->client.find(agent, mirror), nullptr) << mirror;
            // `continue` jumps over the stop at the end of the loop, and the next case starts an
            // agent of its own.
            stopAgent();
            continue;
        }
        EXPECT_TRUE(updates.back().switches.at(k.device));
        for (const std::string &mirror : k.mirrors)
            EXPECT_TRUE(c->waitFor(from, "define", mirror)) << mirror;
        // Never mirrored: the device's own connection and settings.
        EXPECT_TRUE(c->since(from, "define", "CONNECTION").empty());
        EXPECT_TRUE(c->since(from, "define", "SIMULATOR_FAULTS").empty());

        // The choice is kept: a restarted agent chooses the device again when it appears.
        stopAgent();
        startAgent();
        // Replaces the client, so the searches below start at 0 of a new record and can't find the
        // definitions of the first run.
        c = attachClient();
        for (const std::string &mirror : k.mirrors)
            EXPECT_TRUE(c->waitFor(0, "define", mirror)) << mirror;

        from = c->size();
        // Besides testing the deletes, this stores NONE as the choice. The cases share one data
        // folder, and a device still saved there would be chosen again by the next agent.
        chooseDevice(*c, k.list, "NONE");
        for (const std::string &mirror : k.mirrors)
            EXPECT_TRUE(c->waitFor(from, "delete", mirror)) << mirror;
        // A device let go stays connected.
        EXPECT_TRUE(c->client.sw(k.device, "CONNECTION", "CONNECTED"));
        stopAgent();
    }
}

TEST_F(ImagerAgentTest, WritesToTheCameraMirrorReachTheCamera)
{
    Simulator simulator("velnor_ccd_simulator", "Wheel Simulator");
    ASSERT_EQ(simulator.result, VELNOR_OK);
    startAgent();
    auto c = attachClient();
    // The loaded module also brings the camera, so the one simulator is enough here.
    ASSERT_TRUE(listHas(*c, contract::kCcdList, "Camera Simulator"));
    chooseDevice(*c, contract::kCcdList, "Camera Simulator");
    ASSERT_TRUE(c->waitFor(0, "define", "CCD_GAIN"));
    writeNumber(*c, "CCD_GAIN", {{"GAIN", 123}});
    // Looks at the camera's own property first. An agent that merely changed its mirror would
    // satisfy a check on the mirror, but not this one.
    ASSERT_TRUE(bustest::waitUntil([&] {
        velnor_property *gain = c->client.find("Camera Simulator", "CCD_GAIN");
        return gain && gain->items[0].number.value == 123;
    }));
    // The camera's own update answers the write on the mirror.
    EXPECT_TRUE(bustest::waitUntil([&] {
        for (const Event &e : c->since(0, "update", "CCD_GAIN"))
            if (e.numbers.count("GAIN") && e.numbers.at("GAIN") == 123 && e.state == VELNOR_STATE_OK)
                return true;
        return false;
    }));
}

TEST_F(ImagerAgentTest, PreviewFramesArePublishedBeforeTheExposureEnds)
{
    Simulator simulator("velnor_ccd_simulator", "Wheel Simulator");
    ASSERT_EQ(simulator.result, VELNOR_OK);
    startAgent();
    auto c = attachClient();
    // Set before the camera is chosen, so the previews below are taken with the small chip from
    // the first one on.
    ASSERT_TRUE(useSmallChip(*c));
    ASSERT_TRUE(listHas(*c, contract::kCcdList, "Camera Simulator"));
    chooseDevice(*c, contract::kCcdList, "Camera Simulator");
    ASSERT_TRUE(c->waitFor(0, "define", "CCD_IMAGE"));
    ASSERT_TRUE(c->waitFor(0, "define", "CCD_EXPOSURE"));
    velnor_property *image = c->client.find(agent, "CCD_IMAGE");
    ASSERT_NE(image, nullptr);
    // Images are sent only to clients that ask for them. ALSO keeps the other updates coming,
    // which this test needs for the exposure states.
    ASSERT_EQ(velnor_enable_blob(c->client.record(), image, VELNOR_BLOB_ALSO), VELNOR_OK);
    // The camera's own frames, to compare bytes with: a second client that asks for them.
    std::mutex cameraMutex;
    std::vector<std::string> cameraFrames;
    // Declared after the mutex and the vector, so it is destroyed before them and its callback
    // never outlives what it writes to. The callback is set before attach, so no early event is
    // missed.
    bustest::TestClient cameraClient{"camera frames"};
    cameraClient.onEvent = [&](const bustest::Seen &seen) {
        if (seen.device != "Camera Simulator" || seen.name != "CCD_IMAGE" || seen.kind != "update" || !seen.record)
            return;
        const velnor_item &item = seen.record->items[0];
        // Updates without content, such as a change of state alone, are not frames and would shift
        // the comparison at the end.
        if (item.blob.value && item.blob.size > 0) {
            // The callback runs on the client's dispatching side while the test's thread reads the
            // vector.
            std::lock_guard lock(cameraMutex);
            cameraFrames.emplace_back(static_cast<const char *>(item.blob.value), item.blob.size);
        }
    };
    ASSERT_EQ(cameraClient.attach(), VELNOR_OK);
    ASSERT_TRUE(bustest::waitUntil([&] { return cameraClient.find("Camera Simulator", "CCD_IMAGE") != nullptr; }));
    ASSERT_EQ(velnor_enable_blob(cameraClient.record(), cameraClient.find("Camera Simulator", "CCD_IMAGE"),
                                 VELNOR_BLOB_ALSO),
              VELNOR_OK);

    // Repeated previews start the next exposure on the OK of the last one.
    const size_t from = c->size();
    constexpr int kPreviews = 5;
    for (int i = 0; i < kPreviews; ++i) {
        // A mark for each exposure. With a single one before the loop, every wait after the first
        // would be satisfied by the OK of an earlier preview.
        const size_t before = c->size();
        writeNumber(*c, "CCD_EXPOSURE", {{"EXPOSURE", 0.01}});
        ASSERT_TRUE(c->waitFor(before, "update", "CCD_EXPOSURE", VELNOR_STATE_OK)) << i;
    }
    std::vector<Event> frames;
    std::vector<size_t> order; // event index of each frame, then of each exposure OK
    const std::vector<Event> all = c->all();
    std::vector<long> imageAt, exposureOkAt;
    // Goes through the whole record by index, so that images and exposure updates can be compared
    // by their position in it.
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].kind == "update" && all[i].name == "CCD_IMAGE" && all[i].state == VELNOR_STATE_OK) {
            imageAt.push_back(long(i));
            frames.push_back(all[i]);
        }
        if (all[i].kind == "update" && all[i].name == "CCD_EXPOSURE" && all[i].state == VELNOR_STATE_OK)
            exposureOkAt.push_back(long(i));
    }
    // One image per exposure, no more and no fewer; the loop below pairs them by index.
    ASSERT_EQ(frames.size(), size_t(kPreviews));
    ASSERT_EQ(exposureOkAt.size(), size_t(kPreviews));
    std::set<std::string> distinct;
    for (int i = 0; i < kPreviews; ++i) {
        EXPECT_LT(imageAt[i], exposureOkAt[i]) << i;
        if (i > 0) {
            // With the check above, image i is held between the OK of exposure i - 1 and its own.
            // An image that came late would belong to the wrong preview in a client that starts
            // the next exposure on the OK.
            EXPECT_GT(imageAt[i], exposureOkAt[i - 1]) << i;
        }
        EXPECT_GT(frames[i].blobSize, 0);
        distinct.insert(frames[i].blobBytes);
    }
    // Five different contents: the agent didn't publish the same frame twice under a new update.
    EXPECT_EQ(distinct.size(), size_t(kPreviews));
    // The second client receives its events independently and may still be behind the first.
    ASSERT_TRUE(bustest::waitUntil([&] {
        std::lock_guard lock(cameraMutex);
        return cameraFrames.size() >= size_t(kPreviews);
    }));
    std::lock_guard lock(cameraMutex);
    // Compares with the last five frames the camera sent, as there may have been others before.
    // With 6 recorded, the indices run from 6 - 5 + 0 = 1 to 5.
    for (int i = 0; i < kPreviews; ++i)
        EXPECT_EQ(frames[i].blobBytes, cameraFrames[cameraFrames.size() - kPreviews + i]) << i;
}

TEST_F(ImagerAgentTest, WheelFilterFollowsTheSlotNamesAndMovesTheWheel)
{
    Simulator simulator("velnor_ccd_simulator", "Wheel Simulator");
    ASSERT_EQ(simulator.result, VELNOR_OK);
    startAgent();
    auto c = attachClient();
    ASSERT_TRUE(listHas(*c, contract::kWheelList, "Wheel Simulator"));
    chooseDevice(*c, contract::kWheelList, "Wheel Simulator");
    ASSERT_TRUE(c->waitFor(0, "define", contract::kWheelFilter));
    velnor_property *names = c->client.find("Wheel Simulator", "WHEEL_SLOT_NAME");
    ASSERT_NE(names, nullptr);
    std::vector<std::string> labels;
    // The expected labels are read from the wheel itself, so the test doesn't depend on the names
    // the simulator starts with.
    for (int i = 0; i < names->count; ++i)
        labels.push_back(velnor_get_text_item_value(&names->items[i]));
    Event filter = c->since(0, "define", contract::kWheelFilter).back();
    EXPECT_EQ(filter.labels, labels);
    ASSERT_GE(filter.items.size(), 2u);
    // The items are named by slot number, counting from 1, and the slot's name serves as the
    // label. Renaming a slot therefore changes what is shown but not what a client writes.
    EXPECT_EQ(filter.items[0], "1");
    EXPECT_EQ(filter.items[1], "2");

    // An edited name: the filter list goes as a delete and a define with the new label.
    size_t from = c->size();
    const char *items[] = {"SLOT_NAME_2"};
    const char *texts[] = {"Hydrogen alpha"};
    // The name is edited on the wheel, as another client might do it; the agent has to notice the
    // change by itself.
    velnor_change_text_property(c->client.record(), "Wheel Simulator", "WHEEL_SLOT_NAME", 1, items, texts);
    ASSERT_TRUE(c->waitFor(from, "define", contract::kWheelFilter));
    EXPECT_LT(c->indexOf(from, "delete", contract::kWheelFilter), c->indexOf(from, "define", contract::kWheelFilter));
    // Makes sure that there was a delete at all, since -1 for a missing one would also have come
    // out as the smaller index.
    EXPECT_GE(c->indexOf(from, "delete", contract::kWheelFilter), 0);
    filter = c->since(from, "define", contract::kWheelFilter).back();
    // Slot 2 is at index 1 of the labels. The others have to stay as they were.
    labels[1] = "Hydrogen alpha";
    EXPECT_EQ(filter.labels, labels);

    // A write moves the wheel: BUSY, then OK in position.
    from = c->size();
    writeSwitch(*c, contract::kWheelFilter, {{"2", true}});
    ASSERT_TRUE(c->waitFor(from, "update", contract::kWheelFilter, VELNOR_STATE_OK));
    const std::vector<Event> moves = c->since(from, "update", contract::kWheelFilter);
    EXPECT_EQ(moves.front().state, VELNOR_STATE_BUSY);
    EXPECT_TRUE(moves.back().switches.at("2"));
    velnor_property *slot = c->client.find("Wheel Simulator", "WHEEL_SLOT");
    ASSERT_NE(slot, nullptr);
    // The wheel's own position is checked too, so the OK on the agent's property can't come from
    // the agent alone.
    EXPECT_EQ(slot->items[0].number.value, 2);
}

TEST_F(ImagerAgentTest, RelatedAgentsAreTheOtherAgentsOnTheBus)
{
    startAgent();
    auto c = attachClient();
    // A mount agent of its own: an agent device with "INFO" and nothing else.
    velnor::agents::Strand strand{"mount agent"};
    velnor::agents::AgentDevice mount(strand, "Mount Agent", "2.0");
    velnor_result attached = VELNOR_FAILED;
    // The device is attached on its own strand, and sync waits for that, so the result can be read
    // on the next line.
    strand.sync([&] { attached = mount.attach(); });
    ASSERT_EQ(attached, VELNOR_OK);
    ASSERT_TRUE(bustest::waitUntil([&] {
        const auto defines = c->since(0, "define", contract::kRelatedAgentList);
        // Exactly one item: the agent does not list itself. The test for empty comes first because
        // back() needs at least one element.
        return !defines.empty() && defines.back().items == std::vector<std::string>{"Mount Agent"};
    }));
    strand.stop();
    mount.detach();
    ASSERT_TRUE(bustest::waitUntil([&] {
        const auto defines = c->since(0, "define", contract::kRelatedAgentList);
        // After the mount agent has left, the newest definition has to be without items again.
        return defines.back().items.empty();
    }));
}

TEST_F(ImagerAgentTest, PreviewFramesFollowTheUploadMode)
{
    struct Case
    {
        const char *mode;
        // The counts are for three previews per mode.
        size_t stored;    // files in the storage folder
        size_t published; // "CCD_IMAGE" updates
        // Counts the journal's "published" records, which differ from `published` in the BOTH
        // mode.
        size_t journalledPublished;
    };
    // A frame is journalled as published only when it isn't stored. CLIENT writes three such
    // records, while BOTH sends the same three images but journals them as saved.
    const Case cases[] = {{"CLIENT", 0, 3, 3}, {"LOCAL", 3, 0, 0}, {"BOTH", 3, 3, 0}};
    Simulator simulator("velnor_ccd_simulator", "Wheel Simulator");
    ASSERT_EQ(simulator.result, VELNOR_OK);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.mode);
        // Each mode starts from an empty folder; otherwise the files, the journal and the saved
        // settings of the mode before would be counted in.
        std::filesystem::remove_all(dataFolder);
        startAgent();
        auto c = attachClient();
        ASSERT_TRUE(useSmallChip(*c));
        ASSERT_TRUE(listHas(*c, contract::kCcdList, "Camera Simulator"));
        chooseDevice(*c, contract::kCcdList, "Camera Simulator");
        ASSERT_TRUE(c->waitFor(0, "define", "CCD_EXPOSURE"));
        ASSERT_TRUE(c->waitFor(0, "define", "CCD_IMAGE"));
        ASSERT_EQ(velnor_enable_blob(c->client.record(), c->client.find(agent, "CCD_IMAGE"), VELNOR_BLOB_ALSO),
                  VELNOR_OK);
        writeSwitch(*c, "CCD_UPLOAD_MODE", {{k.mode, true}});
        // The mode has to be in force before the first exposure, or that frame would still go the
        // way of the old one.
        ASSERT_TRUE(c->settle());
        const size_t from = c->size();
        constexpr int kPreviews = 3;
        for (int i = 0; i < kPreviews; ++i) {
            const size_t before = c->size();
            writeNumber(*c, "CCD_EXPOSURE", {{"EXPOSURE", 0.01}});
            ASSERT_TRUE(c->waitFor(before, "update", "CCD_EXPOSURE", VELNOR_STATE_OK)) << i;
        }
        if (k.stored) {
            // Storing runs beside the exposure, so its OK can come before the file is in place.
            // Without stored frames there is nothing to wait for.
            EXPECT_TRUE(bustest::waitUntil([&] { return storedFiles(dataFolder + "/images") == k.stored; }));
        }
        // Shutting down lets the files in flight finish: nothing more comes after.
        stopAgent();
        // The counts are taken after the stop, when no more files or journal lines can come, so a
        // surplus shows up as well as a shortfall.
        EXPECT_EQ(storedFiles(dataFolder + "/images"), k.stored);
        EXPECT_EQ(journalLines(dataFolder + "/journal", "\"saved\""), k.stored);
        EXPECT_EQ(journalLines(dataFolder + "/journal", "\"published\""), k.journalledPublished);
        EXPECT_EQ(c->since(from, "update", "CCD_IMAGE").size(), k.published);
    }
}

} // namespace imager_agent_test
