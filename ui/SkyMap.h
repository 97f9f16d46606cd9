#pragma once

// The seam to the sky map. The widget of the mount's "MOUNT_EQUATORIAL_COORDINATES" embeds a sky
// map when one is available: the mount panel's map implements SkyMap and registers a factory at
// start-up. Until a factory is registered the widget shows the coordinates without a map, like a
// widget of any other number property.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QWidget;

// One object on the map: J2000 right ascension in hours and declination in degrees, and its
// horizontal coordinates for the site last computed.
struct SkyMapEntry
{
    std::optional<QString> name;
    quint32 id = 0; // catalogue number, shown after "HIP " when there is no name
    double j2kRA = 0;
    double j2kDec = 0;
    double alt = 0;
    double az = 0;
};

class SkyMap
{
public:
    virtual ~SkyMap() = default;

    // The map itself: the document of the scroll area that the widget makes.
    virtual QWidget *view() = 0;
    // Accepted only from 9 up to below 13; the map is 2^zoom points square.
    virtual void setZoom(double zoom) = 0;
    virtual void setRotation(double degrees) = 0;
    // Recomputes the objects' horizontal positions for the site (cheap when nothing changed).
    virtual void refreshMap(double latitude, double longitude, double elevation) = 0;
    // An entry for J2000 coordinates.
    virtual SkyMapEntry entry(double ra, double dec) const = 0;
    // Sets the entry's altitude and azimuth for the site and the current time.
    virtual void updateHorizontalCoordinates(SkyMapEntry &entry, double latitude, double longitude,
                                             double elevation) const = 0;
    // The mount's position in the overlay.
    virtual std::optional<SkyMapEntry> position() const = 0;
    virtual void setPosition(const SkyMapEntry &entry) = 0;
    // Scrolls so that the entry lies in the middle; none when the map was never centred.
    virtual std::optional<SkyMapEntry> center() const = 0;
    virtual void setCenter(const std::optional<SkyMapEntry> &entry) = 0;
    // The object the user selected.
    virtual std::optional<SkyMapEntry> selection() const = 0;
    // The search field whose return searches the catalogues.
    virtual void setObjectSearch(QLineEdit *field) = 0;

    // Sent whenever the selection changes (none: cleared), and when the user picks an object
    // from the search results (history).
    std::function<void(const std::optional<SkyMapEntry> &)> selectedWithEntry;
    std::function<void(const SkyMapEntry &)> addHistoryWithEntry;
};

using SkyMapFactory = std::function<std::unique_ptr<SkyMap>(QWidget *parent)>;

// Registers the map factory (main thread; an empty factory removes it).
void setSkyMapFactory(SkyMapFactory factory);
const SkyMapFactory &skyMapFactory();
