#pragma once

#include "image/BitmapImageRep.h"

#include <optional>

// A FITS file read in memory through CFITSIO (open read-only from the buffer, never by name).
// The first image unit with axes is the main bitmap; every other unit (tables, empty units,
// further images) becomes one more FITSImageRep in extensions(), in unit order.
//
// Bitmaps: NAXIS 2 (or a cube whose NAXIS3 is not 3, first plane only) is grey, BITPIX 8 as
// 8-bit, BITPIX 16 as unsigned 16-bit (BSCALE/BZERO applied, clipped), every other BITPIX
// scaled from its [min(v), max(0, v)] range to 16 bits. NAXIS 3 with NAXIS3 = 3 is RGB. Rows
// keep the file's order (no flip). Units without pixels get no bitmap (bufferSize() 0).
//
// Uncompressed pixels are converted straight from the file's bytes, on the image pool; tile
// compressed images are decompressed by CFITSIO in their own sample type (its scaling off) and
// then take the same conversion, so both give the same pixels. Every size from a header is
// checked against the bytes present: a unit whose pixels are not all there has no pixels, and a
// unit whose data ends past the last 2880-byte block present cannot be reached at all (it ends
// the walk over the units; CFITSIO would read past the bytes otherwise). A file with a tile size
// (ZTILEn) below 1 is refused whole: CFITSIO would divide by it.
//
// Table cells are CFITSIO's text of the first element (null "*"), read into buffers sized for
// what it writes for each column; numbers whose display format is absurdly wide, or longer than
// CFITSIO handles, are formatted here (shortest text). A table keeps at most a million cells and
// 32 Mi characters of text; a cell that cannot be read ends it.
// Why FITS bytes are not a whole file, or empty when that is not the trouble: "the FITS file is
// truncated (N of its M bytes)", or "(N bytes, its header without an END card)". A header that asks
// for more than `largestBytes` is a size to refuse, not a truncation. A file missing only its last
// block's padding is whole.
QString fitsTruncation(const QByteArray &data, qint64 largestBytes);

class FITSImageRep final : public BitmapImageRep
{
public:
    static bool canInitWithData(const QByteArray &data);
    static Decoded<FITSImageRep> initWithData(const QByteArray &data);

    // Row 0 is ["key", "value", "comment"], then one row per header card.
    const MetadataRows &metadata() const { return m_metadata; }
    // For tables: row 0 the column names, then one row of cell texts per table row.
    const std::optional<MetadataRows> &tabledata() const { return m_tabledata; }
    qint64 bufferSize() const { return m_bufferSize; }
    const std::vector<std::shared_ptr<const FITSImageRep>> &extensions() const { return m_extensions; }
    const std::optional<QString> &name() const { return m_name; }
    // Number of the unit, 1 for the primary one.
    int hud() const { return m_hud; }

private:
    FITSImageRep() = default;
    // `file` is CFITSIO's fitsfile handle (an anonymous struct, so it cannot be declared here).
    static std::shared_ptr<FITSImageRep> readUnit(void *file, int hdu, const QByteArray &data);
    void readHeader(void *file);
    void readTable(void *file, const QByteArray &data);
    void readImage(void *file, const QByteArray &data, bool &usable);

    MetadataRows m_metadata;
    std::optional<MetadataRows> m_tabledata;
    qint64 m_bufferSize = 0;
    std::vector<std::shared_ptr<const FITSImageRep>> m_extensions;
    std::optional<QString> m_name;
    int m_hud = 0;
};
