/*
 * Gives a script its `velnor` object: reads of the shared bus, writes to devices, and waits. Reads
 * answer from the bus's current snapshot, and writes are checked whole and then handed to the run.
 * sleep() and waitFor() pass each bus event they receive to dispatch(), which records the
 * property's last update and calls its onChange functions. install() must come before any wait, as
 * dispatch() needs the catcher made there. `mark_`, a sequence number of the bus, separates the
 * updates a waitFor() may count from older ones.
 */
#include "modules/agents/scripting/ScriptHost.h"

#include <QJSEngine>
#include <QJSValueIterator>
#include <QMetaMethod>

#include <cmath>

namespace velnor::agents::scripting {

namespace {

const char *stateName(velnor_property_state state)
{
    switch (state) {
    case VELNOR_STATE_IDLE: return "Idle";
    case VELNOR_STATE_OK: return "Ok";
    case VELNOR_STATE_BUSY: return "Busy";
    case VELNOR_STATE_ALERT: return "Alert";
    }
    return "Idle";
}

std::optional<velnor_property_state> stateNamed(const QString &name)
{
    // Compares without regard to case, so "ok" and "OK" both give the OK state; any other text
    // gives none.
    for (velnor_property_state state : {VELNOR_STATE_IDLE, VELNOR_STATE_OK, VELNOR_STATE_BUSY, VELNOR_STATE_ALERT})
        if (name.compare(QLatin1String(stateName(state)), Qt::CaseInsensitive) == 0)
            return state;
    return std::nullopt;
}

// Seconds as a script gives them: a finite number, at least 0.
bool seconds(const QJSValue &value, double &out)
{
    // Refuses NaN and the infinities as well as negative numbers, and does not convert: the string
    // "5" is no number here.
    if (!value.isNumber() || !std::isfinite(value.toNumber()) || value.toNumber() < 0)
        return false;
    out = value.toNumber();
    return true;
}

ScriptRun::Clock::time_point after(double seconds)
{
    // Capped at a day, which no wait of a script needs and which keeps the sum in range.
    return ScriptRun::Clock::now() + std::chrono::duration_cast<ScriptRun::Clock::duration>(
                                             std::chrono::duration<double>(std::min(seconds, 86400.0)));
}

} // namespace

// The mark starts at the bus's present sequence number, so a waitFor() before any write counts
// only updates that come after the host was made.
ScriptHost::ScriptHost(ScriptRun &run, QJSEngine &engine)
    : run_(run)
    , engine_(engine)
    , mark_(run.host().sharedBus().lastSeq())
{}

void ScriptHost::install()
{
    // Without this the engine would own a parentless QObject given to newQObject(), and its
    // collector could delete the host.
    QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
    // A plain object holding the methods, each looked up once here: a QObject seen through a bare
    // QJSEngine finds a method by its name at every call, which a script writing in a loop pays
    // for on each write.
    const QJSValue wrapper = engine_.newQObject(this);
    QJSValue velnor = engine_.newObject();
    // Starting at methodOffset() takes this class's own methods and leaves out those inherited
    // from QObject, such as deleteLater().
    for (int i = staticMetaObject.methodOffset(); i < staticMetaObject.methodCount(); ++i) {
        const QString name = QString::fromLatin1(staticMetaObject.method(i).name());
        // The meta-object lists a method again for each overload or default argument; one property
        // under the name serves them all.
        if (!velnor.hasOwnProperty(name))
            velnor.setProperty(name, wrapper.property(name));
    }
    engine_.globalObject().setProperty(QStringLiteral("velnor"), velnor);
    QJSValue console = engine_.newObject();
    console.setProperty(QStringLiteral("log"), velnor.property(QStringLiteral("log")));
    engine_.globalObject().setProperty(QStringLiteral("console"), console);
    // What holds memory outside the engine's own accounting, which the memory bound reads (see
    // MemoryProbe): a script has no use for binary buffers, and its tables are plain objects.
    QJSValue global = engine_.globalObject();
    for (const char *name : unaccountedBuiltins)
        global.deleteProperty(QLatin1String(name));
    // Tells a throw from a normal return whatever value was thrown: `throw 5` comes back as an
    // object with `thrown` true and `error` 5, where a direct call would just give 5. The
    // handler's own return value is dropped, so it cannot be mistaken for a throw.
    catcher_ = engine_.evaluate(QStringLiteral("(function (f, a, b, c) { try { f(a, b, c); return null; } "
                                               "catch (e) { return { thrown: true, error: e }; } })"));
}

// Only leaves the error pending in the engine; the script sees it once the native method returns.
// Callers must therefore return at once, and the undefined value they pass on is not a result.
QJSValue ScriptHost::typeError(const QString &message)
{
    engine_.throwError(QJSValue::TypeError, message);
    return QJSValue();
}

// False means the error has already been raised and the caller has only to return. Values are not
// converted, so a number given as a name is an error and does not become its digits.
bool ScriptHost::text(const QJSValue &value, const char *what, const char *function, std::string &out)
{
    if (!value.isString()) {
        typeError(
                QStringLiteral("velnor.%1: the %2 must be a string").arg(QLatin1String(function), QLatin1String(what)));
        return false;
    }
    out = value.toString().toStdString();
    return true;
}

QJSValue ScriptHost::log(const QJSValue &message)
{
    if (message.isUndefined())
        return typeError(QStringLiteral("velnor.log: a text to log is needed"));
    run_.log(message.toString().toStdString());
    return QJSValue();
}

QJSValue ScriptHost::devices()
{
    const std::vector<std::string> names = run_.host().sharedBus().devices(localOnly());
    QJSValue list = engine_.newArray(uint(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
        list.setProperty(quint32(i), QString::fromStdString(names[i]));
    return list;
}

QJSValue ScriptHost::properties(const QJSValue &device)
{
    std::string name;
    if (!text(device, "device", "properties", name))
        return QJSValue();
    const std::vector<std::string> names = run_.host().sharedBus().properties(name, localOnly());
    QJSValue list = engine_.newArray(uint(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
        list.setProperty(quint32(i), QString::fromStdString(names[i]));
    return list;
}

QJSValue ScriptHost::items(const QJSValue &device, const QJSValue &property)
{
    std::string d, p;
    if (!text(device, "device", "items", d) || !text(property, "property", "items", p))
        return QJSValue();
    const auto snapshot = run_.host().sharedBus().property(d, p, localOnly());
    // A property the bus does not have gives an empty array, so a script can loop over the result
    // without a test; value() and state() give null for it.
    if (!snapshot)
        return engine_.newArray(0);
    QJSValue list = engine_.newArray(uint(snapshot->items.size()));
    for (size_t i = 0; i < snapshot->items.size(); ++i)
        list.setProperty(quint32(i), QString::fromStdString(snapshot->items[i].name));
    return list;
}

// Shared by value() and target(); `function` is the name the error messages show. Null stands for
// an unknown device, property or item, and for a kind of value that cannot be given, while
// undefined is returned only with an error pending.
QJSValue ScriptHost::itemValue(const char *function, bool target, const QJSValue &device, const QJSValue &property,
                               const QJSValue &item)
{
    std::string d, p, i;
    if (!text(device, "device", function, d) || !text(property, "property", function, p) ||
        !text(item, "item", function, i))
        return QJSValue();
    const auto snapshot = run_.host().sharedBus().property(d, p, localOnly());
    const ItemSnapshot *found = snapshot ? snapshot->item(i) : nullptr;
    if (!found)
        return QJSValue(QJSValue::NullValue);
    switch (snapshot->type) {
    // Numbers are the one type with a target; for switches, texts and lights target() falls
    // through to the null at the end.
    case VELNOR_TYPE_NUMBER: return QJSValue(target ? found->target : found->value);
    case VELNOR_TYPE_SWITCH:
        if (!target)
            return QJSValue(found->on);
        break;
    case VELNOR_TYPE_TEXT:
        if (!target)
            return QJSValue(QString::fromStdString(found->text));
        break;
    case VELNOR_TYPE_LIGHT:
        if (!target)
            return QJSValue(QLatin1String(stateName(found->light)));
        break;
    default: break;
    }
    return QJSValue(QJSValue::NullValue);
}

QJSValue ScriptHost::value(const QJSValue &device, const QJSValue &property, const QJSValue &item)
{
    return itemValue("value", false, device, property, item);
}

QJSValue ScriptHost::target(const QJSValue &device, const QJSValue &property, const QJSValue &item)
{
    return itemValue("target", true, device, property, item);
}

QJSValue ScriptHost::state(const QJSValue &device, const QJSValue &property)
{
    std::string d, p;
    if (!text(device, "device", "state", d) || !text(property, "property", "state", p))
        return QJSValue();
    const auto snapshot = run_.host().sharedBus().property(d, p, localOnly());
    if (!snapshot)
        return QJSValue(QJSValue::NullValue);
    return QJSValue(QLatin1String(stateName(snapshot->state)));
}

// Builds the whole request before anything is sent: one wrong value among several raises an error
// and nothing is written.
QJSValue ScriptHost::write(const char *function, velnor_property_type type, const QJSValue &device,
                           const QJSValue &property, const QJSValue &values)
{
    BusView::Request request;
    request.type = type;
    if (!text(device, "device", function, request.device) || !text(property, "property", function, request.property))
        return QJSValue();
    // Arrays and functions count as objects for isObject(), so they are excluded by name.
    if (!values.isObject() || values.isArray() || values.isCallable() || values.isNull())
        return typeError(QStringLiteral("velnor.%1: the values must be an object of item names to values")
                                 .arg(QLatin1String(function)));
    QJSValueIterator it(values);
    while (it.hasNext()) {
        it.next();
        const QJSValue v = it.value();
        BusView::Request::Item item;
        item.name = it.name().toStdString();
        // Made only for an error: a loop of writes must not format a message per item.
        auto wrong = [&](const char *what) {
            return QStringLiteral("velnor.%1: the value of %2 must be %3")
                    .arg(QLatin1String(function), it.name(), QLatin1String(what));
        };
        // No type is converted to another: 1 is not accepted for a switch, nor "5" for a number.
        switch (type) {
        case VELNOR_TYPE_NUMBER:
            if (!v.isNumber() || !std::isfinite(v.toNumber()))
                return typeError(wrong("a finite number"));
            item.number = v.toNumber();
            break;
        case VELNOR_TYPE_SWITCH:
            if (!v.isBool())
                return typeError(wrong("true or false"));
            item.on = v.toBool();
            break;
        default:
            if (!v.isString())
                return typeError(wrong("a string"));
            item.text = v.toString().toStdString();
            break;
        }
        request.items.push_back(std::move(item));
    }
    if (request.items.empty())
        return typeError(QStringLiteral("velnor.%1: no item to set").arg(QLatin1String(function)));
    // Updates after this write are the ones a waitFor that follows waits for.
    mark_ = run_.host().sharedBus().lastSeq();
    request.as = run_.writer();
    // Comes after the mark is taken, so updates the write itself brings about are newer than it:
    // with the mark at 40, an answer numbered 41 counts for the next waitFor().
    run_.host().runWrite(std::move(request));
    return QJSValue();
}

QJSValue ScriptHost::setNumbers(const QJSValue &device, const QJSValue &property, const QJSValue &values)
{
    return write("setNumbers", VELNOR_TYPE_NUMBER, device, property, values);
}

QJSValue ScriptHost::setSwitches(const QJSValue &device, const QJSValue &property, const QJSValue &values)
{
    return write("setSwitches", VELNOR_TYPE_SWITCH, device, property, values);
}

QJSValue ScriptHost::setTexts(const QJSValue &device, const QJSValue &property, const QJSValue &values)
{
    return write("setTexts", VELNOR_TYPE_TEXT, device, property, values);
}

// Returns false when the wait under way must end, because a handler threw or the run was
// interrupted. A thrown error is then already pending in the engine.
bool ScriptHost::dispatch(const BusEvent &event)
{
    // Skips the events of served properties under the same condition that the reads pass to the
    // bus, so a script gets no updates for what it cannot read.
    if (event.served && localOnly())
        return true;
    const Key key{event.device, event.property};
    // Recorded before the handlers run, so a waitFor() called inside a handler already knows this
    // update. Only the newest state of a property is kept.
    if (event.kind == BusEvent::Update)
        lastUpdate_[key] = {event.seq, event.state};
    else if (event.kind == BusEvent::Delete)
        lastUpdate_.erase(key);
    if (event.kind != BusEvent::Update)
        return true;
    auto found = handlers_.find(key);
    if (found == handlers_.end())
        return true;
    // Copied: a handler may add handlers.
    const std::vector<QJSValue> handlers = found->second;
    for (const QJSValue &handler : handlers) {
        const QJSValue result =
                catcher_.call({handler, QString::fromStdString(event.device), QString::fromStdString(event.property),
                               QLatin1String(stateName(event.state))});
        // An error that did not come through the catcher's own `catch` is passed on too.
        if (result.isError()) {
            engine_.throwError(result);
            return false;
        }
        // Raises the value the handler threw, unwrapped, so the script sees it as thrown by its
        // sleep() or waitFor().
        if (result.isObject() && result.property(QStringLiteral("thrown")).toBool()) {
            engine_.throwError(result.property(QStringLiteral("error")));
            return false;
        }
        // Tested after each handler, so the remaining ones are not called once the run is
        // interrupted.
        if (run_.interrupted())
            return false;
    }
    return true;
}

QJSValue ScriptHost::sleep(const QJSValue &secondsValue)
{
    double s = 0;
    if (!seconds(secondsValue, s))
        return typeError(QStringLiteral("velnor.sleep: the seconds must be a number of at least 0"));
    bool threw = false;
    // The callback ends the wait early by returning true, which here happens only when dispatch()
    // fails; otherwise the sleep lasts to its deadline. `mark_` is left alone, so after a write
    // and a sleep, waitFor() still finds an update that arrived during the sleep.
    run_.waitEvents(after(s), [&](const BusEvent &event) {
        threw = !dispatch(event);
        return threw;
    });
    return QJSValue();
}

QJSValue ScriptHost::waitFor(const QJSValue &device, const QJSValue &property, const QJSValue &stateValue,
                             const QJSValue &timeoutSeconds)
{
    std::string d, p;
    if (!text(device, "device", "waitFor", d) || !text(property, "property", "waitFor", p))
        return QJSValue();
    // A value that is not a string takes the same path as an unknown name and gets the same
    // message.
    const auto wanted = stateValue.isString() ? stateNamed(stateValue.toString()) : std::nullopt;
    if (!wanted)
        return typeError(QStringLiteral("velnor.waitFor: the state must be \"Idle\", \"Ok\", \"Busy\" or \"Alert\""));
    double s = 0;
    if (!seconds(timeoutSeconds, s))
        return typeError(QStringLiteral("velnor.waitFor: the time-out must be a number of seconds of at least 0"));
    const Key key{d, p};
    // Copied, because a handler called during the wait may write or wait itself and so move
    // `mark_`.
    const uint64_t since = mark_;
    // True when the property's last update is newer than the mark and has the wanted state. With
    // the mark at 40 and "Ok" wanted, update 41 in Busy does not do, and update 42 in OK does.
    auto arrived = [&] {
        auto last = lastUpdate_.find(key);
        return last != lastUpdate_.end() && last->second.first > since && last->second.second == *wanted;
    };
    bool threw = false;
    // Tested before waiting, since an earlier sleep() may have dispatched the update already; no
    // new event would then come to end the wait.
    bool found = arrived();
    if (!found)
        run_.waitEvents(after(s), [&](const BusEvent &event) {
            threw = !dispatch(event);
            // A failed dispatch takes precedence: even if the state has arrived, the wait ends
            // with the error and not with true.
            found = !threw && arrived();
            return threw || found;
        });
    // Moved on after a time-out or an error as well, so one update cannot satisfy two calls in a
    // row: the next waitFor() needs a newer one.
    mark_ = run_.host().sharedBus().lastSeq();
    if (threw)
        return QJSValue();
    // True when the state arrived, false when the time ran out; a time-out raises no error, so the
    // script has to test the result.
    return QJSValue(found);
}

QJSValue ScriptHost::onChange(const QJSValue &device, const QJSValue &property, const QJSValue &handler)
{
    std::string d, p;
    if (!text(device, "device", "onChange", d) || !text(property, "property", "onChange", p))
        return QJSValue();
    if (!handler.isCallable())
        return typeError(QStringLiteral("velnor.onChange: the handler must be a function"));
    // The limit is on the run's handlers over all properties together, and the count never goes
    // down here.
    if (handlerCount_ >= maxHandlers) {
        engine_.throwError(QJSValue::RangeError,
                           QStringLiteral("velnor.onChange: a run has at most %1 functions").arg(maxHandlers));
        return QJSValue();
    }
    ++handlerCount_;
    // Handlers of one property are called in the order they were added. The same function added
    // twice is called twice and counts twice.
    handlers_[{d, p}].push_back(handler);
    return QJSValue();
}

} // namespace velnor::agents::scripting
