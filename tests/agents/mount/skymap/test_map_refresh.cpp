// The sky map's refresh: the throttle with an injected clock, what a finished refresh leaves in
// the view's entries, the newest refresh winning, and refreshes from pool threads while the GUI
// thread paints, searches and picks.

#include "agents/mount/skymap/MapView.h"
#include "agents/mount/skymap/SkyCatalogue.h"
#include "tests/agents/mount/skymap/SkyMapTestSupport.h"
#include "tests/support/TestSupport.h"

#include <velnor.h>

#include <QMouseEvent>
#include <QScrollArea>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using skymaptest::isolateSettings;
using testsupport::waitFor;

class MapRefresh : public ::testing::Test
{
protected:
    void SetUp() override { isolateSettings(); }
};

const MapEntryPtr &starNumbered(const MapView &map, int hip)
{
    const auto &stars = map.stars();
    const auto found = std::find_if(stars.begin(), stars.end(), [hip](const MapEntryPtr &s) { return s->id == hip; });
    EXPECT_NE(found, stars.end());
    return *found;
}

// Where the bus library puts an entry's place of date for the site now.
std::pair<double, double> expectedPlace(const MapEntry &entry, const MapView::Site &site)
{
    double alt = 0, az = 0;
    velnor_radec_to_altaz(entry.ra, entry.dec, nullptr, site.latitude, site.longitude, site.elevation, &alt, &az);
    return {alt, az};
}

void expectPlacedFor(const MapEntry &entry, const MapView::Site &site)
{
    const auto [alt, az] = expectedPlace(entry, site);
    // The refresh and this check are a few seconds apart at most: the sky turns 0.004 degrees a second.
    EXPECT_NEAR(entry.alt, alt, 0.05);
    EXPECT_NEAR(std::remainder(entry.az - az, 360), 0, 0.05 / std::max(0.05, std::cos(alt * M_PI / 180)));
}

TEST_F(MapRefresh, TheSameSiteAtMostEveryFiveSecondsAnotherSiteAlways)
{
    MapView map;
    double now = 1000;
    map.setClock([&now] { return now; });
    const MapView::Site home{48.5, 9.25, 410}, away{-33.9, 151.2, 20};
    const struct
    {
        const char *what;
        double now;
        MapView::Site site;
        quint64 started; // refreshes started after the call
    } steps[] = {
            {"a new site: recomputed; the last update's time stays 0", 1000, home, 1},
            {"the same site, long after time 0: recomputed, the time becomes 1000", 1000, home, 2},
            {"4 seconds later: nothing", 1004, home, 2},
            {"6 seconds later: recomputed, the time becomes 1006", 1006, home, 3},
            {"another site: recomputed without moving the time", 1007, away, 4},
            {"that site again 4 seconds after the older stamp: nothing", 1010, away, 4},
            {"and 5 seconds after it: recomputed", 1011, away, 5},
            {"back home at once: recomputed (another site)", 1011.5, home, 6},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        now = step.now;
        map.refreshMap(step.site.latitude, step.site.longitude, step.site.elevation);
        EXPECT_EQ(map.refreshesStarted(), step.started);
        EXPECT_EQ(map.site(), step.site);
    }
    // The newest one is what the view ends with.
    ASSERT_TRUE(waitFor([&] { return map.refreshesFinished() >= 1; }));
    expectPlacedFor(*starNumbered(map, 32349), home);
}

TEST_F(MapRefresh, AFinishedRefreshPlacesEveryObjectAndRebuildsTheSolarSystem)
{
    MapView map;
    EXPECT_FALSE(map.site());
    EXPECT_TRUE(map.solarsys().empty());
    const MapView::Site site{48.5, 9.25, 410};
    const MapEntryPtr sirius = starNumbered(map, 32349);
    const MapEntryPtr andromeda = *std::find_if(map.dsos().begin(), map.dsos().end(), [](const MapEntryPtr &d) {
        return d->name == QStringLiteral("NGC224, M31, Andromeda Galaxy");
    });
    // The selection is brought up to date with everything else.
    MapEntryPtr selected = std::make_shared<MapEntry>(5.5, -5.4);
    map.setSelectionEntry(selected);

    map.refreshMap(site.latitude, site.longitude, site.elevation);
    ASSERT_TRUE(waitFor([&] { return map.refreshesFinished() == 1; }));
    EXPECT_EQ(map.site(), site);
    expectPlacedFor(*sirius, site);
    expectPlacedFor(*andromeda, site);
    expectPlacedFor(*map.milkyway()[3][10], site);
    expectPlacedFor(*map.stars().back(), site);
    expectPlacedFor(*selected, site);
    // The figures share the stars' entries: they moved with them.
    expectPlacedFor(*map.figures()[30][0][0], site);

    QSet<int> ids;
    for (const MapEntryPtr &body : map.solarsys()) {
        ids.insert(body->id);
        EXPECT_TRUE(body->name) << body->id;
        EXPECT_FLOAT_EQ(body->diameter, MapEntry::bodyDiameterDegrees(body->id, body->mag)) << body->id;
        expectPlacedFor(*body, site);
    }
    EXPECT_EQ(ids, (QSet<int>{1, 2, 4, 5, 6, 7, 8, 9, 10}));

    // The next refresh makes new bodies; entries held elsewhere keep theirs.
    const MapEntryPtr oldMoon = map.solarsys().back();
    map.refreshMap(10, 20, 0);
    ASSERT_TRUE(waitFor([&] { return map.refreshesFinished() == 2; }));
    EXPECT_NE(map.solarsys().back().get(), oldMoon.get());
    expectPlacedFor(*oldMoon, site);
}

TEST_F(MapRefresh, TheNewestRefreshWins)
{
    MapView map;
    const MapView::Site first{10, 20, 0}, second{-45, 170, 0}, third{60, -100, 0};
    const MapEntryPtr sirius = starNumbered(map, 32349);
    map.refreshMap(first.latitude, first.longitude, first.elevation);
    map.refreshMap(second.latitude, second.longitude, second.elevation);
    // Whenever the first one's work ends, the second has started: the first is never published.
    ASSERT_TRUE(waitFor([&] { return map.refreshesFinished() == 1; }));
    expectPlacedFor(*sirius, second);
    map.refreshMap(third.latitude, third.longitude, third.elevation);
    ASSERT_TRUE(waitFor([&] { return map.refreshesFinished() == 2; }));
    expectPlacedFor(*sirius, third);
}

TEST_F(MapRefresh, AViewGoneBeforeItsRefreshEndsTakesNothing)
{
    for (int i = 0; i < 5; ++i) {
        auto *gone = new MapView;
        gone->refreshMap(10 + i, 20, 0);
        delete gone;
    }
    // A later view's refresh is queued behind theirs on the same pool.
    MapView kept;
    kept.refreshMap(30, 40, 0);
    ASSERT_TRUE(waitFor([&] { return kept.refreshesFinished() == 1; }));
    QTest::qWait(0);
}

// The handle a worker refreshes through: the view's refresh while it lives, nothing once it is gone
// (the sanitizers see any use of the destroyed view), from threads racing the destruction.
TEST_F(MapRefresh, ARefresherOutlivesItsViewAndThenDoesNothing)
{
    auto *view = new MapView;
    const MapView::Refresher refresh = view->refresher();
    refresh(12, 34, 0);
    EXPECT_EQ(view->site(), (MapView::Site{12, 34, 0}));
    ASSERT_TRUE(waitFor([&] { return view->refreshesFinished() == 1; }));

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([refresh, &stop, t] {
            for (int i = 0; !stop.load(); ++i)
                refresh(-50 + (i * 7 + t) % 100, (i * 13) % 360 - 180, 0);
        });
    }
    QTest::qWait(50);
    delete view;
    QTest::qWait(50);
    stop = true;
    for (std::thread &worker : workers)
        worker.join();
    refresh(1, 2, 3);
    QTest::qWait(0);
}

TEST_F(MapRefresh, RefreshesFromPoolThreadsWhileTheGuiPaintsSearchesAndPicks)
{
    QScrollArea area;
    area.setWidgetResizable(false);
    auto *map = new MapView;
    area.setWidget(map);
    area.resize(600, 500);
    area.show();
    map->setZoom(9.5);

    std::atomic<bool> stop{false};
    std::vector<std::thread> refreshers;
    for (int t = 0; t < 3; ++t) {
        refreshers.emplace_back([map, &stop, t] {
            // Another site each time, so the throttle lets every call through.
            for (int i = 0; !stop.load(); ++i) {
                map->refreshMap(-60 + (i * 7 + t * 13) % 120, (i * 11) % 360 - 180, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    QImage image(map->size(), QImage::Format_ARGB32_Premultiplied);
    const QString key = QStringLiteral("CYG");
    int found = 0;
    for (int i = 0; i < 1000; ++i) {
        map->render(&image, QPoint(), QRegion(0, 0, 400, 300));
        // What a search reads: every name of the three lists.
        for (const MapEntryList *list : {&map->stars(), &map->dsos(), &map->solarsys()}) {
            for (const MapEntryPtr &entry : *list) {
                if (entry->name && entry->name->toUpper().contains(key))
                    ++found;
            }
        }
        // What a click reads: the drawn flags and the places.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(100 + i % 200, 100), QPointF(100 + i % 200, 100),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(map, &press);
        QCoreApplication::processEvents();
    }
    stop = true;
    for (std::thread &thread : refreshers)
        thread.join();
    const quint64 started = map->refreshesStarted();
    EXPECT_GT(started, 10u);
    EXPECT_GT(found, 1000);
    // The last refresh is published once its work ends.
    ASSERT_TRUE(waitFor([&] { return map->site() && map->refreshesFinished() > 0; }));
    const MapView::Site last = *map->site();
    map->refreshMap(last.latitude + 1, last.longitude, 0);
    const quint64 before = map->refreshesFinished();
    ASSERT_TRUE(waitFor([&] { return map->refreshesFinished() > before; }));
    expectPlacedFor(*starNumbered(*map, 32349), MapView::Site{last.latitude + 1, last.longitude, 0});
}

} // namespace
