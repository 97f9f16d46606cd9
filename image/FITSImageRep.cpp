#include "image/FITSImageRep.h"

#include "image/FITSTable.h"
#include "image/FITSTiles.h"
#include "image/Parallel.h"
#include "image/Samples.h"

#include <fitsio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace {

// FITS files are made of blocks of this many bytes; CFITSIO reads whole blocks.
constexpr qsizetype fitsBlockBytes = 2880;

constexpr qint64 fitsCardBytes = 80;

// The size of a FITS file's primary unit from its header cards (FITS 4.0 §4.4.1): the header to
// its END card, then |BITPIX| / 8 × GCOUNT × (PCOUNT + NAXIS1 × … × NAXISn) bytes of data (the
// last block's padding left out: some writers omit it). headerWhole is false when no END card
// came; bytes is 0 when the cards cannot be read as FITS.
struct FitsPrimarySize
{
    bool headerWhole = false;
    qint64 bytes = 0;
};

FitsPrimarySize fitsPrimarySize(const QByteArray &data)
{
    qint64 bitpix = 0, naxis = -1, pcount = 0, gcount = 1;
    std::vector<qint64> axes;
    for (qint64 at = 0; at + fitsCardBytes <= data.size(); at += fitsCardBytes) {
        const QByteArray card = data.mid(at, fitsCardBytes);
        const QByteArray key = card.left(8).trimmed();
        if (key == "END") {
            FitsPrimarySize size{true, 0};
            if (naxis < 0 || bitpix == 0 || qint64(axes.size()) != naxis)
                return size;
            // Anything past 2^62 bytes is no frame: held there, so that nothing overflows.
            constexpr qint64 kLimit = qint64(1) << 62;
            qint64 elements = naxis > 0 ? 1 : 0;
            for (const qint64 n : axes)
                elements = n <= 0 ? 0 : elements <= kLimit / n ? elements * n : kLimit;
            const qint64 perGroup = std::min(kLimit, elements + pcount);
            const qint64 sampleBytes = std::abs(bitpix) / 8;
            if (sampleBytes == 0)
                return size;
            const qint64 dataBytes =
                    perGroup <= kLimit / (sampleBytes * gcount) ? perGroup * sampleBytes * gcount : kLimit;
            size.bytes = (at / qint64(fitsBlockBytes) + 1) * qint64(fitsBlockBytes) + dataBytes;
            return size;
        }
        if (card.at(8) != '=')
            continue;
        bool ok = false;
        const qint64 value = card.mid(10).split('/').first().trimmed().toLongLong(&ok);
        if (!ok)
            continue;
        if (key == "BITPIX")
            bitpix = value;
        else if (key == "NAXIS")
            naxis = value >= 0 && value <= 999 ? value : -1;
        else if (key == "PCOUNT")
            pcount = std::max<qint64>(value, 0);
        else if (key == "GCOUNT")
            gcount = std::max<qint64>(value, 1);
        else if (key.startsWith("NAXIS") && key.mid(5).toInt() == int(axes.size()) + 1)
            axes.push_back(value);
    }
    return {};
}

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

// CFITSIO divides by each ZTILEn of a tile-compressed unit when it moves there, unchecked: a 0
// stops the process (SIGFPE). True when every ZTILEn card of the header that starts at byte `at`
// (a header card lies on an 80-byte boundary) has a value of at least 1. The header ends at its
// END card (all blank after the keyword); one without it is read to the end of the bytes, more
// than CFITSIO would read.
bool tileSizesSound(const QByteArray &data, qint64 at)
{
    constexpr qsizetype cardBytes = 80;
    static const QByteArray endCard = QByteArray("END").leftJustified(cardBytes, ' ');
    for (; at >= 0 && at + cardBytes <= data.size(); at += cardBytes) {
        const QByteArrayView card(data.constData() + at, cardBytes);
        if (card == endCard)
            return true;
        if (!card.startsWith("ZTILE") || card[8] != '=')
            continue;
        const QByteArrayView number = card.sliced(5, 3).trimmed();
        const auto digit = [](char c) {
            return c >= '0' && c <= '9';
        };
        if (number.isEmpty() || !std::all_of(number.begin(), number.end(), digit))
            continue; // another keyword
        QByteArrayView value = card.sliced(10);
        if (const qsizetype comment = value.indexOf('/'); comment >= 0)
            value = value.first(comment);
        bool ok = false;
        const double size = value.trimmed().toDouble(&ok);
        if (!ok || !(size >= 1))
            return false;
    }
    return true;
}

// The number of units CFITSIO reaches, moving from the first one to each next one as
// fits_get_num_hdus does, with the tile sizes of each header checked before CFITSIO reads it:
// CFITSIO's own end of a unit's data is where it reads the next header. -1 when a header has a
// tile size below 1. The first unit is read when the file is opened (it is never a table, so no
// tile sizes are used there).
int reachableUnits(fitsfile *file, const QByteArray &data)
{
    int units = 1;
    for (;;) {
        int status = 0;
        LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
        if (fits_get_hduaddrll(file, &headStart, &dataStart, &dataEnd, &status) || dataEnd >= data.size())
            break;
        if (!tileSizesSound(data, dataEnd))
            return -1;
        int type = -1;
        if (fits_movabs_hdu(file, units + 1, &type, &status))
            break;
        ++units;
    }
    int status = 0;
    fits_movabs_hdu(file, 1, nullptr, &status);
    return units;
}

// CFITSIO keeps its message stack per thread; the status text is enough for a reason.
QString statusText(int status)
{
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    return QString::fromLatin1(text);
}

// Samples of one plane as stored in the file: big-endian, BITPIX bits each.
template<class T>
T loadBigEndian(const uint8_t *p)
{
    using U = std::conditional_t<
            sizeof(T) == 1, uint8_t,
            std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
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

template<class T, ByteOrder order>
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
template<class F>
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
template<class Out>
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
template<class Out, class Raw, ByteOrder order>
void convertClipped(const std::vector<Plane> &planes, double scale, double zero, uint8_t *out)
{
    const int channels = int(planes.size());
    const qint64 count = planes[0].count;
    parallelFor(count, 1 << 16, [&](int64_t begin, int64_t end) {
        for (int c = 0; c < channels; ++c) {
            const uint8_t *src = planes[c].bytes;
            if constexpr (std::is_same_v<Out, uint16_t> && std::is_same_v<Raw, int16_t>) {
                if (scale == 1.0 && zero == 32768.0 && channels == 1) {
                    // The usual unsigned 16-bit camera frame: flip the sign bit. One channel in
                    // a loop of its own, which the compiler turns into vector instructions.
                    for (int64_t i = begin; i < end; ++i)
                        storeSample16(out + 2 * i, uint16_t(loadRaw<uint16_t, order>(src + 2 * i) ^ 0x8000u));
                    continue;
                }
                if (scale == 1.0 && zero == 32768.0) {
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

template<class Source>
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
template<ByteOrder order>
void convertPlanes(int bitpix, const std::vector<Plane> &planes, double scale, double zero, uint8_t *out)
{
    if (bitpix == BYTE_IMG)
        return convertClipped<uint8_t, uint8_t, order>(planes, scale, zero, out);
    if (bitpix == SHORT_IMG)
        return convertClipped<uint16_t, int16_t, order>(planes, scale, zero, out);
    const qint64 count = planes[0].count;
    withSampleType(bitpix, [&](auto sample) {
        using Raw = decltype(sample);
        convertScaled(
                count, int(planes.size()),
                [&](int64_t i) {
                    const int64_t c = i / count;
                    const int64_t p = i % count;
                    return double(loadRaw<Raw, order>(planes[c].bytes + sizeof(Raw) * p)) * scale + zero;
                },
                out);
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

} // namespace

QString fitsTruncation(const QByteArray &data, qint64 largestBytes)
{
    if (!data.startsWith("SIMPLE  ="))
        return {};
    const FitsPrimarySize size = fitsPrimarySize(data);
    if (!size.headerWhole)
        return QStringLiteral("the FITS file is truncated (%1 bytes, its header without an END card)").arg(data.size());
    // A header asking for more than any frame taken is a size to refuse, which the decoder says.
    if (size.bytes > data.size() && size.bytes <= largestBytes)
        return QStringLiteral("the FITS file is truncated (%1 of its %2 bytes)").arg(data.size()).arg(size.bytes);
    return {};
}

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
    if (!file || status) {
        const QString truncated = fitsTruncation(data, maxPixelBytes);
        return {nullptr, truncated.isEmpty() ? QStringLiteral("FITS: %1").arg(statusText(status)) : truncated};
    }

    const int units = reachableUnits(file, blocks);
    if (units < 0) {
        int closeStatus = 0;
        fits_close_file(file, &closeStatus);
        return {nullptr, QStringLiteral("FITS file with a tile size (ZTILEn) below 1")};
    }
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
    // A file cut short (a transfer that broke off) is told as such, not by what CFITSIO ran into at its end.
    if (!result.rep)
        if (const QString truncated = fitsTruncation(data, maxPixelBytes); !truncated.isEmpty())
            result.error = truncated;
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

    std::vector<fits::TableColumn> cells;
    for (int c = 1; c <= columns; ++c)
        cells.push_back(fits::describeColumn(file, c));
    status = 0;
    qint64 textChars = 0;
    bool failed = false;
    for (LONGLONG row = 1; row <= rows && !failed; ++row) {
        QStringList texts;
        for (fits::TableColumn &column : cells) {
            QString text;
            if (!fits::readCell(file, column, row, text, status)) {
                failed = true;
                break;
            }
            textChars += text.size();
            texts.append(std::move(text));
        }
        // A failed cell read ends the table: nothing after it is read. So does the text limit.
        if (failed || textChars > fits::maxTableTextChars)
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
    auto noPixels = [&] {
        setBitmap(1, 1, 8, 1, false, nullptr, nullptr);
    };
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
        if (status || dataStart < 0 || dataStart > data.size() || planeBytes * channels > data.size() - dataStart)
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
        if (!fits::tilesWithinBytes(file, data.size(), maxTileBytes))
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
