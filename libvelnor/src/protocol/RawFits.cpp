/*
 * Builds a complete FITS file in one output buffer from a bus RAW frame held in memory.
 * busRawToFits checks the signature and the sizes first, then collects the header as a string of
 * 80-byte cards, and last writes header, reordered pixels and zero padding one after the other.
 * The text behind the pixels is filtered into further cards before the header is closed. A refused
 * frame returns early with only the error text set.
 */
#include "protocol/RawFits.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace velnor {

namespace {

constexpr size_t kBlock = 2880; // FITS 4.0 §3.1: header and data come in blocks of this size
constexpr size_t kCard = 80;
// Four signature bytes, then width and height of four bytes each.
constexpr size_t kRawHeader = 12;

// Put together byte by byte, so neither the alignment of `p` nor the byte order of the host
// matters.
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One 80-character card: "KEYWORD = value" with the value right-aligned to column 30 (FITS 4.0
// §4.2's fixed format), or a quoted text starting in column 11.
void card(std::string &header, std::string_view keyword, std::string_view value, bool text = false)
{
    std::string line(keyword.substr(0, 8));
    line.resize(8, ' ');
    line += "= ";
    if (text) {
        std::string quoted = "'";
        for (char c : value.substr(0, 60)) {
            quoted += c;
            // A quote inside the text is doubled, or a reader would take it for the closing one.
            if (c == '\'')
                quoted += '\'';
        }
        // A text value is at least eight characters between its quotes.
        while (quoted.size() < 9)
            quoted += ' ';
        line += quoted + "'";
    } else {
        // Ten characters stand before the value, so "16" gets 18 blanks and ends in column 30.
        if (value.size() < 20)
            line.append(20 - value.size(), ' ');
        line += value;
    }
    line.resize(kCard, ' ');
    header += line;
}

bool validKeyword(std::string_view key)
{
    if (key.empty() || key.size() > 8)
        return false;
    for (char c : key)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// Keywords this file writes itself.
bool reserved(std::string_view key)
{
    for (std::string_view own : {"SIMPLE", "BITPIX", "NAXIS", "EXTEND", "BZERO", "BSCALE", "END", "ROWORDER"})
        if (key == own)
            return true;
    return key.starts_with("NAXIS");
}

bool isNumber(const std::string &text)
{
    if (text.empty() || text.size() > 20)
        return false;
    // strtod sets errno only on failure, so an old error must be cleared first.
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // "12 s" stops early, "1e999" overflows and "nan" is not finite: all three become quoted text.
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

// The trailing "key=value;" text as cards.
void metadataCards(std::string &header, std::string_view text)
{
    while (!text.empty()) {
        const size_t end = text.find(';');
        const std::string_view pair = text.substr(0, end);
        // The test for npos is needed: npos + 1 wraps to 0, and the last pair would be read
        // forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = pair.substr(0, equals);
        std::string value(pair.substr(equals + 1));
        while (!value.empty() && value.front() == ' ')
            value.erase(value.begin());
        while (!value.empty() && value.back() == ' ')
            value.pop_back();
        if (!validKeyword(key) || reserved(key))
            continue;
        // One byte outside printable ASCII drops the whole pair, since a FITS header holds nothing
        // else.
        bool printable = true;
        for (unsigned char c : value)
            printable = printable && c >= 0x20 && c < 0x7f;
        if (printable)
            card(header, key, value, !isNumber(value));
    }
}

} // namespace

bool isBusRaw(const uint8_t *data, size_t size)
{
    // The size is tested first, so that the signature and both sizes can be read within the
    // buffer.
    return size >= kRawHeader && std::memcmp(data, "RAW", 3) == 0 && data[3] >= '1' && data[3] <= '3';
}

FitsFile busRawToFits(const uint8_t *data, size_t size)
{
    FitsFile fits;
    if (!isBusRaw(data, size)) {
        fits.error = "not a bus RAW frame";
        return fits;
    }
    const char kind = char(data[3]);
    const uint64_t width = le32(data + 4), height = le32(data + 8);
    const uint64_t bytesPerSample = kind == '2' ? 2 : 1;
    const uint64_t planes = kind == '3' ? 3 : 1;
    // Both sizes are below 2^32, so their product cannot wrap; the byte count is checked against
    // what the buffer holds before it is formed.
    const uint64_t samples = width * height;
    // Rounded down to whole pixels: a RAW3 frame of 24 bytes has room for (24 - 12) / 3 = 4, so 2
    // x 2 passes and 5 x 1 is refused.
    const uint64_t available = (size - kRawHeader) / (bytesPerSample * planes);
    if (samples == 0 || samples > available) {
        fits.error = "a RAW" + std::string(1, kind) + " frame of " + std::to_string(width) + " x " +
                     std::to_string(height) + " needs " +
                     std::to_string(kRawHeader + samples * bytesPerSample * planes) + " bytes, has " +
                     std::to_string(size);
        return fits;
    }
    const size_t pixelBytes = samples * bytesPerSample * planes;

    std::string header;
    // FITS demands SIMPLE, BITPIX, NAXIS and the NAXISn cards first, in this order.
    card(header, "SIMPLE", "T");
    card(header, "BITPIX", bytesPerSample == 2 ? "16" : "8");
    card(header, "NAXIS", planes == 3 ? "3" : "2");
    card(header, "NAXIS1", std::to_string(width));
    card(header, "NAXIS2", std::to_string(height));
    if (planes == 3)
        card(header, "NAXIS3", "3");
    if (bytesPerSample == 2) {
        card(header, "BZERO", "32768");
        card(header, "BSCALE", "1");
    }
    card(header, "ROWORDER", "TOP-DOWN", true);
    const uint8_t *pixels = data + kRawHeader;
    // The size check above keeps this length from going below zero; it is zero when the frame ends
    // with its last pixel.
    metadataCards(header, std::string_view(reinterpret_cast<const char *>(pixels + pixelBytes),
                                           size - kRawHeader - pixelBytes));
    header += "END";
    // Blanks complete the END card and the block: 6 cards and END make 483 bytes, which become
    // 2880.
    header.resize((header.size() + kBlock - 1) / kBlock * kBlock, ' ');

    const size_t dataBytes = (pixelBytes + kBlock - 1) / kBlock * kBlock;
    fits.size = header.size() + dataBytes;
    fits.bytes = allocateBytes(fits.size);
    uint8_t *out = fits.bytes.get();
    std::memcpy(out, header.data(), header.size());
    out += header.size();
    if (bytesPerSample == 2) {
        // Unsigned little-endian to FITS's signed big-endian with BZERO 32768: swap the bytes
        // and flip the sign bit.
        for (size_t i = 0; i < samples; ++i) {
            // The sample 0x1234 arrives as 34 12 and leaves as 92 34, which is -28108; adding
            // BZERO gives 4660, the same value.
            out[2 * i] = pixels[2 * i + 1] ^ 0x80;
            out[2 * i + 1] = pixels[2 * i];
        }
    } else if (planes == 3) {
        const size_t plane = samples;
        for (size_t i = 0; i < plane; ++i) {
            // With four pixels, the green of pixel 1 moves from byte 4 to byte 5.
            out[i] = pixels[3 * i];
            out[plane + i] = pixels[3 * i + 1];
            out[2 * plane + i] = pixels[3 * i + 2];
        }
    } else {
        std::memcpy(out, pixels, pixelBytes);
    }
    std::memset(out + pixelBytes, 0, dataBytes - pixelBytes);
    return fits;
}

} // namespace velnor
