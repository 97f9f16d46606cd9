// Base64 (RFC 4648, standard alphabet) for BLOBs on the wire.
//
// The decoder is strict about what it accepts: the 64 symbols, blanks and line breaks anywhere,
// and '=' padding only at the end of the last group (a last group of two or three symbols may
// also stand without padding). Any other byte, or anything after the padding, is an error and
// decoding stops; nothing is silently dropped. It decodes a stream in pieces of any size.
//
// Both ways run at memory speed on x86-64 CPUs with AVX2 (checked once at run time: 32 symbols a
// step); elsewhere, and for any stretch the vector loop leaves (line breaks, padding, a bad byte,
// the ends of a piece), portable table-driven loops do the work with the same result.
#pragma once

#include "protocol/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velnor {

// A growable byte buffer that can hand its bytes over without copying.
class ByteBuffer
{
public:
    ByteBuffer() = default;

    void reserve(size_t capacity);
    // Room for `n` more bytes (plus a few bytes of slack the decoder writes past the end).
    uint8_t *grow(size_t n);
    void commit(size_t n) { size_ += n; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    const uint8_t *data() const { return data_.get(); }
    uint8_t *data() { return data_.get(); }
    Bytes release();

private:
    Bytes data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

class Base64Decoder
{
public:
    // Decodes `text` and appends the bytes to `out`. False on bad input (then error() says why);
    // once failed, the decoder stays failed.
    bool feed(const char *text, size_t length, ByteBuffer &out);
    // Ends the stream: false when a group is left incomplete.
    bool finish(ByteBuffer &out);
    const char *error() const { return error_; }
    void reset() { *this = Base64Decoder(); }

private:
    bool slowPath(const char *&p, const char *end, ByteBuffer &out);
    void emitGroup(ByteBuffer &out);
    bool fail(const char *why);

    uint8_t group_[4] = {};
    int pending_ = 0;     // symbols of the current group
    size_t growHint_ = 0; // what the rest of the current piece can decode to
    int padding_ = 0;     // '=' seen so far
    bool ended_ = false;
    const char *error_ = nullptr;
};

// Decodes a whole text; false on bad input.
bool base64Decode(std::string_view text, ByteBuffer &out);

size_t base64EncodedSize(size_t bytes);
// Writes base64EncodedSize(n) characters at `out`.
void base64Encode(const uint8_t *data, size_t n, char *out);
void base64Append(const uint8_t *data, size_t n, std::string &out);

// Whether the vector loops are used (true when the CPU has them, unless turned off). Turning them
// off leaves the portable loops alone, for tests and benchmarks that compare the two; returns
// whether they are used now.
bool base64Vectorised();
bool setBase64Vectorised(bool on);

} // namespace velnor
