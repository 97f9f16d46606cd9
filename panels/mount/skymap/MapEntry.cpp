/*
 * Builds map entries from catalogue values or from bare J2000 coordinates, sizes them for drawing,
 * places them in the sky of a site and converts them to and from the seam's value type. Altitude
 * and azimuth come from the place of date, so both constructors here set ra and dec before a
 * horizontal update can use them.
 */
#include "panels/mount/skymap/MapEntry.h"

#include "ui/SkyMap.h"

#include <velnor.h>
#include <velnorcat.h>

#include <algorithm>
#include <cmath>

MapEntry::MapEntry(double j2kRAHours, double j2kDecDegrees)
    : j2kRA(j2kRAHours)
    , j2kDec(j2kDecDegrees)
    , ra(j2kRAHours)
    , dec(j2kDecDegrees)
{
    // Converts in place: ra and dec enter as copies of the J2000 values and leave as the place of
    // date.
    velnorcat_j2k_to_jnow_pm(&ra, &dec, 0, 0);
}

MapEntry::MapEntry(qint32 id, double j2kRAHours, double j2kDecDegrees, double raOfDateHours, double decOfDateDegrees,
                   float mag, float sizeArcmin, std::optional<QString> name)
    : id(id)
    , j2kRA(j2kRAHours)
    , j2kDec(j2kDecDegrees)
    , mag(mag)
    , diameter(diameterDegrees(sizeArcmin, mag))
    , name(std::move(name))
    , ra(raOfDateHours)
    , dec(decOfDateDegrees)
{}

float MapEntry::diameterDegrees(float sizeArcmin, float mag)
{
    if (sizeArcmin != 0)
        return sizeArcmin / 60;
    // Magnitude 2 gives 1 / 1.96, about 0.51 degrees; magnitude -1 would give 1.4 and is capped at
    // 1.
    return std::min(1.0f, float(1 / std::pow(1.4, double(mag))));
}

float MapEntry::bodyDiameterDegrees(int bodyId, float mag)
{
    return bodyId > 8 ? 5.0f : diameterDegrees(0, mag);
}

void MapEntry::updateHorizontalCoordinates(double latitude, double longitude, double elevation)
{
    velnor_radec_to_altaz(ra, dec, nullptr, latitude, longitude, elevation, &alt, &az);
    // The two results are tested separately, so a finite one survives when the other is not.
    if (!std::isfinite(alt))
        alt = 0;
    if (!std::isfinite(az))
        az = 0;
}

SkyMapEntry MapEntry::toSkyMapEntry() const
{
    SkyMapEntry entry;
    entry.name = name;
    entry.id = quint32(id);
    entry.j2kRA = j2kRA;
    entry.j2kDec = j2kDec;
    entry.alt = alt;
    entry.az = az;
    return entry;
}

std::shared_ptr<MapEntry> MapEntry::fromSkyMapEntry(const SkyMapEntry &entry)
{
    // The seam carries no magnitude or size, so both stay 0 after a round trip.
    auto made = std::make_shared<MapEntry>(entry.j2kRA, entry.j2kDec);
    made->id = qint32(entry.id);
    made->name = entry.name;
    // A place the agent could not give is the horizon at north, as for every entry.
    made->alt = std::isfinite(entry.alt) ? entry.alt : 0;
    made->az = std::isfinite(entry.az) ? entry.az : 0;
    return made;
}
