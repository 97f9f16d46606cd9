/*
 * Runs one script on a thread of its own and keeps the copy of the bus that scripts read. main
 * builds the engine, the memory probe and the host object, calls the script, turns its end into an
 * Outcome and hands that to `finished_`. Other threads reach a run through deliver, interrupt and
 * pokeMemory, which share `lock_` with main and with waitEvents, where the script's thread sleeps
 * until an event, a deadline or an interruption. SharedBus has a lock of its own, separate from
 * the one on a run's queue.
 */
#include "modules/agents/scripting/ScriptRun.h"

#include "modules/agents/scripting/MemoryProbe.h"
#include "modules/agents/scripting/ScriptCheck.h"
#include "modules/agents/scripting/ScriptHost.h"

#include <QCoreApplication>
#include <QJSEngine>

#include <pthread.h>

#include <cstdio>
#include <string_view>

namespace velnor::agents::scripting {

void SharedBus::set(const PropertySnapshot &property, bool served)
{
    // Copied and stripped before the lock is taken, so that readers wait only for the update of
    // the maps.
    PropertySnapshot copy = property;
    for (ItemSnapshot &item : copy.items)
        item.bytes.reset(); // a script never reads BLOB bytes; do not keep frames alive for it
    std::lock_guard guard(lock_);
    if (served)
        served_.insert(copy.device);
    else
        served_.erase(copy.device);
    // std::move is only a cast here: both keys are looked up before the assignment empties `copy`.
    devices_[copy.device][copy.name] = std::move(copy);
}

void SharedBus::remove(const std::string &device, const std::string &property)
{
    std::lock_guard guard(lock_);
    auto found = devices_.find(device);
    if (found == devices_.end())
        return;
    found->second.erase(property);
    if (found->second.empty()) {
        // The served mark goes with the device's last property, and before the entry itself, whose
        // key it is looked up by.
        served_.erase(found->first);
        devices_.erase(found);
    }
}

std::vector<std::string> SharedBus::devices(bool local) const
{
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    for (const auto &[name, properties] : devices_)
        if (!local || !served_.count(name))
            names.push_back(name);
    return names;
}

std::vector<std::string> SharedBus::properties(const std::string &device, bool local) const
{
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    auto found = devices_.find(device);
    if (found != devices_.end() && (!local || !served_.count(device)))
        for (const auto &[name, property] : found->second)
            names.push_back(name);
    return names;
}

// Gives a copy made under the lock, so the caller can read it while set or remove changes the bus.
// A served device looks the same as a missing one to a `local` read.
std::optional<PropertySnapshot> SharedBus::property(const std::string &device, const std::string &property,
                                                    bool local) const
{
    std::lock_guard guard(lock_);
    auto found = devices_.find(device);
    if (found == devices_.end() || (local && served_.count(device)))
        return std::nullopt;
    auto named = found->second.find(property);
    if (named == found->second.end())
        return std::nullopt;
    return named->second;
}

ScriptRun::ScriptRun(int id, std::string name, std::string text, RunHost &host, std::function<void(Outcome)> finished,
                     Limits limits)
    : id_(id)
    , name_(std::move(name))
    , text_(std::move(text))
    , host_(host)
    , finished_(std::move(finished))
    , limits_(limits)
{}

ScriptRun::~ScriptRun()
{
    interrupt();
    join();
}

void ScriptRun::start()
{
    thread_ = std::thread([this] { main(); });
}

void ScriptRun::join()
{
    // Not joinable before start or after an earlier join; a thread that joined itself would wait
    // for its own end.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void ScriptRun::interrupt()
{
    {
        // The flag changes under the lock, so it cannot slip in between the check in waitEvents
        // and its wait, where the wake-up would be lost. `engine_` is set only while main has a
        // live engine.
        std::lock_guard guard(lock_);
        interrupted_ = true;
        if (engine_)
            engine_->setInterrupted(true);
    }
    wake_.notify_all();
}

void ScriptRun::pokeMemory()
{
    std::lock_guard guard(lock_);
    if (probe_)
        probe_->poke();
}

void ScriptRun::deliver(BusEvent event)
{
    {
        std::lock_guard guard(lock_);
        // A full queue loses its oldest event for the new one, so it stays at maxQueuedEvents and
        // deliver does not block on a slow script.
        if (queue_.size() >= maxQueuedEvents)
            queue_.pop_front();
        queue_.push_back(std::move(event));
    }
    wake_.notify_all();
}

// Events that came before the wait are handed out first. When `seen` returns true, the rest stay
// queued for the next wait.
bool ScriptRun::waitEvents(Clock::time_point deadline, const std::function<bool(const BusEvent &)> &seen)
{
    std::unique_lock guard(lock_);
    for (;;) {
        if (interrupted_)
            return false;
        while (!queue_.empty()) {
            // Moved out before the lock is released, because deliver may drop the front of the
            // queue meanwhile.
            const BusEvent event = std::move(queue_.front());
            queue_.pop_front();
            // The script's functions run without the lock: they may read and write, and a bus
            // callback delivering meanwhile must not wait for them.
            guard.unlock();
            const bool done = seen(event);
            guard.lock();
            if (done)
                return true;
            if (interrupted_)
                return false;
        }
        // Checked only once the queue is empty, so a wait whose deadline has already passed still
        // hands over what was queued.
        if (Clock::now() >= deadline)
            return false;
        // A wake-up proves nothing by itself: the loop looks at the flag, the queue and the clock
        // again.
        wake_.wait_until(guard, deadline);
    }
}

void ScriptRun::log(const std::string &text)
{
    const Clock::time_point now = Clock::now();
    // `sentAt_` holds the times of the messages sent within the last second. With 50 sent at 0.2
    // s, one at 0.9 s is dropped and one at 1.2 s goes out. Dropped messages are not recorded, so
    // they do not prolong the silence.
    while (!sentAt_.empty() && now - sentAt_.front() >= std::chrono::seconds(1))
        sentAt_.pop_front();
    if (sentAt_.size() >= size_t(maxMessagesPerSecond)) {
        if (!noted_) {
            noted_ = true;
            host_.runMessage("'" + name_ + "' logs more than " + std::to_string(maxMessagesPerSecond) +
                             " messages a second: the excess is dropped");
        }
        return;
    }
    sentAt_.push_back(now);
    if (text.size() <= maxMessageBytes) {
        host_.runMessage(text);
        return;
    }
    // Cut where a character starts, so that what is sent is still UTF-8.
    size_t end = maxMessageBytes - std::string_view(cutMarker).size();
    // `end` is the first byte left out. Bytes of the form 10xxxxxx continue a character, so the
    // loop steps back to the byte that starts it: with `end` at 4086 inside a character that began
    // at 4085, the cut moves to 4085.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    host_.runMessage(text.substr(0, end) + cutMarker);
}

namespace {

std::string mebibytes(size_t bytes)
{
    const double value = double(bytes) / (1024.0 * 1024.0);
    char text[32];
    // A whole number is shown without decimals: 268435456 bytes give "256 MiB", 1572864 give "1.5
    // MiB".
    std::snprintf(text, sizeof text, value == double(size_t(value)) ? "%.0f MiB" : "%.1f MiB", value);
    return text;
}

} // namespace

void ScriptRun::main()
{
    const std::string threadName = "script " + std::to_string(id_);
    // Linux takes at most 15 characters and refuses a longer name outright.
    pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());

    Outcome outcome;
    if (!QCoreApplication::instance()) {
        // The process is ending and its application object is gone already (an unload at exit):
        // no engine can be made any more.
        outcome.kind = Outcome::Failed;
        outcome.message = "'" + name_ + "' failed: the process is ending";
    } else {
        // The order of these three matters: they are destroyed in reverse, so the engine outlives
        // the probe and the host object that refer to it.
        QJSEngine engine;
        MemoryProbe memory(engine, limits_.memoryBytes);
        ScriptHost host(*this, engine);
        host.install();
        {
            // From here other threads can reach the engine. An interrupt that came earlier found
            // no engine and left only the flag, which is passed on now.
            std::lock_guard guard(lock_);
            engine_ = &engine;
            probe_ = &memory;
            if (interrupted_)
                engine.setInterrupted(true);
        }
        // What the script throws, caught in the engine: call() alone tells a thrown string from a
        // returned one by nothing.
        QJSValue error;
        bool thrown = false;
        if (!interrupted_) {
            const QJSValue function = engine.evaluate(wrapped(text_), QStringLiteral("script"), 1);
            // A text that does not compile ends here, before any of it has run.
            if (function.isError()) {
                error = function;
                thrown = true;
            } else {
                QJSValue runner = engine.evaluate(QStringLiteral("(function (f) { try { f(); return null; } catch (e) "
                                                                 "{ return { thrown: true, error: e }; } })"));
                const QJSValue result = runner.call({function});
                // Tested before isObject, since an error is an object too. Null means that the
                // function returned; a plain object carries whatever was thrown, even a string.
                if (result.isError()) {
                    error = result;
                    thrown = true;
                } else if (result.isObject()) {
                    error = result.property(QStringLiteral("error"));
                    thrown = true;
                }
            }
        }
        {
            // Withdrawn under the lock before the engine and the probe are destroyed, so that
            // interrupt and pokeMemory cannot use them afterwards.
            std::lock_guard guard(lock_);
            engine_ = nullptr;
            probe_ = nullptr;
        }
        if (memory.exceeded()) {
            // Told first: the engine was interrupted for it, and a stop meanwhile changes nothing.
            outcome.kind = Outcome::Failed;
            outcome.message = "'" + name_ + "' failed: out of memory: a run may hold at most " +
                              mebibytes(memory.bound()) + " (the agent's setting \"" + memorySetting + "\")";
        } else if (interrupted_) {
            // Decided before `thrown`, because an interrupted script can also leave an error
            // behind, which is not the script's failure.
            outcome.kind = Outcome::Stopped;
            outcome.message = "'" + name_ + "' stopped";
        } else if (thrown) {
            outcome.kind = Outcome::Failed;
            outcome.message = "'" + name_ + "' failed: " + error.toString().toStdString();
            if (const auto line = scriptLine(error))
                outcome.message += " (line " + std::to_string(*line) + ")";
        }
    }
    // The engine is gone by now; the outcome holds only plain strings and can leave this thread.
    if (finished_)
        finished_(std::move(outcome));
}

} // namespace velnor::agents::scripting
