#pragma once

// What the sky map's tests share: a settings store of the test's own, scenes built from the
// map's own entries, and offscreen pictures of the map.

#include "bus/Settings.h"
#include "panels/mount/skymap/MapView.h"

#include <QImage>
#include <QTemporaryDir>

#include <cmath>

namespace skymaptest {

// A store of this process's own (CTest runs tests side by side, each case in a process of its
// own): call before anything reads the settings. The keys the map reads or writes start absent.
inline void isolateSettings()
{
    static QTemporaryDir *home = [] {
        auto *dir = new QTemporaryDir;
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir->path()));
        return dir;
    }();
    (void)home;
    for (const char *key :
         {"zoom", "rotation", "centerX", "centerY", "flipMapHorizontally", "flipMapVertically", "useLargeFont",
          "largeFontSize", "fontSize", "latitude", "longitude", "elevation", "magnitudeLimit", "showStars"})
        defaults().removeObject(QLatin1String(key));
}

// Every object of the map below the horizon, beyond the drawn edge, and no solar system: a scene
// starts empty and the test places what it looks at.
inline void clearSky(MapView &map)
{
    for (const MapEntryList *list : {&map.stars(), &map.dsos()}) {
        for (const MapEntryPtr &entry : *list) {
            entry->alt = -30;
            entry->visible = false;
        }
    }
    // Every point of the Milky Way's outline at one place: rings that kept their azimuths would go
    // round the zenith below the horizon at some hours of sidereal time, and their fill would tint the
    // whole chart.
    for (const MapEntryList &ring : map.milkyway()) {
        for (const MapEntryPtr &point : ring) {
            point->alt = -30;
            point->az = 0;
        }
    }
    map.setSolarsys({});
    map.dropCaches(true);
}

inline void place(const MapEntryPtr &entry, double alt, double az)
{
    entry->alt = alt;
    entry->az = az;
}

// Distinct colours for what the tests look for: a white window and magenta secondary labels.
inline void usePlainPalette(QWidget &widget)
{
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(255, 0, 255));
    widget.setPalette(palette);
}

// The widget as it paints itself (with its children), on a transparent picture.
inline QImage picture(QWidget &widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Counts the pixels of `rect` (clipped to the image) for which `match` holds.
template<class Match>
int countPixels(const QImage &image, QRect rect, Match match)
{
    rect &= image.rect();
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (match(QColor::fromRgba(image.pixel(x, y))))
                ++count;
        }
    }
    return count;
}

// Colour families, tolerant of antialiasing.
inline bool isPureRed(const QColor &c)
{
    return c.alpha() > 200 && c.red() > 230 && c.green() < 30 && c.blue() < 30;
}
inline bool isReddish(const QColor &c)
{
    return c.alpha() > 0 && c.red() - std::max(c.green(), c.blue()) > 60;
}
inline bool isGreenish(const QColor &c)
{
    return c.alpha() > 0 && c.green() - std::max(c.red(), c.blue()) > 60;
}
inline bool isBluish(const QColor &c)
{
    return c.alpha() > 0 && c.blue() - std::max(c.red(), c.green()) > 60;
}
inline bool isDark(const QColor &c)
{
    return c.alpha() > 200 && c.lightness() < 60;
}
inline bool isMagenta(const QColor &c)
{
    return c.alpha() > 0 && c.red() > 150 && c.blue() > 150 && c.green() < 100;
}

// Where a map point lies in the view's points.
inline QPoint viewPoint(const MapView &map, QPointF mapPoint)
{
    return map.skyTransform().map(mapPoint).toPoint();
}

} // namespace skymaptest
