// The scripting agent as a module of the in-process bus: its properties as scripts are added,
// renamed and deleted; runs that drive a test device, fail, loop, wait and listen; the syntax
// check's line numbers; persistence and a damaged scripts.json; the limits; the master token
// against a raw TCP client; the rights a run acts with, against the imager agent; the memory
// bound, the runs at once and the length of a message; and the agent in a velnor-host process,
// which has no QCoreApplication of its own.

#include "contract/ScriptingNames.h"
#include "tests/libvelnor/bus/support/BusTestSupport.h"

#include <gtest/gtest.h>

#include <velnor.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace contract = velnor::contract;

// Named, not anonymous: the fixture below holds a Recorder.
namespace scripttest {

using namespace std::chrono_literals;

constexpr const char *kModule = "velnor_agent_scripting";
constexpr const char *kAgent = "Scripting Agent";
constexpr const char *kAdd = contract::kScriptingAddScript;
constexpr const char *kExecute = contract::kScriptingExecuteScript;
constexpr const char *kAbort = contract::kScriptingAbortScript;
constexpr const char *kDelete = contract::kScriptingDeleteScript;
constexpr const char *kOnLoad = contract::kScriptingOnLoadScript;
constexpr const char *kOnUnload = contract::kScriptingOnUnloadScript;
const char *const kLists[] = {kExecute, kAbort, kDelete, kOnLoad, kOnUnload};
constexpr const char *kDevice = "Script Test Device";

std::string scriptProperty(int id)
{
    return contract::kScriptingScriptPrefix + std::to_string(id);
}

using bustest::Event;
using bustest::Recorder;

bool answered(const Event &e)
{
    return e.kind == "update" && e.state != VELNOR_STATE_BUSY;
}

} // namespace scripttest

using namespace scripttest;

class ScriptingAgent : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = bustest::scratchFolder(std::string("scripting_agent_") + info->name());
        setenv("VELNOR_CACHE_BASE", base.c_str(), 1);
        bustest::startLibrary();
        bus = std::make_unique<Recorder>("script test client");
        ASSERT_EQ(bus->attach(), VELNOR_OK);
    }

    void TearDown() override
    {
        if (agent)
            velnor_remove_driver(agent);
        agent = nullptr;
        if (device)
            device->detach();
        device.reset();
        bus.reset();
        velnor_set_master_token(0);
        unsetenv("VELNOR_CACHE_BASE");
    }

    std::string folder() const { return base + "/agents/scripting"; }

    // Loads the agent and waits for its lists (the stored scripts' properties come after them: wait for those
    // with definedSinceLoad).
    void load()
    {
        loadedAt = bus->mark();
        ASSERT_EQ(velnor_load_driver(kModule, true, &agent), VELNOR_OK);
        ASSERT_TRUE(definedSinceLoad(kOnUnload));
    }

    // `property` of the agent defined since the last load (not by an earlier one).
    bool definedSinceLoad(const std::string &property)
    {
        return bool(bus->nextOf(loadedAt, kAgent, property, [](const Event &e) { return e.kind == "define"; }));
    }

    void unload()
    {
        ASSERT_TRUE(agent);
        velnor_remove_driver(agent);
        agent = nullptr;
    }

    void attachDevice()
    {
        device = std::make_unique<bustest::TestDevice>(kDevice);
        ASSERT_EQ(device->attach(), VELNOR_OK);
    }

    void writeTexts(const std::string &property, const std::vector<std::pair<std::string, std::string>> &items)
    {
        writeTextsTo(kAgent, property, items);
    }

    void writeTextsTo(const std::string &device, const std::string &property,
                      const std::vector<std::pair<std::string, std::string>> &items)
    {
        std::vector<const char *> names, values;
        for (const auto &[name, value] : items) {
            names.push_back(name.c_str());
            values.push_back(value.c_str());
        }
        velnor_change_text_property(bus->client.record(), device.c_str(), property.c_str(), int(items.size()),
                                    names.data(), values.data());
    }

    void switchOff(const char *property, int id)
    {
        const std::string item = scriptProperty(id);
        const char *name = item.c_str();
        const bool on = false;
        velnor_change_switch_property(bus->client.record(), kAgent, property, 1, &name, &on);
    }

    void switchOn(const char *property, int id)
    {
        const std::string item = scriptProperty(id);
        const char *name = item.c_str();
        const bool on = true;
        velnor_change_switch_property(bus->client.record(), kAgent, property, 1, &name, &on);
    }

    // Adds a script and returns the add property's answer.
    std::optional<Event> add(const std::string &name, const std::string &text)
    {
        const size_t from = bus->mark();
        writeTexts(kAdd, {{"NAME", name}, {"SCRIPT", text}});
        return bus->nextOf(from, kAgent, kAdd, answered);
    }

    // Adds a script and expects it accepted as script `id`.
    void addAs(int id, const std::string &name, const std::string &text)
    {
        const auto answer = add(name, text);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->state, VELNOR_STATE_OK) << answer->message;
        ASSERT_TRUE(bus->client.waitFor([&] { return bus->client.find(kAgent, scriptProperty(id)); }));
    }

    // Runs script `id` and returns the execute property's update that ends the run.
    std::optional<Event> run(int id, std::chrono::milliseconds timeout = 20s)
    {
        const size_t from = bus->mark();
        switchOn(kExecute, id);
        if (!bus->nextOf(from, kAgent, kExecute, [&](const Event &e) { return e.on(scriptProperty(id)); }))
            return std::nullopt;
        return bus->nextOf(
                from, kAgent, kExecute, [&](const Event &e) { return e.kind == "update" && !e.on(scriptProperty(id)); },
                timeout);
    }

    std::string base;
    std::unique_ptr<Recorder> bus;
    std::unique_ptr<bustest::TestDevice> device;
    velnor_driver_entry *agent = nullptr;
    size_t loadedAt = 0;
};

// "INFO" first with interface 0; a script added without a name is "New script": its property in the group
// "Scripts" with the name as its label, each list re-defined (deleted, then defined) with the new item labelled
// alike, and the add property answered with both items empty and OK.
TEST_F(ScriptingAgent, AddingAScriptDefinesItsPropertyAndRedefinesTheLists)
{
    ASSERT_NO_FATAL_FAILURE(load());
    const std::vector<Event> first = bus->since(0, kAgent);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().name, "INFO");
    EXPECT_EQ(first.front().texts.at("DEVICE_INTERFACE"), "0");
    for (const char *list : kLists)
        EXPECT_TRUE(bus->client.find(kAgent, list)) << list;

    const size_t from = bus->mark();
    const auto answer = add("", "velnor.log('hello');");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->state, VELNOR_STATE_OK);
    EXPECT_EQ(answer->texts.at("NAME"), "");
    EXPECT_EQ(answer->texts.at("SCRIPT"), "");
    EXPECT_EQ(answer->message, "");

    const auto defined =
            bus->nextOf(from, kAgent, scriptProperty(1), [](const Event &e) { return e.kind == "define"; });
    ASSERT_TRUE(defined);
    EXPECT_EQ(defined->label, "New script");
    EXPECT_EQ(defined->texts.at("NAME"), "New script");
    EXPECT_EQ(defined->texts.at("SCRIPT"), "velnor.log('hello');");
    for (const char *list : kLists) {
        const auto redefined = bus->nextOf(from, kAgent, list, [](const Event &e) { return e.kind == "define"; });
        ASSERT_TRUE(redefined) << list;
        EXPECT_EQ(redefined->itemLabels.at(scriptProperty(1)), "New script") << list;
        std::vector<std::string> kinds;
        for (const Event &e : bus->since(from, kAgent, list))
            kinds.push_back(e.kind);
        ASSERT_GE(kinds.size(), 2u) << list;
        EXPECT_EQ(kinds[0], "delete") << list;
        EXPECT_EQ(kinds[1], "define") << list;
    }
}

// A rename reaches clients as one definition with the new label, then an update: never a deletion, which would
// empty an editor showing the script. The lists' items take the new label the same way.
TEST_F(ScriptingAgent, ARenameIsOneDefinitionWithTheNewLabelNotADeletion)
{
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(addAs(1, "Old name", "velnor.log('x');"));
    const size_t from = bus->mark();
    writeTexts(scriptProperty(1), {{"NAME", "Park at dawn"}});
    const auto updated = bus->nextOf(from, kAgent, scriptProperty(1), answered);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->texts.at("NAME"), "Park at dawn");
    EXPECT_EQ(updated->texts.at("SCRIPT"), "velnor.log('x');");
    std::vector<std::string> kinds;
    for (const Event &e : bus->since(from, kAgent, scriptProperty(1)))
        kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"define", "update"}));
    EXPECT_EQ(bus->since(from, kAgent, scriptProperty(1)).front().label, "Park at dawn");
    for (const char *list : kLists) {
        const auto relabelled = bus->nextOf(from, kAgent, list, [](const Event &e) { return e.kind == "define"; });
        ASSERT_TRUE(relabelled) << list;
        EXPECT_EQ(relabelled->itemLabels.at(scriptProperty(1)), "Park at dawn") << list;
        for (const Event &e : bus->since(from, kAgent, list))
            EXPECT_NE(e.kind, "delete") << list;
    }
}

// A script that sets a number on a device and waits for the device's answer: the device gets the value, the
// wait sees the update, the execute property goes BUSY with the item on, then OK with it off.
TEST_F(ScriptingAgent, AScriptSetsANumberOnADeviceAndWaitsForItsAnswer)
{
    ASSERT_NO_FATAL_FAILURE(attachDevice());
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(addAs(1, "Set A",
                                  "velnor.setNumbers('Script Test Device', 'NUMBERS', {A: 42});\n"
                                  "var ok = velnor.waitFor('Script Test Device', 'NUMBERS', 'Ok', 10);\n"
                                  "velnor.log('answered ' + ok + ' with ' + velnor.value('Script Test Device', "
                                  "'NUMBERS', 'A') + ', state ' + velnor.state('Script Test Device', 'NUMBERS'));\n"));
    const size_t from = bus->mark();
    const auto ended = run(1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, VELNOR_STATE_OK) << ended->message;
    const auto busy = bus->nextOf(from, kAgent, kExecute, [](const Event &e) { return e.kind == "update"; });
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->state, VELNOR_STATE_BUSY);
    EXPECT_TRUE(busy->on(scriptProperty(1)));
    EXPECT_NE(device->lastChange().find("42"), std::string::npos) << device->lastChange();
    EXPECT_TRUE(bus->message(from, "answered true with 42, state Ok"));
}

// What a script's reads give: devices and properties as lists, numbers, switches and texts as their types, null
// for what is not there; items in the device's order.
TEST_F(ScriptingAgent, ReadsGiveTheBusValuesWithTheirTypes)
{
    ASSERT_NO_FATAL_FAILURE(attachDevice());
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_TRUE(bus->client.waitFor("define", kDevice, "MODE"));
    struct Case
    {
        const char *expression, *expected;
    } cases[] = {
            {"velnor.devices().indexOf('Script Test Device') >= 0", "true"},
            {"velnor.properties('Script Test Device').indexOf('NUMBERS') >= 0", "true"},
            {"velnor.items('Script Test Device', 'MODE').join(',')", "FAST,SLOW"},
            {"typeof velnor.value('Script Test Device', 'NUMBERS', 'A')", "number"},
            {"typeof velnor.value('Script Test Device', 'MODE', 'FAST')", "boolean"},
            {"typeof velnor.value('Script Test Device', 'TEXTS', 'NAME')", "string"},
            {"velnor.value('Script Test Device', 'NUMBERS', 'NO_SUCH_ITEM')", "null"},
            {"velnor.value('No Such Device', 'NUMBERS', 'A')", "null"},
            {"velnor.state('No Such Device', 'NUMBERS')", "null"},
            {"velnor.items('No Such Device', 'NUMBERS').length", "0"},
    };
    std::string text;
    for (const Case &c : cases)
        text += "velnor.log('read: ' + (" + std::string(c.expression) + "));\n";
    ASSERT_NO_FATAL_FAILURE(addAs(1, "Reads", text));
    const size_t from = bus->mark();
    const auto ended = run(1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, VELNOR_STATE_OK) << ended->message;
    std::vector<std::string> got;
    for (const Event &e : bus->since(from, kAgent))
        if (e.kind == "message" && e.message.rfind("read: ", 0) == 0)
            got.push_back(e.message.substr(6));
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], cases[i].expected) << cases[i].expression;
}

// A script that throws, or calls the interface with arguments of the wrong type, ends its own run in ALERT with
// "'<name>' failed: <error> (line N)"; nothing it passed reaches the device, and the agent goes on running
// scripts.
TEST_F(ScriptingAgent, AFailingRunEndsInAlertWithTheErrorAndItsLine)
{
    ASSERT_NO_FATAL_FAILURE(attachDevice());
    ASSERT_NO_FATAL_FAILURE(load());
    struct Case
    {
        const char *third; // the script's third line
        const char *error; // what the message holds after "failed: "
        bool line = true;
    } cases[] = {
            {"var a; a.b.c = 1;", "TypeError: "},
            {"velnor.setNumbers('Script Test Device', 'NUMBERS', {A: 'ten'});", "TypeError: "},
            {"velnor.setNumbers('Script Test Device', 'NUMBERS', [1, 2]);", "TypeError: "},
            {"velnor.setSwitches('Script Test Device', 'MODE', {FAST: 1});", "TypeError: "},
            {"velnor.setTexts('Script Test Device', 'TEXTS', {NAME: 5});", "TypeError: "},
            {"velnor.setNumbers(7, 'NUMBERS', {A: 1});", "TypeError: "},
            {"velnor.setNumbers('Script Test Device', 'NUMBERS', {A: Infinity});", "TypeError: "},
            {"velnor.value('Script Test Device', 'NUMBERS');", "TypeError: "},
            {"velnor.sleep('one');", "TypeError: "},
            {"velnor.waitFor('Script Test Device', 'NUMBERS', 'Done', 1);", "TypeError: "},
            {"velnor.onChange('Script Test Device', 'NUMBERS', 5);", "TypeError: "},
            {"velnor.log();", "TypeError: "},
            {"throw new RangeError('out of range');", "RangeError: out of range"},
            // Not an Error: no line to give, but a failure all the same.
            {"throw 'plain words';", "plain words", false},
            {"throw undefined;", "undefined", false},
    };
    int id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.third);
        ++id;
        const std::string name = "case " + std::to_string(id);
        ASSERT_NO_FATAL_FAILURE(addAs(id, name, "var first = 1;\nvar second = 2;\n" + std::string(c.third) + "\n"));
        const auto ended = run(id);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->state, VELNOR_STATE_ALERT);
        const std::string prefix = "'" + name + "' failed: " + c.error;
        EXPECT_EQ(ended->message.rfind(prefix, 0), 0u) << ended->message;
        if (c.line) {
            EXPECT_TRUE(ended->message.size() > 9 && ended->message.substr(ended->message.size() - 9) == " (line 3)")
                    << ended->message;
        } else {
            EXPECT_EQ(ended->message, prefix);
        }
    }
    EXPECT_EQ(device->changes(), 0) << device->lastChange();
    // The agent still runs scripts.
    ASSERT_NO_FATAL_FAILURE(addAs(id + 1, "after", "velnor.log('still here');"));
    const size_t from = bus->mark();
    const auto ended = run(id + 1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, VELNOR_STATE_OK);
    EXPECT_TRUE(bus->message(from, "still here"));
}

// A syntax error is reported with the line of the script text, first, middle and last, both when a script is
// added and when its text is set; the text is kept and the answer is OK.
TEST_F(ScriptingAgent, SyntaxErrorsNameTheLineOfTheScriptText)
{
    ASSERT_NO_FATAL_FAILURE(load());
    const std::vector<std::string> good = {"var a = 1;", "var b = 2;", "var c = 3;", "var d = 4;", "var e = 5;"};
    struct Case
    {
        int line;
    } cases[] = {{1}, {3}, {5}};
    int id = 0;
    for (const Case &c : cases) {
        std::vector<std::string> lines = good;
        lines[size_t(c.line - 1)] = "var broken = (1 + ;";
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i)
            text += lines[i] + (i + 1 < lines.size() ? "\n" : "");
        const std::string suffix = " (line " + std::to_string(c.line) + ")";

        const auto added = add("syntax", text);
        ASSERT_TRUE(added);
        ++id;
        EXPECT_EQ(added->state, VELNOR_STATE_OK);
        EXPECT_EQ(added->message.rfind("SyntaxError: ", 0), 0u) << added->message;
        EXPECT_TRUE(added->message.size() > suffix.size() &&
                    added->message.substr(added->message.size() - suffix.size()) == suffix)
                << added->message;

        const size_t from = bus->mark();
        writeTexts(scriptProperty(id), {{"SCRIPT", text}});
        const auto set = bus->nextOf(from, kAgent, scriptProperty(id), answered);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->state, VELNOR_STATE_OK);
        EXPECT_EQ(set->texts.at("SCRIPT"), text);
        EXPECT_EQ(set->message, added->message);
    }
    // A good text clears nothing but reports nothing either; a text that closes its function early is refused as a
    // syntax error, never run.
    const auto fine = add("fine", "var x = 1;\nreturn x;");
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->message, "");
    const auto escaping = add("escaping", "}); while (true) {} (function () {");
    ASSERT_TRUE(escaping);
    EXPECT_EQ(escaping->message.rfind("SyntaxError: ", 0), 0u) << escaping->message;
}

// A script in an endless loop is stopped by the abort switch, by deleting the script, and by unloading the agent;
// unloading finishes and the bus goes on.
TEST_F(ScriptingAgent, AnEndlessLoopIsStoppedByAbortDeleteAndUnload)
{
    enum How { Abort, Delete, Unload };
    for (How how : {Abort, Delete, Unload}) {
        SCOPED_TRACE(how);
        if (!agent) {
            ASSERT_NO_FATAL_FAILURE(load());
        }
        std::filesystem::remove(folder() + "/scripts.json");
        const size_t before = bus->mark();
        const auto added = add("loop", "velnor.log('looping');\nwhile (true) {}\n");
        ASSERT_TRUE(added);
        const auto defined = bus->nextOf(before, kAgent, kExecute, [](const Event &e) { return e.kind == "define"; });
        ASSERT_TRUE(defined);
        int id = 0;
        for (const auto &[item, on] : defined->switches)
            id = std::max(id, std::stoi(item.substr(std::string(contract::kScriptingScriptPrefix).size())));
        const size_t from = bus->mark();
        switchOn(kExecute, id);
        ASSERT_TRUE(bus->message(from, "looping"));
        const auto stoppedAt = std::chrono::steady_clock::now();
        switch (how) {
        case Abort: switchOn(kAbort, id); break;
        case Delete: switchOn(kDelete, id); break;
        case Unload: unload(); break;
        }
        if (how == Unload) {
            EXPECT_TRUE(bus->client.waitFor([&] { return !bus->client.find(kAgent, "INFO"); }));
        } else {
            const auto ended = bus->nextOf(from, kAgent, kExecute, [&](const Event &e) {
                return e.kind == "update" && e.state != VELNOR_STATE_BUSY;
            });
            ASSERT_TRUE(ended);
            EXPECT_FALSE(ended->on(scriptProperty(id)));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count();
        RecordProperty(std::string("stop_seconds_") + std::to_string(int(how)), std::to_string(seconds));
        if (how == Delete) {
            EXPECT_FALSE(bus->client.find(kAgent, scriptProperty(id)));
        }
    }
}

// waitFor gives false when no update in that state comes within its time-out; onChange functions are called while
// the script sleeps, with the device, property and state, and may read the new value.
TEST_F(ScriptingAgent, WaitForTimesOutAndOnChangeIsCalledWhileSleeping)
{
    ASSERT_NO_FATAL_FAILURE(attachDevice());
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(
            addAs(1, "listen",
                  "velnor.log('waited ' + velnor.waitFor('Script Test Device', 'NUMBERS', 'Ok', 0.2));\n"
                  "velnor.onChange('Script Test Device', 'NUMBERS', function (d, p, s) {\n"
                  "    if (s === 'Ok') velnor.log('changed ' + d + ' ' + p + ' ' + velnor.value(d, p, 'A'));\n"
                  "});\n"
                  "velnor.log('listening');\n"
                  "velnor.sleep(60);\n"));
    const size_t from = bus->mark();
    switchOn(kExecute, 1);
    ASSERT_TRUE(bus->message(from, "listening"));
    EXPECT_TRUE(bus->message(from, "waited false"));
    ASSERT_EQ(bustest::changeNumber(bus->client.record(), kDevice, "NUMBERS", "A", 17), VELNOR_OK);
    EXPECT_TRUE(bus->message(from, "changed Script Test Device NUMBERS 17"));
    switchOn(kAbort, 1);
    const auto ended = bus->nextOf(from, kAgent, kExecute,
                                   [](const Event &e) { return e.kind == "update" && e.state != VELNOR_STATE_BUSY; });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, VELNOR_STATE_OK) << ended->message;
}

// Scripts, names, texts and flags survive an unload and a load; ids are never given twice; an on-load script runs
// after the load and an on-unload script runs at the unload.
TEST_F(ScriptingAgent, ScriptsAndFlagsSurviveAReloadAndTheFlaggedScriptsRun)
{
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(addAs(1, "at load", "velnor.log('ran at load');"));
    ASSERT_NO_FATAL_FAILURE(addAs(2, "gone", "velnor.log('never');"));
    ASSERT_NO_FATAL_FAILURE(addAs(3, "at unload", "velnor.sleep(0.2);\nvelnor.log('ran at unload');"));
    size_t from = bus->mark();
    switchOn(kOnLoad, 1);
    ASSERT_TRUE(bus->nextOf(from, kAgent, kOnLoad, [](const Event &e) { return e.on(scriptProperty(1)); }));
    switchOn(kOnUnload, 3);
    ASSERT_TRUE(bus->nextOf(from, kAgent, kOnUnload, [](const Event &e) { return e.on(scriptProperty(3)); }));
    switchOn(kDelete, 2);
    ASSERT_TRUE(bus->client.waitFor([&] { return !bus->client.find(kAgent, scriptProperty(2)); }));

    struct stat info
    {
    };
    ASSERT_EQ(::stat((folder() + "/scripts.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    from = bus->mark();
    ASSERT_NO_FATAL_FAILURE(unload());
    EXPECT_TRUE(bus->message(from, "ran at unload"));
    EXPECT_FALSE(bus->message(from, "ran at load", 0ms));

    from = bus->mark();
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_TRUE(definedSinceLoad(scriptProperty(1)));
    ASSERT_TRUE(definedSinceLoad(scriptProperty(3)));
    EXPECT_EQ(bus->client.text(kAgent, scriptProperty(1), "NAME"), "at load");
    EXPECT_EQ(bus->client.text(kAgent, scriptProperty(3), "SCRIPT"),
              "velnor.sleep(0.2);\nvelnor.log('ran at unload');");
    EXPECT_FALSE(bus->client.find(kAgent, scriptProperty(2)));
    EXPECT_TRUE(bus->client.sw(kAgent, kOnLoad, scriptProperty(1)));
    EXPECT_TRUE(bus->client.sw(kAgent, kOnUnload, scriptProperty(3)));
    EXPECT_FALSE(bus->client.sw(kAgent, kOnLoad, scriptProperty(3)));
    EXPECT_TRUE(bus->message(from, "ran at load"));
    ASSERT_NO_FATAL_FAILURE(addAs(4, "next", ""));
    EXPECT_FALSE(bus->client.find(kAgent, scriptProperty(2)));
}

// A scripts.json that does not parse, or holds scripts in the wrong form, is kept aside with its bytes and the
// agent starts without scripts, says so, and takes new ones. Files kept aside within one second do not replace one
// another.
TEST_F(ScriptingAgent, ADamagedScriptsFileIsKeptAsideAndTheAgentStartsEmpty)
{
    const std::string damaged[] = {
            "{\"scripts\": [", // cut off
            "[1, 2, 3]",
            "{\"scripts\": [{\"id\": 1, \"name\": \"a\", \"script\": \"\"}, {\"id\": 1, \"name\": \"b\", \"script\": "
            "\"\"}]}",
            "{\"scripts\": [{\"id\": \"one\", \"name\": \"a\", \"script\": \"\"}]}",
    };
    std::vector<std::string> keptBefore;
    for (const std::string &bytes : damaged) {
        SCOPED_TRACE(bytes);
        std::filesystem::create_directories(folder());
        std::filesystem::remove(folder() + "/scripts.json");
        std::ofstream(folder() + "/scripts.json") << bytes;
        const size_t from = bus->mark();
        ASSERT_NO_FATAL_FAILURE(load());
        const auto said = bus->message(from, "kept as");
        ASSERT_TRUE(said);
        EXPECT_NE(said->message.find("starting without scripts"), std::string::npos) << said->message;
        EXPECT_FALSE(bus->client.find(kAgent, scriptProperty(1)));
        std::vector<std::string> aside;
        for (const auto &entry : std::filesystem::directory_iterator(folder()))
            if (entry.path().filename().string().rfind("scripts.json.", 0) == 0 &&
                std::find(keptBefore.begin(), keptBefore.end(), entry.path().string()) == keptBefore.end())
                aside.push_back(entry.path().string());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(bustest::readFile(aside[0]), bytes);
        keptBefore.push_back(aside[0]);
        ASSERT_NO_FATAL_FAILURE(addAs(1, "fresh", "velnor.log(1);"));
        ASSERT_NO_FATAL_FAILURE(unload());
        ASSERT_TRUE(bus->client.waitFor([&] { return !bus->client.find(kAgent, "INFO"); }));
    }
    for (size_t i = 0; i < keptBefore.size(); ++i)
        EXPECT_EQ(bustest::readFile(keptBefore[i]), damaged[i]);
}

// Texts over 1 MB and names over 127 bytes are refused with ALERT and a message, nothing stored; at the limits
// they are taken.
TEST_F(ScriptingAgent, OverLongTextsAndNamesAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(load());
    struct Case
    {
        size_t nameBytes, textBytes;
        bool taken;
    } cases[] = {
            {127, 16, true},
            {128, 16, false},
            {10, 1024 * 1024, true},
            {10, 2 * 1024 * 1024, false},
    };
    int scripts = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nameBytes) + " / " + std::to_string(c.textBytes));
        const std::string name(c.nameBytes, 'n');
        std::string text(c.textBytes, ' ');
        text.replace(0, 2, "//");
        const auto answer = add(name, text);
        ASSERT_TRUE(answer);
        if (c.taken) {
            ++scripts;
            EXPECT_EQ(answer->state, VELNOR_STATE_OK) << answer->message;
            ASSERT_TRUE(bus->client.waitFor([&] { return bus->client.find(kAgent, scriptProperty(scripts)); }));
            EXPECT_EQ(bus->client.text(kAgent, scriptProperty(scripts), "SCRIPT").size(), c.textBytes);
        } else {
            EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
            EXPECT_NE(answer->message.find("at most"), std::string::npos) << answer->message;
            EXPECT_FALSE(bus->client.find(kAgent, scriptProperty(scripts + 1)));
        }
    }
    // A stored script's text is limited alike.
    const size_t from = bus->mark();
    writeTexts(scriptProperty(1), {{"SCRIPT", std::string(2 * 1024 * 1024, ' ')}});
    const auto refused = bus->nextOf(from, kAgent, scriptProperty(1), answered);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, VELNOR_STATE_ALERT);
    EXPECT_EQ(refused->texts.at("SCRIPT").size(), 16u);
}

// 10,000 messages logged in a loop reach the bus at no more than 50 a second, with one note that the rest was
// dropped; the script measures how long it logged, so the bound holds however slow the machine.
TEST_F(ScriptingAgent, AFloodOfLogsIsLimitedToFiftyMessagesASecond)
{
    ASSERT_NO_FATAL_FAILURE(attachDevice());
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(
            addAs(1, "flood",
                  "var start = Date.now();\n"
                  "for (var i = 0; i < 10000; ++i) console.log('tick ' + i);\n"
                  "velnor.setTexts('Script Test Device', 'TEXTS', {NAME: String(Date.now() - start)});\n"));
    const size_t from = bus->mark();
    const auto ended = run(1, 60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, VELNOR_STATE_OK) << ended->message;
    // The write leaves through the agent's FIFO, beside the run's end: waited for, it holds the milliseconds.
    std::string elapsed;
    ASSERT_TRUE(bus->client.waitFor([&] {
        elapsed = bus->client.text(kDevice, "TEXTS", "NAME");
        return !elapsed.empty() && elapsed.find_first_not_of("0123456789") == std::string::npos;
    })) << elapsed;
    const double seconds = std::stod(elapsed) / 1000.0;
    size_t ticks = 0, notes = 0;
    for (const Event &e : bus->since(from, kAgent))
        if (e.kind == "message") {
            ticks += e.message.rfind("tick ", 0) == 0;
            notes += e.message.find("the excess is dropped") != std::string::npos;
        }
    EXPECT_GE(ticks, 1u);
    EXPECT_LE(double(ticks), 50.0 * (seconds + 1.0)) << "over " << seconds << " s";
    EXPECT_EQ(notes, 1u);
}

// With a master token set, a raw TCP client without it can neither add a script nor run one; the local client
// can, and its run is the only one the device sees.
TEST_F(ScriptingAgent, WithAMasterTokenARemoteClientWithoutItCannotAddOrRunScripts)
{
    ASSERT_NO_FATAL_FAILURE(attachDevice());
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(addAs(1, "set A", "velnor.setNumbers('Script Test Device', 'NUMBERS', {A: 7});"));
    bustest::LocalServer server;
    ASSERT_GT(server.port(), 0);
    velnor_set_master_token(0xab);
    {
        bustest::RawClient intruder(server.port());
        ASSERT_TRUE(intruder.send(
                "<getProperties version='1.7'/>"
                "<newTextVector device='Scripting Agent' name='AGENT_SCRIPTING_ADD_SCRIPT'>"
                "<oneText name='NAME'>intruder</oneText><oneText name='SCRIPT'>velnor.setNumbers('Script Test "
                "Device', 'NUMBERS', {A: 99});</oneText></newTextVector>"
                "<newSwitchVector device='Scripting Agent' name='AGENT_SCRIPTING_EXECUTE_SCRIPT'>"
                "<oneSwitch name='AGENT_SCRIPTING_SCRIPT_1'>On</oneSwitch></newSwitchVector>"
                "<pingRequest uid='after'/>"));
        ASSERT_TRUE(intruder.readUntil("pingReply"));
    }
    // Behind the intruder's writes, the local client's own, which the agent answers in order.
    ASSERT_NO_FATAL_FAILURE(addAs(2, "mine", ""));
    EXPECT_FALSE(bus->client.find(kAgent, scriptProperty(3)));
    EXPECT_EQ(device->changes(), 0) << device->lastChange();
    const auto ended = run(1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, VELNOR_STATE_OK);
    EXPECT_TRUE(bus->client.waitFor([&] { return device->changes() > 0; }));
    EXPECT_EQ(device->lastChange().find("99"), std::string::npos) << device->lastChange();
}

// The agent in velnor-host, a process with no QCoreApplication of its own, reached over 127.0.0.1: a script added
// from this process runs there, logs, and fails with its line like a local one.
TEST_F(ScriptingAgent, TheAgentRunsScriptsInVelnorHost)
{
    bustest::Host host({"--module", kModule}, {"VELNOR_CACHE_BASE=" + base + "/host"});
    ASSERT_GT(host.port(), 0) << "velnor-host did not start";
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &entry), VELNOR_OK);
    const std::string remote = std::string(kAgent) + " @ 127.0.0.1:" + std::to_string(host.port());
    ASSERT_TRUE(bus->client.waitFor("define", remote, kOnUnload));

    size_t from = bus->mark();
    const char *names[] = {"NAME", "SCRIPT"};
    const char *values[] = {"remote", "velnor.log('hello from the host');\nvar a;\na.b = 1;"};
    velnor_change_text_property(bus->client.record(), remote.c_str(), kAdd, 2, names, values);
    ASSERT_TRUE(bus->client.waitFor("define", remote, scriptProperty(1)));
    EXPECT_EQ(std::string(bus->client.find(remote, scriptProperty(1))->label), "remote");

    from = bus->mark();
    const std::string item = scriptProperty(1);
    const char *itemName = item.c_str();
    const bool on = true;
    velnor_change_switch_property(bus->client.record(), remote.c_str(), kExecute, 1, &itemName, &on);
    EXPECT_TRUE(bus->message(from, "hello from the host"));
    const auto ended = bus->nextOf(from, remote, kExecute,
                                   [](const Event &e) { return e.kind == "update" && e.state != VELNOR_STATE_BUSY; });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, VELNOR_STATE_ALERT);
    EXPECT_EQ(ended->message.rfind("'remote' failed: TypeError: ", 0), 0u) << ended->message;
    EXPECT_NE(ended->message.find("(line 3)"), std::string::npos) << ended->message;
    velnor_disconnect_server(entry);
}

// A script that is running is not started again by another execute; abort ends it.
TEST_F(ScriptingAgent, ARunningScriptIsNotStartedTwice)
{
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(addAs(1, "long", "velnor.log('started');\nvelnor.sleep(60);"));
    const size_t from = bus->mark();
    switchOn(kExecute, 1);
    ASSERT_TRUE(bus->message(from, "started"));
    const size_t again = bus->mark();
    switchOn(kExecute, 1);
    const auto answer = bus->nextOf(again, kAgent, kExecute, [](const Event &e) { return e.kind == "update"; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->state, VELNOR_STATE_BUSY);
    EXPECT_TRUE(answer->on(scriptProperty(1)));
    switchOn(kAbort, 1);
    ASSERT_TRUE(bus->nextOf(from, kAgent, kExecute,
                            [](const Event &e) { return e.kind == "update" && e.state != VELNOR_STATE_BUSY; }));
    size_t starts = 0;
    for (const Event &e : bus->since(from, kAgent))
        starts += e.kind == "message" && e.message == "started";
    EXPECT_EQ(starts, 1u);
}

namespace scripttest {

int threadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

} // namespace scripttest

// An on-unload script that never ends is cut off, a script still sleeping is stopped, and the unload finishes,
// giving back every thread and descriptor the agent and its runs took; the agent loads again afterwards with its
// scripts.
TEST_F(ScriptingAgent, AnUnloadFinishesThoughAnOnUnloadScriptNeverEnds)
{
    // One load and unload first, so that what the process keeps once (its QCoreApplication, Qt's own state) is
    // not counted as the agent's.
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(unload());
    ASSERT_TRUE(bus->client.waitFor([&] { return !bus->client.find(kAgent, "INFO"); }));
    const int threadsBefore = threadCount();
    const int fdsBefore = bustest::openFileDescriptors();
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(addAs(1, "sleeper", "velnor.log('sleeping');\nvelnor.sleep(600);"));
    ASSERT_NO_FATAL_FAILURE(addAs(2, "endless", "velnor.log('unloading');\nwhile (true) {}"));
    size_t from = bus->mark();
    switchOn(kOnUnload, 2);
    ASSERT_TRUE(bus->nextOf(from, kAgent, kOnUnload, [](const Event &e) { return e.on(scriptProperty(2)); }));
    switchOn(kExecute, 1);
    ASSERT_TRUE(bus->message(from, "sleeping"));
    from = bus->mark();
    EXPECT_TRUE(bustest::returnsWithin([this] { unload(); }));
    EXPECT_TRUE(bus->message(from, "unloading", 0ms));
    EXPECT_TRUE(bus->client.waitFor([&] { return !bus->client.find(kAgent, "INFO"); }));
    EXPECT_TRUE(bustest::waitUntil([&] { return threadCount() == threadsBefore; }))
            << threadCount() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(bustest::openFileDescriptors(), fdsBefore);
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_TRUE(definedSinceLoad(scriptProperty(2)));
}

namespace scripttest {

// The code block of the module's README that begins with `// <title>`.
std::string readmeExample(const std::string &title)
{
    const std::string readme =
            bustest::readFile(std::string(VELNOR_SOURCE_DIR) + "/modules/agents/scripting/README.md");
    const std::string head = "```js\n// " + title + "\n";
    const size_t start = readme.find(head);
    if (start == std::string::npos)
        return {};
    const size_t body = start + 6; // after "```js\n"
    const size_t end = readme.find("```", body);
    return end == std::string::npos ? std::string() : readme.substr(body, end - body);
}

} // namespace scripttest

class ScriptingAgentExamples : public ScriptingAgent
{
protected:
    void TearDown() override
    {
        if (agent)
            velnor_remove_driver(agent);
        agent = nullptr;
        for (velnor_driver_entry *entry : simulators)
            velnor_remove_driver(entry);
        simulators.clear();
        ScriptingAgent::TearDown();
    }

    void loadSimulator(const char *module)
    {
        velnor_driver_entry *entry = nullptr;
        ASSERT_EQ(velnor_load_driver(module, true, &entry), VELNOR_OK) << module;
        simulators.push_back(entry);
    }

    // Connects `device` and waits until `ready` is defined.
    void connect(const char *device, const char *ready)
    {
        ASSERT_TRUE(bus->client.waitFor("define", device, "CONNECTION"));
        const char *item = "CONNECTED";
        const bool on = true;
        velnor_change_switch_property(bus->client.record(), device, "CONNECTION", 1, &item, &on);
        ASSERT_TRUE(bus->client.waitFor("define", device, ready)) << device;
    }

    // Holds the weather station's readings at `values`, reported every 20 ms.
    void holdWeather(const std::vector<std::pair<const char *, double>> &values)
    {
        std::vector<const char *> names;
        std::vector<double> numbers;
        for (const auto &[name, value] : values) {
            names.push_back(name);
            numbers.push_back(value);
        }
        ASSERT_EQ(bustest::changeNumbers(bus->client.record(), kStation, "SIMULATOR_WEATHER", names, numbers),
                  VELNOR_OK);
    }

    static constexpr const char *kStation = "Weather Station Simulator";
    std::vector<velnor_driver_entry *> simulators;
};

// The dew heater example of the README: heaters full on when the air is within 2 °C of its dew point, off when it
// is far from it, following the station's updates.
TEST_F(ScriptingAgentExamples, TheDewHeaterExampleFollowsTheWeather)
{
    const std::string text = readmeExample("Dew heaters by the weather");
    ASSERT_FALSE(text.empty());
    constexpr const char *kHeater = "Dew Heater Simulator";
    ASSERT_NO_FATAL_FAILURE(loadSimulator("velnor_weather_simulator"));
    ASSERT_NO_FATAL_FAILURE(loadSimulator("velnor_dewheater_simulator"));
    ASSERT_NO_FATAL_FAILURE(connect(kStation, "AUX_WEATHER"));
    ASSERT_NO_FATAL_FAILURE(connect(kHeater, "AUX_HEATER_OUTLET"));
    ASSERT_EQ(bustest::changeNumber(bus->client.record(), kStation, "SIMULATOR_SPEED", "FACTOR", 100), VELNOR_OK);
    ASSERT_NO_FATAL_FAILURE(holdWeather({{"TEMPERATURE", 5}, {"DEW_POINT", 4}}));
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(addAs(1, "dew", text));
    switchOn(kExecute, 1);
    auto heating = [&](double power) {
        return bus->client.waitFor([&] {
            return bus->client.number(kHeater, "AUX_HEATER_OUTLET", "OUTLET_1") == power &&
                   bus->client.number(kHeater, "AUX_HEATER_OUTLET", "OUTLET_2") == power;
        });
    };
    EXPECT_TRUE(heating(100));
    ASSERT_NO_FATAL_FAILURE(holdWeather({{"TEMPERATURE", 12}, {"DEW_POINT", 4}}));
    EXPECT_TRUE(heating(0));
    ASSERT_NO_FATAL_FAILURE(holdWeather({{"TEMPERATURE", 7}, {"DEW_POINT", 4}}));
    EXPECT_TRUE(heating(50));
    EXPECT_EQ(bus->client.number(kHeater, "AUX_HEATER_OUTLET", "OUTLET_3"), 0);
}

// The park example of the README: nothing happens while the sky is dark; once it brightens the mount parks and the
// run ends OK.
TEST_F(ScriptingAgentExamples, TheParkExampleParksTheMountAtDawn)
{
    const std::string text = readmeExample("Park at dawn");
    ASSERT_FALSE(text.empty());
    constexpr const char *kMount = "Mount Simulator";
    ASSERT_NO_FATAL_FAILURE(loadSimulator("velnor_weather_simulator"));
    ASSERT_NO_FATAL_FAILURE(loadSimulator("velnor_mount_simulator"));
    ASSERT_NO_FATAL_FAILURE(connect(kStation, "AUX_WEATHER"));
    ASSERT_NO_FATAL_FAILURE(connect(kMount, "MOUNT_PARK"));
    ASSERT_EQ(bustest::changeNumber(bus->client.record(), kStation, "SIMULATOR_SPEED", "FACTOR", 100), VELNOR_OK);
    ASSERT_EQ(bustest::changeNumber(bus->client.record(), kMount, "SIMULATOR_SPEED", "FACTOR", 100), VELNOR_OK);
    ASSERT_NO_FATAL_FAILURE(holdWeather({{"SKY_QUALITY", 21}}));
    const char *unpark = "UNPARKED";
    const bool on = true;
    velnor_change_switch_property(bus->client.record(), kMount, "MOUNT_PARK", 1, &unpark, &on);
    ASSERT_TRUE(bus->client.waitFor([&] {
        return bus->client.sw(kMount, "MOUNT_PARK", "UNPARKED") &&
               bus->client.state(kMount, "MOUNT_PARK") == VELNOR_STATE_OK;
    }));
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_NO_FATAL_FAILURE(addAs(1, "dawn", text));
    const size_t from = bus->mark();
    switchOn(kExecute, 1);
    ASSERT_TRUE(bus->nextOf(from, kAgent, kExecute, [](const Event &e) { return e.on(scriptProperty(1)); }));
    // A dark sky for a while: several readings pass and the mount stays unparked.
    const size_t dark = bus->mark();
    ASSERT_TRUE(bus->client.waitFor([&] { return bus->since(dark, kStation, "AUX_WEATHER").size() >= 5; }));
    EXPECT_TRUE(bus->client.sw(kMount, "MOUNT_PARK", "UNPARKED"));
    EXPECT_FALSE(bus->message(from, "Dawn", 0ms));

    ASSERT_NO_FATAL_FAILURE(holdWeather({{"SKY_QUALITY", 15}}));
    const auto ended = bus->nextOf(
            from, kAgent, kExecute, [](const Event &e) { return e.kind == "update" && !e.on(scriptProperty(1)); }, 60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, VELNOR_STATE_OK) << ended->message;
    EXPECT_TRUE(bus->message(from, "Mount Simulator is parked", 0ms));
    EXPECT_TRUE(bus->client.sw(kMount, "MOUNT_PARK", "PARKED"));
}

// With 1,000 scripts stored, another is refused with ALERT and a message, and nothing is stored; a delete makes
// room again, and the new script takes the next id, not the freed one.
TEST_F(ScriptingAgent, AThousandScriptsAreTheMost)
{
    std::filesystem::create_directories(folder());
    {
        std::ofstream file(folder() + "/scripts.json");
        file << "{\"version\": 1, \"nextId\": 1001, \"scripts\": [";
        for (int id = 1; id <= 1000; ++id)
            file << (id > 1 ? "," : "") << "{\"id\": " << id << ", \"name\": \"s" << id
                 << "\", \"script\": \"velnor.log(" << id << ");\"}";
        file << "]}";
    }
    ASSERT_NO_FATAL_FAILURE(load());
    ASSERT_TRUE(definedSinceLoad(scriptProperty(1000)));
    EXPECT_EQ(bus->client.itemCount(kAgent, kExecute), 1000);

    const auto refused = add("one too many", "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, VELNOR_STATE_ALERT);
    EXPECT_NE(refused->message.find("1000 scripts"), std::string::npos) << refused->message;
    EXPECT_FALSE(bus->client.find(kAgent, scriptProperty(1001)));
    EXPECT_EQ(bustest::readFile(folder() + "/scripts.json").find("one too many"), std::string::npos);

    switchOn(kDelete, 7);
    ASSERT_TRUE(bus->client.waitFor([&] { return !bus->client.find(kAgent, scriptProperty(7)); }));
    ASSERT_NO_FATAL_FAILURE(addAs(1001, "room again", ""));
    EXPECT_FALSE(bus->client.find(kAgent, scriptProperty(7)));
}

// What an onChange function throws ends the run from the sleep it was called in: an Error with the line it was made
// on, a plain value as it is.
TEST_F(ScriptingAgent, WhatAnOnChangeFunctionThrowsEndsTheRun)
{
    ASSERT_NO_FATAL_FAILURE(attachDevice());
    ASSERT_NO_FATAL_FAILURE(load());
    struct Case
    {
        const char *thrown, *message;
    } cases[] = {
            {"new Error('too warm')", "failed: Error: too warm (line 2)"},
            {"'plain words'", "failed: plain words"},
    };
    int id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.thrown);
        ++id;
        ASSERT_NO_FATAL_FAILURE(addAs(id, "listener",
                                      "velnor.onChange('Script Test Device', 'NUMBERS', function () {\n"
                                      "    throw " +
                                              std::string(c.thrown) +
                                              ";\n"
                                              "});\n"
                                              "velnor.log('listening');\n"
                                              "velnor.sleep(60);\n"));
        const size_t from = bus->mark();
        switchOn(kExecute, id);
        ASSERT_TRUE(bus->message(from, "listening"));
        ASSERT_EQ(bustest::changeNumber(bus->client.record(), kDevice, "NUMBERS", "A", 10 + id), VELNOR_OK);
        const auto ended = bus->nextOf(from, kAgent, kExecute, [](const Event &e) {
            return e.kind == "update" && e.state != VELNOR_STATE_BUSY;
        });
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->state, VELNOR_STATE_ALERT);
        EXPECT_EQ(ended->message, "'listener' " + std::string(c.message));
    }
}

namespace scripttest {

constexpr const char *kImager = "Imager Agent";
constexpr const char *kLocalMode = "CCD_LOCAL_MODE";

// A write of the raw client naming the master token the test sets, or none.
std::string tokenAttribute(bool token)
{
    return token ? " token='00000000000000ab'" : "";
}

std::string escapedXml(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '<'    ? std::string("&lt;")
               : c == '&'  ? std::string("&amp;")
               : c == '\'' ? "&apos;"
                           : std::string(1, c);
    return out;
}

} // namespace scripttest

// The imager chooses its storage folder only for a local client. A script that writes it acts with the rights of the
// client that started the run: a local client's run chooses the folder; a remote client's run is refused as that
// client is, with the master token or without; and a script a remote client set to run on load is refused at the
// next load, when no client starts it.
TEST_F(ScriptingAgent, ARunActsWithTheRightsOfTheClientThatStartedIt)
{
    velnor_driver_entry *imager = nullptr;
    ASSERT_EQ(velnor_load_driver("velnor_agent_imager", true, &imager), VELNOR_OK);
    ASSERT_TRUE(bus->client.waitFor("define", kImager, kLocalMode));
    ASSERT_NO_FATAL_FAILURE(load());
    bustest::LocalServer server;
    ASSERT_GT(server.port(), 0);
    const std::string defaultDir = bus->client.text(kImager, kLocalMode, "DIR");
    ASSERT_FALSE(defaultDir.empty());

    struct Case
    {
        const char *who;
        bool remote, token, onLoad;
        bool chosen;
    } cases[] = {
            {"local", false, false, false, true},
            {"remote", true, false, false, false},
            {"token holder", true, true, false, false},
            {"remote on load", true, false, true, false},
    };
    int id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        ++id;
        velnor_set_master_token(c.token ? 0xab : 0);
        const std::string dir = base + "/chosen-" + std::to_string(id);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const std::string text = "velnor.setTexts('Imager Agent', 'CCD_LOCAL_MODE', {DIR: '" + dir + "'});";
        const std::string item = scriptProperty(id);
        size_t from = bus->mark();
        if (!c.remote) {
            ASSERT_NO_FATAL_FAILURE(addAs(id, c.who, text));
            switchOn(kExecute, id);
        } else {
            bustest::RawClient client(server.port());
            std::string xml = "<newTextVector device='Scripting Agent' name='AGENT_SCRIPTING_ADD_SCRIPT'" +
                              tokenAttribute(c.token) + "><oneText name='NAME'>" + c.who +
                              "</oneText><oneText name='SCRIPT'>" + escapedXml(text) + "</oneText></newTextVector>";
            xml += std::string("<newSwitchVector device='Scripting Agent' name='") + (c.onLoad ? kOnLoad : kExecute) +
                   "'" + tokenAttribute(c.token) + "><oneSwitch name='" + item +
                   "'>On</oneSwitch></newSwitchVector><pingRequest uid='after'/>";
            ASSERT_TRUE(client.send(xml));
            ASSERT_TRUE(client.readUntil("pingReply"));
            ASSERT_TRUE(bus->client.waitFor([&] { return bus->client.find(kAgent, item); }));
        }
        if (c.onLoad) {
            ASSERT_TRUE(bus->nextOf(from, kAgent, kOnLoad, [&](const Event &e) { return e.on(item); }));
            ASSERT_NO_FATAL_FAILURE(unload());
            from = bus->mark();
            ASSERT_NO_FATAL_FAILURE(load());
        }
        const auto answer = bus->nextOf(
                from, kImager, kLocalMode, [](const Event &e) { return e.kind == "update"; }, 30s);
        ASSERT_TRUE(answer);
        if (c.chosen) {
            EXPECT_EQ(answer->state, VELNOR_STATE_OK) << answer->message;
            EXPECT_EQ(answer->texts.at("DIR"), dir);
            // Back to the default folder for the cases that follow.
            writeTextsTo(kImager, kLocalMode, {{"DIR", defaultDir}});
            ASSERT_TRUE(
                    bus->client.waitFor([&] { return bus->client.text(kImager, kLocalMode, "DIR") == defaultDir; }));
        } else {
            EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
            EXPECT_NE(answer->message.find("chosen by a local client only"), std::string::npos) << answer->message;
            EXPECT_EQ(answer->texts.at("DIR"), defaultDir);
        }
        // Stopped before the next case: the flag set from afar would run it again at the next load.
        if (c.onLoad) {
            const size_t off = bus->mark();
            switchOff(kOnLoad, id);
            ASSERT_TRUE(bus->nextOf(off, kAgent, kOnLoad, [&](const Event &e) { return !e.on(item); }));
        }
    }
    velnor_remove_driver(imager);
}

// A run that holds more than its bound (the agent's setting, 32 MiB here) ends in ALERT saying so; the constructors
// whose memory the bound cannot see are not there; the functions a run keeps are counted; a run within the bound
// ends as usual, also one that puts as many values on the engine's stack as its bound lets it make.
TEST_F(ScriptingAgent, ARunPastItsMemoryBoundEndsWithTheReason)
{
    std::filesystem::create_directories(folder());
    std::ofstream(folder() + "/config.json") << "{\"runMemoryMiB\": 32}\n";
    ASSERT_NO_FATAL_FAILURE(load());
    struct Case
    {
        const char *name, *text, *failure; // failure "": ends OK
    } cases[] = {
            {"arrays",
             "var keep = [];\n"
             "for (var i = 0; i < 256; ++i) {\n"
             "    var a = new Array(131072);\n"
             "    for (var j = 0; j < a.length; ++j) a[j] = j + 0.5;\n"
             "    keep.push(a);\n"
             "}",
             "failed: out of memory: a run may hold at most 32 MiB (the agent's setting \"runMemoryMiB\")"},
            {"strings",
             "var s = 'x', keep = [];\n"
             "for (var i = 0; i < 20; ++i) s = s + s;\n"
             "for (var i = 0; i < 128; ++i) keep.push((s + i).toUpperCase());",
             "failed: out of memory: a run may hold at most 32 MiB"},
            {"buffers", "var b = new ArrayBuffer(1 << 20);", "failed: ReferenceError: ArrayBuffer is not defined"},
            {"typed arrays", "var b = new Float64Array(1 << 20);",
             "failed: ReferenceError: Float64Array is not defined"},
            {"tables", "var m = new Map();", "failed: ReferenceError: Map is not defined"},
            {"handlers", "for (var i = 0; i < 2000; ++i) velnor.onChange('d', 'p', function () {});",
             "failed: RangeError: velnor.onChange: a run has at most 1000 functions"},
            {"within", "var keep = [];\nfor (var i = 0; i < 8; ++i) keep.push(new Array(65536).fill(i));", ""},
            // Values by the hundred thousand on the engine's own stack, which must not overflow it.
            {"spread",
             "var a = [];\nfor (var i = 0; i < 700000; ++i) a.push(i);\n"
             "if (Math.max(...a) !== 699999) throw new Error('wrong');",
             ""},
            {"parse",
             "var n = JSON.parse('[' + new Array(700000).fill('1').join(',') + ']').length;\n"
             "if (n !== 700000) throw new Error('wrong');",
             ""},
    };
    int id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(addAs(++id, c.name, c.text));
        const auto ended = run(id, 120s);
        ASSERT_TRUE(ended);
        if (*c.failure) {
            EXPECT_EQ(ended->state, VELNOR_STATE_ALERT);
            EXPECT_NE(ended->message.find(c.failure), std::string::npos) << ended->message;
        } else {
            EXPECT_EQ(ended->state, VELNOR_STATE_OK) << ended->message;
        }
    }
}

// Eight scripts run at once; an execute beyond them is refused with the reason and leaves the others running.
TEST_F(ScriptingAgent, AtMostEightScriptsRunAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(load());
    std::vector<std::string> items;
    for (int id = 1; id <= 9; ++id) {
        ASSERT_NO_FATAL_FAILURE(addAs(id, "sleeper " + std::to_string(id), "velnor.sleep(60);"));
        items.push_back(scriptProperty(id));
    }
    std::vector<const char *> names;
    for (const std::string &item : items)
        names.push_back(item.c_str());
    const std::unique_ptr<bool[]> on(new bool[items.size()]);
    std::fill(on.get(), on.get() + items.size(), true);
    const size_t from = bus->mark();
    velnor_change_switch_property(bus->client.record(), kAgent, kExecute, int(items.size()), names.data(), on.get());
    const auto answer = bus->nextOf(from, kAgent, kExecute, [](const Event &e) { return e.kind == "update"; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->state, VELNOR_STATE_ALERT);
    EXPECT_EQ(answer->message, "Scripting Agent: at most 8 scripts run at once; 'sleeper 9' not started");
    int running = 0;
    for (const std::string &item : items)
        running += answer->on(item);
    EXPECT_EQ(running, 8);
    EXPECT_FALSE(answer->on(scriptProperty(9)));
    const size_t stop = bus->mark();
    const std::unique_ptr<bool[]> all(new bool[items.size()]);
    std::fill(all.get(), all.get() + items.size(), true);
    velnor_change_switch_property(bus->client.record(), kAgent, kAbort, int(items.size()), names.data(), all.get());
    EXPECT_TRUE(bus->nextOf(
            stop, kAgent, kExecute, [](const Event &e) { return e.kind == "update" && e.state != VELNOR_STATE_BUSY; },
            30s));
}

// A message of a run is at most 4096 bytes: a longer one is cut where a character starts and marked.
TEST_F(ScriptingAgent, ALongMessageIsCutWithAMark)
{
    ASSERT_NO_FATAL_FAILURE(load());
    const std::string marker = " [… cut]";
    struct Case
    {
        const char *character; // 1, 2 and 3 bytes in UTF-8
    } cases[] = {{"x"}, {"é"}, {"€"}};
    int id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.character);
        const std::string character = c.character;
        ASSERT_NO_FATAL_FAILURE(addAs(
                ++id, "long", "var s = '" + character + "';\nwhile (s.length < (1 << 20)) s = s + s;\nvelnor.log(s);"));
        const size_t from = bus->mark();
        ASSERT_TRUE(run(id));
        const auto message = bus->message(from, marker);
        ASSERT_TRUE(message);
        EXPECT_LE(message->message.size(), 4096u);
        EXPECT_GT(message->message.size(), 4000u);
        ASSERT_EQ(message->message.compare(message->message.size() - marker.size(), marker.size(), marker), 0);
        const std::string kept = message->message.substr(0, message->message.size() - marker.size());
        EXPECT_EQ(kept.size() % character.size(), 0u);
        for (size_t i = 0; i < kept.size(); i += character.size())
            ASSERT_EQ(kept.compare(i, character.size(), character), 0) << "at byte " << i;
    }
}

// A remote client of this process's server does not see the devices of the servers this process is connected to,
// nor reach them: neither does its run. A local client's run does both. The connected server is a velnor-host with
// the scripting agent, whose scripts the runs try to add to.
TEST_F(ScriptingAgent, ARemoteClientsRunSeesAndReachesOnlyThisProcesssDevices)
{
    bustest::Host host({"--module", kModule}, {"VELNOR_CACHE_BASE=" + base + "/host"});
    ASSERT_GT(host.port(), 0) << "velnor-host did not start";
    velnor_server_entry *entry = nullptr;
    ASSERT_EQ(velnor_connect_server(nullptr, "127.0.0.1", host.port(), &entry), VELNOR_OK);
    const std::string served = std::string(kAgent) + " @ 127.0.0.1:" + std::to_string(host.port());
    ASSERT_TRUE(bus->client.waitFor("define", served, kAdd));
    ASSERT_NO_FATAL_FAILURE(load());
    bustest::LocalServer server;
    ASSERT_GT(server.port(), 0);

    struct Case
    {
        const char *who;
        bool remote;
        const char *seen;
        bool reached;
    } cases[] = {{"local", false, "served 1", true}, {"remote", true, "served 0", false}};
    int id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        ++id;
        const std::string text =
                "var served = velnor.devices().filter(function (d) { return d.indexOf(' @ ') > 0; });\n"
                "velnor.log('served ' + served.length + (velnor.state('" +
                served +
                "', 'AGENT_SCRIPTING_ADD_SCRIPT') === null ? '' : ' read'));\n"
                "velnor.setTexts('" +
                served + "', 'AGENT_SCRIPTING_ADD_SCRIPT', {NAME: 'from " + c.who + "', SCRIPT: ''});";
        const size_t from = bus->mark();
        if (!c.remote) {
            ASSERT_NO_FATAL_FAILURE(addAs(id, c.who, text));
            ASSERT_TRUE(run(id));
        } else {
            bustest::RawClient client(server.port());
            ASSERT_TRUE(client.send("<newTextVector device='Scripting Agent' name='AGENT_SCRIPTING_ADD_SCRIPT'>"
                                    "<oneText name='NAME'>remote</oneText><oneText name='SCRIPT'>" +
                                    escapedXml(text) +
                                    "</oneText></newTextVector>"
                                    "<newSwitchVector device='Scripting Agent' name='AGENT_SCRIPTING_EXECUTE_SCRIPT'>"
                                    "<oneSwitch name='" +
                                    scriptProperty(id) +
                                    "'>On</oneSwitch></newSwitchVector><pingRequest uid='after'/>"));
            ASSERT_TRUE(client.readUntil("pingReply"));
            ASSERT_TRUE(bus->nextOf(from, kAgent, kExecute,
                                    [](const Event &e) { return e.kind == "update" && e.state != VELNOR_STATE_BUSY; }));
        }
        const auto seen = bus->message(from, "served ");
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->message, std::string(c.seen) + (c.remote ? "" : " read"));
        // The host's agent answers a write it took with its new script: waited for, or for its absence behind
        // a later write of this process that it answers.
        const std::string added = scriptProperty(id == 1 ? 1 : 2);
        if (c.reached) {
            EXPECT_TRUE(bus->client.waitFor("define", served, added));
        } else {
            const char *names[] = {"NAME", "SCRIPT"};
            const char *values[] = {"marker", ""};
            const size_t marker = bus->mark();
            velnor_change_text_property(bus->client.record(), served.c_str(), kAdd, 2, names, values);
            ASSERT_TRUE(bus->nextOf(marker, served, kAdd, answered));
            ASSERT_TRUE(bus->client.waitFor("define", served, added));
            EXPECT_EQ(bus->client.text(served, added, "NAME"), "marker");
        }
    }
    velnor_disconnect_server(entry);
}
