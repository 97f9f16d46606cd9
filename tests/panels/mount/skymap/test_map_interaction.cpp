// The sky map answering the user: clicks and their picks, the centring toggle, the scroll centre
// across a zoom and a restart, zoom and rotation through the view, menu choices, the search field,
// and the seam's operations.

#include "panels/mount/skymap/MapView.h"
#include "panels/mount/skymap/MapViewDelegate.h"
#include "panels/mount/skymap/SkyGeometry.h"
#include "tests/panels/mount/skymap/SkyMapTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace skymaptest;
using testsupport::waitFor;

// What the map told its delegate, in order.
struct RecordingDelegate : MapViewDelegate
{
    struct Call
    {
        QString kind;
        MapEntryPtr entry;
    };
    std::vector<Call> calls;
    void selectedWithEntry(const MapEntryPtr &entry) override { calls.push_back({QStringLiteral("selected"), entry}); }
    void addHistoryWithEntry(const MapEntryPtr &entry) override { calls.push_back({QStringLiteral("history"), entry}); }
};

// A trackpad gesture as the platform delivers it.
void sendGesture(MapView &map, Qt::NativeGestureType type, double value)
{
    QNativeGestureEvent gesture(type, QPointingDevice::primaryPointingDevice(), 2, QPointF(5, 5), QPointF(5, 5),
                                QPointF(5, 5), value, QPointF());
    QCoreApplication::sendEvent(&map, &gesture);
}

class MapInteraction : public ::testing::Test
{
protected:
    void SetUp() override
    {
        isolateSettings();
        area.setWidgetResizable(false);
        map = new MapView;
        area.setWidget(map);
        area.resize(400, 300);
        map->delegate = &delegate;
        map->selectedWithEntry = [this](const std::optional<SkyMapEntry> &entry) {
            seamSelections.push_back(entry);
        };
        map->addHistoryWithEntry = [this](const SkyMapEntry &entry) {
            seamHistory.push_back(entry);
        };
    }

    QPoint at(double alt, double az) const { return viewPoint(*map, skygeometry::zenithProjection(alt, az)); }

    // The map point in the middle of the scroll area's viewport.
    QPointF middleOfView() const
    {
        const QSize visible = area.viewport()->size();
        const QPointF middle(area.horizontalScrollBar()->value() + visible.width() / 2.0,
                             area.verticalScrollBar()->value() + visible.height() / 2.0);
        return map->skyTransform().inverted().map(middle);
    }

    void click(QPoint point, Qt::MouseButton button = Qt::LeftButton) { QTest::mouseClick(map, button, {}, point); }

    QScrollArea area;
    MapView *map = nullptr;
    RecordingDelegate delegate;
    std::vector<std::optional<SkyMapEntry>> seamSelections;
    std::vector<SkyMapEntry> seamHistory;
};

TEST_F(MapInteraction, AClickPicksTheNearestDrawnObjectWithinOneDegree)
{
    clearSky(*map);
    const MapEntryPtr star = map->stars()[10];
    place(star, 60, 90);
    star->mag = 1;
    star->diameter = MapEntry::diameterDegrees(0, 1);
    const MapEntryPtr dso = map->dsos()[10];
    place(dso, 60, 90); // the same place: the star wins the tie
    dso->diameter = 0.5;
    const MapEntryPtr lone = map->dsos()[11];
    place(lone, 50, 200);
    lone->diameter = 0.5;
    const MapEntryPtr faint = map->stars()[11];
    place(faint, 40, 300);
    faint->mag = 6; // beyond the magnitude limit: not drawn, so never picked
    map->dropCaches(true);
    picture(*map); // the drawing sets the drawn flags
    ASSERT_TRUE(star->visible && dso->visible && lone->visible);
    ASSERT_FALSE(faint->visible);

    const MapEntryPtr previous = std::make_shared<MapEntry>(1.0, 2.0);
    const struct
    {
        const char *what;
        double alt, az;
        MapEntryPtr picked;
    } cases[] = {
            {"a star and a deep-sky object at one place: the star", 60, 90, star},
            {"a lone object", 50, 200, lone},
            {"half a degree beside it", 50.5, 200, lone},
            {"an object not drawn: nothing", 40, 300, nullptr},
            {"a degree and a half from everything: nothing", 48.5, 200, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        map->setSelectionEntry(previous);
        delegate.calls.clear();
        seamSelections.clear();
        click(at(c.alt, c.az));
        EXPECT_EQ(map->selectionEntry(), c.picked);
        ASSERT_EQ(delegate.calls.size(), 1u);
        EXPECT_EQ(delegate.calls[0].kind, QStringLiteral("selected"));
        EXPECT_EQ(delegate.calls[0].entry, c.picked);
        ASSERT_EQ(seamSelections.size(), 1u);
        EXPECT_EQ(seamSelections[0].has_value(), c.picked != nullptr);
        if (c.picked) {
            EXPECT_EQ(seamSelections[0]->j2kRA, c.picked->j2kRA);
        }
    }
    // The click does not recompute the place of what it picks.
    EXPECT_EQ(star->alt, 60);
}

TEST_F(MapInteraction, ARightClickClears)
{
    const MapEntryPtr target = std::make_shared<MapEntry>(1.0, 2.0);
    map->setSelectionEntry(target);
    delegate.calls.clear();
    click(QPoint(200, 200), Qt::RightButton);
    EXPECT_FALSE(map->selectionEntry());
    ASSERT_EQ(delegate.calls.size(), 1u);
    EXPECT_FALSE(delegate.calls[0].entry);
    EXPECT_FALSE(map->selection());
}

TEST_F(MapInteraction, CentringAlternatesBetweenSelectionAndPosition)
{
    area.show();
    map->setZoom(10);
    const MapEntryPtr selection = std::make_shared<MapEntry>(1.0, 2.0);
    place(selection, 40, 120);
    const MapEntryPtr position = std::make_shared<MapEntry>(3.0, 4.0);
    place(position, 55, 300);
    auto expectMiddleAt = [&](const MapEntryPtr &entry) {
        const QPointF expected = skygeometry::zenithProjection(entry->alt, entry->az);
        const QPointF middle = middleOfView();
        EXPECT_NEAR(middle.x(), expected.x(), 1 / map->rawScale());
        EXPECT_NEAR(middle.y(), expected.y(), 1 / map->rawScale());
    };

    // Neither: no centre, no scrolling.
    const int h = area.horizontalScrollBar()->value(), v = area.verticalScrollBar()->value();
    map->centerAction();
    EXPECT_FALSE(map->centerEntry());
    EXPECT_EQ(area.horizontalScrollBar()->value(), h);
    EXPECT_EQ(area.verticalScrollBar()->value(), v);

    // A position only: the position.
    map->setPositionEntry(position);
    map->centerAction();
    EXPECT_EQ(map->centerEntry(), position);
    expectMiddleAt(position);

    // With a selection: selection, position, selection...
    map->setSelectionEntry(selection);
    for (const MapEntryPtr &expected : {selection, position, selection, position}) {
        map->centerAction();
        EXPECT_EQ(map->centerEntry(), expected);
        expectMiddleAt(expected);
    }
    // A centre but no selection: none, and the view stays.
    map->setSelectionEntry(nullptr);
    const int hh = area.horizontalScrollBar()->value();
    map->centerAction();
    EXPECT_FALSE(map->centerEntry());
    EXPECT_EQ(area.horizontalScrollBar()->value(), hh);
}

TEST_F(MapInteraction, TheScrollCentreSurvivesAZoomAndARestart)
{
    area.show();
    map->setZoom(10.5);
    const MapEntryPtr target = std::make_shared<MapEntry>(1.0, 2.0);
    place(target, 30, 60);
    map->setCenterEntry(target);
    const QPointF centre = skygeometry::zenithProjection(30, 60);
    EXPECT_NEAR(middleOfView().x(), centre.x(), 0.5);

    map->zoomInAction();
    EXPECT_NEAR(map->zoom(), 11, 0.001);
    EXPECT_NEAR(middleOfView().x(), centre.x(), 0.5);
    EXPECT_NEAR(middleOfView().y(), centre.y(), 0.5);
    map->zoomOutAction();
    EXPECT_NEAR(map->zoom(), 10.5, 0.001);
    EXPECT_NEAR(middleOfView().y(), centre.y(), 0.5);
    // The window saves the centre whenever it scrolls.
    map->saveScrollCenter();
    EXPECT_NEAR(defaults().doubleDefault(QStringLiteral("centerX"), 0), centre.x(), 0.5);
    EXPECT_NEAR(defaults().doubleDefault(QStringLiteral("centerY"), 0), centre.y(), 0.5);

    // The window's map of the next run: zoom and rotation from the settings, the centre a second later.
    map->setRotation(30);
    QScrollArea again;
    again.setWidgetResizable(false);
    auto *restored = new MapView;
    again.setWidget(restored);
    again.resize(400, 300);
    again.show();
    restored->adoptStoredState();
    EXPECT_NEAR(restored->zoom(), 10.5, 0.001);
    EXPECT_EQ(restored->rotation(), 30);
    auto restoredMiddle = [&] {
        const QSize visible = again.viewport()->size();
        const QPointF middle(again.horizontalScrollBar()->value() + visible.width() / 2.0,
                             again.verticalScrollBar()->value() + visible.height() / 2.0);
        return restored->skyTransform().inverted().map(middle);
    };
    ASSERT_TRUE(waitFor([&] {
        const QPointF middle = restoredMiddle();
        return std::abs(middle.x() - centre.x()) < 0.5 && std::abs(middle.y() - centre.y()) < 0.5;
    })) << restoredMiddle().x()
        << " " << restoredMiddle().y() << " want " << centre.x() << " " << centre.y() << " bars "
        << again.horizontalScrollBar()->value() << "/" << again.horizontalScrollBar()->maximum() << " "
        << again.verticalScrollBar()->value() << "/" << again.verticalScrollBar()->maximum() << " width "
        << restored->width();
}

// Counts the paint events a widget gets.
struct PaintCounter : QObject
{
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

TEST_F(MapInteraction, MovingTheMarksRepaintsOnlyTheOverlay)
{
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    ASSERT_TRUE(waitFor([&] { return map->framesDrawn() > 0; }));
    PaintCounter overlayPaints;
    map->overlay()->installEventFilter(&overlayPaints);
    const quint64 frames = map->framesDrawn();

    const MapEntryPtr target = std::make_shared<MapEntry>(1.0, 2.0);
    place(target, 50, 30);
    const MapEntryPtr mount = std::make_shared<MapEntry>(3.0, 4.0);
    place(mount, 60, 45);
    map->setSelectionEntry(target);
    ASSERT_TRUE(waitFor([&] { return overlayPaints.paints >= 1; }));
    map->setPositionEntry(mount);
    map->fovWidth = 2;
    map->fovHeight = 1;
    ASSERT_TRUE(waitFor([&] { return overlayPaints.paints >= 2; }));
    click(at(10, 300), Qt::RightButton);
    ASSERT_TRUE(waitFor([&] { return overlayPaints.paints >= 3; }));
    EXPECT_EQ(map->framesDrawn(), frames) << "the chart beneath was drawn again from its last frame";

    // What the chart shows changes: it is drawn anew.
    map->setRotation(15);
    ASSERT_TRUE(waitFor([&] { return map->framesDrawn() > frames; }));
    const quint64 rotated = map->framesDrawn();
    defaults().setObject(QStringLiteral("magnitudeLimit"), 6);
    map->setSelectionEntry(target);
    ASSERT_TRUE(waitFor([&] { return map->framesDrawn() > rotated; })) << "a setting the chart reads";
}

TEST_F(MapInteraction, AFrameDrawnAgainHasThePixelsOfTheChart)
{
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    map->setZoom(11);
    const MapEntryPtr target = std::make_shared<MapEntry>(1.0, 2.0);
    place(target, 40, 30);
    map->setCenterEntry(target);
    // Once the view has settled, a repaint of all that shows makes the frame (or finds it made).
    QTest::qWait(0);
    map->repaint();
    // What shows, as the scroll area's viewport is drawn (the map from its frame).
    const QRect showing = map->visibleRegion().boundingRect();
    ASSERT_FALSE(showing.isEmpty());
    const quint64 frames = map->framesDrawn();
    // A part of it, as an exposed part is drawn again from the frame.
    const QRect part = showing.adjusted(30, 20, -50, -10);
    const QImage grabbed = map->grab(part).toImage();
    EXPECT_EQ(map->framesDrawn(), frames) << "drawn from the frame";
    const QImage viewed = grabbed.convertToFormat(QImage::Format_ARGB32);
    // The same part drawn directly, at the same pixel ratio, as part of a drawing of the whole map.
    const qreal ratio = map->devicePixelRatioF();
    // In the format of what the view is drawn on: translucent layers round alike.
    QImage whole(map->size() * ratio, grabbed.format());
    whole.setDevicePixelRatio(ratio);
    whole.fill(Qt::transparent);
    map->render(&whole, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    EXPECT_GT(map->framesDrawn(), frames) << "the whole map is drawn directly";
    const QImage direct =
            whole.copy(QRect(part.topLeft() * ratio, part.size() * ratio)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(viewed.size(), direct.size());
    // The same pixels up to antialiased edges: the rasterizer clips paths to the surface it draws
    // on, and the frame's surface is the visible part only, so a grid line crossing the whole map
    // may land up to half a pixel apart and its edge pixels trade their coverage. So each pixel is
    // compared with the nearest match among the direct drawing's pixels around it, and few may
    // differ at all. A frame from the wrong place or at the wrong scale differs by whole objects.
    const auto channelDifference = [](QRgb a, QRgb b) {
        return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
    };
    int largest = 0, differing = 0;
    for (int y = 0; y < direct.height(); ++y) {
        for (int x = 0; x < direct.width(); ++x) {
            const QRgb seen = viewed.pixel(x, y);
            differing += channelDifference(seen, direct.pixel(x, y)) > 0;
            int nearest = 255;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    if (direct.valid(x + dx, y + dy))
                        nearest = std::min(nearest, channelDifference(seen, direct.pixel(x + dx, y + dy)));
                }
            }
            largest = std::max(largest, nearest);
        }
    }
    EXPECT_LE(largest, 24) << "pixel ratio " << ratio << ", format " << grabbed.format();
    EXPECT_LT(differing, direct.width() * direct.height() / 50);
}

TEST_F(MapInteraction, AMapOutsideAScrollAreaKeepsItsCentreButNeverScrolls)
{
    MapView alone;
    const MapEntryPtr target = std::make_shared<MapEntry>(1.0, 2.0);
    place(target, 30, 60);
    alone.setCenterEntry(target);
    EXPECT_EQ(alone.centerEntry(), target);
    alone.saveScrollCenter();
    EXPECT_FALSE(defaults().contains(QStringLiteral("centerX")));
    alone.setZoom(11);
    EXPECT_EQ(alone.width(), 2048);
    EXPECT_FALSE(defaults().contains(QStringLiteral("centerY")));
    alone.restoreScrollCenter();
    EXPECT_EQ(alone.centerEntry(), target);
}

TEST_F(MapInteraction, ZoomThroughTheView)
{
    const struct
    {
        const char *what;
        double from;
        std::function<void(MapView &)> act;
        double zoom; // after
    } cases[] = {
            {"13 is refused", 10, [](MapView &m) { m.setZoom(13); }, 10},
            {"8.9 is refused", 10, [](MapView &m) { m.setZoom(8.9); }, 10},
            {"12.99 is taken", 10, [](MapView &m) { m.setZoom(12.99); }, 12.99},
            {"not a number is refused", 10, [](MapView &m) { m.setZoom(std::nan("")); }, 10},
            {"zoom in from 12.5 asks for 13: nothing", 12.5, [](MapView &m) { m.zoomInAction(); }, 12.5},
            {"zoom out from 9.4 asks for 8.9: nothing", 9.4, [](MapView &m) { m.zoomOutAction(); }, 9.4},
            {"zoom in: half a step", 10, [](MapView &m) { m.zoomInAction(); }, 10.5},
            {"zoom out: half a step", 10, [](MapView &m) { m.zoomOutAction(); }, 9.5},
            {"Ctrl and the wheel up: in", 10,
             [](MapView &m) {
                 QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton,
                                   Qt::ControlModifier, Qt::NoScrollPhase, false);
                 QCoreApplication::sendEvent(&m, &wheel);
             },
             10.5},
            {"Ctrl and the wheel down: out", 10,
             [](MapView &m) {
                 QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton,
                                   Qt::ControlModifier, Qt::NoScrollPhase, false);
                 QCoreApplication::sendEvent(&m, &wheel);
             },
             9.5},
            {"a pinch: a fifth of its magnification", 10,
             [](MapView &m) { sendGesture(m, Qt::ZoomNativeGesture, 1.0); }, 10.2},
            {"a pinch beyond the bounds: nothing", 12.9, [](MapView &m) { sendGesture(m, Qt::ZoomNativeGesture, 1.0); },
             12.9},
            {"only the changing phase counts", 10,
             [](MapView &m) {
                 sendGesture(m, Qt::BeginNativeGesture, 1.0);
                 sendGesture(m, Qt::EndNativeGesture, 1.0);
             },
             10},
            {"the wheel alone scrolls, never zooms", 10,
             [](MapView &m) {
                 QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                                   Qt::NoScrollPhase, false);
                 QCoreApplication::sendEvent(&m, &wheel);
             },
             10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        map->setZoom(c.from);
        c.act(*map);
        EXPECT_NEAR(map->zoom(), c.zoom, 0.001);
        EXPECT_EQ(map->width(), map->height());
        EXPECT_EQ(map->overlay()->size(), map->size());
        EXPECT_NEAR(defaults().doubleDefault(QStringLiteral("zoom"), 0), c.zoom, 0.001) << "stored";
    }
}

TEST_F(MapInteraction, RotationThroughTheViewFollowsTheFlipsAndIsStored)
{
    map->setRotation(30);
    map->rotateCWAction();
    EXPECT_EQ(map->rotation(), 45);
    EXPECT_EQ(defaults().doubleDefault(QStringLiteral("rotation"), 0), 45);
    map->setRotation(-15);
    EXPECT_EQ(map->rotation(), 345);
    // One flip, as the drawing reads it: the buttons turn the other way.
    defaults().setBool(QStringLiteral("flipMapHorizontally"), true);
    picture(*map);
    map->setRotation(30);
    map->rotateCWAction();
    EXPECT_EQ(map->rotation(), 15);
    map->rotateCCWAction();
    EXPECT_EQ(map->rotation(), 30);
    // A turn of the fingers turns the map the other way round, as one flip reverses it.
    sendGesture(*map, Qt::RotateNativeGesture, 10);
    EXPECT_EQ(map->rotation(), 40);
    defaults().setBool(QStringLiteral("flipMapHorizontally"), false);
    picture(*map);
    sendGesture(*map, Qt::RotateNativeGesture, 10);
    EXPECT_EQ(map->rotation(), 30);
    sendGesture(*map, Qt::RotateNativeGesture, 45);
    EXPECT_EQ(map->rotation(), 345);
}

TEST_F(MapInteraction, AChoiceFromAMenuSelectsForTheLastSiteAndGoesToTheHistory)
{
    map->refreshMap(48.5, 9.25, 410);
    ASSERT_TRUE(waitFor([&] { return map->refreshesFinished() == 1; }));
    const MapEntryPtr chosen = std::make_shared<MapEntry>(6.75, -16.7);
    chosen->name = QStringLiteral("Sirius");
    QAction item(QStringLiteral("Sirius"));
    item.setData(QVariant::fromValue(chosen));
    delegate.calls.clear();
    seamSelections.clear();
    map->selectAction(&item);

    MapEntry expected = *chosen;
    expected.updateHorizontalCoordinates(48.5, 9.25, 410);
    EXPECT_NEAR(chosen->alt, expected.alt, 0.05);
    EXPECT_EQ(map->selectionEntry(), chosen);
    ASSERT_EQ(delegate.calls.size(), 2u);
    EXPECT_EQ(delegate.calls[0].kind, QStringLiteral("selected"));
    EXPECT_EQ(delegate.calls[1].kind, QStringLiteral("history"));
    EXPECT_EQ(delegate.calls[1].entry, chosen);
    ASSERT_EQ(seamSelections.size(), 1u);
    ASSERT_EQ(seamHistory.size(), 1u);
    EXPECT_EQ(seamHistory[0].name, QStringLiteral("Sirius"));

    // Items without an entry do nothing.
    QAction header(QStringLiteral("-- LOCAL --"));
    QAction text(QStringLiteral("text"));
    text.setData(QStringLiteral("not an entry"));
    QAction empty(QStringLiteral("empty"));
    empty.setData(QVariant::fromValue(MapEntryPtr()));
    delegate.calls.clear();
    for (QAction *action : {&header, &text, &empty, static_cast<QAction *>(nullptr)})
        map->selectAction(action);
    EXPECT_TRUE(delegate.calls.empty());
    EXPECT_EQ(map->selectionEntry(), chosen);
}

TEST_F(MapInteraction, TheSearchFieldAsksTheMapToSearch)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *field = new QLineEdit(&window);
    auto *other = new QLineEdit(&window);
    layout->addWidget(field);
    layout->addWidget(other);
    QSignalSpy searches(map, &MapView::searchRequested);

    // Without a field nothing happens.
    map->searchAction(other);
    EXPECT_EQ(searches.count(), 0);

    map->setObjectSearch(field);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    other->setFocus();
    // Another sender only puts the field in focus.
    map->searchAction(other);
    EXPECT_EQ(searches.count(), 0);
    EXPECT_TRUE(waitFor([&] { return field->hasFocus(); }));

    field->setText(QStringLiteral("m 31"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(searches.count(), 1);
    EXPECT_EQ(searches.at(0).at(0).toString(), QStringLiteral("m 31"));
    EXPECT_EQ(map->objectSearch(), field);
    EXPECT_EQ(map->searchMenu()->title(), QStringLiteral("Search"));

    // A field replaced no longer searches.
    map->setObjectSearch(other);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(searches.count(), 1);
}

TEST_F(MapInteraction, TheSeamsOperations)
{
    SkyMap &seam = *map;
    EXPECT_EQ(seam.view(), map);
    EXPECT_FALSE(seam.position());
    EXPECT_FALSE(seam.center());
    EXPECT_FALSE(seam.selection());

    SkyMapEntry entry = seam.entry(5.5, -5.4);
    EXPECT_EQ(entry.j2kRA, 5.5);
    EXPECT_EQ(entry.j2kDec, -5.4);
    EXPECT_FALSE(entry.name);
    seam.updateHorizontalCoordinates(entry, 48.5, 9.25, 0);
    MapEntry expected(5.5, -5.4);
    expected.updateHorizontalCoordinates(48.5, 9.25, 0);
    EXPECT_NEAR(entry.alt, expected.alt, 1e-3);
    EXPECT_NEAR(entry.az, expected.az, 1e-3);

    entry.name = QStringLiteral("Mount");
    seam.setPosition(entry);
    ASSERT_TRUE(seam.position());
    EXPECT_EQ(seam.position()->name, QStringLiteral("Mount"));
    EXPECT_EQ(seam.position()->alt, entry.alt);
    // The position's place of date follows from its J2000 coordinates (the field of view turns by it).
    EXPECT_NEAR(map->positionEntry()->ra, expected.ra, 1e-9);

    seam.setCenter(entry);
    ASSERT_TRUE(seam.center());
    EXPECT_EQ(seam.center()->j2kRA, 5.5);
    seam.setCenter(std::nullopt);
    EXPECT_FALSE(seam.center());

    seam.setZoom(11);
    EXPECT_EQ(map->width(), 2048);
    seam.setRotation(-90);
    EXPECT_EQ(map->rotation(), 270);

    // The site the last refresh took, for the shell's periodic refresh.
    seam.refreshMap(48.5, 9.25, 410);
    EXPECT_EQ(map->site(), (MapView::Site{48.5, 9.25, 410}));
}

} // namespace
