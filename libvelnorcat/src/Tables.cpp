// The star and deep-sky tables: the embedded data decoded once, at the first call, into the
// records of the interface, with every object's of-date place computed for that moment (one
// eraApci13, then eraAtciqz per object), the work split over the process's cores. The tables never
// change or move afterwards.
#include "libvelnorcat/src/Data.h"
#include "libvelnorcat/src/Expansion.h"
#include "libvelnorcat/src/Internal.h"
#include "libvelnorcat/src/OfDate.h"
#include "libvelnorcat/src/TableData.h"
#include "velnorcat.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace velnorcat::tables {

namespace {

struct Catalogue
{
    tabledata::StarRecords stars;
    tabledata::DsoRecords dsos;
};

const Catalogue &catalogue()
{
    // Never destroyed: the tables stay valid for the life of the process, also for threads still
    // reading them while it exits.
    static Catalogue &loaded = *new Catalogue;
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            std::string error;
            const auto bytes = [](const unsigned char *data, std::uint64_t size) {
                // The embedded files are read once, front to back: map their pages in one call rather
                // than fault them in a few at a time (only advice; a kernel without it faults as before).
                const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
                const auto first = reinterpret_cast<std::uintptr_t>(data) / page * page;
#ifdef MADV_POPULATE_READ
                madvise(reinterpret_cast<void *>(first), reinterpret_cast<std::uintptr_t>(data) + size - first,
                        MADV_POPULATE_READ);
#endif
                return tabledata::Bytes{data, static_cast<std::size_t>(size)};
            };
            if (!expansion::expand(bytes(velnorcat_blob_stars, velnorcat_blob_stars_size),
                                   bytes(velnorcat_blob_dsos, velnorcat_blob_dsos_size),
                                   bytes(velnorcat_blob_strings, velnorcat_blob_strings_size), ofdate::contextAt(0),
                                   expansion::defaultThreads(), loaded.stars, loaded.dsos, error))
                velnorcat::log(
                        ("velnorcat: the embedded catalogue is damaged, the star and deep-sky tables are empty: " +
                         error)
                                .c_str());
        } catch (const std::exception &failure) {
            // Out of memory: no exception may leave a C function; the tables hold only their end
            // records (one record each: if even that cannot be had, nothing can run anyway).
            loaded.stars = {};
            loaded.dsos = {};
            tabledata::emptyTables(loaded.stars, loaded.dsos);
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
    return velnorcat::tables::catalogue().stars.data();
}

extern "C" VELNORCAT_EXPORT const velnorcat_dso *velnorcat_get_dso_data(void)
{
    return velnorcat::tables::catalogue().dsos.data();
}
