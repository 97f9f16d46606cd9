// Stacking, pixel probes, star measurement through the image, Bahtinov analysis, transforms.
#include "tests/image/Fixtures.h"

#include "image/Bahtinov.h"
#include "image/Image.h"
#include "image/Samples.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <cmath>
#include <numbers>
#include <random>

using namespace fixtures;

namespace {

QByteArray flatFrame(const char *sig, int w, int h, int level)
{
    const int bytes = sig[3] == '2' ? 2 : sig[3] == '3' ? 3 : 1;
    QByteArray s;
    for (int i = 0; i < w * h; ++i) {
        if (bytes == 2)
            s += u16le({uint16_t(level)});
        else
            s += QByteArray(bytes, char(level));
    }
    return raw(sig, uint32_t(w), uint32_t(h), s);
}

unsigned firstSample(const Image &image)
{
    const auto rep = image.originalImageRep();
    return loadSample(rep->bitmapData(), 0, rep->bitsPerSample() / 8);
}

TEST(Stacking, RunningMeanInNewImages)
{
    auto shown = std::make_shared<Image>(flatFrame("RAW1", 4, 4, 200), ".raw", ImageOptions{});
    shown->setBlackPoint(0);
    shown->setWhitePoint(256);
    const QImage before = shown->displayImage();
    auto two = shown->stacked(Image(flatFrame("RAW1", 4, 4, 100), ".raw", ImageOptions{}));
    EXPECT_EQ(firstSample(*two), 150u);
    EXPECT_EQ(two->stackCount(), 2);
    // The shown image and its picture are untouched: a reader holding them sees no change.
    EXPECT_EQ(firstSample(*shown), 200u);
    EXPECT_EQ(shown->stackCount(), 1);
    EXPECT_EQ(before.constBits()[0], 200);
    auto three = two->stacked(Image(flatFrame("RAW1", 4, 4, 0), ".raw", ImageOptions{}));
    EXPECT_EQ(firstSample(*three), 100u);
    EXPECT_EQ(three->stackCount(), 3);
    // Settings and statistics carry over; the picture is built anew from the mean.
    EXPECT_EQ(three->whitePoint(), 256);
    EXPECT_EQ(three->displayImage().constBits()[0], 100);

    auto wide = Image(flatFrame("RAW2", 2, 2, 65535), ".raw", ImageOptions{})
                        .stacked(Image(flatFrame("RAW2", 2, 2, 65534), ".raw", ImageOptions{}));
    EXPECT_EQ(firstSample(*wide), 65534u);
    // Another size is not averaged (it would read past the other frame); the frame counts.
    auto mismatched = Image(flatFrame("RAW1", 4, 4, 10), ".raw", ImageOptions{})
                              .stacked(Image(flatFrame("RAW1", 2, 2, 250), ".raw", ImageOptions{}));
    EXPECT_EQ(firstSample(*mismatched), 10u);
    EXPECT_EQ(mismatched->stackCount(), 2);
}

TEST(Probes, PixelValuesAndPeaks)
{
    // 16-bit grey 3 x 2, rows from the top: 40000 at column 1 of the first row.
    Image grey(raw("RAW2", 3, 2, u16le({1, 40000, 3, 4, 5, 6})), ".raw", ImageOptions{});
    // y counts up from the bottom: y = height reads the first row; y = 0.5 would be row 2.
    EXPECT_EQ(grey.pixelValue(1.7, 2), (PixelValue{{40000}, 156, 40000}));
    EXPECT_EQ(grey.pixelValue(0.5, 1.2)->value, std::vector<qint64>{4});
    EXPECT_FALSE(grey.pixelValue(0.5, 0.5));
    EXPECT_FALSE(grey.pixelValue(3, 2));
    EXPECT_FALSE(grey.pixelValue(NAN, 1));
    EXPECT_FALSE(grey.pixelValue(1e300, 1));
    EXPECT_EQ(grey.peakValue(1, 1), 40000);
    EXPECT_EQ(grey.peakValue(100, 100), 0);
    EXPECT_EQ(grey.peakValue(INFINITY, 0), 0);

    Image rgb(raw("RAW3", 1, 1, QByteArray("\x0a\x14\x1f", 3)), ".raw", ImageOptions{});
    EXPECT_EQ(rgb.pixelValue(0, 1), (PixelValue{{10, 20, 31}, 20, 20}));
    Image rgb48(xisf("geometry=\"1:1:3\" sampleFormat=\"UInt16\"", u16le({30000, 40000, 50000})), ".xisf",
                ImageOptions{});
    EXPECT_EQ(rgb48.pixelValue(0, 1), (PixelValue{{30000, 40000, 50000}, 156, 40000}));
}

// A Gaussian star of sigma 1.5 px at a sub-pixel position on a flat background, rows from the
// top; `atTop` places it in the viewer's coordinates (y up).
QByteArray starFrame(double cx, double cy, int w = 64, int h = 48, double sigma = 1.5, double peak = 20000)
{
    std::vector<uint16_t> s;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            s.push_back(uint16_t(
                    std::lround(1000 + noise(rng) + peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)))));
        }
    return raw("RAW2", uint32_t(w), uint32_t(h), u16le(s));
}

TEST(Stars, DigestAndPsfInViewerCoordinates)
{
    const double cx = 30.3, cyTop = 20.7;
    Image image(starFrame(cx, cyTop), ".raw", ImageOptions{});
    // The viewer's y counts up: the star is at height - cyTop.
    const auto star = image.frameDigest(29, 48 - 21);
    ASSERT_TRUE(star);
    EXPECT_NEAR(star->x(), cx, 0.05);
    EXPECT_NEAR(star->y(), 48 - cyTop, 0.05);
    const auto psf = image.psf(star->x(), star->y());
    ASSERT_TRUE(psf);
    EXPECT_NEAR((*psf)[0], 2 * std::sqrt(2 * std::log(2.0)) * 1.5, 0.05 * 3.532);

    // Noise alone: no star, so the viewer clears its selection.
    Image empty(starFrame(-100, -100), ".raw", ImageOptions{});
    EXPECT_FALSE(empty.frameDigest(30, 20));
    // A star at the edge and a click outside the frame: no crash, an answer either way.
    Image edge(starFrame(0.6, 0.6), ".raw", ImageOptions{});
    const auto corner = edge.frameDigest(0.5, 47.5);
    if (corner) {
        EXPECT_LT(corner->x(), 3);
    }
    EXPECT_FALSE(edge.frameDigest(-5, 10));
    EXPECT_FALSE(edge.psf(1e9, 10));
}

TEST(Bahtinov, SizeLimits)
{
    Image image(flatFrame("RAW1", 600, 600, 10), ".raw", ImageOptions{});
    EXPECT_EQ(image.bahtinovFocus(0, 0, 50, 100).message, QStringLiteral("Too small or too large rectangle (50x100)"));
    EXPECT_EQ(image.bahtinovFocus(0, 0, 500, 100).message,
              QStringLiteral("Too small or too large rectangle (500x100)"));
    const BahtinovResult ok = image.bahtinovFocus(0, 0, 51, 499);
    EXPECT_TRUE(ok.message.isEmpty());
    // No display picture yet: every mean is 0 and the first horizontal record wins.
    ASSERT_TRUE(ok.lines[0]);
    EXPECT_EQ(ok.lines[0]->x1, 5);
    EXPECT_EQ(ok.lines[0]->y1, 5);
    EXPECT_EQ(ok.lines[0]->y2, 5);
}

TEST(Bahtinov, FindsSpikesAndFocusErrorForEveryOrientation)
{
    // For every orientation of the pattern the spikes are found and the focus error keeps its
    // size; a horizontal central spike works (no division by zero).
    for (double base : {0.0, 10.0, 35.0, 60.0, 90.0, 100.0, 170.0}) {
        for (double offset : {0.0, 4.0}) {
            const double a0 = base, a1 = base + 20, a2 = base - 20;
            QImage picture(200, 200, QImage::Format_RGB888);
            picture.fill(Qt::black);
            {
                QPainter painter(&picture);
                painter.setRenderHint(QPainter::Antialiasing, false);
                int i = 0;
                for (double deg : {a0, a1, a2}) {
                    // Records measure angles from +x towards the rows' downward direction, as
                    // QPainter does on the picture.
                    const double a = deg * std::numbers::pi / 180;
                    const double shift = i++ == 0 ? offset : 0;
                    const QPointF centre(100 - shift * std::sin(a), 100 + shift * std::cos(a));
                    const QPointF d(300 * std::cos(a), 300 * std::sin(a));
                    // The central spike is the brightest, as through a mask.
                    painter.setPen(QPen(shift != 0 || deg == a0 ? QColor(Qt::white) : QColor(160, 160, 160), 3));
                    painter.drawLine(centre - d, centre + d);
                }
            }
            QByteArray s;
            for (int y = 0; y < 200; ++y)
                s.append(reinterpret_cast<const char *>(picture.constScanLine(y)), 600);
            Image image(raw("RAW3", 200, 200, s), ".raw", ImageOptions{});
            image.setBlackPoint(0);
            image.setWhitePoint(256);
            image.displayImage();
            const BahtinovResult r = image.bahtinovFocus(10, 10, 180, 180);
            auto deg = [&](int i) {
                return r.lines[i] ? r.lines[i]->angle * 180 / std::numbers::pi : -1.0;
            };
            ASSERT_TRUE(r.lines[0] && r.lines[1] && r.lines[2])
                    << "base " << base << " " << deg(0) << " " << deg(1) << " " << deg(2);
            auto degrees = [](double rad) {
                return rad * 180 / std::numbers::pi;
            };
            auto near = [&](double a, double b) {
                return std::abs(std::remainder(a - b, 180.0)) < 3;
            };
            EXPECT_TRUE(near(degrees(r.lines[0]->angle), a0)) << base << " got " << degrees(r.lines[0]->angle);
            EXPECT_TRUE(near(degrees(r.lines[1]->angle), a1)) << base << " got " << degrees(r.lines[1]->angle);
            EXPECT_TRUE(near(degrees(r.lines[2]->angle), a2)) << base << " got " << degrees(r.lines[2]->angle);
            const auto error = bahtinovFocusError(r, 100, 500, 4);
            ASSERT_TRUE(error);
            EXPECT_NEAR(std::abs(error->pixels), offset, 1.5) << "base " << base;
            ASSERT_TRUE(error->micrometres);
            EXPECT_NEAR(*error->criticalFocusZone, 20.0, 1e-9);
        }
    }
}

TEST(Bahtinov, FocusErrorGeometry)
{
    // Side spikes through (100, 100) at +-20 degrees, central spike horizontal 4 px above.
    auto line = [](double cx, double cy, double deg) {
        const double a = deg * std::numbers::pi / 180;
        return BahtinovLine{int(std::lround(cx - 80 * std::cos(a))),
                            int(std::lround(cy - 80 * std::sin(a))),
                            int(std::lround(cx + 80 * std::cos(a))),
                            int(std::lround(cy + 80 * std::sin(a))),
                            1,
                            std::fmod(-deg * std::numbers::pi / 180 + 2 * std::numbers::pi, std::numbers::pi)};
    };
    BahtinovResult r;
    r.lines = {line(100, 104, 0), line(100, 100, -20), line(100, 100, 20)};
    auto e = bahtinovFocusError(r, 0, 0, 0);
    ASSERT_TRUE(e);
    EXPECT_NEAR(e->pixels, -4, 0.1); // the crossing is below (to the right of) the spike
    EXPECT_FALSE(e->micrometres);
    // Side spikes on either side of the 0/180 wrap measure the same as without the wrap.
    BahtinovResult wrapped = r;
    wrapped.lines[1]->angle = std::fmod(wrapped.lines[1]->angle, std::numbers::pi);
    auto a = bahtinovFocusError(r, 100, 500, 4);
    auto b = bahtinovFocusError(wrapped, 100, 500, 4);
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(*a->micrometres, *b->micrometres, 1e-9);
    // Parallel side spikes have no crossing.
    r.lines[2] = r.lines[1];
    EXPECT_FALSE(bahtinovFocusError(r, 0, 0, 0));
}

TEST(Transform, RotationsAndFlips)
{
    QImage picture(200, 100, QImage::Format_RGB32);
    picture.fill(Qt::black);
    picture.setPixel(0, 0, qRgb(255, 0, 0)); // top-left red
    EXPECT_EQ(Image::transformedImage(picture, false, false, 0).cacheKey(), picture.cacheKey());
    const QImage turned = Image::transformedImage(picture, false, false, 90);
    EXPECT_EQ(turned.size(), QSize(100, 200));
    // A quarter turn counter-clockwise puts the top-left corner at the bottom-left.
    EXPECT_EQ(turned.pixel(0, 199), qRgb(255, 0, 0));
    const QImage mirrored = Image::transformedImage(picture, true, false, 0);
    EXPECT_EQ(mirrored.size(), QSize(200, 100));
    EXPECT_EQ(mirrored.pixel(199, 0), qRgb(255, 0, 0));
    const QImage flipped = Image::transformedImage(picture, false, true, 0);
    EXPECT_EQ(flipped.pixel(0, 99), qRgb(255, 0, 0));
}

} // namespace
