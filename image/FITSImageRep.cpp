#include "FITSImageRep.h"

#include "Gzip.h"
#include "Parallel.h"
#include "Samples.h"

#include <fitsio.h>

#include <QLocale>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace {

// FITS files are made of blocks of this many bytes; CFITSIO reads whole blocks.
constexpr qsizetype fitsBlockBytes = 2880;

// The bytes of the blocks that the file being decoded on this thread has in memory.
thread_local size_t t_blockBytes = 0;

// CFITSIO's reallocation function for the read-only memory file. Moving to a unit, CFITSIO grows
// the file to the end that the unit's header declares and then reads up to there as if the
// bytes were present; it may grow only within the blocks in memory. Asked for more, this
// fails, and the unit (whose data is not all there) cannot be reached.
void *growWithinBlocks(void *memory, size_t bytes)
{
    return bytes <= t_blockBytes ? memory : nullptr;
}

// CFITSIO keeps its message stack per thread; the status text is enough for a reason.
QString statusText(int status)
{
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    return QString::fromLatin1(text);
}

// Samples of one plane as stored in the file: big-endian, BITPIX bits each.
template <class T>
T loadBigEndian(const uint8_t *p)
{
    using U = std::conditional_t<sizeof(T) == 1, uint8_t,
              std::conditional_t<sizeof(T) == 2, uint16_t,
              std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    U u;
    std::memcpy(&u, p, sizeof u);
    if constexpr (sizeof(T) == 2)
        u = __builtin_bswap16(u);
    else if constexpr (sizeof(T) == 4)
        u = __builtin_bswap32(u);
    else if constexpr (sizeof(T) == 8)
        u = __builtin_bswap64(u);
    return std::bit_cast<T>(u);
}

// Where a plane's samples come from: the file's own bytes (big-endian), or a buffer that CFITSIO
// decompressed into (host order).
enum class ByteOrder { Big, Host };

template <class T, ByteOrder order>
T loadRaw(const uint8_t *p)
{
    if constexpr (order == ByteOrder::Big) {
        return loadBigEndian<T>(p);
    } else {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
}

// Calls f(T{}) with the C++ type of the file's samples.
template <class F>
void withSampleType(int bitpix, F &&f)
{
    switch (bitpix) {
    case BYTE_IMG: f(uint8_t{}); break;
    case SHORT_IMG: f(int16_t{}); break;
    case LONG_IMG: f(int32_t{}); break;
    case LONGLONG_IMG: f(int64_t{}); break;
    case FLOAT_IMG: f(float{}); break;
    case DOUBLE_IMG: f(double{}); break;
    default: break;
    }
}

// CFITSIO's conversion of a scaled value to an unsigned integer type: values within half a unit
// (0.49) of the range round into it, the rest is clipped; inside, the fraction is cut.
template <class Out>
Out clipToUnsigned(double v)
{
    constexpr double top = double(std::numeric_limits<Out>::max());
    if (!(v >= -0.49))
        return 0;
    if (v > top + 0.49)
        return std::numeric_limits<Out>::max();
    return v <= 0 ? Out(0) : Out(std::min(v, top));
}

struct Plane
{
    const uint8_t *bytes = nullptr; // first sample of the plane in the file
    qint64 count = 0;               // samples
};

// Grey or RGB planes of BITPIX 8 or 16 into 8- or 16-bit samples, `channels` interleaved.
template <class Out, class Raw, ByteOrder order>
void convertClipped(const std::vector<Plane> &planes, double scale, double zero, uint8_t *out)
{
    const int channels = int(planes.size());
    const qint64 count = planes[0].count;
    parallelFor(count, 1 << 16, [&](int64_t begin, int64_t end) {
        for (int c = 0; c < channels; ++c) {
            const uint8_t *src = planes[c].bytes;
            if constexpr (std::is_same_v<Out, uint16_t> && std::is_same_v<Raw, int16_t>) {
                if (scale == 1.0 && zero == 32768.0) {
                    // The usual unsigned 16-bit camera frame: flip the sign bit.
                    for (int64_t i = begin; i < end; ++i)
                        storeSample16(out + 2 * (i * channels + c),
                                      uint16_t(loadRaw<uint16_t, order>(src + 2 * i) ^ 0x8000u));
                    continue;
                }
                if (scale == 1.0 && zero == 0.0) {
                    for (int64_t i = begin; i < end; ++i) {
                        const int16_t v = loadRaw<int16_t, order>(src + 2 * i);
                        storeSample16(out + 2 * (i * channels + c), uint16_t(v < 0 ? 0 : v));
                    }
                    continue;
                }
            }
            if constexpr (std::is_same_v<Out, uint8_t> && std::is_same_v<Raw, uint8_t>) {
                if (scale == 1.0 && zero == 0.0 && channels == 1) {
                    std::memcpy(out + begin, src + begin, size_t(end - begin));
                    continue;
                }
            }
            for (int64_t i = begin; i < end; ++i) {
                const double v = double(loadRaw<Raw, order>(src + sizeof(Raw) * i)) * scale + zero;
                const Out o = clipToUnsigned<Out>(v);
                if constexpr (sizeof(Out) == 1)
                    out[i * channels + c] = o;
                else
                    storeSample16(out + 2 * (i * channels + c), o);
            }
        }
    });
}

// Any other BITPIX: the values of all planes are scaled from [min, max] to 0..65535, where min
// starts at the largest double and max at 0 (so the range always holds 0). NaN samples are left
// out of the range and become 0; infinities are left out of the range and clipped.
struct Range
{
    double min = std::numeric_limits<double>::max();
    double max = 0;
};

uint16_t scaleTo16(double v, const Range &r, double step)
{
    if (std::isnan(v))
        v = 0;
    const double q = (v - r.min) / step;
    if (!(q > 0))
        return 0;
    if (q >= 65535.0)
        return 65535;
    return uint16_t(q);
}

template <class Source>
void convertScaled(qint64 count, int channels, Source value, uint8_t *out)
{
    std::mutex merge;
    Range range;
    parallelFor(count * channels, 1 << 16, [&](int64_t begin, int64_t end) {
        Range local;
        for (int64_t i = begin; i < end; ++i) {
            const double v = value(i);
            if (!std::isfinite(v))
                continue;
            local.min = std::min(local.min, v);
            local.max = std::max(local.max, v);
        }
        std::lock_guard lock(merge);
        range.min = std::min(range.min, local.min);
        range.max = std::max(range.max, local.max);
    });
    const double step = (range.max - range.min) / 65535.0;
    parallelFor(count * channels, 1 << 16, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            // Value i is sample (i % count) of plane (i / count); it goes to pixel i % count.
            const int64_t pixel = i % count;
            const int64_t channel = i / count;
            const uint16_t o = step > 0 && std::isfinite(step) ? scaleTo16(value(i), range, step) : 0;
            storeSample16(out + 2 * (pixel * channels + channel), o);
        }
    });
}

// The planes of one image, BITPIX samples each, into the bitmap: 8 and 16 bits clipped, every
// other BITPIX scaled to 16 bits.
template <ByteOrder order>
void convertPlanes(int bitpix, const std::vector<Plane> &planes, double scale, double zero,
                   uint8_t *out)
{
    if (bitpix == BYTE_IMG)
        return convertClipped<uint8_t, uint8_t, order>(planes, scale, zero, out);
    if (bitpix == SHORT_IMG)
        return convertClipped<uint16_t, int16_t, order>(planes, scale, zero, out);
    const qint64 count = planes[0].count;
    withSampleType(bitpix, [&](auto sample) {
        using Raw = decltype(sample);
        convertScaled(count, int(planes.size()), [&](int64_t i) {
            const int64_t c = i / count;
            const int64_t p = i % count;
            return double(loadRaw<Raw, order>(planes[c].bytes + sizeof(Raw) * p)) * scale + zero;
        }, out);
    });
}

// CFITSIO's data type of the samples of a BITPIX, 0 for none.
int nativeType(int bitpix)
{
    switch (bitpix) {
    case BYTE_IMG: return TBYTE;
    case SHORT_IMG: return TSHORT;
    case LONG_IMG: return TINT;
    case LONGLONG_IMG: return TLONGLONG;
    case FLOAT_IMG: return TFLOAT;
    case DOUBLE_IMG: return TDOUBLE;
    default: return 0;
    }
}

// Whether a Rice-coded tile of `pixels` samples lies within its `length` bytes: walks the tile
// as CFITSIO's decoder (fits_rdecomp and its 8- and 16-bit forms) reads it, byte for byte, and
// fails where that decoder would read past the end. CFITSIO checks the end only after each
// block of samples; within a block it reads on for as long as zero bytes follow.
bool riceTileWithinBytes(const uint8_t *bytes, qint64 length, qint64 pixels, qint64 blockSize,
                         int bytesPerPixel)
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

// The tiles of the current tile-compressed unit, checked before CFITSIO decompresses them, as
// its GZIP and Rice decoders do not keep to a tile's bytes: a GZIP stream cut short makes it
// loop for ever, a Rice tile cut short makes it read past the tile. GZIP tiles are inflated here
// first (to at most `maxTileBytes`), Rice tiles walked; false when a tile fails.
bool tilesWithinBytes(fitsfile *file, qint64 fileBytes, qint64 maxTileBytes)
{
    int status = 0;
    char method[FLEN_VALUE] = {};
    fits_read_key_str(file, "ZCMPTYPE", method, nullptr, &status);
    const bool gzipMethod = !status && std::strncmp(method, "GZIP", 4) == 0;
    const bool riceMethod = !status && (std::strcmp(method, "RICE_1") == 0 || std::strcmp(method, "RICE_ONE") == 0);
    std::optional<TileGrid> grid;
    // CFITSIO's defaults: blocks of 32 samples, 4 bytes a sample.
    const LONGLONG blockSize = compressionParameter(file, "BLOCKSIZE", 32);
    const LONGLONG bytesPerPixel = compressionParameter(file, "BYTEPIX", 4);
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
        if ((ownMethod && !gzipMethod && !riceMethod)
            || fits_get_colnum(file, CASESEN, const_cast<char *>(name), &column, &status))
            continue;
        for (LONGLONG tile = 1; tile <= tiles; ++tile) {
            LONGLONG length = 0, offset = 0;
            if (fits_read_descriptll(file, column, tile, &length, &offset, &status)
                || length < 0 || length > fileBytes)
                return false;
            if (length == 0)
                continue;
            QByteArray bytes(qsizetype(length), Qt::Uninitialized);
            int anyNull = 0;
            if (fits_read_col(file, TBYTE, column, tile, 1, length, nullptr, bytes.data(), &anyNull,
                              &status))
                return false;
            if (ownMethod && riceMethod) {
                const auto *data = reinterpret_cast<const uint8_t *>(bytes.constData());
                // CFITSIO decodes 1- and 2-byte samples as such, anything else as 4 bytes.
                const int sampleBytes = bytesPerPixel == 1 || bytesPerPixel == 2 ? int(bytesPerPixel) : 4;
                if (!riceTileWithinBytes(data, length, grid->pixels(tile - 1), blockSize, sampleBytes))
                    return false;
            } else if (isGzip(bytes) && !inflateGzip(bytes, maxTileBytes)) {
                return false;
            }
        }
    }
    return true;
}

// A table keeps only the rows whose bytes are present, and at most a million cells of text; a
// table without columns (rows of no bytes) at most a million empty rows.
qint64 cappedTableRows(qint64 rows, qint64 rowBytes, qint64 available, int columns)
{
    constexpr qint64 maxCells = 1000000;
    if (rowBytes > 0)
        rows = std::min(rows, available / rowBytes);
    rows = std::min<qint64>(rows, maxCells / std::max(columns, 1));
    return std::max<qint64>(0, rows);
}

// --- table cells ------------------------------------------------------------------------------
//
// Cells are read as CFITSIO's text (fits_read_col_str, element 1) into a buffer per column that
// holds the most CFITSIO writes for that column. Where that is not bounded by anything sound (a
// display format of absurd width, or one longer than CFITSIO's own buffers), numbers are read as
// numbers and written here.

// Longest string cell handed to CFITSIO: it refuses wider fixed string columns (status 236), and
// reads a variable-length string through a stack buffer of this size without checking the
// descriptor's length.
constexpr qint64 maxStringCellChars = 28800;
// Widest display of a number (of each part of a complex number) taken from CFITSIO: it formats
// into a 400-byte buffer, so a wider display gives a cut text, and it pads a null cell to the
// display width, whatever TDISPn says (up to 2^31).
constexpr qint64 maxNumberDisplayChars = 399;
// Longest TDISPn or TFORMn given to CFITSIO's number formatting, which copies them into 20-byte
// buffers unchecked.
constexpr size_t maxNumberFormatChars = 16;
// All cell texts of one table together, in characters: rows past it are left out, so that a
// small file cannot grow into gigabytes of padded text.
constexpr qint64 maxTableTextChars = qint64(32) << 20;

enum class CellSource
{
    Cfitsio,        // fits_read_col_str into `text`
    VariableString, // the same, `text` sized from each row's descriptor
    OwnNumber,      // read as a number, written here
    OwnBits,        // read as bits, written here
    Unreadable,     // every read fails with `failure`
};

struct TableColumn
{
    int number = 0;
    int type = 0; // CFITSIO's type code, negative for variable-length arrays
    LONGLONG repeat = 0;
    CellSource source = CellSource::Unreadable;
    int failure = 0;
    std::vector<char> text; // CFITSIO's output, its terminating NUL included
};

// True when TDISPn and TFORMn (those present) are short enough for CFITSIO's formatting.
bool shortNumberFormats(fitsfile *file, int column)
{
    for (const char *root : {"TDISP", "TFORM"}) {
        char key[FLEN_KEYWORD] = {};
        char value[FLEN_VALUE] = {};
        int status = 0;
        fits_make_keyn(root, column, key, &status);
        fits_read_key_str(file, key, value, nullptr, &status);
        if (!status && std::strlen(value) > maxNumberFormatChars)
            return false;
    }
    return true;
}

TableColumn describeColumn(fitsfile *file, int column)
{
    TableColumn c;
    c.number = column;
    int status = 0;
    LONGLONG width = 0;
    fits_get_coltypell(file, column, &c.type, &c.repeat, &width, &status);
    if (status) {
        c.failure = status;
        return c;
    }
    const int type = std::abs(c.type);
    if (c.type == -TSTRING) {
        c.source = CellSource::VariableString;
    } else if (type == TSTRING) {
        // The element's width, or the null text "*".
        if (width > maxStringCellChars) {
            c.failure = COL_TOO_WIDE;
            return c;
        }
        c.text.assign(size_t(std::max<LONGLONG>(width, 1) + 1), 0);
        c.source = CellSource::Cfitsio;
    } else if (type == TLOGICAL) {
        c.text.assign(2, 0); // "T", "F" or "N"
        c.source = CellSource::Cfitsio;
    } else {
        int display = 0;
        if (shortNumberFormats(file, column))
            fits_get_col_display_width(file, column, &display, &status);
        // A complex number shows as "(real,imaginary)", each part cut to (display - 3) / 2.
        const bool complex = type == TCOMPLEX || type == TDBLCOMPLEX;
        const qint64 part = complex ? (qint64(display) - 3) / 2 : display;
        if (status || part < 1 || part > maxNumberDisplayChars || width > maxNumberDisplayChars) {
            c.source = type == TBIT ? CellSource::OwnBits : CellSource::OwnNumber;
            return c;
        }
        // Values are cut to the display width and nulls padded to it; an ASCII table's field
        // may be read as it stands (its width), 64-bit integers take 20 characters, bits 8.
        c.text.assign(size_t(std::max<qint64>({display, width, 20}) + 1), 0);
        c.source = CellSource::Cfitsio;
    }
    return c;
}

QString shortestText(double v)
{
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

// Element 1 of a number cell, null as "*".
QString ownNumberText(fitsfile *file, const TableColumn &c, LONGLONG row, int &status)
{
    const QString null = QStringLiteral("*");
    int anyNull = 0;
    char isNull = 0;
    const int type = std::abs(c.type);
    if (type == TCOMPLEX || type == TDBLCOMPLEX) {
        double parts[2] = {};
        fits_read_col(file, TDBLCOMPLEX, c.number, row, 1, 1, nullptr, parts, &anyNull, &status);
        return QStringLiteral("(%1,%2)").arg(shortestText(parts[0]), shortestText(parts[1]));
    }
    int equivalent = 0;
    fits_get_eqcoltypell(file, c.number, &equivalent, nullptr, nullptr, &status);
    if (std::abs(equivalent) == TLONGLONG) {
        LONGLONG v = 0;
        fits_read_colnull(file, TLONGLONG, c.number, row, 1, 1, &v, &isNull, &anyNull, &status);
        return isNull ? null : QString::number(v);
    }
    if (std::abs(equivalent) == TULONGLONG) {
        ULONGLONG v = 0;
        fits_read_colnull(file, TULONGLONG, c.number, row, 1, 1, &v, &isNull, &anyNull, &status);
        return isNull ? null : QString::number(v);
    }
    double v = 0;
    fits_read_colnull(file, TDOUBLE, c.number, row, 1, 1, &v, &isNull, &anyNull, &status);
    return isNull ? null : shortestText(v);
}

// The first 8 bits of a bit cell as "0" and "1".
QString ownBitsText(fitsfile *file, const TableColumn &c, LONGLONG row, int &status)
{
    char bits[8] = {};
    const int count = int(std::clamp<LONGLONG>(c.repeat, 0, 8));
    fits_read_col_bit(file, c.number, row, 1, count, bits, &status);
    QString text;
    for (int i = 0; i < count; ++i)
        text.append(bits[i] ? u'1' : u'0');
    return text;
}

// One cell as text; false (and `status` set) when it cannot be read.
bool readCell(fitsfile *file, TableColumn &c, LONGLONG row, QString &text, int &status)
{
    switch (c.source) {
    case CellSource::Unreadable:
        status = c.failure;
        return false;
    case CellSource::OwnNumber:
        text = ownNumberText(file, c, row, status);
        return !status;
    case CellSource::OwnBits:
        text = ownBitsText(file, c, row, status);
        return !status;
    case CellSource::VariableString: {
        // CFITSIO writes the string's whole length, or the null text "*".
        LONGLONG length = 0, offset = 0;
        fits_read_descriptll(file, c.number, row, &length, &offset, &status);
        if (status)
            return false;
        if (length < 0 || length > maxStringCellChars) {
            status = COL_TOO_WIDE;
            return false;
        }
        c.text.assign(size_t(std::max<LONGLONG>(length, 1) + 1), 0);
        break;
    }
    case CellSource::Cfitsio:
        break;
    }
    char *out = c.text.data();
    int anyNull = 0;
    fits_read_col_str(file, c.number, row, 1, 1, const_cast<char *>("*"), &out, &anyNull, &status);
    if (status)
        return false;
    text = QString::fromLatin1(out, qsizetype(strnlen(out, c.text.size())));
    return true;
}

} // namespace

bool FITSImageRep::canInitWithData(const QByteArray &data)
{
    return data.size() >= 6 && data.startsWith("SIMPLE");
}

Decoded<FITSImageRep> FITSImageRep::initWithData(const QByteArray &data)
{
    if (!canInitWithData(data))
        return {nullptr, QStringLiteral("not a FITS file")};
    fitsfile *file = nullptr;
    int status = 0;
    // CFITSIO reads whole blocks: a file whose last block is short is read from a copy padded
    // with zeros. Every size is still checked against `data`, the bytes that came.
    QByteArray padded;
    if (data.size() % fitsBlockBytes) {
        padded = data;
        padded.append(QByteArray(fitsBlockBytes - data.size() % fitsBlockBytes, '\0'));
    }
    const QByteArray &blocks = padded.isEmpty() ? data : padded;
    // CFITSIO takes a non-const pointer but never writes in READONLY mode; its size argument is
    // a size_t* it changes when it grows the file (within the blocks, see growWithinBlocks).
    void *memory = const_cast<char *>(blocks.constData());
    size_t memorySize = size_t(blocks.size());
    t_blockBytes = memorySize;
    fits_open_memfile(&file, "", READONLY, &memory, &memorySize, 0, growWithinBlocks, &status);
    if (!file || status)
        return {nullptr, QStringLiteral("FITS: %1").arg(statusText(status))};

    int units = 0;
    fits_get_num_hdus(file, &units, &status);
    int mainUnit = 0;
    std::vector<std::shared_ptr<const FITSImageRep>> extensions;
    for (int hdu = 1; hdu <= units && !status; ++hdu) {
        int type = -1;
        if (fits_movabs_hdu(file, hdu, &type, &status))
            break; // a unit that cannot be reached ends the walk: later ones cannot be either
        if (type == IMAGE_HDU && !mainUnit) {
            int bitpix = 0;
            int naxis = 0;
            long axes[3] = {1, 1, 1};
            fits_get_img_param(file, 3, &bitpix, &naxis, axes, &status);
            if (status)
                break;
            if (naxis != 0) {
                mainUnit = hdu;
                continue;
            }
        }
        if (auto unit = readUnit(file, hdu, data))
            extensions.push_back(std::move(unit));
    }
    Decoded<FITSImageRep> result;
    if (!mainUnit) {
        result.error = status ? QStringLiteral("FITS: %1").arg(statusText(status))
                              : QStringLiteral("FITS file without an image unit with axes");
    } else if (auto main = readUnit(file, mainUnit, data)) {
        main->m_extensions = std::move(extensions);
        result.rep = std::move(main);
    } else {
        result.error = QStringLiteral("FITS image unit %1 has a shape that is not shown").arg(mainUnit);
    }
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    return result;
}

std::shared_ptr<FITSImageRep> FITSImageRep::readUnit(void *handle, int hdu, const QByteArray &data)
{
    auto *file = static_cast<fitsfile *>(handle);
    std::shared_ptr<FITSImageRep> rep(new FITSImageRep);
    rep->m_hud = hdu;
    rep->m_metadata.append({QStringLiteral("key"), QStringLiteral("value"), QStringLiteral("comment")});
    int status = 0;
    int type = -1;
    if (fits_movabs_hdu(file, hdu, &type, &status))
        return nullptr;
    rep->readHeader(file);
    if (type != IMAGE_HDU) {
        rep->readTable(file, data);
        return rep;
    }
    bool usable = true;
    rep->readImage(file, data, usable);
    return usable ? rep : nullptr;
}

void FITSImageRep::readHeader(void *handle)
{
    auto *file = static_cast<fitsfile *>(handle);
    int status = 0;
    int keys = 0;
    fits_get_hdrspace(file, &keys, nullptr, &status);
    for (int card = 1; card <= keys && !status; ++card) {
        char name[FLEN_KEYWORD + FLEN_CARD] = {};
        char value[FLEN_VALUE + FLEN_CARD] = {};
        char comment[FLEN_COMMENT + FLEN_CARD] = {};
        int cardStatus = 0;
        // A card whose keyword CFITSIO rejects keeps its row (with what was read) and does not
        // stop the header: the cards after it and the pixels are still read.
        fits_read_keyn(file, card, name, value, comment, &cardStatus);
        const QString key = QString::fromLatin1(name);
        const QString text = QString::fromLatin1(value);
        m_metadata.append({key, text, QString::fromLatin1(comment)});
        if (key == QLatin1String("EXTNAME")) {
            QString n = text;
            n.remove(u'\'');
            while (!n.isEmpty() && (n.front() == u' ' || n.front() == u'\t'))
                n.remove(0, 1);
            while (!n.isEmpty() && (n.back() == u' ' || n.back() == u'\t'))
                n.chop(1);
            m_name = n;
        }
    }
}

void FITSImageRep::readTable(void *handle, const QByteArray &data)
{
    auto *file = static_cast<fitsfile *>(handle);
    // The 1 x 1 placeholder bitmap of a unit without pixels.
    setBitmap(1, 1, 8, 1, false, nullptr, nullptr);
    MetadataRows table;
    int status = 0;
    int columns = 0;
    LONGLONG rows = 0;
    fits_get_num_cols(file, &columns, &status);
    fits_get_num_rowsll(file, &rows, &status);
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    fits_get_hduaddrll(file, &headStart, &dataStart, &dataEnd, &status);
    long rowBytes = 0;
    int keyStatus = 0;
    fits_read_key_lng(file, "NAXIS1", &rowBytes, nullptr, &keyStatus);
    if (status) {
        m_tabledata = MetadataRows{QStringList{}};
        return;
    }
    rows = cappedTableRows(rows, rowBytes, data.size() - dataStart, columns);

    QStringList names;
    status = 0;
    if (columns > 0) {
        for (;;) {
            char colName[FLEN_VALUE + 1] = {};
            int colNumber = 0;
            fits_get_colname(file, CASEINSEN, const_cast<char *>("*"), colName, &colNumber, &status);
            if (status == COL_NOT_FOUND || (status && status != COL_NOT_UNIQUE))
                break;
            names.append(QString::fromLatin1(colName));
            if (colNumber >= columns)
                break;
        }
    }
    table.append(names);

    std::vector<TableColumn> cells;
    for (int c = 1; c <= columns; ++c)
        cells.push_back(describeColumn(file, c));
    status = 0;
    qint64 textChars = 0;
    bool failed = false;
    for (LONGLONG row = 1; row <= rows && !failed; ++row) {
        QStringList texts;
        for (TableColumn &column : cells) {
            QString text;
            if (!readCell(file, column, row, text, status)) {
                failed = true;
                break;
            }
            textChars += text.size();
            texts.append(std::move(text));
        }
        // A failed cell read ends the table: nothing after it is read. So does the text limit.
        if (failed || textChars > maxTableTextChars)
            break;
        table.append(texts);
    }
    m_tabledata = std::move(table);
}

void FITSImageRep::readImage(void *handle, const QByteArray &data, bool &usable)
{
    auto *file = static_cast<fitsfile *>(handle);
    int status = 0;
    int bitpix = 0;
    int naxis = 0;
    LONGLONG axes[4] = {1, 1, 1, 1};
    fits_get_img_paramll(file, 4, &bitpix, &naxis, axes, &status);
    const bool placeholder = status || naxis == 0;
    if (placeholder) {
        setBitmap(1, 1, 8, 1, false, nullptr, nullptr);
        return;
    }
    if (naxis == 1 || (naxis >= 4 && axes[2] == 3)) {
        usable = false;
        return;
    }
    const bool colour = naxis == 3 && axes[2] == 3;
    const int channels = colour ? 3 : 1;
    const qint64 width = axes[0];
    const qint64 height = axes[1];
    const int outBytesPerSample = bitpix == BYTE_IMG ? 1 : 2;
    const qint64 bytes = checkedPixelBytes(width, height, qint64(channels) * outBytesPerSample);
    auto noPixels = [&] { setBitmap(1, 1, 8, 1, false, nullptr, nullptr); };
    if (bytes < 0)
        return noPixels();
    auto buffer = allocatePixels(bytes);
    if (!buffer)
        return noPixels();
    const qint64 count = width * height;

    // BSCALE and BZERO are applied here, to uncompressed and compressed samples alike.
    double scale = 1.0;
    double zero = 0.0;
    int keyStatus = 0;
    fits_read_key_dbl(file, "BSCALE", &scale, nullptr, &keyStatus);
    if (keyStatus)
        scale = 1.0;
    keyStatus = 0;
    fits_read_key_dbl(file, "BZERO", &zero, nullptr, &keyStatus);
    if (keyStatus)
        zero = 0.0;
    const qint64 rawBytes = std::abs(bitpix) / 8;
    const qint64 planeBytes = checkedPixelBytes(width, height, rawBytes);
    if (status || rawBytes == 0 || planeBytes < 0)
        return noPixels();
    std::vector<Plane> planes;

    const int compressed = fits_is_compressed_image(file, &status);
    if (!compressed) {
        // Straight from the file's bytes, when every byte of the planes is there.
        LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
        fits_get_hduaddrll(file, &headStart, &dataStart, &dataEnd, &status);
        if (status || dataStart < 0 || dataStart > data.size()
            || planeBytes * channels > data.size() - dataStart)
            return noPixels();
        const auto *start = reinterpret_cast<const uint8_t *>(data.constData()) + dataStart;
        for (int c = 0; c < channels; ++c)
            planes.push_back({start + c * planeBytes, count});
        convertPlanes<ByteOrder::Big>(bitpix, planes, scale, zero, buffer.get());
    } else {
        // Tile-compressed: CFITSIO decompresses each plane in the file's own sample type, with
        // its scaling turned off, so that no value can be out of range for the type read; the
        // planes then take the same conversion as uncompressed ones. Blank float samples come
        // back as NaN, as an uncompressed file stores them.
        status = 0;
        const int type = nativeType(bitpix);
        if (!type || checkedPixelBytes(planeBytes, channels, 1) < 0)
            return noPixels();
        // No tile holds more than the whole image at 8 bytes a sample.
        const qint64 maxTileBytes = std::min(count * channels * 8, maxPixelBytes);
        if (!tilesWithinBytes(file, data.size(), maxTileBytes))
            return noPixels();
        std::vector<uint8_t> decompressed;
        try {
            decompressed.resize(size_t(planeBytes * channels));
        } catch (const std::bad_alloc &) {
            return noPixels();
        }
        fits_set_bscale(file, 1.0, 0.0, &status);
        float floatBlank = std::numeric_limits<float>::quiet_NaN();
        double doubleBlank = std::numeric_limits<double>::quiet_NaN();
        void *blank = nullptr;
        if (type == TFLOAT)
            blank = &floatBlank;
        else if (type == TDOUBLE)
            blank = &doubleBlank;
        for (int c = 0; c < channels && !status; ++c) {
            LONGLONG first[4] = {1, 1, c + 1, 1};
            uint8_t *plane = decompressed.data() + c * planeBytes;
            fits_read_pixll(file, type, first, count, blank, plane, nullptr, &status);
            planes.push_back({plane, count});
        }
        if (status)
            return noPixels();
        convertPlanes<ByteOrder::Host>(bitpix, planes, scale, zero, buffer.get());
    }
    m_bufferSize = bytes;
    const int bitsPerPixel = channels * outBytesPerSample * 8;
    setBitmap(width, height, bitsPerPixel, channels, false, buffer, buffer.get());
}
