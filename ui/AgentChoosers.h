#pragma once

// The pop-ups with which an agent panel chooses its agent and the agent's devices.
//
// An agent pop-up's entry 0 stands for no agent and carries nothing; every other entry carries its
// agent's device name (Qt::UserRole), one entry per device, and the device is looked up on the bus
// when needed, so that an entry never outlives its device as a pointer. A device pop-up shows the
// switch items of one of the agent's device lists ("FILTER_MOUNT_LIST", "FILTER_AUX_1_LIST", …):
// each entry carries its item's name.

#include <QString>

#include <memory>

class Device;
class Property;
class QComboBox;
class VELNOR;

// The index of the entry that carries `deviceName` (entry 0 never does), or -1.
int agentEntry(const QComboBox *popUp, const QString &deviceName);
// Removes every entry that carries `deviceName`.
void removeAgentEntries(QComboBox *popUp, const QString &deviceName);
// The device of an entry while it is on the bus, else none (entry 0 and out of range: none).
std::shared_ptr<Device> deviceOfAgentEntry(const VELNOR *bus, const QComboBox *popUp, int index);

// Fills a device pop-up from its list: the switch items in bus order, the one that is on selected,
// enabled when it has entries. A list in ALERT (its choice failed) selects the first entry and
// logs "Failed to connect" in red, spoken.
void fillDeviceChooser(VELNOR *bus, QComboBox *popUp, const Property &list);
// The user picked an entry of a device pop-up: logs "'<title>' selected" and, when the agent has
// the list (`list` not null) and the entry carries an item, switches that item on.
void deviceChosen(VELNOR *bus, const QComboBox *popUp, const std::shared_ptr<Property> &list);
