#pragma once

// The sky map: the sky above the observing site as seen looking up at the zenith, with the stars,
// deep-sky objects, bodies of the solar system, constellation figures and the Milky Way, and above
// it a transparent overlay that marks the selection, the mount's position and the camera's field.
//
// The view is 2^zoom points square (zoom 9 up to below 13) inside a QScrollArea that does not
// resize it. Its overlay is a child of the same size that ignores the mouse, so moving a mark
// repaints only the overlay.
//
// Threads. Everything runs on the GUI thread except refreshMap, which may be called from any
// thread: its throttle state sits behind a mutex, the recomputation runs on the global pool in a
// few chunks per core from the process's catalogue tables (never from the view's entries) into new
// arrays, and finishRefresh on the GUI thread copies them into the view's entries, swaps the solar
// system and repaints. A refresh that finishes after a newer one started is dropped.

#include "panels/mount/skymap/DiscRaster.h"
#include "panels/mount/skymap/MapEntry.h"
#include "ui/SkyMap.h"

#include <QImage>
#include <QLineEdit>
#include <QPainterPath>
#include <QPointer>
#include <QSemaphore>
#include <QVariantList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class MapViewDelegate;
struct SkyPlacesOfDate;
class ObjectSearch;
class QAction;
class QMenu;
class QScrollArea;

class MapView : public QWidget, public SkyMap
{
    Q_OBJECT
    struct RefreshSink;

public:
    class Overlay;

    struct Site
    {
        double latitude = 0;
        double longitude = 0;
        double elevation = 0;
        bool operator==(const Site &) const = default;
    };

    // A map as code makes it (1024 points square): its owner sets zoom and rotation.
    explicit MapView(QWidget *parent = nullptr);
    ~MapView() override;

    // The sky-map window's map: zoom and rotation from "zoom" and "rotation", the flips from their
    // settings, and the stored scroll centre one second later.
    void adoptStoredState();

    // The lists drawn (GUI thread). A star is the same entry in `stars` and in `figures`.
    const MapEntryList &stars() const { return m_stars; }
    const MapEntryList &dsos() const { return m_dsos; }
    const MapEntryList &solarsys() const { return m_solarsys; }
    // Replaces the bodies of the solar system (a refresh does; tests place their own).
    void setSolarsys(MapEntryList bodies);
    const std::vector<MapEntryList> &milkyway() const { return m_milkyway; }
    const std::vector<std::vector<MapEntryList>> &figures() const { return m_figures; }

    // The view state of the map.
    double zoom() const;
    void setZoom(double zoom) override;
    double rotation() const { return m_rotation; }
    void setRotation(double degrees) override;
    double flipHorizontally() const { return m_flipH; }
    double flipVertically() const { return m_flipV; }
    // Map units to the view's points for the current size, flips and rotation.
    QTransform skyTransform() const;
    double rawScale() const;

    MapEntryPtr positionEntry() const { return m_position; }
    void setPositionEntry(MapEntryPtr entry);
    MapEntryPtr selectionEntry() const { return m_selection; }
    // Stores the selection, repaints the overlay and tells the delegate and the seam's callback.
    void setSelectionEntry(MapEntryPtr entry);
    MapEntryPtr centerEntry() const { return m_center; }
    // Stores the entry and scrolls so that its projection lies in the middle of the scroll area.
    void setCenterEntry(MapEntryPtr entry);

    // The camera's field of view (degrees) and its position angle, drawn at the overlay's next paint.
    double fovWidth = 0;
    double fovHeight = 0;
    double fovAngle = 0;

    // The fields that show the selection's altitude, azimuth and hour angle after every refresh.
    QPointer<QObject> altText;
    QPointer<QObject> azText;
    QPointer<QObject> haText;

    MapViewDelegate *delegate = nullptr;

    // The scroll position as the map point in the middle ("centerX", "centerY"); no-ops outside
    // a scroll area.
    void saveScrollCenter();
    void restoreScrollCenter();
    // Held while the zoom changes the size; others may only try it (and release what they got).
    QSemaphore scrollSemaphore{1};

    // User actions.
    void zoomInAction();
    void zoomOutAction();
    void rotateCWAction();
    void rotateCCWAction();
    // Centres the selection, then the position, alternately.
    void centerAction();
    // The entry chosen from a menu (the action's data): selected and handed to the history.
    void selectAction(QAction *action);
    void select(const MapEntryPtr &entry);
    // The search field's action: with another sender, only focuses the field.
    void searchAction(QObject *sender);
    QLineEdit *objectSearch() const { return m_objectSearch; }
    QMenu *searchMenu() const { return m_searchMenu; }
    // The search behind the field: local over this map's lists, then SIMBAD; a chosen hit is selected.
    ObjectSearch *search() const { return m_search; }

    // Refresh (any thread): recomputes every object's altitude and azimuth for the site unless the
    // same site was refreshed less than 5 seconds ago.
    void refreshMap(double latitude, double longitude, double elevation) override;
    // refreshMap for a caller on another thread that does not own the map: taken on the GUI thread,
    // called anywhere, and doing nothing once the map is gone (the application's periodic refresh
    // runs on a worker while the window's map may be destroyed at quit).
    class Refresher
    {
    public:
        void operator()(double latitude, double longitude, double elevation) const;

    private:
        friend class MapView;
        std::shared_ptr<RefreshSink> m_sink;
    };
    Refresher refresher() const;
    // The site of the last refresh accepted, none before the first (any thread).
    std::optional<Site> site() const;
    // Seconds since 1970 for the refresh's throttle and for the date of the places of date it
    // recomputes (once a day); tests set their own clock before any refresh.
    void setClock(std::function<double()> clock);
    // Refreshes started and finished (published), for tests and the benchmark.
    quint64 refreshesStarted() const;
    quint64 refreshesFinished() const { return m_refreshesFinished; }
    // Charts drawn (not repeated from the last frame), for tests and the benchmark.
    quint64 framesDrawn() const { return m_framesDrawn; }

    // SkyMap.
    QWidget *view() override { return this; }
    SkyMapEntry entry(double ra, double dec) const override;
    void updateHorizontalCoordinates(SkyMapEntry &entry, double latitude, double longitude,
                                     double elevation) const override;
    std::optional<SkyMapEntry> position() const override;
    void setPosition(const SkyMapEntry &entry) override;
    std::optional<SkyMapEntry> center() const override;
    void setCenter(const std::optional<SkyMapEntry> &entry) override;
    std::optional<SkyMapEntry> selection() const override;
    void setObjectSearch(QLineEdit *field) override;

    Overlay *overlay() const { return m_overlay; }
    // Drops the cached paths of the layers; the next paint rebuilds them.
    void dropCaches(bool all);

signals:
    // The user asked the search field to search (return in the field).
    void searchRequested(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool event(QEvent *event) override;

private:
    struct RefreshResult;
    friend class Overlay;

    static void startRefresh(const std::shared_ptr<RefreshSink> &sink, double latitude, double longitude,
                             double elevation);
    void loadCatalogues();
    void readFlips();
    // Sets the size for a zoom; keepCentre saves the scroll centre before and restores it after.
    void applyZoom(double zoom, bool keepCentre);
    void finishRefresh(const std::shared_ptr<RefreshResult> &result);
    void tellSelection();
    QScrollArea *enclosingScrollArea() const;
    void scrollToMapPoint(QPointF mapPoint);
    void pick(QPointF viewPoint);

    // What a drawn frame shows besides the entries: a frame is drawn again while this is unchanged.
    struct FrameKey
    {
        quint64 content = 0;
        QSize size;
        double rotation = 0;
        qint64 palette = 0;
        QVariantList settings;
        bool operator==(const FrameKey &) const = default;
    };
    FrameKey frameKey() const;

    // Drawing, step by step (MapViewDrawing.cpp).
    // A new frame (all that shows) places the equator for the time; a part goes on with the last.
    void drawChart(QPainter &painter, const QRect &exposed, bool newFrame);
    void drawGrid(QPainter &painter, bool light);
    void drawAzimuthLabels(QPainter &painter, const QTransform &transform, const QFont &font, const QColor &secondary,
                           const QRect &exposed);
    void drawPoleMarks(QPainter &painter);
    void drawEquator(QPainter &painter, bool newFrame);
    void drawMilkyWay(QPainter &painter);
    void drawFigures(QPainter &painter, const QColor &secondary);
    void drawDsos(QPainter &painter);
    void drawStars(QPainter &painter, bool light);
    void drawSolarSystem(QPainter &painter);
    void drawNameLabels(QPainter &painter, const QTransform &transform, const QFont &font, const QColor &secondary,
                        const QRect &exposedRect);

    MapEntryList m_stars;
    MapEntryList m_dsos;
    // The places of date the stars and deep-sky objects hold; null: the catalogue's own.
    std::shared_ptr<const SkyPlacesOfDate> m_places;
    MapEntryList m_solarsys;
    std::vector<MapEntryList> m_milkyway;
    std::vector<std::vector<MapEntryList>> m_figures;

    double m_rotation = 0;
    double m_flipH = 1;
    double m_flipV = 1;
    MapEntryPtr m_selection;
    MapEntryPtr m_position;
    MapEntryPtr m_center;

    Overlay *m_overlay = nullptr;
    QPointer<QLineEdit> m_objectSearch;
    QMenu *m_searchMenu = nullptr;
    ObjectSearch *m_search = nullptr;

    // The Milky Way's rings in map units, their bounds, and all of them as one path.
    struct MilkyWayRings
    {
        std::vector<std::vector<QPointF>> rings;
        QRectF bounds;
        QPainterPath whole;
    };
    std::optional<MilkyWayRings> m_cachedMilkyway;
    // The equator, meridian and pole tick of the last new frame, for its site and scale.
    std::optional<QPainterPath> m_cachedEquator;
    Site m_cachedEquatorSite;
    double m_cachedEquatorScale = 0;
    std::optional<QPainterPath> m_cachedFigures;
    // The drawn discs of the stars and deep-sky objects in map units (the deep-sky objects in list
    // order, the stars by bands of height): each paint fills only those that reach the part being painted.
    struct Disc
    {
        QPointF centre;
        double radius;
    };
    std::optional<std::vector<Disc>> m_cachedStars; // in bands of height (y), list order in each
    std::vector<size_t> m_cachedStarBands;          // where each band begins, and the end
    double m_cachedStarsLargest = 0;                // their largest radius
    std::optional<std::vector<Disc>> m_cachedDsos;
    // The stars' rasterizer with their outlines for the view's scale (kept across refreshes: they
    // depend on the scale alone).
    DiscRaster m_discRaster;
    // The entries whose names are drawn (drawn, named, as bright as the zoom's label level), in list
    // order: made with the discs above, valid as long as they are.
    std::vector<const MapEntry *> m_starLabels;
    std::vector<const MapEntry *> m_dsoLabels;
    QRectF m_exposedMapRect; // the part being painted, in map units
    QTransform m_paintBase;  // the painter's transform before the map's (a frame's offset)
    // Bumped by whatever changes what the chart shows (refresh, size, rotation, bodies, caches).
    quint64 m_contentVersion = 0;
    quint64 m_framesDrawn = 0;
    QImage m_frame;
    QRect m_frameRect;
    FrameKey m_frameKey;
    // The magnitude limit the cached stars were built for: a changed setting rebuilds them.
    qint64 m_cachedStarsLimit = 0;

    std::shared_ptr<RefreshSink> m_sink;
    quint64 m_refreshesFinished = 0;
};

// The marks above the map: the selection's cross, the mount's X and the camera's field of view.
class MapView::Overlay : public QWidget
{
    Q_OBJECT
public:
    explicit Overlay(MapView *map);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    MapView *m_map;
};
