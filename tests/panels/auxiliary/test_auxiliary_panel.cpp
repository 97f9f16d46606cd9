// The auxiliary panel's agents and devices on a bus: the prefixed names, the agent list (the real
// local agent and the scripted "Auxiliary Agent" on a velnor-host), the four related-device pop-ups,
// the resets a deletion brings, a mirror re-defined with another item set, and the answer to
// "HOST_TIME".

#include "tests/panels/auxiliary/AuxiliaryPanelFixture.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "panels/auxiliary/AuxiliaryWindow.h"
#include "ui/Images.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>

#include <functional>
#include <vector>

#include <velnor.h>

#include <gtest/gtest.h>

using namespace auxpaneltest;

namespace {

// --- names -----------------------------------------------------------------------------------------------

TEST(AuxiliaryNames, PrefixedNamesAreFormedFromTheBaseAndSlot)
{
    struct Case
    {
        const char *base;
        int slot;
        const char *name;
    };
    const Case cases[] = {
            {"AUX_POWER_OUTLET", 2, "AUX_2_AUX_POWER_OUTLET"},
            {"AUX_INFO", 4, "AUX_4_AUX_INFO"},
            {"AUX__USB__PORT_", 1, "AUX_1_AUX_USB_PORT"}, // empty parts dropped
            {"WEATHER", 3, "AUX_3_WEATHER"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AuxiliaryController::auxPropertyName(QLatin1String(c.base), c.slot), QLatin1String(c.name))
                << c.base << " " << c.slot;
}

TEST(AuxiliaryNames, MatchingIgnoresTheSlotAndTheDevicesFirstWord)
{
    struct Case
    {
        const char *name;
        const char *base;
        bool matches;
    };
    const Case cases[] = {
            {"AUX_3_AUX_POWER_OUTLET", "AUX_POWER_OUTLET", true},
            {"AUX_1_AUX_POWER_OUTLET", "AUX_POWER_OUTLET", true},
            {"AUX_3_AUX_POWER_OUTLET_STATE", "AUX_POWER_OUTLET", false},
            {"AUX_3_AUX_POWER_OUTLET", "AUX_POWER_OUTLET_STATE", false},
            {"AUX_POWER_OUTLET", "AUX_POWER_OUTLET", false}, // a bare base name on the agent
            {"AUX_1_AUX_INFO", "AUX_INFO", true},
            {"AUX_1_AUX_INFO", "AUX_WEATHER", false},
            // The second and third parts and the base's first part are not compared.
            {"AUX_X_DEV_INFO", "AUX_INFO", true},
            {"AUX_7_AUX_INFO", "OTHER_INFO", true},
            // Empty parts are dropped before counting.
            {"AUX__1_AUX_INFO", "AUX_INFO", true},
            {"AUX_1__AUX__USB_PORT_", "AUX_USB_PORT", true},
            // A name that does not begin with "AUX" matches only itself.
            {"FILTER_AUX_1_LIST", "FILTER_AUX_1_LIST", true},
            {"FILTER_AUX_1_LIST", "FILTER_AUX_2_LIST", false},
            {"", "", false},
            {"___", "AUX_INFO", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AuxiliaryController::auxPropertyMatches(QLatin1String(c.name), QLatin1String(c.base)), c.matches)
                << c.name << " ~ " << c.base;
}

// --- on the bus ----------------------------------------------------------------------------------------------

bool anySelectedLogged()
{
    for (const LogLine &line : logLines())
        if (line.text.endsWith(QLatin1String("' selected")))
            return true;
    return false;
}

QImage imageOf(const QLabel *label)
{
    return label->pixmap().toImage();
}

// Every control a change of agent resets, at its default.
void expectAgentDefaults(const AuxiliaryController &p)
{
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(p.auxiliaryPopUps[slot]->count(), 0) << "device pop-up " << slot + 1;
        EXPECT_FALSE(p.auxiliaryPopUps[slot]->isEnabled()) << "device pop-up " << slot + 1;
    }
    struct Row
    {
        const std::array<QPointer<QAbstractButton>, 8> &buttons;
        const char *title;
    };
    for (const Row &row : {Row{p.powerOutletButtons, "Power outlet #%1"}, Row{p.usbPortButtons, "Port #%1"},
                           Row{p.gpioOutletButtons, "GPIO Output #%1"}})
        for (int i = 0; i < 8; ++i) {
            const QAbstractButton *button = row.buttons[i];
            EXPECT_EQ(button->text(), QString::fromLatin1(row.title).arg(i + 1));
            EXPECT_FALSE(button->isChecked()) << button->objectName().toStdString();
            EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
        }
    const QImage none = statusNoneImage();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(p.powerOutletCurrentFields[i]->text(), QStringLiteral("--"));
        EXPECT_EQ(auxiliary::textColor(p.powerOutletCurrentFields[i]), auxiliary::disabledTextColor());
        EXPECT_EQ(imageOf(p.powerOutletStateImages[i]), none);
        EXPECT_EQ(imageOf(p.usbPortStateImages[i]), none);
        EXPECT_EQ(p.gpioSensorLabels[i]->text(), QStringLiteral("GPIO Input #%1").arg(i + 1));
        EXPECT_EQ(auxiliary::textColor(p.gpioSensorLabels[i]), auxiliary::disabledTextColor());
        EXPECT_EQ(p.gpioSensorValues[i]->text(), QStringLiteral("--"));
        EXPECT_EQ(auxiliary::textColor(p.gpioSensorValues[i]), auxiliary::disabledTextColor());
    }
    EXPECT_FALSE(p.heatingAutomaticButton->isEnabled());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.heaterOutletLabels[i]->text(), QStringLiteral("Heater outlet #%1").arg(i + 1));
        EXPECT_FALSE(p.heaterOutletFields[i]->isEnabled());
        EXPECT_EQ(p.heaterOutletCurrentFields[i]->text(), QStringLiteral("--"));
        EXPECT_EQ(auxiliary::textColor(p.heaterOutletCurrentFields[i]), auxiliary::disabledTextColor());
        EXPECT_EQ(imageOf(p.heaterOutletStateImages[i]), none);
    }
    EXPECT_TRUE(p.infoLabel.isEmpty());
    EXPECT_TRUE(p.infoValue.isEmpty());
    EXPECT_TRUE(p.weatherLabel.isEmpty());
    EXPECT_TRUE(p.weatherValue.isEmpty());
    EXPECT_FALSE(p.humidity);
    EXPECT_FALSE(p.temperature);
}

class AuxiliaryPanel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s = &auxiliarySession();
        panel = s->panel;
        ASSERT_TRUE(panel);
        ASSERT_TRUE(boundTo(localAgent) || chooseAgent(serverTitle));
    }

    // The scripted remote agent, chosen.
    const ScriptedAgent &chooseScripted()
    {
        const ScriptedAgent &remote = scriptedAgent();
        EXPECT_TRUE(chooseAgent(remote.title));
        logBarrier();
        return remote;
    }

    AuxiliarySession *s = nullptr;
    AuxiliaryController *panel = nullptr;
};

// The local agent is bound at once under the server's title without a log line; entry 0 carries
// nothing; the four pop-ups list every auxiliary simulator with nothing chosen yet.
TEST_F(AuxiliaryPanel, LocalAgentIsBoundAsTheServerWithItsDeviceLists)
{
    EXPECT_EQ(panel->agentPopUp->itemText(0), noAgentTitle);
    EXPECT_FALSE(panel->agentPopUp->itemData(0).isValid());
    const int local = panel->agentPopUp->findText(serverTitle);
    ASSERT_GT(local, 0);
    EXPECT_EQ(panel->agentPopUp->itemData(local).toString(), localAgent);
    EXPECT_EQ(panel->agentPopUp->currentIndex(), local);
    EXPECT_EQ(loggedCount(QStringLiteral("'VELNOR Y2' selected")), 0);
    for (QComboBox *popUp : panel->auxiliaryPopUps) {
        SCOPED_TRACE(popUp->objectName().toStdString());
        EXPECT_TRUE(waitFor([popUp] {
            for (const QString &device : simulators)
                if (popUp->findText(device) < 0)
                    return false;
            return true;
        }));
        EXPECT_TRUE(popUp->isEnabled());
        EXPECT_EQ(popUp->itemText(0), QStringLiteral("No device"));
        EXPECT_EQ(popUp->itemData(0).toString(), QStringLiteral("NONE"));
        EXPECT_EQ(popUp->itemData(popUp->findText(powerBox)).toString(), powerBox);
    }
}

// Re-picking the selected agent does nothing; entry 0 logs its title, clears the agent and resets
// every group an agent change resets, but keeps the flat box; picking the local agent again logs
// its title and replays its lists.
TEST_F(AuxiliaryPanel, AgentChoicesResetTheControlsButTheFlatBox)
{
    const ScriptedAgent &remote = chooseScripted();
    clearLog();
    choose(panel->agentPopUp, remote.title);
    logBarrier();
    EXPECT_FALSE(anySelectedLogged());
    EXPECT_TRUE(boundTo(remote.device));

    // The flat box shown by the remote agent, and every other group away from its defaults.
    ASSERT_TRUE(defineProperties(remote.device, QStringLiteral(R"([
        {"define": {"name": "AUX_1_AUX_LIGHT_SWITCH", "type": "switch", "state": "ok", "items": [
            {"name": "ON", "on": true}, {"name": "OFF"}]}},
        {"define": {"name": "AUX_1_AUX_LIGHT_INTENSITY", "type": "number", "state": "ok", "items": [
            {"name": "LIGHT_INTENSITY", "min": 0, "max": 255, "step": 1, "value": 77}]}},
        {"define": {"name": "AUX_2_AUX_POWER_OUTLET", "type": "switch", "rule": "any", "state": "ok", "items": [
            {"name": "OUTLET_1", "label": "Camera", "on": true}]}},
        {"define": {"name": "AUX_2_AUX_GPIO_SENSORS", "type": "number", "perm": "ro", "state": "ok", "items": [
            {"name": "GPIO_SENSOR_NAME_1", "label": "Rain", "value": 1}]}}])"),
                                 {QStringLiteral("AUX_1_AUX_LIGHT_SWITCH"), QStringLiteral("AUX_1_AUX_LIGHT_INTENSITY"),
                                  QStringLiteral("AUX_2_AUX_POWER_OUTLET"), QStringLiteral("AUX_2_AUX_GPIO_SENSORS")}));
    ASSERT_TRUE(waitFor([this] { return panel->powerOutletButtons[0]->text() == QStringLiteral("Camera"); }));
    ASSERT_TRUE(waitFor([this] { return panel->flatboxLightButton->isChecked(); }));
    const QString intensity = panel->flatboxIntensityField->text();

    clearLog();
    ASSERT_TRUE(chooseAgent(noAgentTitle));
    EXPECT_TRUE(waitFor([] { return logged(QStringLiteral("'No auxiliary agent' selected")); }));
    EXPECT_FALSE(panel->agent);
    expectAgentDefaults(*panel);
    EXPECT_EQ(panel->weatherStateField->text(), QStringLiteral("-- % / -- °C"));
    EXPECT_TRUE(panel->flatboxLightButton->isEnabled());
    EXPECT_TRUE(panel->flatboxLightButton->isChecked());
    EXPECT_TRUE(panel->flatboxIntensityField->isEnabled());
    EXPECT_TRUE(panel->flatboxIntensityField->isReadOnly());
    EXPECT_EQ(panel->flatboxIntensityField->text(), intensity);

    // Entry 0 again: nothing.
    logBarrier();
    clearLog();
    choose(panel->agentPopUp, noAgentTitle);
    logBarrier();
    EXPECT_FALSE(anySelectedLogged());

    clearLog();
    ASSERT_TRUE(chooseAgent(serverTitle));
    EXPECT_TRUE(waitFor([] { return logged(QStringLiteral("'VELNOR Y2' selected")); }));
    EXPECT_TRUE(waitFor([this] { return panel->auxiliaryPopUps[0]->findText(powerBox) > 0; }));

    for (const char *name :
         {"AUX_1_AUX_LIGHT_SWITCH", "AUX_1_AUX_LIGHT_INTENSITY", "AUX_2_AUX_POWER_OUTLET", "AUX_2_AUX_GPIO_SENSORS"})
        EXPECT_TRUE(deleteProperty(remote.device, QLatin1String(name))) << name;
}

// One entry per agent device: its "INFO" reported again adds nothing; the selected agent's "INFO"
// deleted applies entry 0 (log line, resets) and then removes the entry; an agent that is not
// selected only loses its entry; back again, it is listed and not selected.
TEST_F(AuxiliaryPanel, AgentEntriesFollowTheAgentsInfo)
{
    const ScriptedAgent &remote = chooseScripted();
    const QStringList listed = titles(panel->agentPopUp);
    EXPECT_EQ(listed.count(remote.title), 1);

    // The wrapper holds one "INFO" per device; a second report of it (a definition the library
    // passes on again) must not make a second entry.
    const std::shared_ptr<Property> info = property(remote.device, QStringLiteral("INFO"));
    ASSERT_TRUE(info);
    panel->propertyDefined(info);
    EXPECT_EQ(titles(panel->agentPopUp), listed);
    EXPECT_TRUE(boundTo(remote.device));

    // The local agent's report takes the selection, without a log line and without a reset: what
    // the remote agent showed stays until the local agent's own properties say otherwise.
    ASSERT_TRUE(defineProperties(remote.device, QStringLiteral(R"({"define": {"name": "AUX_1_AUX_USB_PORT",
        "type": "switch", "rule": "any", "state": "ok", "items": [{"name": "PORT_1", "label": "Remote port"}]}})"),
                                 {QStringLiteral("AUX_1_AUX_USB_PORT")}));
    ASSERT_TRUE(waitFor([this] { return panel->usbPortButtons[0]->text() == QStringLiteral("Remote port"); }));
    clearLog();
    panel->propertyDefined(property(localAgent, QStringLiteral("INFO")));
    EXPECT_EQ(titles(panel->agentPopUp), listed);
    EXPECT_TRUE(boundTo(localAgent));
    EXPECT_EQ(panel->agentPopUp->currentText(), serverTitle);
    EXPECT_EQ(panel->usbPortButtons[0]->text(), QStringLiteral("Remote port"));
    EXPECT_TRUE(waitFor([this] { return panel->auxiliaryPopUps[0]->findText(powerBox) > 0; }));
    logBarrier();
    EXPECT_FALSE(anySelectedLogged());
    ASSERT_TRUE(chooseAgent(remote.title));
    logBarrier();
    EXPECT_TRUE(deleteProperty(remote.device, QStringLiteral("AUX_1_AUX_USB_PORT")));

    clearLog();
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"delete": "INFO"})")));
    ASSERT_TRUE(waitFor([this, &remote] { return !titles(panel->agentPopUp).contains(remote.title); }));
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 0);
    EXPECT_FALSE(panel->agent);
    EXPECT_EQ(loggedCount(QStringLiteral("'No auxiliary agent' selected")), 1);
    expectAgentDefaults(*panel);

    ASSERT_TRUE(script(remote.device, agentInfoCommand()));
    ASSERT_TRUE(waitFor([this, &remote] { return titles(panel->agentPopUp).contains(remote.title); }));
    EXPECT_EQ(panel->agentPopUp->currentIndex(), 0);
    EXPECT_EQ(titles(panel->agentPopUp).count(remote.title), 1);

    // Not selected: only its entry goes.
    ASSERT_TRUE(chooseAgent(serverTitle));
    logBarrier();
    clearLog();
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"delete": "INFO"})")));
    ASSERT_TRUE(waitFor([this, &remote] { return !titles(panel->agentPopUp).contains(remote.title); }));
    EXPECT_TRUE(boundTo(localAgent));
    logBarrier();
    EXPECT_FALSE(anySelectedLogged());
    ASSERT_TRUE(script(remote.device, agentInfoCommand()));
    ASSERT_TRUE(waitFor([this, &remote] { return titles(panel->agentPopUp).contains(remote.title); }));
}

// The related-device lists: switch items become entries (selected when on); a list without switch
// items leaves its pop-up empty and disabled; a list in ALERT selects its first entry and logs
// "Failed to connect" once, in red and spoken; picking an entry switches that item on and logs
// the pick; an entry picked while the agent lacks the list sends nothing.
TEST_F(AuxiliaryPanel, DeviceListsFillThePopUpsAndSendTheChoice)
{
    const ScriptedAgent &remote = chooseScripted();
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"([
        {"define": {"name": "FILTER_AUX_1_LIST", "type": "switch", "state": "ok", "items": [
            {"name": "NONE", "label": "No device"}, {"name": "Box A", "label": "Box A"},
            {"name": "Box B @ far", "label": "Box B", "on": true}]}},
        {"define": {"name": "FILTER_AUX_2_LIST", "type": "text", "state": "ok", "items": [
            {"name": "NONE", "value": "No device"}]}},
        {"define": {"name": "FILTER_AUX_3_LIST", "type": "switch", "state": "ok", "items": [
            {"name": "NONE", "label": "No device"}, {"name": "Box A", "label": "Box A"}]}}])")));
    QComboBox *first = panel->auxiliaryPopUps[0];
    ASSERT_TRUE(waitFor([first] { return first->count() == 3; }));
    EXPECT_EQ(titles(first),
              (QStringList{QStringLiteral("No device"), QStringLiteral("Box A"), QStringLiteral("Box B")}));
    EXPECT_EQ(first->currentIndex(), 2);
    EXPECT_EQ(first->itemData(2).toString(), QStringLiteral("Box B @ far"));
    EXPECT_TRUE(first->isEnabled());
    EXPECT_TRUE(waitFor([this] { return panel->auxiliaryPopUps[2]->count() == 2; }));
    EXPECT_EQ(panel->auxiliaryPopUps[1]->count(), 0);
    EXPECT_FALSE(panel->auxiliaryPopUps[1]->isEnabled());
    EXPECT_EQ(panel->auxiliaryPopUps[3]->count(), 0);
    EXPECT_FALSE(panel->auxiliaryPopUps[3]->isEnabled());

    // The choice: the item on, and the log line; writes stay unapplied so the list keeps its look.
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"echo": false})")));
    qsizetype from = writeCount(remote.device);
    clearLog();
    choose(first, QStringLiteral("Box A"));
    EXPECT_EQ(settledWrites(remote.device, from), QStringList{QStringLiteral("FILTER_AUX_1_LIST Box A=On")});
    EXPECT_EQ(loggedCount(QStringLiteral("'Box A' selected")), 1);
    // The slot-4 pop-up has no list behind it: nothing leaves.
    panel->auxiliaryPopUps[3]->addItem(QStringLiteral("Stray"), QStringLiteral("Stray"));
    from = writeCount(remote.device);
    choose(panel->auxiliaryPopUps[3], QStringLiteral("Stray"));
    EXPECT_TRUE(settledWrites(remote.device, from).isEmpty());
    EXPECT_EQ(loggedCount(QStringLiteral("'Stray' selected")), 1);
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"echo": true})")));

    // A failed connect: ALERT with the device on, then "NONE" and OK, as the agent answers it.
    logBarrier();
    clearLog();
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"update": {"name": "FILTER_AUX_3_LIST", "state": "alert",
        "message": "Failed to connect Box A", "items": [{"name": "NONE", "on": false}, {"name": "Box A", "on": true}]}})")));
    ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("Failed to connect")); }));
    EXPECT_EQ(panel->auxiliaryPopUps[2]->currentIndex(), 0);
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"update": {"name": "FILTER_AUX_3_LIST", "state": "ok",
        "items": [{"name": "NONE", "on": true}, {"name": "Box A", "on": false}]}})")));
    logBarrier();
    EXPECT_EQ(panel->auxiliaryPopUps[2]->currentIndex(), 0);
    int failures = 0;
    for (const LogLine &line : logLines())
        if (line.text == QStringLiteral("Failed to connect")) {
            ++failures;
            EXPECT_TRUE(line.speak);
            EXPECT_EQ(line.color, systemRedColor());
        }
    EXPECT_EQ(failures, 1);

    for (const char *name : {"FILTER_AUX_1_LIST", "FILTER_AUX_2_LIST", "FILTER_AUX_3_LIST"})
        EXPECT_TRUE(deleteProperty(remote.device, QLatin1String(name))) << name;
    // The lists' deletion leaves the pop-ups as they were.
    EXPECT_EQ(first->count(), 3);
}

// The real agent: the power box chosen in slot 1 through the pop-up is mirrored as AUX_1_…, and
// the panel's power buttons take the outlets' labels; let go, its mirrors go and the buttons with
// them.
TEST_F(AuxiliaryPanel, ChoosingThePowerBoxMirrorsItIntoTheButtons)
{
    ASSERT_TRUE(chooseDevice(1, powerBox));
    EXPECT_TRUE(waitForProperty(localAgent, QStringLiteral("AUX_1_AUX_POWER_OUTLET")));
    EXPECT_TRUE(waitFor([this] { return panel->powerOutletButtons[0]->text() == QStringLiteral("Camera"); }));
    EXPECT_EQ(panel->powerOutletButtons[1]->text(), QStringLiteral("Mount"));
    EXPECT_TRUE(panel->powerOutletButtons[0]->isEnabled());
    EXPECT_TRUE(releaseDevices());
    EXPECT_TRUE(waitFor([this] { return panel->powerOutletButtons[0]->text() == QStringLiteral("Power outlet #1"); }));
    EXPECT_FALSE(panel->powerOutletButtons[0]->isEnabled());
}

// --- deletions ---------------------------------------------------------------------------------------------

// Each group of controls taken away from its defaults by hand, and told apart again.
struct ControlGroup
{
    const char *name;
    std::function<void(AuxiliaryController &)> dirty;
    std::function<bool(const AuxiliaryController &)> atDefault;
};

template<std::size_t N>
void dirtyButtons(const std::array<QPointer<QAbstractButton>, N> &buttons)
{
    for (QAbstractButton *button : buttons) {
        button->setText(QStringLiteral("dirty"));
        button->setChecked(true);
        button->setEnabled(true);
    }
}

template<std::size_t N>
bool buttonsAtDefault(const std::array<QPointer<QAbstractButton>, N> &buttons, const char *title)
{
    for (std::size_t i = 0; i < N; ++i)
        if (buttons[i]->text() != QString::fromLatin1(title).arg(i + 1) || buttons[i]->isChecked() ||
            buttons[i]->isEnabled())
            return false;
    return true;
}

template<std::size_t N>
void dirtyFields(const std::array<QPointer<QLabel>, N> &fields)
{
    for (QLabel *field : fields) {
        field->setText(QStringLiteral("1.00 A"));
        auxiliary::setTextColor(field, auxiliary::labelColor());
    }
}

template<std::size_t N>
bool fieldsAtDefault(const std::array<QPointer<QLabel>, N> &fields)
{
    for (QLabel *field : fields)
        if (field->text() != QStringLiteral("--") || auxiliary::textColor(field) != auxiliary::disabledTextColor())
            return false;
    return true;
}

template<std::size_t N>
void dirtyLights(const std::array<QPointer<QLabel>, N> &images)
{
    for (QLabel *image : images)
        image->setPixmap(QPixmap::fromImage(imageForState(VELNOR_STATE_OK)));
}

template<std::size_t N>
bool lightsAtDefault(const std::array<QPointer<QLabel>, N> &images)
{
    for (QLabel *image : images)
        if (imageOf(image) != statusNoneImage())
            return false;
    return true;
}

const std::vector<ControlGroup> &controlGroups()
{
    using C = AuxiliaryController;
    static const std::vector<ControlGroup> groups = {
            {"power buttons", [](C &p) { dirtyButtons(p.powerOutletButtons); },
             [](const C &p) {
                 return buttonsAtDefault(p.powerOutletButtons, "Power outlet #%1");
             }},
            {"power currents", [](C &p) { dirtyFields(p.powerOutletCurrentFields); },
             [](const C &p) {
                 return fieldsAtDefault(p.powerOutletCurrentFields);
             }},
            {"power lights", [](C &p) { dirtyLights(p.powerOutletStateImages); },
             [](const C &p) {
                 return lightsAtDefault(p.powerOutletStateImages);
             }},
            {"dew control", [](C &p) { p.heatingAutomaticButton->setEnabled(true); },
             [](const C &p) {
                 return !p.heatingAutomaticButton->isEnabled();
             }},
            {"heater outlets",
             [](C &p) {
                 for (int i = 0; i < 4; ++i) {
                     p.heaterOutletLabels[i]->setText(QStringLiteral("dirty"));
                     auxiliary::setTextColor(p.heaterOutletLabels[i], auxiliary::labelColor());
                     p.heaterOutletFields[i]->setEnabled(true);
                 }
             },
             [](const C &p) {
                 for (int i = 0; i < 4; ++i)
                     if (p.heaterOutletLabels[i]->text() != QStringLiteral("Heater outlet #%1").arg(i + 1) ||
                         auxiliary::textColor(p.heaterOutletLabels[i]) != auxiliary::disabledTextColor() ||
                         p.heaterOutletFields[i]->isEnabled())
                         return false;
                 return true;
             }},
            {"heater currents", [](C &p) { dirtyFields(p.heaterOutletCurrentFields); },
             [](const C &p) {
                 return fieldsAtDefault(p.heaterOutletCurrentFields);
             }},
            {"heater lights", [](C &p) { dirtyLights(p.heaterOutletStateImages); },
             [](const C &p) {
                 return lightsAtDefault(p.heaterOutletStateImages);
             }},
            {"light switch", [](C &p) { p.flatboxLightButton->setEnabled(true); },
             [](const C &p) {
                 return !p.flatboxLightButton->isEnabled();
             }},
            {"light intensity", [](C &p) { p.flatboxIntensityField->setEnabled(true); },
             [](const C &p) {
                 return !p.flatboxIntensityField->isEnabled();
             }},
            {"USB buttons", [](C &p) { dirtyButtons(p.usbPortButtons); },
             [](const C &p) {
                 return buttonsAtDefault(p.usbPortButtons, "Port #%1");
             }},
            {"USB lights", [](C &p) { dirtyLights(p.usbPortStateImages); },
             [](const C &p) {
                 return lightsAtDefault(p.usbPortStateImages);
             }},
            {"GPIO buttons", [](C &p) { dirtyButtons(p.gpioOutletButtons); },
             [](const C &p) {
                 return buttonsAtDefault(p.gpioOutletButtons, "GPIO Output #%1");
             }},
            {"GPIO inputs",
             [](C &p) {
                 for (int i = 0; i < 8; ++i) {
                     p.gpioSensorLabels[i]->setText(QStringLiteral("dirty"));
                     auxiliary::setTextColor(p.gpioSensorLabels[i], auxiliary::labelColor());
                     p.gpioSensorValues[i]->setText(QStringLiteral("1"));
                     auxiliary::setTextColor(p.gpioSensorValues[i], auxiliary::labelColor());
                 }
             },
             [](const C &p) {
                 for (int i = 0; i < 8; ++i)
                     if (p.gpioSensorLabels[i]->text() != QStringLiteral("GPIO Input #%1").arg(i + 1) ||
                         auxiliary::textColor(p.gpioSensorLabels[i]) != auxiliary::disabledTextColor() ||
                         p.gpioSensorValues[i]->text() != QStringLiteral("--") ||
                         auxiliary::textColor(p.gpioSensorValues[i]) != auxiliary::disabledTextColor())
                         return false;
                 return true;
             }},
    };
    return groups;
}

// A deleted mirror resets exactly its group: the deletions of the table, and names that stand for
// no group (the bare base name, a list, a longer name) reset nothing. A deletion on a device that
// is not the agent resets nothing either.
TEST_F(AuxiliaryPanel, DeletingAMirrorResetsOnlyItsGroup)
{
    struct Case
    {
        const char *property;
        const char *group; // null: none
    };
    const Case cases[] = {
            {"AUX_2_AUX_POWER_OUTLET", "power buttons"},        {"AUX_1_AUX_POWER_OUTLET_CURRENT", "power currents"},
            {"AUX_3_AUX_POWER_OUTLET_STATE", "power lights"},   {"AUX_1_AUX_DEW_CONTROL", "dew control"},
            {"AUX_4_AUX_HEATER_OUTLET", "heater outlets"},      {"AUX_1_AUX_HEATER_OUTLET_CURRENT", "heater currents"},
            {"AUX_1_AUX_HEATER_OUTLET_STATE", "heater lights"}, {"AUX_1_AUX_LIGHT_SWITCH", "light switch"},
            {"AUX_1_AUX_LIGHT_INTENSITY", "light intensity"},   {"AUX_2_AUX_USB_PORT", "USB buttons"},
            {"AUX_2_AUX_USB_PORT_STATE", "USB lights"},         {"AUX_1_AUX_GPIO_OUTLETS", "GPIO buttons"},
            {"AUX_1_AUX_GPIO_SENSORS", "GPIO inputs"},          {"AUX_USB_PORT", nullptr},
            {"AUX_2_AUX_USB_PORT_STATE_EXTRA", nullptr},        {"FILTER_AUX_2_LIST", nullptr},
    };
    const ScriptedAgent &remote = chooseScripted();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.property);
        const QString name = QLatin1String(c.property);
        // A text property: no group shows anything of it, so the definition leaves the controls.
        ASSERT_TRUE(defineProperties(remote.device,
                                     QStringLiteral(R"({"define": {"name": "%1", "type": "text", "items": [
                                         {"name": "X", "value": ""}]}})")
                                             .arg(name),
                                     {name}));
        for (const ControlGroup &group : controlGroups())
            group.dirty(*panel);
        ASSERT_TRUE(deleteProperty(remote.device, name));
        for (const ControlGroup &group : controlGroups())
            EXPECT_EQ(group.atDefault(*panel), c.group && QLatin1String(group.name) == QLatin1String(c.group))
                    << group.name;
    }

    // The scripted agent's mirror deleted while the local agent is selected: nothing resets.
    ASSERT_TRUE(defineProperties(remote.device, QStringLiteral(R"({"define": {"name": "AUX_2_AUX_USB_PORT",
        "type": "text", "items": [{"name": "X", "value": ""}]}})"),
                                 {QStringLiteral("AUX_2_AUX_USB_PORT")}));
    ASSERT_TRUE(chooseAgent(serverTitle));
    for (const ControlGroup &group : controlGroups())
        group.dirty(*panel);
    ASSERT_TRUE(deleteProperty(remote.device, QStringLiteral("AUX_2_AUX_USB_PORT")));
    logBarrier();
    for (const ControlGroup &group : controlGroups())
        EXPECT_FALSE(group.atDefault(*panel)) << group.name;
    // The local agent's own updates put them right again.
    ASSERT_TRUE(chooseAgent(noAgentTitle));
}

// A mirror whose device re-defines it with another item set reaches the panel as a deletion and a
// definition: the group is reset and then filled from the new items.
TEST_F(AuxiliaryPanel, AMirrorRedefinedWithOtherItemsFillsItsGroupAgain)
{
    const ScriptedAgent &remote = chooseScripted();
    ASSERT_TRUE(defineProperties(remote.device, QStringLiteral(R"({"define": {"name": "AUX_1_AUX_USB_PORT",
        "type": "switch", "rule": "any", "state": "ok", "items": [
            {"name": "PORT_1", "label": "Camera", "on": true}, {"name": "PORT_2", "label": "Guider"},
            {"name": "PORT_3", "label": "Focuser", "on": true}]}})"),
                                 {QStringLiteral("AUX_1_AUX_USB_PORT")}));
    ASSERT_TRUE(waitFor([this] { return panel->usbPortButtons[2]->text() == QStringLiteral("Focuser"); }));
    ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"define": {"name": "AUX_1_AUX_USB_PORT",
        "type": "switch", "rule": "any", "state": "ok", "items": [
            {"name": "PORT_1", "label": "Mount"}, {"name": "PORT_2", "label": "Wheel", "on": true}]}})")));
    ASSERT_TRUE(waitFor([this] { return panel->usbPortButtons[0]->text() == QStringLiteral("Mount"); }));
    EXPECT_FALSE(panel->usbPortButtons[0]->isChecked());
    EXPECT_EQ(panel->usbPortButtons[1]->text(), QStringLiteral("Wheel"));
    EXPECT_TRUE(panel->usbPortButtons[1]->isChecked());
    EXPECT_TRUE(panel->usbPortButtons[1]->isEnabled());
    EXPECT_EQ(panel->usbPortButtons[2]->text(), QStringLiteral("Port #3"));
    EXPECT_FALSE(panel->usbPortButtons[2]->isChecked());
    EXPECT_FALSE(panel->usbPortButtons[2]->isEnabled());
    EXPECT_TRUE(deleteProperty(remote.device, QStringLiteral("AUX_1_AUX_USB_PORT")));
}

// --- host time -------------------------------------------------------------------------------------------------

// "HOST_TIME" of any device (here the scripted agent while the local one is selected) gets the
// host's time in its time zone, the offset as ±hhmm.
TEST_F(AuxiliaryPanel, HostTimeIsAnsweredForAnyDeviceInItsZone)
{
    const ScriptedAgent &remote = scriptedAgent();
    ASSERT_TRUE(boundTo(localAgent));
    // 2023-11-14 22:13:20 UTC
    const qint64 instant = 1700000000;
    const std::function<QDateTime()> saved = panel->clock;
    panel->clock = [] {
        return QDateTime::fromSecsSinceEpoch(instant);
    };
    struct Case
    {
        const char *tz;
        const char *text;
    };
    const Case cases[] = {
            {"UTC0", "2023-11-14T22:13:20+0000"},
            {"<+01>-1", "2023-11-14T23:13:20+0100"},
            {"<-0330>3:30", "2023-11-14T18:43:20-0330"},
            {"<+0545>-5:45", "2023-11-15T03:58:20+0545"},
    };
    const QByteArray savedZone = qgetenv("TZ");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        qputenv("TZ", c.tz);
        tzset();
        const qsizetype from = writeCount(remote.device);
        ASSERT_TRUE(script(remote.device, QStringLiteral(R"({"define": {"name": "HOST_TIME", "type": "text",
            "state": "ok", "items": [{"name": "TIME", "value": ""}]}})")));
        ASSERT_TRUE(waitFor([&remote, from] { return writeCount(remote.device) > from; }));
        EXPECT_EQ(settledWrites(remote.device, from),
                  QStringList{QStringLiteral("HOST_TIME TIME=") + QLatin1String(c.text)});
    }
    if (savedZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", savedZone);
    tzset();
    panel->clock = saved;
    EXPECT_TRUE(deleteProperty(remote.device, QStringLiteral("HOST_TIME")));
}

} // namespace
