#include "Fixtures.h"

#include <fitsio.h>
#include <zlib.h>

#include <QStringList>

#include <cstdlib>
#include <stdexcept>

namespace fixtures {

namespace {

void check(int status)
{
    if (status) {
        char text[FLEN_STATUS] = {};
        fits_get_errstatus(status, text);
        throw std::runtime_error(text);
    }
}

} // namespace

QByteArray fits(const FitsImage &image, const std::vector<FitsTable> &tables, bool emptyPrimary)
{
    size_t size = 2880;
    void *memory = std::malloc(size);
    fitsfile *f = nullptr;
    int status = 0;
    fits_create_memfile(&f, &memory, &size, 2880, std::realloc, &status);
    check(status);
    if (emptyPrimary) {
        fits_create_img(f, BYTE_IMG, 0, nullptr, &status);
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
    std::vector<double> values;
    for (long p = 0; p < planes; ++p)
        for (long y = 0; y < image.height; ++y)
            for (long x = 0; x < image.width; ++x)
                values.push_back(image.value(x, y, p));
    fits_write_img(f, TDOUBLE, 1, LONGLONG(values.size()), values.data(), &status);
    check(status);
    for (const FitsTable &t : tables) {
        std::vector<QByteArray> names, forms;
        std::vector<char *> namePtrs, formPtrs;
        for (const QString &c : t.columns) {
            names.push_back(c.toLatin1());
            forms.push_back("16A");
        }
        for (size_t i = 0; i < names.size(); ++i) {
            namePtrs.push_back(names[i].data());
            formPtrs.push_back(forms[i].data());
        }
        QByteArray ext = t.extname.toLatin1();
        fits_create_tbl(f, BINARY_TBL, LONGLONG(t.rows.size()), int(names.size()), namePtrs.data(),
                        formPtrs.data(), nullptr, ext.isEmpty() ? nullptr : ext.data(), &status);
        check(status);
        for (size_t r = 0; r < t.rows.size(); ++r)
            for (int c = 0; c < t.rows[r].size(); ++c) {
                QByteArray cell = t.rows[r][c].toLatin1();
                char *p = cell.data();
                fits_write_col(f, TSTRING, c + 1, LONGLONG(r + 1), 1, 1, &p, &status);
                check(status);
            }
    }
    fits_flush_file(f, &status);
    check(status);
    // The file's length is the HDUs written so far.
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    fits_get_hduaddrll(f, &headStart, &dataStart, &dataEnd, &status);
    check(status);
    QByteArray out(static_cast<const char *>(memory), qsizetype(dataEnd));
    fits_close_file(f, &status);
    std::free(memory);
    return out;
}

QByteArray raw(const char signature[4], uint32_t width, uint32_t height, const QByteArray &pixels,
               const QByteArray &metadata)
{
    QByteArray out(signature, 4);
    for (uint32_t v : {width, height})
        for (int i = 0; i < 4; ++i)
            out.append(char((v >> (8 * i)) & 0xff));
    return out + pixels + metadata;
}

QByteArray xisfRaw(const QByteArray &header, const QByteArray &samples, qint64 offset)
{
    QByteArray out("XISF0100");
    const uint32_t length = uint32_t(header.size());
    for (int i = 0; i < 4; ++i)
        out.append(char((length >> (8 * i)) & 0xff));
    out.append(QByteArray(4, '\0'));
    out.append(header);
    if (out.size() < offset)
        out.append(QByteArray(offset - out.size(), '\0'));
    out.append(samples);
    return out;
}

QByteArray xisf(const QString &imageAttributes, const QByteArray &samples, const QString &extraXml)
{
    // The attachment sits at a fixed, generous offset after the header.
    const qint64 offset = 4096;
    const QString xml = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\">"
        "<Image %1 location=\"attachment:%2:%3\">%4</Image></xisf>")
        .arg(imageAttributes).arg(offset).arg(samples.size()).arg(extraXml);
    return xisfRaw(xml.toUtf8(), samples, offset);
}

QByteArray gzip(const QByteArray &bytes)
{
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&s, uLong(bytes.size()))) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    s.avail_in = uInt(bytes.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    out.truncate(qsizetype(s.total_out));
    deflateEnd(&s);
    return out;
}

QByteArray u16le(const std::vector<uint16_t> &v)
{
    return bytesOf(v);
}

} // namespace fixtures
