/*
 * Follows another module's shutter over the bus and turns what it sees into open, closed or gone
 * reports. The static callbacks filter by device and property name, recover the object from the
 * client's context, and pass plain values to post(), which defers the report to the scheduler.
 */
#include "modules/drivers/dslr_simulator/ShutterCable.h"

#include <cstdio>
#include <cstring>

namespace velnor::devices {

namespace {

bool isShutterExposure(const velnor_property *property)
{
    return std::strcmp(property->device, ShutterCable::kShutterDevice) == 0 &&
           std::strcmp(property->name, "CCD_EXPOSURE") == 0;
}

} // namespace

ShutterCable::ShutterCable(Scheduler &scheduler, std::mutex &lock, Report report)
    : scheduler_(scheduler)
    , lock_(lock)
    , report_(std::move(report))
{
    std::snprintf(client_.name, sizeof client_.name, "%s", "DSLR Simulator release cable");
    client_.version = VELNOR_VERSION_2_0;
    client_.define_property = &ShutterCable::onDefineOrUpdate;
    client_.update_property = &ShutterCable::onDefineOrUpdate;
    client_.delete_property = &ShutterCable::onDelete;
    // The bus keeps to this one client record, so the cable must stay at its address while
    // attached.
    client_.context = this;
}

ShutterCable::~ShutterCable()
{
    detach();
}

velnor_result ShutterCable::attach()
{
    const velnor_result result = velnor_attach_client(&client_);
    attached_ = result == VELNOR_OK;
    return result;
}

void ShutterCable::detach()
{
    // The flag lets both shutdown and the destructor call this, and skips a client whose attach
    // failed.
    if (attached_)
        velnor_detach_client(&client_);
    attached_ = false;
}

velnor_result ShutterCable::onDefineOrUpdate(velnor_client *self, velnor_device *, velnor_property *property,
                                             const char *)
{
    if (!isShutterExposure(property))
        return VELNOR_OK;
    // States and numbers may be read without the record's lock.
    double secondsLeft = 0;
    for (int i = 0; i < property->count; ++i)
        if (std::strcmp(property->items[i].name, "EXPOSURE") == 0)
            secondsLeft = property->items[i].number.value;
    // The state alone decides; the time left is only passed along.
    const bool open = property->state == VELNOR_STATE_BUSY;
    static_cast<ShutterCable *>(self->context)
            ->post(open ? Camera::CableShutter::Open : Camera::CableShutter::Closed, secondsLeft);
    return VELNOR_OK;
}

velnor_result ShutterCable::onDelete(velnor_client *self, velnor_device *, velnor_property *property, const char *)
{
    // An empty name: the whole device is gone.
    if (std::strcmp(property->device, kShutterDevice) == 0 &&
        (property->name[0] == '\0' || std::strcmp(property->name, "CCD_EXPOSURE") == 0))
        static_cast<ShutterCable *>(self->context)->post(Camera::CableShutter::Gone, 0);
    return VELNOR_OK;
}

void ShutterCable::post(Camera::CableShutter shutter, double secondsLeft)
{
    // The task holds `this`, and detaching does not remove tasks already queued, so the scheduler
    // must stop before the cable is destroyed.
    scheduler_.after(0, [this, shutter, secondsLeft] {
        std::lock_guard lock(lock_);
        report_(shutter, secondsLeft);
    });
}

} // namespace velnor::devices
