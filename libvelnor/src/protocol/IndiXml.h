// INDI messages: what they mean (read) and how they are written.
//
// INDI 1.7 is the common ground. Between two peers of this library (both announced 2.0) two
// extensions are used: a number item carries its target (attribute "target"), and a BLOB may
// travel by URL (oneBLOB with a "url" attribute and no content; the bytes are fetched with an
// HTTP GET from the same port). The version is announced with a "velnor" attribute on
// getProperties, which INDI peers ignore, and answered with a <velnorServer> element that only
// announced peers receive. Only a connection's first message announces: indiserver relays its
// clients' getProperties to the servers chained to it, after its own.
#pragma once

#include "core/Snapshot.h"
#include "protocol/XmlReader.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// ---- Reading

enum class MessageType {
    Definition, // defXXXVector
    Update,     // setXXXVector
    Change,     // newXXXVector
    Delete,     // delProperty
    Message,    // message
    GetProperties,
    EnableBlob,
    PingRequest,
    PingReply,
    Hello, // velnorServer
    Unknown,
};

struct MessageKind
{
    MessageType type = MessageType::Unknown;
    velnor_property_type propertyType = VELNOR_TYPE_TEXT;
};
MessageKind classify(std::string_view tag);

bool parseState(std::string_view text, velnor_property_state &state);
// Decimal, or INDI sexagesimal ("-12:30:15.5", "12 30", "5;3").
bool parseNumber(std::string_view text, double &value);

// A definition; device is the name clients will see. Null (with `why`) when unusable.
std::shared_ptr<PropSnap> definitionFromXml(const XmlMessage &message, velnor_property_type type, std::string device,
                                            int version, std::string &why);
// An update: only the items and attributes the message carries. BLOB items take the decoded
// bytes of the message (moved out).
std::shared_ptr<PropSnap> updateFromXml(XmlMessage &message, velnor_property_type type, std::string device, int version,
                                        std::string &why);
// A change request of a client (newXXXVector).
bool changeFromXml(XmlMessage &message, velnor_property_type type, Change &change, std::string &why);

// Merges an update into the definition it belongs to (for peers' caches). BLOB bytes are not
// kept. False when the update does not fit the definition.
bool mergeUpdate(PropSnap &definition, const PropSnap &update);
// A copy of a definition fit to be defined again: BLOB bytes dropped.
std::shared_ptr<PropSnap> definitionOnly(const PropSnap &snap);

// ---- Writing

// Bytes to send: text, and shared big pieces (base64 or raw BLOB bytes) that are sent without
// being copied. A piece may also stand for the base64 of a BLOB kept in a file, which is made in
// pieces by who writes it, as the peer takes it (Outbox); bytes() is null for it.
class OutBuffer
{
public:
    struct Piece
    {
        std::string text;
        std::shared_ptr<const void> keep; // a shared piece: data/size point into what it keeps
        const char *data = nullptr;
        size_t size = 0;
        std::shared_ptr<const Blob> base64Of; // the base64 of this file's BLOB, `size` characters
        size_t length() const { return keep || base64Of ? size : text.size(); }
        const char *bytes() const { return base64Of ? nullptr : keep ? data : text.data(); }
    };

    std::string &text();
    void share(std::shared_ptr<const void> keep, const char *data, size_t size);
    void encodeLater(std::shared_ptr<const Blob> fileBlob);
    // True when a piece is to be made as it goes out (encodeLater).
    bool hasLaterPieces() const;
    size_t size() const;
    bool empty() const { return size() == 0; }
    std::vector<Piece> &pieces() { return pieces_; }
    void clear() { pieces_.clear(); }

private:
    std::vector<Piece> pieces_;
};

struct WireOptions
{
    bool v2 = false; // the peer announced 2.0
    // For v2 peers: the URL a BLOB item is served under, or empty to send it inline.
    std::function<std::string(const PropSnap &, const ItemSnap &)> blobUrl;
};

void appendEscaped(std::string &out, std::string_view text, bool attribute = false);
void appendNumber(std::string &out, double value);
std::string isoTimestamp(double seconds);

// `device` is the name on the wire (plain, without a server suffix).
void writeDefinition(OutBuffer &out, const PropSnap &snap, std::string_view device,
                     const std::optional<std::string> &message, double timestamp, const WireOptions &options);
void writeUpdate(OutBuffer &out, const PropSnap &snap, std::string_view device,
                 const std::optional<std::string> &message, double timestamp, const WireOptions &options);
void writeDelete(std::string &out, std::string_view device, std::string_view name,
                 const std::optional<std::string> &message, double timestamp);
void writeMessage(std::string &out, std::string_view device, std::string_view message, double timestamp);
void writeChange(OutBuffer &out, const Change &change, std::string_view device, bool v2, uint64_t token);
// version 1.7, with the 2.0 announcement when `announce` is set
void writeGetProperties(std::string &out, std::string_view device, std::string_view name, bool announce,
                        std::string_view clientName);
void writeEnableBlob(std::string &out, std::string_view device, std::string_view name, std::string_view mode);
void writePingReply(std::string &out, std::string_view uid);
void writeHello(std::string &out, std::string_view serverName);

} // namespace velnor
