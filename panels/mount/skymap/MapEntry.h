#pragma once

// One object of the sky map: a catalogue star, a deep-sky object, a body of the solar system, a
// point of the Milky Way outline, a search result, a goto target or the mount's position.
//
// Entries are shared by reference (std::shared_ptr<MapEntry>): the same star sits in the map's
// star list, in the constellation figures, in the selection and in the history, and a change of
// its altitude and azimuth made through one holder is seen by all. The fields are plain data and
// belong to the GUI thread once the entry is shown; work off that thread builds entries of its own
// and hands them over (see MapView's refresh).

#include <QMetaType>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

struct SkyMapEntry;

struct MapEntry
{
    qint32 id = 0;               // HIP number of a star or a search result, body identifier of a planet; 0 otherwise
    double j2kRA = 0;            // J2000 right ascension, hours
    double j2kDec = 0;           // J2000 declination, degrees
    float mag = 0;               // visual magnitude
    float diameter = 0;          // drawing size, degrees (diameterDegrees)
    std::optional<QString> name; // several names joined with ", "
    double ra = 0;               // right ascension of date, hours
    double dec = 0;              // declination of date, degrees
    double alt = 0;              // altitude for the last site and time, degrees
    double az = 0;               // azimuth for the last site and time, degrees from north through east
    bool visible = false;        // drawn by the map's last drawing of its layer

    // Every number 0, no name.
    MapEntry() = default;
    // J2000 coordinates (hours, degrees); the place of date follows from them without proper motion.
    // For mount positions, typed coordinates and the map's reference points.
    MapEntry(double j2kRAHours, double j2kDecDegrees);
    // Everything given; `sizeArcmin` becomes `diameter` by diameterDegrees.
    MapEntry(qint32 id, double j2kRAHours, double j2kDecDegrees, double raOfDateHours, double decOfDateDegrees,
             float mag, float sizeArcmin, std::optional<QString> name);

    // The drawing size in degrees: a size other than 0 (NaN counts as other than 0) in arc-minutes
    // divided by 60; a size of 0 gives min(1, 1 / 1.4^mag), so each magnitude fainter divides the
    // size by 1.4 and magnitude 0 and brighter give one degree.
    static float diameterDegrees(float sizeArcmin, float mag);
    // The size of a body of the solar system: the Sun (9) and the Moon (10) are drawn 5 degrees
    // across, the planets by their magnitude.
    static float bodyDiameterDegrees(int bodyId, float mag);

    // Altitude and azimuth from the place of date for the site (degrees, east longitude, metres) and
    // the current time; a result that is not finite becomes 0 (the horizon at north).
    void updateHorizontalCoordinates(double latitude, double longitude, double elevation);

    // The seam's value type (ui/SkyMap.h) and back. The seam carries J2000 coordinates and the
    // horizontal ones; an entry made from it gets its place of date from the J2000 coordinates.
    SkyMapEntry toSkyMapEntry() const;
    static std::shared_ptr<MapEntry> fromSkyMapEntry(const SkyMapEntry &entry);
};

using MapEntryPtr = std::shared_ptr<MapEntry>;
using MapEntryList = std::vector<MapEntryPtr>;

// Menu items of search results and of the history carry their entry as the action's data.
Q_DECLARE_METATYPE(MapEntryPtr)
