// "Of date": the apparent place at one instant (see OfDate.h).
#include "libvelnorcat/src/OfDate.h"

#include "astro/AstroTime.h"

#include <cmath>

namespace velnorcat::ofdate {

Context contextAt(double unixSeconds)
{
    const velnor::astro::JulianDates dates = velnor::astro::julianDates(velnor::astro::unixSecondsOrNow(unixSeconds));
    Context context;
    context.tt1 = dates.tt1;
    context.tt2 = dates.tt2;
    // TDB is taken as TT: they differ by under 2 ms, far below a milliarcsecond of aberration.
    eraApci13(dates.tt1, dates.tt2, &context.astrom, &context.eo);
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
