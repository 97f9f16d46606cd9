// MapView's refresh: the throttle, the recomputation on the pool and its publication on the GUI
// thread.

#include "panels/mount/skymap/MapRefresh.h"

#include "bus/Dispatch.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "panels/mount/skymap/SkyCatalogue.h"
#include "panels/mount/skymap/SkyGeometry.h"

#include <velnor.h>
#include <velnorcat.h>

#include <QDateTime>
#include <QThread>

namespace {

double secondsSince1970()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000;
}

// A refresh recomputes a few chunks per core: enough to balance uneven cores, few enough that the
// pool's overhead does not count.
int refreshChunkCount()
{
    return std::max(1, QThread::idealThreadCount()) * 3;
}

// The items of one recomputation: the next to claim, and those not yet completed.
struct RefreshClaims
{
    explicit RefreshClaims(int items)
        : remaining(items)
    {}
    std::atomic<int> next{0};
    std::atomic<int> remaining;
};

} // namespace

void MapView::setClock(std::function<double()> clock)
{
    QMutexLocker lock(&m_sink->mutex);
    m_sink->clock = std::move(clock);
}

std::optional<MapView::Site> MapView::site() const
{
    QMutexLocker lock(&m_sink->mutex);
    return m_sink->site;
}

quint64 MapView::refreshesStarted() const
{
    return m_sink->generation.load();
}

void MapView::refreshMap(double latitude, double longitude, double elevation)
{
    startRefresh(m_sink, latitude, longitude, elevation);
}

MapView::Refresher MapView::refresher() const
{
    Refresher refresher;
    refresher.m_sink = m_sink;
    return refresher;
}

void MapView::Refresher::operator()(double latitude, double longitude, double elevation) const
{
    if (m_sink)
        startRefresh(m_sink, latitude, longitude, elevation);
}

void MapView::startRefresh(const std::shared_ptr<RefreshSink> &sink, double latitude, double longitude,
                           double elevation)
{
    auto result = std::make_shared<RefreshResult>();
    double now = 0;
    {
        QMutexLocker lock(&sink->mutex);
        if (!sink->view)
            return;
        now = sink->clock ? sink->clock() : secondsSince1970();
        // The same site again: at most once in 5 seconds. Another site always, without moving
        // the time of the last one, so the next call with it is measured against the older stamp.
        if (latitude == sink->lastLatitude && longitude == sink->lastLongitude && elevation == sink->lastElevation) {
            if (now - sink->lastUpdate < 5)
                return;
            sink->lastUpdate = now;
        }
        sink->lastLatitude = latitude;
        sink->lastLongitude = longitude;
        sink->lastElevation = elevation;
        sink->site = Site{latitude, longitude, elevation};
        result->generation = ++sink->generation;
    }
    result->site = Site{latitude, longitude, elevation};
    result->lstHours = velnor_lst(0, longitude);

    const SkyCatalogue &catalogue = skyCatalogue();
    const size_t starCount = catalogue.stars.size();
    const size_t dsoCount = catalogue.dsos.size();
    const size_t total = starCount + dsoCount + catalogue.milkyWayPoints.size();
    result->alt.resize(total);
    result->az.resize(total);

    // In a long run the places of date age: a day after the newest ones, this refresh recomputes
    // them (its chunks each convert their own range, at one instant) and shares them with every view.
    // The Milky Way's points are J2000 taken as of date and never recomputed.
    result->places = skyPlacesOfDate();
    std::shared_ptr<SkyPlacesOfDate> fresh;
    if (std::fabs(now - (result->places ? result->places->time : catalogue.ofDateTime)) > kPlacesOfDateSpanSeconds) {
        fresh = std::make_shared<SkyPlacesOfDate>();
        fresh->time = now;
        fresh->ra.resize(starCount + dsoCount);
        fresh->dec.resize(starCount + dsoCount);
        result->places = fresh;
    }

    // A few workers, at most one per core, claim the work in turn: first the solar system (the library's
    // table of the claiming thread), then the chunks of positions. The global pool also runs blocking
    // work and starts a thread for every task it cannot hand to an idle one, so one task per chunk
    // could start more threads than cores; claiming keeps the chunks' balance without that. The
    // worker that completes the last item publishes: a view gone by now, or a newer refresh started,
    // takes nothing.
    const int chunks = refreshChunkCount();
    const int workers = std::min(chunks + 1, std::max(1, QThread::idealThreadCount()));
    auto claims = std::make_shared<RefreshClaims>(chunks + 1);
    for (int worker = 0; worker < workers; ++worker) {
        asyncGlobal([sink, result, fresh, claims, chunks, total, starCount, dsoCount, &catalogue] {
            const double lst = result->lstHours;
            const double latitude = result->site.latitude;
            // Position i of the catalogue's order: stars, deep-sky objects, the Milky Way's points.
            auto positionAt = [&](size_t i) -> const MapEntry & {
                if (i < starCount)
                    return catalogue.stars[i];
                if (i < starCount + dsoCount)
                    return catalogue.dsos[i - starCount];
                return catalogue.milkyWayPoints[i - starCount - dsoCount];
            };
            for (int item = claims->next.fetch_add(1); item <= chunks; item = claims->next.fetch_add(1)) {
                if (item == 0) {
                    // The bodies as seen from the site: the Moon's parallax is up to a degree, and a
                    // goto takes the selected body's place from here.
                    for (const velnorcat_ss *body = velnorcat_get_ss_data_site_at(0, latitude, result->site.longitude,
                                                                                  result->site.elevation);
                         body->id != 0; ++body) {
                        MapEntry entry(body->id, body->ra, body->dec, body->ra_of_date, body->dec_of_date, body->mag, 0,
                                       QString::fromUtf8(body->name));
                        entry.diameter = MapEntry::bodyDiameterDegrees(body->id, body->mag);
                        skygeometry::horizontalCoordinates(lst, entry.ra, entry.dec, latitude, entry.alt, entry.az);
                        result->solarsys.push_back(std::move(entry));
                    }
                } else {
                    const size_t begin = total * size_t(item - 1) / size_t(chunks);
                    const size_t end = total * size_t(item) / size_t(chunks);
                    const SkyPlacesOfDate *places = result->places.get();
                    const size_t placed = places ? places->ra.size() : 0;
                    if (fresh && begin < placed) {
                        const size_t last = std::min(end, placed);
                        for (size_t i = begin; i < last; ++i) {
                            fresh->ra[i] = positionAt(i).j2kRA;
                            fresh->dec[i] = positionAt(i).j2kDec;
                        }
                        velnorcat_j2k_to_jnow_many_at(fresh->ra.data() + begin, fresh->dec.data() + begin, last - begin,
                                                      fresh->time);
                    }
                    for (size_t i = begin; i < end; ++i) {
                        const MapEntry &from = positionAt(i);
                        const double ra = i < placed ? places->ra[i] : from.ra;
                        const double dec = i < placed ? places->dec[i] : from.dec;
                        skygeometry::horizontalCoordinates(lst, ra, dec, latitude, result->alt[i], result->az[i]);
                    }
                }
                if (claims->remaining.fetch_sub(1) != 1)
                    continue;
                if (fresh)
                    shareSkyPlacesOfDate(fresh);
                QMutexLocker lock(&sink->mutex);
                if (sink->view && result->generation == sink->generation.load()) {
                    MapView *view = sink->view;
                    QMetaObject::invokeMethod(
                            view, [view, result] { view->finishRefresh(result); }, Qt::QueuedConnection);
                }
            }
        });
    }
}

void MapView::finishRefresh(const std::shared_ptr<RefreshResult> &result)
{
    // A newer refresh was started after this one was published: its result replaces this one.
    if (result->generation != m_sink->generation.load())
        return;
    // New places of date: the view's entries (and so its figures, selection and history) take them.
    if (result->places && result->places != m_places) {
        size_t k = 0;
        for (const MapEntryList *list : {&m_stars, &m_dsos})
            for (const MapEntryPtr &entry : *list) {
                entry->ra = result->places->ra[k];
                entry->dec = result->places->dec[k++];
            }
        m_places = result->places;
    }
    size_t i = 0;
    for (const MapEntryPtr &star : m_stars) {
        star->alt = result->alt[i];
        star->az = result->az[i++];
    }
    for (const MapEntryPtr &dso : m_dsos) {
        dso->alt = result->alt[i];
        dso->az = result->az[i++];
    }
    for (const MapEntryList &ring : m_milkyway) {
        for (const MapEntryPtr &point : ring) {
            point->alt = result->alt[i];
            point->az = result->az[i++];
        }
    }
    MapEntryList bodies;
    bodies.reserve(result->solarsys.size());
    for (MapEntry &body : result->solarsys)
        bodies.push_back(std::make_shared<MapEntry>(std::move(body)));
    m_solarsys.swap(bodies);

    if (m_selection) {
        const Site &site = result->site;
        m_selection->updateHorizontalCoordinates(site.latitude, site.longitude, site.elevation);
        if (altText)
            setSexagesimal(altText, m_selection->alt);
        if (azText)
            setAzimuth(azText, m_selection->az);
        if (haText) {
            // The hour angle from the right ascension of date, which the sidereal time counts from.
            const double lst = velnor_lst(0, defaults().doubleDefault(QStringLiteral("longitude"), 0));
            setSexagesimal(haText, skygeometry::hourAngleHours(lst, m_selection->ra));
        }
    }
    ++m_refreshesFinished;
    dropCaches(true);
    update();
    m_overlay->update();
}
