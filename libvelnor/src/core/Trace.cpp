// velnor_trace_property: a readable dump of a record, one log line per row, secrets masked.
#include "core/Trace.h"

#include "core/Log.h"
#include "core/Record.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace velnor {

namespace {

// Takes a plain int, so a value outside the enum prints as "?" instead of failing; the two
// functions below do the same.
const char *stateName(int state)
{
    switch (state) {
    case VELNOR_STATE_IDLE: return "Idle";
    case VELNOR_STATE_OK: return "Ok";
    case VELNOR_STATE_BUSY: return "Busy";
    case VELNOR_STATE_ALERT: return "Alert";
    }
    return "?";
}

const char *typeName(int type)
{
    switch (type) {
    case VELNOR_TYPE_TEXT: return "text";
    case VELNOR_TYPE_NUMBER: return "number";
    case VELNOR_TYPE_SWITCH: return "switch";
    case VELNOR_TYPE_LIGHT: return "light";
    case VELNOR_TYPE_BLOB: return "BLOB";
    }
    return "?";
}

const char *permName(int perm)
{
    switch (perm) {
    case VELNOR_PERM_RO: return "ro";
    case VELNOR_PERM_RW: return "rw";
    case VELNOR_PERM_WO: return "wo";
    }
    return "?";
}

// Formats one item by the type of its property. Numbers are written through a fixed buffer, so a
// very long format string is cut at its end. Text comes back whole here, unlike in appendValue,
// which shortens it.
std::string itemValue(const velnor_property &p, const velnor_item &item)
{
    char buffer[1024];
    switch (p.type) {
    case VELNOR_TYPE_TEXT:
        if (isSecretItem(item.name))
            return "****";
        // A null text value prints as a pair of empty quotes, since a std::string cannot be built
        // from a null pointer.
        return std::string("\"") + (item.text.value ? item.text.value : "") + "\"";
    case VELNOR_TYPE_NUMBER:
        std::snprintf(buffer, sizeof buffer, "%.10g (target %.10g, %.10g to %.10g step %.10g, \"%s\")",
                      item.number.value, item.number.target, item.number.min, item.number.max, item.number.step,
                      item.number.format);
        return buffer;
    case VELNOR_TYPE_SWITCH: return item.sw.value ? "On" : "Off";
    case VELNOR_TYPE_LIGHT: return stateName(item.light.value);
    case VELNOR_TYPE_BLOB:
        std::snprintf(buffer, sizeof buffer, "%ld bytes, format \"%s\"%s%s", item.blob.size, item.blob.format,
                      item.blob.url[0] ? ", url " : "", item.blob.value ? ", inline" : "");
        return buffer + (item.blob.url[0] ? std::string(item.blob.url) : std::string());
    }
    return "?";
}

constexpr size_t kTraceTextBytes = 80;

// Adds " name=value" to a line. The name is tested first, so a secret is masked whatever its
// length and not even its first bytes show. A value of 80 bytes is written whole; one of 81 shows
// its first 80 and then "...".
void appendValue(std::string &out, std::string_view name, std::string_view value)
{
    out.append(" ").append(name).append("=");
    if (isSecretItem(name))
        out.append("****");
    else if (value.size() > kTraceTextBytes)
        out.append(value.substr(0, kTraceTextBytes)).append("...");
    else
        out.append(value);
}

} // namespace

// Builds "device.name" followed by one " item=value" for each item. A light has no case of its own
// and falls to the default, which adds nothing.
std::string describeChange(const Change &change)
{
    std::string text = change.device + "." + change.name;
    for (const ItemSnap &item : change.items) {
        switch (change.type) {
        case VELNOR_TYPE_TEXT: appendValue(text, item.name, item.text); break;
        case VELNOR_TYPE_NUMBER: appendValue(text, item.name, std::to_string(item.value)); break;
        case VELNOR_TYPE_SWITCH: appendValue(text, item.name, item.sw ? "On" : "Off"); break;
        case VELNOR_TYPE_BLOB:
            // The blob pointer is null when the change carries no bytes, and the size then reads
            // 0.
            appendValue(text, item.name, std::to_string(item.blob ? item.blob->size : 0) + " bytes " + item.format);
            break;
        default: break;
        }
    }
    return text;
}

// Builds "tag device.name [state] item=value "note"", leaving out the state, the text and the note
// when the message has none.
std::string describeMessage(const XmlMessage &message)
{
    std::string text =
            message.tag + " " + std::string(message.attrOr("device")) + "." + std::string(message.attrOr("name"));
    if (const std::string *state = message.attr("state"))
        text += " [" + *state + "]";
    // The BLOB size is a temporary string seen through a string_view; it lives until the full
    // expression ends, so it must be built inside the call and not kept in a view before it.
    for (const XmlElement &child : message.children)
        appendValue(text, child.attrOr("name"),
                    child.hasBlob ? std::to_string(child.blobSize) + " bytes" : std::string_view(child.text));
    // Text directly inside the message has no item name, so it shows as " =text" and is cut like
    // an item's value.
    if (!message.text.empty())
        appendValue(text, "", message.text);
    if (const std::string *note = message.attr("message"))
        text += " \"" + note->substr(0, kTraceTextBytes) + "\"";
    return text;
}

void traceMessage(const std::string &peer, const char *direction, const XmlMessage &message)
{
    // The level is tested before the description is built, so with tracing off a message costs
    // just this check.
    if (logEnabled(kLogTrace))
        logLine(kLogTrace, peer + " " + direction + " " + describeMessage(message));
}

void traceChange(const std::string &peer, const Change &change)
{
    if (logEnabled(kLogTrace))
        logLine(kLogTrace, peer + " <- new " + describeChange(change));
}

// Logs a head line and, when items is set, one indented row for each item. With definition set,
// the permission, the switch rule, the group and the labels are added.
extern "C" VELNOR_EXPORT void velnor_trace_property(const char *message, velnor_client *client,
                                                    velnor_property *property, bool definition, bool items)
{
    if (!property)
        return;
    // Copied under the record's lock (labels and texts change there); written once it is released.
    Record *record = recordOf(property);
    // Starts without a mutex, because a property that has no Record is read without locking.
    std::unique_lock<std::mutex> lock;
    if (record)
        lock = std::unique_lock(record->lock);
    std::string head;
    if (message && *message)
        head.append(message).append(": ");
    if (client)
        head.append(client->name).append(": ");
    head.append(definition ? "define " : "update ");
    head.append("\"").append(property->device).append("\".\"").append(property->name).append("\" ");
    head.append(typeName(property->type)).append(", ").append(stateName(property->state));
    if (definition) {
        head.append(", ").append(permName(property->perm));
        if (property->type == VELNOR_TYPE_SWITCH)
            head.append(property->rule == VELNOR_RULE_ONE_OF_MANY   ? ", one of many"
                        : property->rule == VELNOR_RULE_AT_MOST_ONE ? ", at most one"
                                                                    : ", any of many");
        head.append(", group \"").append(property->group).append("\", label \"").append(property->label);
        head.append("\"");
    }
    head.append(", ").append(std::to_string(property->count)).append(" items");
    std::vector<std::string> lines{std::move(head)};
    if (items && property->items) {
        for (int i = 0; i < property->count; ++i) {
            const velnor_item &item = property->items[i];
            std::string line = std::string("  ") + item.name;
            if (definition)
                line.append(" \"").append(item.label).append("\"");
            line.append(" = ").append(itemValue(*property, item));
            lines.push_back(std::move(line));
        }
    }
    // Unlocking a unique_lock that owns nothing throws, so the case without a Record has to be
    // skipped. Releasing here keeps the lock from being held while the lines are written.
    if (lock)
        lock.unlock();
    for (const auto &line : lines)
        logAlways(kLogTrace, line);
}

} // namespace velnor
