// The Sun, the Moon and the planets.
#include "velnorcat.h"

extern "C" VELNORCAT_EXPORT const velnorcat_ss *velnorcat_get_ss_data_at(double)
{
    thread_local velnorcat_ss end{};
    return &end;
}

extern "C" VELNORCAT_EXPORT const velnorcat_ss *velnorcat_get_ss_data(void)
{
    return velnorcat_get_ss_data_at(0);
}
