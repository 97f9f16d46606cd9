// The auxiliary panel driving the six simulators through the real agent: the devices chosen in the
// panel's four pop-ups (and chosen again, so all six take a slot over the test), and what the
// panel's own controls make of them.

#include "tests/panels/auxiliary/AuxiliaryPanelFixture.h"

#include "bus/Property.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QTabWidget>
#include <QTest>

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

// The power box (two dew outlets) in slot 1 and the dew heater in slot 2 both offer heaters: the
// heater rows stand for one of them at a time, their chooser says which, and a power typed into a
// row reaches the device the row shows, also after another group's update. Readings say whose
// they are.
TEST_F(AuxiliaryEndToEnd, EachGroupDrivesTheDeviceItShows)
{
    ASSERT_TRUE(chooseDevice(1, powerBox));
    ASSERT_TRUE(chooseDevice(2, dewHeater));
    ASSERT_TRUE(chooseDevice(3, weatherStation));
    const auto outletLabel = [](const QString &device, const char *item) {
        const std::shared_ptr<Property> heaters = property(device, QStringLiteral("AUX_HEATER_OUTLET"));
        const auto outlet = heaters ? heaters->item<NumberItem>(QLatin1String(item)) : nullptr;
        return outlet ? outlet->description() : QString();
    };
    ASSERT_TRUE(waitFor([&] { return !outletLabel(powerBox, "OUTLET_1").isEmpty(); }));
    ASSERT_TRUE(waitFor([&] { return !outletLabel(dewHeater, "OUTLET_1").isEmpty(); }));
    const QString powerBoxOutlet = outletLabel(powerBox, "OUTLET_1");
    const QString dewHeaterOutlet = outletLabel(dewHeater, "OUTLET_1");
    ASSERT_NE(powerBoxOutlet, dewHeaterOutlet);

    QComboBox *heaters = panel->familyPopUps[std::size_t(AuxiliaryController::Family::Heater)];
    QLabel *row = panel->heaterOutletLabels[0];
    QLineEdit *field = panel->heaterOutletFields[0];
    ASSERT_TRUE(waitFor([&] { return !heaters->isHidden() && heaters->count() == 2; }));
    EXPECT_EQ(heaters->currentText(), powerBox);
    EXPECT_EQ(heaters->itemText(1), dewHeater);
    EXPECT_TRUE(panel->familyPopUps[std::size_t(AuxiliaryController::Family::Power)]->isHidden())
            << "only the power box has power outlets";
    EXPECT_TRUE(waitFor([&] { return row->text() == powerBoxOutlet; })) << row->text().toStdString();

    // An outlet switched: the heater rows stay the power box's.
    const bool outletWasOn = panel->powerOutletButtons[0]->isChecked();
    panel->powerOutletButtons[0]->click();
    ASSERT_TRUE(waitFor([&] {
        return switchOn(localAgent, QStringLiteral("AUX_1_AUX_POWER_OUTLET"), QStringLiteral("OUTLET_1")) !=
               outletWasOn;
    }));
    logBarrier();
    EXPECT_EQ(row->text(), powerBoxOutlet);

    // A power typed into the first row, as a person types it.
    const auto typePower = [this, field](const QString &power) {
        if (panel->heatingAutomaticButton->isChecked())
            panel->heatingAutomaticButton->click();
        if (!waitFor([field] { return field->isEnabled() && !field->isReadOnly(); }))
            return false;
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, power);
        QTest::keyClick(field, Qt::Key_Return);
        return true;
    };
    const double dewHeaterBefore = number(dewHeater, QStringLiteral("AUX_HEATER_OUTLET"), QStringLiteral("OUTLET_1"));
    ASSERT_TRUE(typePower(QStringLiteral("50")));
    EXPECT_TRUE(waitFor(
            [] { return number(powerBox, QStringLiteral("AUX_HEATER_OUTLET"), QStringLiteral("OUTLET_1")) == 50; }));
    EXPECT_EQ(number(dewHeater, QStringLiteral("AUX_HEATER_OUTLET"), QStringLiteral("OUTLET_1")), dewHeaterBefore);

    // The dew heater chosen in the heaters' chooser: its channels, and the power goes to it.
    heaters->setFocus();
    QTest::keyClick(heaters, Qt::Key_Down);
    EXPECT_EQ(heaters->currentText(), dewHeater);
    EXPECT_TRUE(waitFor([&] { return row->text() == dewHeaterOutlet; })) << row->text().toStdString();
    ASSERT_TRUE(typePower(QStringLiteral("30")));
    EXPECT_TRUE(waitFor(
            [] { return number(dewHeater, QStringLiteral("AUX_HEATER_OUTLET"), QStringLiteral("OUTLET_1")) == 30; }));
    EXPECT_EQ(number(powerBox, QStringLiteral("AUX_HEATER_OUTLET"), QStringLiteral("OUTLET_1")), 50);

    // Both the station and the dew heater report weather: each one's rows follow its name.
    EXPECT_TRUE(waitFor([this] {
        const qsizetype station = panel->weatherLabel.indexOf(weatherStation);
        const qsizetype heater = panel->weatherLabel.indexOf(dewHeater);
        return heater >= 0 && station > heater + 1 && panel->weatherValue[heater].isEmpty() &&
               panel->weatherLabel.size() > station + 3;
    })) << panel->weatherLabel.join(QLatin1String(", ")).toStdString();

    QWidget *window = panel->panel;
    window->resize(window->sizeHint().expandedTo(QSize(560, 520)));
    window->grab().save(testsupport::artifactFolder() + QStringLiteral("/auxiliary-heaters-of-the-dew-heater.png"));
    if (auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("groupTabs"))) {
        tabs->setCurrentIndex(tabs->count() - 1);
        window->grab().save(testsupport::artifactFolder() + QStringLiteral("/auxiliary-weather-by-device.png"));
        tabs->setCurrentIndex(0);
    }
    EXPECT_TRUE(releaseDevices());
}

} // namespace
