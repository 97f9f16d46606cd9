// A device record of this process (the application's own device, the devices of driver
// modules), attached with velnor_attach_device.
//
// Its callbacks run on the thread that asks. Detaching waits until callbacks running on other
// threads have returned, so that a module's code is never unloaded under a running callback; a
// callback that detaches its own device (or re-enters the library) is not waited for.
#pragma once

#include "core/Bus.h"
#include "core/Record.h"

#include <condition_variable>
#include <map>
#include <set>

namespace velnor {

class LocalDevice final : public Endpoint
{
public:
    // `module`: the driver module whose code serves the device, empty for this process's own.
    LocalDevice(velnor_device *device, std::string module);

    bool isLocal() const override { return true; }
    bool changesOnCaller() const override { return true; }
    void enumerate(const SinkPtr &sink, velnor_client *asker, const std::string &device,
                   const std::string &name) override;
    velnor_result change(const Change &change, velnor_client *from) override;
    void enableBlob(velnor_client *client, const std::string &device, const std::string &name,
                    velnor_blob_mode mode) override;
    void clientGone(velnor_client *client) override;
    uint64_t accessToken(const std::string &device) const override;
    std::string describe() const override;

    // Brackets a callback into the device. enter() is false once the device is detached.
    bool enter();
    void leave();
    // No callback starts after this; returns the device names it defined.
    std::vector<std::string> markDetached();
    // Forgets the device names it defined (all its properties are deleted) and returns them.
    std::vector<std::string> takeNames();
    // Waits for callbacks on other threads to return.
    void waitIdle();
    bool detached() const;

    velnor_device *device() const { return device_; }
    int version() const;
    DeviceViewPtr view(const std::string &name);
    void noteDefined(const std::string &name);
    bool serves(const std::string &name) const;
    // The record (nullptr: one the device's code owns outright) that last defined a property;
    // forgotten when the property is deleted.
    void noteDefinition(const std::string &device, const std::string &property, const Record *record);
    void forgetDefinition(const std::string &device, const std::string &property);
    // True, and forgets it, when `record` is still the one that defined the property: releasing
    // an older record of the same name must not delete the property at the clients.
    bool takeDefinition(const std::string &device, const std::string &property, const Record *record);

private:
    velnor_device *const device_;
    const std::string module_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int calls_ = 0;
    bool detached_ = false;
    std::set<std::string, std::less<>> names_;
    std::map<std::string, DeviceViewPtr, std::less<>> views_;
    std::map<std::pair<std::string, std::string>, const Record *> definitions_; // identity only
};

using LocalDevicePtr = std::shared_ptr<LocalDevice>;

LocalDevicePtr findLocalDevice(const velnor_device *device);
// The name of the loaded driver module whose code the device's callbacks lie in, or "".
std::string moduleNameOf(const velnor_device &device);
std::vector<velnor_device *> localDeviceRecords();

// velnor_release_property of a record that is still defined withdraws it from the clients.
void withdrawReleasedRecord(Record &record);

} // namespace velnor
