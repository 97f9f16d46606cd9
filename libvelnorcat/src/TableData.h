#pragma once

// The embedded catalogue files decoded into the records of the interface (J2000 part only): in
// one go (decode), or record by record after the files' headers are checked (readLayout, then
// decodeStar and decodeDso for any index in any order, from any thread), which is how the first
// call splits the work over threads.
//
// Every data file starts with a text block (what it is, and the source's licence) ended by a NUL
// and padded with NULs to a multiple of 16 bytes; then a 16-byte header: a 4-byte kind ("STAR",
// "DSO_", "STRS"), then little-endian 32-bit format version (1), record count and record size;
// then exactly count records. Little-endian throughout, read byte by byte (no alignment needed).
//   STAR, 20 bytes: int32 HIP; int32 RA and Dec in micro-degrees (the RA as a longitude in
//        -180..180); int16 magnitude in 0.01; int16 B-V in 0.001 (-32768: none); uint32 name
//        offset into the string pool (0xFFFFFFFF: no name).
//   DSO_, 32 bytes: uint32 identifier and common-name offsets; int16 type code; int16 zero; int32
//        RA and Dec in micro-degrees; float32 magnitude (0: unknown), first and second axis.
//   STRS, 1 byte: the UTF-8 pool of NUL-terminated strings (count is its size in bytes).
// The decoded records point into the pool, which must outlive them (the embedded data does).

#include "velnorcat.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace velnorcat::tabledata {

// Storage of the tables (8.5 MB of stars, 0.4 MB of deep-sky objects): 2 MiB-aligned and advised
// for transparent huge pages, so the first call faults in six huge pages instead of some 2,200
// small ones (a page fault costs as much as converting dozens of positions, far more in a virtual
// machine). The deep-sky table takes a huge page of its own for that reason. Arrays under 256 kB
// come from malloc.
void *allocateRecords(std::size_t bytes);
void freeRecords(void *records) noexcept;

template<typename T>
struct RecordAllocator
{
    using value_type = T;
    RecordAllocator() = default;
    template<typename U>
    RecordAllocator(const RecordAllocator<U> &) noexcept
    {}
    T *allocate(std::size_t n) { return static_cast<T *>(allocateRecords(n * sizeof(T))); }
    void deallocate(T *records, std::size_t) noexcept { freeRecords(records); }
    // resize() leaves new records uninitialised (the decoder writes each record whole), so that
    // each record's memory is first touched by the thread that fills it.
    template<typename U>
    void construct(U *record) noexcept
    {
        ::new (static_cast<void *>(record)) U;
    }
    template<typename U, typename... Args>
    void construct(U *record, Args &&...args)
    {
        ::new (static_cast<void *>(record)) U(std::forward<Args>(args)...);
    }
    template<typename U>
    bool operator==(const RecordAllocator<U> &) const noexcept
    {
        return true;
    }
};

using StarRecords = std::vector<velnorcat_star, RecordAllocator<velnorcat_star>>;
using DsoRecords = std::vector<velnorcat_dso, RecordAllocator<velnorcat_dso>>;

struct Bytes
{
    const unsigned char *data = nullptr;
    std::size_t size = 0;
};

// The three files' bodies once their headers, sizes and the pool's final NUL are checked.
struct Layout
{
    const unsigned char *pool = nullptr, *starBody = nullptr, *dsoBody = nullptr;
    std::size_t poolBytes = 0, starCount = 0, dsoCount = 0;
};

// False, with the reason in `error`, when a file is not a well-formed file of its kind.
bool readLayout(Bytes stars, Bytes dsos, Bytes strings, Layout &layout, std::string &error);

// Record `index` (below the count) decoded into `record`, written whole; false when the record is
// invalid (see decode), its reason then being badRecordMessage("STAR" or "DSO_", index).
bool decodeStar(const Layout &layout, std::size_t index, velnorcat_star &record);
bool decodeDso(const Layout &layout, std::size_t index, velnorcat_dso &record);
std::string badRecordMessage(const char *kind, std::size_t index);

// Decodes the three files into records ended by the end record. On any inconsistency (wrong
// kind, version or record size, a size that does not match the count, an offset outside the pool,
// a pool not ended by NUL, a HIP number of 0, a coordinate out of range) both tables hold only
// their end record and `error` says what was wrong. Of-date fields are left equal to J2000.
bool decode(Bytes stars, Bytes dsos, Bytes strings, StarRecords &starRecords, DsoRecords &dsoRecords,
            std::string &error);

// Both tables reduced to their end record (what a damaged file leaves).
void emptyTables(StarRecords &starRecords, DsoRecords &dsoRecords);

} // namespace velnorcat::tabledata
