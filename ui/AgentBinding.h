#pragma once

// How an agent panel binds to its agent: the agent pop-up, the switch from one agent to another,
// the replay of the bound agent's properties, and the device pop-ups filled from the agent's lists.
//
// The panel keeps its bound agent in a member of its own (`agent`, read by its other parts); the
// binding reads it and leaves every change of it to the panel's `bind` hook, so that the panel
// sets it at the point of its switch it needs. A panel that pairs its agent instead of choosing it
// (the solver panel follows the imager panel's agent) uses the binding without a pop-up: which
// devices are its agents, the bound agent's properties and their replay. Everything runs on the
// GUI thread.
//
// The agent pop-up: entry 0 stands for no agent and carries nothing; every other entry carries its
// agent's device name (Qt::UserRole), one entry per device, and the device is looked up on the
// bus when needed, so that an entry never outlives its device as a pointer. An agent device is
// one whose name starts with an agent name ("Imager Agent", "Imager Agent @ host"): the one named
// exactly so is the local server's, titled "VELNOR Y2" and taken at once when its "INFO"
// comes; a remote one is titled with its host label and waits for the user. An "INFO" defined
// again keeps the entry its device has, so the pop-up goes on showing the agent chosen; when the
// bound agent's "INFO" goes, entry 0 is chosen as the user would choose it (the panel unbinds),
// and then the device's entry goes.
//
// A device pop-up shows the switch items of one of the agent's device lists ("FILTER_CCD_LIST",
// "FILTER_MOUNT_LIST", "FILTER_AUX_1_LIST", …): each entry carries its item's name.

#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class Device;
class Property;
class QComboBox;
class SwitchItem;
class VELNOR;
class VELNORController;

class AgentBinding
{
public:
    struct Hooks
    {
        // A choice that leaves an agent: what must reach the old agent before the choice is
        // logged (its frames stopped). Called only while an agent is bound.
        std::function<void(const std::shared_ptr<Device> &old)> unbind;
        // The switch, after the "'<title>' selected" line: the panel takes `chosen` (none for
        // entry 0) as its agent, clears what the old one showed and replays the new one.
        std::function<void(const std::shared_ptr<Device> &chosen)> bind;
        // Set by a panel that takes its local agent quietly: run each time the local agent's
        // "INFO" comes, once the pop-up shows it, instead of the choice (no log line, no unbind,
        // nothing cleared). Unset: the local agent is bound as a choice of the user's would be.
        std::function<void(const std::shared_ptr<Device> &local)> takeLocal;
    };

    // `agentNames` are the local agents' device names ("Mount Agent"; the solver panel has two
    // kinds of agent); `agent` is the panel's member that holds its bound agent.
    AgentBinding(const VELNORController &panel, QStringList agentNames, const std::shared_ptr<Device> &agent,
                 Hooks hooks = {});

    // The local server's title in agent pop-ups and related-agent pop-ups.
    static QString localServerTitle();

    // Takes `popUp` as the agent pop-up. Its entry 0 is the one its window made ("No mount agent"),
    // or `noAgentTitle` when the window made none.
    void attach(QComboBox *popUp, const QString &noAgentTitle = QString());
    QComboBox *popUp() const;

    // Whether `device` is an agent of the panel's kind, local or remote.
    bool isAgent(const Device &device) const;

    // The bus delegate's calls for any property: true when it was an agent's "INFO" (the binding
    // has handled it; the panel does nothing more with it).
    bool defined(const std::shared_ptr<Property> &property);
    bool deleted(const std::shared_ptr<Property> &property);

    // The pop-up's entry was chosen (its activated signal, or the panel choosing for the user):
    // nothing when it is the bound agent; else the old agent is let go, "'<title>' selected" is
    // logged and the panel binds the chosen one.
    void choose();
    // The entries retitled with their devices' host labels (after the preferences: server aliases
    // may have changed; the local agent's entry then reads its device name).
    void retitle();

    // The device of an entry while it is on the bus, else none (entry 0 and out of range: none).
    std::shared_ptr<Device> deviceAt(int index) const;
    // The index of the entry that carries `deviceName` (entry 0 never does), or -1.
    int entryOf(const QString &deviceName) const;

    // The bound agent's property `name`, or none.
    std::shared_ptr<Property> property(const QString &name) const;
    // Runs `changed` over every property of the bound agent, on a copy of the list: a reaction may
    // write to the agent, and the model may change meanwhile.
    void replay(const std::function<void(const std::shared_ptr<Property> &)> &changed) const;

    // Fills a device pop-up from its list: the switch items in bus order, the one that is on
    // selected (none selected when no item is on), enabled when it has entries. A list in ALERT
    // (its choice failed) selects the first entry and logs "Failed to connect" in red, spoken.
    // The index of the entry whose item is on (before an ALERT moves the selection), or -1.
    static int fillDeviceChooser(VELNOR *bus, QComboBox *popUp, const Property &list);
    // The user picked an entry of a device pop-up: logs "'<title>' selected" and, when the agent
    // has the list (`list` not null) and an entry carrying an item is selected, switches that
    // item on.
    static void deviceChosen(VELNOR *bus, const QComboBox *popUp, const std::shared_ptr<Property> &list);

private:
    VELNOR *bus() const;
    void removeEntries(const QString &deviceName);

    const VELNORController &m_panel;
    const QStringList m_agentNames;
    const std::shared_ptr<Device> &m_agent;
    Hooks m_hooks;
    QPointer<QComboBox> m_popUp;
};

// The default of a related-agent pop-up ("FILTER_RELATED_AGENT_LIST" shown as a mount, imager or
// guider pop-up): while nothing is chosen in it, the agent of the local server, else the agent on
// the bound agent's own server. A default is chosen until the user chooses in the pop-up, and for
// each agent at most once per binding: a choice of "No … agent" sticks, and an agent that answers
// one pop-up's write before the other's, or answers a choice with another, cannot start a loop of
// writes.
class RelatedAgentDefault
{
public:
    // A new agent is bound: the defaults may be chosen again.
    void reset();
    // The user chose in the pop-up; no default applies until the next binding.
    void userChose();
    bool chosenByUser() const;

    // After the pop-up was filled: `localListed` when one of its entries is a local agent,
    // `ownTitle` the bound agent's title in the agent pop-up (empty: none). Selects the default's
    // entry and calls `send` when a default applies.
    void offer(QComboBox *popUp, bool localListed, const QString &ownTitle, const std::function<void()> &send);

private:
    bool choose(QComboBox *popUp, const QString &title, const std::function<void()> &send);

    bool m_chosenByUser = false;
    QSet<QString> m_sent; // the agents chosen by default in this binding
};

// Adds the related agent `name` (an item of "FILTER_RELATED_AGENT_LIST") to `popUp`: the entry is
// `title` of its label (the item's label, with the bound agent's remote `suffix` when it names no
// server), holds the name as data and is selected when the item is on. True when the agent is
// local (its label names no server).
bool addRelatedAgentEntry(QComboBox *popUp, const QString &name, const SwitchItem &item,
                          const std::optional<QString> &suffix, const std::function<QString(const QString &)> &title);
