// "Of date": the apparent place at one instant (see OfDate.h).
#include "libvelnorcat/src/OfDate.h"

#include "astro/AstroTime.h"

#include <cmath>
#include <cstdint>
#include <mutex>

namespace velnorcat::ofdate {

Context contextAt(double unixSeconds)
{
    // The contexts of the last few instants asked for are kept: eraApci13 (the Earth's ephemeris and
    // the precession-nutation series) takes tens of microseconds, and callers that convert places one
    // by one at one instant (a position and its target; a mount agent converting every position its
    // mount reports at one instant for a second) ask for it again, between the calls of others at
    // instants of their own. The same instant gives the same context, so every answer stays what it
    // was. The one used longest ago makes room for a new one.
    constexpr int kKept = 8;
    struct Kept
    {
        std::mutex mutex;
        double seconds[kKept] = {};
        uint64_t used[kKept] = {}; // 0: empty
        Context context[kKept];
        uint64_t uses = 0;
    };
    static auto *kept = new Kept;
    const double seconds = velnor::astro::unixSecondsOrNow(unixSeconds);
    {
        std::lock_guard lock(kept->mutex);
        for (int i = 0; i < kKept; ++i)
            if (kept->used[i] && kept->seconds[i] == seconds) {
                kept->used[i] = ++kept->uses;
                return kept->context[i];
            }
    }
    const velnor::astro::JulianDates dates = velnor::astro::julianDates(seconds);
    Context context;
    context.tt1 = dates.tt1;
    context.tt2 = dates.tt2;
    // TDB is taken as TT: they differ by under 2 ms, far below a milliarcsecond of aberration.
    eraApci13(dates.tt1, dates.tt2, &context.astrom, &context.eo);
    std::lock_guard lock(kept->mutex);
    int slot = 0;
    for (int i = 1; i < kKept; ++i)
        if (kept->used[i] < kept->used[slot])
            slot = i;
    kept->seconds[slot] = seconds;
    kept->used[slot] = ++kept->uses;
    kept->context[slot] = context;
    return context;
}

void fromJ2000(const Context &context, double raHours, double decDegrees, double *raOfDateHours,
               double *decOfDateDegrees)
{
    double ri = 0, di = 0;
    eraAtciqz(radiansFromHours(raHours), decDegrees * ERFA_DD2R, const_cast<eraASTROM *>(&context.astrom), &ri, &di);
    *raOfDateHours = hoursFromRadians(ri - context.eo);
    *decOfDateDegrees = di * ERFA_DR2D;
}

double hoursFromRadians(double radians)
{
    const double hours = eraAnp(radians) * ERFA_DR2D / 15.0;
    // eraAnp gives [0, 2 pi); rounding can still give exactly 24 for a value just below 2 pi.
    return hours >= 24.0 ? 0.0 : hours;
}

double radiansFromHours(double hours)
{
    return hours * 15.0 * ERFA_DD2R;
}

} // namespace velnorcat::ofdate
