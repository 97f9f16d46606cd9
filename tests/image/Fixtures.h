#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

// Small image files made in the tests, seeded, a few kilobytes each.
namespace fixtures {

// A FITS file written by CFITSIO into memory. `value(x, y, plane)` gives each sample as stored
// (before BSCALE/BZERO). Cards are extra header cards written as they are. Tables: a BINTABLE
// with the given column names and rows of text-like cells.
struct FitsImage
{
    int bitpix = 16;
    long width = 8, height = 6, planes = 0; // planes 0: NAXIS 2
    double bzero = 0, bscale = 1;
    bool writeScaling = false;
    std::function<double(long x, long y, long plane)> value = [](long x, long y, long) { return double(x + 10 * y); };
    std::vector<std::pair<QString, QString>> stringCards;
};
struct FitsTable
{
    QString extname;
    QStringList columns;          // written as 16A text columns
    std::vector<QStringList> rows;
};
QByteArray fits(const FitsImage &image, const std::vector<FitsTable> &tables = {},
                bool emptyPrimary = false);

QByteArray raw(const char signature[4], uint32_t width, uint32_t height, const QByteArray &pixels,
               const QByteArray &metadata = {});

// An XISF file with one Image element; `samples` are the attachment's bytes.
QByteArray xisf(const QString &imageAttributes, const QByteArray &samples, const QString &extraXml = {});
QByteArray xisfRaw(const QByteArray &header, const QByteArray &samples, qint64 offset);

QByteArray gzip(const QByteArray &bytes);

// Samples as bytes.
QByteArray u16le(const std::vector<uint16_t> &v);
template <class T>
QByteArray bytesOf(const std::vector<T> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size() * sizeof(T)));
}

} // namespace fixtures
