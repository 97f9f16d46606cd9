// The sky map against peers in the same binary, side by side in one run (offscreen platform):
//   - a repaint of a 1280 x 800 viewport of the map at zoom 12 with every catalogue star eligible
//     ("magnitudeLimit" 14), figures and Milky Way, against QPainter's drawPoints of the same stars
//     (the map's own choice of the stars it draws in that viewport) plus a drawImage of the viewport:
//     caches cold (after a refresh), caches warm with the frame drawn anew (a part of the map not shown
//     since the refresh), and every cache warm (the kept frame drawn again);
//     beside them, not goals: what a frame drawn anew cannot do without (QPainter's fill of the Milky
//     Way's outline cut to the viewport, a pre-rendered sprite blitted per star), to weigh the floor by;
//   - a scroll by 50 points, only the exposed strip painted, against blitting that strip from a
//     QImage (beside it, not a goal: the Milky Way's fill of such a strip alone);
//   - a refresh, every star, deep-sky object and Milky Way point recomputed, against a bare loop of
//     eraHd2ae over the same positions on one core (the whole process held to one core); the
//     speed-up on every core; the GUI thread's share (finishRefresh against the recomputation) and
//     its longest stretch;
//   - the local search over every name against a bare substring scan of names upper-cased before.
// Medians of several repetitions with their spread, each ratio on a RATIO line with its goal, and the
// machine's load before and after.
//   bench_skymap [--repeats N] [--section drawing|refresh|search] [--save-picture FILE]
// (one section alone: for a profiler; the first full repaint and, as strip-FILE beside it, the first
// scrolled strip saved without the bodies: to compare the pictures of two builds)
//
// The same sky at every run: the site's longitude is chosen at start so that the local sidereal time
// is 20 h (the summer Milky Way overhead at latitude 50 degrees), and after the first refresh every
// object of the drawn map is placed for that sidereal time exactly. The one-core run holds every
// thread of the process to one core (the pool is the bus library's, not ours to size).
#include "bench/libvelnor/BenchSupport.h"
#include "bus/Settings.h"
#include "panels/mount/skymap/MapEntry.h"
#include "panels/mount/skymap/MapView.h"
#include "panels/mount/skymap/ObjectSearch.h"
#include "panels/mount/skymap/SkyCatalogue.h"
#include "panels/mount/skymap/SkyGeometry.h"

#include <velnor.h>

#include <erfa.h>
#include <erfam.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <vector>

#include <dirent.h>
#include <sched.h>

namespace {

constexpr double kSiteLatitude = 50;
constexpr double kSiteSiderealHours = 20;
constexpr double kMapZoom = 12;
constexpr int kViewportWidth = 1280;
constexpr int kViewportHeight = 800;
constexpr int kScrollStep = 50;

volatile double skymapBenchSink = 0;

double benchNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of `repeats` timings of `run`, each after `prepare` (not timed); with `what`, the
// timings' median and spread are printed under that name.
double medianSeconds(int repeats, const std::function<void()> &prepare, const std::function<void()> &run,
                     const char *what = nullptr)
{
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        prepare();
        const double start = benchNow();
        run();
        times.push_back(benchNow() - start);
    }
    if (what)
        bench::printTimes(what, times);
    return medianOf(times);
}

// The ratio line with its goal (never "met" for a run that failed: pass `failed`), then the detail.
void printRatio(const char *what, double ratio, const char *comparison, double goal, bool failed, const char *detail)
{
    bench::printRatio(what, failed ? -1 : ratio, comparison, goal);
    std::printf("      %s\n", detail);
    std::fflush(stdout);
}

// Every thread of this process on the cores of `set` (threads made later inherit their maker's).
bool pinProcess(const cpu_set_t &set)
{
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool allPinned = true;
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        const pid_t tid = pid_t(std::atoi(task->d_name));
        if (sched_setaffinity(tid, sizeof set, &set) != 0)
            allPinned = false;
    }
    closedir(tasks);
    return allPinned;
}

// The map as the sky-map window shows it: in a scroll area whose viewport is 1280 x 800 points.
struct ShownMap
{
    QScrollArea area;
    MapView *map = new MapView;

    ShownMap()
    {
        area.setFrameShape(QFrame::NoFrame);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setWidgetResizable(false);
        area.setWidget(map);
        area.resize(kViewportWidth, kViewportHeight);
        map->setZoom(kMapZoom);
        area.show();
        QCoreApplication::processEvents();
    }

    // Scrolls so that the viewport's top left corner is at `topLeft` of the map.
    void scrollTo(QPoint topLeft)
    {
        area.horizontalScrollBar()->setValue(topLeft.x());
        area.verticalScrollBar()->setValue(topLeft.y());
    }
    QRect visibleRect() const
    {
        return QRect(QPoint(area.horizontalScrollBar()->value(), area.verticalScrollBar()->value()),
                     area.viewport()->size());
    }
    // Paints `rect` of the map (its points) as the window system would ask for it, onto `target`.
    void paint(QImage &target, const QRect &rect)
    {
        map->render(&target, QPoint(), QRegion(rect), QWidget::DrawChildren);
    }
};

// Sleeps until an event arrives (at most 100 ms), then handles what has arrived. (processEvents with a
// time limit never sleeps: it would spin on the GUI thread and take the pool's core from it.)
void waitForEvents()
{
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(100);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Refreshes `map` for the site and waits until the result is published.
bool refreshAndWait(MapView &map, double latitude, double longitude)
{
    const quint64 before = map.refreshesFinished();
    map.refreshMap(latitude, longitude, 0);
    QElapsedTimer waited;
    waited.start();
    while (map.refreshesFinished() == before && waited.elapsed() < 60000)
        waitForEvents();
    return map.refreshesFinished() != before;
}

// Every star, deep-sky object, Milky Way point and body placed for the sidereal time exactly, so that
// every run draws the same picture whatever the instant the refresh ran at.
void placeFixedSky(MapView &map)
{
    for (const MapEntryList *list : {&map.stars(), &map.dsos(), &map.solarsys()}) {
        for (const MapEntryPtr &entry : *list)
            skygeometry::horizontalCoordinates(kSiteSiderealHours, entry->ra, entry->dec, kSiteLatitude, entry->alt,
                                               entry->az);
    }
    for (const MapEntryList &ring : map.milkyway()) {
        for (const MapEntryPtr &point : ring)
            skygeometry::horizontalCoordinates(kSiteSiderealHours, point->ra, point->dec, kSiteLatitude, point->alt,
                                               point->az);
    }
    map.dropCaches(true);
}

// --- Drawing --------------------------------------------------------------------------------------

// The stars the map drew into the viewport's part of the map (its own choice: the drawn flags of
// its last drawing, culled to `exposed` as its star layer is), in the viewport's pixels.
std::vector<QPointF> drawnStarPoints(const MapView &map, const QRect &exposed)
{
    const QTransform transform = map.skyTransform();
    const QRectF exposedMap = transform.inverted().mapRect(QRectF(exposed));
    std::vector<QPointF> points;
    for (const MapEntryPtr &star : map.stars()) {
        if (!star->visible)
            continue;
        const QPointF c = skygeometry::zenithProjection(star->alt, star->az);
        const double r = star->diameter / 2.0;
        if (c.x() + r < exposedMap.left() || c.x() - r > exposedMap.right() || c.y() + r < exposedMap.top() ||
            c.y() - r > exposedMap.bottom())
            continue;
        points.push_back(transform.map(c) - QPointF(exposed.topLeft()));
    }
    return points;
}

void benchDrawing(ShownMap &shown, int repeats, const QString &picturePath)
{
    MapView &map = *shown.map;
    // The zenith in the middle of the viewport.
    const QPoint middle(map.width() / 2, map.height() / 2);
    shown.scrollTo(middle - QPoint(kViewportWidth / 2, kViewportHeight / 2));
    const QRect viewport = shown.visibleRect();
    QImage target(viewport.size(), QImage::Format_RGB32);
    shown.paint(target, viewport);
    if (!picturePath.isEmpty())
        target.save(picturePath);
    const std::vector<QPointF> points = drawnStarPoints(map, viewport);
    std::printf("map %dx%d at zoom %.1f, viewport %dx%d at (%d, %d): %zu stars drawn in it\n", map.width(),
                map.height(), map.zoom(), viewport.width(), viewport.height(), viewport.x(), viewport.y(),
                points.size());

    // The floor: the viewport's picture drawn, and a point for every star drawn in it.
    const QImage picture = target.copy();
    const double floor = medianSeconds(
            repeats, [] {},
            [&] {
                QPainter painter(&target);
                painter.drawImage(QPoint(), picture);
                painter.setPen(Qt::white);
                painter.drawPoints(points.data(), int(points.size()));
            },
            "floor: viewport blit and a point per star");

    const quint64 framesBefore = map.framesDrawn();
    const double cold = medianSeconds(
            repeats, [&] { map.dropCaches(true); }, [&] { shown.paint(target, viewport); },
            "full repaint, caches cold");
    // Warm: the paths, discs and labels kept, the frame drawn anew, as for a part of the map not shown
    // since the last refresh (a jump, a centring); the same bodies handed back mark the frame stale.
    const double warm = medianSeconds(
            repeats, [&] { map.setSolarsys(MapEntryList(map.solarsys())); }, [&] { shown.paint(target, viewport); },
            "full repaint, caches warm, frame drawn anew");
    const bool allDrawn = map.framesDrawn() - framesBefore == quint64(2 * repeats);
    // Every cache warm, the frame too: what a repaint of the same view costs (the overlay's, an expose).
    const quint64 framesBeforeKept = map.framesDrawn();
    const double kept = medianSeconds(
            repeats, [] {}, [&] { shown.paint(target, viewport); }, "full repaint, frame kept");
    const bool keptFrameUsed = map.framesDrawn() == framesBeforeKept;

    char detail[160];
    std::snprintf(detail, sizeof detail, "ours %.2f ms, floor %.3f ms%s", cold * 1e3, floor * 1e3,
                  allDrawn ? "" : ", SOME REPAINTS NOT DRAWN");
    printRatio("full repaint 1280x800 zoom 12, caches cold / floor", cold / floor, "<=", 3, !allDrawn, detail);
    std::snprintf(detail, sizeof detail, "ours %.2f ms, floor %.3f ms", warm * 1e3, floor * 1e3);
    printRatio("full repaint, caches warm, frame drawn anew / floor", warm / floor, "<=", 1.5, !allDrawn, detail);
    std::snprintf(detail, sizeof detail, "ours %.3f ms, floor %.3f ms%s", kept * 1e3, floor * 1e3,
                  keptFrameUsed ? "" : ", THE CHART WAS DRAWN AGAIN");
    printRatio("full repaint, caches warm, frame kept / floor", kept / floor, "<=", 1.5, !keptFrameUsed, detail);

    // Not goals: what a frame drawn anew cannot do without, measured the same way, for the reader to
    // weigh the floor by (it copies a finished picture). Any program showing this sky fills the Milky
    // Way's translucent outline over the viewport (here cut to it first, as the map does, so that the
    // rasterizer walks only the edges inside) and puts down a disc per star, at best a pre-rendered
    // sprite blitted.
    const QTransform toViewport = map.skyTransform() * QTransform::fromTranslate(-viewport.x(), -viewport.y());
    std::vector<std::vector<QPointF>> milkyWayRings; // in the viewport's pixels
    for (const MapEntryList &entries : map.milkyway()) {
        std::vector<QPointF> ring;
        for (const MapEntryPtr &point : entries)
            ring.push_back(toViewport.map(skygeometry::zenithProjection(point->alt, point->az)));
        milkyWayRings.push_back(std::move(ring));
    }
    // The rings cut to `rect` (a few pixels more), moved by `offset`, as one path.
    auto milkyWayIn = [&milkyWayRings](const QRectF &rect, QPointF offset) {
        QPainterPath path;
        path.setFillRule(Qt::OddEvenFill);
        std::vector<QPointF> cut, scratch;
        for (const std::vector<QPointF> &ring : milkyWayRings) {
            skygeometry::clipPolygon(ring, rect.adjusted(-4, -4, 4, 4), cut, scratch);
            for (size_t i = 0; i < cut.size(); ++i) {
                if (i == 0)
                    path.moveTo(cut[i] + offset);
                else
                    path.lineTo(cut[i] + offset);
            }
        }
        return path;
    };
    const QPainterPath milkyWay = milkyWayIn(QRectF(QPointF(), QSizeF(viewport.size())), QPointF());
    const double milkyWayFill = medianSeconds(
            repeats, [] {},
            [&] {
                QPainter painter(&target);
                painter.setRenderHint(QPainter::Antialiasing);
                painter.fillPath(milkyWay, QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.1f));
            },
            "the Milky Way's translucent fill alone");
    QImage sprite(3, 3, QImage::Format_ARGB32_Premultiplied);
    sprite.fill(qRgba(128, 128, 128, 128));
    const double sprites = medianSeconds(
            repeats, [] {},
            [&] {
                QPainter painter(&target);
                for (const QPointF &point : points)
                    painter.drawImage(point.toPoint() - QPoint(1, 1), sprite);
            },
            "a 3x3 sprite blitted per star");
    std::printf("      that much alone: the Milky Way's fill %.2fx the floor, a sprite per star %.2fx\n",
                milkyWayFill / floor, sprites / floor);

    // Scrolling down 50 points at a time: the strip that comes into view at the bottom is painted.
    QImage strip(kViewportWidth, kScrollStep, QImage::Format_RGB32);
    QPoint topLeft = viewport.topLeft() - QPoint(0, kScrollStep * (repeats + 1) / 2);
    shown.scrollTo(topLeft);
    shown.paint(target, shown.visibleRect());
    std::vector<double> scrollTimes;
    for (int i = 0; i < repeats; ++i) {
        topLeft.ry() += kScrollStep;
        shown.scrollTo(topLeft);
        const QRect exposed(shown.visibleRect().bottomLeft() - QPoint(0, kScrollStep - 1),
                            QSize(kViewportWidth, kScrollStep));
        const double start = benchNow();
        shown.paint(strip, exposed);
        scrollTimes.push_back(benchNow() - start);
        if (i == 0 && !picturePath.isEmpty())
            strip.save(QFileInfo(picturePath)
                               .dir()
                               .filePath(QStringLiteral("strip-") + QFileInfo(picturePath).fileName()));
    }
    bench::printTimes("scroll by 50 points, the exposed strip", scrollTimes);
    const double scroll = medianOf(scrollTimes);
    const QRect sourceStrip(0, kViewportHeight - kScrollStep, kViewportWidth, kScrollStep);
    const double blit = medianSeconds(
            repeats, [] {},
            [&] {
                QPainter painter(&strip);
                painter.drawImage(QPoint(), picture, sourceStrip);
            },
            "the strip blitted");
    std::snprintf(detail, sizeof detail, "ours %.3f ms, blit %.3f ms", scroll * 1e3, blit * 1e3);
    printRatio("scroll by 50 points, exposed strip / strip blit", scroll / blit, "<=", 2, false, detail);
    // Not a goal: the Milky Way's fill of such a strip alone (the viewport's bottom strip).
    const QPainterPath stripMilkyWay = milkyWayIn(QRectF(sourceStrip), -QPointF(sourceStrip.topLeft()));
    const double stripFill = medianSeconds(
            repeats, [] {},
            [&] {
                QPainter painter(&strip);
                painter.setRenderHint(QPainter::Antialiasing);
                painter.fillPath(stripMilkyWay, QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.1f));
            },
            "the Milky Way's translucent fill of a strip alone");
    std::printf("      that much alone: %.1fx the strip blit\n", stripFill / blit);
}

// --- Refresh --------------------------------------------------------------------------------------

// The bare work of a refresh: eraHd2ae over every star, deep-sky object and Milky Way point of the
// catalogue for one sidereal time, into preallocated degrees; on this thread alone, or split into
// equal parts over this thread and the warm threads of `helpers` (one part each).
double bareRefreshSeconds(double lstHours, std::vector<double> &alt, std::vector<double> &az,
                          QThreadPool *helpers = nullptr)
{
    const int parts = helpers ? helpers->maxThreadCount() + 1 : 1;
    const SkyCatalogue &catalogue = skyCatalogue();
    const double phi = kSiteLatitude * ERFA_DD2R;
    const size_t stars = catalogue.stars.size(), dsos = catalogue.dsos.size();
    const size_t total = stars + dsos + catalogue.milkyWayPoints.size();
    auto loop = [&](int part) {
        const size_t begin = total * size_t(part) / size_t(parts), end = total * size_t(part + 1) / size_t(parts);
        for (size_t i = begin; i < end; ++i) {
            const MapEntry &entry = i < stars          ? catalogue.stars[i]
                                    : i < stars + dsos ? catalogue.dsos[i - stars]
                                                       : catalogue.milkyWayPoints[i - stars - dsos];
            double a = 0, e = 0;
            eraHd2ae((lstHours - entry.ra) * 15 * ERFA_DD2R, entry.dec * ERFA_DD2R, phi, &a, &e);
            alt[i] = e * ERFA_DR2D;
            az[i] = a * ERFA_DR2D;
        }
    };
    const double start = benchNow();
    // (QThreadPool::waitForDone would end the pool's threads: a latch keeps them warm.)
    std::latch helped(parts - 1);
    for (int part = 1; part < parts; ++part)
        helpers->start([&loop, &helped, part] {
            loop(part);
            helped.count_down();
        });
    loop(0);
    helped.wait();
    const double seconds = benchNow() - start;
    skymapBenchSink = alt[total / 2] + az[total / 3];
    return seconds;
}

// Times each refresh of a view that shows nothing: from refreshMap until its result reaches the GUI
// thread (the recomputation), and finishRefresh there.
class RefreshTimer : public QObject
{
public:
    explicit RefreshTimer(MapView &map)
        : m_map(map)
    {
        m_map.installEventFilter(this);
    }

    struct Times
    {
        double recomputation = NAN;
        double finish = NAN;
    };

    // One refresh for a latitude of its own (another site always recomputes).
    Times refresh(double latitude, double longitude)
    {
        const quint64 before = m_map.refreshesFinished();
        m_arrived = NAN;
        const double start = benchNow();
        m_map.refreshMap(latitude, longitude, 0);
        while (m_map.refreshesFinished() == before)
            waitForEvents();
        const double finished = benchNow();
        return {m_arrived - start, finished - m_arrived};
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == &m_map && event->type() == QEvent::MetaCall)
            m_arrived = benchNow();
        return false;
    }

private:
    MapView &m_map;
    double m_arrived = NAN;
};

struct RefreshRun
{
    double recomputation = NAN; // median
    double finish = NAN;        // median
    double longestFinish = 0;
};

// `repeats` refreshes, each followed by `after` (not timed; the peer, so that both see the same load).
RefreshRun timeRefreshes(RefreshTimer &timer, double longitude, int repeats, const std::function<void()> &after)
{
    std::vector<double> recomputations, finishes;
    RefreshRun run;
    for (int i = 0; i < repeats + 1; ++i) {
        const RefreshTimer::Times t = timer.refresh(kSiteLatitude + 1e-6 * (i + 1), longitude);
        after();
        if (i == 0)
            continue; // the pool's threads started
        recomputations.push_back(t.recomputation);
        finishes.push_back(t.finish);
        run.longestFinish = std::max(run.longestFinish, t.finish);
    }
    run.recomputation = medianOf(recomputations);
    run.finish = medianOf(finishes);
    return run;
}

void benchRefresh(double longitude, int repeats)
{
    MapView map; // never shown: a refresh's repaint costs nothing here
    RefreshTimer timer(map);
    const SkyCatalogue &catalogue = skyCatalogue();
    const size_t total = catalogue.stars.size() + catalogue.dsos.size() + catalogue.milkyWayPoints.size();
    std::vector<double> alt(total), az(total);
    const double lst = velnor_lst(0, longitude);

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    const int cores = CPU_COUNT(&allowed);
    int cpu = sched_getcpu();
    if (cpu < 0 || !CPU_ISSET(cpu, &allowed))
        for (cpu = 0; !CPU_ISSET(cpu, &allowed); ++cpu) {}
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);

    // One core: every thread of the process (the pool's among them) on the core of this one.
    if (!pinProcess(one))
        std::printf("refresh: could not hold every thread to one core\n");
    std::vector<double> bareTimes;
    const RefreshRun single =
            timeRefreshes(timer, longitude, repeats, [&] { bareTimes.push_back(bareRefreshSeconds(lst, alt, az)); });
    const double bare = medianOf(bareTimes);
    pinProcess(allowed);
    // The machine's own limit now: the bare loop over this thread and warm threads, one per other core.
    QThreadPool helpers;
    helpers.setMaxThreadCount(std::max(1, cores - 1));
    helpers.setExpiryTimeout(-1);
    std::vector<double> bareSplitTimes;
    const RefreshRun parallel = timeRefreshes(
            timer, longitude, repeats, [&] { bareSplitTimes.push_back(bareRefreshSeconds(lst, alt, az, &helpers)); });
    const double bareSplit = medianOf(bareSplitTimes);

    std::printf("refresh of %zu positions (%zu stars, %zu deep-sky objects, %zu Milky Way points), %d cores\n", total,
                catalogue.stars.size(), catalogue.dsos.size(), catalogue.milkyWayPoints.size(), cores);
    char detail[160];
    std::snprintf(detail, sizeof detail, "ours %.2f ms, eraHd2ae loop %.2f ms", single.recomputation * 1e3, bare * 1e3);
    const double overBare = single.recomputation / bare;
    printRatio("refresh recomputation, one core / bare eraHd2ae loop", overBare, "<=", 1.3, false, detail);
    const double speedUp = single.recomputation / parallel.recomputation;
    std::snprintf(detail, sizeof detail, "speed-up %.2f on %d cores, %.2f ms on all of them; goal %.1f", speedUp, cores,
                  parallel.recomputation * 1e3, 0.6 * cores);
    printRatio("refresh speed-up on every core / cores", speedUp / cores, ">=", 0.6, false, detail);
    const double share = parallel.finish / single.recomputation;
    std::snprintf(detail, sizeof detail, "finishRefresh %.3f ms, longest %.3f ms; %.1f%% of the wall time on %d cores",
                  parallel.finish * 1e3, parallel.longestFinish * 1e3, 100 * parallel.finish / parallel.recomputation,
                  cores);
    printRatio("refresh GUI thread share, finishRefresh / recomputation", share, "<=", 0.05, false, detail);
    std::printf("      the bare loop split over %d warm threads: %.2f ms, a speed-up of %.2f (%.2f x cores), what the "
                "machine gives now; ours is %.2f of that\n",
                cores, bareSplit * 1e3, bare / bareSplit, bare / bareSplit / cores, speedUp / (bare / bareSplit));
    std::printf("      longest single GUI-thread stretch of a refresh: %.3f ms\n",
                std::max(single.longestFinish, parallel.longestFinish) * 1e3);
}

// --- Search ---------------------------------------------------------------------------------------

void benchSearch(const MapView &map, int repeats)
{
    const objectsearch::LocalSearchIndex index(map.stars(), map.dsos());
    const MapEntryList &bodies = map.solarsys();
    // The peer's names: every named star, deep-sky object and body, upper-cased beforehand.
    std::vector<QString> names;
    for (const MapEntryList *list : {&map.stars(), &map.dsos(), &bodies}) {
        for (const MapEntryPtr &entry : *list) {
            if (entry->name)
                names.push_back(entry->name->toUpper());
        }
    }
    // What an observer types: names that hit once, a few times, often, and never.
    const std::vector<QString> texts = {QStringLiteral("sirius"),    QStringLiteral("ngc0224"), QStringLiteral("m 31"),
                                        QStringLiteral("andromeda"), QStringLiteral("cyg"),     QStringLiteral("mars"),
                                        QStringLiteral("nebula"),    QStringLiteral("xyzzy")};
    std::vector<QString> keys;
    for (const QString &text : texts)
        keys.push_back(objectsearch::searchKey(text.toUpper()));

    size_t ourHits = 0, bareHits = 0;
    const double ours = medianSeconds(
            repeats, [&] { ourHits = 0; },
            [&] {
                for (const QString &text : texts)
                    ourHits += size_t(index.search(text, bodies).size());
            });
    const double bare = medianSeconds(
            repeats, [&] { bareHits = 0; },
            [&] {
                for (const QString &key : keys) {
                    std::vector<size_t> hits;
                    for (size_t i = 0; i < names.size(); ++i) {
                        if (names[i].contains(key))
                            hits.push_back(i);
                    }
                    bareHits += hits.size();
                }
            });
    std::printf("local search: %zu names, %zu texts, %zu hits (the scan %zu)\n", names.size(), texts.size(), ourHits,
                bareHits);
    char detail[160];
    std::snprintf(detail, sizeof detail, "ours %.3f ms, scan %.3f ms for all texts", ours * 1e3, bare * 1e3);
    printRatio("local search over all names / bare substring scan", ours / bare, "<=", 1.5, false, detail);
}

} // namespace

int main(int argc, char **argv)
{
    int repeats = 15;
    std::string section;
    QString picturePath;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--repeats") == 0)
            repeats = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--section") == 0)
            section = argv[++i];
        else if (std::strcmp(argv[i], "--save-picture") == 0)
            picturePath = QString::fromLocal8Bit(argv[++i]);
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A settings store of the run's own: the user's map settings stay as they are.
    QTemporaryDir settingsHome;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settingsHome.path()));
    QApplication app(argc, argv);

    const double longitude = std::remainder(15 * (kSiteSiderealHours - velnor_lst(0, 0)), 360);
    defaults().setObject(QStringLiteral("latitude"), kSiteLatitude);
    defaults().setObject(QStringLiteral("longitude"), longitude);
    defaults().setObject(QStringLiteral("magnitudeLimit"), 14);
    std::printf("sky map: site latitude %.0f, longitude %.3f (local sidereal time %.2f h), %d repeats\n", kSiteLatitude,
                longitude, velnor_lst(0, longitude), repeats);

    bench::printMachineLoad();
    ShownMap shown;
    if (!refreshAndWait(*shown.map, kSiteLatitude, longitude)) {
        std::printf("the map's refresh never finished\n");
        return 1;
    }
    // Bodies move against the stars: a saved picture (to compare builds) leaves them out.
    if (!picturePath.isEmpty())
        shown.map->setSolarsys({});
    placeFixedSky(*shown.map);
    if (section.empty() || section == "drawing")
        benchDrawing(shown, repeats, picturePath);
    if (section.empty() || section == "refresh")
        benchRefresh(longitude, repeats);
    if (section.empty() || section == "search")
        benchSearch(*shown.map, repeats);
    bench::printMachineLoad();
    return 0;
}
