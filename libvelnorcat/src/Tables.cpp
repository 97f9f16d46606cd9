// The star and deep-sky tables: the embedded data decoded once, at the first call, into the
// records of the interface, with every object's of-date place computed for that moment (one
// eraApci13, then eraAtciqz per object). The tables never change or move afterwards.
#include "libvelnorcat/src/Data.h"
#include "libvelnorcat/src/Internal.h"
#include "libvelnorcat/src/OfDate.h"
#include "libvelnorcat/src/TableData.h"
#include "velnorcat.h"

#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace velnorcat::tables {

namespace {

struct Catalogue
{
    tabledata::StarRecords stars;
    tabledata::DsoRecords dsos;
};

// What a failed load leaves: tables whose first record is the end record.
const velnorcat_star emptyStars[1] = {};
const velnorcat_dso emptyDsos[1] = {};

void load(Catalogue &loaded)
{
    std::string error;
    const auto bytes = [](const unsigned char *data, std::uint64_t size) {
        return tabledata::Bytes{data, static_cast<std::size_t>(size)};
    };
    if (!tabledata::decode(bytes(velnorcat_blob_stars, velnorcat_blob_stars_size),
                           bytes(velnorcat_blob_dsos, velnorcat_blob_dsos_size),
                           bytes(velnorcat_blob_strings, velnorcat_blob_strings_size), loaded.stars, loaded.dsos,
                           error))
        velnorcat::log(
                ("velnorcat: the embedded catalogue is damaged, the star and deep-sky tables are empty: " + error)
                        .c_str());
    // The end records keep their zero coordinates; every other record gets its place of date.
    const ofdate::Context context = ofdate::contextAt(0);
    for (std::size_t i = 0; i + 1 < loaded.stars.size(); ++i) {
        velnorcat_star &star = loaded.stars[i];
        ofdate::fromJ2000(context, star.ra, star.dec, &star.ra_of_date, &star.dec_of_date);
    }
    for (std::size_t i = 0; i + 1 < loaded.dsos.size(); ++i) {
        velnorcat_dso &dso = loaded.dsos[i];
        ofdate::fromJ2000(context, dso.ra, dso.dec, &dso.ra_of_date, &dso.dec_of_date);
    }
}

const Catalogue &catalogue()
{
    static Catalogue loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            load(loaded);
        } catch (const std::exception &failure) {
            // Out of memory: no exception may leave a C function; the tables stay empty.
            loaded.stars = {};
            loaded.dsos = {};
            velnorcat::log(
                    (std::string("velnorcat: the star and deep-sky tables are empty: ") + failure.what()).c_str());
        }
    });
    return loaded;
}

} // namespace

} // namespace velnorcat::tables

extern "C" VELNORCAT_EXPORT const velnorcat_star *velnorcat_get_star_data(void)
{
    const auto &stars = velnorcat::tables::catalogue().stars;
    return stars.empty() ? velnorcat::tables::emptyStars : stars.data();
}

extern "C" VELNORCAT_EXPORT const velnorcat_dso *velnorcat_get_dso_data(void)
{
    const auto &dsos = velnorcat::tables::catalogue().dsos;
    return dsos.empty() ? velnorcat::tables::emptyDsos : dsos.data();
}
