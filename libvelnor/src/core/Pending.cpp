// Entry points of the network half of the library, until it lands: they fail with a log line.
#include "core/Log.h"

#include "velnor.h"

namespace velnor {

namespace {
velnor_result notYet(const char *what)
{
    logf(kLogError, "%s is not available in this build yet", what);
    return VELNOR_FAILED;
}
} // namespace

extern "C" {
VELNOR_EXPORT velnor_result velnor_server_start(void (*)(int)) { return notYet("The bus server"); }
VELNOR_EXPORT velnor_result velnor_server_shutdown(void) { return VELNOR_NOT_RUNNING; }
VELNOR_EXPORT velnor_result velnor_connect_server(const char *, const char *, int, velnor_server_entry **)
{
    return notYet("Connecting a server");
}
VELNOR_EXPORT velnor_result velnor_disconnect_server(velnor_server_entry *) { return VELNOR_NOT_FOUND; }
VELNOR_EXPORT velnor_result velnor_start_subprocess(const char *, velnor_subprocess_entry **)
{
    return notYet("Running driver executables");
}
VELNOR_EXPORT velnor_result velnor_kill_subprocess(velnor_subprocess_entry *) { return VELNOR_NOT_FOUND; }
}

} // namespace velnor
