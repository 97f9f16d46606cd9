// A driver module for the imager panel tests: one device whose properties a test makes, changes and deletes by
// script, and which tells every write a client sends it. The device is named by the environment variable
// VELNOR_TEST_DEVICE at load (default "Imager Agent"), so that it can stand in for an agent; it attaches under that
// name even when another driver holds it (the bus then refuses what it says until the name is free).
//
//   INFO (DEVICE_NAME, DEVICE_VERSION, DEVICE_INTERFACE "0")   read-only text, as the agents define it.
//   TEST_CONTROL (SCRIPT)    writable text: a JSON command or an array of them, run in order; the property answers
//                            OK once they ran, ALERT with the reason on the first that fails (those before it stand).
//   TEST_RECEIVED (LOG)      read-only text: one line per client write to any other property,
//                            "PROPERTY ITEM=value ITEM=value\n" (items in the order of the write; numbers as %g,
//                            switches On/Off, texts as they came, BLOBs "<size> bytes").
//
// Commands:
//   {"define": {"name", "type": "number"|"switch"|"text"|"blob"|"light", "perm": "ro"|"rw"|"wo" (rw),
//               "state": "idle"|"ok"|"busy"|"alert" (idle), "rule": "one"|"atmost"|"any" (one), "label", "group",
//               "message", "items": [...]}}
//       number items {"name", "label", "format" (%g), "min", "max", "step", "value", "target" (= value)};
//       switch items {"name", "label", "on"}; text items {"name", "label", "value"};
//       blob items {"name", "label", "format", "base64"}; light items {"name", "label", "light": a state word (idle)}.
//       A name already defined is replaced (deleted, then defined). BLOB bytes given here follow in an update.
//   {"update": {"name", "state", "message", "items": [...]}} sets only what each item names: a number's "value"
//       (its target stays unless "target" is given), "min", "max", "step"; a switch's "on" (as given, no rule);
//       a text's "value"; a BLOB's "format" and "base64"; a light's "light".
//   {"delete": "NAME"}
//   {"echo": false|true} stops or resumes applying client writes. Applied (the default), a write sets the values it
//       carries (a number its value and target, switches by their rule, texts, BLOB bytes) and the property is
//       updated OK after TEST_RECEIVED; not applied, it is only logged.
//
// Threads: the bus calls enumerate and change on its dispatcher thread, INIT attaches on the loader's; every bus call
// and every record is under one recursive mutex (attach enumerates from inside itself).

#include "modules/common/ModuleEntry.h"
#include "modules/common/Property.h"

#include <velnor.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using velnor::devices::Property;

// A script error: the reason TEST_CONTROL answers with.
struct ScriptError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// ---- JSON -------------------------------------------------------------------------------------------------------

struct JsonValue
{
    // Tells which of the fields below carries the value; the others keep their defaults. Readers
    // check it first, as memberOf does, because a string, for instance, leaves number at 0.
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<JsonValue> array;
    // Only declared here because a Member holds a JsonValue by value, which must be complete
    // first. std::vector accepts the incomplete type as long as nothing uses its elements before
    // Member is defined, which is why member() is written out below it.
    struct Member;
    std::vector<Member> object; // in the text's order

    // Searches from the front, so of two members with the same key the first is found. Values of
    // other kinds have no members and give null. The pointer reaches into this value and lasts
    // only while it stays alive and unchanged.
    const JsonValue *member(const char *name) const;
};

struct JsonValue::Member
{
    std::string key;
    JsonValue value;
};

const JsonValue *JsonValue::member(const char *name) const
{
    for (const auto &[key, value] : object)
        if (key == name)
            return &value;
    return nullptr;
}

// A recursive-descent reader of one JSON text (RFC 8259); throws ScriptError with the offset of the fault.
class JsonReader
{
public:
    // Keeps a view, not a copy: the text has to outlive the reader. The values returned own their
    // strings and may outlive both.
    explicit JsonReader(std::string_view text)
        : text_(text)
    {}

    // Reads exactly one value, with white space allowed on either side. An empty text fails with
    // "unexpected end" at offset 0, so an empty SCRIPT is answered with ALERT.
    JsonValue read()
    {
        JsonValue out = value(0);
        skipSpace();
        if (at_ != text_.size())
            fail("text after the JSON value");
        return out;
    }

private:
    // The outermost value has depth 0, so 65 arrays may nest and the 66th throws. The limit bounds
    // the recursion of value(), which would otherwise go as deep as the text asks.
    static constexpr int maxDepth = 64;

    // The offset is the read position at the throw. string() and hex4() step past a character
    // before judging it, so for a bad one the offset is one beyond: "\x" reports 3 although the x
    // is at 2.
    [[noreturn]] void fail(const std::string &why) const
    {
        throw ScriptError("JSON error at offset " + std::to_string(at_) + ": " + why);
    }

    void skipSpace()
    {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // Skips white space even when it then returns false, so a failed take can still move at_
    // forward. value() tries a comma this way and then the closing bracket at the same position.
    bool take(char c)
    {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    void expect(char c)
    {
        if (!take(c))
            fail(std::string("expected '") + c + "'");
    }

    // Compares at the very position, without skipping white space, because string() also uses it
    // for the second half of a surrogate pair. Near the end substr returns a shorter view, which
    // simply does not match.
    bool literal(std::string_view word)
    {
        if (text_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // Chooses by the first character, which no two kinds of value share, and calls itself for
    // nested values with depth one higher. Leaves at_ just behind the value; white space after it
    // is the caller's to skip.
    JsonValue value(int depth)
    {
        if (depth > maxDepth)
            fail("nested too deeply");
        skipSpace();
        if (at_ >= text_.size())
            fail("unexpected end");
        JsonValue out;
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            out.kind = JsonValue::Kind::Object;
            // The empty object is settled first because the loop below demands at least one
            // member. After a comma it demands another, so {"a":1,} fails with "expected a member
            // name".
            if (take('}'))
                return out;
            do {
                skipSpace();
                if (at_ >= text_.size() || text_[at_] != '"')
                    fail("expected a member name");
                std::string key = string();
                expect(':');
                out.object.push_back({std::move(key), value(depth + 1)});
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++at_;
            out.kind = JsonValue::Kind::Array;
            if (take(']'))
                return out;
            do
                out.array.push_back(value(depth + 1));
            while (take(','));
            expect(']');
        } else if (c == '"') {
            out.kind = JsonValue::Kind::String;
            out.string = string();
        } else if (literal("true")) {
            out.kind = JsonValue::Kind::Bool;
            out.boolean = true;
        } else if (literal("false")) {
            out.kind = JsonValue::Kind::Bool;
        } else if (literal("null")) {
            out.kind = JsonValue::Kind::Null;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            out.kind = JsonValue::Kind::Number;
            out.number = number();
        } else {
            fail(std::string("unexpected '") + c + "'");
        }
        return out;
    }

    // Walks sign, digits, fraction and exponent itself and only then converts, because strtod
    // alone would also accept hexadecimal, inf and nan. -1.5e3 gives -1500; "1." and a lone minus
    // fail with "expected a digit".
    double number()
    {
        const size_t from = at_;
        auto digits = [&] {
            const size_t start = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
                ++at_;
            if (at_ == start)
                fail("expected a digit");
        };
        if (text_[at_] == '-')
            ++at_;
        digits();
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            digits();
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
                ++at_;
            digits();
        }
        // strtod reads the C locale's decimal point: modules never change the locale.
        const std::string token(text_.substr(from, at_ - from));
        // The copy in token supplies the terminating zero strtod needs; the view itself ends
        // without one.
        return std::strtod(token.c_str(), nullptr);
    }

    unsigned hex4()
    {
        if (at_ + 4 > text_.size())
            fail("short \\u escape");
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9')
                code |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f')
                code |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                code |= unsigned(h - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return code;
    }

    // Writes a code point in one to four bytes, with six bits in each byte after the first. U+00E9
    // is below 0x800: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits, 0x29, give 0xA9.
    static void appendUtf8(std::string &out, unsigned code)
    {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    // A string at the opening quote; its text with the escapes resolved.
    std::string string()
    {
        ++at_;
        std::string out;
        while (true) {
            if (at_ >= text_.size())
                fail("unterminated string");
            const char c = text_[at_++];
            if (c == '"')
                return out;
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // count as control characters, so UTF-8 text in a script would be refused.
            if (static_cast<unsigned char>(c) < 0x20)
                fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size())
                fail("unterminated escape");
            const char e = text_[at_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned code = hex4();
                if (code >= 0xD800 && code < 0xDC00) {
                    if (!literal("\\u"))
                        fail("lone surrogate");
                    const unsigned low = hex4();
                    if (low < 0xDC00 || low >= 0xE000)
                        fail("bad surrogate pair");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, code);
                break;
            }
            default: fail(std::string("bad escape \\") + e);
            }
        }
    }

    std::string_view text_;
    size_t at_ = 0;
};

// ---- base64 -----------------------------------------------------------------------------------------------------

// The bytes of standard base64 (RFC 4648, with its padding; white space skipped); throws on any other character or
// a length that is not whole.
std::vector<unsigned char> decodeBase64(std::string_view text)
{
    std::vector<unsigned char> out;
    unsigned bits = 0;
    int count = 0;
    int padding = 0;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            continue;
        int sextet;
        if (c >= 'A' && c <= 'Z')
            sextet = c - 'A';
        else if (c >= 'a' && c <= 'z')
            sextet = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            sextet = c - '0' + 52;
        else if (c == '+')
            sextet = 62;
        else if (c == '/')
            sextet = 63;
        else if (c == '=') {
            // Padding enters as zero bits so that the last group still fills up to four; the bytes
            // it adds are cut off at the end.
            ++padding;
            sextet = 0;
        } else
            throw ScriptError(std::string("bad base64 character '") + c + "'");
        if (padding > 0 && c != '=')
            throw ScriptError("base64 data after its padding");
        bits = (bits << 6) | unsigned(sextet);
        if (++count == 4) {
            out.push_back(static_cast<unsigned char>(bits >> 16));
            out.push_back(static_cast<unsigned char>(bits >> 8));
            out.push_back(static_cast<unsigned char>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count != 0 || padding > 2)
        throw ScriptError("base64 length is not a multiple of 4");
    // QQ== gives the sextets 16, 16, 0, 0, hence the bytes 0x41, 0, 0, and its two padding
    // characters cut the result to 0x41. Accepted padding means that at least one group of three
    // bytes was written, so the subtraction cannot go below zero.
    out.resize(out.size() - size_t(padding));
    return out;
}

// ---- the device -------------------------------------------------------------------------------------------------

// Readers of a command's members that throw with the member's name when it has the wrong kind.
const JsonValue *memberOf(const JsonValue &object, const char *name, JsonValue::Kind kind)
{
    // An absent member is no error here and gives null; the callers choose between a fallback and
    // a throw. A JSON null is not the same as absent: "label": null has kind Null and throws.
    const JsonValue *found = object.member(name);
    if (found && found->kind != kind)
        throw ScriptError(std::string("\"") + name + "\" has the wrong type");
    return found;
}

std::string stringMember(const JsonValue &object, const char *name, const std::string &fallback)
{
    const JsonValue *found = memberOf(object, name, JsonValue::Kind::String);
    return found ? found->string : fallback;
}

std::string requiredString(const JsonValue &object, const char *name)
{
    const JsonValue *found = memberOf(object, name, JsonValue::Kind::String);
    if (!found)
        throw ScriptError(std::string("\"") + name + "\" is missing");
    return found->string;
}

// update() passes the item's present value as the fallback, which is how a field the command does
// not name keeps what it had.
double numberMember(const JsonValue &object, const char *name, double fallback)
{
    const JsonValue *found = memberOf(object, name, JsonValue::Kind::Number);
    return found ? found->number : fallback;
}

// Returns a reference into the command, or to a shared empty list when "items" is absent, so an
// update may carry a state alone. The reference holds only while the command's JsonValue lives.
const std::vector<JsonValue> &itemsOf(const JsonValue &object)
{
    static const std::vector<JsonValue> none;
    const JsonValue *found = memberOf(object, "items", JsonValue::Kind::Array);
    if (!found)
        return none;
    for (const JsonValue &item : found->array)
        if (item.kind != JsonValue::Kind::Object)
            throw ScriptError("an item is not an object");
    return found->array;
}

// Looks the word up in one of the tables below. The fallback serves only an absent member; a word
// outside the table throws, as "state": "warn" does with "state" cannot be "warn".
template<typename T, size_t N>
T choiceMember(const JsonValue &object, const char *name, const std::pair<const char *, T> (&choices)[N], T fallback)
{
    const JsonValue *found = memberOf(object, name, JsonValue::Kind::String);
    if (!found)
        return fallback;
    for (const auto &[word, choice] : choices)
        if (found->string == word)
            return choice;
    throw ScriptError(std::string("\"") + name + "\" cannot be \"" + found->string + "\"");
}

constexpr std::pair<const char *, velnor_property_state> kStates[] = {{"idle", VELNOR_STATE_IDLE},
                                                                      {"ok", VELNOR_STATE_OK},
                                                                      {"busy", VELNOR_STATE_BUSY},
                                                                      {"alert", VELNOR_STATE_ALERT}};
constexpr std::pair<const char *, velnor_property_perm> kPerms[] = {
        {"ro", VELNOR_PERM_RO}, {"rw", VELNOR_PERM_RW}, {"wo", VELNOR_PERM_WO}};
constexpr std::pair<const char *, velnor_switch_rule> kRules[] = {
        {"one", VELNOR_RULE_ONE_OF_MANY}, {"atmost", VELNOR_RULE_AT_MOST_ONE}, {"any", VELNOR_RULE_ANY_OF_MANY}};
constexpr std::pair<const char *, velnor_property_type> kTypes[] = {{"number", VELNOR_TYPE_NUMBER},
                                                                    {"switch", VELNOR_TYPE_SWITCH},
                                                                    {"text", VELNOR_TYPE_TEXT},
                                                                    {"blob", VELNOR_TYPE_BLOB},
                                                                    {"light", VELNOR_TYPE_LIGHT}};

// An empty variable counts as unset. Read once, in the constructor, so later changes of the
// environment do not rename the device.
std::string deviceNameFromEnvironment()
{
    const char *name = std::getenv("VELNOR_TEST_DEVICE");
    return name && *name ? name : "Imager Agent";
}

// Owns the properties and answers the bus through static callbacks that find the object again
// through the device's context. A client's write arrives in changeCallback and goes either to
// runScript, which edits entries_, or to receive, which logs it and may apply it. Both the
// loader's and the dispatcher's thread get here, so after construction entries_ and echo_ are
// touched only under mutex_.
class ScriptedDevice
{
public:
    ScriptedDevice()
        : name_(deviceNameFromEnvironment())
    {
        std::snprintf(device_.name, sizeof device_.name, "%s", name_.c_str());
        device_.version = VELNOR_VERSION_2_0;
        // The callbacks get only the velnor_device, so this pointer is their way to the object.
        // Its address must therefore stay the same while attached; the mutex member already rules
        // out copies and moves.
        device_.context = this;
        device_.attach = &ScriptedDevice::attachCallback;
        device_.enumerate_properties = &ScriptedDevice::enumerateCallback;
        device_.change_property = &ScriptedDevice::changeCallback;

        Property info = Property::texts(name_, "INFO", "Main", "Agent info", VELNOR_PERM_RO,
                                        {{"DEVICE_NAME", "Device name", name_},
                                         {"DEVICE_VERSION", "Device version", "2.0"},
                                         {"DEVICE_INTERFACE", "Interface", "0"}});
        Property control = Property::texts(name_, "TEST_CONTROL", "Test", "Test control", VELNOR_PERM_RW,
                                           {{"SCRIPT", "Script", ""}});
        Property received =
                Property::texts(name_, "TEST_RECEIVED", "Test", "Test received", VELNOR_PERM_RO, {{"LOG", "Log", ""}});
        // A list of pointers, since the elements of an initializer list are const and a Property
        // could not be moved out of it.
        for (Property *p : {&info, &control, &received}) {
            p->setState(VELNOR_STATE_OK);
            add(std::move(*p));
        }
    }

    // Attaches whatever the bus answers: a name another driver holds is taken once it is free.
    velnor_result attach()
    {
        std::lock_guard lock(mutex_);
        velnor_attach_device(&device_);
        return VELNOR_OK;
    }

    // Not under the device's lock: the detachment waits for the callbacks in flight, which take it
    // (a change sent as the process ends would otherwise never finish).
    void shutdown() { velnor_detach_device(&device_); }

private:
    // A property and the bytes its BLOB items point at (one buffer per item).
    struct Entry
    {
        Property property;
        // Has as many buffers as the property has items, in the same order and whatever the type;
        // setBytes uses one index for both.
        std::vector<std::vector<unsigned char>> bytes;
    };

    static ScriptedDevice &of(velnor_device *self) { return *static_cast<ScriptedDevice *>(self->context); }

    static velnor_result attachCallback(velnor_device *self) { return enumerateCallback(self, nullptr, nullptr); }

    // Defines the entries that match the asked property, in the order of entries_. Scripts and
    // client writes change the records themselves, so a client that asks late gets the present
    // values and not those first defined.
    static velnor_result enumerateCallback(velnor_device *self, velnor_client *, velnor_property *asked)
    {
        ScriptedDevice &d = of(self);
        std::lock_guard lock(d.mutex_);
        for (const auto &e : d.entries_)
            if (velnor_property_match(e->property.record(), asked))
                velnor_define_property(self, e->property.record(), nullptr);
        return VELNOR_OK;
    }

    // Writes to TEST_CONTROL are run and not logged; all others are logged. The result is OK even
    // when a script fails, since the failure is reported through the property's state and message.
    static velnor_result changeCallback(velnor_device *self, velnor_client *, velnor_property *asked)
    {
        ScriptedDevice &d = of(self);
        std::lock_guard lock(d.mutex_);
        if (std::strcmp(asked->name, "TEST_CONTROL") == 0)
            d.runScript(*asked);
        else
            d.receive(*asked);
        return VELNOR_OK;
    }

    // Takes the property over and appends it. The Entry sits on the heap behind a unique_ptr, so
    // the returned reference stays good while entries_ grows, until that entry is removed.
    Entry &add(Property property)
    {
        auto e = std::make_unique<Entry>();
        // The count must be read before the property is moved away.
        e->bytes.resize(size_t(property.record()->count));
        e->property = std::move(property);
        entries_.push_back(std::move(e));
        return *entries_.back();
    }

    Entry *find(const std::string &name)
    {
        for (const auto &e : entries_)
            if (e->property.is(name.c_str()))
                return e.get();
        return nullptr;
    }

    // Dereferences without a check, so use it only for TEST_CONTROL and TEST_RECEIVED: the
    // constructor adds both, and ownOnly() keeps scripts from deleting or redefining them.
    Entry &entry(const char *name) { return *find(name); }

    // Tells the bus first, while the record is still there. Erasing the entry then destroys the
    // property with its BLOB buffers, so e must not be used afterwards.
    void remove(Entry &e, const char *message)
    {
        velnor_delete_property(&device_, e.property.record(), message);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->get() == &e) {
                entries_.erase(it);
                return;
            }
    }

    // Stores the bytes in the entry first, so that the item gets the address of a buffer that
    // outlives this call. The item's earlier buffer is gone afterwards. The format comes as a
    // std::string, so define() can pass the item's own field without source and destination
    // overlapping.
    static void setBytes(Entry &e, int index, std::vector<unsigned char> bytes, const std::string &format)
    {
        velnor_item &item = e.property.record()->items[index];
        e.bytes[size_t(index)] = std::move(bytes);
        const std::vector<unsigned char> &kept = e.bytes[size_t(index)];
        velnor_set_blob_item_value(&item, kept.data(), long(kept.size()), format.c_str());
    }

    // ---- client writes ----

    void receive(velnor_property &asked)
    {
        // A write of A = 1.5 and B = 1234567 to a number property P becomes "P A=1.5
        // B=1.23457e+06": %g keeps six significant digits, which a test comparing larger numbers
        // has to expect.
        std::string line = asked.name;
        for (int i = 0; i < asked.count; ++i) {
            velnor_item &item = asked.items[i];
            line += ' ';
            line += item.name;
            line += '=';
            char number[64];
            switch (asked.type) {
            case VELNOR_TYPE_NUMBER:
                std::snprintf(number, sizeof number, "%g", item.number.value);
                line += number;
                break;
            case VELNOR_TYPE_SWITCH: line += item.sw.value ? "On" : "Off"; break;
            case VELNOR_TYPE_TEXT: line += velnor_get_text_item_value(&item); break;
            case VELNOR_TYPE_BLOB: line += std::to_string(item.blob.size) + " bytes"; break;
            default: break;
            }
        }
        // Appends to the text already there, so one update of LOG carries the earlier lines as
        // well.
        Property &log = entry("TEST_RECEIVED").property;
        log.setText("LOG", log.text("LOG") + line + "\n");
        log.setState(VELNOR_STATE_OK);
        velnor_update_property(&device_, log.record(), nullptr);

        // Writes to names the device does not hold are logged too and end here. The type has to
        // agree because apply() reads the written items by the type of the stored record and would
        // otherwise look at the wrong member of the item.
        Entry *target = find(asked.name);
        if (!echo_ || !target || target->property.record()->type != asked.type)
            return;
        apply(*target, asked);
    }

    void apply(Entry &e, velnor_property &asked)
    {
        velnor_property *record = e.property.record();
        for (int i = 0; i < asked.count; ++i) {
            const velnor_item &from = asked.items[i];
            // Items are paired by name, not by position, as a write may carry only some of them;
            // names the property lacks are passed over.
            velnor_item *to = velnor_find_item(record, from.name);
            if (!to)
                continue;
            switch (record->type) {
            case VELNOR_TYPE_NUMBER:
                // The device reaches its target at once and plays no busy phase. A test that needs
                // one turns echo off and sends update commands instead.
                to->number.value = from.number.value;
                to->number.target = from.number.value;
                break;
            // Goes through the library so that the property's rule is kept; a script's update sets
            // the value directly instead.
            case VELNOR_TYPE_SWITCH: velnor_set_switch(record, to, from.sw.value); break;
            case VELNOR_TYPE_TEXT: velnor_set_text_item_value(to, velnor_get_text_item_value(&asked.items[i])); break;
            case VELNOR_TYPE_BLOB: {
                const auto *data = static_cast<const unsigned char *>(from.blob.value);
                std::vector<unsigned char> bytes;
                // The bytes are copied, because the item must point at a buffer the entry owns
                // rather than at the client's. A write without data leaves an empty buffer.
                if (data && from.blob.size > 0)
                    bytes.assign(data, data + from.blob.size);
                setBytes(e, int(to - record->items), std::move(bytes), from.blob.format);
                break;
            }
            default: break;
            }
        }
        record->state = VELNOR_STATE_OK;
        velnor_update_property(&device_, record, nullptr);
    }

    // ---- scripts ----

    void runScript(velnor_property &asked)
    {
        // Stores the script text first, so that the answering update shows which script it belongs
        // to. The answer goes out after the commands have run, so the definitions and updates they
        // caused were sent before it.
        Property &control = entry("TEST_CONTROL").property;
        const velnor_item *script = velnor_find_item(&asked, "SCRIPT");
        const std::string text = script ? velnor_get_text_item_value(const_cast<velnor_item *>(script)) : "";
        control.setText("SCRIPT", text);
        std::string error;
        try {
            const JsonValue commands = JsonReader(text).read();
            if (commands.kind == JsonValue::Kind::Array) {
                for (const JsonValue &command : commands.array)
                    run(command);
            } else {
                run(commands);
            }
        } catch (const ScriptError &e) {
            error = e.what();
        }
        // The script may have replaced entries: look TEST_CONTROL up again.
        Property &answered = entry("TEST_CONTROL").property;
        answered.setState(error.empty() ? VELNOR_STATE_OK : VELNOR_STATE_ALERT);
        velnor_update_property(&device_, answered.record(), error.empty() ? nullptr : error.c_str());
    }

    // Runs the members of the object in the order written, so {"delete": "A", "echo": false} is
    // two commands. An empty object runs nothing and is answered OK. A verb written twice in one
    // object runs twice, because JsonValue keeps duplicates.
    void run(const JsonValue &command)
    {
        if (command.kind != JsonValue::Kind::Object)
            throw ScriptError("a command is not an object");
        for (const auto &[verb, argument] : command.object) {
            if (verb == "define") {
                define(argument);
            } else if (verb == "update") {
                update(argument);
            } else if (verb == "delete") {
                if (argument.kind != JsonValue::Kind::String)
                    throw ScriptError("\"delete\" takes a property name");
                Entry *e = find(argument.string);
                if (!e)
                    throw ScriptError("no property " + argument.string + " to delete");
                ownOnly(argument.string);
                remove(*e, nullptr);
            } else if (verb == "echo") {
                if (argument.kind != JsonValue::Kind::Bool)
                    throw ScriptError("\"echo\" takes true or false");
                echo_ = argument.boolean;
            } else {
                throw ScriptError("unknown command \"" + verb + "\"");
            }
        }
    }

    // The script's own properties stay: a script that removed them could never be answered.
    static void ownOnly(const std::string &name)
    {
        if (name == "TEST_CONTROL" || name == "TEST_RECEIVED")
            throw ScriptError(name + " belongs to the test device");
    }

    // Builds the new property in full, decoded BLOB bytes included, before it touches the old one.
    // Then the order is delete, add, define and, for BLOBs with bytes, update. A redefined
    // property moves to the end of entries_ and so is enumerated last.
    void define(const JsonValue &spec)
    {
        if (spec.kind != JsonValue::Kind::Object)
            throw ScriptError("\"define\" takes an object");
        const std::string name = requiredString(spec, "name");
        ownOnly(name);
        const JsonValue *typeWord = memberOf(spec, "type", JsonValue::Kind::String);
        if (!typeWord)
            throw ScriptError("\"type\" is missing");
        // The fallback only fills the parameter, as a missing type has thrown just above.
        const velnor_property_type type = choiceMember(spec, "type", kTypes, VELNOR_TYPE_TEXT);
        const velnor_property_perm perm = choiceMember(spec, "perm", kPerms, VELNOR_PERM_RW);
        const velnor_property_state state = choiceMember(spec, "state", kStates, VELNOR_STATE_IDLE);
        const velnor_switch_rule rule = choiceMember(spec, "rule", kRules, VELNOR_RULE_ONE_OF_MANY);
        const std::string label = stringMember(spec, "label", name);
        const std::string group = stringMember(spec, "group", "Main");
        const std::string message = stringMember(spec, "message", "");
        const std::vector<JsonValue> &items = itemsOf(spec);

        // Everything is read before the old property goes, so that a faulty define leaves it as it was.
        std::vector<std::string> names, labels;
        for (const JsonValue &item : items) {
            names.push_back(requiredString(item, "name"));
            labels.push_back(stringMember(item, "label", names.back()));
        }
        Property property;
        switch (type) {
        case VELNOR_TYPE_NUMBER: {
            // NumberItem is given C string pointers into names, labels and formats. formats is
            // therefore filled completely before the first pointer is taken: a later push_back
            // could move the strings and leave the pointers dangling. names and labels are
            // complete already.
            std::vector<std::string> formats;
            for (const JsonValue &item : items)
                formats.push_back(stringMember(item, "format", "%g"));
            std::vector<velnor::devices::NumberItem> numbers;
            for (size_t i = 0; i < items.size(); ++i)
                numbers.push_back({names[i].c_str(), labels[i].c_str(), formats[i].c_str(),
                                   numberMember(items[i], "min", 0), numberMember(items[i], "max", 0),
                                   numberMember(items[i], "step", 0), numberMember(items[i], "value", 0)});
            property = Property::numbers(name_, name.c_str(), group.c_str(), label.c_str(), perm, numbers);
            // The list above carries no target, so it is set in the record afterwards: {"value":
            // 5} gives target 5, while {"value": 5, "target": 8} gives target 8.
            for (size_t i = 0; i < items.size(); ++i)
                property.record()->items[i].number.target =
                        numberMember(items[i], "target", property.record()->items[i].number.value);
            break;
        }
        case VELNOR_TYPE_SWITCH: {
            std::vector<velnor::devices::SwitchItem> switches;
            for (size_t i = 0; i < items.size(); ++i) {
                const JsonValue *on = memberOf(items[i], "on", JsonValue::Kind::Bool);
                switches.push_back({names[i], labels[i], on && on->boolean});
            }
            property = Property::switches(name_, name.c_str(), group.c_str(), label.c_str(), perm, rule, switches);
            break;
        }
        case VELNOR_TYPE_TEXT: {
            std::vector<velnor::devices::TextItem> texts;
            for (size_t i = 0; i < items.size(); ++i)
                texts.push_back({names[i], labels[i], stringMember(items[i], "value", "")});
            property = Property::texts(name_, name.c_str(), group.c_str(), label.c_str(), perm, texts);
            break;
        }
        case VELNOR_TYPE_LIGHT: {
            std::vector<velnor::devices::LightItem> lights;
            // Lights are the one kind built without perm: the word is still checked above but has
            // no effect.
            for (size_t i = 0; i < items.size(); ++i)
                lights.push_back({names[i], labels[i], choiceMember(items[i], "light", kStates, VELNOR_STATE_IDLE)});
            property = Property::lights(name_, name.c_str(), group.c_str(), label.c_str(), lights);
            break;
        }
        // Only BLOBs are left, since choiceMember lets through no type outside kTypes and the
        // other four have their cases.
        default: {
            std::vector<velnor::devices::BLOBItem> blobs;
            for (size_t i = 0; i < items.size(); ++i)
                blobs.push_back({names[i], labels[i], stringMember(items[i], "format", "")});
            property = Property::blobs(name_, name.c_str(), group.c_str(), label.c_str(), perm, blobs);
            break;
        }
        }
        property.setState(state);
        std::vector<std::vector<unsigned char>> data(items.size());
        // Keeps "base64": "" apart from no "base64" at all: both leave an empty buffer, but the
        // first sets this flag and so sends an update with zero bytes.
        bool hasData = false;
        if (type == VELNOR_TYPE_BLOB) {
            for (size_t i = 0; i < items.size(); ++i)
                if (const JsonValue *base64 = memberOf(items[i], "base64", JsonValue::Kind::String)) {
                    data[i] = decodeBase64(base64->string);
                    hasData = true;
                }
        }

        if (Entry *old = find(name))
            remove(*old, nullptr);
        Entry &e = add(std::move(property));
        // When one item brought bytes, the items without any get an empty buffer set too, so the
        // update that follows describes them all.
        for (size_t i = 0; i < data.size() && hasData; ++i)
            setBytes(e, int(i), std::move(data[i]), e.property.record()->items[i].blob.format);
        velnor_define_property(&device_, e.property.record(), message.empty() ? nullptr : message.c_str());
        // A definition carries no BLOB bytes: they follow as the first update.
        if (hasData)
            velnor_update_property(&device_, e.property.record(), nullptr);
    }

    // Changes an existing property in place, so clients see an update and no deletion. ownOnly()
    // is not asked here: a script may also update the device's own properties, for example to
    // empty LOG in TEST_RECEIVED.
    void update(const JsonValue &spec)
    {
        if (spec.kind != JsonValue::Kind::Object)
            throw ScriptError("\"update\" takes an object");
        const std::string name = requiredString(spec, "name");
        Entry *e = find(name);
        if (!e)
            throw ScriptError("no property " + name + " to update");
        velnor_property *record = e->property.record();
        // The present state is the fallback, so a command without a state sends the one the
        // property already has.
        const velnor_property_state state = choiceMember(spec, "state", kStates, record->state);
        const std::string message = stringMember(spec, "message", "");
        const std::vector<JsonValue> &items = itemsOf(spec);
        // Checked whole before anything changes.
        std::vector<velnor_item *> targets;
        std::vector<std::vector<unsigned char>> data(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            const std::string itemName = requiredString(items[i], "name");
            // The pointers stay valid through the second loop, because nothing in between adds or
            // removes an entry. An unknown item or bad base64 throws in this loop, before the
            // first value is written. An item named twice is applied twice, and the later one
            // stands.
            velnor_item *item = velnor_find_item(record, itemName.c_str());
            if (!item)
                throw ScriptError("no item " + itemName + " in " + name);
            targets.push_back(item);
            if (record->type == VELNOR_TYPE_BLOB)
                if (const JsonValue *base64 = memberOf(items[i], "base64", JsonValue::Kind::String))
                    data[i] = decodeBase64(base64->string);
        }
        for (size_t i = 0; i < items.size(); ++i) {
            const JsonValue &item = items[i];
            velnor_item *to = targets[i];
            switch (record->type) {
            case VELNOR_TYPE_NUMBER:
                // With value 0 and target 10, {"value": 3} leaves 3 and 10, the picture of a
                // device still on its way. A client write cannot produce it, since apply() sets
                // both.
                to->number.value = numberMember(item, "value", to->number.value);
                to->number.target = numberMember(item, "target", to->number.target);
                to->number.min = numberMember(item, "min", to->number.min);
                to->number.max = numberMember(item, "max", to->number.max);
                to->number.step = numberMember(item, "step", to->number.step);
                break;
            case VELNOR_TYPE_SWITCH:
                if (const JsonValue *on = memberOf(item, "on", JsonValue::Kind::Bool))
                    to->sw.value = on->boolean;
                break;
            case VELNOR_TYPE_TEXT:
                if (const JsonValue *value = memberOf(item, "value", JsonValue::Kind::String))
                    velnor_set_text_item_value(to, value->string.c_str());
                break;
            case VELNOR_TYPE_LIGHT: to->light.value = choiceMember(item, "light", kStates, to->light.value); break;
            case VELNOR_TYPE_BLOB: {
                const std::string format = stringMember(item, "format", to->blob.format);
                // Where the record holds A and B and the command names only B, i is 0 and index is
                // 1: data goes by the first, the entry's buffers by the second.
                const int index = int(to - record->items);
                // Asks for presence and not for bytes: "base64": "" empties the BLOB, while an
                // absent member changes the format alone and keeps the bytes.
                if (item.member("base64"))
                    setBytes(*e, index, std::move(data[i]), format);
                else
                    std::snprintf(to->blob.format, sizeof to->blob.format, "%s", format.c_str());
                break;
            }
            default: break;
            }
        }
        // One update after all items carries the new values and the state together.
        record->state = state;
        velnor_update_property(&device_, record, message.empty() ? nullptr : message.c_str());
    }

    const std::string name_;
    velnor_device device_{};
    // Definition order; entries are never moved, so BLOB items may point into their buffers.
    std::vector<std::unique_ptr<Entry>> entries_;
    // Lasts across scripts: once false it stays so until another echo command, so tests that share
    // the device see what an earlier one left.
    bool echo_ = true;
    std::recursive_mutex mutex_;
};

// Nothing else here makes a ScriptedDevice or calls its attach and shutdown; that is left to
// runModule, which gets the class as its template argument. The driver entry is not used, only the
// action is passed on.
velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    return velnor::devices::runModule<ScriptedDevice>(action);
}

} // namespace

VELNOR_DRIVER_MODULE(moduleMain)
