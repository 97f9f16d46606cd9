// Property records made by the library: the records of the init functions (owned by a device's
// code), the client-side records (one per client, device and property), and transient records
// (a change request handed to a device, a whole-device delete handed to a client).
//
// Every such record carries a Record behind its `internal` pointer: a reference count (the
// record is freed when it reaches zero), a lock for readers that copy texts or BLOB bytes, and
// the storage behind the item array. Text values are malloc'd strings owned by the record.
#pragma once

#include "core/Snapshot.h"
#include "velnor.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace velnor {

class LocalDevice;

enum class RecordKind : uint8_t {
    Device,    // made by velnor_init_*_property; the device code holds the first reference
    Client,    // a client-side record; the library holds one reference from define to delete
    Transient, // handed to one callback; the library drops its reference when the call returns
};

struct Record
{
    static constexpr uint32_t kMagic = 0x56524543; // "VREC"

    Record(RecordKind kind, velnor_property_type type, int count);
    ~Record();
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    uint32_t magic = kMagic;
    RecordKind kind;
    std::atomic<int> refs{1};
    std::mutex lock;
    velnor_property pub{};
    std::vector<velnor_item> items;
    // Client and transient records: the shared bytes behind each BLOB item's value.
    std::vector<std::shared_ptr<const Blob>> blobs;
    // Device records: the device that defined it last, so that releasing a record that is still
    // defined withdraws it from the clients.
    std::weak_ptr<LocalDevice> definedBy;
};

// The Record behind a property, or nullptr for a record the caller made itself.
Record *recordOf(const velnor_property *property);

void retain(Record *record);
void release(Record *record);

// Copies a C string into a fixed field, cut on a UTF-8 character boundary and terminated.
void copyField(char *field, size_t size, const char *text, size_t length);
template<size_t N>
void copyField(char (&field)[N], std::string_view text)
{
    copyField(field, N, text.data(), text.size());
}
// The text of a fixed field: up to its terminator, or all of it when it has none.
template<size_t N>
std::string_view fieldView(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}

// Replaces a text item's value by a malloc'd copy; frees the old one.
void setText(velnor_item &item, const char *text, size_t length);

// ---- Snapshots and records (RecordValues.cpp)

// Copies a record. A definition carries no BLOB bytes; an update copies them once.
std::shared_ptr<PropSnap> snapshotOf(const velnor_property &property, std::string_view device, int version,
                                     bool definition);

// Client-side records.
Record *newClientRecord(const PropSnap &snap);
// True when the record has the snapshot's items, by name, in the same order.
bool sameItems(const Record &record, const PropSnap &snap);
// Writes labels, attributes and values (a repeated definition). Takes the record's lock.
void writeDefinition(Record &record, const PropSnap &snap);
// Writes the state and the values of the items the snapshot names. Takes the record's lock.
void writeValues(Record &record, const PropSnap &snap);
// Writes the value of item `index` (the caller holds the lock, if any). A definition also
// writes the number format and limits, an update only when it carries them; a BLOB's bytes
// come with an update only.
void writeItemValue(Record &record, size_t index, const ItemSnap &from, bool definition);

// A record for a whole-device delete (empty name) or an unknown property.
Record *newTransientRecord(std::string_view device, std::string_view name, velnor_property_type type);

} // namespace velnor
