// The sky map's refresh: the throttle with an injected clock, what a finished refresh leaves in
// the view's entries, the newest refresh winning, and refreshes from pool threads while the GUI
// thread paints, searches and picks.

#include "panels/mount/skymap/MapView.h"
#include "panels/mount/skymap/SkyCatalogue.h"
#include "tests/panels/mount/skymap/SkyMapTestSupport.h"
#include "tests/support/TestSupport.h"

#include <velnor.h>
#include <velnorcat.h>

#include <QMouseEvent>
#include <QScrollArea>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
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

// Angle between two places (hours, degrees), arc-seconds.
double separationArcsec(double ra1, double dec1, double ra2, double dec2)
{
    const double d2r = M_PI / 180;
    const double c = std::sin(dec1 * d2r) * std::sin(dec2 * d2r) +
                     std::cos(dec1 * d2r) * std::cos(dec2 * d2r) * std::cos((ra1 - ra2) * 15 * d2r);
    const double s = std::hypot(std::cos(dec2 * d2r) * std::sin((ra1 - ra2) * 15 * d2r),
                                std::cos(dec1 * d2r) * std::sin(dec2 * d2r) -
                                        std::sin(dec1 * d2r) * std::cos(dec2 * d2r) * std::cos((ra1 - ra2) * 15 * d2r));
    return std::atan2(s, c) / d2r * 3600;
}

double unixNow()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A long run: the stars' and deep-sky objects' places of date are those of the refresh's clock to
// within a day. A refresh within the day keeps them (no recomputation on every refresh); one a day
// or more later recomputes them for its time; a view made later takes the places already made.
TEST_F(MapRefresh, TheStarsPlacesOfDateFollowTheDateOfALongRun)
{
    MapView map;
    const double start = unixNow();
    double now = start;
    map.setClock([&now] { return now; });
    const MapView::Site site{48.5, 9.25, 410};
    const MapEntryPtr sirius = starNumbered(map, 32349);
    const MapEntryPtr andromeda = *std::find_if(map.dsos().begin(), map.dsos().end(), [](const MapEntryPtr &d) {
        return d->name == QStringLiteral("NGC224, M31, Andromeda Galaxy");
    });
    const auto placeAt = [](const MapEntry &entry, double time) {
        double ra = entry.j2kRA, dec = entry.j2kDec;
        velnorcat_j2k_to_jnow_pm_at(&ra, &dec, 0, 0, time);
        return std::pair{ra, dec};
    };
    const struct
    {
        const char *what;
        double days;     // the clock, after the start
        double placedAt; // days after the start the places should be of
        bool recomputed; // the places changed
    } steps[] = {
            {"the first refresh: the places of now", 0, 0, false},
            {"six hours later: the same places, not recomputed", 0.25, 0, false},
            {"two days later: recomputed for then", 2, 2, true},
            {"eighteen hours after that: the same again", 2.75, 2, false},
            {"400 days after the start: recomputed", 400, 400, true},
    };
    std::pair<double, double> last{sirius->ra, sirius->dec};
    std::pair<double, double> startPlace = last;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        now = start + step.days * 86400;
        const quint64 finished = map.refreshesFinished();
        map.refreshMap(site.latitude, site.longitude, site.elevation);
        ASSERT_TRUE(waitFor([&] { return map.refreshesFinished() > finished; }));
        // The first places may be the catalogue's own, made at the library's first use a moment ago.
        const double tolerance = step.days == 0 ? 0.5 : 0.001;
        for (const MapEntryPtr &entry : {sirius, andromeda}) {
            const auto [ra, dec] = placeAt(*entry, start + step.placedAt * 86400);
            EXPECT_LT(separationArcsec(entry->ra, entry->dec, ra, dec), tolerance) << entry->name->toStdString();
        }
        if (step.days > 0) {
            EXPECT_EQ(std::pair(sirius->ra, sirius->dec) != last, step.recomputed);
        } else {
            startPlace = {sirius->ra, sirius->dec};
        }
        last = {sirius->ra, sirius->dec};
        expectPlacedFor(*sirius, site);
    }
    // Precession alone moves Sirius about 50" a year.
    EXPECT_GT(separationArcsec(startPlace.first, startPlace.second, last.first, last.second), 40);

    // Another view: its first refresh takes the places made for this clock.
    MapView later;
    later.setClock([&now] { return now; });
    later.refreshMap(site.latitude, site.longitude, site.elevation);
    ASSERT_TRUE(waitFor([&] { return later.refreshesFinished() == 1; }));
    EXPECT_EQ(starNumbered(later, 32349)->ra, sirius->ra);
    EXPECT_EQ(starNumbered(later, 32349)->dec, sirius->dec);
}

// The Moon as seen from the site, not from the Earth's centre: at a site where it stands about 30
// degrees up its parallax is some 50'. The map's place of date and its J2000 place (what a goto
// sends) are the site's.
TEST_F(MapRefresh, TheMoonIsPlacedAsSeenFromTheSite)
{
    const auto moonOf = [](const velnorcat_ss *table) {
        while (table->id != 0 && table->id != 10)
            ++table;
        return *table;
    };
    const velnorcat_ss centre = moonOf(velnorcat_get_ss_data());
    ASSERT_EQ(centre.id, 10);
    // The Moon on the site's meridian, 60 degrees from its zenith.
    const double longitude = std::remainder((centre.ra_of_date - velnor_lst(0, 0)) * 15, 360);
    const MapView::Site site{centre.dec_of_date - 60, longitude, 100};

    MapView map;
    map.refreshMap(site.latitude, site.longitude, site.elevation);
    ASSERT_TRUE(waitFor([&] { return map.refreshesFinished() == 1; }));
    const auto found = std::find_if(map.solarsys().begin(), map.solarsys().end(),
                                    [](const MapEntryPtr &body) { return body->id == 10; });
    ASSERT_NE(found, map.solarsys().end());
    const MapEntry &moon = **found;
    EXPECT_NEAR(moon.alt, 30, 2);
    const velnorcat_ss seen = moonOf(velnorcat_get_ss_data_site_at(0, site.latitude, site.longitude, site.elevation));
    // The Moon moves 0.5" a second: the refresh and this check are seconds apart.
    EXPECT_LT(separationArcsec(moon.ra, moon.dec, seen.ra_of_date, seen.dec_of_date), 10);
    EXPECT_LT(separationArcsec(moon.j2kRA, moon.j2kDec, seen.ra, seen.dec), 10);
    EXPECT_GT(separationArcsec(moon.ra, moon.dec, centre.ra_of_date, centre.dec_of_date), 40 * 60);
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
