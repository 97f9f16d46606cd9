#pragma once

// The `velnor` object a script sees, and `console.log`, mapped to velnor.log.
//
// Every function checks its arguments and throws a TypeError in the script when one has the
// wrong type (or is missing): nothing malformed reaches the bus. Reads answer from the agent's
// copy of the bus; writes are queued to the agent's strand in the order the script makes them.
// sleep and waitFor are where the script hears of the bus: the functions given to onChange are
// called there, on the run's thread, for each update of their property.
//
// Lives on the run's thread with the run's engine; the engine does not own it.

#include "modules/agents/scripting/ScriptRun.h"

#include <QJSValue>
#include <QObject>

#include <map>
#include <utility>
#include <vector>

class QJSEngine;

namespace velnor::agents::scripting {

class ScriptHost : public QObject
{
    Q_OBJECT

public:
    // The functions onChange keeps for a run: each is held outside the engine's heap.
    static constexpr int maxHandlers = 1000;
    // Removed from the engine's global object by install().
    static constexpr const char *unaccountedBuiltins[] = {"ArrayBuffer",
                                                          "SharedArrayBuffer",
                                                          "DataView",
                                                          "Atomics",
                                                          "Int8Array",
                                                          "Uint8Array",
                                                          "Uint8ClampedArray",
                                                          "Int16Array",
                                                          "Uint16Array",
                                                          "Int32Array",
                                                          "Uint32Array",
                                                          "Float32Array",
                                                          "Float64Array",
                                                          "Map",
                                                          "Set",
                                                          "WeakMap",
                                                          "WeakSet"};

    ScriptHost(ScriptRun &run, QJSEngine &engine);

    // Installs `velnor` and `console` in the engine's global object.
    void install();

    Q_INVOKABLE QJSValue log(const QJSValue &text = QJSValue());
    Q_INVOKABLE QJSValue devices();
    Q_INVOKABLE QJSValue properties(const QJSValue &device = QJSValue());
    Q_INVOKABLE QJSValue items(const QJSValue &device = QJSValue(), const QJSValue &property = QJSValue());
    Q_INVOKABLE QJSValue value(const QJSValue &device = QJSValue(), const QJSValue &property = QJSValue(),
                               const QJSValue &item = QJSValue());
    Q_INVOKABLE QJSValue target(const QJSValue &device = QJSValue(), const QJSValue &property = QJSValue(),
                                const QJSValue &item = QJSValue());
    Q_INVOKABLE QJSValue state(const QJSValue &device = QJSValue(), const QJSValue &property = QJSValue());
    Q_INVOKABLE QJSValue setNumbers(const QJSValue &device = QJSValue(), const QJSValue &property = QJSValue(),
                                    const QJSValue &values = QJSValue());
    Q_INVOKABLE QJSValue setSwitches(const QJSValue &device = QJSValue(), const QJSValue &property = QJSValue(),
                                     const QJSValue &values = QJSValue());
    Q_INVOKABLE QJSValue setTexts(const QJSValue &device = QJSValue(), const QJSValue &property = QJSValue(),
                                  const QJSValue &values = QJSValue());
    Q_INVOKABLE QJSValue waitFor(const QJSValue &device = QJSValue(), const QJSValue &property = QJSValue(),
                                 const QJSValue &state = QJSValue(), const QJSValue &timeoutSeconds = QJSValue());
    Q_INVOKABLE QJSValue sleep(const QJSValue &seconds = QJSValue());
    Q_INVOKABLE QJSValue onChange(const QJSValue &device = QJSValue(), const QJSValue &property = QJSValue(),
                                  const QJSValue &handler = QJSValue());

private:
    using Key = std::pair<std::string, std::string>;

    // A run acting for a remote client sees what that client sees: this process's devices only.
    bool localOnly() const { return run_.writer() != nullptr; }
    // Throws a TypeError in the script; returns undefined for the caller to return.
    QJSValue typeError(const QString &message);
    bool text(const QJSValue &value, const char *what, const char *function, std::string &out);
    QJSValue write(const char *function, velnor_property_type type, const QJSValue &device, const QJSValue &property,
                   const QJSValue &values);
    QJSValue itemValue(const char *function, bool target, const QJSValue &device, const QJSValue &property,
                       const QJSValue &item);
    // Hands an event to the onChange functions of its property and notes the last update of
    // each property; false when a function threw (the error is then pending in the engine).
    bool dispatch(const BusEvent &event);

    ScriptRun &run_;
    QJSEngine &engine_;
    std::map<Key, std::vector<QJSValue>> handlers_;
    int handlerCount_ = 0;
    // The last update of each property the run heard of, by number and state.
    std::map<Key, std::pair<uint64_t, velnor_property_state>> lastUpdate_;
    // waitFor takes updates numbered after this: the script's last write, or the end of its last
    // wait, or the start of the run, whichever came last.
    uint64_t mark_ = 0;
    // Calls a function with three arguments and gives { thrown, error } when it threw: call()
    // alone gives a thrown string back as if it were returned.
    QJSValue catcher_;
};

} // namespace velnor::agents::scripting
