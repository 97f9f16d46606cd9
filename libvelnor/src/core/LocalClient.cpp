/*
 * Queues bus events for one client record and turns them into callbacks and client-side records.
 * deliver() runs on the publishing threads and drops BLOB updates that the client has not asked
 * for; run() takes the rest one at a time and hands them to handle(). mutex_ covers the queue, its
 * byte count, the stop flag and the delivery settings, while records_ needs no lock because stop()
 * touches it only after joining the dispatcher.
 */
#include "core/LocalClient.h"

#include "core/Log.h"

#include <algorithm>

namespace velnor {

namespace {

constexpr size_t kDefaultMaxLocalBlobBacklogBytes = size_t(1) << 30;

} // namespace

LocalClient::LocalClient(velnor_client *record)
    : record_(record)
    , maxLocalBlobBacklogBytes_(
              sizeFromEnvironment("VELNOR_MAX_LOCAL_BLOB_BACKLOG_BYTES", kDefaultMaxLocalBlobBacklogBytes))
{}

LocalClient::~LocalClient()
{
    if (thread_.joinable())
        thread_.detach(); // never reached in practice: stop() joins
    // After stop() the map is empty, so nothing is released twice.
    for (auto &entry : records_)
        release(entry.second);
}

void LocalClient::start()
{
    thread_ = std::thread([this] { run(); });
}

void LocalClient::stop()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the dispatcher either sees it before it waits or is woken by the
        // notification. Events still queued are dropped undelivered.
        stopping_ = true;
        queue_.clear();
        queuedBlobBytes_ = 0;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    for (auto &entry : records_)
        release(entry.second);
    records_.clear();
}

bool LocalClient::blobWanted(const std::string &device, const std::string &name) const
{
    // The property's own setting wins over the device-wide one, which is stored under an empty
    // name, and without either no frame is wanted. With CCD off as a whole and CCD/MAIN on, MAIN
    // still passes.
    if (auto it = blobDelivery_.find(Key(device, name)); it != blobDelivery_.end())
        return it->second;
    if (auto it = blobDelivery_.find(Key(device, std::string())); it != blobDelivery_.end())
        return it->second;
    return false;
}

void LocalClient::setBlobDelivery(const std::string &device, const std::string &name, bool enabled)
{
    std::lock_guard lock(mutex_);
    if (name.empty()) // a device-wide switch overrides what was said per property
        std::erase_if(blobDelivery_, [&](const auto &e) { return e.first.first == device; });
    blobDelivery_[Key(device, name)] = enabled;
}

void LocalClient::deliver(const EventPtr &event)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        if (event->isBlobUpdate()) {
            if (!blobWanted(event->prop->device, event->prop->name))
                return;
            const size_t bytes = event->prop->blobBytes();
            // With a limit of 1000 bytes, 900 waiting and a new frame of 200, one older frame of
            // the same property is taken out. If that one held 200, the count goes to 700 and back
            // to 900. If none is waiting, the new frame is queued all the same and the count
            // passes the limit. A frame that carries a message is kept, since the message would be
            // lost with it.
            if (queuedBlobBytes_ + bytes > maxLocalBlobBacklogBytes_) {
                // Too far behind: the newer frame replaces the older one of its property.
                for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                    const Event &old = **it;
                    if (old.isBlobUpdate() && old.prop->device == event->prop->device &&
                        old.prop->name == event->prop->name && !old.message) {
                        // Capped so that the unsigned count stops at 0 instead of wrapping round.
                        queuedBlobBytes_ -= std::min(queuedBlobBytes_, old.prop->blobBytes());
                        queue_.erase(it);
                        break;
                    }
                }
            }
            queuedBlobBytes_ += bytes;
        }
        queue_.push_back(event);
    }
    wake_.notify_one();
}

void LocalClient::run()
{
    threadId_ = std::this_thread::get_id();
    if (record_->attach)
        record_->attach(record_);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        EventPtr event = std::move(queue_.front());
        queue_.pop_front();
        // The frame leaves the count as it is taken, so one being handled is no longer part of the
        // backlog.
        if (event->isBlobUpdate())
            queuedBlobBytes_ -= std::min(queuedBlobBytes_, event->prop->blobBytes());
        // Callbacks run without the lock: publishers can go on queueing meanwhile, and a callback
        // that publishes can reach its own client's deliver() without a deadlock.
        lock.unlock();
        handle(*event);
        event.reset(); // the last reference to a frame goes here, outside the lock
        lock.lock();
    }
}

void LocalClient::handle(const Event &event)
{
    velnor_device *device = event.device ? &event.device->record : nullptr;
    const char *message = event.message ? event.message->c_str() : nullptr;
    switch (event.kind) {
    case EventKind::Define: handleDefine(event, device, message); break;
    case EventKind::Update: {
        auto it = records_.find(Key(event.prop->device, event.prop->name));
        if (it == records_.end())
            return; // never defined to this client
        writeValues(*it->second, *event.prop);
        if (record_->update_property)
            record_->update_property(record_, device, &it->second->pub, message);
        break;
    }
    case EventKind::Delete: handleDelete(event, device, message); break;
    case EventKind::Message:
        if (record_->send_message)
            record_->send_message(record_, device, message);
        break;
    }
}

void LocalClient::dropRecord(std::map<Key, Record *>::iterator it, velnor_device *device, const char *message)
{
    // The record leaves the map before the callback but is released after it, so the pointer
    // handed to the client holds throughout the call.
    Record *record = it->second;
    records_.erase(it);
    if (record_->delete_property)
        record_->delete_property(record_, device, &record->pub, message);
    release(record);
}

void LocalClient::handleDefine(const Event &event, velnor_device *device, const char *message)
{
    const PropSnap &snap = *event.prop;
    Key key(snap.device, snap.name);
    auto it = records_.find(key);
    if (it != records_.end()) {
        Record *record = it->second;
        // With the same items the record is rewritten in place, so the client keeps seeing the
        // same property pointer.
        if (sameItems(*record, snap)) {
            writeDefinition(*record, snap);
            if (record_->define_property)
                record_->define_property(record_, device, &record->pub, message);
            return;
        }
        // Other items: the old property goes, a new one comes with a record of its own.
        dropRecord(it, device, nullptr);
    }
    Record *record = newClientRecord(snap);
    records_.emplace(std::move(key), record);
    if (record_->define_property)
        record_->define_property(record_, device, &record->pub, message);
}

void LocalClient::handleDelete(const Event &event, velnor_device *device, const char *message)
{
    const std::string &name = event.deviceName;
    if (!event.propertyName.empty()) {
        if (auto it = records_.find(Key(name, event.propertyName)); it != records_.end())
            dropRecord(it, device, message);
        return;
    }
    // An empty property name sorts before all others, so this finds the first record of the
    // device, and the rest of them follow it directly.
    auto first = records_.lower_bound(Key(name, std::string()));
    auto last = first;
    while (last != records_.end() && last->first.first == name)
        ++last;
    if (first == last)
        return; // nothing of this device is known here
    std::vector<Record *> gone;
    for (auto it = first; it != last; ++it)
        gone.push_back(it->second);
    records_.erase(first, last);
    if (record_->delete_property) {
        // The client gets one call for the whole device, with a temporary record whose property
        // name is empty, not one call per property. The old records are released after it.
        Record *whole = newTransientRecord(name, "", VELNOR_TYPE_TEXT);
        record_->delete_property(record_, device, &whole->pub, message);
        release(whole);
    }
    for (Record *record : gone)
        release(record);
}

} // namespace velnor
