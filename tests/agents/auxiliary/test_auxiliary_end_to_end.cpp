// The auxiliary panel driving the six simulators through the real agent: the devices chosen in the
// panel's four pop-ups (and chosen again, so all six take a slot over the test), and what the
// panel's own controls make of them.

#include "tests/agents/auxiliary/AuxiliaryPanelFixture.h"

#include "bus/Property.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>

#include <velnor.h>

#include <cmath>

#include <gtest/gtest.h>

using namespace auxpaneltest;

namespace {

// The number a panel text starts with ("2.51 A" → 2.51), or NaN.
double leadingNumber(const QString &text)
{
    bool ok = false;
    const double value = text.section(QLatin1Char(' '), 0, 0).toDouble(&ok);
    if (ok)
        return value;
    const double local = QLocale().toDouble(text.section(QLatin1Char(' '), 0, 0), &ok);
    return ok ? local : std::nan("");
}

class AuxiliaryEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s = &auxiliarySession();
        panel = s->panel;
        ASSERT_TRUE(boundTo(localAgent));
    }

    AuxiliarySession *s = nullptr;
    AuxiliaryController *panel = nullptr;
};

TEST_F(AuxiliaryEndToEnd, TheSixSimulatorsAreDrivenFromThePanel)
{
    // The power box, light box, GPIO board and weather station in the four slots.
    ASSERT_TRUE(chooseDevice(1, powerBox));
    ASSERT_TRUE(chooseDevice(2, lightBox));
    ASSERT_TRUE(chooseDevice(3, gpioBoard));
    ASSERT_TRUE(chooseDevice(4, weatherStation));
    for (int slot = 1; slot <= 4; ++slot)
        EXPECT_EQ(panel->auxiliaryPopUps[slot - 1]->currentText(),
                  (QStringList{powerBox, lightBox, gpioBoard, weatherStation}[slot - 1]));

    // Outlet 1 switched on: its current shows, about the camera's 2.5 A; off again, it drops.
    QAbstractButton *outlet = panel->powerOutletButtons[0];
    ASSERT_TRUE(waitFor([outlet] { return outlet->isEnabled() && outlet->text() == QStringLiteral("Camera"); }));
    if (outlet->isChecked()) {
        outlet->click();
        ASSERT_TRUE(waitFor([] {
            return !switchOn(localAgent, QStringLiteral("AUX_1_AUX_POWER_OUTLET"), QStringLiteral("OUTLET_1"));
        }));
    }
    outlet->click();
    ASSERT_TRUE(waitFor(
            [] { return switchOn(localAgent, QStringLiteral("AUX_1_AUX_POWER_OUTLET"), QStringLiteral("OUTLET_1")); }));
    QLabel *current = panel->powerOutletCurrentFields[0];
    EXPECT_TRUE(waitFor([current] { return leadingNumber(current->text()) > 2.0; })) << current->text().toStdString();
    EXPECT_TRUE(current->text().endsWith(QLatin1String(" A")));
    EXPECT_TRUE(outlet->isChecked());
    outlet->click();
    EXPECT_TRUE(waitFor([current] { return leadingNumber(current->text()) < 0.5; })) << current->text().toStdString();

    // The light box on: the intensity can no longer be typed; off again, it can.
    QAbstractButton *light = panel->flatboxLightButton;
    ASSERT_TRUE(waitFor([light] { return light->isEnabled(); }));
    ASSERT_FALSE(light->isChecked());
    EXPECT_FALSE(panel->flatboxIntensityField->isReadOnly());
    light->click();
    EXPECT_TRUE(waitFor([this] { return panel->flatboxIntensityField->isReadOnly(); }));
    EXPECT_TRUE(waitFor([] {
        return switchOn(localAgent, QStringLiteral("AUX_2_AUX_LIGHT_SWITCH"), QStringLiteral("ON")) &&
               property(localAgent, QStringLiteral("AUX_2_AUX_LIGHT_SWITCH"))->state() == VELNOR_STATE_OK;
    }));
    EXPECT_TRUE(light->isChecked());
    light->click();
    EXPECT_TRUE(waitFor([this] { return !panel->flatboxIntensityField->isReadOnly(); }));

    // GPIO output 1 on lights input 1, which is wired to it.
    QAbstractButton *output = panel->gpioOutletButtons[0];
    ASSERT_TRUE(waitFor([output] { return output->isEnabled(); }));
    EXPECT_EQ(panel->gpioSensorLabels[0]->text(), QStringLiteral("Roof closed"));
    ASSERT_FALSE(output->isChecked());
    output->click();
    EXPECT_TRUE(waitFor([this] { return leadingNumber(panel->gpioSensorValues[0]->text()) == 1; }))
            << panel->gpioSensorValues[0]->text().toStdString();
    output->click();
    EXPECT_TRUE(waitFor([this] { return leadingNumber(panel->gpioSensorValues[0]->text()) == 0; }));

    // The weather table fills from the station, and the summary with it.
    EXPECT_TRUE(waitFor([this] { return panel->weatherLabel.size() >= 10; })) << panel->weatherLabel.size();
    EXPECT_EQ(panel->weatherLabel.size(), panel->weatherValue.size());
    EXPECT_TRUE(panel->humidity && panel->temperature);
    EXPECT_NE(panel->weatherStateField->text(), QStringLiteral("-- % / -- °C"));

    // The dew heater and the USB hub take slots 1 and 2 over: the power box's and the light box's
    // mirrors go (and their controls with them), the new devices' controls fill.
    ASSERT_TRUE(chooseDevice(1, dewHeater));
    ASSERT_TRUE(chooseDevice(2, usbHub));
    EXPECT_TRUE(waitFor([this] { return panel->heaterOutletLabels[0]->text() == QStringLiteral("Main"); }));
    EXPECT_TRUE(waitFor([this] { return !panel->powerOutletButtons[0]->isEnabled(); }));
    EXPECT_EQ(panel->powerOutletButtons[0]->text(), QStringLiteral("Power outlet #1"));
    EXPECT_TRUE(waitFor([this] { return !panel->flatboxLightButton->isEnabled(); }));
    EXPECT_TRUE(panel->heatingAutomaticButton->isEnabled());
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(waitFor([this, i] { return panel->usbPortButtons[i]->isEnabled(); })) << "port " << i + 1;
    EXPECT_FALSE(panel->usbPortButtons[7]->isEnabled()) << "the hub has seven ports";
    // Both the dew heater and the weather station report weather: rows of both, slot 1's first.
    EXPECT_TRUE(waitFor([this] { return panel->weatherLabel.size() >= 13; })) << panel->weatherLabel.size();

    // A USB port switched on reaches the hub.
    QAbstractButton *port = panel->usbPortButtons[0];
    const bool wasOn = port->isChecked();
    port->click();
    EXPECT_TRUE(waitFor(
            [wasOn] { return switchOn(usbHub, QStringLiteral("AUX_USB_PORT"), QStringLiteral("PORT_1")) != wasOn; }));
    EXPECT_TRUE(releaseDevices());
}

} // namespace
