/*
 * Finds, removes and resolves agent entries by the device name stored in them, and carries a
 * device choice both ways between a switch list and its pop-up. The functions keep no state of
 * their own: what they need is read from the pop-up and the bus on every call.
 */
#include "ui/AgentChoosers.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"

#include <QComboBox>

#include <velnor.h>

int agentEntry(const QComboBox *popUp, const QString &deviceName)
{
    if (!popUp)
        return -1;
    for (int i = 1; i < popUp->count(); ++i)
        if (popUp->itemData(i).toString() == deviceName)
            return i;
    return -1;
}

void removeAgentEntries(QComboBox *popUp, const QString &deviceName)
{
    if (!popUp)
        return;
    // Runs backwards because removing an entry shifts the later ones down; stopping at 1 spares
    // the entry for no agent.
    for (int i = popUp->count() - 1; i >= 1; --i)
        if (popUp->itemData(i).toString() == deviceName)
            popUp->removeItem(i);
}

std::shared_ptr<Device> deviceOfAgentEntry(const VELNOR *bus, const QComboBox *popUp, int index)
{
    if (!bus || !popUp || index < 1 || index >= popUp->count())
        return nullptr;
    const QString name = popUp->itemData(index).toString();
    return name.isEmpty() ? nullptr : bus->devices.value(name);
}

void fillDeviceChooser(VELNOR *bus, QComboBox *popUp, const Property &list)
{
    if (!popUp)
        return;
    popUp->clear();
    for (const QString &name : list.itemNames) {
        const auto item = std::dynamic_pointer_cast<SwitchItem>(list.items.value(name));
        if (!item)
            continue;
        popUp->addItem(item->description(), item->name);
        if (item->value())
            popUp->setCurrentIndex(popUp->count() - 1);
    }
    popUp->setEnabled(popUp->count() > 0);
    if (list.state() == VELNOR_STATE_ALERT) {
        // Overrides the selection made in the loop; an empty pop-up gets -1.
        popUp->setCurrentIndex(popUp->count() > 0 ? 0 : -1);
        if (bus)
            bus->logError(QStringLiteral("Failed to connect"), true);
    }
}

void deviceChosen(VELNOR *bus, const QComboBox *popUp, const std::shared_ptr<Property> &list)
{
    if (!popUp || !bus)
        return;
    // The log line comes first and needs no list; with nothing selected the data is invalid and no
    // switch is sent.
    bus->logMessage(QStringLiteral("'%1' selected").arg(popUp->currentText()));
    const QVariant item = popUp->currentData();
    if (list && item.isValid())
        bus->changeSwitch(list, item.toString(), true);
}
