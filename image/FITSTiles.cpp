#include "image/FITSTiles.h"

#include "image/Gzip.h"

#include <QByteArray>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace fits {

namespace {

// The tiles of a tile-compressed unit: the image's axes and the tiles' (ZNAXISn, ZTILEn), tiles
// in order with axis 1 fastest, edge tiles cut to the image.
struct TileGrid
{
    int axes = 0;
    LONGLONG length[6] = {};
    LONGLONG tile[6] = {};

    // Axis lengths past this are refused (no image we show comes near).
    static constexpr LONGLONG maxAxisLength = LONGLONG(1) << 32;

    LONGLONG pixels(LONGLONG index) const
    {
        LONGLONG count = 1;
        for (int a = 0; a < axes; ++a) {
            const LONGLONG across = (length[a] + tile[a] - 1) / tile[a];
            const LONGLONG position = index % across;
            index /= across;
            // Past 2^40 samples a tile is walked to the end of its bytes anyway.
            constexpr LONGLONG maxTilePixels = LONGLONG(1) << 40;
            const LONGLONG extent = std::min(tile[a], length[a] - position * tile[a]);
            count = count > maxTilePixels / extent ? maxTilePixels : count * extent;
        }
        return count;
    }
};

std::optional<TileGrid> readTileGrid(fitsfile *file)
{
    TileGrid grid;
    int status = 0;
    long axes = 0;
    fits_read_key_lng(file, "ZNAXIS", &axes, nullptr, &status);
    if (status || axes < 1 || axes > 6)
        return std::nullopt;
    grid.axes = int(axes);
    for (int a = 0; a < grid.axes; ++a) {
        char key[FLEN_KEYWORD] = {};
        fits_make_keyn("ZNAXIS", a + 1, key, &status);
        fits_read_key_lnglng(file, key, &grid.length[a], nullptr, &status);
        int tileStatus = 0;
        fits_make_keyn("ZTILE", a + 1, key, &tileStatus);
        grid.tile[a] = a == 0 ? grid.length[0] : 1; // rows, when not given
        fits_read_key_lnglng(file, key, &grid.tile[a], nullptr, &tileStatus);
        if (status || grid.length[a] < 1 || grid.length[a] > TileGrid::maxAxisLength || grid.tile[a] < 1)
            return std::nullopt;
        grid.tile[a] = std::min(grid.tile[a], grid.length[a]);
    }
    return grid;
}

// A ZNAMEn/ZVALn parameter of the compression (BLOCKSIZE, BYTEPIX), or `fallback`.
LONGLONG compressionParameter(fitsfile *file, const char *name, LONGLONG fallback)
{
    for (int n = 1;; ++n) {
        char key[FLEN_KEYWORD] = {};
        char value[FLEN_VALUE] = {};
        int status = 0;
        fits_make_keyn("ZNAME", n, key, &status);
        if (fits_read_key_str(file, key, value, nullptr, &status))
            return fallback;
        if (std::strcmp(value, name) == 0) {
            LONGLONG v = fallback;
            fits_make_keyn("ZVAL", n, key, &status);
            fits_read_key_lnglng(file, key, &v, nullptr, &status);
            return status ? fallback : v;
        }
    }
}

} // namespace

// CFITSIO checks the end of a Rice tile only after each block of samples: within a block it
// reads on for as long as zero bytes follow. This walk fails where that decoder would read past
// the end.
bool riceTileWithinBytes(const uint8_t *bytes, qint64 length, qint64 pixels, qint64 blockSize, int bytesPerPixel)
{
    const int fsBits = bytesPerPixel == 1 ? 3 : bytesPerPixel == 2 ? 4 : 5;
    const int fsMax = bytesPerPixel == 1 ? 6 : bytesPerPixel == 2 ? 14 : 25;
    const int rawBits = 1 << fsBits;
    if (length < bytesPerPixel)
        return false;
    qint64 at = bytesPerPixel; // the first sample is stored as it is
    bool within = true;
    const auto next = [&]() -> uint32_t {
        if (at >= length) {
            within = false;
            return 0;
        }
        return bytes[at++];
    };
    uint32_t b = next();
    int nbits = 8;
    for (qint64 i = 0; i < pixels && within;) {
        nbits -= fsBits;
        while (nbits < 0 && within) {
            b = (b << 8) | next();
            nbits += 8;
        }
        if (!within)
            break;
        const int fs = int(b >> nbits) - 1;
        b &= (1u << nbits) - 1;
        const qint64 end = std::min(i + blockSize, pixels);
        if (fs < 0) {
            i = std::max(i, end); // a block of equal samples
        } else if (fs == fsMax) {
            for (; i < end && within; ++i) { // samples stored as they are
                for (int k = rawBits - nbits - 8; k >= 0 && within; k -= 8)
                    b = next();
                b = nbits > 0 ? next() & ((1u << nbits) - 1) : 0;
            }
        } else {
            for (; i < end && within; ++i) {
                while (b == 0 && within) { // the leading zeros
                    nbits += 8;
                    b = next();
                }
                if (!within)
                    break;
                const int zeros = nbits - int(std::bit_width(b));
                nbits -= zeros + 1;
                b ^= 1u << nbits;
                nbits -= fs;
                while (nbits < 0 && within) {
                    b = (b << 8) | next();
                    nbits += 8;
                }
                if (!within)
                    break;
                b &= (1u << nbits) - 1;
            }
        }
    }
    return within;
}

bool tilesWithinBytes(fitsfile *file, qint64 fileBytes, qint64 maxTileBytes)
{
    int status = 0;
    char methodText[FLEN_VALUE] = {};
    fits_read_key_str(file, "ZCMPTYPE", methodText, nullptr, &status);
    const QByteArray method = status ? QByteArray() : QByteArray(methodText).trimmed();
    const bool gzipMethod = method.startsWith("GZIP");
    const bool riceMethod = method == "RICE_1" || method == "RICE_ONE";
    std::optional<TileGrid> grid;
    // CFITSIO's defaults: blocks of 32 samples, 4 bytes a sample; it decodes 1- and 2-byte samples
    // as such, anything else as 4 bytes.
    const LONGLONG blockSize = compressionParameter(file, "BLOCKSIZE", 32);
    const LONGLONG bytePix = compressionParameter(file, "BYTEPIX", 4);
    const int sampleBytes = bytePix == 1 || bytePix == 2 ? int(bytePix) : 4;
    if (riceMethod && !(grid = readTileGrid(file)))
        return false;
    LONGLONG tiles = 0;
    status = 0;
    if (fits_get_num_rowsll(file, &tiles, &status))
        return false;
    // The tiles of the image's method, and those that an image kept in GZIP.
    for (const char *name : {"COMPRESSED_DATA", "GZIP_COMPRESSED_DATA"}) {
        const bool ownMethod = std::strcmp(name, "COMPRESSED_DATA") == 0;
        int column = 0;
        status = 0;
        if ((ownMethod && !gzipMethod && !riceMethod) ||
            fits_get_colnum(file, CASESEN, const_cast<char *>(name), &column, &status))
            continue;
        for (LONGLONG tile = 1; tile <= tiles; ++tile) {
            LONGLONG length = 0, offset = 0;
            if (fits_read_descriptll(file, column, tile, &length, &offset, &status) || length < 0 || length > fileBytes)
                return false;
            if (length == 0)
                continue;
            QByteArray bytes(qsizetype(length), Qt::Uninitialized);
            int anyNull = 0;
            if (fits_read_col(file, TBYTE, column, tile, 1, length, nullptr, bytes.data(), &anyNull, &status))
                return false;
            if (ownMethod && riceMethod) {
                const auto *data = reinterpret_cast<const uint8_t *>(bytes.constData());
                if (!riceTileWithinBytes(data, length, grid->pixels(tile - 1), blockSize, sampleBytes))
                    return false;
            } else if (isGzip(bytes) && !inflateGzip(bytes, maxTileBytes)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace fits
