// MapView's drawing: the chart below, the marks of the overlay above.
//
// Everything map-like is drawn in map units through the view transform (skyTransform); line
// widths are cosmetic (device pixels), so they stay the same at every zoom. Texts are drawn in the
// view's own points at the transformed anchor, upright and unmirrored whatever the rotation and
// flips. The Milky Way and the figures are cached as paths in map units (the Milky Way's rings also
// as points, cut to the part being painted), the stars and deep-sky objects as their discs in map
// units, of which each paint fills only those reaching the part being painted (the stars one by one,
// each rasterized by DiscRaster and blended as a small image: they are opaque, so the union is the
// same, and a path of thousands of discs is far slower to fill). With the discs go the entries whose
// names are drawn, so that the labels need no walk over the whole catalogue at every paint. A refresh
// drops all four caches, a change of size the stars and deep-sky objects (which of them are large
// enough to draw depends on the scale).

#include "panels/mount/skymap/MapView.h"

#include "bus/Colors.h"
#include "bus/Settings.h"
#include "panels/mount/skymap/SkyGeometry.h"

#include <velnor.h>

#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double kMapRadiansPerDegree = std::numbers::pi / 180;

QPen cosmeticPen(const QColor &colour, double widthPixels)
{
    QPen pen(colour, widthPixels);
    pen.setCosmetic(true);
    return pen;
}

QPointF projected(const MapEntry &entry)
{
    return skygeometry::zenithProjection(entry.alt, entry.az);
}

void addDisc(QPainterPath &path, QPointF centre, double diameter)
{
    path.addEllipse(centre, diameter / 2, diameter / 2);
}

// The discs that reach `exposed` (map units), as one path of polygons (addDiscPolygon, for
// `pixelsPerUnit` device pixels per map unit): the others cannot change its pixels.
template<class Discs>
QPainterPath discsReaching(const Discs &discs, const QRectF &exposed, Qt::FillRule rule, double pixelsPerUnit)
{
    QPainterPath path;
    path.setFillRule(rule);
    for (const auto &disc : discs) {
        const QPointF c = disc.centre;
        const double r = disc.radius;
        if (c.x() + r < exposed.left() || c.x() - r > exposed.right() || c.y() + r < exposed.top() ||
            c.y() - r > exposed.bottom())
            continue;
        addDiscPolygon(path, c, r, pixelsPerUnit);
    }
    return path;
}

QPainterPath discPath(double radius)
{
    QPainterPath path;
    path.addEllipse(QPointF(0, 0), radius, radius);
    return path;
}

// The stars' bands: one map unit high from y = -91 (below the horizon's circle) on, the first and last
// open to all beyond.
constexpr int kStarBands = 184;
int starBand(double y)
{
    const double band = std::floor(y + 91);
    return band < 0 ? 0 : band >= kStarBands ? kStarBands - 1 : int(band);
}

QString azimuthText(int azimuth)
{
    switch (azimuth) {
    case 45: return QStringLiteral("NE");
    case 90: return QStringLiteral("E");
    case 135: return QStringLiteral("SE");
    case 225: return QStringLiteral("SW");
    case 270: return QStringLiteral("W");
    case 315: return QStringLiteral("NW");
    default: return QString::number(azimuth) + QChar(0x00B0);
    }
}

} // namespace

void MapView::setSolarsys(MapEntryList bodies)
{
    m_solarsys = std::move(bodies);
    ++m_contentVersion;
    update();
}

MapView::FrameKey MapView::frameKey() const
{
    FrameKey key;
    key.content = m_contentVersion;
    key.size = size();
    key.rotation = m_rotation;
    key.palette = palette().cacheKey();
    for (const char *name : {"flipMapHorizontally", "flipMapVertically", "useLargeFont", "largeFontSize", "fontSize",
                             "latitude", "longitude", "elevation", "magnitudeLimit", "showStars"})
        key.settings.append(defaults().object(QLatin1String(name)));
    return key;
}

void MapView::paintEvent(QPaintEvent *event)
{
    const QRect wanted = event->rect();
    const FrameKey key = frameKey();
    QPainter painter(this);
    // The overlay is transparent, so each of its repaints repaints the map beneath it: the last
    // frame is drawn again as long as nothing it shows has changed.
    if (!m_frame.isNull() && m_frameRect.contains(wanted) && key == m_frameKey) {
        // The source rectangle is in the frame's pixels, the target in the view's points.
        const qreal ratio = m_frame.devicePixelRatio();
        const QRectF source(QRectF(wanted.translated(-m_frameRect.topLeft())).topLeft() * ratio,
                            QSizeF(wanted.size()) * ratio);
        painter.drawImage(QRectF(wanted), m_frame, source);
        return;
    }
    // A repaint of all that shows is kept as that frame; parts (a scrolled strip) are drawn directly.
    const QRect showing = visibleRegion().boundingRect();
    if (showing.isEmpty() || wanted != showing) {
        drawChart(painter, wanted, false);
        return;
    }
    const qreal ratio = devicePixelRatioF();
    // In the format of what the view is drawn on, so that translucent layers round alike.
    QImage::Format format = QImage::Format_RGB32;
    if (const auto *target = dynamic_cast<const QImage *>(painter.paintEngine()->paintDevice()))
        format = target->format();
    QImage frame(showing.size() * ratio, format);
    frame.setDevicePixelRatio(ratio);
    {
        QPainter framePainter(&frame);
        framePainter.translate(-showing.topLeft());
        drawChart(framePainter, showing, true);
    }
    m_frame = std::move(frame);
    m_frameRect = showing;
    m_frameKey = key;
    painter.drawImage(showing.topLeft(), m_frame);
}

void MapView::drawChart(QPainter &painter, const QRect &exposed, bool newFrame)
{
    ++m_framesDrawn;
    m_paintBase = painter.transform();
    const QColor background = palette().color(QPalette::Window);
    // Qt 6.4 has no colour-scheme query: a light window is a light appearance.
    const bool light = background.lightness() > 127;
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    painter.fillRect(exposed, background);

    readFlips();
    if (m_cachedStars && m_cachedStarsLimit != defaults().integerDefault(QStringLiteral("magnitudeLimit"), 5))
        m_cachedStars.reset();
    const QTransform transform = skyTransform();
    m_exposedMapRect = transform.inverted().mapRect(QRectF(exposed));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(transform * m_paintBase);

    QFont labelFont = font();
    const bool large = defaults().boolDefault(QStringLiteral("useLargeFont"), false);
    labelFont.setPixelSize(int(large ? defaults().integerDefault(QStringLiteral("largeFontSize"), 14)
                                     : defaults().integerDefault(QStringLiteral("fontSize"), 10)));

    drawGrid(painter, light);
    drawAzimuthLabels(painter, transform, labelFont, secondary, exposed);
    drawPoleMarks(painter);
    painter.setClipPath(discPath(90));
    drawEquator(painter, newFrame);
    drawMilkyWay(painter);
    // Objects up to 10 degrees below the horizon still show at the edge.
    painter.setClipPath(discPath(100));
    drawFigures(painter, secondary);
    drawDsos(painter);
    drawStars(painter, light);
    drawSolarSystem(painter);
    if (defaults().boolDefault(QStringLiteral("showStars"), true))
        drawNameLabels(painter, transform, labelFont, secondary, exposed);
}

void MapView::drawGrid(QPainter &painter, bool light)
{
    QPainterPath grid;
    for (int radius = 15; radius <= 90; radius += 15)
        grid.addEllipse(QPointF(0, 0), radius, radius);
    // From altitude 80 down to the horizon every 15 degrees of azimuth.
    for (int azimuth = 0; azimuth < 360; azimuth += 15) {
        const double a = azimuth * kMapRadiansPerDegree;
        grid.moveTo(10 * std::sin(a), -10 * std::cos(a));
        grid.lineTo(90 * std::sin(a), -90 * std::cos(a));
    }
    painter.strokePath(grid, cosmeticPen(light ? QColor(Qt::lightGray) : QColor(Qt::darkGray), 0.5));
}

void MapView::drawAzimuthLabels(QPainter &painter, const QTransform &transform, const QFont &font,
                                const QColor &secondary, const QRect &exposed)
{
    const double rawScale = this->rawScale();
    painter.save();
    painter.setTransform(m_paintBase);
    painter.setFont(font);
    painter.setPen(secondary);
    for (int azimuth = 15; azimuth < 360; azimuth += 15) {
        if (azimuth == 180)
            continue;
        // 10 pixels outside the horizon; the text box lies outward of the anchor.
        const QPointF anchor = transform.map(skygeometry::zenithProjection(-10 / rawScale, azimuth));
        const double theta = (azimuth - m_rotation) * kMapRadiansPerDegree;
        const QRectF box(anchor.x() + 10 * std::sin(theta) - 20, anchor.y() + 15 * std::cos(theta) - 10, 40, 40);
        // The text stays inside its box: one outside the part being painted cannot show in it.
        if (box.intersects(QRectF(exposed)))
            painter.drawText(box, Qt::AlignHCenter | Qt::AlignTop, azimuthText(azimuth));
    }
    painter.restore();
}

void MapView::drawPoleMarks(QPainter &painter)
{
    const double unit = 1 / rawScale();
    const double r = 90 + 20 * unit;
    // Outward-pointing triangles 20 points beyond the horizon: red in the north, white in the south.
    QPainterPath north;
    north.moveTo(0, -r);
    north.lineTo(-5 * unit, -r + 10 * unit);
    north.lineTo(5 * unit, -r + 10 * unit);
    north.closeSubpath();
    painter.fillPath(north, QColor(Qt::red));
    QPainterPath south;
    south.moveTo(0, r);
    south.lineTo(-5 * unit, r - 10 * unit);
    south.lineTo(5 * unit, r - 10 * unit);
    south.closeSubpath();
    painter.fillPath(south, QColor(Qt::white));
}

void MapView::drawEquator(QPainter &painter, bool newFrame)
{
    // A new frame places them for its time; the parts painted until the next (a scrolled strip) go on
    // with that frame's lines, so that they join them, unless the site has changed since.
    const double latitude = defaults().doubleDefault(QStringLiteral("latitude"), 0);
    const double longitude = defaults().doubleDefault(QStringLiteral("longitude"), 0);
    const double elevation = defaults().doubleDefault(QStringLiteral("elevation"), 0);
    if (latitude == 0 && longitude == 0)
        return;
    const Site site{latitude, longitude, elevation};
    if (!newFrame && m_cachedEquator && m_cachedEquatorSite == site && m_cachedEquatorScale == rawScale()) {
        painter.strokePath(*m_cachedEquator, cosmeticPen(systemRedColor(), 1));
        return;
    }
    const double lst = velnor_lst(0, longitude);
    MapEntry east(lst + 6, 0);
    MapEntry meridian(lst, 0);
    east.updateHorizontalCoordinates(latitude, longitude, elevation);
    meridian.updateHorizontalCoordinates(latitude, longitude, elevation);
    const QPointF e = projected(east);
    const QPointF m = projected(meridian);

    QPainterPath path;
    // The celestial equator as the circle through the east point and the meridian's crossing, with
    // its centre on the meridian's side; a degenerate site gives no circle.
    const double k = (m.y() - e.y()) / (m.x() - e.x());
    if (std::isfinite(k) && k != 0) {
        const double cx = m.x() / 2;
        const double cy = (e.y() + m.y()) / 2 - (cx - (e.x() + m.x()) / 2) / k;
        const double radius = std::hypot(m.x() - cx, m.y() - cy);
        if (std::isfinite(cy) && std::isfinite(radius))
            path.addEllipse(QPointF(cx, cy), radius, radius);
    }
    // The height of the celestial pole, a tick on the meridian.
    MapEntry pole(0, latitude > 0 ? 90 : -90);
    pole.updateHorizontalCoordinates(latitude, longitude, elevation);
    const double poleY = -(90 - pole.alt) * std::cos(pole.az * kMapRadiansPerDegree);
    const double unit = 1 / rawScale();
    path.moveTo(-10 * unit, poleY);
    path.lineTo(10 * unit, poleY);
    path.moveTo(0, 90);
    path.lineTo(0, -90);
    painter.strokePath(path, cosmeticPen(systemRedColor(), 1));
    m_cachedEquator = std::move(path);
    m_cachedEquatorSite = site;
    m_cachedEquatorScale = rawScale();
}

void MapView::drawMilkyWay(QPainter &painter)
{
    if (!m_cachedMilkyway) {
        MilkyWayRings rings;
        QRectF bounds;
        for (const MapEntryList &ring : m_milkyway) {
            if (ring.empty())
                continue;
            std::vector<QPointF> points;
            points.reserve(ring.size());
            double left = HUGE_VAL, top = HUGE_VAL, right = -HUGE_VAL, bottom = -HUGE_VAL;
            for (const MapEntryPtr &point : ring) {
                const QPointF p = projected(*point);
                left = std::min(left, p.x());
                right = std::max(right, p.x());
                top = std::min(top, p.y());
                bottom = std::max(bottom, p.y());
                points.push_back(p);
            }
            bounds |= QRectF(QPointF(left, top), QPointF(right, bottom));
            rings.rings.push_back(std::move(points));
        }
        rings.bounds = bounds;
        for (const std::vector<QPointF> &ring : rings.rings) {
            rings.whole.moveTo(ring.front());
            for (size_t i = 1; i < ring.size(); ++i)
                rings.whole.lineTo(ring[i]);
        }
        rings.whole.setFillRule(Qt::OddEvenFill);
        m_cachedMilkyway = std::move(rings);
    }
    const QColor colour = QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.1f);
    // The rings cut to a little more than the part being painted: inside it every point lies inside as
    // many rings as before, so its pixels are the same, and the rasterizer walks only the edges near
    // it (a scrolled strip meets a small part of the outline).
    const double margin = 4 / rawScale();
    const QRectF clip = m_exposedMapRect.adjusted(-margin, -margin, margin, margin);
    if (clip.contains(m_cachedMilkyway->bounds)) {
        painter.fillPath(m_cachedMilkyway->whole, colour);
        return;
    }
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    std::vector<QPointF> cut, next;
    for (const std::vector<QPointF> &ring : m_cachedMilkyway->rings) {
        skygeometry::clipPolygon(ring, clip, cut, next);
        if (cut.size() < 3)
            continue;
        path.moveTo(cut.front());
        for (size_t i = 1; i < cut.size(); ++i)
            path.lineTo(cut[i]);
    }
    painter.fillPath(path, colour);
}

void MapView::drawFigures(QPainter &painter, const QColor &secondary)
{
    if (!m_cachedFigures) {
        QPainterPath path;
        for (const std::vector<MapEntryList> &constellation : m_figures) {
            for (const MapEntryList &polyline : constellation) {
                // Stars below the horizon are left out; the line joins the drawn ones around them.
                bool penDown = false;
                for (const MapEntryPtr &star : polyline) {
                    if (star->alt < 0)
                        continue;
                    if (penDown)
                        path.lineTo(projected(*star));
                    else
                        path.moveTo(projected(*star));
                    penDown = true;
                }
            }
        }
        m_cachedFigures = std::move(path);
    }
    painter.strokePath(*m_cachedFigures, cosmeticPen(secondary, 0.5));
}

void MapView::drawDsos(QPainter &painter)
{
    if (!m_cachedDsos) {
        const double smallest = 1 / rawScale();
        const int level = skygeometry::labelLevel(width());
        std::vector<Disc> discs;
        m_dsoLabels.clear();
        for (const MapEntryPtr &dso : m_dsos) {
            dso->visible = dso->alt >= 0 && dso->diameter >= smallest;
            if (dso->visible)
                discs.push_back({projected(*dso), dso->diameter / 2.0});
            if (dso->visible && dso->name && dso->mag <= level)
                m_dsoLabels.push_back(dso.get());
        }
        m_cachedDsos = std::move(discs);
    }
    const QColor orange = systemOrangeColor();
    const double pixelsPerUnit = std::sqrt(std::abs(painter.deviceTransform().determinant()));
    painter.fillPath(discsReaching(*m_cachedDsos, m_exposedMapRect, Qt::OddEvenFill, pixelsPerUnit),
                     QColor(orange.red(), orange.green(), 0, int(0.3 * 255 + 0.5)));
}

void MapView::drawStars(QPainter &painter, bool light)
{
    if (!m_cachedStars) {
        const double smallest = 1 / rawScale();
        m_cachedStarsLimit = defaults().integerDefault(QStringLiteral("magnitudeLimit"), 5);
        const double limit = double(m_cachedStarsLimit);
        const int level = skygeometry::labelLevel(width());
        std::vector<Disc> discs;
        m_starLabels.clear();
        for (const MapEntryPtr &star : m_stars) {
            star->visible = star->alt >= 0 && star->mag < limit && star->diameter >= smallest;
            if (star->visible)
                discs.push_back({projected(*star), star->diameter / 2.0});
            if (star->visible && star->name && star->mag <= level)
                m_starLabels.push_back(star.get());
        }
        // In bands one map unit high, in list order within each (a counting sort), so that a paint
        // finds those of its rows without a walk over all of them.
        m_cachedStarsLargest = 0;
        m_cachedStarBands.assign(kStarBands + 1, 0);
        for (const Disc &disc : discs) {
            m_cachedStarsLargest = std::max(m_cachedStarsLargest, disc.radius);
            ++m_cachedStarBands[size_t(starBand(disc.centre.y())) + 1];
        }
        for (size_t band = 1; band < m_cachedStarBands.size(); ++band)
            m_cachedStarBands[band] += m_cachedStarBands[band - 1];
        std::vector<Disc> banded(discs.size());
        std::vector<size_t> next(m_cachedStarBands.begin(), m_cachedStarBands.end() - 1);
        for (const Disc &disc : discs)
            banded[next[size_t(starBand(disc.centre.y()))]++] = disc;
        discs = std::move(banded);
        m_cachedStars = std::move(discs);
    }
    // Opaque discs: one at a time is the union the one path would fill. Each is rasterized on its own
    // (DiscRaster) and blended as a small image straight in device pixels; the horizon's clip cannot
    // reach a star above the horizon, so it is left out there.
    const QRgb colour = light ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
    const QRectF &exposed = m_exposedMapRect;
    auto reaches = [&exposed](const Disc &disc) {
        const QPointF c = disc.centre;
        const double r = disc.radius;
        return !(c.x() + r < exposed.left() || c.x() - r > exposed.right() || c.y() + r < exposed.top() ||
                 c.y() - r > exposed.bottom());
    };
    const std::vector<Disc> &discs = *m_cachedStars;
    const auto first =
            discs.begin() + std::ptrdiff_t(m_cachedStarBands[size_t(starBand(exposed.top() - m_cachedStarsLargest))]);
    const auto last = discs.begin() +
                      std::ptrdiff_t(m_cachedStarBands[size_t(starBand(exposed.bottom() + m_cachedStarsLargest)) + 1]);
    painter.save();
    const QTransform toDevice = painter.deviceTransform();
    painter.setClipping(false);
    painter.resetTransform();
    painter.setWorldTransform(painter.deviceTransform().inverted());
    if (painter.deviceTransform().type() == QTransform::TxNone) {
        m_discRaster.setTransform(toDevice);
        for (auto disc = first; disc != last; ++disc) {
            if (reaches(*disc))
                m_discRaster.fill(painter, disc->centre, disc->radius, colour);
        }
        painter.restore();
        return;
    }
    // A device scale the identity cannot be set for exactly (a fractional pixel ratio): QPainter's own
    // discs.
    painter.restore();
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(colour));
    for (auto disc = first; disc != last; ++disc) {
        if (reaches(*disc))
            painter.drawEllipse(disc->centre, disc->radius, disc->radius);
    }
    painter.restore();
}

void MapView::drawSolarSystem(QPainter &painter)
{
    const double smallest = 1 / rawScale();
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    QColor colour(Qt::red);
    for (const MapEntryPtr &body : m_solarsys) {
        body->visible = false;
        if (body->alt < 0)
            continue;
        // The Sun and the Moon in colours of their own: what was gathered so far is filled first.
        if (body->id == 9 || body->id == 10) {
            painter.fillPath(path, colour);
            path.clear();
            colour = body->id == 9 ? QColor(Qt::yellow) : QColor(Qt::lightGray);
        }
        if (body->diameter >= smallest) {
            addDisc(path, projected(*body), body->diameter);
            body->visible = true;
        }
    }
    painter.fillPath(path, colour);
}

void MapView::drawNameLabels(QPainter &painter, const QTransform &transform, const QFont &font, const QColor &secondary,
                             const QRect &exposedRect)
{
    const double rawScale = this->rawScale();
    painter.save();
    painter.setTransform(m_paintBase);
    painter.setFont(font);
    const QFontMetricsF metrics(font, this);
    // Culled by the part being painted: the text's line (its ascent and descent, with half a line
    // more for glyphs reaching beyond them) must meet it, with room for a long name left of it.
    const QRectF exposed(exposedRect);
    const double reach = metrics.height() / 2;
    auto label = [&](const MapEntry &entry, bool lastPart) {
        const QPointF anchor = transform.map(projected(entry));
        // The text's lower left corner half the object's size to the right of it and (half the size
        // - 1) degrees above it: below it for anything smaller than two degrees.
        const double d = entry.diameter;
        const QPointF corner(anchor.x() + d / 2 * rawScale, anchor.y() - (d / 2 - 1) * rawScale);
        const double baseline = corner.y() - metrics.descent();
        if (corner.x() > exposed.right() + reach || corner.x() < exposed.left() - 400 ||
            baseline - metrics.ascent() - reach > exposed.bottom() ||
            baseline + metrics.descent() + reach < exposed.top())
            return;
        painter.drawText(QPointF(corner.x(), baseline),
                         lastPart ? skygeometry::lastNamePart(*entry.name) : *entry.name);
    };
    // The named stars and deep-sky objects bright enough for the zoom's label level, as their layers
    // chose them (built with the drawn discs, so dropped with them).
    painter.setPen(secondary);
    for (const MapEntry *star : m_starLabels)
        label(*star, true);
    painter.setPen(systemOrangeColor());
    for (const MapEntry *dso : m_dsoLabels)
        label(*dso, true);
    painter.setPen(QColor(Qt::red));
    for (const MapEntryPtr &body : m_solarsys) {
        if (body->visible && body->name && body->id <= 6)
            label(*body, false);
    }
    painter.restore();
}

MapView::Overlay::Overlay(MapView *map)
    : QWidget(map)
    , m_map(map)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

void MapView::Overlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(m_map->skyTransform());
    const double unit = 1 / m_map->rawScale();

    if (const MapEntryPtr &selection = m_map->m_selection) {
        // A cross of 20-point arms with a gap of 5 points around the object.
        const QPointF at = projected(*selection);
        QPainterPath cross;
        for (const QPointF direction : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)}) {
            cross.moveTo(at + direction * 5 * unit);
            cross.lineTo(at + direction * 20 * unit);
        }
        painter.strokePath(cross, cosmeticPen(systemRedColor(), 1));
    }
    const MapEntryPtr &position = m_map->m_position;
    if (!position)
        return;
    // The mount: an X of 15-point arms with a gap of 4 points.
    const QPointF at = projected(*position);
    QPainterPath mark;
    for (const QPointF direction : {QPointF(-1, -1), QPointF(-1, 1), QPointF(1, -1), QPointF(1, 1)}) {
        mark.moveTo(at + direction * 4 * unit);
        mark.lineTo(at + direction * 15 * unit);
    }
    painter.strokePath(mark, cosmeticPen(systemBlueColor(), 1));

    const double halfWidth = m_map->fovWidth / 2;
    const double halfHeight = m_map->fovHeight / 2;
    if (!(halfWidth > 0 && halfHeight > 0))
        return;
    // The camera's frame turned by its position angle plus the hour angle's turn of the sky.
    const double lst = velnor_lst(0, defaults().doubleDefault(QStringLiteral("longitude"), 0));
    painter.translate(at);
    painter.rotate(m_map->fovAngle + 15 * (lst - position->ra + 12));
    QPainterPath frame;
    frame.addRect(QRectF(-halfWidth, -halfHeight, 2 * halfWidth, 2 * halfHeight));
    painter.strokePath(frame, cosmeticPen(systemGreenColor(), 1));
}
