/*
 * Turns the bytes of one image into samples, header rows and child images, and derives statistics,
 * a stretched 8-bit picture and star measurements from them. The constructor settles the samples;
 * afterwards only the settings, the statistics and the kept picture change, under m_mutex. Setters
 * drop the kept picture, and setting the debayer code also makes the statistics stale.
 * displayImage() therefore brings the statistics up to date first and converts the samples second.
 * That update can move the stretch points, so callers set their points after the statistics and
 * before asking for the picture.
 */
#include "image/Image.h"

#include "image/Bahtinov.h"
#include "image/CameraRaw.h"
#include "image/DisplayConversion.h"
#include "image/Exif.h"
#include "image/FITSImageRep.h"
#include "image/GpuStretch.h"
#include "image/Gzip.h"
#include "image/Parallel.h"
#include "image/QtImageDecoder.h"
#include "image/RawImageRep.h"
#include "image/Samples.h"
#include "image/Statistics.h"
#include "image/XISFImageRep.h"

#include <velnor.h>

#include <QPainter>
#include <QTransform>

#include <cmath>
#include <limits>
#include <new>
#include <numbers>

namespace {

// The Bayer codes by the value text of a header row: FITS and RAW quote it, XISF does not.
// FITS strings are padded to 8 characters inside the quotes ('RGGB    ', as CFITSIO and INDI
// write them) and trailing blanks there carry no meaning, so they are dropped first.
std::optional<int> bayerCode(QString value, bool quoted)
{
    // 'RGGB    ' loses its closing quote, then the four blanks, and gets the quote back as 'RGGB'.
    // The size check leaves a lone quote alone.
    if (quoted && value.size() >= 2 && value.endsWith(u'\'')) {
        value.chop(1);
        while (value.endsWith(u' '))
            value.chop(1);
        value.append(u'\'');
    }
    static const std::pair<const char *, int> patterns[] = {
            {"RGGB", BayerRGGB}, {"GBRG", BayerGBRG}, {"GRBG", BayerGRBG}, {"BGGR", BayerBGGR}};
    for (const auto &[name, code] : patterns) {
        const QString text = quoted ? QStringLiteral("'%1'").arg(QLatin1String(name)) : QLatin1String(name);
        if (value == text)
            return code;
    }
    return std::nullopt;
}

// Image positions from the viewer may be anything a pointer gives; only finite values well
// inside the integer range reach a conversion.
bool usablePosition(double v)
{
    // Below 1e15 a double holds whole numbers exactly and fits a qint64, so the row and column
    // arithmetic in pixelValue() loses nothing.
    return std::isfinite(v) && std::abs(v) < 1e15;
}

} // namespace

Image::Image(const QByteArray &bytes, const QString &format, const ImageOptions &options)
    : m_options(options)
    , m_statistics(std::make_shared<ImageStatistics>())
{
    // Must be in place before decode(), which picks the camera raw route by it and passes it on to
    // Qt.
    m_format = format.toLower();
    m_data = bytes;
    if (isGzip(bytes)) {
        // A stream that does not inflate is kept and decoded as it is.
        if (Inflated inflated = inflateGzip(bytes))
            m_data = std::move(inflated.bytes);
    }
    decode(m_data);
    // Comes after decode(), since the statistics depend on the samples and on the debayer code
    // found in the header. With the option off, the first histogram() or displayImage() computes
    // them.
    if (m_options.statistics)
        computeStatistics();
}

// Makes a child image from a unit the parent has already parsed. Its data() is the parent's whole
// file, not the unit's part, and its debayer code starts as BayerNone, because only decode() looks
// for a pattern.
Image::Image(const Image &parent, const std::shared_ptr<const FITSImageRep> &unit, Child)
    : m_options(parent.m_options)
    , m_statistics(std::make_shared<ImageStatistics>())
{
    m_data = parent.m_data;
    m_format = parent.m_format;
    adoptUnit(unit);
    if (m_options.statistics)
        computeStatistics();
}

// Makes the result of stacked(): the source's description and settings over other samples, with
// the count one higher. The display picture is left out because it shows the old samples; child
// images are shared with the source.
Image::Image(const Image &source, std::shared_ptr<const BitmapImageRep> samples)
    : m_options(source.m_options)
{
    m_data = source.m_data;
    m_format = source.m_format;
    m_decodeError = source.m_decodeError;
    m_hasBayerpat = source.m_hasBayerpat;
    m_metadata = source.m_metadata;
    m_properties = source.m_properties;
    m_extensions = source.m_extensions;
    m_name = source.m_name;
    m_index = source.m_index;
    m_tabledata = source.m_tabledata;
    m_stackCount = source.m_stackCount + 1;
    m_width = source.m_width;
    m_height = source.m_height;
    m_bitsPerPixel = source.m_bitsPerPixel;
    m_rep = std::move(samples);
    // The fields copied above are fixed once the source is built. Those below can be changed by
    // setters on other threads, so they are taken under the source's lock as one consistent set.
    std::lock_guard lock(source.m_mutex);
    m_debayer = source.m_debayer;
    m_awb = source.m_awb;
    m_blackPoint = source.m_blackPoint;
    m_whitePoint = source.m_whitePoint;
    m_redCoef = source.m_redCoef;
    m_blueCoef = source.m_blueCoef;
    m_statistics = source.m_statistics;
    // Taking over the flag keeps displayImage() from computing again, which would reset the
    // stretch points just copied. The figures remain those of the source until they are made
    // stale.
    m_statisticsValid = source.m_statisticsValid;
}

Image::~Image() = default;

void Image::adopt(std::shared_ptr<const BitmapImageRep> rep)
{
    // The sizes are read before rep is moved from below. Without pixel data they go back to 0, so
    // that a size() of 0 goes together with a null m_rep.
    m_width = rep->pixelsWide();
    m_height = rep->pixelsHigh();
    m_bitsPerPixel = rep->bitsPerPixel();
    m_rep = rep->bitmapData() ? std::move(rep) : nullptr;
    if (!m_rep)
        m_width = m_height = 0;
}

void Image::adoptUnit(const std::shared_ptr<const FITSImageRep> &unit)
{
    m_name = unit->name();
    m_index = unit->hud();
    m_metadata = unit->metadata();
    m_tabledata = unit->tabledata();
    if (unit->bufferSize() > 0) {
        adopt(unit);
    } else {
        // computeStatistics() carries the earlier figures over when there are no samples, so the
        // zero white point set here survives it.
        auto noPixels = std::make_shared<ImageStatistics>();
        noPixels->autoWhitePoint = 0;
        m_statistics = noPixels;
    }
}

void Image::decode(const QByteArray &bytes)
{
    // The own formats by their signatures, in the order RAW, FITS, XISF: the first that
    // accepts the bytes decides, and its failure makes the bytes undecodable.
    if (RawImageRep::canInitWithData(bytes)) {
        auto decoded = RawImageRep::initWithData(bytes);
        if (!decoded) {
            m_decodeError = decoded.error;
            return;
        }
        m_metadata = decoded.rep->metadata();
        adopt(decoded.rep);
        detectBayer(QStringLiteral("BAYERPAT"), true);
        return;
    }
    if (FITSImageRep::canInitWithData(bytes)) {
        auto decoded = FITSImageRep::initWithData(bytes);
        if (!decoded) {
            m_decodeError = decoded.error;
            return;
        }
        const auto &fits = decoded.rep;
        adoptUnit(fits);
        detectBayer(QStringLiteral("BAYERPAT"), true);
        // Runs inside the parent's constructor, and each child computes its own statistics there
        // when the option is on, so a file with many units costs that much more to open.
        for (const auto &unit : fits->extensions())
            m_extensions.push_back(std::shared_ptr<Image>(new Image(*this, unit, Child{})));
        return;
    }
    if (XISFImageRep::canInitWithData(bytes)) {
        auto decoded = XISFImageRep::initWithData(bytes);
        if (!decoded) {
            m_decodeError = decoded.error;
            return;
        }
        m_metadata = decoded.rep->metadata();
        adopt(decoded.rep);
        detectBayer(QStringLiteral("ColorFilterArray"), false);
        return;
    }
    // Here the format name decides, not the bytes. A failure is not final: its reason is kept
    // while Qt gets a try below.
    if (isCameraRawFormat(m_format)) {
        CameraRawResult raw = decodeCameraRaw(bytes);
        if (raw.rep) {
            // Maker notes LibRaw does not hand out are read from the file's own EXIF blocks.
            m_properties = readExifProperties(bytes);
            // Where both sources have a key, the EXIF reading stays and the decoder's value only
            // fills gaps.
            for (auto it = raw.properties.cbegin(); it != raw.properties.cend(); ++it)
                if (!m_properties.contains(it.key()))
                    m_properties.insert(it.key(), it.value());
            adopt(raw.rep);
            return;
        }
        m_decodeError = raw.error;
    }
    QtDecoded decoded = decodeWithQt(bytes, m_format);
    if (!decoded.rep) {
        // A camera raw that Qt cannot read either reports the raw decoder's reason, which came
        // first.
        if (m_decodeError.isEmpty())
            m_decodeError = decoded.error;
        return;
    }
    // Removes the reason a failed raw decode may have left, so an image with pixels from Qt
    // carries no error.
    m_decodeError.clear();
    m_properties = readExifProperties(bytes);
    adopt(decoded.rep);
}

void Image::detectBayer(const QString &key, bool quoted)
{
    // With autoDebayer off the header is not searched, so hasBayerpat() stays false even if a row
    // names a pattern.
    if (!m_options.autoDebayer || !m_metadata || m_metadata->isEmpty())
        return;
    for (const QStringList &row : *m_metadata) {
        if (row.size() < 2 || row[0] != key)
            continue;
        // The first row with the key decides. An unknown pattern there ends the search with the
        // debayer code unchanged, even if a later row has a known one.
        if (auto code = bayerCode(row[1], quoted)) {
            m_debayer = *code;
            m_hasBayerpat = true;
        }
        return;
    }
}

// Takes the debayer code and the earlier figures under the lock, computes without it and publishes
// under it again, so readers on other threads wait only for short copies. Returns at once while
// the figures are valid.
void Image::computeStatistics()
{
    int debayer;
    std::shared_ptr<const ImageStatistics> previous;
    {
        std::lock_guard lock(m_mutex);
        if (m_statisticsValid)
            return;
        debayer = m_debayer;
        previous = m_statistics;
    }
    // The free function of the same name does the work, hence the leading colons. Without samples
    // the earlier figures are copied as they are.
    auto computed = std::make_shared<ImageStatistics>(
            m_rep ? ::computeStatistics(*m_rep, debayer, m_options.histogramSample, *previous) : *previous);
    std::lock_guard lock(m_mutex);
    if (m_debayer != debayer)
        return; // the pattern changed meanwhile: the next request computes again
    // A null histogram means there are no usable figures, and the points stay as set. Otherwise
    // black and white both go to the top, 65535 or 255, and the picture made with the earlier
    // points is dropped.
    if (!computed->histogram.isNull()) {
        // Every user of the display picture sets its points after the statistics.
        const qint64 top = m_rep && m_rep->bitsPerSample() == 16 ? 65535 : 255;
        m_blackPoint = m_whitePoint = top;
        m_display = QImage();
    }
    m_statistics = std::move(computed);
    m_statisticsValid = true;
}

ImageStatistics Image::statistics() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock. Code that needs several figures of the same computation
    // should call this once, since separate calls of min() and max() may fall on either side of a
    // new one.
    return *m_statistics;
}

QImage Image::histogram()
{
    computeStatistics();
    std::lock_guard lock(m_mutex);
    return m_statistics->histogram;
}

void Image::clearHistogram()
{
    std::lock_guard lock(m_mutex);
    // Only the flag is cleared: statistics() keeps returning the earlier figures until histogram()
    // or displayImage() computes again.
    m_statisticsValid = false;
}

int Image::debayer() const
{
    std::lock_guard lock(m_mutex);
    return m_debayer;
}

// Setting the code already in use also drops the picture and the statistics. The next computation
// resets the stretch points, so call histogram() after this and set the points after that; points
// set in between are overwritten.
void Image::setDebayer(int code)
{
    std::lock_guard lock(m_mutex);
    m_debayer = code;
    m_display = QImage();
    m_statisticsValid = false;
}

bool Image::awb() const
{
    std::lock_guard lock(m_mutex);
    return m_awb;
}

void Image::setAwb(bool on)
{
    std::lock_guard lock(m_mutex);
    // An unchanged setting keeps the picture already built.
    if (m_awb == on)
        return;
    m_awb = on;
    m_display = QImage();
}

qint64 Image::blackPoint() const
{
    std::lock_guard lock(m_mutex);
    return m_blackPoint;
}

void Image::setBlackPoint(qint64 level)
{
    std::lock_guard lock(m_mutex);
    m_blackPoint = level;
    m_display = QImage();
}

qint64 Image::whitePoint() const
{
    std::lock_guard lock(m_mutex);
    return m_whitePoint;
}

void Image::setWhitePoint(qint64 level)
{
    std::lock_guard lock(m_mutex);
    m_whitePoint = level;
    m_display = QImage();
}

float Image::redCoef() const
{
    std::lock_guard lock(m_mutex);
    return m_redCoef;
}

float Image::blueCoef() const
{
    std::lock_guard lock(m_mutex);
    return m_blueCoef;
}

void Image::clearDisplayImage()
{
    std::lock_guard lock(m_mutex);
    m_display = QImage();
}

QImage Image::cachedDisplayImage() const
{
    std::lock_guard lock(m_mutex);
    return m_display;
}

QImage Image::displayImage()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_display.isNull())
            return m_display;
    }
    if (size() == 0 || m_bitsPerPixel == 0)
        return {};
    // Must precede the reading of the points below, because a computation replaces them.
    computeStatistics();
    qint64 black, white;
    int debayer;
    {
        std::lock_guard lock(m_mutex);
        black = m_blackPoint;
        white = m_whitePoint;
        debayer = m_debayer;
    }
    // Converts without holding the lock, so settings may change on another thread while this runs.
    const QImage picture = displayPicture(black, white, m_options);
    if (picture.isNull())
        return {};
    std::lock_guard lock(m_mutex);
    const auto coefs = whiteBalance(m_statistics->total4, m_awb, m_debayer);
    m_redCoef = coefs[0];
    m_blueCoef = coefs[1];
    // Kept only while the points and the debayer code are still those read above. If the black
    // point went from 100 to 200 meanwhile, keeping this picture would show the stretch for 100.
    // The caller gets it either way.
    if (m_blackPoint == black && m_whitePoint == white && m_debayer == debayer)
        m_display = picture;
    return picture;
}

QImage Image::displayPicture(qint64 black, qint64 white, const ImageOptions &options) const
{
    if (!m_rep || size() == 0 || m_bitsPerPixel == 0)
        return {};
    // Rows are packed at 3 bytes a pixel: a width of 5 gives rows of 15 bytes, without QImage's
    // usual padding to 4, so the row length is passed to it below. QImage takes int sizes, hence
    // the limits.
    const qint64 bytes = checkedPixelBytes(m_width, m_height, 3);
    if (bytes < 0 || m_width > std::numeric_limits<int>::max() || m_height > std::numeric_limits<int>::max())
        return {};

    StretchParams params;
    {
        // The points come from the arguments and leave the settings alone; the debayer code and
        // white balance are the image's own, read together under the lock.
        std::lock_guard lock(m_mutex);
        params.bitsPerPixel = m_bitsPerPixel;
        params.alphaFirst = m_rep->alphaFirst();
        params.highlight = options.highlightOverexposure;
        params.blackPoint = black;
        params.whitePoint = white;
        params.debayer = m_debayer;
        const auto coefs = whiteBalance(m_statistics->total4, m_awb, m_debayer);
        params.redCoef = coefs[0];
        params.blueCoef = coefs[1];
    }
    uchar *pixels = allocateLargeBuffer(bytes);
    if (!pixels)
        return {};
    // The kernel when asked for; stacked images always on the CPU, the reference conversion.
    const bool onGpu = options.useGPU && m_stackCount < 2 && GpuStretch::run(*m_rep, params, pixels);
    // Also reached when the kernel was tried and reported failure; the CPU then converts into the
    // same buffer.
    if (!onGpu)
        convertToDisplay(*m_rep, params, pixels);
    // The picture owns its bytes: they are freed with its last copy, never changed.
    return QImage(pixels, int(m_width), int(m_height), qsizetype(m_width) * 3, QImage::Format_RGB888,
                  releaseLargeBuffer, pixels);
}

std::shared_ptr<Image> Image::stacked(const Image &other) const
{
    const auto &a = m_rep;
    const auto &b = other.m_rep;
    std::shared_ptr<const BitmapImageRep> samples = a;
    const int bpp = m_bitsPerPixel;
    const bool sameShape = a && b && b->pixelsWide() == a->pixelsWide() && b->pixelsHigh() == a->pixelsHigh() &&
                           b->bitsPerPixel() == bpp;
    // Depths of 8, 24 and 32 bits have one-byte samples, 16, 48 and 64 two-byte ones. Another
    // depth gives 0, which skips the averaging and the division by it.
    const int bytesPerSample = bpp == 8 || bpp == 24 || bpp == 32 ? 1 : bpp == 16 || bpp == 48 || bpp == 64 ? 2 : 0;
    if (sameShape && bytesPerSample) {
        const qint64 count = a->byteCount() / bytesPerSample;
        // Without a buffer, samples still points to this image's bitmap, so the result differs
        // only in its count.
        if (auto buffer = allocatePixels(a->byteCount())) {
            const uint8_t *pa = a->bitmapData();
            const uint8_t *pb = b->bitmapData();
            uint8_t *out = buffer.get();
            const quint64 k = quint64(m_stackCount);
            const quint64 top = bytesPerSample == 1 ? 255 : 65535;
            parallelFor(count, 1 << 16, [&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i) {
                    // The index runs over samples, not pixels, so the colour channels and any
                    // alpha are averaged alike.
                    const quint64 va = loadSample(pa, i, bytesPerSample);
                    const quint64 vb = loadSample(pb, i, bytesPerSample);
                    // This image weighs as much as the frames already in it: with k = 3, a mean of
                    // 100 and a new sample of 200 give (300 + 200) / 4 = 125. The division drops
                    // the fraction.
                    const quint64 mean = std::min(top, (va * k + vb) / (k + 1));
                    if (bytesPerSample == 1)
                        out[i] = uint8_t(mean);
                    else
                        storeSample16(out + 2 * i, uint16_t(mean));
                }
            });
            samples = BitmapImageRep::make(a->pixelsWide(), a->pixelsHigh(), bpp, a->samplesPerPixel(), a->alphaFirst(),
                                           buffer, out);
        }
    }
    return std::shared_ptr<Image>(new Image(*this, samples));
}

std::optional<PixelValue> Image::pixelValue(double x, double y) const
{
    if (!m_rep || !usablePosition(x) || !usablePosition(y))
        return std::nullopt;
    // The row counts down from the top: row = height - trunc(y).
    const double column = std::trunc(x);
    const double row = double(m_height) - std::trunc(y);
    // With a height of 100, y = 100 reads row 0 and y = 1 reads row 99. A position off the bitmap
    // gives no value instead of the nearest pixel.
    if (column < 0 || column > double(m_width - 1) || row < 0 || row > double(m_height - 1))
        return std::nullopt;
    const qint64 i = qint64(row) * m_width + qint64(column);
    const uint8_t *base = m_rep->bitmapData();
    PixelValue v;
    switch (m_bitsPerPixel) {
    case 8:
        v.value = {base[i]};
        v.level8 = v.level = base[i];
        return v;
    case 16: {
        const qint64 s = loadSample16(base + 2 * i);
        v.value = {s};
        // Brings 0-65535 down to 0-255: 4000 becomes 15 and 65535 becomes 255.
        v.level8 = s / 256;
        v.level = s;
        return v;
    }
    case 24:
    case 32:
    case 48:
    case 64: {
        const int samples = m_bitsPerPixel == 24 || m_bitsPerPixel == 48 ? 3 : 4;
        const int bytes = m_bitsPerPixel >= 48 ? 2 : 1;
        // Steps over a leading alpha: with four samples, pixel 10 begins at sample 40 and its red
        // is at 41. A trailing alpha is not read.
        const qint64 first = i * samples + (samples == 4 && m_rep->alphaFirst() ? 1 : 0);
        for (int c = 0; c < 3; ++c)
            v.value.push_back(loadSample(base, first + c, bytes));
        // The level of a colour pixel is the mean of its three channels without the fraction: 10,
        // 20 and 31 give 20.
        const qint64 level = qint64((v.value[0] + v.value[1] + v.value[2]) / 3.0);
        v.level = level;
        v.level8 = bytes == 2 ? level / 256 : level;
        return v;
    }
    default: return std::nullopt;
    }
}

qint64 Image::peakValue(double x, double y) const
{
    if (!usablePosition(x) || !usablePosition(y))
        return 0;
    const double X = std::trunc(x), Y = std::trunc(y);
    qint64 peak = 0;
    // Covers the 3 x 3 pixels around the position. Neighbours off the image give no value and are
    // skipped; if none has one, the result is 0.
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if (auto v = pixelValue(X + dx, Y + dy))
                peak = std::max(peak, v->level);
    return peak;
}

// The sample layout in the bus library's terms. A value also promises a bitmap and sizes that fit
// an int, on which frameDigest() and psf() rely; 64-bit pixels have no type here, so both give
// nothing for them.
std::optional<int> Image::rawType() const
{
    if (!m_rep || m_width > std::numeric_limits<int>::max() || m_height > std::numeric_limits<int>::max())
        return std::nullopt;
    switch (m_bitsPerPixel) {
    case 8: return VELNOR_RAW_MONO8;
    case 16: return VELNOR_RAW_MONO16;
    case 24: return VELNOR_RAW_RGB24;
    case 32: return m_rep->alphaFirst() ? VELNOR_RAW_ARGB32 : VELNOR_RAW_RGBA32;
    case 48: return VELNOR_RAW_RGB48;
    default: return std::nullopt;
    }
}

std::optional<QPointF> Image::frameDigest(double x, double y) const
{
    const auto type = rawType();
    if (!type || !usablePosition(x) || !usablePosition(y))
        return std::nullopt;
    // The call takes the start position in cx and cy and leaves the centre there. With a height of
    // 1000, y = 300 goes in as 700, and a centre at 698.5 is returned as 301.5.
    double cx = x;
    double cy = double(m_height) - y; // y up (viewer) to rows from the top (bus library)
    velnor_frame_digest digest{};
    if (velnor_selection_frame_digest(velnor_raw_type(*type), m_rep->bitmapData(), &cx, &cy, selectionRadius.load(),
                                      int(m_width), int(m_height), &digest) != 0)
        return std::nullopt;
    return QPointF(cx, double(m_height) - cy);
}

std::optional<std::array<double, 3>> Image::psf(double x, double y) const
{
    const auto type = rawType();
    if (!type || !usablePosition(x) || !usablePosition(y))
        return std::nullopt;
    // Filled by the call below; a non-zero status gives no result rather than these zeros.
    std::array<double, 3> r{};
    if (velnor_selection_psf(velnor_raw_type(*type), m_rep->bitmapData(), x, double(m_height) - y, 4, int(m_width),
                             int(m_height), &r[0], &r[1], &r[2]) != 0)
        return std::nullopt;
    return r;
}

BahtinovResult Image::bahtinovFocus(double x, double y, double width, double height) const
{
    // Searches the kept picture and does not build one, so displayImage() must have run since a
    // setter last dropped it.
    return findBahtinovLines(cachedDisplayImage(), x, y, width, height);
}

QImage Image::transformedImage(const QImage &image, bool flipHorizontally, bool flipVertically, double degrees)
{
    if (degrees == 0 && !flipHorizontally && !flipVertically)
        return image;
    if (image.isNull() || !std::isfinite(degrees))
        return image;
    const double w = image.width(), h = image.height();
    const double radians = degrees * std::numbers::pi / 180;
    // A quarter turn swaps the sides: 300 x 200 at 90 degrees gives 200 wide and 300 high.
    // Rounding removes the tiny remainder that cos leaves there.
    const int W = int(std::lround(std::abs(w * std::cos(radians) - h * std::sin(radians))));
    const int H = int(std::lround(std::abs(w * std::sin(radians) + h * std::cos(radians))));
    // A side rounded to 0 becomes 1, because a QImage with a zero side is null and cannot be
    // painted on.
    QImage out(std::max(W, 1), std::max(H, 1),
               image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // Rows run down here, so a counter-clockwise turn on screen is a negative angle.
    painter.translate(W / 2.0, H / 2.0);
    painter.rotate(-degrees);
    painter.translate(-W / 2.0, -H / 2.0);
    // Painter steps reach the picture in reverse order: it is placed, mirrored, then turned about
    // the centre. The scale and the shift after it map x to W - x, so with W = 200 a point at 50
    // lands at 150.
    painter.scale(flipHorizontally ? -1 : 1, flipVertically ? -1 : 1);
    painter.translate(flipHorizontally ? -W : 0, flipVertically ? -H : 0);
    // Centres the unturned picture on the output. The offset may be negative: 300 wide on an
    // output of 200 starts at -50, and a quarter turn brings it inside.
    painter.drawImage(QPointF((W - w) / 2, (H - h) / 2), image);
    painter.end();
    return out;
}
