#pragma once

// The sky map's catalogue tables: the stars, the deep-sky objects, the Milky Way outline and the
// constellation figures, read from the catalogue library and the two built-in tables once per
// process and never changed afterwards. Every map view copies the entries it draws from here
// (their altitude, azimuth and drawn flag are the view's own); a refresh off the GUI thread reads
// the places of date from here, never from a view's entries.

#include "panels/mount/skymap/MapEntry.h"

#include <velnorcat.h>

#include <memory>
#include <span>
#include <vector>

struct SkyCatalogue
{
    // One entry per star and per deep-sky object, in the library's order, with the altitude and
    // azimuth for latitude, longitude and elevation 0 at load time.
    std::vector<MapEntry> stars;
    std::vector<MapEntry> dsos;
    // The points of every Milky Way ring one after another (J2000 taken as of date), and the index
    // just past each ring's last point.
    std::vector<MapEntry> milkyWayPoints;
    std::vector<int> milkyWayRingEnds;
    // One element per constellation, each a list of polylines of indices into `stars`. Only stars
    // brighter than magnitude 6.6 take part; a polyline may be shorter than its table's, or empty.
    std::vector<std::vector<std::vector<int>>> figures;
    // When the places of date of `stars` and `dsos` were computed, seconds since 1970: the library
    // computes them at its first use, which this build makes at the latest.
    double ofDateTime = 0;
};

// Places of date of the catalogue's stars and deep-sky objects for a later instant than the
// catalogue's (a long run): one right ascension (hours) and declination (degrees) per entry, stars
// then deep-sky objects, in the catalogue's order. Made by a refresh, never changed once shared.
struct SkyPlacesOfDate
{
    double time = 0; // seconds since 1970
    std::vector<double> ra;
    std::vector<double> dec;
};

// A refresh recomputes the places of date once they are this far from its time (a day: the places
// move by less than 0.5" a day, 10" to 15" a month).
inline constexpr double kPlacesOfDateSpanSeconds = 86400;

// The places of date recomputed last in this process, none before the first recomputation (any
// thread).
std::shared_ptr<const SkyPlacesOfDate> skyPlacesOfDate();
// Shares `places` in place of the last ones (any thread).
void shareSkyPlacesOfDate(std::shared_ptr<const SkyPlacesOfDate> places);

// The tables of this process: built at the first call (from any thread), then shared.
const SkyCatalogue &skyCatalogue();

// The build from given tables, for the process's tables and for tests. `stars` ends with a record
// of HIP number 0, `dsos` with a null identifier; `outline` holds (RA hours, Dec degrees) pairs,
// (255, 255) ending a ring and (0, 0) the table; `figureHips` holds HIP numbers, 0 ending a
// polyline and a negative number ending a constellation.
SkyCatalogue buildSkyCatalogue(const velnorcat_star *stars, const velnorcat_dso *dsos, const float (*outline)[2],
                               std::span<const long long> figureHips);

// A star's lookup in the figures needs it brighter than this.
inline constexpr float kFigureMagnitudeLimit = 6.6f;
// The magnitude a deep-sky object without one is drawn at.
inline constexpr float kDsoMagnitudeUnknown = 10.0f;
