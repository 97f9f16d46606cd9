/*
 * Turns property traffic from the bus into a per-device table and answers pointing queries from
 * it. The static callbacks recover the object from the client's context and pass the property to
 * take() or forget(), which copy what they need under the property's lock and then change the
 * table under mutex_. The two locks are held one after the other, not nested. setDevices() and
 * pointing() use the same mutex_, so a query sees whole updates.
 */
#include "modules/drivers/ccd_simulator/MountWatch.h"

#include <velnorcat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace velnor::devices {

namespace {

// Gives nullopt when the item is missing or its value is NaN or infinite, so callers need no check
// of their own. The property's lock must be held.
std::optional<double> watchedNumber(const velnor_property &property, const char *item)
{
    for (int i = 0; i < property.count; ++i)
        if (std::strcmp(property.items[i].name, item) == 0 && std::isfinite(property.items[i].number.value))
            return property.items[i].number.value;
    return std::nullopt;
}

} // namespace

MountWatch::MountWatch()
{
    std::snprintf(client_.name, sizeof client_.name, "camera simulator pointing");
    client_.version = VELNOR_VERSION_2_0;
    client_.define_property = &MountWatch::onDefine;
    // A first definition and a later update are handled alike, since take() overwrites the stored
    // values either way.
    client_.update_property = &MountWatch::onDefine;
    client_.delete_property = &MountWatch::onDelete;
    client_.context = this;
}

MountWatch::~MountWatch()
{
    stop();
}

velnor_result MountWatch::start()
{
    if (attached_)
        return VELNOR_OK;
    const velnor_result result = velnor_attach_client(&client_);
    // Set only on success, so a failed start() can be tried again and stop() does not detach a
    // client that was not attached.
    attached_ = result == VELNOR_OK;
    return result;
}

void MountWatch::stop()
{
    if (attached_)
        velnor_detach_client(&client_);
    attached_ = false;
}

void MountWatch::setDevices(const std::string &telescope, const std::string &rotator)
{
    std::lock_guard lock(mutex_);
    telescope_ = telescope;
    rotator_ = rotator;
}

WatchedPointing MountWatch::pointing() const
{
    WatchedPointing out;
    std::lock_guard lock(mutex_);
    if (const auto mount = seen_.find(telescope_); !telescope_.empty() && mount != seen_.end()) {
        const Seen &seen = mount->second;
        // Both halves are needed, or the pair stays unset. Hours become degrees by 15: 5.5 h gives
        // 82.5°.
        if (seen.truthRaH && seen.truthDecDeg) {
            out.trueRaDeg = *seen.truthRaH * 15.0;
            out.trueDecDeg = *seen.truthDecDeg;
        }
        if (seen.coordRaH && seen.coordDecDeg) {
            double ra = *seen.coordRaH, dec = *seen.coordDecDeg;
            // Converts in place while RA is still in hours, so the factor 15 comes afterwards. A
            // mount that has sent no epoch counts as JNow, the default in Seen.
            if (seen.jnow)
                velnorcat_jnow_to_j2k(&ra, &dec);
            out.believedRaDeg = ra * 15.0;
            out.believedDecDeg = dec;
        }
        out.pierTurnDeg = seen.pierWest ? 180.0 : 0.0;
    }
    if (const auto rotator = seen_.find(rotator_); !rotator_.empty() && rotator != seen_.end())
        out.rotatorDeg = rotator->second.rotatorDeg.value_or(0.0);
    return out;
}

velnor_result MountWatch::onDefine(velnor_client *self, velnor_device *, velnor_property *property, const char *)
{
    static_cast<MountWatch *>(self->context)->take(property);
    return VELNOR_OK;
}

velnor_result MountWatch::onDelete(velnor_client *self, velnor_device *, velnor_property *property, const char *)
{
    static_cast<MountWatch *>(self->context)->forget(property);
    return VELNOR_OK;
}

void MountWatch::take(velnor_property *property)
{
    velnor_property_lock(property);
    const std::string device = property->device, name = property->name;
    // Filled under the property's lock and merged into the table after its release.
    Seen update;
    bool relevant = true;
    if (name == "SIMULATOR_TRUTH" && property->type == VELNOR_TYPE_NUMBER) {
        update.truthRaH = watchedNumber(*property, "RA");
        update.truthDecDeg = watchedNumber(*property, "DEC");
    } else if (name == "MOUNT_EQUATORIAL_COORDINATES" && property->type == VELNOR_TYPE_NUMBER) {
        update.coordRaH = watchedNumber(*property, "RA");
        update.coordDecDeg = watchedNumber(*property, "DEC");
    } else if (name == "MOUNT_EPOCH" && property->type == VELNOR_TYPE_SWITCH) {
        // With no switch on, jnow keeps its default of true; anything but "J2000" counts as JNow.
        for (int i = 0; i < property->count; ++i)
            if (property->items[i].sw.value)
                update.jnow = std::strcmp(property->items[i].name, "J2000") != 0;
    } else if (name == "MOUNT_SIDE_OF_PIER" && property->type == VELNOR_TYPE_SWITCH) {
        for (int i = 0; i < property->count; ++i)
            if (property->items[i].sw.value)
                update.pierWest = std::strcmp(property->items[i].name, "WEST") == 0;
    } else if (name == "ROTATOR_POSITION" && property->type == VELNOR_TYPE_NUMBER) {
        update.rotatorDeg = watchedNumber(*property, "POSITION");
    } else {
        relevant = false;
    }
    velnor_property_unlock(property);
    // Leaving here keeps devices without a watched property out of the table.
    if (!relevant)
        return;
    std::lock_guard lock(mutex_);
    Seen &seen = seen_[device];
    // Copies only the fields this property carries. The rest of update holds defaults, so
    // assigning it whole would let an epoch change wipe the stored coordinates.
    if (name == "SIMULATOR_TRUTH") {
        seen.truthRaH = update.truthRaH;
        seen.truthDecDeg = update.truthDecDeg;
    } else if (name == "MOUNT_EQUATORIAL_COORDINATES") {
        seen.coordRaH = update.coordRaH;
        seen.coordDecDeg = update.coordDecDeg;
    } else if (name == "MOUNT_EPOCH") {
        seen.jnow = update.jnow;
    } else if (name == "MOUNT_SIDE_OF_PIER") {
        seen.pierWest = update.pierWest;
    } else {
        seen.rotatorDeg = update.rotatorDeg;
    }
}

void MountWatch::forget(velnor_property *property)
{
    velnor_property_lock(property);
    const std::string device = property->device, name = property->name;
    velnor_property_unlock(property);
    std::lock_guard lock(mutex_);
    // Uses find() because operator[] would create an entry for a device being deleted.
    const auto found = seen_.find(device);
    if (found == seen_.end())
        return;
    if (name.empty()) {
        seen_.erase(found); // the whole device is gone
        return;
    }
    Seen &seen = found->second;
    // Puts the fields back to Seen's defaults, as if the property had not been heard of; the
    // device's other values stay.
    if (name == "SIMULATOR_TRUTH")
        seen.truthRaH = seen.truthDecDeg = std::nullopt;
    else if (name == "MOUNT_EQUATORIAL_COORDINATES")
        seen.coordRaH = seen.coordDecDeg = std::nullopt;
    else if (name == "MOUNT_EPOCH")
        seen.jnow = true;
    else if (name == "MOUNT_SIDE_OF_PIER")
        seen.pierWest = false;
    else if (name == "ROTATOR_POSITION")
        seen.rotatorDeg = std::nullopt;
}

} // namespace velnor::devices
