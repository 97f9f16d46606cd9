/*
 * Builds small image files in memory for tests: FITS through CFITSIO, the others byte by byte or
 * with zlib and Qt. The format builders finish in kept(), which hands the bytes back unchanged and
 * can also save a copy to disk, so a nested builder saves its result too. tiffExif() fills a
 * TiffWriter with tags and lets it work out the offsets, and its output can be passed to
 * jpegWithExif() as the Exif payload. The XISF pair splits the work: xisf() composes the XML and
 * xisfRaw() lays out the container. Failures of CFITSIO while a FITS file is built surface as
 * exceptions through check().
 */
#include "tests/image/Fixtures.h"

#include <fitsio.h>
#include <zlib.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstdlib>
#include <stdexcept>

namespace fixtures {

namespace {

// CFITSIO calls return at once when the status they receive is already nonzero, so several calls
// can share one status and a single check() after them still reports the first failure.
void check(int status)
{
    if (status) {
        char text[FLEN_STATUS] = {};
        fits_get_errstatus(status, text);
        throw std::runtime_error(text);
    }
}

} // namespace

namespace {

// CFITSIO's type for writing samples of a BITPIX unconverted (compressed images take no other).
int sampleType(int bitpix)
{
    // LONG_IMG means 32-bit samples, hence TINT: a C long, which TLONG stands for, has 64 bits on
    // many platforms.
    switch (bitpix) {
    case BYTE_IMG: return TBYTE;
    case SHORT_IMG: return TSHORT;
    case LONG_IMG: return TINT;
    case LONGLONG_IMG: return TLONGLONG;
    case FLOAT_IMG: return TFLOAT;
    default: return TDOUBLE;
    }
}

void writeSamples(fitsfile *f, int bitpix, const std::vector<double> &values, int *status)
{
    // The argument carries just a type; its value is unused. The vector's element type and the
    // code from sampleType() must agree for each BITPIX, since CFITSIO reads the buffer by that
    // code.
    const auto write = [&](auto sample) {
        using T = decltype(sample);
        // Conversion to an integer type drops the fraction (2.7 becomes 2), and the values must
        // fit the target type.
        std::vector<T> native(values.begin(), values.end());
        fits_write_img(f, sampleType(bitpix), 1, LONGLONG(native.size()), native.data(), status);
    };
    switch (bitpix) {
    case BYTE_IMG: return write(uint8_t{});
    case SHORT_IMG: return write(int16_t{});
    case LONG_IMG: return write(int32_t{});
    case LONGLONG_IMG: return write(LONGLONG{});
    case FLOAT_IMG: return write(float{});
    default: return write(double{});
    }
}

// Appends one table as a new HDU and fills it cell by cell from text. The new HDU becomes the
// current one, which the end-of-file computation in fits() relies on.
void writeTable(fitsfile *f, const FitsTable &t)
{
    int status = 0;
    std::vector<QByteArray> names, forms;
    for (int c = 0; c < t.columns.size(); ++c) {
        names.push_back(t.columns[c].toLatin1());
        // A column without a form of its own becomes 16 characters of text; ASCII and binary
        // tables spell that the opposite way round.
        forms.push_back(c < t.forms.size() ? t.forms[c].toLatin1() : QByteArray(t.ascii ? "A16" : "16A"));
    }
    // The pointers are taken once both lists are complete, so they stay valid through the call
    // that creates the table.
    std::vector<char *> namePtrs, formPtrs;
    for (size_t i = 0; i < names.size(); ++i) {
        namePtrs.push_back(names[i].data());
        formPtrs.push_back(forms[i].data());
    }
    QByteArray ext = t.extname.toLatin1();
    fits_create_tbl(f, t.ascii ? ASCII_TBL : BINARY_TBL, LONGLONG(t.rows.size()), int(names.size()), namePtrs.data(),
                    formPtrs.data(), nullptr, ext.isEmpty() ? nullptr : ext.data(), &status);
    check(status);
    for (const QString &card : t.cards) {
        QByteArray templ = card.toLatin1();
        char record[FLEN_CARD] = {};
        int keyType = 0;
        // The template parser turns free text such as "KEY = 5 / note" into a formatted
        // 80-character card, which is then written as it stands.
        fits_parse_template(templ.data(), record, &keyType, &status);
        fits_write_record(f, record, &status);
        check(status);
    }
    for (size_t r = 0; r < t.rows.size(); ++r) {
        // CFITSIO counts rows and columns from 1, the vectors from 0.
        const LONGLONG row = LONGLONG(r + 1);
        for (int c = 0; c < t.rows[r].size(); ++c) {
            const int column = c + 1;
            int type = 0;
            long repeat = 0, width = 0;
            fits_get_coltype(f, column, &type, &repeat, &width, &status);
            QByteArray cell = t.rows[r][c].toLatin1();
            // The type code is negative for variable-length array columns, hence the absolute
            // value.
            if (std::abs(type) == TSTRING) {
                // For TSTRING, CFITSIO expects an array of string pointers, so the address of one
                // pointer is passed.
                char *p = cell.data();
                fits_write_col(f, TSTRING, column, row, 1, 1, &p, &status);
            } else if (type == TLOGICAL) {
                char v = cell == "T";
                fits_write_col(f, TLOGICAL, column, row, 1, 1, &v, &status);
            } else if (type == TBIT) {
                // One character per bit: "101" writes bits 1, 0, 1, starting at the cell's first
                // bit.
                std::vector<char> bits;
                for (char b : cell)
                    bits.push_back(b == '1');
                fits_write_col_bit(f, column, row, 1, LONGLONG(bits.size()), bits.data(), &status);
            } else {
                // Numbers in a cell are separated by spaces. "1 2 3 4" gives four elements in a
                // real column, and two in a complex one; text that is not a number counts as 0.
                std::vector<double> values;
                for (const QString &v : t.rows[r][c].split(u' ', Qt::SkipEmptyParts))
                    values.push_back(v.toDouble());
                const bool complex = std::abs(type) == TCOMPLEX || std::abs(type) == TDBLCOMPLEX;
                // Complex elements are written as pairs of values (real, imaginary).
                fits_write_col(f, complex ? TDBLCOMPLEX : TDOUBLE, column, row, 1,
                               LONGLONG(values.size() / (complex ? 2 : 1)), values.data(), &status);
            }
            check(status);
        }
    }
}

} // namespace

// Writes the optional empty primary, then the image, then the tables in order. A planes value of 0
// gives a two-dimensional image, while 1 gives three axes with a last axis of length 1.
QByteArray fits(const FitsImage &image, const std::vector<FitsTable> &tables, bool emptyPrimary)
{
    size_t size = 2880;
    // CFITSIO may move and enlarge this block through realloc, updating both variables through
    // their addresses. The pointer must therefore be read again after writing, and the block stays
    // the caller's to free.
    void *memory = std::malloc(size);
    fitsfile *f = nullptr;
    int status = 0;
    fits_create_memfile(&f, &memory, &size, 2880, std::realloc, &status);
    check(status);
    if (emptyPrimary) {
        fits_create_img(f, BYTE_IMG, 0, nullptr, &status);
        check(status);
    }
    // The compression settings apply to images created afterwards, so they have to come before
    // fits_create_img.
    if (image.compression) {
        fits_set_compression_type(f, image.compression, &status);
        if (image.compression == GZIP_1 && image.bitpix < 0)
            fits_set_quantize_level(f, 0, &status); // no quantization: exact floats
        check(status);
    }
    long axes[3] = {image.width, image.height, image.planes};
    fits_create_img(f, image.bitpix, image.planes ? 3 : 2, axes, &status);
    check(status);
    if (image.writeScaling) {
        double zero = image.bzero, scale = image.bscale;
        fits_write_key(f, TDOUBLE, "BZERO", &zero, nullptr, &status);
        fits_write_key(f, TDOUBLE, "BSCALE", &scale, nullptr, &status);
        // Samples are written as stored: no scaling by CFITSIO on the way out.
        fits_set_bscale(f, 1.0, 0.0, &status);
        check(status);
    }
    for (const auto &[key, text] : image.stringCards) {
        fits_write_key(f, TSTRING, key.toLatin1().constData(), text.toLatin1().data(), nullptr, &status);
        check(status);
    }
    const long planes = image.planes ? image.planes : 1;
    // Samples go in FITS order: x runs fastest, then y, then the plane.
    std::vector<double> values;
    for (long p = 0; p < planes; ++p)
        for (long y = 0; y < image.height; ++y)
            for (long x = 0; x < image.width; ++x)
                values.push_back(image.value(x, y, p));
    if (image.compression)
        writeSamples(f, image.bitpix, values, &status); // compressed images take no conversion
    else
        fits_write_img(f, TDOUBLE, 1, LONGLONG(values.size()), values.data(), &status);
    check(status);
    for (const FitsTable &t : tables)
        writeTable(f, t);
    fits_flush_file(f, &status);
    check(status);
    // The file's length is the HDUs written so far.
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    // The current HDU is the last one written, so the end of its data is the length of the file;
    // the allocated block can be larger.
    fits_get_hduaddrll(f, &headStart, &dataStart, &dataEnd, &status);
    check(status);
    // This copies the bytes, which must happen before the block is freed below.
    QByteArray out(static_cast<const char *>(memory), qsizetype(dataEnd));
    fits_close_file(f, &status);
    std::free(memory);
    return kept(out, image.compression ? "fits.fz" : "fits");
}

// Saves a copy when VELNOR_FIXTURE_DIR is set. The name is the SHA-1 of the content, so equal
// fixtures share one file. If the file cannot be opened, the bytes are still returned.
QByteArray kept(const QByteArray &bytes, const char *extension)
{
    const QString folder = qEnvironmentVariable("VELNOR_FIXTURE_DIR");
    if (folder.isEmpty())
        return bytes;
    const QString name = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
    QFile file(QDir(folder).filePath(name + u'.' + QLatin1String(extension)));
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    return bytes;
}

// Layout: 4 signature bytes, width and height as 32-bit little-endian, pixels, metadata. A width
// of 640 (0x280) is stored as 80 02 00 00. The pixel length is not compared with the dimensions,
// so mismatched files can be built.
QByteArray raw(const char signature[4], uint32_t width, uint32_t height, const QByteArray &pixels,
               const QByteArray &metadata)
{
    QByteArray out(signature, 4);
    for (uint32_t v : {width, height})
        for (int i = 0; i < 4; ++i)
            out.append(char((v >> (8 * i)) & 0xff));
    return kept(out + pixels + metadata, "raw");
}

QByteArray xisfRaw(const QByteArray &header, const QByteArray &samples, qint64 offset)
{
    QByteArray out("XISF0100");
    const uint32_t length = uint32_t(header.size());
    for (int i = 0; i < 4; ++i)
        out.append(char((length >> (8 * i)) & 0xff));
    out.append(QByteArray(4, '\0'));
    out.append(header);
    // Zeros fill the gap up to the offset: a 300-byte header ends at 316, so 3780 zeros follow for
    // offset 4096. If the header already reaches past the offset, the samples follow it directly.
    if (out.size() < offset)
        out.append(QByteArray(offset - out.size(), '\0'));
    out.append(samples);
    return kept(out, "xisf");
}

QByteArray xisf(const QString &imageAttributes, const QByteArray &samples, const QString &extraXml)
{
    // The attachment sits at a fixed, generous offset after the header.
    const qint64 offset = 4096;
    // The XML must stay within 4080 bytes (4096 less the 16 bytes before it) for the location to
    // match the samples. The arguments are substituted one after another, so the attributes must
    // not contain place markers such as %2.
    const QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xisf version=\"1.0\" "
                                       "xmlns=\"http://www.pixinsight.com/xisf\">"
                                       "<Image %1 location=\"attachment:%2:%3\">%4</Image></xisf>")
                                .arg(imageAttributes)
                                .arg(offset)
                                .arg(samples.size())
                                .arg(extraXml);
    return xisfRaw(xml.toUtf8(), samples, offset);
}

QByteArray gzip(const QByteArray &bytes)
{
    z_stream s{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The output has room for the worst case, so one deflate call with Z_FINISH can complete the
    // stream.
    QByteArray out(int(deflateBound(&s, uLong(bytes.size()))) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    s.avail_in = uInt(bytes.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    out.truncate(qsizetype(s.total_out));
    deflateEnd(&s);
    return kept(out, "gz");
}

QByteArray u16le(const std::vector<uint16_t> &v)
{
    return bytesOf(v);
}

} // namespace fixtures

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <map>

namespace fixtures {

namespace {

// A TIFF writer for a handful of IFDs: values that do not fit in 4 bytes go to a data area
// after all IFDs; sub-IFD pointers are patched once the IFD offsets are known.
struct TiffWriter
{
    // The value holds little-endian bytes, while count is in units of the type: two shorts have
    // count 2 and 4 bytes.
    struct Entry
    {
        uint16_t tag, type;
        uint32_t count;
        QByteArray value;
        int subIfd = -1; // LONG pointing at that IFD
    };
    // The index is the IFD number used by pointer(). The list must be sized before entries are
    // added, as the adders do not grow it.
    std::vector<std::vector<Entry>> ifds;

    static QByteArray le16(uint16_t v)
    {
        const char b[2] = {char(v & 0xff), char(v >> 8)};
        return QByteArray(b, 2);
    }
    static QByteArray le32(uint32_t v) { return le16(uint16_t(v & 0xffff)) + le16(uint16_t(v >> 16)); }

    void ascii(int ifd, uint16_t tag, const QString &text)
    {
        // The terminating NUL is part of the value and of its count, as TIFF requires.
        QByteArray v = text.toLatin1() + '\0';
        ifds[ifd].push_back({tag, 2, uint32_t(v.size()), v});
    }
    void shorts(int ifd, uint16_t tag, const std::vector<uint16_t> &values)
    {
        QByteArray v;
        for (auto s : values)
            v += le16(s);
        ifds[ifd].push_back({tag, 3, uint32_t(values.size()), v});
    }
    void longs(int ifd, uint16_t tag, const std::vector<uint32_t> &values)
    {
        QByteArray v;
        for (auto s : values)
            v += le32(s);
        ifds[ifd].push_back({tag, 4, uint32_t(values.size()), v});
    }
    void bytes(int ifd, uint16_t tag, uint16_t type, const QByteArray &v)
    {
        ifds[ifd].push_back({tag, type, uint32_t(v.size()), v});
    }
    void rational(int ifd, uint16_t tag, uint32_t n, uint32_t d)
    {
        ifds[ifd].push_back({tag, 5, 1, le32(n) + le32(d)});
    }
    // The four zero bytes are a placeholder that write() replaces with the target's offset.
    void pointer(int ifd, uint16_t tag, int target) { ifds[ifd].push_back({tag, 4, 1, le32(0), target}); }
    // A maker note is an IFD stored as the UNDEFINED value of its tag: written in the data area.
    int makerNoteIfd = -1;

    QByteArray write(const QByteArray &strip = {}, uint16_t stripOffsetTag = 0)
    {
        // Layout: header, IFDs one after another, then the data area, then the strip.
        std::vector<uint32_t> ifdOffsets;
        uint32_t at = 8;
        for (auto &ifd : ifds) {
            // TIFF wants tags in ascending order, so callers may add them in any order. Sorting
            // comes first because valueOffsets below is keyed by position in the sorted list.
            std::sort(ifd.begin(), ifd.end(), [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
            ifdOffsets.push_back(at);
            // Entry count, 12 bytes per entry, next-IFD offset: three entries at offset 8 take 42
            // bytes, so the next IFD starts at 50.
            at += 2 + 12 * uint32_t(ifd.size()) + 4;
        }
        QByteArray data;
        const uint32_t dataStart = at;
        std::map<std::pair<int, size_t>, uint32_t> valueOffsets;
        for (size_t i = 0; i < ifds.size(); ++i)
            for (size_t e = 0; e < ifds[i].size(); ++e)
                if (ifds[i][e].value.size() > 4) {
                    valueOffsets[{int(i), e}] = dataStart + uint32_t(data.size());
                    data += ifds[i][e].value;
                    // Padding keeps each following value, and the strip, at an even offset.
                    if (data.size() % 2)
                        data += '\0';
                }
        const uint32_t stripStart = dataStart + uint32_t(data.size());
        QByteArray out = QByteArray("II") + le16(42) + le32(8);
        for (size_t i = 0; i < ifds.size(); ++i) {
            out += le16(uint16_t(ifds[i].size()));
            for (size_t e = 0; e < ifds[i].size(); ++e) {
                Entry entry = ifds[i][e];
                if (entry.subIfd >= 0)
                    entry.value = le32(ifdOffsets[size_t(entry.subIfd)]);
                if (entry.tag == stripOffsetTag && stripOffsetTag)
                    entry.value = le32(stripStart);
                out += le16(entry.tag) + le16(entry.type) + le32(entry.count);
                if (entry.value.size() > 4)
                    out += le32(valueOffsets[{int(i), e}]);
                else
                    out += entry.value + QByteArray(4 - entry.value.size(), '\0');
            }
            // No IFD links to a next one; those after the first are reached through pointer
            // entries.
            out += le32(0);
        }
        return out + data + strip;
    }
};

} // namespace

QByteArray tiffExif(const ExifSpec &spec)
{
    TiffWriter w;
    w.ifds.resize(spec.canonTemperature ? 3 : 2);
    w.ascii(0, 0x010F, spec.make);
    w.ascii(0, 0x0110, spec.model);
    w.pointer(0, 0x8769, 1);
    w.rational(1, 0x829A, 1, 30);
    w.shorts(1, 0x8827, {800});
    QByteArray strip;
    if (spec.dng) {
        w.longs(0, 0x00FE, {0});
        w.longs(0, 0x0100, {uint32_t(spec.width)});
        w.longs(0, 0x0101, {uint32_t(spec.height)});
        w.shorts(0, 0x0102, {16});
        w.shorts(0, 0x0103, {1});
        w.shorts(0, 0x0106, {32803});
        w.longs(0, 0x0111, {0}); // strip offset, patched
        w.shorts(0, 0x0115, {1});
        w.longs(0, 0x0116, {uint32_t(spec.height)});
        // Two bytes per sample: a 4 by 2 frame declares 16 bytes, so spec.cfa must hold width
        // times height samples.
        w.longs(0, 0x0117, {uint32_t(spec.width * spec.height * 2)});
        w.shorts(0, 0x011C, {1});
        w.shorts(0, 0x828D, {2, 2});
        // The explicit length keeps the zero bytes, at which a plain C string would end.
        w.bytes(0, 0x828E, 1, QByteArray("\x00\x01\x01\x02", 4));
        w.bytes(0, 0xC612, 1, QByteArray("\x01\x04\x00\x00", 4));
        w.ascii(0, 0xC614, spec.model);
        w.shorts(0, 0xC61D, {65535}); // white level
        for (uint16_t s : spec.cfa)
            strip += TiffWriter::le16(s);
    }
    QByteArray tiff;
    if (spec.canonTemperature) {
        // Shot information: 13 signed shorts, index 12 the temperature + 128.
        std::vector<uint16_t> shot(13, 0);
        shot[0] = 26;
        // The offset keeps temperatures below zero positive: -5 is stored as 123, 21 as 149.
        shot[12] = uint16_t(*spec.canonTemperature + 128);
        w.shorts(2, 0x0004, shot);
        // The maker note IFD is written among the IFDs; the MakerNote tag points at it with
        // its byte length as count.
        w.ifds[1].push_back({0x927C, 7, uint32_t(2 + 12 + 4 + 26), {}, 2});
    }
    tiff = w.write(strip, spec.dng ? 0x0111 : 0);
    return kept(tiff, spec.dng ? "dng" : "tif");
}

QByteArray jpegWithExif(const QByteArray &tiff, int width, int height)
{
    QImage picture(width, height, QImage::Format_RGB888);
    picture.fill(QColor(40, 80, 120));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.write(picture);
    const QByteArray segment = QByteArray("Exif\0\0", 6) + tiff;
    // The length counts its own two bytes but not the marker: a 200-byte TIFF gives 208. It has to
    // fit in 16 bits, which limits the TIFF to 65527 bytes.
    const int length = int(segment.size()) + 2;
    QByteArray app1 = QByteArray("\xff\xe1") + char(length >> 8) + char(length & 0xff) + segment;
    // The segment goes directly after the two-byte start marker, ahead of the segments the JPEG
    // writer produced.
    return kept(jpeg.left(2) + app1 + jpeg.mid(2), "jpg");
}

} // namespace fixtures
