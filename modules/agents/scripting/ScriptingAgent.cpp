/*
 * Serves stored scripts as bus properties and turns client writes on them into store changes or
 * script runs. Writes reach the handlers registered in addProperties(), which work on the strand
 * and answer accept or refuse. start() gives a ScriptRun a callback that posts ended() to the
 * strand, where the run is joined and its switch goes off. Bus events go the other way, through
 * tellRuns() into shared_ and the runs' queues, while runWrite() gathers the runs' own writes.
 * prepare() must come before defineProperties(), which reads the loaded store, and stopping()
 * before stopWorkers(), which destroys the runs still left.
 */
#include "modules/agents/scripting/ScriptingAgent.h"

#include "modules/agents/common/AgentConfig.h"
#include "modules/agents/scripting/ScriptCheck.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace velnor::agents::scripting {

using velnor::devices::Property;

namespace {

constexpr const char *kScriptsGroup = "Scripts";
constexpr const char *kMainGroup = "Main";

// The field must have room for VELNOR_VALUE_SIZE bytes; a longer label is cut to one byte less and
// terminated. Going through "%s" keeps a percent sign in a script's name from being read as a
// format.
void setLabel(char *field, const std::string &label)
{
    std::snprintf(field, VELNOR_VALUE_SIZE, "%s", label.c_str());
}

// A missing item reads as empty text, so add() treats a write without a name like one with an
// empty name.
std::string textOf(const Write::Item *item)
{
    return item ? item->text : std::string();
}

std::string bytesText(size_t bytes)
{
    return std::to_string(bytes) + " bytes";
}

} // namespace

namespace {

// The engine keeps the values a call spreads, and those JSON.parse gathers for an array, on a
// stack of its own, which it does not check for them: past its end the process dies. Its size
// (4 MiB unless QV4_JS_MAX_STACK_SIZE says otherwise, read when an engine is made) is raised so
// that every array a run can hold within its memory bound fits, with the bound's slack (a run is
// checked at its allocations): four times the bound, at most 2 GiB. Address space only: the
// pages are used as a run uses them. Set once, before the first engine, unless the process's
// environment chose a size. The hosts put the variable in their environment, empty, before their
// first thread: setting it here then replaces a value in place instead of growing the environment
// under threads that read it (the web engine's among them).
void reserveEngineStack(size_t memoryBytes)
{
    // True for an unset variable and for an empty one, so the hosts' empty placeholder does not
    // count as a choice. Once a size is set here, a later call in the same process leaves it
    // alone.
    if (!qEnvironmentVariableIsEmpty("QV4_JS_MAX_STACK_SIZE"))
        return;
    // 256 MiB gives a stack of 1 GiB; from 512 MiB on, four times the bound would be 2048 MiB or
    // more and the cap of 2047 MiB applies, which keeps the number below 2^31.
    const size_t bytes = std::min<size_t>(memoryBytes * 4, size_t(2047) << 20);
    qputenv("QV4_JS_MAX_STACK_SIZE", QByteArray::number(qulonglong(bytes)));
}

} // namespace

ScriptingAgent::ScriptingAgent()
    : AgentBase({.deviceName = deviceName, .version = version, .dataName = "scripting", .drainSeconds = 0.25})
{}

ScriptingAgent::~ScriptingAgent()
{
    // Called here and not left to the base destructor: by then this class's members are gone and
    // virtual calls no longer reach its overrides, such as stopping().
    shutdown();
}

std::string ScriptingAgent::propertyName(int id)
{
    return scriptPrefix + std::to_string(id);
}

// The inverse of propertyName(): the prefix followed by "42" gives 0 * 10 + 4 = 4, then 4 * 10 + 2
// = 42.
std::optional<int> ScriptingAgent::idOf(const std::string &name)
{
    const std::string prefix = scriptPrefix;
    // The bare prefix carries no id. At most nine digits are taken, so the largest id is 999999999
    // and the sum below cannot overflow an int.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 || name.size() > prefix.size() + 9)
        return std::nullopt;
    int id = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return std::nullopt;
        id = id * 10 + (name[i] - '0');
    }
    // Zero is not an id, so callers can rely on a positive number whenever there is a value.
    return id > 0 ? std::optional<int>(id) : std::nullopt;
}

void ScriptingAgent::prepare()
{
    // The fallback of -1 lies outside the accepted range, so a missing setting fails the first
    // test; contains() then tells it from a wrong value, and only the wrong value is warned about.
    // A setting of 512 becomes 536870912 bytes.
    const double mebibytes = config_->number(ScriptRun::memorySetting, -1);
    if (mebibytes >= 16 && mebibytes <= 1024 * 1024)
        runMemoryBytes_ = size_t(mebibytes * 1024 * 1024);
    else if (config_->contains(ScriptRun::memorySetting))
        memoryWarning_ = std::string("Warning: \"") + ScriptRun::memorySetting +
                         "\" is a number of MiB from 16 on; a run may hold the default 256 MiB";
    // Needs the final runMemoryBytes_, so it follows the reading of the setting, and it must stay
    // ahead of whatever makes an engine.
    reserveEngineStack(runMemoryBytes_);
    ensureCoreApplication();
    wrappedLineOffset();
    store_ = std::make_unique<ScriptStore>(dataFolder());
    // A load problem is only kept here; announce() reports it, and the agent goes on with the
    // scripts the store holds.
    storeProblem_ = store_->load();
}

void ScriptingAgent::defineProperties()
{
    bus_->addListener(this);
    addProperties();
}

void ScriptingAgent::announce(const std::string &settingsWarning)
{
    if (!storeProblem_.isEmpty())
        warn(storeProblem_.toStdString() + "; starting without scripts");
    for (const std::string &text : {settingsWarning, memoryWarning_})
        if (!text.empty())
            warn(text);
}

void ScriptingAgent::started()
{
    // The id is kept so that stopping() can cancel the timer if the agent is shut down within the
    // delay.
    onLoadTimer_ = strand_.postAfter(onLoadDelaySeconds, [this] { runOnLoadScripts(); });
}

// Polls every 10 ms with a short task on the strand, where ended() takes finished runs out of
// runs_. Waiting on the strand itself would keep ended() from running, and the wait could only
// time out.
bool ScriptingAgent::waitForRuns(double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        bool none = true;
        // A false from sync() is taken to mean that the strand has stopped; runs_ is then read
        // directly, as no strand task can change it any more.
        if (!strand_.sync([&] { none = runs_.empty(); }))
            return runs_.empty();
        if (none)
            return true;
        // The clock is checked after the look at runs_, so even a wait of 0 seconds notices that
        // no run is left.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ScriptingAgent::stopping()
{
    // Every run stops first; then the on-unload scripts have the bus for a few seconds.
    strand_.sync([this] {
        // Set on the strand, so each handler sees it either before or after its whole work: from
        // here on add() refuses, and execute() and runOnLoadScripts() start nothing.
        unloading_ = true;
        strand_.cancel(onLoadTimer_);
        strand_.cancel(memoryTimer_);
        // start() sets a timer only when this is 0; without the reset the on-unload runs would go
        // without the memory watch.
        memoryTimer_ = 0;
        for (auto &[id, run] : runs_)
            run->interrupt();
    });
    waitForRuns(0.5);
    strand_.sync([this] {
        if (!device_.attached() || !store_)
            return;
        // A script whose earlier run has not ended within the half second is left out: runs_ holds
        // one run per id, and a second start would replace the run that is still there.
        for (const Script &script : store_->scripts())
            if (script.onUnload && !runs_.count(script.id))
                start(script.id, script.author);
    });
    // The three waits add up to about 0.5 + 5 + 0.25 = 5.75 s at most; runs that outlast them are
    // left to stopWorkers().
    if (!waitForRuns(onUnloadLimitSeconds)) {
        strand_.sync([this] {
            for (auto &[id, run] : runs_)
                run->interrupt();
        });
        waitForRuns(0.25);
    }
}

void ScriptingAgent::stopWorkers()
{
    // A run that did not end in time: its thread still needs the agent until it is joined.
    for (auto &[id, run] : runs_)
        run->interrupt();
    // All runs were interrupted before the first is destroyed, so their threads wind down side by
    // side instead of one after the other.
    runs_.clear();
}

void ScriptingAgent::save()
{
    // A failed save is only warned about: the change stays in memory, and the handler that asked
    // for the save still accepts the write.
    const QString error = store_->save();
    if (!error.isEmpty())
        warn("scripts not saved: " + error.toStdString());
}

// --- properties ------------------------------------------------------------------------------

Property ScriptingAgent::scriptProperty(const Script &script) const
{
    // The name is built from the id alone and so survives a rename; only the label and the "NAME"
    // text follow the script's name.
    const std::string name = propertyName(script.id);
    Property property = Property::texts(deviceName, name.c_str(), kScriptsGroup, script.name.c_str(), VELNOR_PERM_RW,
                                        {{"NAME", "Name", script.name}, {"SCRIPT", "Script", script.text}});
    property.setState(VELNOR_STATE_OK);
    return property;
}

// Builds a list afresh from the store and runs_, with one switch per script named like the
// script's property, so that idOf() works on the items of a write.
Property ScriptingAgent::list(const char *name, const char *label) const
{
    // A std::string, so that the comparisons below look at the characters and not at the addresses
    // of the two names.
    const std::string which = name;
    std::vector<velnor::devices::SwitchItem> items;
    for (const Script &script : store_->scripts()) {
        // The abort and delete lists match no branch below and keep this value: their switches
        // work as buttons and show no state.
        bool on = false;
        if (which == executeList)
            on = runs_.count(script.id) > 0;
        else if (which == onLoadList)
            on = script.onLoad;
        else if (which == onUnloadList)
            on = script.onUnload;
        items.push_back({propertyName(script.id), script.name, on});
    }
    Property property =
            Property::switches(deviceName, name, kMainGroup, label, VELNOR_PERM_RW, VELNOR_RULE_ANY_OF_MANY, items);
    property.setState(which == executeList && !runs_.empty() ? VELNOR_STATE_BUSY : VELNOR_STATE_OK);
    return property;
}

struct ListEntry
{
    const char *name, *label;
};

// redefineLists() and relabel() walk this table, so a list defined in addProperties() must be
// entered here too, with the same label; otherwise it would keep the old scripts and names.
static const ListEntry kLists[] = {
        {ScriptingAgent::executeList, "Execute script"}, {ScriptingAgent::abortList, "Abort script"},
        {ScriptingAgent::deleteList, "Delete script"},   {ScriptingAgent::onLoadList, "Run on load"},
        {ScriptingAgent::onUnloadList, "Run on unload"},
};

void ScriptingAgent::addProperties()
{
    strand_.assertCurrent("ScriptingAgent::addProperties");
    Property add = Property::texts(deviceName, addProperty, kMainGroup, "Add script", VELNOR_PERM_RW,
                                   {{"NAME", "Name", ""}, {"SCRIPT", "Script", ""}});
    add.setState(VELNOR_STATE_OK);
    // Written as this->add because the local property named add hides the method.
    device_.add(std::move(add), [this](Property &p, const Write &w) { return this->add(p, w); });
    device_.add(list(executeList, "Execute script"), [this](Property &p, const Write &w) { return execute(p, w); });
    device_.add(list(abortList, "Abort script"), [this](Property &p, const Write &w) { return abort(p, w); });
    device_.add(list(deleteList, "Delete script"), [this](Property &p, const Write &w) { return remove(p, w); });
    // Both flag lists share one handler; the last argument picks the flag, true for on load and
    // false for on unload.
    device_.add(list(onLoadList, "Run on load"), [this](Property &p, const Write &w) { return flags(p, w, true); });
    device_.add(list(onUnloadList, "Run on unload"),
                [this](Property &p, const Write &w) { return flags(p, w, false); });
    // Covers the scripts loaded from the store; one made later gets its property, with the same
    // handler, in add().
    for (const Script &script : store_->scripts())
        device_.add(scriptProperty(script), [this](Property &p, const Write &w) { return change(p, w); });
}

void ScriptingAgent::redefineLists()
{
    for (const ListEntry &entry : kLists) {
        const Property *old = device_.find(entry.name);
        // Copied before replace() below, after which the old property must not be relied on.
        const velnor_property_state state = old ? old->state() : VELNOR_STATE_OK;
        Property fresh = list(entry.name, entry.label);
        // list() gives a fresh state, and the old one is put back except on an execute list
        // without runs. So an alert left there by a failed run turns to OK when a script is added
        // or removed.
        if (std::string(entry.name) != executeList || !runs_.empty())
            fresh.setState(state);
        device_.replace(std::move(fresh));
    }
}

// A rename leaves the set of items as it is, so labels are changed in place, in the script's own
// property and in its item of each list; values and states stay untouched.
void ScriptingAgent::relabel(const Script &script)
{
    const std::string name = propertyName(script.id);
    if (Property *property = device_.find(name)) {
        setLabel(property->record()->label, script.name);
        device_.redefine(*property);
    }
    for (const ListEntry &entry : kLists)
        if (Property *property = device_.find(entry.name))
            if (velnor_item *item = property->item(name.c_str())) {
                setLabel(item->label, script.name);
                device_.redefine(*property);
            }
}

void ScriptingAgent::updateExecute(const std::string &message)
{
    if (Property *property = device_.find(executeList))
        device_.update(*property, message);
}

// --- writes ----------------------------------------------------------------------------------

namespace {

// Why a name or a text cannot be stored; "" when both fit.
std::string overLimit(const Write::Item *name, const Write::Item *text)
{
    // Sizes count bytes, not characters, and a text of exactly the limit passes. An item the write
    // does not carry is null and is not checked. If both are too long, only the name is reported.
    if (name && name->text.size() > ScriptStore::maxNameBytes)
        return "Scripting Agent: a script name is at most " + bytesText(ScriptStore::maxNameBytes) + " (" +
               bytesText(name->text.size()) + " given)";
    if (text && text->text.size() > ScriptStore::maxTextBytes)
        return "Scripting Agent: a script is at most " + bytesText(ScriptStore::maxTextBytes) + " (" +
               bytesText(text->text.size()) + " given)";
    return {};
}

} // namespace

Answer ScriptingAgent::add(Property &property, const Write &write)
{
    strand_.assertCurrent("ScriptingAgent::add");
    const Write::Item *name = write.item("NAME");
    const Write::Item *text = write.item("SCRIPT");
    if (unloading_)
        return Answer::refuse("Scripting Agent: unloading");
    if (const std::string why = overLimit(name, text); !why.empty())
        return Answer::refuse(why);
    if (store_->scripts().size() >= ScriptStore::maxScripts)
        return Answer::refuse("Scripting Agent: no more than " + std::to_string(ScriptStore::maxScripts) + " scripts");
    std::string chosen = textOf(name);
    if (chosen.empty())
        chosen = defaultName;
    // A reference into the store: nothing below may add or remove scripts while it is in use.
    Script &script = store_->add(chosen, textOf(text));
    // Runs on load and on unload take their rights from the author, not from whoever is connected
    // at that time.
    script.author = rightsOf(write);
    save();
    device_.add(scriptProperty(script), [this](Property &p, const Write &w) { return change(p, w); });
    redefineLists();
    // The fields are emptied so that the property is ready for the next script.
    property.setText("NAME", "");
    property.setText("SCRIPT", "");
    property.setState(VELNOR_STATE_OK);
    // A syntax error does not refuse the write: the script is already stored, and the result of
    // the check goes back as the message of the acceptance.
    return Answer::accept(checkSyntax(script.text));
}

Answer ScriptingAgent::change(Property &property, const Write &write)
{
    strand_.assertCurrent("ScriptingAgent::change");
    // The property's own name carries the id, so this one handler serves the properties of all
    // scripts.
    const auto id = idOf(property.record()->name);
    Script *script = id ? store_->find(*id) : nullptr;
    if (!script)
        return Answer::refuse("Scripting Agent: no such script");
    const Write::Item *name = write.item("NAME");
    const Write::Item *text = write.item("SCRIPT");
    if (const std::string why = overLimit(name, text); !why.empty())
        return Answer::refuse(why);
    std::string message;
    // An item missing from the write leaves its part of the script alone, while a name that is
    // present but empty becomes the default name.
    if (name) {
        const std::string chosen = name->text.empty() ? std::string(defaultName) : name->text;
        property.setText("NAME", chosen);
        if (chosen != script->name) {
            script->name = chosen;
            relabel(*script); // the property defined again with its new label, then updated below
        }
    }
    if (text) {
        script->text = text->text;
        // The author changes only with the text: a rename by another client leaves the script's
        // rights as they were.
        script->author = rightsOf(write);
        property.setText("SCRIPT", script->text);
        message = checkSyntax(script->text);
    }
    save();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept(message);
}

Answer ScriptingAgent::execute(Property &property, const Write &write)
{
    strand_.assertCurrent("ScriptingAgent::execute");
    std::string notStarted;
    // Only switches written as on count; switching one off does not stop its run, which is the
    // task of abort(). Unknown ids and scripts already running are passed over without an error.
    for (const Write::Item &item : write.items)
        if (item.on)
            if (const auto id = idOf(item.name); id && store_->find(*id) && !runs_.count(*id) && !unloading_)
                if (!start(*id, rightsOf(write)))
                    notStarted += (notStarted.empty() ? "'" : ", '") + store_->find(*id)->name + "'";
    // Each switch is set from runs_, not from the write, so one written off while its script runs
    // goes back on.
    for (const Script &script : store_->scripts())
        property.setOn(propertyName(script.id).c_str(), runs_.count(script.id) > 0);
    property.setState(runs_.empty() ? VELNOR_STATE_OK : VELNOR_STATE_BUSY);
    // A refusal does not undo the starts that worked: with seven runs and three more scripts asked
    // for, one starts and the other two are named as not started.
    if (!notStarted.empty())
        return Answer::refuse("Scripting Agent: at most " + std::to_string(maxRuns) + " scripts run at once; " +
                              notStarted + " not started");
    return Answer::accept();
}

Answer ScriptingAgent::abort(Property &property, const Write &write)
{
    strand_.assertCurrent("ScriptingAgent::abort");
    for (const Write::Item &item : write.items)
        if (item.on)
            if (const auto id = idOf(item.name)) {
                auto run = runs_.find(*id);
                // Only asks the run to stop: it stays in runs_, and its execute switch stays on,
                // until ended() has joined it.
                if (run != runs_.end())
                    run->second->interrupt();
            }
    for (const Script &script : store_->scripts())
        property.setOn(propertyName(script.id).c_str(), false);
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer ScriptingAgent::remove(Property &property, const Write &write)
{
    strand_.assertCurrent("ScriptingAgent::remove");
    bool removed = false;
    for (const Write::Item &item : write.items) {
        const auto id = item.on ? idOf(item.name) : std::nullopt;
        // Also covers an id that appears twice in one write: the second time the store no longer
        // has it.
        if (!id || !store_->find(*id))
            continue;
        // A run of it ends on its own time and finds its script gone.
        if (auto run = runs_.find(*id); run != runs_.end())
            run->second->interrupt();
        store_->remove(*id);
        device_.remove(propertyName(*id));
        removed = true;
    }
    // Saved and redefined once after the loop, however many scripts went; a write that removed
    // nothing leaves file and lists alone.
    if (removed) {
        save();
        redefineLists();
    }
    for (const Script &script : store_->scripts())
        property.setOn(propertyName(script.id).c_str(), false);
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

Answer ScriptingAgent::flags(Property &property, const Write &write, bool onLoad)
{
    strand_.assertCurrent("ScriptingAgent::flags");
    // Comes first, so that the loop can compare the property, with the write applied, against the
    // flags in the store. That comparison shows which flags have just been turned on.
    applyWrite(property, write);
    for (Script script : store_->scripts()) {
        // The loop variable is a copy that serves for its id and name; the changes must go through
        // this pointer to reach the store.
        Script *stored = store_->find(script.id);
        const bool on = property.isOn(propertyName(script.id).c_str());
        bool &flag = onLoad ? stored->onLoad : stored->onUnload;
        // Who turns a flag on chooses that the script runs unattended: never with more rights than theirs.
        if (on && !flag)
            stored->author = least(stored->author, rightsOf(write));
        flag = on;
    }
    save();
    property.setState(VELNOR_STATE_OK);
    return Answer::accept();
}

// --- runs ------------------------------------------------------------------------------------

Rights ScriptingAgent::rightsOf(const Write &write)
{
    if (!write.remote)
        return Rights::Local;
    // With a master token set, the library let this remote client's write through only with it;
    // without one, holding it means nothing.
    return velnor_get_master_token() ? Rights::TokenHolder : Rights::Remote;
}

velnor_client *ScriptingAgent::writerFor(Rights rights)
{
    if (rights == Rights::Local)
        return nullptr;
    const uint64_t token = rights == Rights::TokenHolder ? velnor_get_master_token() : 0;
    // The token is the key, so runs with the same rights share a client. Should the master token
    // change, a new entry is made and earlier runs keep the client they were given.
    std::unique_ptr<velnor_client> &writer = writers_[token];
    if (!writer) {
        writer = std::make_unique<velnor_client>();
        std::snprintf(writer->name, sizeof writer->name, "%s for a remote client", deviceName);
        writer->is_remote = true;
        writer->version = VELNOR_VERSION_2_0;
        writer->access_token = token;
    }
    // The map keeps ownership. Each client is a separate heap object, so the pointer stays valid
    // when more clients are added.
    return writer.get();
}

// The caller makes sure that no run of this id exists, since the assignment to runs_ below would
// destroy it.
bool ScriptingAgent::start(int id, Rights rights)
{
    const Script *script = store_->find(id);
    // A missing script is not reported as false: callers read false as the limit being reached and
    // say so to the client.
    if (!script)
        return true;
    if (runs_.size() >= maxRuns)
        return false;
    ScriptRun::Limits limits;
    limits.writer = writerFor(rights);
    limits.memoryBytes = runMemoryBytes_;
    auto run = std::make_unique<ScriptRun>(
            id, script->name, script->text, static_cast<RunHost &>(*this),
            [this, id](ScriptRun::Outcome outcome) {
                // The outcome is handed to the strand because ended() changes runs_ and the
                // device, which belong to it.
                strand_.post([this, id, outcome = std::move(outcome)] { ended(id, outcome); });
            },
            limits);
    // The run may finish before it is entered in runs_ below. That is harmless to the order,
    // because start() occupies the strand and the posted ended() has to wait until it returns.
    run->start();
    runs_[id] = std::move(run);
    // One timer serves all runs; 0 means that none is set.
    if (!memoryTimer_)
        memoryTimer_ = strand_.postAfter(0.1, [this] { watchMemory(); });
    // Only sets the values: runOnLoadScripts() sends them once after its loop, and execute()
    // leaves that to its answer.
    if (Property *property = device_.find(executeList)) {
        property->setOn(propertyName(id).c_str(), true);
        property->setState(VELNOR_STATE_BUSY);
    }
    return true;
}

void ScriptingAgent::ended(int id, const ScriptRun::Outcome &outcome)
{
    strand_.assertCurrent("ScriptingAgent::ended");
    auto found = runs_.find(id);
    if (found == runs_.end())
        return;
    // Taken out of the map first, so that the tests of runs_ below count only the other runs,
    // while the object lives until its thread is joined.
    std::unique_ptr<ScriptRun> run = std::move(found->second);
    runs_.erase(found);
    run->join();
    Property *property = device_.find(executeList);
    if (!property)
        return;
    property->setOn(propertyName(id).c_str(), false);
    // Other runs keep the list busy whatever this outcome was; the last run to end decides between
    // alert and OK. If the first of two fails, its message is still sent, but the list stays busy.
    if (!runs_.empty())
        property->setState(VELNOR_STATE_BUSY);
    else
        property->setState(outcome.kind == ScriptRun::Outcome::Failed ? VELNOR_STATE_ALERT : VELNOR_STATE_OK);
    updateExecute(outcome.message);
}

namespace {

// The process's resident bytes; 0 when they cannot be read.
size_t residentBytes()
{
    std::FILE *file = std::fopen("/proc/self/statm", "re");
    if (!file)
        return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    // The file counts in pages: 25600 resident pages of 4096 bytes are 104857600 bytes, or 100
    // MiB.
    return read == 2 ? size_t(resident) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

} // namespace

void ScriptingAgent::watchMemory()
{
    strand_.assertCurrent("ScriptingAgent::watchMemory");
    // This timer has fired, so its id is spent; clearing it lets the next start() set a new one
    // when the watch ends here for want of runs.
    memoryTimer_ = 0;
    if (runs_.empty())
        return;
    const size_t resident = residentBytes();
    // Growth of up to 8 MiB leaves lastResident_ as it is, so slow growth adds up: from 100 MiB, a
    // look at 105 does nothing and one at 109 pokes the runs and becomes the new base. A fall
    // lowers the base without a poke.
    if (resident > lastResident_ + (size_t(8) << 20) || resident < lastResident_) {
        if (resident > lastResident_)
            for (auto &[id, run] : runs_)
                run->pokeMemory();
        lastResident_ = resident;
    }
    memoryTimer_ = strand_.postAfter(0.1, [this] { watchMemory(); });
}

void ScriptingAgent::runOnLoadScripts()
{
    strand_.assertCurrent("ScriptingAgent::runOnLoadScripts");
    onLoadTimer_ = 0;
    if (unloading_)
        return;
    bool started = false;
    for (const Script &script : store_->scripts())
        if (script.onLoad && !runs_.count(script.id)) {
            if (!start(script.id, script.author)) {
                warn("at most " + std::to_string(maxRuns) + " scripts run at once; '" + script.name +
                     "' did not run on load");
                // Goes on after a refusal, so that each script left out gets its own warning.
                continue;
            }
            started = true;
        }
    if (started)
        updateExecute();
}

void ScriptingAgent::runMessage(const std::string &text)
{
    // The task holds its own copy of the text, since it runs after this call may have returned to
    // the run's thread.
    strand_.post([this, text] { device_.sendMessage(text); });
}

void ScriptingAgent::runWrite(BusView::Request request)
{
    bool first = false;
    {
        std::lock_guard guard(pendingLock_);
        // Only the call that finds the buffer empty hands a task to the FIFO; later ones join the
        // batch that task will take. Three writes made before it runs leave as one batch of three.
        first = pendingWrites_.empty();
        pendingWrites_.push_back(std::move(request));
    }
    // Straight to the FIFO, not through the strand: the strand is busy with the devices' answers
    // to these very writes, and the order of the writes is kept by the one buffer either way.
    if (first)
        bus_->writeGathered([this] {
            std::vector<BusView::Request> writes;
            std::lock_guard guard(pendingLock_);
            // Emptying the buffer under the lock makes the next runWrite() see it empty and hand
            // over a new task, so no write is left waiting without one.
            writes.swap(pendingWrites_);
            return writes;
        });
}

// --- the bus, for the runs -------------------------------------------------------------------

void ScriptingAgent::tellRuns(BusEvent::Kind kind, const DeviceSnapshot &device, const PropertySnapshot &property)
{
    // The shared state is brought up to date before the event goes out, so a run that wakes on it
    // finds the new values. It is kept current without runs too, for those started later.
    if (kind == BusEvent::Delete)
        shared_.remove(property.device, property.name);
    else
        shared_.set(property, device.remote);
    if (runs_.empty())
        return;
    BusEvent event;
    event.kind = kind;
    event.seq = shared_.nextSeq();
    event.device = property.device;
    event.property = property.name;
    event.state = property.state;
    event.served = device.remote;
    // Every run gets the same event with the same sequence number, whichever device it concerns.
    for (auto &[id, run] : runs_)
        run->deliver(event);
}

void ScriptingAgent::propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    strand_.assertCurrent("ScriptingAgent::propertyDefined");
    tellRuns(BusEvent::Define, device, property);
}

void ScriptingAgent::propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                                     const std::string &)
{
    strand_.assertCurrent("ScriptingAgent::propertyUpdated");
    tellRuns(BusEvent::Update, device, property);
}

void ScriptingAgent::propertyDeleted(const DeviceSnapshot &device, const PropertySnapshot &property)
{
    strand_.assertCurrent("ScriptingAgent::propertyDeleted");
    tellRuns(BusEvent::Delete, device, property);
}

} // namespace velnor::agents::scripting
