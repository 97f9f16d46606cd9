/*
 * Builds property records from lists of items and wraps each in a move-only handle that releases
 * it. The factories create a record for exactly as many items as they are given, fill them by
 * index and hand the record to the private constructor. The accessors look an item up by name on
 * every call; when it is missing, setters do nothing and getters return a neutral value. The free
 * functions at the end read a client's request without owning or changing it. Nothing here takes a
 * lock.
 */
#include "modules/common/Property.h"

#include <cstring>
#include <utility>

namespace velnor::devices {

Property::~Property()
{
    if (record_)
        velnor_release_property(record_);
}

// Leaves the source without a record, so its destructor releases nothing and the record has one
// owner at a time.
Property::Property(Property &&other) noexcept
    : record_(std::exchange(other.record_, nullptr))
{}

Property &Property::operator=(Property &&other) noexcept
{
    // Without this test a self-move would release the record and then store the same pointer
    // again, to be released a second time by the destructor.
    if (this != &other) {
        if (record_)
            velnor_release_property(record_);
        record_ = std::exchange(other.record_, nullptr);
    }
    return *this;
}

Property Property::numbers(const std::string &device, const char *name, const char *group, const char *label,
                           velnor_property_perm perm, const std::vector<NumberItem> &items)
{
    velnor_property *record = velnor_init_number_property(device.c_str(), name, group, label, VELNOR_STATE_IDLE, perm,
                                                          static_cast<int>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        const NumberItem &item = items[i];
        velnor_init_number_item(&record->items[i], item.name, item.label, item.format, item.min, item.max, item.step,
                                item.value);
        // The target starts equal to the value, so the two differ only once setValueOnly(),
        // setTarget() or a direct write to the item moves them apart.
        record->items[i].number.target = item.value;
    }
    return Property(record);
}

// Nothing here checks the initial `on` flags against `rule`, so the caller must pass a set that
// already obeys it.
Property Property::switches(const std::string &device, const char *name, const char *group, const char *label,
                            velnor_property_perm perm, velnor_switch_rule rule, const std::vector<SwitchItem> &items)
{
    velnor_property *record = velnor_init_switch_property(device.c_str(), name, group, label, VELNOR_STATE_IDLE, perm,
                                                          rule, static_cast<int>(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        velnor_init_switch_item(&record->items[i], items[i].name.c_str(), items[i].label.c_str(), items[i].on);
    return Property(record);
}

Property Property::texts(const std::string &device, const char *name, const char *group, const char *label,
                         velnor_property_perm perm, const std::vector<TextItem> &items)
{
    velnor_property *record = velnor_init_text_property(device.c_str(), name, group, label, VELNOR_STATE_IDLE, perm,
                                                        static_cast<int>(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        velnor_init_text_item(&record->items[i], items[i].name.c_str(), items[i].label.c_str(), items[i].value.c_str());
    return Property(record);
}

Property Property::lights(const std::string &device, const char *name, const char *group, const char *label,
                          const std::vector<LightItem> &items)
{
    velnor_property *record = velnor_init_light_property(device.c_str(), name, group, label, VELNOR_STATE_IDLE,
                                                         static_cast<int>(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        velnor_init_light_item(&record->items[i], items[i].name.c_str(), items[i].label.c_str(), items[i].state);
    return Property(record);
}

Property Property::blob(const std::string &device, const char *name, const char *group, const char *label,
                        const char *item, const char *itemLabel)
{
    // Both names become std::string here, so neither may be null.
    return blobs(device, name, group, label, VELNOR_PERM_RO, {{item, itemLabel, ""}});
}

Property Property::blobs(const std::string &device, const char *name, const char *group, const char *label,
                         velnor_property_perm perm, const std::vector<BLOBItem> &items)
{
    velnor_property *record = velnor_init_blob_property(device.c_str(), name, group, label, VELNOR_STATE_IDLE, perm,
                                                        static_cast<int>(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        velnor_init_blob_item(&record->items[i], items[i].name.c_str(), items[i].label.c_str(),
                              items[i].format.c_str());
    return Property(record);
}

bool Property::is(const char *name) const
{
    // The null test comes first, so an empty handle matches no name instead of reading through a
    // null record.
    return record_ && std::strcmp(record_->name, name) == 0;
}

velnor_item *Property::item(const char *name) const
{
    return velnor_find_item(record_, name);
}

// A missing item reads as 0.0, the same as an item whose value is 0; call item() where the
// difference matters. The item's kind is not checked, so this is for number properties only.
double Property::value(const char *name) const
{
    const velnor_item *found = item(name);
    return found ? found->number.value : 0.0;
}

void Property::setValue(const char *name, double value)
{
    if (velnor_item *found = item(name)) {
        found->number.value = value;
        found->number.target = value;
    }
}

// Moves the value and leaves the target, as for a quantity still on its way: from value 0 and
// target 10, passing 4 gives 4 and 10, where setValue() would give 4 and 4.
void Property::setValueOnly(const char *name, double value)
{
    if (velnor_item *found = item(name))
        found->number.value = value;
}

void Property::setTarget(const char *name, double target)
{
    if (velnor_item *found = item(name))
        found->number.target = target;
}

bool Property::isOn(const char *name) const
{
    const velnor_item *found = item(name);
    return found && found->sw.value;
}

void Property::setOn(const char *name, bool on)
{
    // The call gets the whole record, not just the item, because switching one item on may have to
    // switch others off.
    if (velnor_item *found = item(name))
        velnor_set_switch(record_, found, on);
}

// Needs a handle that holds a record. Items are tried in the order they were created: with A off,
// B on and C on, the result is "B".
std::string Property::onItem() const
{
    for (int i = 0; i < record_->count; ++i)
        if (record_->items[i].sw.value)
            return record_->items[i].name;
    return {};
}

void Property::setLight(const char *name, velnor_property_state state)
{
    if (velnor_item *found = item(name))
        found->light.value = state;
}

// A missing light reads as idle, so the result alone does not tell it from one that is idle.
velnor_property_state Property::light(const char *name) const
{
    const velnor_item *found = item(name);
    return found ? found->light.value : VELNOR_STATE_IDLE;
}

std::string Property::text(const char *name) const
{
    velnor_item *found = item(name);
    // The text is copied, so the result stays good after a later setText() or the end of the
    // record.
    return found ? std::string(velnor_get_text_item_value(found)) : std::string();
}

void Property::setText(const char *name, const std::string &value)
{
    if (velnor_item *found = item(name))
        velnor_set_text_item_value(found, value.c_str());
}

namespace {

// The lookup takes a non-const property, hence the cast; handing the item back as const keeps the
// readers below from changing the request.
const velnor_item *requestItem(const velnor_property &request, const char *name)
{
    return velnor_find_item(const_cast<velnor_property *>(&request), name);
}

} // namespace

// When the request does not name the item, `value` is left alone, so a caller can load it with a
// default first: preset to 5.0, it is still 5.0 after a false return.
bool requestedNumber(const velnor_property &request, const char *name, double &value)
{
    const velnor_item *item = requestItem(request, name);
    if (!item)
        return false;
    value = item->number.value;
    return true;
}

// A request that only switches items off also gives "", so that result does not mean the request
// was empty.
std::string requestedSwitchOn(const velnor_property &request)
{
    for (int i = 0; i < request.count; ++i)
        if (request.items[i].sw.value)
            return request.items[i].name;
    return {};
}

// As with requestedNumber(), `value` is written only on success. An item sent with empty text
// still returns true.
bool requestedText(const velnor_property &request, const char *name, std::string &value)
{
    const velnor_item *item = requestItem(request, name);
    if (!item)
        return false;
    value = velnor_get_text_item_value(const_cast<velnor_item *>(item));
    return true;
}

} // namespace velnor::devices
