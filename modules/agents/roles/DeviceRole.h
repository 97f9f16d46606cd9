#pragma once

// One device list of an agent ("FILTER_CCD_LIST", "FILTER_WHEEL_LIST", ...): which device of a
// kind the agent works with.
//
// The list is an agent-own one-of-many switch property: item 0 "NONE" (with a label per role:
// "No camera", "No wheel", ...), then one item per listed device of the kind, name = label = the
// device's bus name. It follows the bus by delete + define, keeping the selection.
//
// A write choosing a device: the list turns BUSY with the item on; a device that is not
// connected is connected ("CONNECTION" "CONNECTED", an INDI driver's "CONNECT") and the role waits
// for "CONNECTION" OK, at most kConnectTimeoutSeconds. Then onSelected is told (the agent mirrors
// the device), its BLOBs are asked for when the role wants them, and the list turns OK with the
// item on. On failure the list sends one ALERT update with the message "Failed to connect <name>",
// then "NONE" on with OK. An INDI driver refuses a connect with "CONNECTION" ALERT (or IDLE with
// "DISCONNECT" on, answering our write) and says why in a message: the ALERT then reads "Failed
// to connect <name>: <the driver's reason>; check its port in the control panel", the reason
// being the update's message, else the device's last, without INDI's level tag. Choosing "NONE",
// or another device, deselects: onSelected("") first; a deselected device is never disconnected.
// A write that switches on only names the list does not hold is refused (ALERT, "\"<label>\"
// lists no device \"<name>\""), the choice kept.
// A selected device that vanishes (or disconnects, with dropOnDisconnect) is deselected, "NONE"
// goes on and onLost is told; it is selected again when it reappears (or connects again), if
// still the remembered choice.
//
// Guide heads (RoleSpec::guideHeads): an INDI camera with a second chip is listed once more, as
// "<device> (guide head)" (name and label), while it is connected and defines "GUIDER_EXPOSURE".
// Choosing that item uses the camera itself; onSelected and onLost are told the item's name
// (splitGuideHead() tells device and chip apart). A remembered guide head of a camera that is
// listed but not connected connects the camera, and is selected once its chip appears.
//
// The remembered choice (what the user chose last, which the agent persists through
// onChoiceChanged and hands back with remember() at start) is selected when it appears.
//
// Threads: the strand's; constructed on it (or before the agent's device attaches).

#include "modules/agents/common/AgentConfig.h"
#include "modules/agents/common/AgentDevice.h"
#include "modules/agents/common/BusView.h"
#include "modules/agents/common/Strand.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velnor::agents {

// What a list does beyond listing its kind, each named where a list is made
// ({.blobs = true, .guideHeads = true}); all off by default.
struct RoleOptions
{
    bool blobs = false; // ask for the chosen device's BLOBs
    // A chosen device that disconnects is let go (onLost, "NONE" on). Off, the choice stays
    // through a disconnect, for agents that retry their work when the device comes back.
    bool dropOnDisconnect = false;
    // Also list the guide head of each connected INDI camera that has one, as "<device> (guide head)".
    bool guideHeads = false;
};

struct RoleSpec
{
    std::string property;  // "FILTER_CCD_LIST"
    std::string label;     // the list's label, "Camera"
    std::string group;     // "Main"
    std::string noneLabel; // "No camera"
    DeviceKind kind = KindCamera;
    RoleOptions options = {};
};

// A list item: the device it stands for, and whether it is that camera's guide head.
struct RoleItem
{
    std::string device;
    bool guideHead = false;
};
// "<device> (guide head)" for a guide head, else the device's name.
std::string roleItemName(const RoleItem &item);
// The device and chip of an item name: "CCD Simulator (guide head)" is the guide head of "CCD Simulator".
RoleItem splitGuideHead(const std::string &itemName);

// A driver message as the reason of a failure: without the time stamp and INDI's level tag
// ("[ERROR] ") it may begin with, and without the blanks around it.
std::string driverReason(const std::string &message);

class DeviceRole : public BusView::Listener
{
public:
    // How long a chosen device may take to connect.
    static constexpr double kConnectTimeoutSeconds = 30;

    DeviceRole(Strand &strand, BusView &bus, AgentDevice &device, RoleSpec spec);
    ~DeviceRole() override;
    DeviceRole(const DeviceRole &) = delete;
    DeviceRole &operator=(const DeviceRole &) = delete;

    // The choice to select when it appears (and now, when it is listed and nothing is chosen).
    void remember(const std::string &device);
    // Keeps what clients choose in `config` under `key` (then `saved()`, which writes the file), and
    // starts from what it holds: remember() and onChoiceChanged together, as every agent keeps them.
    void keepChoiceIn(AgentConfig &config, const QString &key, std::function<void()> saved);
    const std::string &remembered() const { return remembered_; }
    // Lets the chosen device go as a client's "NONE" does: "NONE" on with OK, nothing remembered
    // (onChoiceChanged("") tells the agent). For an agent that keeps one device in one list only.
    void clearChoice();
    // The selected item (a device's name, or its guide head's), connected; "" while none (or
    // while one is connecting).
    const std::string &selected() const { return selected_; }
    // The listed items (devices and guide heads), in list order.
    const std::vector<std::string> &listed() const { return listed_; }

    // The device the agent works with now ("" when none): told after a connect succeeded, and
    // with "" before the previous device is let go.
    std::function<void(const std::string &device)> onSelected;
    // The selected `device` went away (or disconnected, with dropOnDisconnect): it was deselected ("NONE" on, OK) and
    // stays the remembered choice, selected again when it appears. After onSelected("").
    std::function<void(const std::string &device)> onLost;
    // A client chose `device` ("" for "NONE"): the agent persists it.
    std::function<void(const std::string &device)> onChoiceChanged;

    // Used with another connect timeout in tests.
    void setConnectTimeout(double seconds) { connectTimeout_ = seconds; }

    // BusView::Listener
    void deviceListed(const DeviceSnapshot &device) override;
    void deviceUnlisted(const std::string &device) override;
    void propertyDefined(const DeviceSnapshot &device, const PropertySnapshot &property) override;
    void propertyUpdated(const DeviceSnapshot &device, const PropertySnapshot &property,
                         const std::string &message) override;

private:
    Answer onWrite(velnor::devices::Property &property, const Write &write);
    // Starts selecting `item`; sets the record (BUSY or OK) without sending it.
    void begin(const std::string &item);
    // By value: callers pass pending_, which it clears.
    void connected(std::string item);
    // `reason`: what the device said of it, "" when it said nothing.
    void failed(std::string item, const std::string &reason = {});
    void deselect();
    // The items `device` stands for in this list now.
    std::vector<std::string> itemsOf(const DeviceSnapshot &device) const;
    // Makes the list's items of `device` be `items`: new ones are added (a guide head after its
    // camera), gone ones removed as a vanished device is; the remembered choice is then taken up.
    // Whether an item was added.
    bool setItems(const std::string &device, const std::vector<std::string> &items);
    void takeUpRemembered(const DeviceSnapshot &device);
    bool isListed(const std::string &item) const;
    RoleItem split(const std::string &item) const;
    // clearChoice() without sending the list.
    void releaseChoice();
    void lose(std::string item); // by value: it is often selected_, which deselect() clears
    velnor::devices::Property makeList(velnor_property_state state) const;
    void rebuild();
    velnor::devices::Property *record();
    void showChoice(const std::string &device, velnor_property_state state);
    // The pending device's "CONNECTION" as defined or updated (`update`), with the message it came with.
    void connectionChanged(const PropertySnapshot &connection, const DeviceSnapshot &device, const std::string &message,
                           bool update);

    Strand &strand_;
    BusView &bus_;
    AgentDevice &device_;
    RoleSpec spec_;
    double connectTimeout_ = kConnectTimeoutSeconds;

    std::vector<std::string> listed_;
    std::string selected_;
    std::string pending_;          // connecting
    bool pendingIndi_ = false;     // the pending device speaks INDI
    bool connectAnswered_ = false; // the pending connect's write has been sent
    std::string remembered_;
    Strand::TimerId timer_ = 0;
    uint64_t attempt_ = 0;                                 // tells a stale timeout or write answer from the current one
    std::shared_ptr<int> alive_ = std::make_shared<int>(); // for answers that come after the role
};

} // namespace velnor::agents
