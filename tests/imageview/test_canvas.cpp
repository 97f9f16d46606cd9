// The marker canvas: the mapping between widget, view and image coordinates for every rotation
// and mirroring, checked against the picture it actually draws; the mouse reports; the mosaic.
#include "imageview/ClickableView.h"

#include "image/Image.h"

#include "bus/Settings.h"
#include "tests/support/TestSupport.h"

#include <velnor.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include <cmath>
#include <random>

namespace {

struct Orientation
{
    double angle;
    bool flipH, flipV;
};

std::string name(const Orientation &o)
{
    return "angle " + std::to_string(int(o.angle)) + (o.flipH ? " flipH" : "") + (o.flipV ? " flipV" : "");
}

const Orientation orientations[] = {
        {0, false, false},   {0, true, false},   {0, false, true},   {0, true, true},
        {-90, false, false}, {-90, true, false}, {-90, false, true}, {-90, true, true},
        {90, false, false},  {90, true, false},  {90, false, true},  {90, true, true},
};

void orient(ClickableView &view, const Orientation &o)
{
    view.angle = o.angle;
    view.flipHorizontally = o.flipH;
    view.flipVertically = o.flipV;
}

void send(QWidget &widget, QEvent::Type type, QPointF position, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, position, widget.mapToGlobal(position), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &event);
}

struct Recorder : ClickableViewDelegate
{
    std::vector<std::string> reports;
    std::optional<QPointF> point;
    std::optional<QRectF> rect;
    void selectedWithPoint(QPointF p) override
    {
        reports.push_back("selected");
        point = p;
    }
    void draggedWithRect(QRectF r, bool finished) override
    {
        reports.push_back(finished ? "dragged" : "dragging");
        rect = r;
    }
    void deselected() override { reports.push_back("deselected"); }
    void movedWithPoint(QPointF p) override
    {
        reports.push_back("moved");
        point = p;
    }
    void exited() override { reports.push_back("exited"); }
};

bool near(QPointF a, QPointF b, double tolerance = 1e-9)
{
    return std::abs(a.x() - b.x()) <= tolerance && std::abs(a.y() - b.y()) <= tolerance;
}

} // namespace

// Both directions agree for every orientation, and the one worked example holds: a 400 x 300
// view turned by 90 degrees reports a click at view point (100, 50) as (50, 300).
TEST(CanvasMapping, BothWaysForEveryOrientation)
{
    ClickableView view;
    view.setFrameSize(QSizeF(400, 300));
    for (const Orientation &o : orientations) {
        orient(view, o);
        for (QPointF widget : {QPointF(0, 0), QPointF(100, 250), QPointF(399.5, 17.25), QPointF(200, 150)}) {
            const QPointF unrotated = view.unrotatedPoint(widget);
            EXPECT_TRUE(near(view.toWidget(view.rotatedPoint(unrotated)), widget)) << name(o);
        }
        // A rectangle covers the images of its corners.
        const QRectF r(30, 40, 50, 20);
        const QRectF mapped = view.rotatedRect(r).normalized();
        for (QPointF corner : {r.topLeft(), r.bottomRight()}) {
            const QPointF p = view.rotatedPoint(corner);
            EXPECT_TRUE(near(p, mapped.topLeft()) || near(p, mapped.bottomRight()) || near(p, mapped.topRight()) ||
                        near(p, mapped.bottomLeft()))
                    << name(o);
        }
    }
    orient(view, {90, false, false});
    EXPECT_TRUE(near(view.unrotatedPoint(view.toWidget({100, 50})), {50, 300}));
    EXPECT_TRUE(near(view.rotatedPoint({50, 300}), {100, 50}));
}

// A picture with one bright pixel, shown in every orientation: the canvas shows what the image
// model's transformedImage makes of it, the bright pixel appears where the mapping puts its image
// position, and the point marker placed there is drawn around it. The image height that turns
// top-origin positions over stays the picture's own height.
TEST(CanvasMapping, MarkerLandsOnTheStarInEveryOrientation)
{
    const int w = 40, h = 30;
    const QPoint star(31, 7); // image pixel, y counted up from the bottom
    QImage picture(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture.setPixelColor(x, y, QColor(x * 4, y * 4, 60)); // every pixel its own colour
    picture.setPixelColor(star.x(), h - 1 - star.y(), Qt::white);
    defaults().removeObject(QStringLiteral("markerSize"));

    for (const Orientation &o : orientations) {
        ClickableView view;
        view.scale = 0.25; // four screen pixels per image pixel
        orient(view, o);
        view.setImage(picture);
        const bool quarter = o.angle != 0;
        ASSERT_EQ(view.size(), quarter ? QSize(h * 4, w * 4) : QSize(w * 4, h * 4)) << name(o);
        EXPECT_EQ(view.imageHeight(), h) << name(o);

        const QPointF centre(star.x() + 0.5, star.y() + 0.5);
        const QPointF expected = view.toWidget(view.rotatedPoint(centre / view.scale));
        const QImage plain = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage turned = Image::transformedImage(picture, o.flipH, o.flipV, o.angle);
        EXPECT_EQ(plain, turned.scaled(view.size()).convertToFormat(QImage::Format_RGB32)) << name(o);
        EXPECT_EQ(plain.pixelColor(expected.toPoint()), QColor(Qt::white)) << name(o);

        view.pointMarker = centre;
        const QImage marked = view.grab().toImage();
        // The upright cross: arms from 3 to 15 points off the centre, in the marker colour.
        for (QPointF arm : {QPointF(-10, 0), QPointF(10, 0), QPointF(0, -10), QPointF(0, 10)}) {
            const QColor c = marked.pixelColor((expected + arm).toPoint());
            EXPECT_GT(c.green(), 100) << name(o) << " arm " << arm.x() << "," << arm.y();
            EXPECT_LT(c.blue(), c.green()) << name(o);
        }
    }
}

TEST(CanvasMapping, TheGuideLinesDoNotTurnWithThePicture)
{
    QImage picture(40, 30, QImage::Format_RGB888);
    picture.fill(Qt::black);
    ClickableView view;
    view.scale = 1;
    view.setImage(picture);
    view.guide1 = QPointF(9.5, 19.5); // vertical line at x = 10 view points, horizontal at y = 20
    for (double angle : {0.0, 90.0}) {
        view.angle = angle;
        view.setImage(view.image());
        const QImage shot = view.grab().toImage();
        const int horizontalRow = int(view.frameSize().height() - 20);
        EXPECT_GT(shot.pixelColor(2, horizontalRow).blue(), 100) << angle;
        EXPECT_GT(shot.pixelColor(10, 1).blue(), 100) << angle;
    }
}

TEST(CanvasMouse, ReportsClicksDragsAndMoves)
{
    ClickableView view;
    Recorder recorder;
    view.delegate = &recorder;
    view.scale = 1;
    view.setFrameSize(QSizeF(400, 300));
    view.show();
    auto at = [&view](double x, double y) {
        return view.toWidget({x, y});
    };

    // A press and a release 4 points away: a click at the press.
    send(view, QEvent::MouseButtonPress, at(100, 100), Qt::LeftButton, Qt::LeftButton);
    send(view, QEvent::MouseButtonRelease, at(104, 96), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(recorder.reports, std::vector<std::string>{"selected"});
    EXPECT_TRUE(near(*recorder.point, {100, 100}));

    // 5 points away is a drag; the rectangle spans both points.
    recorder.reports.clear();
    send(view, QEvent::MouseButtonPress, at(100, 100), Qt::LeftButton, Qt::LeftButton);
    send(view, QEvent::MouseMove, at(50, 150), Qt::NoButton, Qt::LeftButton);
    EXPECT_TRUE(near(recorder.rect->topLeft(), {50, 100}) &&
                near(QPointF(recorder.rect->width(), recorder.rect->height()), {50, 50}));
    send(view, QEvent::MouseButtonRelease, at(105, 100), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(recorder.reports, (std::vector<std::string>{"dragging", "dragged"}));

    // A drag past the left edge stops at 0.
    send(view, QEvent::MouseButtonPress, at(100, 100), Qt::LeftButton, Qt::LeftButton);
    send(view, QEvent::MouseButtonRelease, at(-30, 120), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(recorder.rect->x(), 0);
    EXPECT_EQ(recorder.rect->width(), 100);

    // Turned by a quarter, drags are clamped to the turned frame: x to its height, y to its width.
    view.angle = -90;
    send(view, QEvent::MouseButtonPress, at(200, 150), Qt::LeftButton, Qt::LeftButton);
    send(view, QEvent::MouseButtonRelease, at(450, -40), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(recorder.rect->right(), 300);
    EXPECT_EQ(recorder.rect->bottom(), 400);
    view.angle = 0;

    recorder.reports.clear();
    send(view, QEvent::MouseMove, at(10, 20), Qt::NoButton, Qt::NoButton);
    EXPECT_TRUE(near(*recorder.point, {10, 20}));
    send(view, QEvent::MouseButtonPress, at(10, 20), Qt::RightButton, Qt::RightButton);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&view, &leave);
    EXPECT_EQ(recorder.reports, (std::vector<std::string>{"moved", "deselected", "exited"}));

    // While the corner mosaic shows, nothing is reported.
    recorder.reports.clear();
    view.inspectCornersState = true;
    send(view, QEvent::MouseButtonPress, at(10, 20), Qt::RightButton, Qt::RightButton);
    send(view, QEvent::MouseButtonPress, at(10, 20), Qt::LeftButton, Qt::LeftButton);
    send(view, QEvent::MouseButtonRelease, at(10, 20), Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(recorder.reports.empty());
}

// Corners, edge middles and centre of the picture at one pixel per point: a 6000 x 4000 picture
// at scale 10 gives tiles of 193.33 x 126.67 points; here the same rule on a small picture.
TEST(CanvasMosaic, ShowsCornersAtFullResolution)
{
    // 330 x 240 at scale 3: a frame of 110 x 80 points, tiles of 30 x 20.
    QImage picture(330, 240, QImage::Format_RGB888);
    picture.fill(Qt::darkGray);
    picture.setPixelColor(0, 0, Qt::red);       // top-left
    picture.setPixelColor(329, 239, Qt::green); // bottom-right
    picture.setPixelColor(165, 120, Qt::blue);  // centre
    ClickableView view;
    view.scale = 3;
    view.setImage(picture);
    view.inspectCornersState = true;
    view.setImage(picture);
    const QImage mosaic = view.shownImage();
    ASSERT_EQ(mosaic.size(), QSize(110, 80));
    EXPECT_EQ(mosaic.pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(mosaic.pixelColor(109, 79), QColor(Qt::green));
    // The middle tile starts at (40, 30) and shows the picture from (150, 110) on.
    EXPECT_EQ(mosaic.pixelColor(55, 40), QColor(Qt::blue));
    EXPECT_EQ(mosaic.pixelColor(35, 5).alpha(), 0) << "gaps are transparent";
    EXPECT_EQ(view.size(), QSize(110, 80));

    // Turned a quarter counter-clockwise, the picture's top-right corner becomes the top-left one.
    picture.setPixelColor(329, 0, Qt::yellow);
    view.inspectCornersState = false;
    view.angle = 90;
    view.setImage(picture); // frame 80 x 110
    view.inspectCornersState = true;
    view.setImage(picture);
    ASSERT_EQ(view.shownImage().size(), QSize(80, 110));
    EXPECT_EQ(view.shownImage().pixelColor(0, 0), QColor(Qt::yellow));
    EXPECT_EQ(view.shownImage().pixelColor(0, 109), QColor(Qt::red));
}

// Shown at a sixth of its size, a star of 2 x 2 pixels that every sixth-pixel sample misses
// still shows, as the mean of its block.
TEST(CanvasReduction, SmallStarsSurviveZoomingOut)
{
    QImage picture(600, 400, QImage::Format_RGB888);
    picture.fill(Qt::black);
    for (int y : {298, 299})
        for (int x : {298, 299})
            picture.setPixelColor(x, y, Qt::white);
    const QImage reduced = ClickableView::reducedPicture(picture, 6);
    ASSERT_EQ(reduced.size(), QSize(100, 67));
    EXPECT_EQ(reduced.pixelColor(49, 49), QColor(28, 28, 28)); // 4 of 36 pixels white
    EXPECT_EQ(reduced.pixelColor(48, 49), QColor(Qt::black));

    ClickableView view;
    view.scale = 6;
    view.setImage(picture);
    ASSERT_EQ(view.size(), QSize(100, 67));
    EXPECT_TRUE(testsupport::waitFor([&] { return view.grab().toImage().pixelColor(49, 49).red() >= 20; }));
}

// Each pixel of the reduced copy is the mean of its block, cut to an integer, partial blocks at
// the right and bottom edges included, for factors that divide the size and factors that do not,
// and for blocks too tall for 16-bit row sums.
TEST(CanvasReduction, BlockMeansOfEveryFactor)
{
    QImage picture(301, 203, QImage::Format_RGB888);
    std::mt19937 rng(7);
    for (int y = 0; y < picture.height(); ++y) {
        uchar *row = picture.scanLine(y);
        for (int i = 0; i < picture.width() * 3; ++i)
            row[i] = uchar(rng() % 256);
    }
    for (int k : {1, 2, 3, 4, 7, 16, 203, 260, 400}) {
        const QImage reduced = ClickableView::reducedPicture(picture, k);
        ASSERT_EQ(reduced.size(), QSize((301 + k - 1) / k, (203 + k - 1) / k)) << k;
        int wrong = 0;
        for (int y = 0; y < reduced.height(); ++y)
            for (int x = 0; x < reduced.width(); ++x)
                for (int c = 0; c < 3; ++c) {
                    uint64_t sum = 0, count = 0;
                    for (int sy = y * k; sy < std::min(203, (y + 1) * k); ++sy)
                        for (int sx = x * k; sx < std::min(301, (x + 1) * k); ++sx, ++count)
                            sum += picture.constScanLine(sy)[3 * sx + c];
                    wrong += reduced.constScanLine(y)[3 * x + c] != sum / count;
                }
        EXPECT_EQ(wrong, 0) << "factor " << k;
    }
}

// A copy handed over with the picture is what the first paint shows, the same as the copy the
// canvas makes for itself; a copy for another scale is not kept as the right one, and a new
// picture never shows the copy of the last.
TEST(CanvasReduction, HandedCopyIsPaintedFirstAndNeverGoesStale)
{
    auto field = [](unsigned seed) {
        QImage picture(600, 400, QImage::Format_RGB888);
        std::mt19937 rng(seed);
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 600; ++x)
                picture.setPixelColor(x, y, rng() % 50 == 0 ? QColor(Qt::white) : QColor(20, 20, 30));
        return picture;
    };
    const QImage a = field(1), b = field(2);
    ClickableView view;
    view.scale = 6;
    // What the canvas paints once its own copy of a picture is there.
    auto settled = [&](const QImage &picture) {
        view.setImage(picture);
        const QImage interim = view.grab().toImage(); // the whole picture, smoothed; asks for a copy
        QImage shown;
        EXPECT_TRUE(testsupport::waitFor([&] {
            shown = view.grab().toImage();
            return shown != interim;
        }));
        return shown;
    };
    const QImage settledA = settled(a), settledB = settled(b);
    ASSERT_NE(settledA, settledB);

    view.setImage(a, ClickableView::reducedPicture(a, 6), 6);
    EXPECT_EQ(view.grab().toImage(), settledA) << "the handed copy at the first paint";
    view.setImage(b);
    EXPECT_NE(view.grab().toImage(), settledA) << "the copy of the last picture";
    EXPECT_TRUE(testsupport::waitFor([&] { return view.grab().toImage() == settledB; }));

    view.setImage(a, ClickableView::reducedPicture(a, 3), 3); // made for another scale
    EXPECT_TRUE(testsupport::waitFor([&] { return view.grab().toImage() == settledA; }));
}

TEST(SiderealTime, FollowsTheLongitudeSetting)
{
    const QString key = QStringLiteral("longitude");
    defaults().setObject(key, 0.0);
    const double greenwich = localSiderealTime();
    defaults().setObject(key, 45.0);
    const double east = localSiderealTime();
    defaults().removeObject(key);
    EXPECT_GE(greenwich, 0);
    EXPECT_LT(greenwich, 24);
    // 15 degrees per hour; the two calls are moments apart.
    EXPECT_NEAR(std::fmod(east - greenwich + 24, 24), 3.0, 1e-3);
}
