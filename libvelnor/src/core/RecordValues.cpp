// Client-side records from snapshots, and snapshots from records.
#include "core/Record.h"
#include "core/Snapshot.h"

namespace velnor {

std::shared_ptr<PropSnap> snapshotOf(const velnor_property &p, std::string_view device, int version, bool definition)
{
    // The device name comes from the argument, not from the record, so it may differ from
    // `p.device`. No lock is taken here.
    auto snap = std::make_shared<PropSnap>();
    snap->device = device;
    snap->name = fieldView(p.name);
    snap->group = fieldView(p.group);
    snap->label = fieldView(p.label);
    snap->state = p.state;
    snap->type = p.type;
    snap->perm = p.perm;
    snap->rule = p.rule;
    snap->timeout = p.timeout;
    snap->version = version;
    // The stream mark is set for BLOB updates alone; a definition leaves it off.
    snap->stream = !definition && p.type == VELNOR_TYPE_BLOB && (p.flags & VELNOR_PROPERTY_STREAM);
    // A null item array or a negative count gives a snapshot without items.
    int count = p.items ? p.count : 0;
    snap->items.resize(size_t(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        const velnor_item &from = p.items[i];
        ItemSnap &to = snap->items[size_t(i)];
        to.name = fieldView(from.name);
        to.label = fieldView(from.label);
        switch (p.type) {
        case VELNOR_TYPE_TEXT: to.text = from.text.value ? from.text.value : ""; break;
        case VELNOR_TYPE_NUMBER:
            to.format = fieldView(from.number.format);
            to.min = from.number.min;
            to.max = from.number.max;
            to.step = from.number.step;
            to.value = from.number.value;
            // For versions before 2.0 the record's target is ignored: value 5 with target 9 gives
            // a snapshot whose target is 5.
            to.target = version < VELNOR_VERSION_2_0 ? from.number.value : from.number.target;
            break;
        case VELNOR_TYPE_SWITCH: to.sw = from.sw.value; break;
        case VELNOR_TYPE_LIGHT: to.light = from.light.value; break;
        case VELNOR_TYPE_BLOB:
            to.format = fieldView(from.blob.format);
            if (definition)
                break;
            to.url = fieldView(from.blob.url);
            // The bytes are copied, so the snapshot does not depend on the caller's buffer
            // afterwards. Without bytes but with a URL, the stated size is still passed on, with
            // negative sizes turned into 0.
            if (from.blob.value && from.blob.size > 0) {
                to.blob = Blob::copyOf(from.blob.value, size_t(from.blob.size));
                to.blobSize = from.blob.size;
            } else if (!to.url.empty()) {
                to.blobSize = from.blob.size > 0 ? from.blob.size : 0;
            }
            break;
        }
    }
    return snap;
}

Record *newClientRecord(const PropSnap &snap)
{
    // The caller receives the record's first reference. Device, name and item names are written
    // here and not by writeDefinition, which refreshes the rest.
    auto *record = new Record(RecordKind::Client, snap.type, int(snap.items.size()));
    auto &p = record->pub;
    copyField(p.device, snap.device);
    copyField(p.name, snap.name);
    p.version = snap.version;
    for (size_t i = 0; i < snap.items.size(); ++i)
        copyField(record->items[i].name, snap.items[i].name);
    // Not yet visible to anyone: no lock needed, but writeDefinition takes it all the same.
    writeDefinition(*record, snap);
    return record;
}

Record *newTransientRecord(std::string_view device, std::string_view name, velnor_property_type type)
{
    // Has no items, so `pub.items` is null and the count 0; the caller holds the one reference.
    auto *record = new Record(RecordKind::Transient, type, 0);
    copyField(record->pub.device, device);
    copyField(record->pub.name, name);
    return record;
}

bool sameItems(const Record &record, const PropSnap &snap)
{
    // Order counts as well as names: items A, B do not match B, A. writeDefinition pairs items by
    // position, so a repeated definition may go into an existing record only when this returns
    // true.
    if (record.items.size() != snap.items.size() || record.pub.type != snap.type)
        return false;
    for (size_t i = 0; i < snap.items.size(); ++i)
        if (fieldView(record.items[i].name) != snap.items[i].name)
            return false;
    return true;
}

void writeItemValue(Record &record, size_t index, const ItemSnap &from, bool definition)
{
    velnor_item &to = record.items[index];
    switch (record.pub.type) {
    case VELNOR_TYPE_TEXT: setText(to, from.text.data(), from.text.size()); break;
    case VELNOR_TYPE_NUMBER:
        // An update without limits leaves format, min, max and step as last defined, instead of
        // overwriting them with the snapshot's unset fields.
        if (definition || from.hasLimits) {
            copyField(to.number.format, from.format);
            to.number.min = from.min;
            to.number.max = from.max;
            to.number.step = from.step;
        }
        to.number.value = from.value;
        to.number.target = from.target;
        break;
    case VELNOR_TYPE_SWITCH: to.sw.value = from.sw; break;
    case VELNOR_TYPE_LIGHT: to.light.value = from.light; break;
    case VELNOR_TYPE_BLOB:
        copyField(to.blob.format, from.format);
        if (definition)
            break; // a definition carries no bytes: the last ones stay
        copyField(to.blob.url, from.url);
        // Replacing the hold may free the old bytes while `value` still points at them for a
        // moment, so on a shared record the lock must cover both writes.
        record.blobs[index] = from.blob;
        to.blob.value = from.blob ? const_cast<uint8_t *>(from.blob->bytes()) : nullptr; // read-only to clients
        // Without bytes the size comes from the snapshot, which can state one for an image given
        // by URL.
        to.blob.size = from.blob ? long(from.blob->size) : from.blobSize;
        break;
    }
}

void writeDefinition(Record &record, const PropSnap &snap)
{
    // The mutex is not recursive, so the caller must not hold it already.
    std::lock_guard lock(record.lock);
    auto &p = record.pub;
    copyField(p.group, snap.group);
    copyField(p.label, snap.label);
    p.state = snap.state;
    p.perm = snap.perm;
    p.rule = snap.rule;
    p.timeout = snap.timeout;
    p.version = snap.version;
    for (size_t i = 0; i < snap.items.size() && i < record.items.size(); ++i) {
        copyField(record.items[i].label, snap.items[i].label);
        writeItemValue(record, i, snap.items[i], true);
    }
}

void writeValues(Record &record, const PropSnap &snap)
{
    std::lock_guard lock(record.lock);
    auto &p = record.pub;
    // An update may leave out state or timeout; the record then keeps what it had.
    if (snap.hasState)
        p.state = snap.state;
    if (snap.hasTimeout)
        p.timeout = snap.timeout;
    // Sets or clears the stream bit alone and leaves the other flags as they were.
    if (snap.type == VELNOR_TYPE_BLOB)
        p.flags = snap.stream ? (p.flags | VELNOR_PROPERTY_STREAM) : (p.flags & ~VELNOR_PROPERTY_STREAM);
    const size_t n = record.items.size();
    for (size_t k = 0; k < snap.items.size(); ++k) {
        const ItemSnap &from = snap.items[k];
        // Items usually come in record order: try the same place first.
        size_t index = k < n && fieldView(record.items[k].name) == from.name ? k : n;
        for (size_t i = 0; index == n && i < n; ++i)
            if (fieldView(record.items[i].name) == from.name)
                index = i;
        if (index < n)
            writeItemValue(record, index, from, false);
    }
}

} // namespace velnor
