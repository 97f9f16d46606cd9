// The star and deep-sky tables.
#include "velnorcat.h"

extern "C" VELNORCAT_EXPORT const velnorcat_star *velnorcat_get_star_data(void)
{
    static const velnorcat_star end{};
    return &end;
}

extern "C" VELNORCAT_EXPORT const velnorcat_dso *velnorcat_get_dso_data(void)
{
    static const velnorcat_dso end{};
    return &end;
}
