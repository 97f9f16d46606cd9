// The globals of the C interface that the application sets before it starts the library, the
// atomic accessors of those that the library's threads share with it, and the texts of the results.
#include "velnor.h"

#include <cstring>

extern "C" {
VELNOR_EXPORT char *velnor_client_name = nullptr;
VELNOR_EXPORT bool velnor_is_sandboxed = false;
VELNOR_EXPORT int velnor_server_tcp_port = 0;
VELNOR_EXPORT char velnor_local_service_name[VELNOR_NAME_SIZE] = {};
VELNOR_EXPORT velnor_subprocess_entry velnor_available_subprocesses[VELNOR_MAX_SUBPROCESSES] = {};
VELNOR_EXPORT void (*velnor_subprocess_ended_handler)(velnor_subprocess_entry *entry, bool died,
                                                      const char *reason) = nullptr;
VELNOR_EXPORT void (*velnor_server_state_handler)(velnor_server_entry *entry, int state) = nullptr;
}

// The shared ones are read and written with the compiler's atomic built-ins on the globals
// themselves, so that the C names and the layout of the entries stay as the application knows them.
extern "C" {

VELNOR_EXPORT int velnor_get_server_tcp_port(void)
{
    return __atomic_load_n(&velnor_server_tcp_port, __ATOMIC_ACQUIRE);
}

VELNOR_EXPORT void velnor_set_server_tcp_port(int port)
{
    __atomic_store_n(&velnor_server_tcp_port, port, __ATOMIC_RELEASE);
}

VELNOR_EXPORT bool velnor_get_subprocess_started(const velnor_subprocess_entry *entry)
{
    return entry && __atomic_load_n(&entry->thread_started, __ATOMIC_ACQUIRE);
}

VELNOR_EXPORT pid_t velnor_get_subprocess_pid(const velnor_subprocess_entry *entry)
{
    return entry ? __atomic_load_n(&entry->pid, __ATOMIC_ACQUIRE) : 0;
}

VELNOR_EXPORT int velnor_get_server_version(const velnor_server_entry *entry)
{
    return entry ? __atomic_load_n(&entry->version, __ATOMIC_ACQUIRE) : 0;
}

} // extern "C"

extern "C" VELNOR_EXPORT const char *velnor_result_string(velnor_result result)
{
    // A C caller may pass any int: it is read as one, since in C++ a value outside the enum's
    // range may not be read as the enum.
    int code = 0;
    static_assert(sizeof code == sizeof result);
    std::memcpy(&code, &result, sizeof code);
    switch (code) {
    case VELNOR_OK: return "ok";
    case VELNOR_FAILED: return "failed";
    case VELNOR_INVALID_ARGUMENT: return "invalid argument";
    case VELNOR_NOT_FOUND: return "not found";
    case VELNOR_IO_ERROR: return "input or output error";
    case VELNOR_PROTOCOL_ERROR: return "not INDI XML";
    case VELNOR_ALREADY_LOADED: return "already loaded";
    case VELNOR_ACCESS_DENIED: return "access denied";
    case VELNOR_NO_FREE_ENTRY: return "no free subprocess entry";
    case VELNOR_UNSUPPORTED_CPU: return "built for another processor";
    case VELNOR_INCOMPATIBLE_ABI: return "built for another library version";
    case VELNOR_NOT_RUNNING: return "not running";
    }
    return "unknown result";
}
