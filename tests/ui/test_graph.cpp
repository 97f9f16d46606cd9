// The guiding graph: its sample window, its scale, and what it draws where.

#include "tests/support/QStringPrinter.h"
#include "ui/GraphView.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <cmath>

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
