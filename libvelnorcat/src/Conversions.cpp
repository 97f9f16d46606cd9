// J2000 <-> of date.
#include "velnorcat.h"

extern "C" VELNORCAT_EXPORT void velnorcat_j2k_to_jnow_pm_at(double *, double *, double, double, double) {}

extern "C" VELNORCAT_EXPORT void velnorcat_j2k_to_jnow_pm(double *ra_h, double *dec_deg, double pm_ra, double pm_dec)
{
    velnorcat_j2k_to_jnow_pm_at(ra_h, dec_deg, pm_ra, pm_dec, 0);
}

extern "C" VELNORCAT_EXPORT void velnorcat_jnow_to_j2k_at(double *, double *, double) {}

extern "C" VELNORCAT_EXPORT void velnorcat_jnow_to_j2k(double *ra_h, double *dec_deg)
{
    velnorcat_jnow_to_j2k_at(ra_h, dec_deg, 0);
}
