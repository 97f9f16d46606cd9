/*
 * Keeps a pop-up of agents in step with the bus and ties a panel to the agent chosen in it. INFO
 * properties drive it: a definition adds or selects an entry, a deletion falls back to entry 0 and
 * removes the entry, and choose turns the pop-up's state into calls of the unbind and bind hooks.
 * Entry 0 stands for no agent; the others carry the device name as item data, which is what
 * lookups compare. A separate helper picks a default in pop-ups of related agents until the user
 * has chosen.
 */
#include "ui/AgentBinding.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "ui/BaseController.h"
#include "ui/Controls.h"

#include <QComboBox>

#include <velnor.h>

namespace {

const QString infoName = QStringLiteral("INFO");

} // namespace

// No method here assigns m_agent afterwards. They read it to learn what is bound, so taking up a
// new agent is the bind hook's task.
AgentBinding::AgentBinding(const VELNORController &panel, QStringList agentNames, const std::shared_ptr<Device> &agent,
                           Hooks hooks)
    : m_panel(panel)
    , m_agentNames(std::move(agentNames))
    , m_agent(agent)
    , m_hooks(std::move(hooks))
{}

QString AgentBinding::localServerTitle()
{
    return QStringLiteral("VELNOR Y2");
}

VELNOR *AgentBinding::bus() const
{
    return m_panel.velnor();
}

// The title is added just to an empty pop-up. The loops below start at 1 and rely on this entry 0
// being there.
void AgentBinding::attach(QComboBox *popUp, const QString &noAgentTitle)
{
    m_popUp = popUp;
    if (popUp && popUp->count() == 0)
        popUp->addItem(noAgentTitle);
}

QComboBox *AgentBinding::popUp() const
{
    return m_popUp;
}

// A prefix match, so a name with a host after it counts too. An exact match is what defined takes
// for the local agent.
bool AgentBinding::isAgent(const Device &device) const
{
    for (const QString &name : m_agentNames)
        if (device.name.startsWith(name))
            return true;
    return false;
}

// The result says whether this was an INFO property, not whether an agent was listed: it is true
// for other devices and without a pop-up as well.
bool AgentBinding::defined(const std::shared_ptr<Property> &property)
{
    if (property->name != infoName)
        return false;
    const std::shared_ptr<Device> &device = property->device;
    if (!isAgent(*device) || !m_popUp)
        return true;
    int index = entryOf(device->name);
    // A device that merely starts with an agent name is listed but not selected. Only an exact
    // name goes on to be bound.
    if (!m_agentNames.contains(device->name)) {
        if (index < 0)
            m_popUp->addItem(device->hostLabel(), device->name);
        return true;
    }
    // A repeated definition finds its entry and adds no second one.
    if (index < 0) {
        m_popUp->addItem(localServerTitle(), device->name);
        index = m_popUp->count() - 1;
    }
    // Moving the pop-up does not bind by itself here; that takes the hook or choose. With
    // takeLocal set, choose is not called.
    m_popUp->setCurrentIndex(index);
    if (m_hooks.takeLocal)
        m_hooks.takeLocal(device);
    else
        choose();
    return true;
}

bool AgentBinding::deleted(const std::shared_ptr<Property> &property)
{
    if (property->name != infoName)
        return false;
    if (!m_popUp)
        return true;
    const std::shared_ptr<Device> &device = property->device;
    // The bound agent goes: entry 0 is chosen, so that the panel never holds a device the bus has
    // let go of; then the device's entry goes.
    if (m_agent && device == m_agent) {
        m_popUp->setCurrentIndex(0);
        choose();
    }
    removeEntries(device->name);
    return true;
}

void AgentBinding::choose()
{
    if (!m_popUp)
        return;
    const int index = m_popUp->currentIndex();
    const std::shared_ptr<Device> chosen = deviceAt(index);
    // Choosing the bound agent again ends here, so its hooks do not run twice.
    if (chosen == m_agent)
        return;
    if (m_agent && m_hooks.unbind)
        m_hooks.unbind(m_agent);
    if (VELNOR *velnor = bus())
        velnor->logMessage(QStringLiteral("'%1' selected").arg(m_popUp->itemText(index)));
    // The old agent has been unbound by now. `chosen` is null for entry 0 and for a name the bus
    // does not know, so the hook must accept null.
    if (m_hooks.bind)
        m_hooks.bind(chosen);
}

void AgentBinding::retitle()
{
    if (!m_popUp)
        return;
    // The label is worked out from the name alone through a temporary Device, so the agent need
    // not be on the bus. The item data stays, so lookups still match.
    for (int i = 1; i < m_popUp->count(); ++i) {
        const QString name = m_popUp->itemData(i).toString();
        if (!name.isEmpty())
            m_popUp->setItemText(i, Device(name).hostLabel());
    }
}

std::shared_ptr<Device> AgentBinding::deviceAt(int index) const
{
    const VELNOR *velnor = bus();
    if (!velnor || !m_popUp || index < 1 || index >= m_popUp->count())
        return nullptr;
    const QString name = m_popUp->itemData(index).toString();
    return name.isEmpty() ? nullptr : velnor->devices.value(name);
}

int AgentBinding::entryOf(const QString &deviceName) const
{
    if (!m_popUp)
        return -1;
    for (int i = 1; i < m_popUp->count(); ++i)
        if (m_popUp->itemData(i).toString() == deviceName)
            return i;
    return -1;
}

void AgentBinding::removeEntries(const QString &deviceName)
{
    // Runs backwards because removing an entry shifts those behind it, and stops at 1 to keep the
    // no-agent entry.
    for (int i = m_popUp->count() - 1; i >= 1; --i)
        if (m_popUp->itemData(i).toString() == deviceName)
            m_popUp->removeItem(i);
}

std::shared_ptr<Property> AgentBinding::property(const QString &name) const
{
    return m_agent ? m_agent->properties.value(name) : nullptr;
}

void AgentBinding::replay(const std::function<void(const std::shared_ptr<Property> &)> &changed) const
{
    if (!m_agent)
        return;
    // A copy of the list, so that the callback may add or remove properties without upsetting the
    // loop.
    const QList<std::shared_ptr<Property>> properties = m_agent->properties.values();
    for (const std::shared_ptr<Property> &property : properties)
        changed(property);
}

int AgentBinding::fillDeviceChooser(VELNOR *bus, QComboBox *popUp, const Property &list)
{
    const int selected = fillSwitchPopUp(popUp, list);
    if (!popUp)
        return -1;
    popUp->setEnabled(popUp->count() > 0);
    // The alert resets what the pop-up shows to its first entry, or to none when empty. The value
    // returned is still the one found while filling.
    if (list.state() == VELNOR_STATE_ALERT) {
        popUp->setCurrentIndex(popUp->count() > 0 ? 0 : -1);
        if (bus)
            bus->logError(QStringLiteral("Failed to connect"), true);
    }
    return selected;
}

void AgentBinding::deviceChosen(VELNOR *bus, const QComboBox *popUp, const std::shared_ptr<Property> &list)
{
    if (!popUp || !bus)
        return;
    bus->logMessage(QStringLiteral("'%1' selected").arg(popUp->currentText()));
    const QVariant item = popUp->currentData();
    // An entry without a device name as its data, such as a placeholder, is logged but sends
    // nothing.
    if (list && popUp->currentIndex() >= 0 && item.typeId() == QMetaType::QString && !item.toString().isEmpty())
        bus->changeSwitch(list, item.toString(), true);
}

// ---- related-agent defaults ----------------------------------------------------------------------------------

void RelatedAgentDefault::reset()
{
    m_chosenByUser = false;
    m_sent.clear();
}

void RelatedAgentDefault::userChose()
{
    m_chosenByUser = true;
}

bool RelatedAgentDefault::chosenByUser() const
{
    return m_chosenByUser;
}

void RelatedAgentDefault::offer(QComboBox *popUp, bool localListed, const QString &ownTitle,
                                const std::function<void()> &send)
{
    // An offer counts only while entry 0 is showing and the user has not chosen. The local server
    // is tried first, the panel's own title second.
    if (!popUp || m_chosenByUser || popUp->currentIndex() != 0)
        return;
    if (localListed && choose(popUp, AgentBinding::localServerTitle(), send))
        return;
    if (!ownTitle.isEmpty() && popUp->count() >= 2)
        choose(popUp, ownTitle, send);
}

bool RelatedAgentDefault::choose(QComboBox *popUp, const QString &title, const std::function<void()> &send)
{
    const int index = popUp->findText(title);
    // Covers a title that is not found, -1, as well as entry 0, which is no agent.
    if (index <= 0)
        return false;
    const QString name = popUp->itemData(index).toString();
    if (m_sent.contains(name))
        return false;
    // Recorded before sending, so an offer made again from within `send` does not repeat it. Until
    // reset, each name is sent at most once, even if the pop-up returns to entry 0.
    m_sent.insert(name);
    popUp->setCurrentIndex(index);
    send();
    return true;
}

bool addRelatedAgentEntry(QComboBox *popUp, const QString &name, const SwitchItem &item,
                          const std::optional<QString> &suffix, const std::function<QString(const QString &)> &title)
{
    QString label = item.description();
    if (suffix && !label.contains(QLatin1Char('@')))
        label += *suffix;
    popUp->addItem(title(label), name);
    if (item.value())
        popUp->setCurrentIndex(popUp->count() - 1);
    // True means local: the label has no host part even after the suffix. With a suffix containing
    // "@" the result is false. The title function affects the shown text alone.
    return !label.contains(QLatin1Char('@'));
}
