/*
 * Gives the panel tests one shared session: a bus with the auxiliary agent and its simulators, and
 * one panel that is driven through its pop-ups. auxiliarySession() brings this up on first use,
 * and the other helpers that touch the panel call it themselves, except boundTo(), which reads the
 * session as it stands. scriptedAgent() adds a second agent, reached through a remote host, whose
 * properties a test can define and delete. The choosing and releasing helpers act on the panel or
 * the agent, then wait for the effect and return false if it does not come. Since the session
 * outlives each test, choices carry over until they are undone.
 */
#include "tests/panels/auxiliary/AuxiliaryPanelFixture.h"

#include <QComboBox>

#include <velnor.h>

#include <memory>

namespace auxpaneltest {

namespace {

AuxiliarySession theSession;

QString listName(int slot)
{
    // Slots count from 1, so slot 2 gives "FILTER_AUX_2_LIST".
    return QStringLiteral("FILTER_AUX_%1_LIST").arg(slot);
}

} // namespace

AuxiliarySession &auxiliarySession()
{
    startBus({QStringLiteral("velnor_agent_auxiliary"), QStringLiteral("velnor_powerbox_simulator"),
              QStringLiteral("velnor_dewheater_simulator"), QStringLiteral("velnor_lightbox_simulator"),
              QStringLiteral("velnor_usbhub_simulator"), QStringLiteral("velnor_gpio_simulator"),
              QStringLiteral("velnor_weather_simulator")},
             {}, QStringLiteral("auxiliary-test"), [](VELNOR *bus) {
                 // Lives as long as the process, as in the application.
                 theSession.bus = bus;
                 theSession.panel = new AuxiliaryController;
                 theSession.panel->setVelnor(bus);
             });
    // The static makes these waits run once per process, on the first call. They go in order, each
    // with its own limit of 60 seconds, and the first to time out skips the rest; the session is
    // returned either way.
    static const bool loaded = [] {
        for (const QString &device : simulators)
            if (!waitForProperty(device, QStringLiteral("INFO"), std::chrono::seconds(60)))
                return false;
        if (!waitForProperty(localAgent, QStringLiteral("INFO"), std::chrono::seconds(60)))
            return false;
        if (!waitFor([] { return boundTo(localAgent); }, std::chrono::seconds(60)))
            return false;
        // The agent's lists are re-defined as devices come: a choice is made once every simulator
        // is in all four, so that no later re-definition crosses it.
        return waitFor(
                [] {
                    for (int slot = 1; slot <= 4; ++slot)
                        for (const QString &device : simulators)
                            if (!property(localAgent, listName(slot)) ||
                                !property(localAgent, listName(slot))->items.contains(device))
                                return false;
                    return true;
                },
                std::chrono::seconds(60));
    }();
    Q_UNUSED(loaded);
    return theSession;
}

QString agentInfoCommand()
{
    return QStringLiteral(R"({"define": {"name": "INFO", "type": "text", "perm": "ro", "state": "ok", "items": [
            {"name": "DEVICE_NAME", "value": "Auxiliary Agent"}, {"name": "DEVICE_VERSION", "value": "2.0"},
            {"name": "DEVICE_INTERFACE", "value": "0"}]}})");
}

const ScriptedAgent &scriptedAgent()
{
    static std::unique_ptr<RemoteHost> host;
    static ScriptedAgent agent;
    // The host doubles as the mark that the setup is done. Being static, it keeps the connection
    // for later tests too.
    if (!host) {
        auxiliarySession();
        host = std::make_unique<RemoteHost>(connectScriptedDevice(localAgent));
        agent.device = localAgent + host->suffix;
        agent.title = QStringLiteral("127.0.0.1:%1").arg(host->host->port());
        defineMarker(agent.device);
        // chooseAgent() looks a title up without waiting for it, so the entry has to be in the
        // pop-up before this returns.
        waitFor([] { return titles(auxiliarySession().panel->agentPopUp).contains(agent.title); },
                std::chrono::seconds(60));
    }
    return agent;
}

bool boundTo(const QString &device)
{
    // Reads theSession directly because auxiliarySession() calls this while its own static is
    // still being initialised, and must not be entered again from there. The check for a null
    // agent matters: an unknown device also yields null, and the two would compare equal.
    const AuxiliarySession &s = theSession;
    return s.panel && s.panel->agent && s.panel->agent == s.bus->devices.value(device);
}

bool chooseAgent(const QString &title)
{
    AuxiliaryController *panel = auxiliarySession().panel;
    const int index = panel->agentPopUp->findText(title);
    if (index < 0)
        return false;
    const QString device = panel->agentPopUp->itemData(index).toString();
    choose(panel->agentPopUp, title);
    // An entry with empty data stands for no agent, so the wait is then for the panel to let go of
    // its agent.
    return device.isEmpty() ? waitFor([panel] { return !panel->agent; })
                            : waitFor([&device] { return boundTo(device); });
}

bool chooseBareScriptedAgent()
{
    const ScriptedAgent &scripted = scriptedAgent();
    if (!chooseAgent(scripted.title))
        return false;
    const std::shared_ptr<Device> device = auxiliarySession().bus->devices.value(scripted.device);
    if (!device)
        return false;
    // keys() returns a copy, so deleting inside the loop is fine. "FILTER_AUX_1_LIST" does not
    // begin with "AUX" and stays.
    for (const QString &name : device->properties.keys())
        if (name.startsWith(QLatin1String("AUX")) && !deleteProperty(scripted.device, name))
            return false;
    return true;
}

bool chooseDevice(int slot, const QString &title)
{
    AuxiliaryController *panel = auxiliarySession().panel;
    QComboBox *popUp = panel->auxiliaryPopUps[slot - 1];
    if (!waitFor([popUp, &title] { return popUp->findText(title) >= 0; }))
        return false;
    const QString item = popUp->itemData(popUp->findText(title)).toString();
    choose(popUp, title);
    // Both are required: the list back in the ok state and the chosen item on. The list is looked
    // up anew on each try, as the agent may have re-defined it.
    if (waitFor([panel, slot, &item] {
            const std::shared_ptr<Property> list =
                    panel->agent ? panel->agent->properties.value(listName(slot)) : nullptr;
            if (!list || list->state() != VELNOR_STATE_OK)
                return false;
            const auto on = std::dynamic_pointer_cast<SwitchItem>(list->items.value(item));
            return on && on->value();
        }))
        return true;
    // What the list shows instead, for the failure's report.
    const std::shared_ptr<Property> list = panel->agent ? panel->agent->properties.value(listName(slot)) : nullptr;
    QStringList on;
    for (const QString &name : list ? list->itemNames : QStringList())
        if (const auto s = std::dynamic_pointer_cast<SwitchItem>(list->items.value(name)); s && s->value())
            on.append(name);
    qWarning("%s: state %d, on: %s", qPrintable(listName(slot)), list ? list->state() : -1,
             qPrintable(on.join(QLatin1String(", "))));
    return false;
}

bool releaseDevices()
{
    AuxiliaryController *panel = auxiliarySession().panel;
    for (int slot = 1; slot <= 4; ++slot) {
        const std::shared_ptr<Property> list = panel->agent ? panel->agent->properties.value(listName(slot)) : nullptr;
        if (!list)
            return false;
        // A slot already on "NONE" needs no write.
        if (switchOn(panel->agent->name, listName(slot), QStringLiteral("NONE")))
            continue;
        if (!setSwitch(panel->agent->name, listName(slot), QStringLiteral("NONE")))
            return false;
    }
    // The mirrors go with their devices.
    return waitFor([panel] {
        for (const QString &name : panel->agent->properties.keys())
            if (name.startsWith(QLatin1String("AUX_")))
                return false;
        return true;
    });
}

} // namespace auxpaneltest
