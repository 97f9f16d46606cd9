// Decoding of the embedded catalogue files (the layout is described in TableData.h).
#include "libvelnorcat/src/TableData.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace velnorcat::tabledata {

namespace {

// Turns three blocks of bytes into star and deep-sky records. readLayout checks the framing of
// each block through tableBody and yields pointers into the caller's bytes. decodeStar and
// decodeDso then convert one record at a time, relying on that check for their bounds and for
// strings that end. decode runs the whole sequence and, when any step fails, leaves tables that
// hold nothing but an end record.
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kStarRecordBytes = 20;
constexpr std::size_t kDsoRecordBytes = 32;
constexpr std::uint32_t kNoString = 0xFFFFFFFFu;
constexpr std::int16_t kNoColourIndex = -32768;
constexpr std::int32_t kMicrodegreesHalfTurn = 180000000;
constexpr std::int32_t kMicrodegreesQuarterTurn = 90000000;

std::uint32_t readU32(const unsigned char *p)
{
    // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::int32_t readI32(const unsigned char *p)
{
    return std::int32_t(readU32(p));
}

std::int16_t readI16(const unsigned char *p)
{
    // Narrowing through 16 bits restores the sign: bytes 00 80 make 32768, which becomes −32768,
    // the value of kNoColourIndex.
    return std::int16_t(std::uint16_t(p[0] | p[1] << 8));
}

float readF32(const unsigned char *p)
{
    const std::uint32_t bits = readU32(p);
    float value;
    // Copying the bits avoids reading an integer through a float pointer, which the aliasing rules
    // forbid.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The records of one file: where they start and how many; false with a reason when the file is
// not a well-formed file of that kind.
bool tableBody(Bytes file, const char *kind, std::size_t recordBytes, const unsigned char *&body, std::size_t &count,
               std::string &error)
{
    const auto *nul = file.data ? static_cast<const unsigned char *>(std::memchr(file.data, 0, file.size)) : nullptr;
    if (!nul) {
        error = std::string(kind) + ": no text block";
        return false;
    }
    // Rounds the end of the text up to a multiple of 16. A NUL at offset 20 puts the header at 32;
    // one at offset 15 puts it at 16, with no padding.
    const std::size_t headerAt = (std::size_t(nul - file.data) + 1 + 15) / 16 * 16;
    // Must come before any header read, and also keeps the subtraction for the available bytes
    // from wrapping below zero.
    if (headerAt + kHeaderBytes > file.size) {
        error = std::string(kind) + ": truncated header";
        return false;
    }
    const unsigned char *header = file.data + headerAt;
    if (std::memcmp(header, kind, 4) != 0) {
        error = std::string(kind) + ": wrong kind";
        return false;
    }
    if (readU32(header + 4) != kFormatVersion || readU32(header + 12) != recordBytes) {
        error = std::string(kind) + ": unknown format version or record size";
        return false;
    }
    count = readU32(header + 8);
    const std::size_t available = file.size - headerAt - kHeaderBytes;
    // The division comes first so that the product cannot overflow. The product then demands an
    // exact fit: 3 records of 20 bytes in 61 available pass the first test but fail the second.
    if (count > available / recordBytes || count * recordBytes != available) {
        error = std::string(kind) + ": size does not match the record count";
        return false;
    }
    body = header + kHeaderBytes;
    return true;
}

double hoursFromLongitude(std::int32_t microdegrees)
{
    const double degrees = microdegrees / 1e6;
    // Western longitudes move up a full turn: −90° becomes 270°, or 18 h. Both −180° and 180° give
    // 12 h.
    return (degrees < 0 ? degrees + 360.0 : degrees) / 15.0;
}

bool coordinatesValid(std::int32_t lon, std::int32_t lat)
{
    return lon >= -kMicrodegreesHalfTurn && lon <= kMicrodegreesHalfTurn && lat >= -kMicrodegreesQuarterTurn &&
           lat <= kMicrodegreesQuarterTurn;
}

const char *poolText(const Layout &layout, std::uint32_t offset)
{
    // An offset inside the pool is enough for a terminated string, because readLayout insists that
    // the pool's last byte is NUL.
    return offset < layout.poolBytes ? reinterpret_cast<const char *>(layout.pool + offset) : nullptr;
}

bool decodeAll(Bytes stars, Bytes dsos, Bytes strings, StarRecords &starRecords, DsoRecords &dsoRecords,
               std::string &error)
{
    Layout layout;
    if (!readLayout(stars, dsos, strings, layout, error))
        return false;
    starRecords.resize(layout.starCount + 1);
    // resize() leaves the records uninitialised, so the end record has to be written explicitly.
    starRecords.back() = velnorcat_star{};
    for (std::size_t i = 0; i < layout.starCount; ++i)
        if (!decodeStar(layout, i, starRecords[i])) {
            error = badRecordMessage("STAR", i);
            return false;
        }
    dsoRecords.resize(layout.dsoCount + 1);
    dsoRecords.back() = velnorcat_dso{};
    for (std::size_t i = 0; i < layout.dsoCount; ++i)
        if (!decodeDso(layout, i, dsoRecords[i])) {
            error = badRecordMessage("DSO_", i);
            return false;
        }
    return true;
}

} // namespace

bool readLayout(Bytes stars, Bytes dsos, Bytes strings, Layout &layout, std::string &error)
{
    layout = Layout{};
    // The checks stop at the first bad file, so the error names that one, and the layout may then
    // be only partly filled.
    if (!tableBody(strings, "STRS", 1, layout.pool, layout.poolBytes, error) ||
        !tableBody(stars, "STAR", kStarRecordBytes, layout.starBody, layout.starCount, error) ||
        !tableBody(dsos, "DSO_", kDsoRecordBytes, layout.dsoBody, layout.dsoCount, error))
        return false;
    // The test for an empty pool must come first, or the index of the last byte would wrap.
    if (layout.poolBytes == 0 || layout.pool[layout.poolBytes - 1] != 0) {
        error = "STRS: the pool does not end with NUL";
        return false;
    }
    return true;
}

bool decodeStar(const Layout &layout, std::size_t index, velnorcat_star &record)
{
    const unsigned char *r = layout.starBody + index * kStarRecordBytes;
    // Decoded into a local and copied out at the end, so a rejected record leaves the caller's
    // untouched.
    velnorcat_star star{};
    star.hip = readI32(r);
    const std::int32_t lon = readI32(r + 4), lat = readI32(r + 8);
    const std::int16_t colourIndex = readI16(r + 14);
    const std::uint32_t nameOffset = readU32(r + 16);
    // A HIP number of 0 marks the end of a table, so accepting one here would hide every star
    // after it.
    if (star.hip <= 0 || !coordinatesValid(lon, lat) || (nameOffset != kNoString && !poolText(layout, nameOffset)))
        return false;
    star.ra = star.ra_of_date = hoursFromLongitude(lon);
    star.dec = star.dec_of_date = lat / 1e6;
    star.mag = float(readI16(r + 12) / 100.0);
    // The marker is compared as the raw integer, before scaling; otherwise it would pass for a
    // colour index of −32.768.
    star.b_v = colourIndex == kNoColourIndex ? std::nanf("") : float(colourIndex / 1000.0);
    star.name = nameOffset == kNoString ? nullptr : poolText(layout, nameOffset);
    record = star;
    return true;
}

bool decodeDso(const Layout &layout, std::size_t index, velnorcat_dso &record)
{
    const unsigned char *r = layout.dsoBody + index * kDsoRecordBytes;
    velnorcat_dso dso{};
    // Unlike a star's name, both strings are required. Even kNoString fails here, since a pool
    // size read from 32 bits can never exceed that offset.
    dso.identifier = poolText(layout, readU32(r));
    dso.common_name = poolText(layout, readU32(r + 4));
    dso.type = readI16(r + 8);
    const std::int32_t lon = readI32(r + 12), lat = readI32(r + 16);
    dso.mag = readF32(r + 20);
    dso.axis1 = readF32(r + 24);
    dso.axis2 = readF32(r + 28);
    // Any bit pattern can arrive as a float, so infinities and NaNs are turned away here.
    if (!dso.identifier || !dso.common_name || !coordinatesValid(lon, lat) || !std::isfinite(dso.mag) ||
        !std::isfinite(dso.axis1) || !std::isfinite(dso.axis2))
        return false;
    dso.ra = dso.ra_of_date = hoursFromLongitude(lon);
    dso.dec = dso.dec_of_date = lat / 1e6;
    record = dso;
    return true;
}

std::string badRecordMessage(const char *kind, std::size_t index)
{
    char message[64];
    std::snprintf(message, sizeof message, "%s: bad record %zu", kind, index);
    return message;
}

void *allocateRecords(std::size_t bytes)
{
    constexpr std::size_t hugePage = std::size_t(2) << 20;
    constexpr std::size_t smallestOnHugePages = std::size_t(256) << 10;
    void *records = nullptr;
    if (bytes >= smallestOnHugePages) {
        // Rounded up to whole huge pages, so 300 KiB takes 2 MiB and 3 MiB takes 4 MiB. This gives
        // aligned_alloc a multiple of the alignment and keeps the advice to memory this block
        // owns.
        const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
        records = std::aligned_alloc(hugePage, rounded);
        if (records)
            madvise(records, rounded, MADV_HUGEPAGE); // only advice: without huge pages it still works
    } else {
        // malloc(0) may return null, which the check below would take for exhausted memory.
        records = std::malloc(bytes == 0 ? 1 : bytes);
    }
    if (!records)
        throw std::bad_alloc();
    return records;
}

void freeRecords(void *records) noexcept
{
    // free() accepts blocks from both malloc and aligned_alloc, so the branch taken at allocation
    // need not be remembered.
    std::free(records);
}

bool decode(Bytes stars, Bytes dsos, Bytes strings, StarRecords &starRecords, DsoRecords &dsoRecords,
            std::string &error)
{
    starRecords.clear();
    dsoRecords.clear();
    error.clear();
    if (decodeAll(stars, dsos, strings, starRecords, dsoRecords, error))
        return true;
    // A failure may come midway, with some records decoded and others uninitialised, so both
    // tables are replaced, even if only one was at fault.
    emptyTables(starRecords, dsoRecords);
    return false;
}

void emptyTables(StarRecords &starRecords, DsoRecords &dsoRecords)
{
    // One zeroed record rather than an empty vector, so code that walks to the end record stops at
    // once.
    starRecords.assign(1, velnorcat_star{});
    dsoRecords.assign(1, velnorcat_dso{});
}

} // namespace velnorcat::tabledata
