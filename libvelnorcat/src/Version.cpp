// The version, the data manifest and the log hook.
#include "libvelnorcat/src/Data.h"
#include "libvelnorcat/src/Internal.h"
#include "velnorcat.h"

#include <atomic>

namespace {

std::atomic<velnorcat_log_hook> logHook{nullptr};

} // namespace

namespace velnorcat {

void log(const char *message)
{
    if (const velnorcat_log_hook hook = logHook.load())
        hook(message);
}

} // namespace velnorcat

extern "C" VELNORCAT_EXPORT const char *velnorcat_version(void)
{
    return "1.0.0";
}

// The text of data/MANIFEST, embedded with the data it describes (Data.S ends it with a NUL).
extern "C" VELNORCAT_EXPORT const char *velnorcat_manifest(void)
{
    return reinterpret_cast<const char *>(velnorcat_blob_manifest);
}

extern "C" VELNORCAT_EXPORT void velnorcat_set_log_hook(velnorcat_log_hook hook)
{
    logHook.store(hook);
}
