#pragma once

// One INDI device in our names, for the roles it plays: a PropertyTranslator built only on the
// name tables of the bus library (libvelnor/src/indi/IndiTables.h), which a `Mirror` uses to
// re-publish the device and the INDI role devices use to read and write it.
//
//  - Offered: the INDI properties of the roles' rows, never a driver option. Where several rows
//    give one property of ours (CCD_GAIN from "CCD_GAIN" or "CCD_CONTROLS"), the first one whose
//    INDI property the device defines wins; the others are not offered. One INDI property may
//    give several of ours: "CCD_CONTROLS" "Gain", "Offset" and "Gamma" are "CCD_GAIN",
//    "CCD_OFFSET" and "CCD_GAMMA" at once where the camera has no "CCD_GAIN" or "CCD_OFFSET" of
//    its own (ourNames()), and a write of one sends the whole vector.
//  - Read: names and items renamed (prefixed items keep their rest, "FILTER_SLOT_NAME_3" is
//    "SLOT_NAME_3"), the items in the row's order, INDI's labels kept; numbers converted
//    (values, ranges), the step the smallest unit the INDI format shows (INDI's own step is a
//    spin-box increment); states as INDI's, except that on rows flagged DoneOnIdleAfterBusy an
//    IDLE after BUSY reads OK; elsewhere the target is the value (INDI 1.7 numbers carry no
//    target), but on rows flagged TargetLastWritten:
//     - a countdown (seconds left: an exposure) has for its target, from its first BUSY until it
//       ends, the duration written for it: the last one written since the countdown before began,
//       through this translator or, on a BusView, by anyone in the agent (the camera adapter
//       writes its exposures itself). One nobody here wrote (another client's) has the largest
//       value the device reports during it. The device's first BUSY is not the duration: an INDI
//       camera asked for an exposure while it still sends the last frame may answer BUSY 0.
//     - any other (a set point) has the value last written through this translator until the
//       driver reports the property OK.
//  - Written: numbers and texts sent whole, completed from the last known values (drivers read
//    the whole vector); a one-of-many choice sends the chosen item On; an item the device lacks
//    is never sent (refused, naming the device and what it lacks), nor a read-only row.
//  - Messages: an update carries the driver's message only to explain an ALERT, without INDI's
//    "[ERROR] " tag; a driver that says why in a message of its own before an ALERT without one
//    is explained by that last message. Its other messages reach the log through the bus.
//
// Keeps a little memory per property (the last state, the targets written): it lives on the
// strand, like the mirror that calls it.

#include "libvelnor/src/indi/IndiTables.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/common/PropertyTranslator.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velnor::agents {

class IndiTranslator : public PropertyTranslator
{
public:
    // The device's property as last defined or updated, nullptr when it has none.
    using Lookup = std::function<const PropertySnapshot *(const std::string &property)>;
    // The agent's last write of the device's property (see BusView::written), nullptr when none.
    using Writes = std::function<const BusView::Written *(const std::string &property)>;

    // `lookup` answers what the device defines now (the alternatives of the tables are chosen by
    // it); without one only the record being translated is known. `writes` tells what the agent
    // wrote to the device besides this translator; without it only this translator's writes are.
    IndiTranslator(std::string device, indi::RoleSet roles, Lookup lookup = {}, Writes writes = {});
    // The device as `bus` knows it, and the writes the agent makes through `bus` from now on; the
    // BusView outlives the translator.
    IndiTranslator(const BusView &bus, std::string device, indi::RoleSet roles);

    const std::string &device() const { return device_; }
    indi::RoleSet roles() const { return roles_; }
    // The device's property now, nullptr when it has none.
    const PropertySnapshot *deviceProperty(const std::string &indiName) const;

    // The device's property that stands for ours now, "" when the device has none.
    std::string indiName(const std::string &ours) const;
    // A write of our property and items as the device's, from its current record: a refusal
    // when the device lacks the property.
    DeviceWrite write(const BusView::Request &ours) const;

    // PropertyTranslator
    std::string ourName(const std::string &deviceProperty) const override;
    PropertySnapshot toOurs(const PropertySnapshot &deviceProperty) const override;
    DeviceWrite toDevice(const PropertySnapshot &deviceProperty, const BusView::Request &ours) const override;
    std::vector<std::string> ourNames(const std::string &deviceProperty) const override;
    PropertySnapshot toOursAs(const PropertySnapshot &deviceProperty, const std::string &ours) const override;
    std::string messageOf(const PropertySnapshot &ours, const std::string &message,
                          const std::string &lastMessage) const override;

protected:
    // The device's record as our property `ours` by the tables alone.
    PropertySnapshot translate(const PropertySnapshot &deviceProperty, const std::string &ours) const;
    // A one-of-many switch of ours standing on `from` (its device, group and state), with these items
    // (name, label, on), for a choice the device has no switch for.
    struct Choice
    {
        const char *name;
        const char *label;
        bool on;
    };
    static PropertySnapshot standInChoice(const PropertySnapshot &from, const std::string &name,
                                          const std::string &label, std::initializer_list<Choice> items);
    bool defines(const std::string &property) const;

private:
    // The rows of the roles, in the tables' order, which is the order of preference.
    std::vector<const indi::Row *> rowsOf(const std::string &indiProperty, const std::string &ours) const;
    // Our names of the device's property by the tables, in their order.
    std::vector<std::string> tableNames(const std::string &deviceProperty) const;

    struct Memory
    {
        velnor_property_state lastState = VELNOR_STATE_IDLE; // as the device sent it
        velnor_property_state shownState = VELNOR_STATE_IDLE;
        std::map<std::string, double> targets; // our item -> the target shown until OK, in our unit
        // A countdown's items: our item -> the duration written for the next countdown, in our unit.
        std::map<std::string, double> durations;
        std::uint64_t writesSeen = 0; // the agent's last write taken into `durations`
    };
    // Takes the agent's write of the countdown `rows` stand for, if it is one not seen yet.
    void takeWrites(Memory &memory, const std::string &indiProperty, const std::vector<const indi::Row *> &rows) const;

    std::string device_;
    indi::RoleSet roles_;
    Lookup lookup_;
    Writes writes_;
    std::uint64_t writesBefore_ = 0; // the agent's writes made before this translator, not its own
    mutable std::map<std::pair<std::string, std::string>, Memory> memory_; // by the device's property and ours
};

// "CONNECTION" "CONNECT" on and OK (INDI names it otherwise than we do).
bool indiConnected(const DeviceSnapshot &device);

} // namespace velnor::agents
