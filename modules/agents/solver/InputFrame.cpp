#include "modules/agents/solver/InputFrame.h"

#include "image/BitmapImageRep.h"
#include "image/Image.h"
#include "image/ImageOptions.h"
#include "image/Samples.h"

#include <QFile>

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velnor::solver {

namespace {

bool frameIsFits(const QByteArray &data)
{
    return data.startsWith("SIMPLE  =");
}

// The bitmap as 16-bit luminance rows, top row first (FITS row 1, as the image core reads FITS).
QString writeLuminanceFits(const BitmapImageRep &rep, const QString &fitsPath)
{
    const qint64 width = rep.pixelsWide(), height = rep.pixelsHigh();
    const int samples = rep.samplesPerPixel();
    const int bits = rep.bitsPerSample();
    if (!rep.bitmapData() || width <= 0 || height <= 0 || samples <= 0 || (bits != 8 && bits != 16))
        return QStringLiteral("unsupported sample layout");
    // Grey + alpha, RGB, alpha + RGB (alpha first): the colour samples only.
    int first = 0, colours = samples;
    if (samples == 2)
        colours = 1;
    else if (samples == 4) {
        colours = 3;
        first = rep.alphaFirst() ? 1 : 0;
    }
    fitsfile *file = nullptr;
    int status = 0;
    const QByteArray path = QFile::encodeName(fitsPath);
    fits_create_file(&file, path.constData(), &status);
    long axes[2] = {long(width), long(height)};
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    std::vector<unsigned short> fitsRow(static_cast<size_t>(width));
    const uint8_t *data = rep.bitmapData();
    const qint64 stride = rep.bytesPerRow();
    for (qint64 y = 0; y < height && status == 0; ++y) {
        const uint8_t *line = data + y * stride;
        for (qint64 x = 0; x < width; ++x) {
            unsigned sum = 0;
            for (int c = 0; c < colours; ++c) {
                const qint64 index = x * samples + first + c;
                sum += bits == 16 ? loadSample16(line + 2 * index) : unsigned(line[index]) * 257u;
            }
            fitsRow[size_t(x)] = static_cast<unsigned short>(sum / unsigned(colours));
        }
        fits_write_img(file, TUSHORT, y * width + 1, width, fitsRow.data(), &status);
    }
    int closeStatus = 0;
    if (file)
        fits_close_file(file, &closeStatus);
    if (status || closeStatus) {
        char text[FLEN_STATUS] = {};
        fits_get_errstatus(status ? status : closeStatus, text);
        return QStringLiteral("cannot write the frame: %1").arg(QString::fromLatin1(text));
    }
    return {};
}

// ROWORDER of the first HDU holding an image of a FITS file.
bool rowOrderIsTopDown(const QString &fitsPath)
{
    fitsfile *file = nullptr;
    int status = 0;
    const QByteArray path = QFile::encodeName(fitsPath);
    if (fits_open_image(&file, path.constData(), READONLY, &status))
        return false;
    char value[FLEN_VALUE] = {};
    fits_read_key_str(file, "ROWORDER", value, nullptr, &status);
    const bool topDown = status == 0 && QByteArray(value).trimmed().toUpper() == "TOP-DOWN";
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    return topDown;
}

} // namespace

PreparedFrame writeSolverInput(const QByteArray &bytes, const QString &format, const QString &fitsPath)
{
    PreparedFrame prepared;
    if (bytes.isEmpty()) {
        prepared.error = QStringLiteral("Not an image: no data");
        return prepared;
    }
    ImageOptions options;
    Image image(bytes, format, options);
    auto rep = image.originalImageRep();
    if (!rep || !rep->bitmapData() || image.width() <= 0 || image.height() <= 0) {
        QString reason = image.decodeError();
        if (reason.isEmpty())
            reason = QStringLiteral("no pixels");
        prepared.error = QStringLiteral("Not an image: %1").arg(reason);
        return prepared;
    }
    prepared.width = image.width();
    prepared.height = image.height();
    // A grey FITS goes to the solver as it came (inflated when it came compressed).
    const QByteArray &data = image.data();
    if (frameIsFits(data) && !image.isColour() && rep->samplesPerPixel() == 1) {
        if (data.size() > kMaxFrameBytes) {
            prepared.error = QStringLiteral("Not an image: larger than %1 bytes").arg(kMaxFrameBytes);
            return prepared;
        }
        QFile out(fitsPath);
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly) || out.write(data) != data.size()) {
            prepared.error = QStringLiteral("Cannot write the frame: %1").arg(out.errorString());
            return prepared;
        }
        out.close();
        prepared.topDown = rowOrderIsTopDown(fitsPath);
        return prepared;
    }
    prepared.converted = true;
    prepared.topDown = true;
    if (QString error = writeLuminanceFits(*rep, fitsPath); !error.isEmpty())
        prepared.error =
                error.startsWith(QLatin1String("cannot")) ? error : QStringLiteral("Not an image: %1").arg(error);
    return prepared;
}

QString writeStarList(const std::vector<ListedStar> &stars, const QString &path)
{
    std::vector<ListedStar> sorted;
    sorted.reserve(stars.size());
    for (const ListedStar &star : stars)
        if (std::isfinite(star.x) && std::isfinite(star.y) && std::isfinite(star.flux))
            sorted.push_back(star);
    if (sorted.empty())
        return QStringLiteral("No usable stars in the star list");
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ListedStar &a, const ListedStar &b) { return a.flux > b.flux; });
    std::vector<double> xs, ys, fluxes;
    for (const ListedStar &star : sorted) {
        xs.push_back(star.x);
        ys.push_back(star.y);
        fluxes.push_back(star.flux);
    }
    fitsfile *file = nullptr;
    int status = 0;
    const QByteArray name = QFile::encodeName(path);
    char *types[] = {const_cast<char *>("X"), const_cast<char *>("Y"), const_cast<char *>("FLUX")};
    char *forms[] = {const_cast<char *>("1D"), const_cast<char *>("1D"), const_cast<char *>("1D")};
    fits_create_file(&file, name.constData(), &status);
    fits_create_tbl(file, BINARY_TBL, 0, 3, types, forms, nullptr, nullptr, &status);
    const auto rows = LONGLONG(sorted.size());
    fits_write_col(file, TDOUBLE, 1, 1, 1, rows, xs.data(), &status);
    fits_write_col(file, TDOUBLE, 2, 1, 1, rows, ys.data(), &status);
    fits_write_col(file, TDOUBLE, 3, 1, 1, rows, fluxes.data(), &status);
    int closeStatus = 0;
    if (file)
        fits_close_file(file, &closeStatus);
    if (status || closeStatus) {
        char text[FLEN_STATUS] = {};
        fits_get_errstatus(status ? status : closeStatus, text);
        return QStringLiteral("Cannot write the star list: %1").arg(QString::fromLatin1(text));
    }
    return {};
}

} // namespace velnor::solver
