#include "modules/agents/solver/InputFrame.h"

#include "image/BitmapImageRep.h"
#include "image/FITSImageRep.h"
#include "image/Image.h"
#include "image/ImageOptions.h"
#include "image/Samples.h"
#include "modules/agents/analysis/StarField.h"

#include <QFile>

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace velnor::solver {

namespace {

// Closes a FITS file being written (when it was opened); the error, after `what`, of the first
// failure of the writes (`status`) or the close, else empty.
QString closeWrittenFits(fitsfile *file, int status, const QString &what)
{
    int closeStatus = 0;
    if (file)
        fits_close_file(file, &closeStatus);
    if (!status && !closeStatus)
        return {};
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status ? status : closeStatus, text);
    return what + QStringLiteral(": ") + QString::fromLatin1(text);
}

bool frameIsFits(const QByteArray &data)
{
    return data.startsWith("SIMPLE  =");
}

// A hot pixel, which the star finder can take for a star when it is faint: its light stands in
// one pixel, its four neighbours at the background. A star spreads into them, even undersampled
// (a Gaussian of FWHM 1.2 px puts 14 % of its peak in each, more once integrated over pixels).
bool isLonePixel(const velnor::agents::RawFrameView &frame, const velnor::agents::DetectedStar &star)
{
    constexpr double kNeighbourShare = 0.1;
    const int cx = int(std::floor(star.x)), cy = int(std::floor(star.y));
    if (cx < 2 || cy < 2 || cx > frame.width - 3 || cy > frame.height - 3)
        return false;
    float rows[5][5];
    for (int j = 0; j < 5; ++j)
        frame.load(cy - 2 + j, cx - 2, 5, rows[j]);
    int px = 2, py = 2; // the brightest pixel next to the centroid
    for (int j = 1; j <= 3; ++j)
        for (int i = 1; i <= 3; ++i)
            if (rows[j][i] > rows[py][px]) {
                px = i;
                py = j;
            }
    const double peak = rows[py][px] - star.background;
    const double neighbours =
            (rows[py - 1][px] + rows[py + 1][px] + rows[py][px - 1] + rows[py][px + 1]) / 4.0 - star.background;
    return peak > 0 && neighbours < kNeighbourShare * peak;
}

// The stars a solver could use in the frame: those the agents' star finder accepts, less lone hot
// pixels, and those it turns down only for a neighbour (blended) or leaves unmeasured in a crowded
// field (beyond its 500). Its other rejections are left out: on a frame under clouds they are hot
// pixels, cosmic rays and noise (saturated, too narrow, of low SNR, not measurable); a clear frame
// has dozens of measurable stars besides its saturated ones. None when the frame cannot be
// searched.
std::optional<int> starCount(const BitmapImageRep &rep)
{
    QString error;
    const std::optional<velnor::agents::RawFrameView> frame = velnor::agents::rawFrameOf(rep, error);
    if (!frame)
        return std::nullopt;
    const velnor::agents::StarField field = velnor::agents::findStars(rep);
    if (!field.error.isEmpty())
        return std::nullopt;
    int count = field.unmeasured;
    for (const velnor::agents::DetectedStar &star : field.stars)
        count += isLonePixel(*frame, star) ? 0 : 1;
    for (const velnor::agents::DetectedStar &star : field.rejected)
        if (star.rejection == velnor::agents::StarRejection::Blended)
            ++count;
    return count;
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
    return closeWrittenFits(file, status, QStringLiteral("cannot write the frame"));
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
        QString reason = fitsTruncation(image.data(), kMaxFrameBytes);
        if (reason.isEmpty())
            reason = image.decodeError();
        if (reason.isEmpty())
            reason = QStringLiteral("no pixels");
        prepared.error = QStringLiteral("Not an image: %1").arg(reason);
        return prepared;
    }
    prepared.width = image.width();
    prepared.height = image.height();
    prepared.stars = starCount(*rep);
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
    return closeWrittenFits(file, status, QStringLiteral("Cannot write the star list"));
}

} // namespace velnor::solver
