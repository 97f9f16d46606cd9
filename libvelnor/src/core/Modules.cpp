// Driver modules: shared libraries "<name>.so" with one versioned entry point, loaded into the
// process. Loading and removing are thread-safe and re-entrant: a module's init may attach
// devices whose attach loads further modules, and a device callback may load or remove modules.
// No lock is held while a module's entry point runs.
#include "core/LocalClient.h"
#include "core/LocalDevice.h"
#include "core/Log.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

// One driver module, loaded or not. Loading and Unloading mean that busyThread owns the entry and
// works on it without the lock; other threads wait until finishState sets Loaded or Unloaded
// again.
struct velnor_driver_entry
{
    enum class State { Unloaded, Loading, Loaded, Unloading };
    std::string name;
    std::string path;
    void *handle = nullptr;
    velnor_driver_main_fn main = nullptr;
    const void *base = nullptr; // where the module is mapped: tells its callbacks apart
    // Set once VELNOR_DRIVER_INIT has succeeded. A module loaded without init keeps it false and
    // gets no shutdown call either.
    bool initialised = false;
    State state = State::Unloaded;
    std::thread::id busyThread;
};

namespace velnor {

namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__riscv)
constexpr uint16_t kMachine = EM_RISCV;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr uint16_t kMachine = EM_ARM;
#else
#error "Unknown processor: add its ELF machine number"
#endif
constexpr unsigned char kClass = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;

std::mutex gModulesMutex;
std::condition_variable gModulesChanged;

// Entries live as long as the process: a caller's stale entry still names its module.
std::map<std::string, velnor_driver_entry *> &modulesRegistry()
{
    // Allocated once and not deleted, so no static destructor takes the registry away from threads
    // still using it at process exit.
    static auto *registry = new std::map<std::string, velnor_driver_entry *>;
    return *registry;
}

// The name becomes part of a file path: without a slash or a leading dot it cannot lead out of the
// searched folders. Null and empty names are refused too.
bool validModuleName(const char *name)
{
    return name && name[0] && name[0] != '.' && !std::strchr(name, '/') && std::strlen(name) < 256;
}

std::string libraryFolder()
{
    // dladdr on one of this library's own functions tells which file it was loaded from; modules
    // are looked for beside it. Without an answer the current folder is used.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&velnor_load_driver), &info) || !info.dli_fname)
        return ".";
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string findModule(const std::string &name)
{
    std::vector<std::string> folders = splitPath(std::getenv("VELNOR_MODULE_PATH"));
    // Added last, so a module found through VELNOR_MODULE_PATH wins over one of the same name
    // beside the library.
    folders.push_back(libraryFolder());
    for (const auto &folder : folders) {
        std::string path = folder + "/" + name + ".so";
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    return {};
}

// Reads the ELF identification: a module for another processor must not reach dlopen.
velnor_result checkElf(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return VELNOR_NOT_FOUND;
    // 20 bytes reach just past the machine number: 16 bytes of identification, 2 of file type,
    // then 2 of machine at offsets 18 and 19.
    unsigned char head[20] = {};
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n < ssize_t(sizeof head) || std::memcmp(head, ELFMAG, SELFMAG) != 0)
        return VELNOR_FAILED;
    // The file's own byte order decides how the two bytes combine. A little-endian x86-64 file has
    // 0x3E, 0x00, which gives 0x3E | 0 << 8 = 62, EM_X86_64.
    uint16_t machine =
            head[EI_DATA] == ELFDATA2MSB ? uint16_t(head[18] << 8 | head[19]) : uint16_t(head[18] | head[19] << 8);
    if (head[EI_CLASS] != kClass || machine != kMachine)
        return VELNOR_UNSUPPORTED_CPU;
    return VELNOR_OK;
}

// The load address of the shared object that contains this code, or null when the pointer is null
// or lies in no known object. Two functions of one module give the same address.
const void *moduleOf(const void *code)
{
    Dl_info info{};
    return code && dladdr(code, &info) ? info.dli_fbase : nullptr;
}

template<typename... Callbacks>
bool anyIn(const void *base, Callbacks... callbacks)
{
    // Unset callbacks are skipped; one callback inside the module is enough.
    return ((callbacks && moduleOf(reinterpret_cast<const void *>(callbacks)) == base) || ...);
}

// Devices and clients the module left attached are detached before its code goes away.
void detachLeftovers(velnor_driver_entry *entry)
{
    // The list is returned by value, so detaching a device inside the loop does not disturb the
    // iteration.
    for (velnor_device *device : localDeviceRecords()) {
        if (anyIn(entry->base, device->attach, device->enumerate_properties, device->change_property,
                  device->enable_blob, device->detach, device->client_gone)) {
            logf(kLogError, "Driver %s left device \"%s\" attached; detaching it", entry->name.c_str(), device->name);
            velnor_detach_device(device);
        }
    }
    for (const auto &client : localClients()) {
        velnor_client *c = client->record();
        if (anyIn(entry->base, c->attach, c->define_property, c->update_property, c->delete_property, c->send_message,
                  c->detach)) {
            logf(kLogError, "Driver %s left client \"%s\" attached; detaching it", entry->name.c_str(), c->name);
            velnor_detach_client(c);
        }
    }
}

// Sets what moduleNameOf reads, under the lock: it runs on any thread that attaches a device,
// also while another thread loads or removes this module.
void setMapping(velnor_driver_entry *entry, void *handle, velnor_driver_main_fn main)
{
    // A null main yields a null base, so setMapping(entry, nullptr, nullptr) clears all three
    // fields. The address is looked up before the lock is taken, which keeps dladdr outside it.
    const void *base = moduleOf(reinterpret_cast<const void *>(main));
    std::lock_guard lock(gModulesMutex);
    entry->handle = handle;
    entry->main = main;
    entry->base = base;
}

// Ends the busy phase begun by velnor_load_driver or velnor_remove_driver and wakes the threads
// waiting for this entry. It has to be reached on each path after the state was set to Loading or
// Unloading, or those threads would wait forever.
void finishState(velnor_driver_entry *entry, velnor_driver_entry::State state)
{
    std::lock_guard lock(gModulesMutex);
    entry->state = state;
    entry->busyThread = {};
    gModulesChanged.notify_all();
}

// Finds, checks, maps and optionally starts the module. The caller has set the state to Loading
// and holds no lock, so main may call back into the library. Each failure after dlopen closes the
// handle again, leaving the entry ready for another try.
velnor_result openModule(velnor_driver_entry *entry, bool init)
{
    entry->path = findModule(entry->name);
    if (entry->path.empty()) {
        logf(kLogError, "Driver %s: no module %s.so found", entry->name.c_str(), entry->name.c_str());
        return VELNOR_NOT_FOUND;
    }
    velnor_result check = checkElf(entry->path);
    if (check == VELNOR_UNSUPPORTED_CPU) {
        logf(kLogError, "Driver %s: %s is built for another processor", entry->name.c_str(), entry->path.c_str());
        return check;
    }
    if (check != VELNOR_OK) {
        logf(kLogError, "Driver %s: %s is not a shared library", entry->name.c_str(), entry->path.c_str());
        return check;
    }
    // RTLD_NOW makes unresolved symbols fail here instead of at some later call. RTLD_LOCAL keeps
    // the modules' equally named entry points from being used to resolve each other's symbols.
    void *handle = dlopen(entry->path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        logf(kLogError, "Driver %s: %s", entry->name.c_str(), why ? why : "cannot be loaded");
        return VELNOR_FAILED;
    }
    auto *abi = static_cast<const int *>(dlsym(handle, "velnor_driver_abi_version"));
    auto main = reinterpret_cast<velnor_driver_main_fn>(dlsym(handle, "velnor_driver_main"));
    if (!abi || !main) {
        logf(kLogError, "Driver %s: %s has no driver entry point", entry->name.c_str(), entry->path.c_str());
        dlclose(handle);
        return VELNOR_FAILED;
    }
    // Compared before main is called, since a module built for another interface may disagree
    // about its arguments and structures.
    if (*abi != VELNOR_DRIVER_ABI_VERSION) {
        logf(kLogError, "Driver %s is built for driver interface %d; this library has %d", entry->name.c_str(), *abi,
             VELNOR_DRIVER_ABI_VERSION);
        dlclose(handle);
        return VELNOR_INCOMPATIBLE_ABI;
    }
    // Must come before main: devices attached during init can then already be traced to this
    // module by moduleNameOf, and detachLeftovers needs the base if init fails.
    setMapping(entry, handle, main);
    entry->initialised = false;
    if (init) {
        velnor_result result = main(VELNOR_DRIVER_INIT, entry);
        if (result != VELNOR_OK) {
            logf(kLogError, "Driver %s failed to start: %s", entry->name.c_str(), velnor_result_string(result));
            // A failed init may have attached devices or clients first. They have to go while
            // their callbacks are still mapped, so dlclose comes last.
            detachLeftovers(entry);
            setMapping(entry, nullptr, nullptr);
            dlclose(handle);
            return result;
        }
        entry->initialised = true;
    }
    logf(kLogInfo, "Driver %s loaded", entry->name.c_str());
    return VELNOR_OK;
}

} // namespace

std::string moduleNameOf(const velnor_device &device)
{
    const void *base = nullptr;
    // The first callback with a known load address decides; the rest are not looked at.
    for (const void *code :
         {reinterpret_cast<const void *>(device.attach), reinterpret_cast<const void *>(device.enumerate_properties),
          reinterpret_cast<const void *>(device.change_property), reinterpret_cast<const void *>(device.detach)})
        if (code && (base = moduleOf(code)))
            break;
    if (!base)
        return {};
    std::lock_guard lock(gModulesMutex);
    for (const auto &[name, entry] : modulesRegistry())
        if (entry->handle && entry->base == base)
            return name;
    return {};
}

extern "C" {

// Loads a module, or reports VELNOR_ALREADY_LOADED. *entry is written in both cases and left alone
// on any other result; a null entry is allowed.
VELNOR_EXPORT velnor_result velnor_load_driver(const char *name, bool init, velnor_driver_entry **entry)
{
    if (!validModuleName(name))
        return VELNOR_INVALID_ARGUMENT;
    velnor_driver_entry *e;
    {
        std::unique_lock lock(gModulesMutex);
        // Creates a null slot for a new name. It is filled before the lock is released, so other
        // threads do not see it empty.
        auto &slot = modulesRegistry()[name];
        if (!slot) {
            slot = new velnor_driver_entry;
            slot->name = name;
        }
        e = slot;
        using State = velnor_driver_entry::State;
        // Waits while another thread loads or unloads this module. The busy thread itself passes,
        // because it would otherwise wait for its own work to end.
        gModulesChanged.wait(lock, [e] {
            return e->state == State::Unloaded || e->state == State::Loaded ||
                   e->busyThread == std::this_thread::get_id();
        });
        if (e->state != State::Unloaded) {
            // Loaded, or being loaded by this very thread (a re-entrant load): taken as loaded.
            if (entry)
                *entry = e;
            return VELNOR_ALREADY_LOADED;
        }
        e->state = State::Loading;
        e->busyThread = std::this_thread::get_id();
    }
    velnor_result result = openModule(e, init);
    finishState(e, result == VELNOR_OK ? velnor_driver_entry::State::Loaded : velnor_driver_entry::State::Unloaded);
    if (result == VELNOR_OK && entry)
        *entry = e;
    return result;
}

VELNOR_EXPORT velnor_result velnor_remove_driver(velnor_driver_entry *entry)
{
    using State = velnor_driver_entry::State;
    {
        std::unique_lock lock(gModulesMutex);
        bool known = false;
        // Only the pointer value is compared, so an entry that is not in the registry is refused
        // without being dereferenced.
        for (auto &item : modulesRegistry())
            known = known || item.second == entry;
        if (!known)
            return VELNOR_NOT_FOUND;
        gModulesChanged.wait(lock, [entry] {
            return entry->state == State::Unloaded || entry->state == State::Loaded ||
                   entry->busyThread == std::this_thread::get_id();
        });
        // Also refuses a module that tries to remove itself from within its own init or shutdown
        // call, where the state is Loading or Unloading.
        if (entry->state != State::Loaded)
            return VELNOR_NOT_FOUND;
        entry->state = State::Unloading;
        entry->busyThread = std::this_thread::get_id();
    }
    if (entry->initialised) {
        // A failed shutdown is only logged; the module is unloaded all the same.
        velnor_result result = entry->main(VELNOR_DRIVER_SHUTDOWN, entry);
        if (result != VELNOR_OK)
            logf(kLogError, "Driver %s reported \"%s\" while shutting down", entry->name.c_str(),
                 velnor_result_string(result));
    }
    detachLeftovers(entry);
    // Saved because setMapping clears it. The mapping is cleared before dlclose so that
    // moduleNameOf no longer matches an address range that may be reused.
    void *handle = entry->handle;
    setMapping(entry, nullptr, nullptr);
    dlclose(handle);
    entry->initialised = false;
    logf(kLogInfo, "Driver %s unloaded", entry->name.c_str());
    // Comes after dlclose, so a thread waiting to load the module again starts only when the old
    // one has been released.
    finishState(entry, State::Unloaded);
    return VELNOR_OK;
}

VELNOR_EXPORT const char *velnor_driver_name(const velnor_driver_entry *entry)
{
    // The text stays valid after the module is removed, since entries are kept and their names do
    // not change.
    return entry ? entry->name.c_str() : "";
}

} // extern "C"

} // namespace velnor
