#pragma once

// Owning C++ handles for the property records a module's devices publish on the bus, and
// readers for the change requests that clients send. A Property holds one record made with the
// velnor_init_*_property functions and frees it when destroyed, so it must outlive the device's
// attachment (a module detaches its devices before it frees their properties). It is read and
// written only under the lock the module keeps for its device.

#include <velnor.h>

#include <string>
#include <vector>

namespace velnor::devices {

struct NumberItem
{
    const char *name;
    const char *label;
    const char *format;
    double min, max, step, value;
};

struct SwitchItem
{
    std::string name;
    std::string label;
    bool on = false;
};

struct TextItem
{
    std::string name;
    std::string label;
    std::string value;
};

struct LightItem
{
    std::string name;
    std::string label;
    velnor_property_state state = VELNOR_STATE_IDLE;
};

struct BLOBItem
{
    std::string name;
    std::string label;
    // The extension with its dot (".fits"), or "".
    std::string format;
};

class Property
{
public:
    Property() = default;
    ~Property();
    Property(Property &&other) noexcept;
    Property &operator=(Property &&other) noexcept;
    Property(const Property &) = delete;
    Property &operator=(const Property &) = delete;

    static Property numbers(const std::string &device, const char *name, const char *group, const char *label,
                            velnor_property_perm perm, const std::vector<NumberItem> &items);
    static Property switches(const std::string &device, const char *name, const char *group, const char *label,
                             velnor_property_perm perm, velnor_switch_rule rule, const std::vector<SwitchItem> &items);
    static Property texts(const std::string &device, const char *name, const char *group, const char *label,
                          velnor_property_perm perm, const std::vector<TextItem> &items);
    static Property lights(const std::string &device, const char *name, const char *group, const char *label,
                           const std::vector<LightItem> &items);
    // One read-only BLOB with an empty format.
    static Property blob(const std::string &device, const char *name, const char *group, const char *label,
                         const char *item, const char *itemLabel);
    static Property blobs(const std::string &device, const char *name, const char *group, const char *label,
                          velnor_property_perm perm, const std::vector<BLOBItem> &items);

    bool valid() const { return record_ != nullptr; }
    velnor_property *record() const { return record_; }
    bool is(const char *name) const;

    velnor_property_state state() const { return record_->state; }
    void setState(velnor_property_state state) { record_->state = state; }

    velnor_item *item(const char *name) const;
    double value(const char *item) const;
    // Sets value, and target too.
    void setValue(const char *item, double value);
    void setValueOnly(const char *item, double value);
    void setTarget(const char *item, double target);
    bool isOn(const char *item) const;
    // Under "one of many" the others go off.
    void setOn(const char *item, bool on = true);
    // The first item that is on, or "" when none.
    std::string onItem() const;
    void setLight(const char *item, velnor_property_state state);
    velnor_property_state light(const char *item) const;
    std::string text(const char *item) const;
    void setText(const char *item, const std::string &value);

private:
    explicit Property(velnor_property *record)
        : record_(record)
    {}
    velnor_property *record_ = nullptr;
};

// Readers for a change request as a client sent it: only the items it named.
bool requestedNumber(const velnor_property &request, const char *name, double &value);
// The first item the request switches on; "" when none.
std::string requestedSwitchOn(const velnor_property &request);
bool requestedText(const velnor_property &request, const char *name, std::string &value);

} // namespace velnor::devices
