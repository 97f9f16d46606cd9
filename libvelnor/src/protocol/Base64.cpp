#include "protocol/Base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace velnor {

namespace {

// The tables below place bytes for a little-endian store.
static_assert(std::endian::native == std::endian::little);

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Bytes the decoder may write past the committed end (it stores 4 bytes to write 3).
constexpr size_t kSlack = 16;

constexpr int kSymbolWhite = -2;
constexpr int kSymbolPad = -3;
constexpr int kSymbolBad = -1;

constexpr std::array<int8_t, 256> makeSymbols()
{
    std::array<int8_t, 256> t{};
    for (auto &v : t)
        v = kSymbolBad;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
    t[' '] = t['\t'] = t['\r'] = t['\n'] = kSymbolWhite;
    t['='] = kSymbolPad;
    return t;
}
constexpr auto kSymbols = makeSymbols();

// Four tables, one per position in a group, holding the symbol's bits already placed where they
// land in the three output bytes (little-endian word: byte 0 lowest). Anything but a symbol maps
// to a value with bits in the top byte, which no valid group has.
constexpr uint32_t kBadBits = 0x01FFFFFF;
constexpr std::array<uint32_t, 256> makePositionTable(int position)
{
    std::array<uint32_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        int v = kSymbols[size_t(c)];
        if (v < 0) {
            t[size_t(c)] = kBadBits;
            continue;
        }
        uint32_t u = uint32_t(v);
        switch (position) {
        case 0: t[size_t(c)] = u << 2; break;
        case 1: t[size_t(c)] = (u >> 4) | ((u & 0x0F) << 12); break;
        case 2: t[size_t(c)] = ((u >> 2) << 8) | ((u & 0x03) << 22); break;
        default: t[size_t(c)] = u << 16; break;
        }
    }
    return t;
}
constexpr auto kD0 = makePositionTable(0);
constexpr auto kD1 = makePositionTable(1);
constexpr auto kD2 = makePositionTable(2);
constexpr auto kD3 = makePositionTable(3);

inline uint32_t decodeGroup(const unsigned char *p)
{
    return kD0[p[0]] | kD1[p[1]] | kD2[p[2]] | kD3[p[3]];
}

constexpr std::array<uint16_t, 4096> makePairs()
{
    std::array<uint16_t, 4096> t{};
    for (int i = 0; i < 4096; ++i)
        t[size_t(i)] = uint16_t(uint8_t(kAlphabet[i >> 6]) | (uint8_t(kAlphabet[i & 63]) << 8));
    return t;
}
constexpr auto kPairs = makePairs();

} // namespace

void ByteBuffer::reserve(size_t capacity)
{
    if (capacity <= capacity_ && data_)
        return;
    Bytes bigger = allocateBytes(capacity + kSlack);
    if (size_)
        std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
}

uint8_t *ByteBuffer::grow(size_t n)
{
    if (size_ + n > capacity_ || !data_) {
        size_t want = std::max({size_ + n, capacity_ * 2, size_t(4096)});
        reserve(want);
    }
    return data_.get() + size_;
}

Bytes ByteBuffer::release()
{
    size_ = 0;
    capacity_ = 0;
    return std::move(data_);
}

bool Base64Decoder::fail(const char *why)
{
    error_ = why;
    return false;
}

void Base64Decoder::emitGroup(ByteBuffer &out)
{
    int bytes = pending_ - 1; // 4 symbols give 3 bytes, 3 give 2, 2 give 1
    // Out of room: grow once for all the input that is still to come.
    if (out.capacity() - out.size() < size_t(bytes) || !out.data())
        out.grow(std::max(size_t(bytes), growHint_));
    uint8_t *w = out.data() + out.size();
    w[0] = uint8_t(group_[0] << 2 | group_[1] >> 4);
    if (bytes > 1)
        w[1] = uint8_t(group_[1] << 4 | group_[2] >> 2);
    if (bytes > 2)
        w[2] = uint8_t(group_[2] << 6 | group_[3]);
    out.commit(size_t(bytes));
    pending_ = 0;
}

bool Base64Decoder::slowPath(const char *&p, const char *end, ByteBuffer &out)
{
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p++);
        int v = kSymbols[c];
        if (v == kSymbolWhite) {
            if (pending_ == 0 && !ended_)
                return true; // a line break between groups: back to the fast loop at once
            continue;
        }
        if (v == kSymbolBad)
            return fail("a byte outside the base64 alphabet");
        if (v == kSymbolPad) {
            if (ended_ && pending_ == 0)
                return fail("padding after the last group");
            if (pending_ < 2)
                return fail("padding inside a group");
            ended_ = true;
            ++padding_;
            if (pending_ + padding_ == 4)
                emitGroup(out);
            continue;
        }
        if (ended_)
            return fail("data after the padding");
        group_[pending_++] = uint8_t(v);
        if (pending_ == 4) {
            emitGroup(out);
            return true; // aligned again: back to the fast loop
        }
    }
    return true;
}

bool Base64Decoder::feed(const char *text, size_t length, ByteBuffer &out)
{
    if (error_)
        return false;
    const char *p = text;
    const char *end = text + length;
    while (p < end) {
        if (pending_ == 0 && !ended_) {
            // Whole groups straight into the buffer, as far as it has room (a group is stored
            // as 4 bytes, 1 of them into the slack). The buffer grows only when a group does
            // not fit, in the slow path: one reserved for the exact size is never copied.
            auto *s = reinterpret_cast<const unsigned char *>(p);
            const auto *stop = reinterpret_cast<const unsigned char *>(end);
            uint8_t *w = out.data() + out.size();
            uint8_t *start = w;
            uint8_t *limit = out.data() + out.capacity();
            if (out.data()) {
                while (stop - s >= 16 && limit - w >= 12) {
                    uint32_t a = decodeGroup(s);
                    uint32_t b = decodeGroup(s + 4);
                    uint32_t c = decodeGroup(s + 8);
                    uint32_t d = decodeGroup(s + 12);
                    if ((a | b | c | d) & 0xFF000000u)
                        break;
                    std::memcpy(w, &a, 4);
                    std::memcpy(w + 3, &b, 4);
                    std::memcpy(w + 6, &c, 4);
                    std::memcpy(w + 9, &d, 4);
                    w += 12;
                    s += 16;
                }
                while (stop - s >= 4 && limit - w >= 3) {
                    uint32_t a = decodeGroup(s);
                    if (a & 0xFF000000u)
                        break;
                    std::memcpy(w, &a, 4);
                    w += 3;
                    s += 4;
                }
                out.commit(size_t(w - start));
            }
            p = reinterpret_cast<const char *>(s);
            if (p == end)
                break;
        }
        growHint_ = size_t(end - p) / 4 * 3 + 3;
        if (!slowPath(p, end, out))
            return false;
    }
    return true;
}

bool Base64Decoder::finish(ByteBuffer &out)
{
    if (error_)
        return false;
    if (ended_)
        return pending_ == 0 || fail("incomplete padding");
    if (pending_ == 1)
        return fail("a last group of one symbol");
    if (pending_ > 1)
        emitGroup(out);
    ended_ = true;
    return true;
}

bool base64Decode(std::string_view text, ByteBuffer &out)
{
    Base64Decoder decoder;
    return decoder.feed(text.data(), text.size(), out) && decoder.finish(out);
}

size_t base64EncodedSize(size_t bytes)
{
    return (bytes + 2) / 3 * 4;
}

void base64Encode(const uint8_t *data, size_t n, char *out)
{
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        std::memcpy(out, &kPairs[v >> 12], 2);
        std::memcpy(out + 2, &kPairs[v & 0xFFF], 2);
        out += 4;
    }
    if (size_t rest = n - i) {
        uint32_t v = uint32_t(data[i]) << 16 | (rest > 1 ? uint32_t(data[i + 1]) << 8 : 0);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

void base64Append(const uint8_t *data, size_t n, std::string &out)
{
    size_t at = out.size();
    out.resize(at + base64EncodedSize(n));
    base64Encode(data, n, out.data() + at);
}

} // namespace velnor
