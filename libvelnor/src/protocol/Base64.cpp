#include "protocol/Base64.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELNOR_BASE64_AVX2 1
#endif

namespace velnor {

namespace {

// The tables below place bytes for a little-endian store.
static_assert(std::endian::native == std::endian::little);

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Bytes the decoder may write past the committed end (it stores 4 bytes to write 3, and 32 to
// write 24).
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

// Six bytes to eight symbols, by two lookups of twelve bits each per three bytes. Reads 8 bytes.
inline uint64_t encodeSix(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v); // p[0] in the top byte
    return uint64_t(kPairs[v >> 52]) | uint64_t(kPairs[(v >> 40) & 0xFFF]) << 16 |
           uint64_t(kPairs[(v >> 28) & 0xFFF]) << 32 | uint64_t(kPairs[(v >> 16) & 0xFFF]) << 48;
}

#ifdef VELNOR_BASE64_AVX2

bool cpuHasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// 24 bytes to 32 symbols a step, while at least 32 bytes are left (each step reads 28). Returns
// the bytes encoded, a multiple of 24.
__attribute__((target("avx2"))) size_t encodeAvx2(const uint8_t *data, size_t n, char *out)
{
    // Each lane takes 12 bytes; each 3 of them become a 32-bit word holding the four 6-bit values
    // in its four bytes, which are then turned into their symbols by range.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i maskAc = _mm256_set1_epi32(0x0FC0FC00);
    const __m256i shiftAc = _mm256_set1_epi32(0x04000040);
    const __m256i maskBd = _mm256_set1_epi32(0x003F03F0);
    const __m256i shiftBd = _mm256_set1_epi32(0x01000010);
    // Added to a value, by range: A-Z, a-z, 0-9, '+', '/'.
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, //
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    const __m256i fiftyOne = _mm256_set1_epi8(51);
    const __m256i twentyFive = _mm256_set1_epi8(25);
    size_t i = 0;
    for (; n - i >= 32; i += 24, out += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i + 12));
        __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        in = _mm256_shuffle_epi8(in, spread);
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, maskAc), shiftAc);
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, maskBd), shiftBd);
        const __m256i values = _mm256_or_si256(ac, bd);
        __m256i range = _mm256_subs_epu8(values, fiftyOne);
        range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, twentyFive));
        const __m256i symbols = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), symbols);
    }
    return i;
}

// 32 symbols to 24 bytes a step, while at least 32 symbols are left and `w` has room for 24 (each
// step stores 32 bytes: 8 into the buffer's slack). Stops before the first block that holds
// anything but the 64 symbols: line breaks, padding and bad bytes are the scalar loops' to judge.
__attribute__((target("avx2"))) void decodeAvx2(const unsigned char *&s, const unsigned char *stop, uint8_t *&w,
                                                const uint8_t *limit)
{
    // A byte is a symbol when the bits of its low nibble's class and its high nibble's class do
    // not meet (bit 0x10: never a symbol with this high nibble).
    const __m256i lowClass = _mm256_setr_epi8(
            0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A, //
            0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i highClass = _mm256_setr_epi8(
            0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, //
            0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What turns a symbol into its value, by high nibble ('/' by index 1).
    const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, //
                                             0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i slash = _mm256_set1_epi8(0x2F);
    const __m256i pairs = _mm256_set1_epi32(0x01400140);
    const __m256i quads = _mm256_set1_epi32(0x00011000);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
    while (stop - s >= 32 && limit - w >= 24) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
        const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), slash);
        const __m256i lowNibbles = _mm256_and_si256(in, slash);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowClass, lowNibbles), _mm256_shuffle_epi8(highClass, highNibbles)))
            break;
        const __m256i index = _mm256_add_epi8(_mm256_cmpeq_epi8(in, slash), highNibbles);
        const __m256i values = _mm256_add_epi8(in, _mm256_shuffle_epi8(offsets, index));
        // Four 6-bit values to 24 bits in each 32-bit word, then the three bytes of each word
        // packed in order.
        const __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quads);
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, pack), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(w), packed);
        w += 24;
        s += 32;
    }
}

#else

bool cpuHasAvx2()
{
    return false;
}

#endif

const bool kCpuVectorised = cpuHasAvx2();
std::atomic<bool> gVectorised{kCpuVectorised};

} // namespace

bool base64Vectorised()
{
    return gVectorised.load(std::memory_order_relaxed);
}

bool setBase64Vectorised(bool on)
{
    gVectorised.store(on && kCpuVectorised, std::memory_order_relaxed);
    return base64Vectorised();
}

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
#ifdef VELNOR_BASE64_AVX2
                if (base64Vectorised())
                    decodeAvx2(s, stop, w, limit);
#endif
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
            // A line break between groups, as drivers send one every 72 or 76 symbols: straight
            // back to the loops above.
            if (*p == '\n') {
                ++p;
                continue;
            }
            if (*p == '\r' && end - p > 1 && p[1] == '\n') {
                p += 2;
                continue;
            }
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
#ifdef VELNOR_BASE64_AVX2
    if (base64Vectorised()) {
        i = encodeAvx2(data, n, out);
        out += i / 3 * 4;
    }
#endif
    for (; n - i >= 14; i += 12) {
        const uint64_t a = encodeSix(data + i);
        const uint64_t b = encodeSix(data + i + 6);
        std::memcpy(out, &a, 8);
        std::memcpy(out + 8, &b, 8);
        out += 16;
    }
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
