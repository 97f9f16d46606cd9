// MapView: creation, view state, the SkyMap seam and the user's actions.

#include "panels/mount/skymap/MapView.h"

#include "bus/Settings.h"
#include "panels/mount/skymap/MapRefresh.h"
#include "panels/mount/skymap/MapViewDelegate.h"
#include "panels/mount/skymap/ObjectSearch.h"
#include "panels/mount/skymap/SkyCatalogue.h"
#include "panels/mount/skymap/SkyGeometry.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>

namespace {

// Entries that point into one block of copies: one allocation per list and view, each entry
// keeping the block alive for whoever holds it (a selection, a history item).
MapEntryList sharedEntries(const std::vector<MapEntry> &entries, size_t begin, size_t end)
{
    auto block = std::make_shared<std::vector<MapEntry>>(entries.begin() + qsizetype(begin),
                                                         entries.begin() + qsizetype(end));
    MapEntryList list;
    list.reserve(block->size());
    // Each pointer shares the block's reference count but points at one element. The block must
    // not grow or shrink once these exist, because moving its elements would leave the pointers
    // dangling.
    for (MapEntry &entry : *block)
        list.push_back(MapEntryPtr(block, &entry));
    return list;
}

std::optional<SkyMapEntry> seamEntry(const MapEntryPtr &entry)
{
    if (!entry)
        return std::nullopt;
    return entry->toSkyMapEntry();
}

} // namespace

// The order matters: the catalogues are loaded before the search receives their lists. The initial
// width of 1024 is zoom 10, the same value adoptStoredState falls back to.
MapView::MapView(QWidget *parent)
    : QWidget(parent)
    , m_sink(std::make_shared<RefreshSink>(this))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_AcceptTouchEvents);
    resize(1024, 1024);
    m_overlay = new Overlay(this);
    m_overlay->setGeometry(0, 0, width(), height());
    m_searchMenu = new QMenu(tr("Search"), this);
    readFlips();
    loadCatalogues();

    // The field's return reaches the search through searchAction, so that searchRequested is the one
    // place a search starts; the search fills this map's menu and selects what is chosen from it.
    m_search = new ObjectSearch(this);
    m_search->setMenu(m_searchMenu);
    m_search->setCatalogues(m_stars, m_dsos);
    // The bodies are fetched through a function because finishRefresh replaces that list at every
    // refresh, while stars and deep-sky objects keep their entries and are updated in place.
    m_search->bodies = [this] {
        return m_solarsys;
    };
    m_search->chosen = [this](const MapEntryPtr &entry) {
        select(entry);
    };
    connect(this, &MapView::searchRequested, m_search, [this] { m_search->search(); });
}

// Taking the lock waits for a worker that is just publishing to this view. Once the pointer is
// null, later workers post nothing, and Qt discards calls already queued for a destroyed object.
MapView::~MapView()
{
    QMutexLocker lock(&m_sink->mutex);
    m_sink->view = nullptr;
}

void MapView::adoptStoredState()
{
    // The stored centre is the previous run's: the zoom must not overwrite it with this view's.
    applyZoom(defaults().doubleDefault(QStringLiteral("zoom"), 10), false);
    setRotation(defaults().doubleDefault(QStringLiteral("rotation"), 0));
    readFlips();
    // Does nothing if the view is not inside a scroll area by then. The timer is bound to this
    // view, so it does not fire after the view is gone.
    QTimer::singleShot(1000, this, [this] { restoreScrollCenter(); });
}

// Keeps the catalogue's order in every list, because finishRefresh assigns its results by a
// running index over stars, deep-sky objects and Milky Way points.
void MapView::loadCatalogues()
{
    const SkyCatalogue &catalogue = skyCatalogue();
    m_stars = sharedEntries(catalogue.stars, 0, catalogue.stars.size());
    m_dsos = sharedEntries(catalogue.dsos, 0, catalogue.dsos.size());
    size_t ringStart = 0;
    // The ring ends are exclusive indices into one flat list of points: ends of 100 and 250 give
    // the rings 0 to 99 and 100 to 249.
    for (const int ringEnd : catalogue.milkyWayRingEnds) {
        m_milkyway.push_back(sharedEntries(catalogue.milkyWayPoints, ringStart, size_t(ringEnd)));
        ringStart = size_t(ringEnd);
    }
    for (const auto &constellation : catalogue.figures) {
        std::vector<MapEntryList> polylines;
        for (const std::vector<int> &indices : constellation) {
            MapEntryList polyline;
            // Figures hold the star entries themselves, not copies, so their lines follow each
            // refresh of the stars. This needs m_stars to be filled first.
            for (const int index : indices)
                polyline.push_back(m_stars[size_t(index)]);
            polylines.push_back(std::move(polyline));
        }
        m_figures.push_back(std::move(polylines));
    }
}

void MapView::readFlips()
{
    m_flipH = defaults().boolDefault(QStringLiteral("flipMapHorizontally"), false) ? -1 : 1;
    m_flipV = defaults().boolDefault(QStringLiteral("flipMapVertically"), false) ? -1 : 1;
}

// The zoom is not kept as a field but read back from the width, which is a whole number of pixels.
// Zoom 10.5 gives a side of 1448, which reads back as slightly less than 10.5.
double MapView::zoom() const
{
    return std::log2(double(width()));
}

void MapView::setZoom(double zoom)
{
    applyZoom(zoom, true);
}

// A zoom that is not accepted changes neither the view nor the stored value. Otherwise the
// semaphore is held while the resize moves the scroll bars, so that the controller does not store
// a passing position as the centre.
void MapView::applyZoom(double zoom, bool keepCentre)
{
    if (!skygeometry::zoomAccepted(zoom))
        return;
    scrollSemaphore.acquire();
    // Must run before the resize, since the conversion to map coordinates uses the current width.
    // The stored centre then carries the point across to restoreScrollCenter, which maps it with
    // the new scale.
    if (keepCentre)
        saveScrollCenter();
    const int side = int(std::lround(std::exp2(zoom)));
    resize(side, side);
    // A hidden view gets its resize event only when shown: the overlay and the caches follow now.
    m_overlay->setGeometry(0, 0, side, side);
    dropCaches(false);
    defaults().setObject(QStringLiteral("zoom"), zoom);
    if (keepCentre)
        restoreScrollCenter();
    scrollSemaphore.release();
}

void MapView::setRotation(double degrees)
{
    m_rotation = skygeometry::normalisedRotation(degrees);
    ++m_contentVersion;
    defaults().setObject(QStringLiteral("rotation"), m_rotation);
    update();
    m_overlay->update();
}

double MapView::rawScale() const
{
    return skygeometry::rawScaleForWidth(width());
}

QTransform MapView::skyTransform() const
{
    return skygeometry::skyTransform(width(), height(), rawScale(), m_flipH, m_flipV, m_rotation);
}

void MapView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_overlay->setGeometry(0, 0, width(), height());
    // Which stars and deep-sky objects are large enough to draw depends on the scale.
    if (event->oldSize().width() != width())
        dropCaches(false);
}

// A change of scale affects just the stars and deep-sky objects, whose selection depends on it.
// The Milky Way and the figures are dropped too when a refresh has moved the positions.
void MapView::dropCaches(bool all)
{
    ++m_contentVersion;
    m_cachedStars.reset();
    m_cachedDsos.reset();
    if (all) {
        m_cachedMilkyway.reset();
        m_cachedFigures.reset();
    }
}

void MapView::setPositionEntry(MapEntryPtr entry)
{
    m_position = std::move(entry);
    m_overlay->update();
}

// Changes the selection without recording it in the history, unlike select. A null entry clears
// the selection, and the listeners are told of that as well.
void MapView::setSelectionEntry(MapEntryPtr entry)
{
    m_selection = std::move(entry);
    m_overlay->update();
    tellSelection();
}

// The delegate receives the shared entry itself, the callback a value copy or nullopt.
void MapView::tellSelection()
{
    if (delegate)
        delegate->selectedWithEntry(m_selection);
    if (selectedWithEntry)
        selectedWithEntry(seamEntry(m_selection));
}

// A scroll area puts its widget inside a viewport, so the area is the grandparent. The last test
// rules out a view that merely sits somewhere below a scroll area's child.
QScrollArea *MapView::enclosingScrollArea() const
{
    QWidget *viewport = parentWidget();
    auto *area = viewport ? qobject_cast<QScrollArea *>(viewport->parentWidget()) : nullptr;
    return area && area->widget() == this ? area : nullptr;
}

// Turns the wanted middle into scroll bar values: a point at x = 700 in a viewport 400 wide gives
// 500. The bars clamp to their range, so a point near the map's edge may end up off the middle.
void MapView::scrollToMapPoint(QPointF mapPoint)
{
    QScrollArea *area = enclosingScrollArea();
    if (!area)
        return;
    const QPointF viewPoint = skyTransform().map(mapPoint);
    const QSize visible = area->viewport()->size();
    area->horizontalScrollBar()->setValue(int(std::lround(viewPoint.x() - visible.width() / 2.0)));
    area->verticalScrollBar()->setValue(int(std::lround(viewPoint.y() - visible.height() / 2.0)));
}

void MapView::setCenterEntry(MapEntryPtr entry)
{
    m_center = std::move(entry);
    if (m_center)
        scrollToMapPoint(skygeometry::zenithProjection(m_center->alt, m_center->az));
}

// The inverse of scrollToMapPoint: a scroll value of 500 and a width of 400 give the middle 700.
// Storing it in map coordinates keeps it valid for other zooms and rotations.
void MapView::saveScrollCenter()
{
    QScrollArea *area = enclosingScrollArea();
    if (!area)
        return;
    const QSize visible = area->viewport()->size();
    const QPointF middle(area->horizontalScrollBar()->value() + visible.width() / 2.0,
                         area->verticalScrollBar()->value() + visible.height() / 2.0);
    const QPointF mapPoint = skyTransform().inverted().map(middle);
    defaults().setObject(QStringLiteral("centerX"), mapPoint.x());
    defaults().setObject(QStringLiteral("centerY"), mapPoint.y());
}

void MapView::restoreScrollCenter()
{
    if (!enclosingScrollArea())
        return;
    scrollToMapPoint(QPointF(defaults().doubleDefault(QStringLiteral("centerX"), 0),
                             defaults().doubleDefault(QStringLiteral("centerY"), 0)));
}

// Half a step multiplies the side by the square root of 2, so two steps double it.
void MapView::zoomInAction()
{
    setZoom(zoom() + 0.5);
}

void MapView::zoomOutAction()
{
    setZoom(zoom() - 0.5);
}

void MapView::rotateCWAction()
{
    setRotation(skygeometry::rotationStep(m_rotation, true, m_flipH, m_flipV));
}

void MapView::rotateCCWAction()
{
    setRotation(skygeometry::rotationStep(m_rotation, false, m_flipH, m_flipV));
}

// Alternates between selection and mount position. Without a centre it takes the selection, or the
// position if nothing is selected; from the selection it goes to the position, and from another
// centre to the selection. With a centre but no selection the centre is cleared, so the next call
// takes the position.
void MapView::centerAction()
{
    MapEntryPtr next;
    if (!m_center)
        next = m_selection ? m_selection : m_position;
    else if (m_selection)
        next = m_center == m_selection ? m_position : m_selection;
    setCenterEntry(std::move(next));
}

void MapView::selectAction(QAction *action)
{
    if (!action || !action->data().canConvert<MapEntryPtr>())
        return;
    if (const MapEntryPtr entry = action->data().value<MapEntryPtr>())
        select(entry);
}

// Brings the entry up to date before announcing it, since one from the history or a search may
// hold an old altitude and azimuth. Until a first refresh has set a site, the coordinates used are
// 0, 0, 0.
void MapView::select(const MapEntryPtr &entry)
{
    if (!entry)
        return;
    double latitude = 0, longitude = 0, elevation = 0;
    {
        // Held just for the copy: the listeners called below may start a refresh, which locks the
        // same mutex.
        QMutexLocker lock(&m_sink->mutex);
        latitude = m_sink->lastLatitude;
        longitude = m_sink->lastLongitude;
        elevation = m_sink->lastElevation;
    }
    entry->updateHorizontalCoordinates(latitude, longitude, elevation);
    m_selection = entry;
    m_overlay->update();
    tellSelection();
    if (delegate)
        delegate->addHistoryWithEntry(entry);
    if (addHistoryWithEntry)
        addHistoryWithEntry(entry->toSkyMapEntry());
}

// Called by the search field itself, this starts the search; from another sender, such as a menu
// item, it just moves the focus to the field.
void MapView::searchAction(QObject *sender)
{
    if (!m_objectSearch)
        return;
    if (sender != m_objectSearch) {
        m_objectSearch->setFocus(Qt::OtherFocusReason);
        return;
    }
    emit searchRequested(m_objectSearch->text());
}

void MapView::pick(QPointF viewPoint)
{
    const QPointF target = skyTransform().inverted().map(viewPoint);
    // Within one degree, the nearest drawn object; the first of equals (stars before deep-sky
    // objects before the solar system).
    double best = 1;
    // Stays null when nothing is near enough, so a click on empty sky clears the selection.
    MapEntryPtr candidate;
    for (const MapEntryList *list : {&m_stars, &m_dsos, &m_solarsys}) {
        for (const MapEntryPtr &entry : *list) {
            if (!entry->visible)
                continue;
            const QPointF offset = skygeometry::zenithProjection(entry->alt, entry->az) - target;
            // The squared distance is enough for comparing, and the limit of 1 is its own square.
            // An offset of (0.6, 0.6) gives 0.72 and counts; (0.8, 0.7) gives 1.13 and does not.
            const double distance = QPointF::dotProduct(offset, offset);
            if (distance < best) {
                best = distance;
                candidate = entry;
            }
        }
    }
    setSelectionEntry(std::move(candidate));
}

void MapView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        pick(event->position());
        event->accept();
    } else if (event->button() == Qt::RightButton) {
        setSelectionEntry(nullptr);
        event->accept();
    } else {
        QWidget::mousePressEvent(event);
    }
}

void MapView::wheelEvent(QWheelEvent *event)
{
    // Ctrl with the wheel is the pinch of a mouse: half a zoom step per notch.
    if (event->modifiers() & Qt::ControlModifier) {
        // Just the sign is used, not the amount. A purely horizontal turn gives 0 and leaves the
        // zoom alone, yet the event is still accepted and does not scroll.
        const int delta = event->angleDelta().y();
        if (delta > 0)
            zoomInAction();
        else if (delta < 0)
            zoomOutAction();
        event->accept();
        return;
    }
    QWidget::wheelEvent(event);
}

bool MapView::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        const auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture's value is scaled down: 0.5 adds 0.1 to the zoom, which widens the map
            // by about 7 percent.
            setZoom(zoom() + gesture->value() / 5);
            return true;
        }
        if (gesture->gestureType() == Qt::RotateNativeGesture) {
            // One mirrored axis reverses the sign of the turn; with both mirrored the two factors
            // cancel.
            setRotation(m_rotation - gesture->value() * m_flipH * m_flipV);
            return true;
        }
    }
    return QWidget::event(event);
}

// The altitude and azimuth of the result are 0 until updateHorizontalCoordinates fills them.
SkyMapEntry MapView::entry(double ra, double dec) const
{
    return MapEntry(ra, dec).toSkyMapEntry();
}

// Goes through a temporary MapEntry, which derives the place of date that the seam's type lacks.
// Just altitude and azimuth are written back.
void MapView::updateHorizontalCoordinates(SkyMapEntry &entry, double latitude, double longitude, double elevation) const
{
    const MapEntryPtr made = MapEntry::fromSkyMapEntry(entry);
    made->updateHorizontalCoordinates(latitude, longitude, elevation);
    entry.alt = made->alt;
    entry.az = made->az;
}

std::optional<SkyMapEntry> MapView::position() const
{
    return seamEntry(m_position);
}

void MapView::setPosition(const SkyMapEntry &entry)
{
    setPositionEntry(MapEntry::fromSkyMapEntry(entry));
}

std::optional<SkyMapEntry> MapView::center() const
{
    return seamEntry(m_center);
}

// The entry made here is a new object, so centerAction, which compares pointers, does not take it
// for the selection even at the same coordinates.
void MapView::setCenter(const std::optional<SkyMapEntry> &entry)
{
    setCenterEntry(entry ? MapEntry::fromSkyMapEntry(*entry) : nullptr);
}

std::optional<SkyMapEntry> MapView::selection() const
{
    return seamEntry(m_selection);
}

void MapView::setObjectSearch(QLineEdit *field)
{
    // Without this, return in a replaced field would still reach searchAction, and setting the
    // same field twice would start two searches per return.
    if (m_objectSearch)
        disconnect(m_objectSearch, nullptr, this, nullptr);
    m_objectSearch = field;
    m_search->setField(field, false);
    if (field)
        connect(field, &QLineEdit::returnPressed, this, [this, field] { searchAction(field); });
}
