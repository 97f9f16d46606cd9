// Property senders. Each copies the names and values on the calling thread, queues the library
// call on the send queue — one worker, first in first out, so changes reach the bus in the order
// they were made (a start switch never overtakes the settings written just before it) — and runs
// the completion on the main thread once the call has returned (not when the device answered).

#include "bus/VELNOR.h"

#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Property.h"

#include <QThread>

#include <string>
#include <vector>

namespace {

// Text cut to fit a fixed field of `size` bytes with its terminator.
std::string cut(const QString &text, size_t size)
{
    // The limit counts UTF-8 bytes, not characters: with a size of 128, a text of 130 bytes keeps
    // its first 127. `size` must be at least 1, or size - 1 wraps round.
    std::string bytes = text.toStdString();
    if (bytes.size() > size - 1)
        bytes.resize(size - 1);
    return bytes;
}

// Names travel in 128-byte fields: at most 127 bytes of the name.
std::string nameBytes(const QString &name)
{
    return cut(name, VELNOR_NAME_SIZE);
}

// The result points into the buffers of `strings`, so that vector must outlive it and stay
// unchanged. The senders therefore call this inside the queued function, after the strings have
// moved to their final place; moving a short string can change its address.
std::vector<const char *> pointers(const std::vector<std::string> &strings)
{
    std::vector<const char *> result;
    result.reserve(strings.size());
    for (const std::string &s : strings)
        result.push_back(s.c_str());
    return result;
}

int countOf(size_t size)
{
    // The library takes an int count; clamping keeps a huge size from turning negative.
    return static_cast<int>(std::min<size_t>(size, static_cast<size_t>(std::numeric_limits<int>::max())));
}

void finish(Completion completion)
{
    // An empty completion queues nothing. Otherwise it is handed from the send worker to the main
    // thread without waiting for it to run.
    if (completion)
        asyncMain(std::move(completion));
}

} // namespace

// The other switch methods end up here. Nothing in the queued function refers to the caller's
// arguments, so they may go away as soon as this returns. An empty list is still sent, with a
// count of 0.
void VELNOR::sendSwitches(const QString &deviceName, const QString &propertyName,
                          const QList<QPair<QString, bool>> &values, Completion completion)
{
    std::vector<std::string> names;
    std::vector<char> flags;
    for (const auto &[name, value] : values) {
        names.push_back(nameBytes(name));
        flags.push_back(value);
    }
    // The closure owns the strings and flags until the worker has run it. `mutable` lets the
    // completion be moved out at the end; in a const closure std::move would only copy it.
    asyncSend([this, dev = deviceName.toStdString(), prop = propertyName.toStdString(), names = std::move(names),
               flags = std::move(flags), completion = std::move(completion)]() mutable {
        std::vector<const char *> items = pointers(names);
        // std::vector<bool> has no contiguous storage: the library gets a plain array.
        std::unique_ptr<bool[]> on(new bool[flags.size() + 1]);
        for (size_t i = 0; i < flags.size(); ++i)
            on[i] = flags[i] != 0;
        // The pointers lead into the closure and into locals of this function, so they hold for
        // the whole call but not beyond it.
        velnor_change_switch_property(client, dev.c_str(), prop.c_str(), countOf(names.size()), items.data(), on.get());
        finish(std::move(completion));
    });
}

void VELNOR::sendTexts(const QString &deviceName, const QString &propertyName,
                       const QList<QPair<QString, QString>> &values, Completion completion)
{
    std::vector<std::string> names;
    std::vector<std::string> texts;
    for (const auto &[name, value] : values) {
        names.push_back(nameBytes(name));
        // Only names are cut to the field size; the values go to the library at full length.
        texts.push_back(value.toStdString());
    }
    asyncSend([this, dev = deviceName.toStdString(), prop = propertyName.toStdString(), names = std::move(names),
               texts = std::move(texts), completion = std::move(completion)]() mutable {
        std::vector<const char *> items = pointers(names);
        // This `values` is a new local that hides the parameter, which the closure does not
        // capture.
        std::vector<const char *> values = pointers(texts);
        velnor_change_text_property(client, dev.c_str(), prop.c_str(), countOf(names.size()), items.data(),
                                    values.data());
        finish(std::move(completion));
    });
}

void VELNOR::sendNumbers(const QString &deviceName, const QString &propertyName,
                         const QList<QPair<QString, double>> &values, Completion completion)
{
    std::vector<std::string> names;
    std::vector<double> numbers;
    for (const auto &[name, value] : values) {
        names.push_back(nameBytes(name));
        numbers.push_back(value);
    }
    asyncSend([this, dev = deviceName.toStdString(), prop = propertyName.toStdString(), names = std::move(names),
               numbers = std::move(numbers), completion = std::move(completion)]() mutable {
        std::vector<const char *> items = pointers(names);
        // A vector of doubles is contiguous, so it is passed as it is, without the copy that the
        // switch flags need.
        velnor_change_number_property(client, dev.c_str(), prop.c_str(), countOf(names.size()), items.data(),
                                      numbers.data());
        finish(std::move(completion));
    });
}

// Sends a single item, and only if the property has it. With a null property or an unknown item
// nothing is queued and the completion never runs.
void VELNOR::changeSwitch(const std::shared_ptr<Property> &property, const QString &item, bool value,
                          Completion completion)
{
    if (!property)
        return;
    const std::shared_ptr<Item> known = property->items.value(item);
    if (!known)
        return;
    sendSwitches(property->device->name, property->name, {{known->name, value}}, std::move(completion));
}

// Unlike changeSwitch, this does not check the item names against the property; they go to the
// library as given. A null property drops the completion too, as in the text and number versions
// below.
void VELNOR::changeSwitches(const std::shared_ptr<Property> &property, const QList<QPair<QString, bool>> &values,
                            Completion completion)
{
    if (property)
        sendSwitches(property->device->name, property->name, values, std::move(completion));
}

void VELNOR::changeTexts(const std::shared_ptr<Property> &property, const QList<QPair<QString, QString>> &values,
                         Completion completion)
{
    if (property)
        sendTexts(property->device->name, property->name, values, std::move(completion));
}

void VELNOR::changeNumbers(const std::shared_ptr<Property> &property, const QList<QPair<QString, double>> &values,
                           Completion completion)
{
    if (property)
        sendNumbers(property->device->name, property->name, values, std::move(completion));
}

// Needs no Property object, so names the wrapper has no record of can be addressed as well.
// Nothing is looked up first, and the completion is queued even if no such property exists.
void VELNOR::changeSwitchByName(const QString &deviceName, const QString &propertyName, const QString &item, bool value,
                                Completion completion)
{
    sendSwitches(deviceName, propertyName, {{item, value}}, std::move(completion));
}

void VELNOR::changeNumbersByName(const QString &deviceName, const QString &propertyName,
                                 const QList<QPair<QString, double>> &values, Completion completion)
{
    sendNumbers(deviceName, propertyName, values, std::move(completion));
}

void VELNOR::changeTextsByName(const QString &deviceName, const QString &propertyName,
                               const QList<QPair<QString, QString>> &values, Completion completion)
{
    sendTexts(deviceName, propertyName, values, std::move(completion));
}

// Everything is collected on the calling thread, including each item's URL as it stands at the
// time of the call; the worker only builds the pointer arrays.
void VELNOR::changeBLOBs(const std::shared_ptr<Property> &property, const QList<QPair<QString, QByteArray>> &data,
                         const QMap<QString, QString> &formats, Completion completion)
{
    if (!property)
        return;
    // One entry per data item; an item without a format keeps its place with every field empty.
    struct Entry
    {
        bool present = false;
        std::string name;
        QByteArray bytes;
        std::string format;
        std::string url;
    };
    std::vector<Entry> entries;
    for (const auto &[name, bytes] : data) {
        Entry entry;
        // Decides whether the item is sent with content. For three items of which the second has
        // no format, the count stays 3, and index 1 carries null pointers and size 0.
        if (formats.contains(name)) {
            entry.present = true;
            entry.name = nameBytes(name);
            // Shares the caller's buffer instead of copying it; a later change by the caller
            // detaches its own array, not this one.
            entry.bytes = bytes;
            entry.format = cut(formats.value(name), VELNOR_NAME_SIZE);
            // Null when the property has no item of that name or it is not a BLOB; the URL then
            // stays empty and the bytes are sent all the same.
            if (const auto blob = property->item<BLOBItem>(name)) {
                if (const std::optional<QUrl> url = blob->url())
                    entry.url = cut(url->toString(QUrl::FullyEncoded), VELNOR_VALUE_SIZE);
            }
        }
        entries.push_back(std::move(entry));
    }
    asyncSend([this, dev = property->device->name.toStdString(), prop = property->name.toStdString(),
               entries = std::move(entries), completion = std::move(completion)]() mutable {
        const size_t n = entries.size();
        // Every slot starts as null, so the loop only has to fill the entries that are present.
        std::vector<const char *> names(n, nullptr), formatTexts(n, nullptr), urls(n, nullptr);
        std::vector<void *> values(n, nullptr);
        std::vector<long> sizes(n, 0);
        for (size_t i = 0; i < n; ++i) {
            Entry &e = entries[i];
            if (!e.present)
                continue;
            names[i] = e.name.c_str();
            // The non-const data() makes a private copy first if the buffer is still shared, so
            // the library gets memory that belongs to this entry alone.
            values[i] = e.bytes.data();
            sizes[i] = static_cast<long>(e.bytes.size());
            formatTexts[i] = e.format.c_str();
            // A present item without a URL passes an empty string here, whereas an absent one
            // passes null.
            urls[i] = e.url.c_str();
        }
        velnor_change_blob_property(client, dev.c_str(), prop.c_str(), countOf(n), names.data(), values.data(),
                                    sizes.data(), formatTexts.data(), urls.data());
        finish(std::move(completion));
    });
}

// Switches the item on and polls until the property has been updated and is no longer busy. True
// means that it answered, not that it succeeded: ending in the alert state also returns true.
bool VELNOR::changeSwitchAndWait(const std::shared_ptr<Property> &property, const QString &item, Completion completion,
                                 double timeoutSeconds)
{
    if (!property)
        return false;
    // The polling below sleeps, which on the main thread would stall everything queued there for
    // up to the whole time limit.
    if (isMainThread()) {
        logError(QStringLiteral("changeSwitchAndWait must not run on the main thread"));
        return false;
    }
    // A property the bus has deleted cannot answer: nothing is sent, and the deletion itself was
    // told to the panels, so no failure line either.
    if (property->deleted)
        return false;
    // Read before the switch is queued. Read afterwards, it could already include a quick answer,
    // and the loop would wait for another one until the limit.
    const qint64 before = property->seq;
    changeSwitch(property, item, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // Both conditions matter. Starting at 7, an update to 8 with the state busy keeps the loop
    // going, and 9 with the state OK ends it. Any update of the property counts, whatever caused
    // it.
    while (property->seq == before || property->state() == VELNOR_STATE_BUSY) {
        // Deleted while waiting (its device went away, or it is being re-defined): the answer
        // will never come, so the wait ends now instead of holding its caller until the limit.
        if (property->deleted)
            return false;
        // Tested after the loop condition, so an answer that comes in during the last sleep still
        // counts. The steady clock keeps changes of the system time from shortening or stretching
        // the wait.
        if (std::chrono::steady_clock::now() >= deadline) {
            logError(property->device->description() + QStringLiteral(": ") + property->name +
                             QStringLiteral(" did not answer in time"),
                     true);
            return false;
        }
        QThread::msleep(10);
    }
    // The completion is held back until here instead of being passed to changeSwitch, which would
    // run it once the library call returned. The paths that return false never run it.
    finish(std::move(completion));
    return true;
}
