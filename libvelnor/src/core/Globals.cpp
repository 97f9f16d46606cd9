// The globals of the C interface that the application sets before it starts the library.
#include "velnor.h"

extern "C" {
VELNOR_EXPORT char *velnor_client_name = nullptr;
VELNOR_EXPORT bool velnor_is_sandboxed = false;
VELNOR_EXPORT int velnor_server_tcp_port = 0;
VELNOR_EXPORT char velnor_local_service_name[VELNOR_NAME_SIZE] = {};
VELNOR_EXPORT velnor_subprocess_entry velnor_available_subprocesses[VELNOR_MAX_SUBPROCESSES] = {};
VELNOR_EXPORT void (*velnor_subprocess_ended_handler)(velnor_subprocess_entry *entry, bool died,
                                                      const char *reason) = nullptr;
}
