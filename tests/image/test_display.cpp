// Statistics, histogram, automatic points and the display conversion (CPU and OpenCL).
#include "tests/image/Fixtures.h"

#include "image/DisplayConversion.h"
#include "image/GpuStretch.h"
#include "image/Image.h"
#include "image/Samples.h"
#include "image/Statistics.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <random>
#include <thread>

using namespace fixtures;

namespace {

ImageOptions options(bool gpu = false)
{
    ImageOptions o;
    o.useGPU = gpu;
    return o;
}

QByteArray raw16(int w, int h, const std::function<uint16_t(int, int)> &v, const QByteArray &meta = {})
{
    std::vector<uint16_t> s;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            s.push_back(v(x, y));
    return raw("RAW2", uint32_t(w), uint32_t(h), u16le(s), meta);
}

QByteArray raw8(int w, int h, const std::function<uint8_t(int, int)> &v, const char *sig = "RAW1", int samples = 1)
{
    QByteArray s;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < samples; ++c)
                s.append(char(v(x, y) + c));
    return raw(sig, uint32_t(w), uint32_t(h), s);
}

std::array<int, 3> pixel(const QImage &picture, int x, int y)
{
    const uchar *p = picture.constScanLine(y) + 3 * x;
    return {p[0], p[1], p[2]};
}

// --- statistics ------------------------------------------------------------------------------

TEST(Statistics, FlatFrameAndWidenedPoints)
{
    Image image(raw16(64, 48, [](int, int) { return 1000; }), ".raw", options());
    EXPECT_EQ(image.min(), 1000);
    EXPECT_EQ(image.max(), 1000);
    EXPECT_EQ(image.average(), 1000);
    EXPECT_EQ(image.q1(), 768);
    EXPECT_EQ(image.median(), 768);
    EXPECT_EQ(image.q3(), 768);
    EXPECT_EQ(image.autoBlackPoint(), 256);
    EXPECT_EQ(image.autoWhitePoint(), 1280);
    // The stretch points are reset to the top of the range for the caller to set.
    EXPECT_EQ(image.blackPoint(), 65535);
    EXPECT_EQ(image.whitePoint(), 65535);
    const QImage first = image.histogram();
    EXPECT_EQ(first.size(), QSize(256, 128));
    EXPECT_EQ(image.histogram().cacheKey(), first.cacheKey()); // kept, not recomputed
}

TEST(Statistics, KnownMeanMedianAndQuartiles)
{
    // Levels 0..255 each on one 2 x 2 cell column... a ramp: every sampled level once per cell.
    // Step 1 reads every cell; the ramp x gives each level equally often.
    ImageOptions o = options();
    o.histogramSample = 1;
    Image image(raw8(256, 4, [](int x, int) { return uint8_t(x); }), ".raw", o);
    EXPECT_EQ(image.min(), 0);
    EXPECT_EQ(image.max(), 255);
    EXPECT_EQ(image.average(), 127); // (0 + ... + 255) / 256 = 127.5
    EXPECT_EQ(image.q1(), 63);
    EXPECT_EQ(image.median(), 127);
    EXPECT_EQ(image.q3(), 191);
    // 0.4 % of 1024 = 4 samples: the first bin whose running count exceeds 4 is 1; 0.2 % = 2:
    // the last bin whose count from the top exceeds 2 is 255.
    EXPECT_EQ(image.autoBlackPoint(), 1);
    EXPECT_EQ(image.autoWhitePoint(), 255);
}

TEST(Statistics, BayerCellsCountOncePerCellAndColourLevels)
{
    // 2 x 2 cells of 200, 100 / 100, 50: per cell the mean 112 with weight 4.
    auto cellValue = [](int x, int y) {
        return uint8_t((x % 2 == 0 && y % 2 == 0) ? 200 : (x % 2 && y % 2) ? 50 : 100);
    };
    QByteArray bytes = raw(
            "RAW1", 8, 8,
            [&] {
                QByteArray s;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        s.append(char(cellValue(x, y)));
                return s;
            }(),
            "BAYERPAT='RGGB'");
    Image bayer(bytes, ".raw", options());
    EXPECT_EQ(bayer.min(), 112);
    EXPECT_EQ(bayer.max(), 112);
    bayer.setDebayer(BayerNone);
    bayer.histogram();
    EXPECT_EQ(bayer.min(), 50);
    EXPECT_EQ(bayer.max(), 200);

    // RGBA with alpha first: the level is taken from alpha, red and green (first three samples).
    Image rgb(raw8(
                      8, 8, [](int, int) { return uint8_t(30); }, "RAW3", 3),
              ".raw", options());
    EXPECT_TRUE(rgb.isColour());
    EXPECT_EQ(rgb.average(), 31); // samples 30, 31, 32
}

// A frame decoded without statistics (one that is only measured, a guide frame) shows as any other once it is
// shown: the histogram computes them, and the levels, histogram and stretched pixels are those of the frame decoded
// with them.
TEST(Statistics, LeftOutAtTheDecodeTheyComeWithTheHistogram)
{
    const QByteArray bytes = raw16(64, 48, [](int x, int y) { return uint16_t(400 + 53 * x + 17 * y + (x * y) % 7); });
    Image decoded(bytes, ".raw", options());
    ImageOptions measured = options();
    measured.statistics = false;
    Image lean(bytes, ".raw", measured);
    EXPECT_EQ(lean.max(), 0) << "nothing computed at the decode";

    EXPECT_EQ(lean.histogram(), decoded.histogram());
    const ImageStatistics a = lean.statistics(), b = decoded.statistics();
    EXPECT_EQ(a.min, b.min);
    EXPECT_EQ(a.max, b.max);
    EXPECT_EQ(a.average, b.average);
    EXPECT_EQ(a.median, b.median);
    EXPECT_EQ(a.autoBlackPoint, b.autoBlackPoint);
    EXPECT_EQ(a.autoWhitePoint, b.autoWhitePoint);
    EXPECT_EQ(a.bins, b.bins);
    for (Image *image : {&lean, &decoded}) {
        image->setBlackPoint(b.autoBlackPoint);
        image->setWhitePoint(b.autoWhitePoint);
    }
    const QImage picture = lean.displayImage();
    ASSERT_FALSE(picture.isNull());
    EXPECT_NE(pixel(picture, 0, 0), pixel(picture, 63, 47)) << "a stretch, not one level";
    EXPECT_EQ(picture, decoded.displayImage());
}

TEST(Statistics, NothingForBlackOrTinyImages)
{
    Image black(raw8(16, 16, [](int, int) { return uint8_t(0); }), ".raw", options());
    EXPECT_TRUE(black.histogram().isNull());
    EXPECT_EQ(black.autoWhitePoint(), 65535);
    Image row(raw8(16, 1, [](int, int) { return uint8_t(9); }), ".raw", options());
    EXPECT_TRUE(row.histogram().isNull());
    Image tiny(raw8(3, 3, [](int, int) { return uint8_t(9); }), ".raw", options());
    EXPECT_TRUE(tiny.histogram().isNull()); // fewer pixels than one sampling step squared
}

// Siril's "stat" where Debian's siril is installed: mean and median of a seeded noise frame.
// The histogram is filled by hand on the statistics' thread; it is the picture a painter's
// aliased fill of the same outline gives (at most the pixel on an edge differs per column).
TEST(Statistics, HistogramPictureIsTheFilledOutline)
{
    std::array<uint64_t, 256> bins{};
    for (int k = 0; k < 256; ++k)
        bins[k] = k % 37 == 0 ? 0
                              : uint64_t(std::exp((k % 90) / 9.0)) * 1000 + (k >= 200 && k <= 202 ? 9000000000ull : 0);
    const QImage picture = histogramPicture(bins);
    ASSERT_EQ(picture.size(), QSize(256, 128));

    const quint64 most = *std::max_element(bins.begin(), bins.end());
    const double unit = (std::log(double(most) + 1) + 1) / 127;
    QPainterPath path;
    path.moveTo(0, 128);
    for (int k = 0; k < 256; ++k)
        path.lineTo(k, 128 - (std::log(double(bins[k]) + 1) / unit + 1));
    path.lineTo(255, 128);
    path.closeSubpath();
    QImage reference(256, 128, QImage::Format_ARGB32_Premultiplied);
    reference.fill(Qt::transparent);
    QPainter painter(&reference);
    painter.fillPath(path, QGuiApplication::palette().color(QPalette::Text));
    painter.end();

    const QRgb ink = qPremultiply(QGuiApplication::palette().color(QPalette::Text).rgba());
    for (int x = 0; x < 256; ++x) {
        int filled = 0;
        int expected = 0;
        for (int y = 0; y < 128; ++y) {
            const QRgb got = picture.pixel(x, y);
            EXPECT_TRUE(got == 0 || got == ink) << x << "," << y;
            filled += got != 0;
            expected += qAlpha(reference.pixel(x, y)) > 127;
        }
        EXPECT_LE(std::abs(filled - expected), 1) << "column " << x;
        if (x < 255) {
            EXPECT_GE(filled, 1) << "column " << x; // an empty bin still shows one row
        }
    }
    // The tallest bins stand about 120 rows high (ln(n + 1) scaled to ln(most + 1) + 1 = 127 rows).
    EXPECT_NE(picture.pixel(201, 10), 0u);
}

TEST(Statistics, AgreesWithSiril)
{
    const QString siril = QStandardPaths::findExecutable(QStringLiteral("siril-cli"));
    if (siril.isEmpty())
        GTEST_SKIP() << "siril-cli is not installed";
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(20000, 500);
    ImageOptions o = options();
    o.histogramSample = 1;
    FitsImage spec;
    spec.width = 200;
    spec.height = 100;
    spec.bzero = 32768;
    spec.writeScaling = true;
    std::vector<double> values;
    for (int i = 0; i < 200 * 100; ++i)
        values.push_back(std::round(noise(rng)) - 32768);
    spec.value = [&](long x, long y, long) {
        return values[size_t(y * 200 + x)];
    };
    const QByteArray bytes = fits(spec);
    Image image(bytes, ".fits", o);
    QTemporaryDir dir;
    QFile file(dir.filePath("frame.fit"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    QFile script(dir.filePath("stat.ssf"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("requires 1.0.0\nload frame.fit\nstat\n");
    script.close();
    QProcess run;
    run.setWorkingDirectory(dir.path());
    run.start(siril, {"-d", dir.path(), "-s", script.fileName()});
    ASSERT_TRUE(run.waitForFinished(60000));
    const QString out = QString::fromUtf8(run.readAllStandardOutput());
    const auto mean = QRegularExpression(QStringLiteral("Mean: ([0-9.]+)")).match(out);
    ASSERT_TRUE(mean.hasMatch()) << out.toStdString();
    EXPECT_NEAR(double(image.average()), mean.captured(1).toDouble(), 1.0);
}

// --- display conversion ----------------------------------------------------------------------

TEST(Display, GreyStretchAndHighlight)
{
    Image image(raw8(4, 2,
                     [](int x, int y) {
                         return uint8_t(x == 0 ? 254 : x == 1 ? 255 : x == 2 ? 10 : 128 + y);
                     }),
                ".raw", options());
    image.setBlackPoint(0);
    image.setWhitePoint(255);
    QImage picture = image.displayImage();
    ASSERT_EQ(picture.format(), QImage::Format_RGB888);
    EXPECT_EQ(pixel(picture, 0, 0), (std::array<int, 3>{254, 254, 254}));
    EXPECT_EQ(pixel(picture, 1, 0), (std::array<int, 3>{255, 0, 0})); // saturated: red
    EXPECT_EQ(pixel(picture, 2, 0), (std::array<int, 3>{10, 10, 10}));

    ImageOptions plain = options();
    plain.highlightOverexposure = false;
    Image white(raw8(4, 2, [](int, int) { return uint8_t(255); }), ".raw", plain);
    white.setBlackPoint(0);
    white.setWhitePoint(255);
    EXPECT_EQ(pixel(white.displayImage(), 0, 0), (std::array<int, 3>{255, 255, 255}));

    // Points equal: every unsaturated pixel black; below black 0, above white 255.
    Image flat(raw16(4, 2, [](int x, int) { return uint16_t(500 + 1000 * x); }), ".raw", options());
    flat.setBlackPoint(1000);
    flat.setWhitePoint(1000);
    EXPECT_EQ(pixel(flat.displayImage(), 3, 0), (std::array<int, 3>{0, 0, 0}));
    flat.setWhitePoint(2000);
    EXPECT_EQ(pixel(flat.displayImage(), 0, 0), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(pixel(flat.displayImage(), 3, 0), (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(pixel(flat.displayImage(), 1, 0), (std::array<int, 3>{128, 128, 128}));
}

TEST(Display, WhiteBalancedDebayerGivesGrey)
{
    // RGGB cells 200 / 100, 100 / 50: AWB gives red 2.0, blue 0.5, so every pixel is 100 grey.
    auto v = [](int x, int y) {
        return uint8_t((x % 2 == 0 && y % 2 == 0) ? 200 : (x % 2 && y % 2) ? 50 : 100);
    };
    QByteArray s;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            s.append(char(v(x, y)));
    Image image(raw("RAW1", 8, 8, s, "BAYERPAT='RGGB'"), ".raw", options());
    image.setAwb(true);
    image.setBlackPoint(0);
    image.setWhitePoint(256);
    const QImage picture = image.displayImage();
    EXPECT_FLOAT_EQ(image.redCoef(), 2.0f);
    EXPECT_FLOAT_EQ(image.blueCoef(), 0.5f);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(pixel(picture, x, y), (std::array<int, 3>{100, 100, 100})) << x << "," << y;

    // Without statistics of a pattern the cell sums are empty: no balance.
    EXPECT_EQ(whiteBalance({0, 0, 0, 0}, true, BayerRGGB), (std::array<float, 2>{0, 0}));
}

TEST(Display, DebayerNeedsTwoByTwo)
{
    for (QSize size : {QSize(1, 5), QSize(5, 1), QSize(1, 1)}) {
        Image image(raw16(
                            size.width(), size.height(), [](int x, int) { return uint16_t(100 * x + 50); },
                            "BAYERPAT='RGGB'"),
                    ".raw", options());
        image.setBlackPoint(0);
        image.setWhitePoint(65535);
        const QImage picture = image.displayImage();
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(pixel(picture, 0, 0), (std::array<int, 3>{0, 0, 0})) << size.width() << "x" << size.height();
    }
}

TEST(Display, PictureOwnsItsPixels)
{
    QImage kept;
    {
        auto image = std::make_shared<Image>(raw8(4, 4, [](int x, int) { return uint8_t(60 * x); }), ".raw", options());
        image->setBlackPoint(0);
        image->setWhitePoint(256);
        kept = image->displayImage();
        image->setWhitePoint(128); // a new stretch makes a new picture
        const QImage second = image->displayImage();
        EXPECT_NE(second.constBits(), kept.constBits());
    }
    // The image is gone; the picture still shows its own bytes.
    EXPECT_EQ(pixel(kept, 2, 1), (std::array<int, 3>{120, 120, 120}));
}

// The CPU conversion and the OpenCL kernel give the same bytes for every Bayer code, depth,
// white balance and highlight setting. The kernel runs on any device here, a CPU one included
// (display pictures use a GPU only).
TEST(Display, CpuAndOpenClGiveTheSameBytes)
{
    if (!GpuStretch::available(GpuStretch::Devices::Any))
        GTEST_SKIP() << GpuStretch::unavailableReason(GpuStretch::Devices::Any).toStdString();
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> level(0, 65535);
    const int w = 37, h = 23; // odd sizes: every edge rule is used
    std::vector<uint16_t> grey16(w * h);
    for (auto &s : grey16)
        s = uint16_t(level(rng));
    grey16[5] = 65535;
    QByteArray grey8;
    for (auto s : grey16)
        grey8.append(char(s >> 8));
    QByteArray rgb48 = u16le(grey16) + u16le(grey16) + u16le(grey16);
    rgb48.truncate(w * h * 6);

    struct Source
    {
        const char *name;
        QByteArray bytes;
    };
    const Source sources[] = {
            {"RAW1", raw("RAW1", w, h, grey8)},
            {"RAW2", raw("RAW2", w, h, u16le(grey16))},
            {"RAW3", raw("RAW3", w, h, (grey8 + grey8 + grey8).left(w * h * 3))},
            {"planar RGB 16",
             xisf(QStringLiteral("geometry=\"%1:%2:3\" sampleFormat=\"UInt16\"").arg(w).arg(h), rgb48)},
    };
    for (const Source &source : sources) {
        for (int code : {0, 1, 16, 17, 255}) {
            for (bool awb : {false, true}) {
                for (bool highlight : {false, true}) {
                    ImageOptions cpu = options(false);
                    cpu.highlightOverexposure = highlight;
                    Image a(source.bytes, ".raw", cpu);
                    a.setDebayer(code);
                    a.histogram();
                    a.setAwb(awb);
                    const bool wide = a.bitsPerPixel() >= 16;
                    a.setBlackPoint(wide ? 3000 : 12);
                    a.setWhitePoint(wide ? 50000 : 200);
                    const QImage pa = a.displayImage();
                    ASSERT_FALSE(pa.isNull());
                    // The kernel with the arguments the image's own build took.
                    const auto rep = a.originalImageRep();
                    StretchParams params;
                    params.bitsPerPixel = a.bitsPerPixel();
                    params.alphaFirst = rep->alphaFirst();
                    params.highlight = highlight;
                    params.blackPoint = a.blackPoint();
                    params.whitePoint = a.whitePoint();
                    params.debayer = a.debayer();
                    params.redCoef = a.redCoef();
                    params.blueCoef = a.blueCoef();
                    QByteArray pb(pa.sizeInBytes(), '\0');
                    ASSERT_TRUE(GpuStretch::run(*rep, params, reinterpret_cast<uint8_t *>(pb.data()),
                                                GpuStretch::Devices::Any));
                    ASSERT_EQ(QByteArray(reinterpret_cast<const char *>(pa.constBits()), pa.sizeInBytes()), pb)
                            << source.name << " code " << code << " awb " << awb << " highlight " << highlight;
                }
            }
        }
    }
}

TEST(Display, SharedBetweenThreads)
{
    // Several readers ask for statistics, pictures and probes at once while another thread
    // changes the stretch; nothing is freed or changed under a reader (the sanitizers watch).
    auto image = std::make_shared<Image>(
            raw16(
                    300, 200, [](int x, int y) { return uint16_t(x * 100 + y); }, "BAYERPAT='GRBG'"),
            ".raw", options());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([image, t] {
            for (int i = 0; i < 20; ++i) {
                if (t == 0) {
                    image->setBlackPoint(i * 10);
                    image->setWhitePoint(60000 - i);
                    image->setAwb(i % 2);
                } else {
                    const QImage p = image->displayImage();
                    if (!p.isNull()) {
                        EXPECT_EQ(p.width(), 300);
                    }
                    image->pixelValue(10, 10);
                    image->histogram();
                }
            }
        });
    for (auto &t : threads)
        t.join();
}

} // namespace
