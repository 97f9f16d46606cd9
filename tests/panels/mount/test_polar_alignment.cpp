// The polar-alignment panel (offscreen): the clock's arithmetic and the texts the panel shows for
// it, the stored site's sidereal time, the reticle's drawing on grabbed pictures (the Polaris mark
// where the clock position says, the size whatever the view's) and the one clock that runs while
// the panel is visible.

#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "panels/mount/PolarAlignmentPanel.h"
#include "panels/mount/ReticleView.h"
#include "tests/support/QStringPrinter.h"
#include "tests/support/TestSupport.h"
#include "ui/HideOnDeactivate.h"

#include <velnor.h>

#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPalette>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>

namespace {

constexpr double reticleScale = 1 / 1.4; // pixels per reticle unit

void polarTestSettings()
{
    defaults().setBool(QStringLiteral("highPrecision"), true);
    defaults().removeObject(QStringLiteral("longitude"));
    defaults().removeObject(QStringLiteral("hidePanels"));
}

// Black lines on white, whatever the platform's style.
void usePolarTestPalette(QWidget &widget)
{
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    widget.setPalette(palette);
}

// Whether the picture is inked at `at`, in the view's coordinates (device pixels are the
// picture's: the check holds at any device pixel ratio).
bool isReticleInk(const QImage &image, QPointF at)
{
    const qreal ratio = image.devicePixelRatio();
    const QPoint pixel(int(std::floor(at.x() * ratio)), int(std::floor(at.y() * ratio)));
    if (!image.rect().contains(pixel))
        return false;
    return QColor::fromRgb(image.pixel(pixel)).lightness() < 128;
}

QImage grabReticle(ReticleView &view, QSize size)
{
    view.resize(size);
    return view.grab().toImage();
}

// The box of every inked pixel, in the view's coordinates.
QRectF reticleInkBox(const QImage &image)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (QColor::fromRgb(image.pixel(x, y)).lightness() < 128)
                box |= QRect(x, y, 1, 1);
        }
    }
    const qreal ratio = image.devicePixelRatio();
    return QRectF(box.x() / ratio, box.y() / ratio, box.width() / ratio, box.height() / ratio);
}

// Hours as the panel's texts show them ("-2:47:55.2") back to hours.
double hoursOfText(const QString &text)
{
    const double magnitude = std::fabs(parseSexagesimal(text));
    return text.startsWith(u'-') ? -magnitude : magnitude;
}

// The difference of two times of day in hours, across midnight: in [-12, 12).
double hoursApart(double a, double b)
{
    double d = std::fmod(a - b + 36.0, 24.0);
    if (d < 0)
        d += 24.0;
    return d - 12.0;
}

class PolarAlignment : public ::testing::Test
{
protected:
    void SetUp() override { polarTestSettings(); }
};

struct PolarClockCase
{
    const char *name;
    double lstHours;
    const char *hourAngleText;
    const char *clockText;
    double clockHours;
};

const PolarClockCase polarClockCases[] = {
        {"Polaris on the meridian", 2.798666667, "0:00:00.0", "6:00:00.0", 6},
        {"sidereal midnight", 0, "-2:47:55.2", "7:23:57.6", 7.399333333},
        {"six hours west", 8.798666667, "6:00:00.0", "3:00:00.0", 3},
        {"below the pole", 14.798666667, "12:00:00.0", "12:00:00.0", 12},
        {"six hours east", 20.798666667, "18:00:00.0", "9:00:00.0", 9},
        {"just before Polaris culminates", 2.79, "-0:00:31.2", "6:00:15.6", 6.004333333},
        {"the last second of the day", 23.999722222, "21:12:03.8", "7:23:58.1", 7.399472222},
};

// The arithmetic and the texts the shown panel gives for the same sidereal time.
TEST_F(PolarAlignment, TheClockShowsHourAngleAndClockPosition)
{
    PolarAlignmentPanel panel;
    for (const PolarClockCase &c : polarClockCases) {
        SCOPED_TRACE(c.name);
        const double hourAngle = polarisHourAngle(c.lstHours);
        EXPECT_NEAR(hourAngle, c.lstHours - 2.798666667, 1e-12);
        EXPECT_NEAR(polarClockPosition(hourAngle), c.clockHours, 1e-8);
        EXPECT_EQ(colonSexagesimalString(hourAngle), QLatin1String(c.hourAngleText));
        EXPECT_EQ(colonSexagesimalString(polarClockPosition(hourAngle)), QLatin1String(c.clockText));

        const double lst = c.lstHours;
        panel.setSiderealTimeSource([lst] { return lst; });
        panel.show();
        EXPECT_EQ(panel.lstText->text(), colonSexagesimalString(c.lstHours));
        EXPECT_EQ(panel.polarisHourAngleText->text(), QLatin1String(c.hourAngleText));
        EXPECT_EQ(panel.polarisClockPositionText->text(), QLatin1String(c.clockText));
        EXPECT_NEAR(panel.reticleView->currentHourAngle(), hourAngle, 1e-12);
        panel.hide();
    }
}

// Any hour angle, also outside the range one day of sidereal time gives, lands on the dial
// (0, 12], a full turn of the sky later at the same place.
TEST_F(PolarAlignment, TheClockPositionStaysOnTheDial)
{
    struct DialCase
    {
        double hourAngle;
        double clock;
    };
    const DialCase cases[] = {
            {0, 6},  {6, 3},   {12, 12},  {11.5, 0.25}, {-12, 12}, {-13, 0.5}, {-24, 6},      {24, 6},
            {30, 3}, {-30, 9}, {23, 6.5}, {-1, 6.5},    {47, 6.5}, {-6, 9},    {12.5, 11.75},
    };
    for (const DialCase &c : cases) {
        SCOPED_TRACE(c.hourAngle);
        const double clock = polarClockPosition(c.hourAngle);
        EXPECT_NEAR(clock, c.clock, 1e-12);
        EXPECT_GT(clock, 0);
        EXPECT_LE(clock, 12);
    }
}

// Without a source of its own the panel reads the stored "longitude" (degrees east, 0 when
// absent) through the bus library's sidereal time: 90° east is six hours later.
TEST_F(PolarAlignment, TheSiteSiderealTimeFollowsTheStoredLongitude)
{
    PolarAlignmentPanel panel;
    struct SiteCase
    {
        std::optional<double> longitude;
        double degreesEast;
    };
    const SiteCase cases[] = {{std::nullopt, 0}, {0.0, 0}, {90.0, 90}, {-123.5, -123.5}};
    // The bound lets the clock move on between the panel's reading and the reference; the cases
    // lie hours apart.
    const double toleranceHours = 60.0 / 3600;
    for (const SiteCase &c : cases) {
        SCOPED_TRACE(c.degreesEast);
        if (c.longitude)
            defaults().setObject(QStringLiteral("longitude"), *c.longitude);
        else
            defaults().removeObject(QStringLiteral("longitude"));
        panel.show();
        const double shown = hoursOfText(panel.lstText->text());
        const double greenwich = velnor_lst(0, 0);
        EXPECT_NEAR(hoursApart(shown, greenwich), hoursApart(c.degreesEast / 15.0, 0), toleranceHours);
        EXPECT_NEAR(hoursApart(siteSiderealTime(), velnor_lst(0, c.degreesEast)), 0, toleranceHours);
        EXPECT_NEAR(hoursOfText(panel.polarisHourAngleText->text()), shown - 2.798666667, 0.15 / 3600);
        panel.hide();
    }
}

// The Polaris mark, centred on the inner circle (25 reticle units out), stands where the clock
// position points: at 6 o'clock (straight below the centre) when Polaris culminates, at 3 o'clock
// six hours later. Ink 3 units inside and outside the circle's line along that direction (inside
// the mark, off the line), and none at the same places on the opposite side, where only the line
// passes.
TEST_F(PolarAlignment, ThePolarisMarkStandsAtTheClockPosition)
{
    ReticleView view;
    usePolarTestPalette(view);
    const double lstCases[] = {2.798666667, 8.798666667, 14.798666667, 20.798666667, 0, 5.5, 23.9};
    for (const double lst : lstCases) {
        SCOPED_TRACE(lst);
        view.setSiderealTimeSource([lst] { return lst; });
        const QImage image = grabReticle(view, QSize(200, 200));
        const double clock = polarClockPosition(polarisHourAngle(lst));
        // The hour hand: 30° per hour, clockwise from 12 (screen up).
        const double angle = clock * 30.0 * std::numbers::pi / 180.0;
        const QPointF towards(std::sin(angle), -std::cos(angle));
        const QPointF centre(100, 100);
        for (const double units : {22.0, 28.0}) {
            const QPointF offset = towards * units * reticleScale;
            EXPECT_TRUE(isReticleInk(image, centre + offset)) << "no mark " << units << " units out";
            EXPECT_FALSE(isReticleInk(image, centre - offset)) << "ink opposite the mark, " << units << " units out";
        }
    }
    // At culmination the mark is straight below the centre, as a picture shows it.
    view.setSiderealTimeSource([] { return 2.798666667; });
    const QImage culmination = grabReticle(view, QSize(200, 200));
    EXPECT_TRUE(isReticleInk(culmination, QPointF(100.5, 100 + 25 * reticleScale)));
    EXPECT_FALSE(isReticleInk(culmination, QPointF(100.5, 100 - 22 * reticleScale)));
    EXPECT_FALSE(isReticleInk(culmination, QPointF(100 + 22 * reticleScale, 100.5)));
    EXPECT_FALSE(isReticleInk(culmination, QPointF(100 - 22 * reticleScale, 100.5)));
}

// The reticle keeps its scale at any view size and sits in the middle: the outer circle (276
// units) spans about 197 pixels of the view, centred, whether the view is square, larger, or twice
// as wide as high (at two device pixels per pixel as well: the painter, not the reticle, scales).
TEST_F(PolarAlignment, TheReticleSizeDoesNotDependOnTheView)
{
    ReticleView view;
    usePolarTestPalette(view);
    view.setSiderealTimeSource([] { return 2.798666667; });
    EXPECT_EQ(view.sizeHint(), QSize(200, 200));
    const double outerPixels = 276 * reticleScale;
    const QSize sizes[] = {{200, 200}, {400, 200}, {300, 300}, {600, 300}, {240, 400}};
    for (const QSize &size : sizes) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        const QRectF box = reticleInkBox(grabReticle(view, size));
        EXPECT_NEAR(box.width(), outerPixels, 2.5);
        EXPECT_NEAR(box.height(), outerPixels, 2.5);
        EXPECT_NEAR(box.left() + box.width() / 2.0, size.width() / 2.0, 1.0);
        EXPECT_NEAR(box.top() + box.height() / 2.0, size.height() / 2.0, 1.0);
    }
}

// The panel is a tool window of the mount window, its reticle laid out at least at its own size.
TEST_F(PolarAlignment, ThePanelIsAToolWindowOfItsParent)
{
    QMainWindow mountWindow;
    auto *panel = new PolarAlignmentPanel(&mountWindow);
    EXPECT_TRUE(panel->isWindow());
    EXPECT_EQ(panel->windowType(), Qt::Tool);
    EXPECT_EQ(panel->parentWidget(), &mountWindow);
    ASSERT_NE(panel->reticleView, nullptr);
    EXPECT_EQ(panel->reticleView->parentWidget()->window(), panel);
    panel->show();
    EXPECT_GE(panel->reticleView->width(), 200);
    EXPECT_GE(panel->reticleView->height(), 200);
    // The three star figures keep their places.
    EXPECT_EQ(panel->reticleView->bigDipper.size(), 7);
    EXPECT_EQ(panel->reticleView->cassiopea.size(), 5);
    EXPECT_EQ(panel->reticleView->octants.size(), 4);
    EXPECT_EQ(panel->reticleView->bigDipper.last(), QRectF(73, 0, 10, 10));
    EXPECT_EQ(panel->reticleView->cassiopea.first(), QRectF(-70, -71, 5, 5));
    EXPECT_EQ(panel->reticleView->octants.at(2), QRectF(-31, 29, 3, 3));
}

// The show action applies "hidePanels" (default on) to the panel.
TEST_F(PolarAlignment, TheShowActionFollowsHidePanels)
{
    struct HideCase
    {
        std::optional<bool> hidePanels;
        bool hides;
    };
    const HideCase cases[] = {{std::nullopt, true}, {false, false}, {true, true}};
    for (const HideCase &c : cases) {
        SCOPED_TRACE(c.hidePanels ? (*c.hidePanels ? "on" : "off") : "absent");
        if (c.hidePanels)
            defaults().setBool(QStringLiteral("hidePanels"), *c.hidePanels);
        else
            defaults().removeObject(QStringLiteral("hidePanels"));
        PolarAlignmentPanel panel;
        panel.showPolarAlignmentPanel();
        EXPECT_TRUE(panel.isVisible());
        EXPECT_EQ(hidesOnDeactivate(&panel), c.hides);
        EXPECT_TRUE(panel.clock().isActive());
    }
}

// One clock while the panel is visible: hiding stops it, showing starts it again with an update at
// once, and showing an already visible panel starts nothing more. Each tick of the one timer
// makes exactly one update, so no second loop runs beside it.
TEST_F(PolarAlignment, OneClockRunsWhileThePanelIsVisible)
{
    PolarAlignmentPanel panel;
    int readings = 0;
    panel.setSiderealTimeSource([&readings] { return 1.0 + ++readings / 3600.0; });
    // The reticle reads a fixed time of its own, so that only the clock's updates count.
    panel.reticleView->setSiderealTimeSource([] { return 2.798666667; });
    readings = 0;
    EXPECT_FALSE(panel.clock().isActive());
    EXPECT_EQ(panel.clock().interval(), 1000);
    EXPECT_FALSE(panel.clock().isSingleShot());

    panel.showPolarAlignmentPanel();
    EXPECT_TRUE(panel.clock().isActive());
    EXPECT_EQ(readings, 1) << "no update at once on show";
    EXPECT_EQ(panel.lstText->text(), colonSexagesimalString(1.0 + 1 / 3600.0));

    panel.hide();
    EXPECT_FALSE(panel.clock().isActive());
    // An update that finds the panel hidden changes nothing and leaves the clock stopped.
    panel.updatePolarAlignment();
    EXPECT_EQ(readings, 1);
    EXPECT_FALSE(panel.clock().isActive());
    EXPECT_EQ(panel.lstText->text(), colonSexagesimalString(1.0 + 1 / 3600.0));

    panel.showPolarAlignmentPanel();
    EXPECT_TRUE(panel.clock().isActive());
    EXPECT_EQ(readings, 2) << "showing again did not update at once";
    EXPECT_EQ(panel.lstText->text(), colonSexagesimalString(1.0 + 2 / 3600.0));
    // Shown again while visible, and hidden and shown in a row: still one clock.
    panel.showPolarAlignmentPanel();
    panel.show();
    panel.hide();
    panel.show();
    EXPECT_TRUE(panel.clock().isActive());

    std::vector<int> readingsAtTicks;
    QObject::connect(&panel.clock(), &QTimer::timeout, &panel, [&] { readingsAtTicks.push_back(readings); });
    const int first = readings;
    ASSERT_TRUE(testsupport::waitFor([&] { return readingsAtTicks.size() >= 3; }, std::chrono::seconds(30)));
    for (size_t i = 0; i < readingsAtTicks.size(); ++i)
        EXPECT_EQ(readingsAtTicks[i], first + int(i) + 1) << "tick " << i;
    panel.hide();
    EXPECT_FALSE(panel.clock().isActive());
}

} // namespace
