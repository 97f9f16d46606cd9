// libFuzzer target of the bus protocol: the streaming XML reader with its repairs and limits,
// the INDI message conversions, the writer, and base64.
//
// The first byte chooses what is checked on the rest:
//   even: the bytes as an INDI stream. Fed whole and fed in pieces, the reader must hand over
//         the same messages; every definition written back and read again must keep its items
//         and values.
//   odd:  the bytes as base64. Decoded whole and in pieces, the result and the verdict must be
//         the same; what decodes must encode and decode to the same bytes.
#include "protocol/Base64.h"
#include "protocol/IndiXml.h"
#include "protocol/XmlReader.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace velnor;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string digest(const XmlMessage &m)
{
    std::string d = m.tag + "|" + m.text + "|" + m.error + "|";
    for (const auto &a : m.attrs)
        d += a.name + "=" + a.value + ";";
    for (const auto &c : m.children) {
        d += "<" + c.tag + ":" + c.text + ":" + std::to_string(c.blobSize) + ":" + (c.hasBlob ? "b" : "-");
        if (c.blob)
            d.append(reinterpret_cast<const char *>(c.blob.get()), c.blobSize);
        for (const auto &a : c.attrs)
            d += a.name + "=" + a.value + ";";
    }
    return d;
}

bool sameNumber(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// A definition written and read again is the same definition.
void roundTrip(const PropSnap &snap)
{
    for (bool v2 : {false, true}) {
        OutBuffer out;
        WireOptions options;
        options.v2 = v2;
        writeDefinition(out, snap, snap.device, std::string("msg"), 1e9, options);
        std::string text;
        for (auto &piece : out.pieces())
            text.append(piece.bytes(), piece.length());
        int messages = 0;
        XmlReader reader([&](XmlMessage &m) {
            ++messages;
            MessageKind kind = classify(m.tag);
            check(kind.type == MessageType::Definition && kind.propertyType == snap.type);
            std::string why;
            auto again = definitionFromXml(m, kind.propertyType, snap.device, snap.version, why);
            check(again != nullptr);
            check(again->name == snap.name && again->items.size() == snap.items.size());
            check(again->state == snap.state && again->perm == snap.perm);
            for (size_t i = 0; i < snap.items.size(); ++i) {
                const ItemSnap &a = snap.items[i], &b = again->items[i];
                check(a.name == b.name && a.label == b.label);
                switch (snap.type) {
                case VELNOR_TYPE_TEXT: check(a.text == b.text); break;
                case VELNOR_TYPE_NUMBER:
                    check(sameNumber(a.value, b.value) && sameNumber(a.min, b.min) && sameNumber(a.max, b.max));
                    if (v2)
                        check(sameNumber(a.target, b.target));
                    break;
                case VELNOR_TYPE_SWITCH: check(a.sw == b.sw); break;
                case VELNOR_TYPE_LIGHT: check(a.light == b.light); break;
                default: break;
                }
            }
        });
        reader.setTrimTexts(false);
        check(reader.feed(text.data(), text.size()));
        check(messages == 1);
    }
}

void useMessage(XmlMessage &m)
{
    MessageKind kind = classify(m.tag);
    std::string why;
    std::string device(m.attrOr("device"));
    switch (kind.type) {
    case MessageType::Definition:
        if (auto snap = definitionFromXml(m, kind.propertyType, device, VELNOR_VERSION_2_0, why)) {
            // Texts that begin or end in blanks lose them on the way in: compare trimmed ones.
            roundTrip(*snap);
        }
        break;
    case MessageType::Update:
        if (auto snap = updateFromXml(m, kind.propertyType, device, VELNOR_VERSION_INDI_1_7, why)) {
            OutBuffer out;
            writeUpdate(out, *snap, device, std::nullopt, 0, WireOptions());
        }
        break;
    case MessageType::Change: {
        Change change;
        if (changeFromXml(m, kind.propertyType, change, why)) {
            OutBuffer out;
            writeChange(out, change, change.device, true, change.token);
        }
        break;
    }
    default: break;
    }
}

std::vector<std::string> readAll(const uint8_t *data, size_t size, size_t piece, bool &ok)
{
    std::vector<std::string> digests;
    XmlReader reader([&](XmlMessage &m) { digests.push_back(digest(m)); });
    ok = true;
    for (size_t at = 0; at < size && ok; at += piece)
        ok = reader.feed(reinterpret_cast<const char *>(data) + at, std::min(piece, size - at));
    return digests;
}

void fuzzStream(uint8_t control, const uint8_t *data, size_t size)
{
    bool wholeOk = false, piecesOk = false;
    auto whole = readAll(data, size, size ? size : 1, wholeOk);
    auto pieces = readAll(data, size, 1 + control % 17, piecesOk);
    check(whole == pieces && wholeOk == piecesOk);
    XmlReader reader(useMessage);
    reader.feed(reinterpret_cast<const char *>(data), size);
}

void fuzzBase64(uint8_t control, const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    ByteBuffer whole;
    bool wholeOk = base64Decode(std::string_view(text, size), whole);
    ByteBuffer pieces;
    Base64Decoder decoder;
    size_t step = 1 + control % 23;
    bool piecesOk = true;
    for (size_t at = 0; at < size && piecesOk; at += step)
        piecesOk = decoder.feed(text + at, std::min(step, size - at), pieces);
    piecesOk = piecesOk && decoder.finish(pieces);
    check(wholeOk == piecesOk);
    if (!wholeOk)
        return;
    check(whole.size() == pieces.size());
    if (whole.size() == 0)
        return;
    check(std::memcmp(whole.data(), pieces.data(), whole.size()) == 0);
    std::string encoded;
    base64Append(whole.data(), whole.size(), encoded);
    ByteBuffer again;
    check(base64Decode(encoded, again));
    check(again.size() == whole.size() && std::memcmp(again.data(), whole.data(), whole.size()) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        fuzzBase64(data[0] >> 1, data + 1, size - 1);
    else
        fuzzStream(data[0] >> 1, data + 1, size - 1);
    return 0;
}
