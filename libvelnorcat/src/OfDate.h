#pragma once

// "Of date", once for the library: the apparent place (IAU 2006/2000A precession-nutation, annual
// aberration, light deflection by the Sun) with the right ascension counted from the true equinox
// of date, RA = eraAnp(ri - eo) where (ri, di) is the CIRS place and eo the equation of the
// origins. The context holds ERFA's star-independent parameters for one instant, so converting
// many positions at that instant costs one eraApci13 call.

#include <erfa.h>
#include <erfam.h>

namespace velnorcat::ofdate {

struct Context
{
    eraASTROM astrom{};
    double eo = 0; // equation of the origins, radians
    double tt1 = 0, tt2 = 0;
};

// The context at a Unix time (seconds since 1970 UTC; 0 = now), TT from UTC with ERFA's leap seconds.
Context contextAt(double unixSeconds);

// A J2000 (ICRS) place without proper motion to the apparent place of date; hours and degrees.
void fromJ2000(const Context &context, double raHours, double decDegrees, double *raOfDateHours,
               double *decOfDateDegrees);

// Radians to hours in [0, 24) and the reverse.
double hoursFromRadians(double radians);
double radiansFromHours(double hours);

} // namespace velnorcat::ofdate
