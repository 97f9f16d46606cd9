#pragma once

#include "image/BitmapImageRep.h"
#include "image/ImageOptions.h"

#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QString>
#include <QVariantMap>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class FITSImageRep;

// Debayer codes: 16 x column + row of the red pixel in the 2 x 2 cell at the top-left corner.
enum BayerCode : int {
    BayerRGGB = 0,
    BayerGBRG = 1,
    BayerGRBG = 16,
    BayerBGGR = 17,
    BayerNone = 255,
};

// What pixelValue() reads: the value (one sample for grey, R, G, B for colour), the level on
// the 8-bit scale and the level in sample units.
struct PixelValue
{
    std::vector<qint64> value;
    qint64 level8 = 0;
    qint64 level = 0;
    bool operator==(const PixelValue &) const = default;
};

// One line found by the Bahtinov analysis: end points relative to the rectangle's integer
// origin (y up), mean brightness along it, angle in radians [0, pi).
struct BahtinovLine
{
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    double mean = 0;
    double angle = 0;
};

struct BahtinovResult
{
    // 0: the central spike, 1 and 2: the side spikes; absent when not found.
    std::array<std::optional<BahtinovLine>, 3> lines;
    // Set when the rectangle was refused ("Too small or too large rectangle (WxH)"), for the log.
    QString message;
};

// Statistics of the sampled pixels. Levels in sample units (0-255 or 0-65535); quartiles and
// automatic points are histogram bins, times 256 for 16-bit samples.
struct ImageStatistics
{
    qint64 min = 65535;
    qint64 max = 0;
    qint64 average = 0;
    qint64 median = 0;
    qint64 q1 = 0;
    qint64 q3 = 0;
    qint64 autoBlackPoint = 0;
    qint64 autoWhitePoint = 65535;
    bool isColour = false;
    std::array<uint64_t, 4> total4{}; // sums of the four positions of the 2 x 2 cells
    std::array<uint64_t, 256> bins{};
    QImage histogram; // 256 x 128 picture; null when there are no statistics
};

// One decoded image: the bytes and format it was made from, the bitmap of its samples, header
// rows, child images of further FITS units, statistics, the display settings and the display
// picture.
//
// Decoding route (constructor): gzip data (1F 8B) is inflated; camera raws go through LibRaw in
// memory; the bus RAW format, FITS and XISF through their representations (in that order);
// anything else through Qt's image readers. Undecodable bytes give an image without pixels
// (width, height and size 0) and a reason in decodeError().
//
// Threads: an Image may be read from any thread at the same time. The samples never change
// after construction (stack() makes a new image); statistics and display pictures are computed
// without a lock and published as whole values under a small lock that guards only the
// settings and those pointers, never a pixel buffer. A display picture owns its pixels: it
// stays valid after the image is gone or shows another stretch.
//
// Coordinates: bitmaps store rows from the top. Positions that the viewer exchanges with the
// image (pixelValue, peakValue, frameDigest, psf, bahtinovFocus) count y upwards from the
// bottom edge; the bus library's star functions count rows from the top, with pixel (i, j)
// covering [i, i+1) x [j, j+1). The conversion, y_top = height - y_bottom, happens in
// frameDigest and psf.
class Image
{
public:
    // Decodes `bytes`; `format` is the file extension or BLOB format with its dot (".fits").
    Image(const QByteArray &bytes, const QString &format, const ImageOptions &options = ImageOptions::current());
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    ~Image();

    // --- what the image was made from (fixed) ---
    const QByteArray &data() const { return m_data; } // inflated when the input was gzip
    QString format() const { return m_format; }       // lower case, with its dot
    QString decodeError() const { return m_decodeError; }

    qint64 width() const { return m_width; }
    qint64 height() const { return m_height; }
    qint64 size() const { return m_width * m_height; }
    int bitsPerPixel() const { return m_bitsPerPixel; }
    bool hasBayerpat() const { return m_hasBayerpat; }
    // Header rows: key, value and, for FITS and XISF, comment.
    const std::optional<MetadataRows> &metadata() const { return m_metadata; }
    // Decoder properties: EXIF groups ("{Exif}", "{TIFF}") and maker notes ("{MakerCanon}"
    // with "CameraTemperatur" in degrees C); empty for the own formats.
    const QVariantMap &properties() const { return m_properties; }
    const std::vector<std::shared_ptr<Image>> &extensions() const { return m_extensions; }
    const std::optional<QString> &name() const { return m_name; } // FITS EXTNAME
    std::optional<int> index() const { return m_index; }          // FITS unit number
    const std::optional<MetadataRows> &tabledata() const { return m_tabledata; }
    int stackCount() const { return m_stackCount; }
    // The bitmap every computation reads; null without pixels.
    std::shared_ptr<const BitmapImageRep> originalImageRep() const { return m_rep; }

    // --- statistics (computed at construction, unless the options say otherwise, and after a change of
    // debayer) ---
    ImageStatistics statistics() const;
    qint64 min() const { return statistics().min; }
    qint64 max() const { return statistics().max; }
    qint64 average() const { return statistics().average; }
    qint64 median() const { return statistics().median; }
    qint64 q1() const { return statistics().q1; }
    qint64 q3() const { return statistics().q3; }
    qint64 autoBlackPoint() const { return statistics().autoBlackPoint; }
    qint64 autoWhitePoint() const { return statistics().autoWhitePoint; }
    bool isColour() const { return statistics().isColour; }
    // The 256 x 128 histogram picture, computing the statistics when they were dropped; null
    // when the image has no usable samples. A computation resets the stretch points to the
    // top of the range: callers set blackPoint and whitePoint before asking for displayImage.
    QImage histogram();
    void clearHistogram();

    // --- display settings; each setter drops the display picture ---
    int debayer() const;
    void setDebayer(int code); // also drops the statistics
    bool awb() const;
    void setAwb(bool on);
    qint64 blackPoint() const;
    void setBlackPoint(qint64 level);
    qint64 whitePoint() const;
    void setWhitePoint(qint64 level);
    // White-balance coefficients of the last display build (0 when none was applied).
    float redCoef() const;
    float blueCoef() const;

    // The stretched 8-bit RGB picture (Format_RGB888, rows width x 3 bytes), built on first use
    // and kept; null when the image has no pixels. Built by the OpenCL kernel when useGPU is on,
    // the machine has a GPU and the image is not stacked, else on the CPU; both give the same
    // bytes.
    QImage displayImage();
    // A display picture for the given points, built the same way with `options`' highlight and
    // GPU choice, but neither kept nor changing this image's settings (a preview with other points).
    QImage displayPicture(qint64 black, qint64 white, const ImageOptions &options) const;
    void clearDisplayImage();
    // The kept display picture, if any (Bahtinov reads it).
    QImage cachedDisplayImage() const;

    // --- stacking and measurements ---
    // A new image: the running mean of this image's samples (weight stackCount) and `other`'s,
    // with stackCount + 1 and this image's settings and statistics. This image is unchanged.
    // Images of another size or depth are not averaged (the copy only counts the frame).
    std::shared_ptr<Image> stacked(const Image &other) const;

    std::optional<PixelValue> pixelValue(double x, double y) const;
    qint64 peakValue(double x, double y) const;
    // Centroid of the star near the point (y up), through the bus library's star selection.
    std::optional<QPointF> frameDigest(double x, double y) const;
    // FWHM, HFD and peak of the star at the point.
    std::optional<std::array<double, 3>> psf(double x, double y) const;
    // Finds the Bahtinov spikes inside the rectangle (image pixels, y up), on the display picture.
    BahtinovResult bahtinovFocus(double x, double y, double width, double height) const;

    // The picture rotated by `degrees` and mirrored, for the canvas; the same picture when
    // nothing is asked.
    static QImage transformedImage(const QImage &image, bool flipHorizontally, bool flipVertically, double degrees);

private:
    struct Child
    {
    };
    Image(const Image &parent, const std::shared_ptr<const FITSImageRep> &unit, Child);
    explicit Image(const Image &source, std::shared_ptr<const BitmapImageRep> samples);
    void decode(const QByteArray &bytes);
    void adopt(std::shared_ptr<const BitmapImageRep> rep);
    // Takes a FITS unit's names, header, table and pixels (a unit without pixels gets
    // statistics with a zero white point).
    void adoptUnit(const std::shared_ptr<const FITSImageRep> &unit);
    void detectBayer(const QString &key, bool quoted);
    void computeStatistics();
    std::optional<int> rawType() const;

    ImageOptions m_options;
    QByteArray m_data;
    QString m_format;
    QString m_decodeError;
    qint64 m_width = 0;
    qint64 m_height = 0;
    int m_bitsPerPixel = 0;
    bool m_hasBayerpat = false;
    std::optional<MetadataRows> m_metadata;
    QVariantMap m_properties;
    std::vector<std::shared_ptr<Image>> m_extensions;
    std::optional<QString> m_name;
    std::optional<int> m_index;
    std::optional<MetadataRows> m_tabledata;
    int m_stackCount = 1;
    std::shared_ptr<const BitmapImageRep> m_rep;

    // Guards the settings and the published results below (not the samples).
    mutable std::mutex m_mutex;
    int m_debayer = BayerNone;
    bool m_awb = false;
    qint64 m_blackPoint = 0;
    qint64 m_whitePoint = 65535;
    float m_redCoef = 1.0f;
    float m_blueCoef = 1.0f;
    std::shared_ptr<const ImageStatistics> m_statistics; // never null
    bool m_statisticsValid = false;
    QImage m_display;
};
