// J2000 <-> of date for single positions, at a given instant (see OfDate.h for "of date").
#include "libvelnorcat/src/OfDate.h"
#include "velnorcat.h"

#include <cmath>
#include <limits>

namespace velnorcat::conversions {

namespace {

constexpr double kMasToRadians = ERFA_DAS2R / 1000.0;
// Below this |cos(dec)| the RA proper motion (given as mu_alpha * cos(dec)) cannot be divided out.
constexpr double kPoleCosine = 1e-9;

bool placeValid(double raHours, double decDegrees)
{
    return std::isfinite(raHours) && std::isfinite(decDegrees) && std::fabs(decDegrees) <= 90.0;
}

void setNaN(double *raHours, double *decDegrees)
{
    *raHours = *decDegrees = std::numeric_limits<double>::quiet_NaN();
}

double wrappedHours(double raHours)
{
    const double hours = std::fmod(raHours, 24.0);
    return hours < 0 ? hours + 24.0 : hours;
}

} // namespace

} // namespace velnorcat::conversions

extern "C" VELNORCAT_EXPORT void velnorcat_j2k_to_jnow_pm_at(double *ra_h, double *dec_deg, double pm_ra, double pm_dec,
                                                             double unix_time)
{
    using namespace velnorcat;
    if (!ra_h || !dec_deg)
        return;
    if (!conversions::placeValid(*ra_h, *dec_deg) || !std::isfinite(pm_ra) || !std::isfinite(pm_dec) ||
        !std::isfinite(unix_time)) {
        conversions::setNaN(ra_h, dec_deg);
        return;
    }
    const ofdate::Context context = ofdate::contextAt(unix_time);
    const double rc = ofdate::radiansFromHours(conversions::wrappedHours(*ra_h));
    const double dc = *dec_deg * ERFA_DD2R;
    // ERFA wants dRA/dt; SIMBAD's value is dRA/dt * cos(dec). The epoch of the catalogue place and of
    // its proper motion is J2000.0 (eraApci13 measures the motion's time from there).
    const double cosDec = std::cos(dc);
    const double pr = std::fabs(cosDec) < conversions::kPoleCosine ? 0.0 : pm_ra * conversions::kMasToRadians / cosDec;
    const double pd = pm_dec * conversions::kMasToRadians;
    double ri = 0, di = 0;
    eraAtciq(rc, dc, pr, pd, 0.0, 0.0, const_cast<eraASTROM *>(&context.astrom), &ri, &di);
    *ra_h = ofdate::hoursFromRadians(ri - context.eo);
    *dec_deg = di * ERFA_DR2D;
}

extern "C" VELNORCAT_EXPORT void velnorcat_j2k_to_jnow_pm(double *ra_h, double *dec_deg, double pm_ra, double pm_dec)
{
    velnorcat_j2k_to_jnow_pm_at(ra_h, dec_deg, pm_ra, pm_dec, 0);
}

extern "C" VELNORCAT_EXPORT void velnorcat_j2k_to_jnow_many_at(double *ra_h, double *dec_deg, size_t count,
                                                               double unix_time)
{
    using namespace velnorcat;
    if (!ra_h || !dec_deg || count == 0)
        return;
    if (!std::isfinite(unix_time)) {
        for (size_t i = 0; i < count; ++i)
            conversions::setNaN(ra_h + i, dec_deg + i);
        return;
    }
    // One context for all: the per-place work is the stars' eraAtciqz, as in the tables.
    const ofdate::Context context = ofdate::contextAt(unix_time);
    for (size_t i = 0; i < count; ++i) {
        if (!conversions::placeValid(ra_h[i], dec_deg[i])) {
            conversions::setNaN(ra_h + i, dec_deg + i);
            continue;
        }
        ofdate::fromJ2000(context, conversions::wrappedHours(ra_h[i]), dec_deg[i], ra_h + i, dec_deg + i);
    }
}

extern "C" VELNORCAT_EXPORT void velnorcat_jnow_to_j2k_at(double *ra_h, double *dec_deg, double unix_time)
{
    using namespace velnorcat;
    if (!ra_h || !dec_deg)
        return;
    if (!conversions::placeValid(*ra_h, *dec_deg) || !std::isfinite(unix_time)) {
        conversions::setNaN(ra_h, dec_deg);
        return;
    }
    // eraAtic13 in two steps: its CIRS input is the RA of date plus the equation of the origins,
    // which eraApci13 gives together with the star-independent parameters eraAticq needs.
    const ofdate::Context context = ofdate::contextAt(unix_time);
    const double ri = ofdate::radiansFromHours(conversions::wrappedHours(*ra_h)) + context.eo;
    double rc = 0, dc = 0;
    eraAticq(ri, *dec_deg * ERFA_DD2R, const_cast<eraASTROM *>(&context.astrom), &rc, &dc);
    *ra_h = ofdate::hoursFromRadians(rc);
    *dec_deg = dc * ERFA_DR2D;
}

extern "C" VELNORCAT_EXPORT void velnorcat_jnow_to_j2k(double *ra_h, double *dec_deg)
{
    velnorcat_jnow_to_j2k_at(ra_h, dec_deg, 0);
}
