// The simulated sky: catalogue stars and fill stars in a cone.
#include "velnorcat.h"

extern "C" VELNORCAT_EXPORT void velnorcat_sky_stars(double, double, double, float, unsigned, velnorcat_star_cb, void *)
{}
