// The auxiliary panel's agents and devices on a bus: the prefixed names, the agent list (the real
// local agent and the scripted "Auxiliary Agent" on a velnor-host), the four related-device pop-ups,
// the resets a deletion brings, a mirror re-defined with another item set, and the answer to
// "HOST_TIME".

#include "tests/agents/auxiliary/AuxiliaryPanelFixture.h"

#include "agents/auxiliary/AuxiliaryWindow.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "ui/Images.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>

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

[[maybe_unused]] bool anySelectedLogged()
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
[[maybe_unused]] void expectAgentDefaults(const AuxiliaryController &p)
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
} // namespace
