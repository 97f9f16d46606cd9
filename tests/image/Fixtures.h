#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

// Small image files made in the tests, seeded, a few kilobytes each.
namespace fixtures {

// A FITS file written by CFITSIO into memory. `value(x, y, plane)` gives each sample as stored
// (before BSCALE/BZERO). Cards are extra header cards written as they are. `compression` is a
// CFITSIO compression type (RICE_1, GZIP_1, HCOMPRESS_1...): the image is then written
// tile-compressed, one row a tile, after an empty primary unit; floats are quantized as CFITSIO
// does by default, except with GZIP, which keeps them exact. Tables: a BINTABLE (or an ASCII
// TABLE) with the given columns and rows of cells as text.
struct FitsImage
{
    int bitpix = 16;
    long width = 8, height = 6, planes = 0; // planes 0: NAXIS 2
    double bzero = 0, bscale = 1;
    bool writeScaling = false;
    std::function<double(long x, long y, long plane)> value = [](long x, long y, long) {
        return double(x + 10 * y);
    };
    std::vector<std::pair<QString, QString>> stringCards;
    int compression = 0;
};
struct FitsTable
{
    QString extname;
    QStringList columns; // names
    // Cells as text: strings as they are, numbers as decimal text (the elements of a vector cell
    // apart by blanks), logicals "T" or "F", bits as "0" and "1".
    std::vector<QStringList> rows;
    QStringList forms = {}; // TFORMn of each column, "16A" where none is given
    // More header cards, as "KEY = value" (CFITSIO's template syntax), written before the rows:
    // TDISPn, TNULLn and the like.
    QStringList cards = {};
    bool ascii = false;
};
QByteArray fits(const FitsImage &image, const std::vector<FitsTable> &tables = {}, bool emptyPrimary = false);

QByteArray raw(const char signature[4], uint32_t width, uint32_t height, const QByteArray &pixels,
               const QByteArray &metadata = {});

// An XISF file with one Image element; `samples` are the attachment's bytes.
QByteArray xisf(const QString &imageAttributes, const QByteArray &samples, const QString &extraXml = {});
QByteArray xisfRaw(const QByteArray &header, const QByteArray &samples, qint64 offset);

QByteArray gzip(const QByteArray &bytes);

// When VELNOR_FIXTURE_DIR names a folder, every fixture made above is also written there (named
// by its digest), so that the fuzz targets can start from what the tests decode
// (scripts/fuzz.sh).
QByteArray kept(const QByteArray &bytes, const char *extension);

// Samples as bytes.
QByteArray u16le(const std::vector<uint16_t> &v);
template<class T>
QByteArray bytesOf(const std::vector<T> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size() * sizeof(T)));
}

} // namespace fixtures

namespace fixtures {

// EXIF as a little-endian TIFF structure: IFD0 with Make and Model, an Exif IFD with the
// exposure time, and, when `canonTemperature` is given, a Canon maker note whose shot
// information holds it (stored + 128). `image` adds the tags and strip of a tiny 16-bit CFA
// DNG (RGGB) of width x height samples, so that LibRaw can develop it.
struct ExifSpec
{
    QString make = QStringLiteral("Canon");
    QString model = QStringLiteral("Canon EOS 600D");
    std::optional<int> canonTemperature;
    bool dng = false;
    int width = 32, height = 32; // LibRaw needs at least 22 x 22
    std::vector<uint16_t> cfa;   // width x height samples when dng
};
QByteArray tiffExif(const ExifSpec &spec);

// A JPEG (written by Qt) with the EXIF block inserted as its APP1 segment.
QByteArray jpegWithExif(const QByteArray &tiff, int width = 16, int height = 12);

} // namespace fixtures
