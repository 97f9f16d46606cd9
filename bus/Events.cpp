// Bus events into the model, in three stages:
//  1. the library thread runs the handler on the main thread and waits (syncMain): the model is
//     looked up or changed there;
//  2. a delivery worker takes the property's semaphore (and counts an update in `seq`);
//  3. back on the main thread, without waiting, the per-property state is refreshed, every
//     delegate is told in registration order, and the semaphore is released.
// So the library waits only for the model step, and one event per property is delivered at a time,
// in the order the events arrived: an event whose property has a delivery under way waits in that
// property's queue (memory, not a thread), and the main thread starts it at the end of stage 3 of
// the one before, after the release. See Dispatch.h for why the delivery workers stay few.

#include "bus/VELNOR.h"

#include "bus/Device.h"
#include "bus/Dispatch.h"
#include "bus/Property.h"

#include <cstdio>
#include <vector>

namespace {

void refreshConnection(Device &device, const Property &property)
{
    if (property.state() == VELNOR_STATE_ALERT) {
        device.connected = false;
        return;
    }
    if (const std::shared_ptr<SwitchItem> item = property.item<SwitchItem>(QStringLiteral("CONNECTED")))
        device.connected = item->value();
    else if (property.legacy) {
        // INDI 1.7 devices name the item "CONNECT".
        if (const std::shared_ptr<SwitchItem> item = property.item<SwitchItem>(QStringLiteral("CONNECT")))
            device.connected = item->value();
    }
}

bool isConnection(const Property &property)
{
    return property.name == QLatin1String("CONNECTION");
}

} // namespace

void VELNOR::logAgentMessage(velnor_property *record, const std::optional<QString> &message)
{
    if (!message)
        return;
    const QString deviceName = recordText(record, record->device, sizeof record->device);
    if (!deviceName.contains(QLatin1String("Agent")))
        return;
    const QString prefix = deviceName + QStringLiteral(": ");
    if (message->startsWith(prefix)) // an agent that names itself is named once
        logByWords(*message, message->mid(prefix.size()), recordNumber(record->state));
    else
        logByWords(prefix + *message, *message, recordNumber(record->state));
}

std::shared_ptr<Device> VELNOR::deviceNamed(const QString &name)
{
    std::shared_ptr<Device> &slot = devices[name];
    if (!slot)
        slot = std::make_shared<Device>(name);
    return slot;
}

void VELNOR::deliver(const std::shared_ptr<Property> &property, bool update, std::function<void()> notify)
{
    const QString key = property->device->name + QLatin1Char('\n') + property->name;
    PendingDelivery delivery{property, update, std::move(notify)};
    if (const auto line = m_deliveries.find(key); line != m_deliveries.end()) {
        line->push_back(std::move(delivery));
        return;
    }
    m_deliveries.insert(key, {});
    startDelivery(key, std::move(delivery));
}

void VELNOR::startDelivery(const QString &key, PendingDelivery delivery)
{
    asyncDelivery([this, key, delivery = std::move(delivery)]() mutable {
        // Free unless code outside the deliveries holds the property's lock: the delivery before
        // released it before this one was started.
        delivery.property->lock();
        if (delivery.update)
            ++delivery.property->seq;
        // Moved on, so that what the event holds is let go on the main thread.
        asyncMain([this, key = std::move(key), delivery = std::move(delivery)] {
            delivery.notify();
            delivery.property->unlock();
            // Looked up anew: a delegate may have run the event loop, and events handled meanwhile
            // were queued behind this one.
            const auto line = m_deliveries.find(key);
            if (line == m_deliveries.end())
                return;
            if (line->empty()) {
                m_deliveries.erase(line);
                return;
            }
            PendingDelivery next = std::move(line->front());
            line->pop_front();
            startDelivery(key, std::move(next));
        });
    });
}

bool VELNOR::deliveriesPending(const QString &device) const
{
    const QString prefix = device + QLatin1Char('\n');
    for (auto line = m_deliveries.cbegin(); line != m_deliveries.cend(); ++line)
        if (line.key().startsWith(prefix))
            return true;
    return false;
}

void VELNOR::handleDefine(velnor_property *record, const std::optional<QString> &message, bool legacy)
{
    logAgentMessage(record, message);
    const std::shared_ptr<Device> owner = deviceNamed(recordText(record, record->device, sizeof record->device));
    if (owner->properties.contains(recordText(record, record->name, sizeof record->name)))
        return;
    const std::shared_ptr<Property> property = owner->addProperty(record);
    deliver(property, false, [this, owner, property, legacy] {
        property->legacy = legacy;
        if (isConnection(*property))
            refreshConnection(*owner, *property);
        for (VELNORDelegate *d : delegates())
            d->propertyDefined(property);
    });
}

void VELNOR::handleUpdate(velnor_property *record, const std::optional<QString> &message)
{
    logAgentMessage(record, message);
    const std::shared_ptr<Device> owner = deviceNamed(recordText(record, record->device, sizeof record->device));
    const std::shared_ptr<Property> property =
            owner->properties.value(recordText(record, record->name, sizeof record->name));
    if (!property)
        return;
    // New bytes are in the record now: no cache made before this point may pass for them, and
    // the record may hold a later update's bytes by the time this one is delivered: its inline
    // bytes are kept for its delivery.
    std::vector<std::pair<std::shared_ptr<BLOBItem>, quint64>> blobs;
    if (property->type() == VELNOR_TYPE_BLOB) {
        for (const std::shared_ptr<Item> &item : std::as_const(property->items)) {
            auto blob = std::static_pointer_cast<BLOBItem>(item);
            const quint64 generation = blob->newGeneration();
            blob->keepForDelivery(generation);
            blobs.emplace_back(std::move(blob), generation);
        }
    }
    deliver(property, true, [this, owner, property, blobs = std::move(blobs)] {
        if (isConnection(*property)) {
            refreshConnection(*owner, *property);
        } else {
            for (const auto &[blob, generation] : blobs)
                blob->beginDelivery(generation);
        }
        for (VELNORDelegate *d : delegates())
            d->propertyChanged(property);
        for (const auto &[blob, generation] : blobs)
            blob->endDelivery();
    });
}

void VELNOR::handleDelete(velnor_property *record, const std::optional<QString> &message)
{
    logAgentMessage(record, message);
    const QString deviceName = recordText(record, record->device, sizeof record->device);
    const std::shared_ptr<Device> owner = devices.value(deviceName);
    if (!owner)
        return;
    const QString propertyName = recordText(record, record->name, sizeof record->name);
    QList<std::shared_ptr<Property>> gone;
    if (propertyName.isEmpty()) {
        gone = owner->properties.values();
    } else if (const std::shared_ptr<Property> property = owner->properties.value(propertyName)) {
        gone.append(property);
    }
    // The model changes now, so that a definition that follows at once is not taken for a repeat;
    // the deliveries only notify.
    for (const std::shared_ptr<Property> &property : std::as_const(gone)) {
        // Marked at once, before the deliveries queued ahead of the deletion are told: a wait on
        // the property (changeSwitchAndWait) ends now instead of at its limit.
        property->deleted = true;
        owner->removeProperty(property->name);
        if (owner->properties.isEmpty() && devices.value(deviceName) == owner)
            devices.remove(deviceName);
        deliver(property, false, [this, property] {
            for (VELNORDelegate *d : delegates())
                d->propertyDeleted(property);
        });
    }
}

void VELNOR::enableBLOB(const std::shared_ptr<Property> &property, bool enable, Completion completion)
{
    if (!property || property->blobEnabled == enable)
        return;
    property->blobEnabled = enable;
    // On the send queue, so that BLOBs are on before a change sent after this call starts an exposure.
    asyncSend([this, property, enable, completion = std::move(completion)] {
        if (property->type() != VELNOR_TYPE_BLOB)
            return;
        const velnor_blob_mode mode =
                !enable ? VELNOR_BLOB_NEVER : (property->legacy ? VELNOR_BLOB_ALSO_LEGACY : VELNOR_BLOB_ALSO);
        velnor_enable_blob(client, property->property, mode);
        if (completion)
            asyncMain(completion);
    });
}

void VELNOR::enableBLOBByName(const QString &deviceName, const QString &propertyName, bool enable)
{
    if (const std::shared_ptr<Device> device = devices.value(deviceName))
        if (const std::shared_ptr<Property> known = device->properties.value(propertyName))
            known->blobEnabled = enable;
    asyncSend([this, dev = deviceName.toStdString(), name = propertyName.toStdString(), enable] {
        velnor_property asked{};
        std::snprintf(asked.device, sizeof asked.device, "%s", dev.c_str());
        std::snprintf(asked.name, sizeof asked.name, "%s", name.c_str());
        asked.type = VELNOR_TYPE_BLOB;
        velnor_enable_blob(client, &asked, enable ? VELNOR_BLOB_ALSO : VELNOR_BLOB_NEVER);
    });
}
