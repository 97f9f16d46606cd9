/*
 * Copies the library's star and deep-sky records and two built-in tables into one set of tables,
 * made on first use and then only read. The stars must be read before the figures, because the
 * star loop fills the lookup from HIP number to star index that the figures use. Separately, a
 * mutex guards a shared pointer to the places recomputed last; a caller that fetched an earlier
 * set keeps it alive.
 */
#include "panels/mount/skymap/SkyCatalogue.h"

#include "panels/mount/skymap/SkyGeometry.h"

#include <velnor.h>

#include <QDateTime>
#include <QHash>

#include <algorithm>
#include <mutex>

namespace skycatalogue {

#include "panels/mount/skymap/Figures.inc"
#include "panels/mount/skymap/MilkyWayOutline.inc"

} // namespace skycatalogue

namespace {

// Text of the library: UTF-8 that lives as long as the process.
QString catalogueText(const char *text)
{
    return QString::fromUtf8(text);
}

// Altitude and azimuth for latitude, longitude and elevation 0 now, the place until the first
// refresh; the sidereal time is taken once for the whole load.
struct OriginSite
{
    double lstHours = velnor_lst(0, 0);
    void place(MapEntry &entry) const
    {
        skygeometry::horizontalCoordinates(lstHours, entry.ra, entry.dec, 0, entry.alt, entry.az);
    }
};

} // namespace

SkyCatalogue buildSkyCatalogue(const velnorcat_star *stars, const velnorcat_dso *dsos, const float (*outline)[2],
                               std::span<const long long> figureHips)
{
    SkyCatalogue catalogue;
    catalogue.ofDateTime = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    const OriginSite origin;
    QHash<qint64, int> brightByHip;
    for (const velnorcat_star *star = stars; star && star->hip != 0; ++star) {
        std::optional<QString> name;
        if (star->name)
            name = catalogueText(star->name);
        MapEntry entry(star->hip, star->ra, star->dec, star->ra_of_date, star->dec_of_date, star->mag, 0,
                       std::move(name));
        origin.place(entry);
        // A later star of the same number replaces the earlier one in the figures' lookup.
        if (entry.mag < kFigureMagnitudeLimit)
            brightByHip.insert(star->hip, int(catalogue.stars.size()));
        // Must follow the insert above, which takes the size before this push as the entry's
        // index; the entry is also moved from here.
        catalogue.stars.push_back(std::move(entry));
    }

    for (const velnorcat_dso *dso = dsos; dso && dso->identifier; ++dso) {
        const float mag = dso->mag == 0 ? kDsoMagnitudeUnknown : dso->mag;
        const float size = std::max(dso->axis1, dso->axis2);
        QString name = catalogueText(dso->identifier);
        if (dso->common_name && *dso->common_name)
            name += QStringLiteral(", ") + catalogueText(dso->common_name);
        MapEntry entry(0, dso->ra, dso->dec, dso->ra_of_date, dso->dec_of_date, mag, size, std::move(name));
        origin.place(entry);
        catalogue.dsos.push_back(std::move(entry));
    }

    // A ring counts once its (255, 255) has been read; points after the last one are dropped.
    int ringStart = 0;
    // The null test comes before the first read of a pair. Since (0, 0) ends the table, no ring
    // can hold a point at exactly that place.
    for (const float(*pair)[2] = outline; outline && !((*pair)[0] == 0 && (*pair)[1] == 0); ++pair) {
        if ((*pair)[0] == 255 && (*pair)[1] == 255) {
            catalogue.milkyWayRingEnds.push_back(int(catalogue.milkyWayPoints.size()));
            ringStart = int(catalogue.milkyWayPoints.size());
            continue;
        }
        MapEntry point(0, (*pair)[0], (*pair)[1], (*pair)[0], (*pair)[1], 0, 0, std::nullopt);
        point.diameter = 1;
        origin.place(point);
        catalogue.milkyWayPoints.push_back(std::move(point));
    }
    // A ring of 3 points, its end mark and 2 loose points leave 5 points and ringStart 3, so the
    // last 2 are cut off.
    catalogue.milkyWayPoints.resize(ringStart);

    std::vector<std::vector<int>> constellation;
    std::vector<int> polyline;
    // A star missing from the lookup is skipped and its neighbours are joined: 10, 20, 30, 0
    // without a bright 20 gives one line from 10 to 30. A 0 must come before the negative number,
    // or the open polyline runs on into the next constellation.
    for (const long long hip : figureHips) {
        if (hip > 0) {
            if (auto found = brightByHip.constFind(hip); found != brightByHip.cend())
                polyline.push_back(*found);
        } else if (hip == 0) {
            constellation.push_back(std::move(polyline));
            polyline.clear();
        } else {
            catalogue.figures.push_back(std::move(constellation));
            constellation.clear();
        }
    }
    return catalogue;
}

const SkyCatalogue &skyCatalogue()
{
    static std::once_flag once;
    static const SkyCatalogue *tables = nullptr;
    // Callers that arrive during the build wait for it; if it throws, the next call builds again.
    // The tables are never deleted, so references stay valid during static destruction.
    std::call_once(once, [] {
        tables = new SkyCatalogue(buildSkyCatalogue(velnorcat_get_star_data(), velnorcat_get_dso_data(),
                                                    skycatalogue::kMilkyWayOutline,
                                                    std::span<const long long>(skycatalogue::kFigureHips)));
    });
    return *tables;
}

namespace {

std::mutex placesMutex;
std::shared_ptr<const SkyPlacesOfDate> newestPlaces;

} // namespace

std::shared_ptr<const SkyPlacesOfDate> skyPlacesOfDate()
{
    std::lock_guard lock(placesMutex);
    return newestPlaces;
}

void shareSkyPlacesOfDate(std::shared_ptr<const SkyPlacesOfDate> places)
{
    std::lock_guard lock(placesMutex);
    // A null pointer leaves the last places shared. Otherwise the latest call wins; the times are
    // not compared.
    if (places)
        newestPlaces = std::move(places);
}
