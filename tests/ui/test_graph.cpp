// The guiding graph: its sample window, its scale, and what it draws where.

#include "tests/support/QStringPrinter.h"
#include "tests/support/TestSupport.h"
#include "ui/GraphView.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

inline void PrintTo(const QColor &colour, std::ostream *os)
{
    *os << colour.name(QColor::HexArgb).toStdString();
}

namespace {

// The view drawn on white, read in the plot's own y-up plane.
struct Drawn
{
    QImage image;
    QColor at(int x, int upY) const { return image.pixelColor(x, image.height() - 1 - upY); }
    // Whether a pixel next to (x, upY) has the tint: lines are antialiased across two rows.
    template<typename Tint>
    bool around(int x, int upY, Tint tint) const
    {
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                const int px = x + dx, py = upY + dy;
                if (px >= 0 && py >= 0 && px < image.width() && py < image.height() && tint(at(px, py)))
                    return true;
            }
        }
        return false;
    }
};

Drawn draw(GraphView &view)
{
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return {image};
}

bool bluish(const QColor &c)
{
    return c.blue() - c.red() > 40;
}

bool reddish(const QColor &c)
{
    return c.red() - c.blue() > 40 && c.red() - c.green() > 40;
}

bool greenish(const QColor &c)
{
    return c.green() - c.red() > 40 && c.green() - c.blue() > 40;
}

bool dark(const QColor &c)
{
    return c.lightness() < 100;
}

} // namespace

TEST(GraphView, ScaleFollowsTheLargestCoordinate)
{
    const struct
    {
        double largest;
        double scale;
    } cases[] = {{0, 0.1},  {0.05, 0.1}, {0.23, 0.3}, {0.4, 0.4}, {0.5, 1},
                 {0.99, 1}, {1, 1},      {3.2, 4},    {10, 10},   {12, 10}};
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(GraphView::scaleFor(c.largest), c.scale) << c.largest;
    EXPECT_EQ(GraphView::scaleText(0.3, 0), QStringLiteral("0.3px"));
    EXPECT_EQ(GraphView::scaleText(2, 1), QStringLiteral("2.0\""));
    EXPECT_EQ(GraphView::scaleText(10, 2), QStringLiteral("10.0\""));
}

TEST(GraphView, KeepsAWindowOf401Samples)
{
    GraphView view;
    for (int i = 0; i < 401; ++i)
        view.addGraphSample(i, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(view.driftsXY.size(), 401);
    view.addGraphSample(401, 1, 2, 3, 4, 5, 6);
    for (qsizetype size : {view.driftsXY.size(), view.driftsEQ.size(), view.corrections.size(), view.ditherings.size()})
        EXPECT_EQ(size, 401);
    EXPECT_EQ(view.driftsXY.first().x(), 1);
    EXPECT_EQ(view.driftsXY.last(), QPointF(401, 1));
    EXPECT_EQ(view.driftsEQ.last(), QPointF(2, 3));
    EXPECT_EQ(view.corrections.last(), QPointF(4, 5));
    EXPECT_EQ(view.ditherings.last(), 6);
    view.resetGraph();
    EXPECT_TRUE(view.driftsXY.isEmpty() && view.driftsEQ.isEmpty() && view.corrections.isEmpty() &&
                view.ditherings.isEmpty());
}

TEST(GraphView, WorkedExampleOfAWideView)
{
    // 300 x 100, show 50, mode 0, largest coordinate 0.23: c = 50, x0 = 110, w = 190, s = 0.3,
    // u = 150. The newest sample (0.1, -0.2) is the green dot at (65, 80); its blue point in the
    // linear plot lies at y = 65 and its red one at y = 20.
    GraphView view;
    view.resize(300, 100);
    QLabel scale;
    scale.setText(QStringLiteral("unchanged"));
    view.scaleField = &scale;
    EXPECT_EQ(draw(view).image.size(), QSize(300, 100));
    EXPECT_EQ(scale.text(), QStringLiteral("unchanged")) << "an empty graph keeps the label";

    view.addGraphSample(0.23, 0, 0, 0, 0, 0, 0);
    view.addGraphSample(0.1, -0.2, 0, 0, 0, 0, 0);
    const Drawn d = draw(view);
    EXPECT_EQ(scale.text(), QStringLiteral("0.3px"));
    EXPECT_TRUE(greenish(d.at(65, 80))) << d.at(65, 80).name().toStdString();
    // The radial axes cross at the centre: blue across, red up.
    EXPECT_TRUE(d.around(20, 50, bluish));
    EXPECT_TRUE(d.around(50, 20, reddish));
    // The older sample's blue line starts at y = c + 0.23 * 150 = 84.5 at x0 and reaches y = 65
    // one step (3.8 points) later; the red line goes from y = 50 down to y = 20.
    EXPECT_TRUE(d.around(110, 84, bluish));
    EXPECT_TRUE(d.around(114, 65, bluish));
    EXPECT_TRUE(d.around(114, 20, reddish));
    // Nothing is drawn past the drawn samples, between the grid lines.
    EXPECT_EQ(d.at(250, 73), QColor(Qt::white));
}

TEST(GraphView, ModesChooseTheSeriesAndNaNSamplesAreLeftOut)
{
    GraphView view;
    view.resize(100, 100); // square: one plot, radial
    QLabel scale;
    view.scaleField = &scale;
    view.addGraphSample(0.1, 0.1, 3.2, 0, 12, 0, 1);
    view.addGraphSample(NAN, 99, 0, NAN, 0, 0, 0);
    const struct
    {
        int mode;
        const char *label;
    } cases[] = {{0, "0.1px"}, {1, "4.0\""}, {2, "10.0\""}, {7, "0.1\""}};
    for (const auto &c : cases) {
        view.mode = c.mode;
        draw(view);
        EXPECT_EQ(scale.text(), QLatin1String(c.label)) << c.mode;
    }
    // The newest sample has a NaN: it is not drawn in green; the older one is a dot at
    // (50 + 0.1 * 450, 50 - 0.1 * 450).
    view.mode = 0;
    const Drawn d = draw(view);
    EXPECT_FALSE(greenish(d.at(95, 5)));
    EXPECT_TRUE(dark(d.at(95, 5)));
}

TEST(GraphView, ASquareLinearViewDrawsNoRadialPlot)
{
    GraphView view;
    view.resize(100, 100);
    view.type = 1;
    view.addGraphSample(0.3, -0.3, 0, 0, 0, 0, 0);
    view.addGraphSample(0.3, -0.3, 0, 0, 0, 0, 0);
    const Drawn d = draw(view);
    // No vertical red axis at x = c, no dot; from x = 0 the blue time line runs at 50 + 0.3 * 150
    // and the red one at 50 - 0.3 * 150.
    EXPECT_FALSE(d.around(50, 80, reddish));
    EXPECT_TRUE(d.around(1, 95, bluish));
    EXPECT_TRUE(d.around(1, 5, reddish));
}

// Where a person expects the plots in views of several shapes, on the picture itself (y down):
// both plots whenever the view is not square, each scaled into its own part, and the scale's unit
// written on each. One screenshot per shape goes to the test logs.
TEST(GraphView, EveryShapeShowsItsPlotsWholeWithTheUnit)
{
    const struct
    {
        const char *name;
        QSize size;
        int type;
        int mode;         // 0 px, 1 arcseconds
        QRect radialPart; // empty when the radial plot is not drawn
        QRect timePart;   // empty when the time plot is not drawn
    } cases[] = {
            {"square-radial", {300, 300}, 0, 0, {0, 0, 300, 300}, {}},
            {"square-linear", {300, 300}, 1, 0, {}, {0, 0, 300, 300}},
            // A view that is not square draws both plots, whichever type is chosen.
            {"wide", {630, 300}, 1, 1, {0, 0, 300, 300}, {310, 0, 320, 300}},
            {"nearly-square", {400, 300}, 0, 0, {0, 0, 200, 300}, {200, 0, 200, 300}},
            {"tall", {440, 630}, 1, 1, {0, 0, 440, 315}, {0, 315, 440, 315}},
            {"very-tall", {200, 800}, 1, 0, {0, 0, 200, 200}, {0, 210, 200, 590}},
    };
    const auto tinted = [](const QColor &c) {
        return bluish(c) || reddish(c);
    };
    const auto white = [](const QColor &c) {
        return c == QColor(Qt::white);
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GraphView view;
        view.resize(c.size);
        view.type = c.type;
        view.mode = c.mode;
        // Two turns of a spiral out to a radius of 1.6 (scale 2, so one solid ring every unit),
        // the same in px and in arcseconds, with a dither halfway through.
        for (int i = 0; i < 50; ++i) {
            const double t = 2 * std::numbers::pi * i / 25, r = 0.6 + i / 49.0;
            const double x = r * std::cos(t), y = r * std::sin(t);
            view.addGraphSample(x, y, x, y, 0, 0, i >= 30 && i < 35 ? 1 : 0);
        }
        const QImage image = draw(view).image;
        image.save(testsupport::artifactFolder() + QStringLiteral("/graph-%1.png").arg(QLatin1String(c.name)));
        const QRect all = image.rect();
        const auto count = [&](const QRect &area, auto keep) {
            int n = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    n += keep(x, y, image.pixelColor(x, y)) ? 1 : 0;
            return n;
        };

        // The radial plot fills the largest square centred in its part; its axes cross there.
        const int side = std::min(c.radialPart.width(), c.radialPart.height());
        QRect square(0, 0, side, side);
        square.moveCenter(c.radialPart.center());
        const QPoint centre = square.center();
        // Lines end half a point past their ends, antialiased: one pixel more is allowed around a
        // part.
        const auto onAxis = [&](int x, int y) {
            return c.radialPart.adjusted(-1, -1, 1, 1).contains(x, y) &&
                   (std::abs(x - centre.x()) <= 4 || std::abs(y - centre.y()) <= 4);
        };

        // The time plot's blue and red lines run across its whole width, and nothing blue or red
        // lies outside it but the radial plot's axes.
        if (!c.timePart.isEmpty()) {
            const int edge = c.timePart.width() / 20;
            for (const QRect &end : {QRect(c.timePart.left(), c.timePart.top(), edge, c.timePart.height()),
                                     QRect(c.timePart.right() - edge, c.timePart.top(), edge, c.timePart.height())}) {
                EXPECT_GT(count(end, [](int, int, const QColor &p) { return bluish(p); }), 0) << end.x();
                EXPECT_GT(count(end, [](int, int, const QColor &p) { return reddish(p); }), 0) << end.x();
            }
        }
        EXPECT_EQ(count(all,
                        [&](int x, int y, const QColor &p) {
                            return tinted(p) && !c.timePart.adjusted(-1, -1, 1, 1).contains(x, y) && !onAxis(x, y);
                        }),
                  0);

        if (!c.radialPart.isEmpty()) {
            // The newest dot is green, inside the radial square; the rest of its part is blank.
            EXPECT_GT(count(square, [](int, int, const QColor &p) { return greenish(p); }), 0);
            EXPECT_EQ(count(all, [&](int x, int y, const QColor &p) { return greenish(p) && !square.contains(x, y); }),
                      0);
            EXPECT_EQ(count(c.radialPart,
                            [&](int x, int y, const QColor &p) {
                                return !white(p) && !square.adjusted(-1, -1, 1, 1).contains(x, y);
                            }),
                      0);
            // Coming in from each side of the square, beside the axes, the first thing met is the
            // outer ring: a few points in, never on the square's edge, so never on the view's.
            const struct
            {
                QPoint from;
                QPoint step;
            } scans[] = {{{square.left(), centre.y() + 6}, {1, 0}},
                         {{square.right(), centre.y() - 6}, {-1, 0}},
                         {{centre.x() + 6, square.top()}, {0, 1}},
                         {{centre.x() - 6, square.bottom()}, {0, -1}}};
            for (const auto &scan : scans) {
                int in = 0;
                while (in < side / 2 && white(image.pixelColor(scan.from + in * scan.step)))
                    ++in;
                EXPECT_GE(in, 1) << "the ring touches the edge at " << scan.from.x() << "," << scan.from.y();
                EXPECT_LE(in, side / 20 + 3)
                        << "the ring is far inside its square at " << scan.from.x() << "," << scan.from.y();
            }
            // The view's border beside the radial plot is blank but where the axes end.
            EXPECT_EQ(count(all,
                            [&](int x, int y, const QColor &p) {
                                const bool border = x == 0 || y == 0 || x == all.right() || y == all.bottom();
                                return border && c.radialPart.contains(x, y) && !onAxis(x, y) && !white(p);
                            }),
                      0);
        }

        // The unit: the same samples read in the other unit change the picture only in the top
        // left corner of each plot, where the scale is written ("2.0px" or "2.0\"").
        view.mode = 1 - c.mode;
        const QImage otherUnit = draw(view).image;
        QList<QRect> corners;
        if (!c.radialPart.isEmpty())
            corners.append(QRect(square.topLeft(), QSize(std::min(80, side / 2), 30)));
        if (!c.timePart.isEmpty())
            corners.append(QRect(c.timePart.topLeft(), QSize(std::min(80, c.timePart.width() / 2), 30)));
        for (const QRect &corner : corners)
            EXPECT_GT(count(corner, [&](int x, int y, const QColor &p) { return p != otherUnit.pixelColor(x, y); }), 5)
                    << "no unit at " << corner.x() << "," << corner.y();
        EXPECT_EQ(count(all,
                        [&](int x, int y, const QColor &p) {
                            const bool inCorner = std::any_of(corners.begin(), corners.end(),
                                                              [&](const QRect &r) { return r.contains(x, y); });
                            return !inCorner && p != otherUnit.pixelColor(x, y);
                        }),
                  0);
    }
}
