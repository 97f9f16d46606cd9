#include "image/FITSTiles.h"

#include "image/Gzip.h"

#include <QByteArray>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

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

namespace {

// The bit input of CFITSIO's H-compress decoder, followed byte for byte: its position in the
// tile and the bits it holds, so that the codes read give the same values, and the walk stops
// where the decoder would read past the tile's end.
struct HBits
{
    const uint8_t *bytes = nullptr;
    qint64 length = 0;
    qint64 next = 0;
    uint32_t buffer = 0;
    int toGo = 0;
    bool within = true;

    uint32_t byte()
    {
        if (next >= length) {
            within = false;
            return 0;
        }
        return bytes[next++];
    }
    int bit()
    {
        if (toGo == 0) {
            buffer = byte();
            toGo = 8;
        }
        --toGo;
        return int(buffer >> toGo) & 1;
    }
    int bits(int n) // n <= 8
    {
        if (toGo < n) {
            buffer = (buffer << 8) | byte();
            toGo += 8;
        }
        toGo -= n;
        return int(buffer >> toGo) & ((1 << n) - 1);
    }
    void nybbles(qint64 n, uint8_t *out)
    {
        if (n == 1) {
            out[0] = uint8_t(bits(4));
            return;
        }
        if (toGo == 8) { // the byte held is read again
            --next;
            toGo = 0;
        }
        for (qint64 pair = 0; pair < n / 2 && within; ++pair) {
            buffer = (buffer << 8) | byte();
            out[2 * pair] = uint8_t((buffer >> (toGo + 4)) & 15);
            out[2 * pair + 1] = uint8_t((buffer >> toGo) & 15);
        }
        if (n % 2 && within)
            out[n - 1] = uint8_t(bits(4));
    }
    // The fixed Huffman code of the quadtree's 4-bit values.
    int huffman()
    {
        int c = bits(3);
        if (c < 4)
            return 1 << c;
        c = bit() | (c << 1);
        switch (c) {
        case 8: return 3;
        case 9: return 5;
        case 10: return 10;
        case 11: return 12;
        case 12: return 15;
        default: break;
        }
        c = bit() | (c << 1);
        switch (c) {
        case 26: return 6;
        case 27: return 7;
        case 28: return 9;
        case 29: return 11;
        case 30: return 13;
        default: break;
        }
        c = bit() | (c << 1);
        return c == 62 ? 0 : 14;
    }
};

// Spreads the 4-bit values of `codes`, [(nx + 1) / 2][(ny + 1) / 2], over nx x ny cells, each
// value over a 2 x 2 block (bit 3 at the block's origin, bit 2 next along a row, bits 1 and 0
// on the next row); `put(i, j)` for each set cell, row i of length ny.
template<typename Put>
void spreadCodes(const std::vector<uint8_t> &codes, qint64 nx, qint64 ny, Put put)
{
    const qint64 ny2 = (ny + 1) / 2;
    for (qint64 i = 0; i < nx; ++i)
        for (qint64 j = 0; j < ny; ++j)
            if (codes[size_t((i / 2) * ny2 + j / 2)] & (8 >> ((i % 2) * 2 + j % 2)))
                put(i, j);
}

// One quadrant's bit planes, the quadrant nqx x nqy of the tile's cells (row length `rowLength`)
// from `origin`; marks the cells that get a bit. False where the decoder would fail or write
// past its scratch array.
bool walkQuadrant(HBits &in, std::vector<uint8_t> &set, qint64 origin, qint64 rowLength, qint64 nqx, qint64 nqy,
                  int planes)
{
    const qint64 nqx2 = (nqx + 1) / 2;
    const qint64 nqy2 = (nqy + 1) / 2;
    const qint64 nqmax = std::max(nqx, nqy);
    int log2n = 0;
    if (nqmax > 0) {
        log2n = int(std::log(double(float(nqmax))) / std::log(2.0) + 0.5);
        if (nqmax > (qint64(1) << log2n))
            ++log2n;
    }
    const auto mark = [&](qint64 i, qint64 j) {
        set[size_t(origin + i * rowLength + j)] = 1;
    };
    std::vector<uint8_t> scratch(size_t(nqx2 * nqy2));
    for (int plane = planes - 1; plane >= 0 && in.within; --plane) {
        const int format = in.bits(4);
        if (format == 0) { // written directly, four cells a nybble
            in.nybbles(nqx2 * nqy2, scratch.data());
        } else if (format != 0xf || scratch.empty()) {
            return false; // refused by the decoder, or a code with no room for it
        } else {
            scratch[0] = uint8_t(in.huffman());
            qint64 nx = 1, ny = 1, nfx = nqx, nfy = nqy, c = qint64(1) << log2n;
            for (int k = 1; k < log2n && in.within; ++k) {
                c >>= 1;
                nx <<= 1;
                ny <<= 1;
                if (nfx <= c)
                    --nx;
                else
                    nfx -= c;
                if (nfy <= c)
                    --ny;
                else
                    nfy -= c;
                if (nx * ny > qint64(scratch.size()))
                    return false;
                std::vector<uint8_t> expanded(size_t(nx * ny));
                spreadCodes(scratch, nx, ny, [&](qint64 i, qint64 j) { expanded[size_t(i * ny + j)] = 1; });
                // A code for every cell set, read from the last cell back.
                for (qint64 i = nx * ny - 1; i >= 0 && in.within; --i)
                    if (expanded[size_t(i)])
                        expanded[size_t(i)] = uint8_t(in.huffman());
                std::copy(expanded.begin(), expanded.end(), scratch.begin());
            }
        }
        if (in.within)
            spreadCodes(scratch, nqx, nqy, mark);
    }
    return in.within;
}

} // namespace

// CFITSIO's H-compress decoder takes the tile's dimensions from the stream and reads its codes
// without looking at the tile's length: a stream that names more cells than the tile holds
// writes past its buffer, and one cut short is read past its end. This walk reads the stream as
// the decoder does and fails where either would happen.
bool hcompressTileWithinBytes(const uint8_t *bytes, qint64 length, qint64 pixels)
{
    // Magic, the two dimensions, the scale, the sum of all cells, three plane counts.
    constexpr qint64 headerBytes = 2 + 4 + 4 + 4 + 8 + 3;
    if (length < headerBytes || bytes[0] != 0xdd || bytes[1] != 0x99)
        return false;
    const auto int32At = [&](int at) {
        return qint32(quint32(bytes[at]) << 24 | quint32(bytes[at + 1]) << 16 | quint32(bytes[at + 2]) << 8 |
                      quint32(bytes[at + 3]));
    };
    const qint64 nx = int32At(2);
    const qint64 ny = int32At(6);
    if (nx < 1 || ny < 1 || nx * ny != pixels)
        return false;
    const int planes[3] = {bytes[22], bytes[23], bytes[24]};
    for (int p : planes)
        if (p > 64)
            return false;
    HBits in{bytes, length, headerBytes};
    std::vector<uint8_t> set(size_t(nx * ny));
    const qint64 nx2 = (nx + 1) / 2;
    const qint64 ny2 = (ny + 1) / 2;
    if (!walkQuadrant(in, set, 0, ny, nx2, ny2, planes[0]) || !walkQuadrant(in, set, ny2, ny, nx2, ny / 2, planes[1]) ||
        !walkQuadrant(in, set, ny * nx2, ny, nx / 2, ny2, planes[1]) ||
        !walkQuadrant(in, set, ny * nx2 + ny2, ny, nx / 2, ny / 2, planes[2]))
        return false;
    if (in.bits(4) != 0 || !in.within)
        return false;
    // A sign bit for every cell that is not zero.
    in.toGo = 0;
    for (qint64 i = 0; i < nx * ny && in.within; ++i)
        if (set[size_t(i)])
            in.bit();
    return in.within;
}

bool tilesWithinBytes(fitsfile *file, qint64 fileBytes, qint64 maxTileBytes)
{
    int status = 0;
    char methodText[FLEN_VALUE] = {};
    fits_read_key_str(file, "ZCMPTYPE", methodText, nullptr, &status);
    const QByteArray method = status ? QByteArray() : QByteArray(methodText).trimmed();
    const bool gzipMethod = method.startsWith("GZIP");
    const bool riceMethod = method == "RICE_1" || method == "RICE_ONE";
    const bool hcompressMethod = method == "HCOMPRESS_1";
    std::optional<TileGrid> grid;
    // CFITSIO's defaults: blocks of 32 samples, 4 bytes a sample; it decodes 1- and 2-byte samples
    // as such, anything else as 4 bytes.
    const LONGLONG blockSize = compressionParameter(file, "BLOCKSIZE", 32);
    const LONGLONG bytePix = compressionParameter(file, "BYTEPIX", 4);
    const int sampleBytes = bytePix == 1 || bytePix == 2 ? int(bytePix) : 4;
    if ((riceMethod || hcompressMethod) && !(grid = readTileGrid(file)))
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
        if ((ownMethod && !gzipMethod && !riceMethod && !hcompressMethod) ||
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
            } else if (ownMethod && hcompressMethod) {
                const auto *data = reinterpret_cast<const uint8_t *>(bytes.constData());
                if (!hcompressTileWithinBytes(data, length, grid->pixels(tile - 1)))
                    return false;
            } else if (isGzip(bytes) && !inflateGzip(bytes, maxTileBytes)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace fits
