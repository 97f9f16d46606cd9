/*
 * Translates between parsed XML elements of the INDI protocol and property snapshots. On the way
 * in, classify turns a tag into a message kind and property type, and the FromXml functions build
 * a snapshot or change from the element, giving a reason in `why` when they refuse it. On the way
 * out, the write functions append XML; those for property vectors write to an OutBuffer, a list of
 * pieces in which text is interleaved with frame data that is shared or encoded later. The only
 * state kept here between calls is a per-thread timestamp cache.
 */
#include "protocol/IndiXml.h"

#include "protocol/Base64.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

namespace velnor {

namespace {

// Counted in bytes, not characters, so a UTF-8 name with accents reaches the limit sooner.
constexpr size_t kMaxName = VELNOR_NAME_SIZE - 1;

// Indexed by velnor_property_type, so the order must follow that enum; the empty first entry puts
// "Text" at index 1. classify searches these names and the writers build their tags from them.
const char *const kTypeNames[] = {"", "Text", "Number", "Switch", "Light", "BLOB"};

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Setting bit 0x20 folds ASCII capitals to lower case. It also merges some pairs of other
// characters, but the words compared in this code are made of letters, and those match just their
// own two cases.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

// from_chars accepts no leading '+', so one is taken off first. The number must fill the whole
// text: "12abc" is refused. from_chars ignores the locale, so the decimal point is a '.'
// everywhere.
bool parseDouble(std::string_view text, double &value)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// An unknown word leaves `perm` as it was, so definitionFromXml keeps the default it set before
// the call. The match is exact, without the trimming and case folding that parseState does.
bool parsePerm(std::string_view text, velnor_property_perm &perm)
{
    if (text == "ro")
        perm = VELNOR_PERM_RO;
    else if (text == "rw")
        perm = VELNOR_PERM_RW;
    else if (text == "wo")
        perm = VELNOR_PERM_WO;
    else
        return false;
    return true;
}

bool parseRule(std::string_view text, velnor_switch_rule &rule)
{
    if (text == "OneOfMany")
        rule = VELNOR_RULE_ONE_OF_MANY;
    else if (text == "AtMostOne")
        rule = VELNOR_RULE_AT_MOST_ONE;
    else if (text == "AnyOfMany")
        rule = VELNOR_RULE_ANY_OF_MANY;
    else
        return false;
    return true;
}

// A value outside the three cases, Idle included, comes out as "Idle", so the text is a valid
// state word whatever is passed.
const char *stateText(velnor_property_state state)
{
    switch (state) {
    case VELNOR_STATE_OK: return "Ok";
    case VELNOR_STATE_BUSY: return "Busy";
    case VELNOR_STATE_ALERT: return "Alert";
    default: return "Idle";
    }
}

const char *permText(velnor_property_perm perm)
{
    switch (perm) {
    case VELNOR_PERM_RW: return "rw";
    case VELNOR_PERM_WO: return "wo";
    default: return "ro";
    }
}

const char *ruleText(velnor_switch_rule rule)
{
    switch (rule) {
    case VELNOR_RULE_AT_MOST_ONE: return "AtMostOne";
    case VELNOR_RULE_ANY_OF_MANY: return "AnyOfMany";
    default: return "OneOfMany";
    }
}

bool validName(std::string_view name)
{
    return !name.empty() && name.size() <= kMaxName;
}

// True only when the attribute is there and parses. A missing attribute leaves `value` untouched,
// so the field keeps its default.
bool readNumberAttr(const XmlElement &e, std::string_view name, double &value)
{
    const std::string *text = e.attr(name);
    return text && parseNumber(*text, value);
}

// The item tag a vector of this message type and property type holds.
std::string itemTag(const char *prefix, velnor_property_type type)
{
    // With "one" and the number type this gives "oneNumber".
    return std::string(prefix) + kTypeNames[type];
}

// Reads the element's text according to the type; false makes the callers refuse the whole
// message. Text is taken as it stands, blanks included, while numbers, switches and lights are
// trimmed first. A BLOB succeeds without touching `item`, since readBlobItem fills that in.
bool readItemValue(const XmlElement &child, velnor_property_type type, ItemSnap &item, bool withTarget)
{
    switch (type) {
    case VELNOR_TYPE_TEXT: item.text = child.text; return true;
    case VELNOR_TYPE_NUMBER:
        if (!parseNumber(child.text, item.value))
            return false;
        // Without a target from the peer the target equals the value, as for a number that has
        // already arrived where it was sent.
        item.target = item.value;
        if (withTarget)
            readNumberAttr(child, "target", item.target);
        return true;
    case VELNOR_TYPE_SWITCH: {
        std::string_view v = trimmed(child.text);
        if (equalsNoCase(v, "On"))
            item.sw = true;
        else if (equalsNoCase(v, "Off"))
            item.sw = false;
        else
            return false;
        return true;
    }
    case VELNOR_TYPE_LIGHT: return parseState(child.text, item.light);
    case VELNOR_TYPE_BLOB: return true;
    }
    return false;
}

void readBlobItem(XmlElement &child, ItemSnap &item)
{
    item.format = child.attrOr("format");
    item.url = child.attrOr("url");
    if (child.hasBlob) {
        // Hands the element's bytes over to the Blob, so `child` cannot be read for them again;
        // this is why it comes as a non-const reference.
        item.blob = std::make_shared<Blob>(std::move(child.blob), child.blobSize);
        item.blobSize = long(child.blobSize);
    } else {
        // The size of a frame offered by URL is the peer's word only: anything that is not a
        // plausible byte count (negative, not finite, beyond the largest frame we take) is 0.
        double size = 0;
        readNumberAttr(child, "size", size);
        // A NaN fails the first comparison and so counts as implausible. The test must come before
        // the cast below, because converting a double that is out of range for long is undefined
        // behaviour.
        const bool plausible = size >= 0 && size <= double(XmlLimits{}.maxBlobBytes);
        // An item with neither bytes nor a URL counts as empty, whatever size it states.
        item.blobSize = item.url.empty() || !plausible ? 0 : long(size);
    }
}

// The value is escaped but `name` is not, so pass fixed attribute names.
void appendAttr(std::string &out, const char *name, std::string_view value)
{
    out.push_back(' ');
    out.append(name);
    out.append("=\"");
    appendEscaped(out, value, true);
    out.push_back('"');
}

// A count of bytes, in digits: INDI clients read it as an integer ("2.4e+07" would be 2).
void appendSizeAttr(std::string &out, const char *name, size_t value)
{
    out.push_back(' ');
    out.append(name);
    out.append("=\"");
    out.append(std::to_string(value));
    out.push_back('"');
}

void appendNumberAttr(std::string &out, const char *name, double value)
{
    out.push_back(' ');
    out.append(name);
    out.append("=\"");
    appendNumber(out, value);
    out.push_back('"');
}

// Leaves the start tag open, so the caller can add attributes of its own before the '>'.
void appendHead(std::string &out, std::string_view tag, std::string_view device, std::string_view name)
{
    out.push_back('<');
    out.append(tag);
    appendAttr(out, "device", device);
    appendAttr(out, "name", name);
}

// Closes the start tag that appendHead opened. A timestamp of 0 or less means there is none. An
// empty message is still written; only a missing optional leaves the attribute out.
void appendTail(std::string &out, const std::optional<std::string> &message, double timestamp)
{
    if (timestamp > 0)
        appendAttr(out, "timestamp", isoTimestamp(timestamp));
    if (message)
        appendAttr(out, "message", *message);
    out.append(">\n");
}

// Counterpart of readItemValue. Numbers go out in plain decimal, even if they were read as
// sexagesimal. BLOBs add nothing here, since appendBlobItem writes them.
void appendItemValue(std::string &out, velnor_property_type type, const ItemSnap &item)
{
    switch (type) {
    case VELNOR_TYPE_TEXT: appendEscaped(out, item.text); break;
    case VELNOR_TYPE_NUMBER: appendNumber(out, item.value); break;
    case VELNOR_TYPE_SWITCH: out.append(item.sw ? "On" : "Off"); break;
    case VELNOR_TYPE_LIGHT: out.append(stateText(item.light)); break;
    default: break;
    }
}

// A BLOB item with its bytes: inline base64 (shared, encoded once per frame) or a URL.
void appendBlobItem(OutBuffer &out, const char *tag, const PropSnap *snap, const ItemSnap &item,
                    const WireOptions *options)
{
    std::string &text = out.text();
    text.append("  <").append(tag);
    appendAttr(text, "name", item.name);
    std::string url;
    // A peer that is not v2 gets no URL. For a v2 peer the item's own URL stands, unless the item
    // has bytes and there are a snapshot and a blobUrl callback: then the callback's answer
    // replaces it, and an empty answer leads on to the inline form below.
    if (options && options->v2) {
        url = item.url;
        if (item.blob && options->blobUrl && snap)
            url = options->blobUrl(*snap, item);
    }
    // Bytes at hand decide the size; otherwise the size noted with the item does. A negative one
    // becomes 0 first, because the cast to an unsigned type would turn it into a huge number.
    size_t size = item.blob ? item.blob->size : size_t(item.blobSize > 0 ? item.blobSize : 0);
    if (!url.empty()) {
        appendSizeAttr(text, "size", size);
        appendAttr(text, "format", item.format);
        appendAttr(text, "url", url);
        text.append("/>\n");
        return;
    }
    // With neither bytes nor a URL to offer, an empty element of size 0 keeps the item present in
    // the vector.
    if (!item.blob) {
        appendSizeAttr(text, "size", 0);
        appendAttr(text, "format", item.format);
        text.append("></").append(tag).append(">\n");
        return;
    }
    // A BLOB kept in a file is encoded as it goes out; one in memory once, for every peer.
    const bool later = item.blob->isFile() && item.blob->size > 0;
    const std::string_view encoded = later ? std::string_view() : item.blob->base64();
    // The encoded length follows from the byte count alone, so it can stand in the start tag
    // before a file has been read.
    const size_t encodedSize = later ? base64EncodedSize(item.blob->size) : encoded.size();
    appendSizeAttr(text, "size", item.blob->size);
    if (options && options->v2) {
        appendSizeAttr(text, "enclen", encodedSize);
        appendAttr(text, "format", item.format);
    } else {
        // What indiserver itself sends: it drops a oneBLOB that carries "enclen", and the
        // message after it, when it relays our frames to its clients.
        appendAttr(text, "format", item.format);
        appendSizeAttr(text, "len", item.blob->size);
    }
    text.push_back('>');
    // In the shared case the piece points straight at the Blob's base64 text. The shared_ptr built
    // here owns the Blob while pointing at that text, so the text lives at least as long as the
    // piece does.
    if (later)
        out.encodeLater(item.blob);
    else
        out.share(std::shared_ptr<const void>(item.blob, encoded.data()), encoded.data(), encoded.size());
    // Asks for the text again: a data piece now follows the one behind `text`, and adding it may
    // have moved that string. The closing tag has to come after the data.
    out.text().append("</").append(tag).append(">\n");
}

} // namespace

// ---- Reading ---------------------------------------------------------------------------------

MessageKind classify(std::string_view tag)
{
    MessageKind kind;
    // The 9 is a three-letter prefix plus the six letters of "Vector". "setBLOBVector" has 13
    // characters, so the prefix is "set" and the middle is the 13 - 9 = 4 characters "BLOB".
    if (tag.size() > 9 && tag.substr(tag.size() - 6) == "Vector") {
        std::string_view prefix = tag.substr(0, 3);
        std::string_view middle = tag.substr(3, tag.size() - 9);
        if (prefix == "def")
            kind.type = MessageType::Definition;
        else if (prefix == "set")
            kind.type = MessageType::Update;
        else if (prefix == "new")
            kind.type = MessageType::Change;
        else
            return kind;
        for (int t = VELNOR_TYPE_TEXT; t <= VELNOR_TYPE_BLOB; ++t)
            if (middle == kTypeNames[t]) {
                kind.propertyType = velnor_property_type(t);
                return kind;
            }
        // A known prefix with an unknown type, as in "setFooVector", makes the whole tag unknown,
        // so the kind chosen above is taken back.
        kind.type = MessageType::Unknown;
        return kind;
    }
    if (tag == "delProperty")
        kind.type = MessageType::Delete;
    else if (tag == "message")
        kind.type = MessageType::Message;
    else if (tag == "getProperties")
        kind.type = MessageType::GetProperties;
    else if (tag == "enableBLOB")
        kind.type = MessageType::EnableBlob;
    else if (tag == "pingRequest")
        kind.type = MessageType::PingRequest;
    else if (tag == "pingReply")
        kind.type = MessageType::PingReply;
    else if (tag == "velnorServer")
        kind.type = MessageType::Hello;
    // A tag that matched nothing keeps the type a MessageKind starts with.
    return kind;
}

// Ignores case and surrounding blanks. An unknown word leaves `state` as it was: a definition then
// keeps its default, and an update counts as carrying no state.
bool parseState(std::string_view text, velnor_property_state &state)
{
    text = trimmed(text);
    if (equalsNoCase(text, "Idle"))
        state = VELNOR_STATE_IDLE;
    else if (equalsNoCase(text, "Ok"))
        state = VELNOR_STATE_OK;
    else if (equalsNoCase(text, "Busy"))
        state = VELNOR_STATE_BUSY;
    else if (equalsNoCase(text, "Alert"))
        state = VELNOR_STATE_ALERT;
    else
        return false;
    return true;
}

// Tries plain decimal first, then sexagesimal. "-12:30:36" loses its sign, adds up to 12 + 30/60 +
// 36/3600 = 12.51, and is negated at the end to -12.51.
bool parseNumber(std::string_view text, double &value)
{
    text = trimmed(text);
    if (parseDouble(text, value))
        return true;
    // Sexagesimal: up to three fields separated by ':', ';' or blanks; the sign applies to all.
    bool negative = false;
    // The sign is set aside before the fields are read. In "-0:30" it would otherwise vanish in
    // the zero of the first field and give 0.5 instead of -0.5.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double total = 0, scale = 1;
    int fields = 0;
    while (!text.empty()) {
        size_t end = text.find_first_of(": ;");
        std::string_view part = text.substr(0, end);
        double v;
        // Refuses a fourth field, an empty one as in "12::30", and a minus inside the number as in
        // "12:-30".
        if (++fields > 3 || part.empty() || part.front() == '-' || !parseDouble(part, v))
            return false;
        total += v / scale;
        scale *= 60;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
        // Skips blanks after a separator, so "12: 30" and "12  30" read like "12:30". A separator
        // at the very end leaves the text empty, which simply ends the loop.
        while (!text.empty() && text.front() == ' ')
            text.remove_prefix(1);
    }
    if (!fields)
        return false;
    value = negative ? -total : total;
    return true;
}

// Builds a complete snapshot, or returns null with the reason in `why`. A bad property name, item
// name or item value refuses the whole definition, whereas an unknown state, perm or rule just
// leaves the default in place. Children with a different tag are skipped. `device` is taken as
// given and not checked here.
std::shared_ptr<PropSnap> definitionFromXml(const XmlMessage &message, velnor_property_type type, std::string device,
                                            int version, std::string &why)
{
    auto snap = std::make_shared<PropSnap>();
    snap->device = std::move(device);
    snap->name = message.attrOr("name");
    if (!validName(snap->name)) {
        why = "a definition without a usable name";
        return nullptr;
    }
    snap->type = type;
    snap->version = version;
    snap->label = message.attrOr("label", snap->name);
    snap->group = message.attrOr("group");
    if (const std::string *state = message.attr("state"))
        parseState(*state, snap->state);
    // For types other than lights, "rw" stands when the peer sends no perm or an unknown one.
    snap->perm = type == VELNOR_TYPE_LIGHT ? VELNOR_PERM_RO : VELNOR_PERM_RW;
    if (const std::string *perm = message.attr("perm"); perm && type != VELNOR_TYPE_LIGHT)
        parsePerm(*perm, snap->perm); // lights are read-only
    if (type == VELNOR_TYPE_SWITCH)
        if (const std::string *rule = message.attr("rule"))
            parseRule(*rule, snap->rule);
    readNumberAttr(message, "timeout", snap->timeout);
    const std::string tag = itemTag("def", type);
    for (const XmlElement &child : message.children) {
        if (child.tag != tag)
            continue;
        ItemSnap &item = snap->items.emplace_back();
        item.name = child.attrOr("name");
        if (!validName(item.name)) {
            why = "an item without a usable name in " + snap->name;
            return nullptr;
        }
        item.label = child.attrOr("label", item.name);
        if (type == VELNOR_TYPE_NUMBER) {
            item.format = child.attrOr("format", "%g");
            readNumberAttr(child, "min", item.min);
            readNumberAttr(child, "max", item.max);
            readNumberAttr(child, "step", item.step);
        } else if (type == VELNOR_TYPE_BLOB) {
            item.format = child.attrOr("format");
        }
        // The target attribute is read only from peers of version 2.0 on; for older ones the
        // target is set to the value.
        if (!readItemValue(child, type, item, version >= VELNOR_VERSION_2_0)) {
            why = "a bad value of " + snap->name + "." + item.name;
            return nullptr;
        }
    }
    return snap;
}

// Works like definitionFromXml but also records what the message really carried: hasState,
// hasTimeout and hasLimits tell mergeUpdate which fields of the definition to leave alone. The
// message is not const because the bytes of its BLOBs are moved out into the snapshot.
std::shared_ptr<PropSnap> updateFromXml(XmlMessage &message, velnor_property_type type, std::string device, int version,
                                        std::string &why)
{
    auto snap = std::make_shared<PropSnap>();
    snap->device = std::move(device);
    snap->name = message.attrOr("name");
    if (!validName(snap->name)) {
        why = "an update without a usable name";
        return nullptr;
    }
    snap->type = type;
    snap->version = version;
    const std::string *state = message.attr("state");
    snap->hasState = state && parseState(*state, snap->state);
    snap->hasTimeout = readNumberAttr(message, "timeout", snap->timeout);
    const std::string tag = itemTag("one", type);
    for (XmlElement &child : message.children) {
        if (child.tag != tag)
            continue;
        ItemSnap &item = snap->items.emplace_back();
        item.name = child.attrOr("name");
        item.hasLabel = false;
        if (!validName(item.name)) {
            why = "an item without a usable name in " + snap->name;
            return nullptr;
        }
        if (type == VELNOR_TYPE_NUMBER) {
            // The limits count only when all three are present. The chain stops at the first one
            // missing, so min may be filled in while hasLimits is false; mergeUpdate then ignores
            // it.
            item.hasLimits = readNumberAttr(child, "min", item.min) && readNumberAttr(child, "max", item.max) &&
                             readNumberAttr(child, "step", item.step);
            // No "%g" default here, unlike in a definition: an empty format means none was sent,
            // and mergeUpdate keeps the old one.
            item.format = child.attrOr("format");
        } else if (type == VELNOR_TYPE_BLOB) {
            // Must come before the stream check, which looks at the format this fills in. One item
            // in a stream format marks the whole update as a stream.
            readBlobItem(child, item);
            // INDI's video streams send their frames in formats ".stream", ".stream_jpg", ...
            if (item.format.rfind(".stream", 0) == 0)
                snap->stream = true;
        }
        if (!readItemValue(child, type, item, version >= VELNOR_VERSION_2_0)) {
            why = "a bad value of " + snap->name + "." + item.name;
            return nullptr;
        }
    }
    return snap;
}

// Fills `change` in place, so after false it may be half filled and should be dropped. The device
// name comes from the message itself here, so it is checked along with the property name.
bool changeFromXml(XmlMessage &message, velnor_property_type type, Change &change, std::string &why)
{
    change.device = message.attrOr("device");
    change.name = message.attrOr("name");
    change.type = type;
    if (!validName(change.device) || !validName(change.name)) {
        why = "a change without a usable device or name";
        return false;
    }
    if (const std::string *token = message.attr("token")) {
        auto [end, ec] = std::from_chars(token->data(), token->data() + token->size(), change.token, 16);
        // A token that is not hexadecimal to its last character, or does not fit the type, becomes
        // 0, which writeChange treats as no token. The change itself still goes through.
        if (ec != std::errc() || end != token->data() + token->size())
            change.token = 0;
    }
    const std::string tag = itemTag("one", type);
    for (XmlElement &child : message.children) {
        if (child.tag != tag)
            continue;
        ItemSnap &item = change.items.emplace_back();
        item.name = child.attrOr("name");
        if (!validName(item.name) || !readItemValue(child, type, item, true)) {
            why = "a bad item in the change of " + change.name;
            return false;
        }
        if (type == VELNOR_TYPE_BLOB)
            readBlobItem(child, item);
        // A change asks for a value, so a target read from the child is replaced by the value
        // itself.
        item.target = item.value;
    }
    return true;
}

// Applies an update to a definition in place. On a type mismatch it returns false before touching
// anything. Items the definition lacks are ignored, so an update can't add any, and items the
// update lacks keep their values. Labels, group, perm and rule stay as defined.
bool mergeUpdate(PropSnap &definition, const PropSnap &update)
{
    if (definition.type != update.type)
        return false;
    if (update.hasState)
        definition.state = update.state;
    if (update.hasTimeout)
        definition.timeout = update.timeout;
    for (const ItemSnap &from : update.items) {
        // If the definition holds the same name twice, the first item takes the value, because the
        // loop stops there.
        for (ItemSnap &to : definition.items) {
            if (to.name != from.name)
                continue;
            to.text = from.text;
            to.value = from.value;
            to.target = from.target;
            if (from.hasLimits) {
                to.min = from.min;
                to.max = from.max;
                to.step = from.step;
            }
            if (!from.format.empty())
                to.format = from.format;
            to.sw = from.sw;
            to.light = from.light;
            // Of a frame only the URL and the size are merged; its bytes stay with the update, so
            // the definition does not keep them alive.
            to.url = from.url;
            to.blobSize = from.blobSize;
            break;
        }
    }
    return true;
}

// Copies the snapshot and strips the frame from each BLOB item. The reset gives up just the copy's
// share of the bytes; `snap` keeps its own. Text, numbers, switches and lights keep their current
// values.
std::shared_ptr<PropSnap> definitionOnly(const PropSnap &snap)
{
    auto copy = std::make_shared<PropSnap>(snap);
    for (ItemSnap &item : copy->items) {
        item.blob.reset();
        item.url.clear();
        item.blobSize = 0;
    }
    return copy;
}

// ---- Writing ---------------------------------------------------------------------------------

std::string &OutBuffer::text()
{
    // Starts a new text piece when there is none yet or the last piece holds frame data, so text
    // added after a frame is also sent after it. Use the returned reference only until the next
    // piece is added.
    if (pieces_.empty() || pieces_.back().keep || pieces_.back().base64Of)
        pieces_.emplace_back();
    return pieces_.back().text;
}

// The bytes are not copied, so `keep` must hold on to whatever owns them. It must not be null,
// because text() tells a shared piece from a text piece by it.
void OutBuffer::share(std::shared_ptr<const void> keep, const char *data, size_t size)
{
    Piece &piece = pieces_.emplace_back();
    piece.keep = std::move(keep);
    piece.data = data;
    piece.size = size;
}

void OutBuffer::encodeLater(std::shared_ptr<const Blob> fileBlob)
{
    Piece &piece = pieces_.emplace_back();
    // Has to come before the move in the next line, which leaves fileBlob null. The encoded length
    // is settled here although the encoding is still to be done.
    piece.size = base64EncodedSize(fileBlob->size);
    piece.base64Of = std::move(fileBlob);
}

bool OutBuffer::hasLaterPieces() const
{
    return std::any_of(pieces_.begin(), pieces_.end(), [](const Piece &piece) { return piece.base64Of != nullptr; });
}

size_t OutBuffer::size() const
{
    size_t n = 0;
    for (const Piece &piece : pieces_)
        n += piece.length();
    return n;
}

// Copies stretches of ordinary characters in one go, with `start` marking the first one not yet
// written. For "a<b" the loop appends "a" and "&lt;" at index 1 and sets start to 2; the last line
// then appends "b".
void appendEscaped(std::string &out, std::string_view text, bool attribute)
{
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char *entity = nullptr;
        switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        // A reader turns a raw CR into LF, and in attributes tabs and line breaks into blanks.
        case '\r': entity = "&#13;"; break;
        case '\n': entity = attribute ? "&#10;" : nullptr; break;
        case '\t': entity = attribute ? "&#9;" : nullptr; break;
        default:
            if (static_cast<unsigned char>(text[i]) < 0x20 && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
                entity = " "; // not allowed in XML 1.0
            break;
        }
        if (!entity)
            continue;
        out.append(text.substr(start, i - start));
        out.append(entity);
        start = i + 1;
    }
    out.append(text.substr(start));
}

void appendNumber(std::string &out, double value)
{
    // to_chars writes the shortest digits that read back as the same double, at most 24
    // characters, so 32 are enough. It adds no terminating null, hence the append by length.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? size_t(end - buffer) : 0);
}

// Gives UTC without a zone suffix and cuts off fractions: 1.9 becomes "1970-01-01T00:00:01". The
// text is formatted again only when the second changes, which saves work when many messages fall
// into the same one. Each thread has its own cache, so no lock is needed.
std::string isoTimestamp(double seconds)
{
    thread_local time_t lastSecond = -1;
    thread_local char text[32];
    time_t whole = time_t(seconds);
    if (whole != lastSecond) {
        struct tm tm;
        gmtime_r(&whole, &tm);
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
        lastSecond = whole;
    }
    return text;
}

void writeDefinition(OutBuffer &out, const PropSnap &snap, std::string_view device,
                     const std::optional<std::string> &message, double timestamp, const WireOptions &options)
{
    // This one reference serves the whole function, because no data pieces are added while a
    // definition is written.
    std::string &text = out.text();
    const std::string vectorTag = std::string("def") + kTypeNames[snap.type] + "Vector";
    const std::string tag = itemTag("def", snap.type);
    appendHead(text, vectorTag, device, snap.name);
    appendAttr(text, "label", snap.label);
    appendAttr(text, "group", snap.group);
    appendAttr(text, "state", stateText(snap.state));
    // INDI light vectors have neither perm nor timeout, since a client can't set them.
    if (snap.type != VELNOR_TYPE_LIGHT) {
        appendAttr(text, "perm", permText(snap.perm));
        appendNumberAttr(text, "timeout", snap.timeout);
    }
    if (snap.type == VELNOR_TYPE_SWITCH)
        appendAttr(text, "rule", ruleText(snap.rule));
    appendTail(text, message, timestamp);
    for (const ItemSnap &item : snap.items) {
        text.append("  <").append(tag);
        appendAttr(text, "name", item.name);
        appendAttr(text, "label", item.label);
        if (snap.type == VELNOR_TYPE_NUMBER) {
            appendAttr(text, "format", item.format);
            appendNumberAttr(text, "min", item.min);
            appendNumberAttr(text, "max", item.max);
            appendNumberAttr(text, "step", item.step);
            if (options.v2)
                appendNumberAttr(text, "target", item.target);
        } else if (snap.type == VELNOR_TYPE_BLOB) {
            // The format of a BLOB and the target of a number go out in definitions only to v2
            // peers. A BLOB item has no content here, so its element closes itself.
            if (options.v2)
                appendAttr(text, "format", item.format);
            text.append("/>\n");
            continue;
        }
        text.push_back('>');
        appendItemValue(text, snap.type, item);
        text.append("</").append(tag).append(">\n");
    }
    text.append("</").append(vectorTag).append(">\n");
}

// Writes state and timeout only if the snapshot is marked as having them, and leaves out labels
// and limits. BLOB items go through appendBlobItem, as their data may form pieces of its own;
// other items are plain text.
void writeUpdate(OutBuffer &out, const PropSnap &snap, std::string_view device,
                 const std::optional<std::string> &message, double timestamp, const WireOptions &options)
{
    const std::string vectorTag = std::string("set") + kTypeNames[snap.type] + "Vector";
    const std::string tag = itemTag("one", snap.type);
    {
        // The block limits the life of this reference: a BLOB item below may add pieces, which can
        // move the string it refers to. Later code calls out.text() again.
        std::string &text = out.text();
        appendHead(text, vectorTag, device, snap.name);
        if (snap.hasState)
            appendAttr(text, "state", stateText(snap.state));
        if (snap.hasTimeout && snap.type != VELNOR_TYPE_LIGHT)
            appendNumberAttr(text, "timeout", snap.timeout);
        appendTail(text, message, timestamp);
    }
    for (const ItemSnap &item : snap.items) {
        if (snap.type == VELNOR_TYPE_BLOB) {
            appendBlobItem(out, tag.c_str(), &snap, item, &options);
            continue;
        }
        std::string &text = out.text();
        text.append("  <").append(tag);
        appendAttr(text, "name", item.name);
        if (snap.type == VELNOR_TYPE_NUMBER && options.v2)
            appendNumberAttr(text, "target", item.target);
        text.push_back('>');
        appendItemValue(text, snap.type, item);
        text.append("</").append(tag).append(">\n");
    }
    out.text().append("</").append(vectorTag).append(">\n");
}

void writeDelete(std::string &out, std::string_view device, std::string_view name,
                 const std::optional<std::string> &message, double timestamp)
{
    out.append("<delProperty");
    appendAttr(out, "device", device);
    // In INDI a delProperty without a name removes the whole device, so pass an empty name only
    // for that.
    if (!name.empty())
        appendAttr(out, "name", name);
    if (timestamp > 0)
        appendAttr(out, "timestamp", isoTimestamp(timestamp));
    if (message)
        appendAttr(out, "message", *message);
    out.append("/>\n");
}

void writeMessage(std::string &out, std::string_view device, std::string_view message, double timestamp)
{
    out.append("<message");
    // Without a device the message is not tied to one and concerns the server as a whole.
    if (!device.empty())
        appendAttr(out, "device", device);
    if (timestamp > 0)
        appendAttr(out, "timestamp", isoTimestamp(timestamp));
    appendAttr(out, "message", message);
    out.append("/>\n");
}

// Writes what changeFromXml reads. `device` is passed separately and is used in place of the name
// stored in the change.
void writeChange(OutBuffer &out, const Change &change, std::string_view device, bool v2, uint64_t token)
{
    const std::string vectorTag = std::string("new") + kTypeNames[change.type] + "Vector";
    const std::string tag = itemTag("one", change.type);
    {
        std::string &text = out.text();
        appendHead(text, vectorTag, device, change.name);
        if (v2 && token) {
            // Sixteen hex digits and the terminating null. A token of 0x2a becomes
            // "000000000000002a", which changeFromXml reads back in base 16.
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(token));
            appendAttr(text, "token", hex);
        }
        text.append(">\n");
    }
    // As no snapshot is passed along, appendBlobItem has no call to make to blobUrl: a frame goes
    // inline unless the peer is v2 and the item has a URL of its own.
    WireOptions options;
    options.v2 = v2;
    for (const ItemSnap &item : change.items) {
        if (change.type == VELNOR_TYPE_BLOB) {
            appendBlobItem(out, tag.c_str(), nullptr, item, &options);
            continue;
        }
        std::string &text = out.text();
        text.append("  <").append(tag);
        appendAttr(text, "name", item.name);
        text.push_back('>');
        appendItemValue(text, change.type, item);
        text.append("</").append(tag).append(">\n");
    }
    out.text().append("</").append(vectorTag).append(">\n");
}

// An empty device or name leaves its attribute out, which widens the request to all devices or all
// properties. The client name is sent only together with the announcement.
void writeGetProperties(std::string &out, std::string_view device, std::string_view name, bool announce,
                        std::string_view clientName)
{
    out.append("<getProperties version=\"1.7\"");
    if (!device.empty())
        appendAttr(out, "device", device);
    if (!name.empty())
        appendAttr(out, "name", name);
    if (announce) {
        appendAttr(out, "velnor", "2.0");
        if (!clientName.empty())
            appendAttr(out, "client", clientName);
    }
    out.append("/>\n");
}

// The device attribute is written even when empty, unlike the name, whose absence makes the mode
// apply to the whole device.
void writeEnableBlob(std::string &out, std::string_view device, std::string_view name, std::string_view mode)
{
    out.append("<enableBLOB");
    appendAttr(out, "device", device);
    if (!name.empty())
        appendAttr(out, "name", name);
    out.push_back('>');
    // Not escaped, so `mode` must be one of the protocol's fixed words: Never, Also or Only.
    out.append(mode);
    out.append("</enableBLOB>\n");
}

// The peer pairs the reply with its pingRequest by `uid`, so pass back the one it sent, unescaped,
// as it is escaped here.
void writePingReply(std::string &out, std::string_view uid)
{
    out.append("<pingReply");
    appendAttr(out, "uid", uid);
    out.append("/>\n");
}

// Writes the tag that classify reports as MessageType::Hello.
void writeHello(std::string &out, std::string_view serverName)
{
    out.append("<velnorServer version=\"2.0\"");
    appendAttr(out, "name", serverName);
    out.append("/>\n");
}

} // namespace velnor
