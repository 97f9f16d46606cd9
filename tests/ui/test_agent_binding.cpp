// The agent binding the agent panels share, on the real bus: the scripted test device plays
// "Test Agent" here (the local agent) and on a velnor-host (a remote one), and its "INFO" comes and
// goes as an agent's does. Two panels made of nothing but the binding follow it: one binds its local
// agent as a choice of the user's would (the imager and guider panels), the other takes it quietly
// (the mount and auxiliary panels). Each step of the table acts on the bus or on one panel's pop-up
// and then checks both panels: the entries, the one shown, the agent bound, the hooks run in order
// and the choices logged.

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/VELNOR.h"
#include "tests/panels/support/PanelSession.h"
#include "ui/AgentBinding.h"
#include "ui/BaseController.h"

#include <QComboBox>

#include <gtest/gtest.h>

using namespace paneltest;

namespace {

const QString agentName = QStringLiteral("Test Agent");
const QString noAgent = QStringLiteral("No agent");
const QString local = AgentBinding::localServerTitle();

// The agent's "INFO" as the agents define it; defining it again replaces it (the bus sees the
// deletion first).
const QString infoScript = QStringLiteral(
        R"({"define": {"name": "INFO", "type": "text", "perm": "ro", "state": "ok", "items": [
            {"name": "DEVICE_NAME", "value": "Test Agent"}, {"name": "DEVICE_VERSION", "value": "2.0"},
            {"name": "DEVICE_INTERFACE", "value": "0"}]}})");
const QString deleteInfoScript = QStringLiteral(R"({"delete": "INFO"})");

// A panel that is nothing but its binding: the hooks note what they are given ("unbind <device>",
// "bind <device>", "bind none", "local <device>") and bind as the panels do.
class BindingPanel : public VELNORController
{
public:
    explicit BindingPanel(bool quietLocal)
        : binding(*this, {agentName}, agent, hooks(quietLocal))
    {
        binding.attach(&popUp, noAgent);
        QObject::connect(&popUp, &QComboBox::activated, &popUp, [this] { binding.choose(); });
    }

    void propertyDefined(const std::shared_ptr<Property> &property) override { binding.defined(property); }
    void propertyDeleted(const std::shared_ptr<Property> &property) override { binding.deleted(property); }

    std::shared_ptr<Device> agent;
    QStringList calls;
    QComboBox popUp;
    AgentBinding binding;

private:
    AgentBinding::Hooks hooks(bool quietLocal)
    {
        AgentBinding::Hooks made;
        made.unbind = [this](const std::shared_ptr<Device> &old) {
            calls << QStringLiteral("unbind ") + old->name;
        };
        made.bind = [this](const std::shared_ptr<Device> &chosen) {
            calls << QStringLiteral("bind ") + (chosen ? chosen->name : QStringLiteral("none"));
            agent = chosen;
        };
        if (quietLocal)
            made.takeLocal = [this](const std::shared_ptr<Device> &device) {
                calls << QStringLiteral("local ") + device->name;
                agent = device;
            };
        return made;
    }
};

BindingPanel *chooser = nullptr; // binds its local agent as a choice
BindingPanel *quiet = nullptr;   // takes its local agent quietly

VELNOR *session()
{
    return startBus({QStringLiteral("imager_test_device")}, {QStringLiteral("VELNOR_TEST_DEVICE=Test Agent")},
                    QStringLiteral("agent-binding-test"), [](VELNOR *bus) {
                        chooser = new BindingPanel(false);
                        quiet = new BindingPanel(true);
                        chooser->setVelnor(bus);
                        quiet->setVelnor(bus);
                    });
}

QString boundName(const BindingPanel &panel)
{
    return panel.agent ? panel.agent->name : QStringLiteral("none");
}

class AgentBindingTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(session());
        // The local agent first, so that its entry comes before the remote one's.
        ASSERT_TRUE(waitFor([] { return chooser->agent && quiet->agent; }));
        s_remote = new RemoteHost(connectScriptedDevice(agentName));
        ASSERT_GT(s_remote->host->port(), 0);
    }

    static QString remoteDevice() { return agentName + s_remote->suffix; }
    // The remote agent's entry: its host label ("127.0.0.1:<port>").
    static QString remoteTitle() { return Device(remoteDevice()).hostLabel(); }

    static RemoteHost *s_remote;
};

RemoteHost *AgentBindingTest::s_remote = nullptr;

// What a step does: the local or the remote agent's "INFO" goes, comes, or (the local one) is
// defined again while it is there (the bus then tells its deletion first); a panel's user chooses
// an entry; or the entries are retitled, as after the preferences.
enum class Act { LocalGoes, LocalComes, LocalAgain, RemoteGoes, RemoteComes, Choose, Retitle };

// What one panel shows after a step: its entries, the one shown, the agent bound (none, "<L>" the
// local agent or "<R>" the remote one) and the hooks the step ran, in order. "<R title>" stands for
// the remote agent's entry title.
struct Expected
{
    QStringList titles;
    QString shown;
    QString bound;
    QStringList calls;
};

struct Step
{
    const char *what;
    Act act;
    // For Choose: the panel whose user chooses, and the title chosen.
    bool byQuietPanel;
    QString chosen;
    Expected chooserAfter;
    Expected quietAfter;
    // The titles logged as "'<title>' selected" during the step, in order (both panels log to the bus).
    QStringList logged;
};

const QString R = QStringLiteral("<R title>");
const QString none = QStringLiteral("none");

QString expand(QString text, const QString &remoteDevice, const QString &remoteTitle)
{
    return text.replace(R, remoteTitle)
            .replace(QLatin1String("<R>"), remoteDevice)
            .replace(QLatin1String("<L>"), agentName);
}

QStringList expand(const QStringList &texts, const QString &remoteDevice, const QString &remoteTitle)
{
    QStringList expanded;
    for (const QString &text : texts)
        expanded << expand(text, remoteDevice, remoteTitle);
    return expanded;
}

// The "'<title>' selected" lines logged since the last clearLog, as their titles.
QStringList selectedTitles()
{
    logBarrier();
    QStringList found;
    for (const LogLine &line : logLines())
        if (line.text.startsWith(QLatin1Char('\'')) && line.text.endsWith(QLatin1String("' selected")))
            found << line.text.mid(1, line.text.size() - 1 - int(qstrlen("' selected")));
    return found;
}

// The table runs in order, from the state the session starts in: the local agent bound in both
// panels, the remote one listed after it; it ends with both agents there.
TEST_F(AgentBindingTest, FollowsAgentsAsTheyComeAndGoAndTheUsersChoices)
{
    const QString rd = remoteDevice();
    const QString rt = remoteTitle();
    ASSERT_TRUE(waitFor([&] {
        return chooser->popUp.count() == 3 && quiet->popUp.count() == 3 && chooser->agent && quiet->agent;
    }));
    for (BindingPanel *panel : {chooser, quiet}) {
        EXPECT_EQ(titles(&panel->popUp), (QStringList{noAgent, local, rt}));
        EXPECT_EQ(panel->popUp.currentText(), local);
        EXPECT_EQ(boundName(*panel), agentName);
        // Entry 0 carries nothing; the others their devices while these are on the bus.
        EXPECT_FALSE(panel->binding.deviceAt(0));
        EXPECT_EQ(panel->binding.deviceAt(panel->binding.entryOf(rd)), bus()->devices.value(rd));
        EXPECT_EQ(panel->binding.property(QStringLiteral("INFO")), property(agentName, QStringLiteral("INFO")));
        // An agent is a device named after the agent, here or on a server.
        EXPECT_TRUE(panel->binding.isAgent(*bus()->devices.value(rd)));
        EXPECT_FALSE(panel->binding.isAgent(Device(QStringLiteral("Imager Agent"))));
    }
    // The local agent bound as a choice logs its title once; taken quietly, never.
    EXPECT_EQ(selectedTitles(), QStringList{local});

    const Step steps[] = {
            {"the user chooses the remote agent: the old one is let go before the line is logged",
             Act::Choose,
             false,
             R,
             {{noAgent, local, R}, R, "<R>", {"unbind <L>", "bind <R>"}},
             {{noAgent, local, R}, local, "<L>", {}},
             {R}},
            {"the local agent goes: its entry goes; the remote choice stays shown and bound",
             Act::LocalGoes,
             false,
             {},
             {{noAgent, R}, R, "<R>", {}},
             {{noAgent, R}, noAgent, none, {"unbind <L>", "bind none"}},
             {noAgent}},
            {"the local agent comes back: listed and taken again, over the remote choice",
             Act::LocalComes,
             false,
             {},
             {{noAgent, R, local}, local, "<L>", {"unbind <R>", "bind <L>"}},
             {{noAgent, R, local}, local, "<L>", {"local <L>"}},
             {local}},
            {"the other panel's user chooses the remote agent",
             Act::Choose,
             true,
             R,
             {{noAgent, R, local}, local, "<L>", {}},
             {{noAgent, R, local}, R, "<R>", {"unbind <L>", "bind <R>"}},
             {R}},
            {"the bound remote agent goes: no agent is chosen for the user, then its entry goes",
             Act::RemoteGoes,
             false,
             {},
             {{noAgent, local}, local, "<L>", {}},
             {{noAgent, local}, noAgent, none, {"unbind <R>", "bind none"}},
             {noAgent}},
            {"the remote agent comes back: listed, not chosen",
             Act::RemoteComes,
             false,
             {},
             {{noAgent, local, R}, local, "<L>", {}},
             {{noAgent, local, R}, noAgent, none, {}},
             {}},
            {"the local agent defined again: let go with its old definition, then taken again",
             Act::LocalAgain,
             false,
             {},
             {{noAgent, R, local}, local, "<L>", {"unbind <L>", "bind none", "bind <L>"}},
             {{noAgent, R, local}, local, "<L>", {"local <L>"}},
             {noAgent, local}},
            {"the user chooses no agent: the agent is let go, nothing is bound",
             Act::Choose,
             false,
             noAgent,
             {{noAgent, R, local}, noAgent, none, {"unbind <L>", "bind none"}},
             {{noAgent, R, local}, local, "<L>", {}},
             {noAgent}},
            {"choosing no agent again does nothing",
             Act::Choose,
             false,
             noAgent,
             {{noAgent, R, local}, noAgent, none, {}},
             {{noAgent, R, local}, local, "<L>", {}},
             {}},
            {"the user chooses the local agent: nothing to let go",
             Act::Choose,
             false,
             local,
             {{noAgent, R, local}, local, "<L>", {"bind <L>"}},
             {{noAgent, R, local}, local, "<L>", {}},
             {local}},
            {"retitled: the local agent's entry reads its device name, the choice stays",
             Act::Retitle,
             false,
             {},
             {{noAgent, R, agentName}, agentName, "<L>", {}},
             {{noAgent, R, agentName}, agentName, "<L>", {}},
             {}},
    };

    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        chooser->calls.clear();
        quiet->calls.clear();
        clearLog();
        switch (step.act) {
        case Act::LocalGoes: ASSERT_TRUE(script(agentName, deleteInfoScript)); break;
        case Act::LocalComes:
        case Act::LocalAgain: ASSERT_TRUE(script(agentName, infoScript)); break;
        case Act::RemoteGoes: ASSERT_TRUE(script(rd, deleteInfoScript)); break;
        case Act::RemoteComes: ASSERT_TRUE(script(rd, infoScript)); break;
        case Act::Choose: choose(&(step.byQuietPanel ? quiet : chooser)->popUp, expand(step.chosen, rd, rt)); break;
        case Act::Retitle:
            chooser->binding.retitle();
            quiet->binding.retitle();
            break;
        }
        for (const auto &[panel, expected] :
             {std::pair{chooser, &step.chooserAfter}, std::pair{quiet, &step.quietAfter}}) {
            SCOPED_TRACE(panel == chooser ? "binding the local agent as a choice" : "taking the local agent quietly");
            EXPECT_EQ(titles(&panel->popUp), expand(expected->titles, rd, rt));
            EXPECT_EQ(panel->popUp.currentText(), expand(expected->shown, rd, rt));
            EXPECT_EQ(boundName(*panel), expand(expected->bound, rd, rt));
            EXPECT_EQ(panel->calls, expand(expected->calls, rd, rt));
        }
        EXPECT_EQ(selectedTitles(), expand(step.logged, rd, rt));
    }
}

} // namespace
