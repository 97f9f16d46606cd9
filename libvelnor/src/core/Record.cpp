// The record functions of the C interface: init, items, release, reference count and lock,
// match, copy values, sort and switches.
#include "core/Record.h"

#include "core/LocalDevice.h"
#include "core/Snapshot.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

// A shared hold on BLOB bytes (velnor_blob_retain).
struct velnor_blob
{
    // Holding the shared pointer is what keeps the bytes alive: velnor_blob_retain copies it in,
    // velnor_blob_release drops it by deleting the struct.
    velnor::BlobPtr blob;
};

namespace velnor {

// A negative count becomes 0, and a record without items gets a null `pub.items`. `pub.items`
// points into the vector's storage, so `items` must not be resized afterwards. `blobs` runs
// parallel to it: entry i holds the bytes shown by item i.
Record::Record(RecordKind kind, velnor_property_type type, int count)
    : kind(kind)
    , items(size_t(std::max(count, 0)))
{
    pub.type = type;
    pub.count = int(items.size());
    pub.items = items.empty() ? nullptr : items.data();
    pub.version = VELNOR_VERSION_2_0;
    pub.internal = this;
    blobs.resize(items.size());
}

Record::~Record()
{
    // Text values are freed according to `pub.type`, so the type must stay as constructed and each
    // value must be null or come from malloc.
    if (pub.type == VELNOR_TYPE_TEXT)
        for (auto &item : items)
            std::free(item.text.value);
    magic = 0;
}

Record *recordOf(const velnor_property *property)
{
    if (!property || !property->internal)
        return nullptr;
    auto *record = static_cast<Record *>(property->internal);
    // The address check rejects a struct copy of a library record: the copy carries the same
    // `internal` pointer but is not the `pub` inside that Record, so it counts as the caller's
    // own. A non-null `internal` must point to a live Record, because the magic is read through
    // it.
    return record->magic == Record::kMagic && &record->pub == property ? record : nullptr;
}

void retain(Record *record)
{
    // Relaxed order is enough, since whoever adds a reference must already hold one that keeps the
    // record alive.
    if (record)
        record->refs.fetch_add(1, std::memory_order_relaxed);
}

void release(Record *record)
{
    // Acquire-release makes the writes of threads that dropped their reference earlier visible to
    // the one that deletes the record. fetch_sub returns the old count, so 1 means this was the
    // last reference.
    if (record && record->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete record;
}

void copyField(char *field, size_t size, const char *text, size_t length)
{
    if (!size)
        return;
    if (!text)
        length = 0;
    // One byte is kept for the terminator. With size 4, "ab" followed by a two-byte character (4
    // bytes) is first cut to 3; text[3] is a continuation byte, so the length drops to 2 and the
    // field holds "ab". Four ASCII letters keep three.
    if (length >= size) {
        length = size - 1;
        // Never cut a UTF-8 sequence in two.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    if (length)
        std::memcpy(field, text, length);
    field[length] = '\0';
}

void setText(velnor_item &item, const char *text, size_t length)
{
    // The copy is made before the old value is freed, so `text` may point into the value being
    // replaced. If malloc fails, the item keeps its old text. No lock is taken here; writers of a
    // shared record must hold it already.
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (!copy)
        return;
    if (length)
        std::memcpy(copy, text, length);
    copy[length] = '\0';
    std::free(item.text.value);
    item.text.value = copy;
}

namespace {

velnor_property *initRecordProperty(velnor_property_type type, const char *device, const char *name, const char *group,
                                    const char *label, velnor_property_state state, velnor_property_perm perm,
                                    int count)
{
    // A negative count gives null, while zero gives a valid record without items. The new record's
    // reference count starts at 1, and that reference belongs to the caller.
    if (count < 0)
        return nullptr;
    auto *record = new Record(RecordKind::Device, type, count);
    auto &p = record->pub;
    // Null strings are replaced first, because copyField takes a string_view, which must not be
    // built from a null pointer.
    copyField(p.device, device ? device : "");
    copyField(p.name, name ? name : "");
    copyField(p.group, group ? group : "");
    copyField(p.label, label ? label : "");
    p.state = state;
    p.perm = perm;
    p.rule = VELNOR_RULE_ANY_OF_MANY;
    return &p;
}

void initRecordItem(velnor_item *item, const char *name, const char *label)
{
    copyField(item->name, name ? name : "");
    // A missing label falls back to the name, and to an empty text when both are null.
    copyField(item->label, label ? label : (name ? name : ""));
}

const char *orEmpty(const char *text)
{
    return text ? text : "";
}

} // namespace

extern "C" {

VELNOR_EXPORT velnor_property *velnor_init_text_property(const char *device, const char *name, const char *group,
                                                         const char *label, velnor_property_state state,
                                                         velnor_property_perm perm, int count)
{
    return initRecordProperty(VELNOR_TYPE_TEXT, device, name, group, label, state, perm, count);
}

VELNOR_EXPORT velnor_property *velnor_init_number_property(const char *device, const char *name, const char *group,
                                                           const char *label, velnor_property_state state,
                                                           velnor_property_perm perm, int count)
{
    return initRecordProperty(VELNOR_TYPE_NUMBER, device, name, group, label, state, perm, count);
}

VELNOR_EXPORT velnor_property *velnor_init_switch_property(const char *device, const char *name, const char *group,
                                                           const char *label, velnor_property_state state,
                                                           velnor_property_perm perm, velnor_switch_rule rule,
                                                           int count)
{
    auto *p = initRecordProperty(VELNOR_TYPE_SWITCH, device, name, group, label, state, perm, count);
    // The pointer is null when the count was negative.
    if (p)
        p->rule = rule;
    return p;
}

VELNOR_EXPORT velnor_property *velnor_init_light_property(const char *device, const char *name, const char *group,
                                                          const char *label, velnor_property_state state, int count)
{
    // Lights take no permission argument: they are fixed as read-only.
    return initRecordProperty(VELNOR_TYPE_LIGHT, device, name, group, label, state, VELNOR_PERM_RO, count);
}

VELNOR_EXPORT velnor_property *velnor_init_blob_property(const char *device, const char *name, const char *group,
                                                         const char *label, velnor_property_state state,
                                                         velnor_property_perm perm, int count)
{
    return initRecordProperty(VELNOR_TYPE_BLOB, device, name, group, label, state, perm, count);
}

VELNOR_EXPORT void velnor_init_text_item(velnor_item *item, const char *name, const char *label, const char *value)
{
    if (!item)
        return;
    initRecordItem(item, name, label);
    // Goes through setText, which frees the previous value, so the item's text pointer must be
    // null or malloc'd beforehand. Items of a new library record start zeroed.
    velnor_set_text_item_value(item, value);
}

VELNOR_EXPORT void velnor_init_number_item(velnor_item *item, const char *name, const char *label, const char *format,
                                           double min, double max, double step, double value)
{
    if (!item)
        return;
    initRecordItem(item, name, label);
    copyField(item->number.format, format ? format : "%g");
    item->number.min = min;
    item->number.max = max;
    item->number.step = step;
    item->number.value = value;
    // The target starts equal to the value, so a fresh item shows no pending move.
    item->number.target = value;
}

VELNOR_EXPORT void velnor_init_switch_item(velnor_item *item, const char *name, const char *label, bool value)
{
    if (!item)
        return;
    initRecordItem(item, name, label);
    item->sw.value = value;
}

VELNOR_EXPORT void velnor_init_light_item(velnor_item *item, const char *name, const char *label,
                                          velnor_property_state value)
{
    if (!item)
        return;
    initRecordItem(item, name, label);
    item->light.value = value;
}

VELNOR_EXPORT void velnor_init_blob_item(velnor_item *item, const char *name, const char *label, const char *format)
{
    if (!item)
        return;
    initRecordItem(item, name, label);
    copyField(item->blob.format, orEmpty(format));
    item->blob.url[0] = '\0';
    item->blob.size = 0;
    // The item starts without bytes; velnor_set_blob_item_value attaches them later.
    item->blob.value = nullptr;
}

VELNOR_EXPORT void velnor_set_text_item_value(velnor_item *item, const char *value)
{
    if (item)
        setText(*item, orEmpty(value), std::strlen(orEmpty(value)));
}

VELNOR_EXPORT void velnor_set_blob_item_value(velnor_item *item, const void *value, long size, const char *format)
{
    if (!item)
        return;
    // Stores the pointer without copying, so the caller must keep the bytes alive while the item
    // refers to them. A null value or a size that isn't positive gives size 0: null with size 100
    // is stored as 0.
    item->blob.value = const_cast<void *>(value);
    item->blob.size = value && size > 0 ? size : 0;
    // A null format leaves the item's present one in place.
    if (format)
        copyField(item->blob.format, format);
}

VELNOR_EXPORT const char *velnor_get_text_item_value(velnor_item *item)
{
    // The pointer still belongs to the item and becomes invalid when setText next replaces the
    // value. Null items and unset texts give an empty string.
    return item && item->text.value ? item->text.value : "";
}

VELNOR_EXPORT velnor_blob *velnor_blob_retain(velnor_property *property, int index)
{
    // No lock is taken here, while writeValues swaps the bytes under the record's lock, so a
    // reader on another thread must call velnor_property_lock around this. Device records are
    // refused, as their values normally point at memory of the device code.
    Record *record = recordOf(property);
    if (!record || record->kind == RecordKind::Device || index < 0 || size_t(index) >= record->blobs.size())
        return nullptr;
    const BlobPtr &blob = record->blobs[size_t(index)];
    const velnor_item &item = record->items[size_t(index)];
    // Only the bytes the item shows: a caller may have pointed it elsewhere.
    if (!blob || !blob->bytes() || blob->size == 0 || item.blob.value != blob->bytes())
        return nullptr;
    // The new hold has its own share of the bytes, which therefore outlive a later update or the
    // release of the record.
    return new velnor_blob{blob};
}

VELNOR_EXPORT void velnor_blob_release(velnor_blob *blob)
{
    delete blob;
}

VELNOR_EXPORT void velnor_release_property(velnor_property *property)
{
    Record *record = recordOf(property);
    if (!record)
        return;
    // The withdrawal comes before the reference is dropped, while the record is certain to exist.
    // Others who retained the record keep it alive after this call.
    if (record->kind == RecordKind::Device)
        withdrawReleasedRecord(*record);
    release(record);
}

VELNOR_EXPORT void velnor_property_retain(velnor_property *property)
{
    retain(recordOf(property));
}

VELNOR_EXPORT void velnor_property_release_ref(velnor_property *property)
{
    release(recordOf(property));
}

VELNOR_EXPORT void velnor_property_lock(velnor_property *property)
{
    // The mutex is not recursive: a thread that holds it must not lock again or call
    // writeDefinition or writeValues on the same record. The caller also needs a reference that
    // lasts until the unlock. For a record the caller made itself, this does nothing.
    if (Record *record = recordOf(property))
        record->lock.lock();
}

VELNOR_EXPORT void velnor_property_unlock(velnor_property *property)
{
    if (Record *record = recordOf(property))
        record->lock.unlock();
}

VELNOR_EXPORT void velnor_property_sort_items(velnor_property *property, int first)
{
    // Items before `first` keep their place. With fewer than two items left there is nothing to
    // sort: for count 3, `first` 1 sorts items 1 and 2, while `first` 2 returns here.
    if (!property || !property->items || first < 0 || first >= property->count - 1)
        return;
    velnor_item *items = property->items;
    std::vector<int> order(size_t(property->count - first));
    std::iota(order.begin(), order.end(), first);
    // Indices are sorted rather than items, so that the same order can be applied to the blobs
    // below. Comparison is by bytes, label first and name on a tie, so "B" comes before "a".
    std::stable_sort(order.begin(), order.end(), [items](int a, int b) {
        int byLabel = std::strcmp(items[a].label, items[b].label);
        return byLabel ? byLabel < 0 : std::strcmp(items[a].name, items[b].name) < 0;
    });
    // Collected in a separate vector because writing straight back would overwrite items still to
    // be read. Text pointers move along with their items; no text is duplicated or freed.
    std::vector<velnor_item> sorted;
    sorted.reserve(order.size());
    for (int i : order)
        sorted.push_back(items[i]);
    std::copy(sorted.begin(), sorted.end(), items + first);
    // The holds must follow their items, or item i would show bytes that blobs[i] no longer keeps
    // alive.
    if (Record *record = recordOf(property)) {
        std::vector<BlobPtr> blobs;
        for (int i : order)
            blobs.push_back(record->blobs[size_t(i)]);
        std::copy(blobs.begin(), blobs.end(), record->blobs.begin() + first);
    }
}

VELNOR_EXPORT bool velnor_property_match(velnor_property *record, velnor_property *asked)
{
    // A null request matches anything, even a null record, so this test must come first. Below, an
    // empty device or name in the request acts as a wildcard.
    if (!asked)
        return true;
    if (!record)
        return false;
    if (asked->device[0] && std::strcmp(asked->device, record->device) != 0)
        return false;
    return !asked->name[0] || std::strcmp(asked->name, record->name) == 0;
}

VELNOR_EXPORT velnor_item *velnor_find_item(velnor_property *property, const char *name)
{
    if (!property || !property->items || !name)
        return nullptr;
    // With duplicate names the first item wins.
    for (int i = 0; i < property->count; ++i)
        if (std::strcmp(property->items[i].name, name) == 0)
            return &property->items[i];
    return nullptr;
}

VELNOR_EXPORT void velnor_property_copy_values(velnor_property *dst, velnor_property *src, bool with_state)
{
    if (!dst || !src || dst == src)
        return;
    Record *dstRecord = recordOf(dst);
    Record *srcRecord = recordOf(src);
    // Items are paired by name, not by position: source items unknown to the destination are
    // skipped, and destination items the source lacks keep their values. No lock is taken on
    // either record.
    for (int i = 0; i < src->count && src->items; ++i) {
        const velnor_item &from = src->items[i];
        velnor_item *to = velnor_find_item(dst, from.name);
        if (!to)
            continue;
        // The destination's type decides which member is read from both sides, so the two
        // properties must have the same type.
        switch (dst->type) {
        case VELNOR_TYPE_TEXT: {
            const char *text = orEmpty(from.text.value);
            if (dstRecord)
                setText(*to, text, std::strlen(text));
            else
                to->text.value = strdup(text); // the caller's own record: its old text stays its own
            break;
        }
        case VELNOR_TYPE_NUMBER:
            // Format and limits stay those of the destination.
            to->number.value = from.number.value;
            to->number.target = from.number.target;
            break;
        case VELNOR_TYPE_SWITCH: to->sw.value = from.sw.value; break;
        case VELNOR_TYPE_LIGHT: to->light.value = from.light.value; break;
        case VELNOR_TYPE_BLOB:
            copyField(to->blob.format, from.blob.format);
            copyField(to->blob.url, from.blob.url);
            to->blob.size = from.blob.size;
            // The pointer is copied, not the bytes.
            to->blob.value = from.blob.value;
            // Keep the library's bytes alive for as long as the destination points at them.
            if (dstRecord && srcRecord)
                dstRecord->blobs[size_t(to - dst->items)] = srcRecord->blobs[size_t(i)];
            break;
        }
    }
    if (with_state)
        dst->state = src->state;
}

VELNOR_EXPORT void velnor_set_switch(velnor_property *property, velnor_item *item, bool value)
{
    // The item must lie inside this property's own array, which rules out an item of another
    // record.
    if (!property || !item || !property->items || item < property->items || item >= property->items + property->count)
        return;
    // Under the other rules, switching one on first clears the whole array, including the chosen
    // item, so the assignment must come last. With item 0 on, switching item 2 on clears 0, 1 and
    // 2, then sets 2. Switching off touches the given item alone.
    if (value && property->rule != VELNOR_RULE_ANY_OF_MANY)
        for (int i = 0; i < property->count; ++i)
            property->items[i].sw.value = false;
    item->sw.value = value;
}

} // extern "C"

namespace {
// Zero-initialised, so its device and name are empty and velnor_property_match accepts any record
// for it. Its `internal` is null, so retain, release and lock calls on it do nothing.
velnor_property gAllProperties{};
}

} // namespace velnor

extern "C" VELNOR_EXPORT velnor_property *const VELNOR_ALL_PROPERTIES = &velnor::gAllProperties;
