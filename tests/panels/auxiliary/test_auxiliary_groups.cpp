// The auxiliary panel's control groups against a scripted "Auxiliary Agent" on a velnor-host, which
// defines exactly the report shapes each case needs (missing items, read-only properties, two slots
// offering one base name), and against the real agent with the power box simulator: what each
// update shows, item by item with its fallbacks, and what each action sends.

#include "tests/panels/auxiliary/AuxiliaryPanelFixture.h"

#include "bus/Property.h"
#include "panels/auxiliary/AuxiliaryWindow.h"
#include "ui/Images.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTest>

#include <gtest/gtest.h>

#include <velnor.h>

using namespace auxpaneltest;

namespace {

// {"name": "OUTLET_1", "label": "Camera", "on": true}, … for the switch items given.
struct SwitchEntry
{
    const char *name;
    const char *label;
    bool on;
};

QString switchItems(std::initializer_list<SwitchEntry> items)
{
    QStringList out;
    for (const SwitchEntry &item : items)
        out << QStringLiteral(R"({"name": "%1", "label": "%2", "on": %3})")
                        .arg(QLatin1String(item.name), QLatin1String(item.label),
                             QLatin1String(item.on ? "true" : "false"));
    return out.join(QStringLiteral(", "));
}

struct NumberEntry
{
    const char *name;
    const char *label;
    const char *value; // JSON number text
};

QString numberItems(std::initializer_list<NumberEntry> items)
{
    QStringList out;
    for (const NumberEntry &item : items)
        out << QStringLiteral(R"({"name": "%1", "label": "%2", "value": %3, "min": -1000, "max": 1000})")
                        .arg(QLatin1String(item.name), QLatin1String(item.label), QLatin1String(item.value));
    return out.join(QStringLiteral(", "));
}

QString property(const QString &name, const char *type, const QString &items, const char *perm = "rw",
                 const char *rule = "any")
{
    return QStringLiteral(R"({"name": "%1", "type": "%2", "perm": "%3", "rule": "%4", "state": "ok", "items": [%5]})")
            .arg(name, QLatin1String(type), QLatin1String(perm), QLatin1String(rule), items);
}

bool sameImage(const QLabel *label, const QImage &expected)
{
    return label && QPixmap::fromImage(expected).toImage() == label->pixmap().toImage();
}

class AuxiliaryGroups : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s = &auxiliarySession();
        panel = s->panel;
        remote = scriptedAgent().device;
        // Each case starts from a device without the properties of the others.
        ASSERT_TRUE(chooseBareScriptedAgent());
        ASSERT_TRUE(defineMarker(remote));
    }

    bool define(const QString &json) { return script(remote, QStringLiteral(R"({"define": %1})").arg(json)); }
    bool update(const QString &json) { return script(remote, QStringLiteral(R"({"update": %1})").arg(json)); }

    // The writes the panel sent to the scripted agent while `act` ran.
    QStringList writesOf(const std::function<void()> &act)
    {
        const qsizetype from = writeCount(remote);
        act();
        return settledWrites(remote, from);
    }

    AuxiliarySession *s = nullptr;
    AuxiliaryController *panel = nullptr;
    QString remote;
};

// Buttons follow the items present and fall back one by one; a read-only property still leaves its
// buttons enabled. The three rows of switch buttons share the rule, each with its own titles.
TEST_F(AuxiliaryGroups, SwitchRowsFollowTheirItemsAndFallBackOneByOne)
{
    struct Row
    {
        const char *base;
        const char *itemPrefix;
        std::array<QPointer<QAbstractButton>, 8> AuxiliaryOutlets::*buttons;
        const char *fallback;
    };
    const Row rows[] = {
            {"AUX_POWER_OUTLET", "OUTLET_", &AuxiliaryOutlets::powerOutletButtons, "Power outlet #%1"},
            {"AUX_USB_PORT", "PORT_", &AuxiliaryOutlets::usbPortButtons, "Port #%1"},
            {"AUX_GPIO_OUTLETS", "OUTLET_", &AuxiliaryOutlets::gpioOutletButtons, "GPIO Output #%1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.base);
        const auto item = [&row](int n) {
            return QLatin1String(row.itemPrefix) + QString::number(n);
        };
        // Items 1 to 4 and 7 only; 2 and 7 on.
        QStringList items;
        for (int n : {1, 2, 3, 4, 7})
            items << QStringLiteral(R"({"name": "%1", "label": "Load %2", "on": %3})")
                             .arg(item(n))
                             .arg(n)
                             .arg(QLatin1String(n == 2 || n == 7 ? "true" : "false"));
        const QString name = QStringLiteral("AUX_2_") + QLatin1String(row.base);
        for (const char *perm : {"rw", "ro"}) {
            SCOPED_TRACE(perm);
            ASSERT_TRUE(define(property(name, "switch", items.join(QStringLiteral(", ")), perm)));
            const auto &buttons = panel->*row.buttons;
            for (int n = 1; n <= 8; ++n) {
                SCOPED_TRACE(n);
                QAbstractButton *button = buttons[n - 1];
                ASSERT_TRUE(button);
                const bool present = n <= 4 || n == 7;
                EXPECT_EQ(button->text(),
                          present ? QStringLiteral("Load %1").arg(n) : QString::fromLatin1(row.fallback).arg(n));
                EXPECT_EQ(button->isChecked(), n == 2 || n == 7);
                EXPECT_EQ(button->isEnabled(), present);
            }
        }
        // A property named exactly as the base, without slot, is none of the panel's.
        ASSERT_TRUE(define(property(QLatin1String(row.base), "switch",
                                    switchItems({{"OUTLET_1", "Bare", true}, {"PORT_1", "Bare", true}}))));
        EXPECT_EQ((panel->*row.buttons)[0]->text(), QStringLiteral("Load 1"));
    }
}

// Currents of both outlet rows: two decimals and " A" in the label colour, "--" in the disabled
// colour where the item is missing (or is not a number).
TEST_F(AuxiliaryGroups, CurrentsShowTwoDecimalsOrDashes)
{
    struct Row
    {
        const char *name;
        std::size_t count;
        QLabel *(*field)(AuxiliaryController *, std::size_t);
    };
    const Row rows[] = {
            {"AUX_1_AUX_POWER_OUTLET_CURRENT", 8,
             [](AuxiliaryController *p, std::size_t i) -> QLabel * {
                 return p->powerOutletCurrentFields[i];
             }},
            {"AUX_4_AUX_HEATER_OUTLET_CURRENT", 4,
             [](AuxiliaryController *p, std::size_t i) -> QLabel * {
                 return p->heaterOutletCurrentFields[i];
             }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(define(property(
                QLatin1String(row.name), "number",
                numberItems({{"OUTLET_1", "One", "0.5"}, {"OUTLET_2", "Two", "12"}, {"OUTLET_4", "Four", "0.004"}}),
                "ro")));
        const QStringList expected = {QStringLiteral("0.50 A"), QStringLiteral("12.00 A"), QStringLiteral("--"),
                                      QStringLiteral("0.00 A"), QStringLiteral("--"),      QStringLiteral("--"),
                                      QStringLiteral("--"),     QStringLiteral("--")};
        for (std::size_t i = 0; i < row.count; ++i) {
            SCOPED_TRACE(i + 1);
            QLabel *field = row.field(panel, i);
            ASSERT_TRUE(field);
            EXPECT_EQ(field->text(), expected[qsizetype(i)]);
            EXPECT_EQ(auxiliary::textColor(field), expected[qsizetype(i)] == QLatin1String("--")
                                                           ? auxiliary::disabledTextColor()
                                                           : auxiliary::labelColor());
        }
    }
}

// State lights of the three light rows: the picture of each light's state, the neutral one where
// the item is missing or not a light.
TEST_F(AuxiliaryGroups, StateLightsShowEachLightsState)
{
    struct Row
    {
        const char *name;
        const char *itemPrefix;
        std::size_t count;
        QLabel *(*image)(AuxiliaryController *, std::size_t);
    };
    const Row rows[] = {
            {"AUX_3_AUX_POWER_OUTLET_STATE", "OUTLET_", 8,
             [](AuxiliaryController *p, std::size_t i) -> QLabel * {
                 return p->powerOutletStateImages[i];
             }},
            {"AUX_1_AUX_HEATER_OUTLET_STATE", "OUTLET_", 4,
             [](AuxiliaryController *p, std::size_t i) -> QLabel * {
                 return p->heaterOutletStateImages[i];
             }},
            {"AUX_2_AUX_USB_PORT_STATE", "PORT_", 8,
             [](AuxiliaryController *p, std::size_t i) -> QLabel * {
                 return p->usbPortStateImages[i];
             }},
    };
    const char *words[] = {"ok", "busy", "alert"};
    const int states[] = {VELNOR_STATE_OK, VELNOR_STATE_BUSY, VELNOR_STATE_ALERT};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QStringList items;
        for (int n = 1; n <= 3; ++n)
            items << QStringLiteral(R"({"name": "%1%2", "label": "L", "light": "%3"})")
                             .arg(QLatin1String(row.itemPrefix))
                             .arg(n)
                             .arg(QLatin1String(words[n - 1]));
        ASSERT_TRUE(define(property(QLatin1String(row.name), "light", items.join(QStringLiteral(", ")), "ro")));
        for (std::size_t i = 0; i < row.count; ++i) {
            SCOPED_TRACE(i + 1);
            EXPECT_TRUE(sameImage(row.image(panel, i), i < 3 ? imageForState(states[i]) : statusNoneImage()));
        }
        // A light going back to idle shows the idle picture again.
        ASSERT_TRUE(update(QStringLiteral(R"({"name": "%1", "items": [{"name": "%2", "light": "idle"}]})")
                                   .arg(QLatin1String(row.name), QLatin1String(row.itemPrefix) + QLatin1Char('1'))));
        EXPECT_TRUE(sameImage(row.image(panel, 0), imageForState(VELNOR_STATE_IDLE)));
    }
}

// Dew control decides whether the heater fields are editable, the heater property whether they are
// enabled; neither undoes the other.
TEST_F(AuxiliaryGroups, DewControlAndHeaterPropertyKeepEditableAndEnabledApart)
{
    const QString dew = QStringLiteral("AUX_1_AUX_DEW_CONTROL");
    const QString heater = QStringLiteral("AUX_1_AUX_HEATER_OUTLET");
    ASSERT_TRUE(define(property(
            dew, "switch", switchItems({{"AUTOMATIC", "Automatic", true}, {"MANUAL", "Manual", false}}), "rw", "one")));
    EXPECT_TRUE(panel->heatingAutomaticButton->isEnabled());
    EXPECT_TRUE(panel->heatingAutomaticButton->isChecked());
    ASSERT_TRUE(define(
            property(heater, "number", numberItems({{"OUTLET_1", "Main", "40"}, {"OUTLET_2", "Guide", "2.5"}}))));
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i + 1);
        QLineEdit *field = panel->heaterOutletFields[i];
        EXPECT_TRUE(field->isReadOnly());
        EXPECT_EQ(field->isEnabled(), i < 2);
    }
    EXPECT_EQ(panel->heaterOutletFields[0]->text(), QStringLiteral("40"));
    EXPECT_EQ(panel->heaterOutletFields[1]->text(), QStringLiteral("2.5"));
    EXPECT_EQ(panel->heaterOutletLabels[1]->text(), QStringLiteral("Guide"));
    EXPECT_EQ(auxiliary::textColor(panel->heaterOutletLabels[1]), auxiliary::labelColor());
    EXPECT_EQ(panel->heaterOutletLabels[2]->text(), QStringLiteral("Heater outlet #3 [%]"));
    EXPECT_EQ(auxiliary::textColor(panel->heaterOutletLabels[2]), auxiliary::disabledTextColor());

    // Manual, or no "AUTOMATIC" item at all: editable; the enabled states stay as they were.
    struct Case
    {
        const char *items;
        bool checked;
    };
    const Case cases[] = {
            {R"({"name": "AUTOMATIC", "on": false}, {"name": "MANUAL", "on": true})", false},
            {R"({"name": "AUTOMATIC", "on": true}, {"name": "MANUAL", "on": false})", true},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(update(QStringLiteral(R"({"name": "%1", "items": [%2]})").arg(dew, QLatin1String(c.items))));
        EXPECT_EQ(panel->heatingAutomaticButton->isChecked(), c.checked);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(panel->heaterOutletFields[i]->isReadOnly(), c.checked);
            EXPECT_EQ(panel->heaterOutletFields[i]->isEnabled(), i < 2);
        }
    }
    ASSERT_TRUE(define(property(dew, "switch", switchItems({{"MANUAL", "Manual", false}}), "rw", "one")));
    EXPECT_FALSE(panel->heatingAutomaticButton->isChecked());
    EXPECT_FALSE(panel->heaterOutletFields[0]->isReadOnly());

    // A later enabling heater update leaves automatic control's fields not editable.
    ASSERT_TRUE(define(property(
            dew, "switch", switchItems({{"AUTOMATIC", "Automatic", true}, {"MANUAL", "Manual", false}}), "rw", "one")));
    ASSERT_TRUE(update(QStringLiteral(R"({"name": "%1", "items": [{"name": "OUTLET_1", "value": 55}]})").arg(heater)));
    EXPECT_TRUE(panel->heaterOutletFields[0]->isEnabled());
    EXPECT_TRUE(panel->heaterOutletFields[0]->isReadOnly());
    EXPECT_EQ(panel->heaterOutletFields[0]->text(), QStringLiteral("55"));

    // A read-only heater property disables the fields (its values still show).
    ASSERT_TRUE(define(property(heater, "number", numberItems({{"OUTLET_1", "Main", "12"}}), "ro")));
    EXPECT_FALSE(panel->heaterOutletFields[0]->isEnabled());
    EXPECT_EQ(panel->heaterOutletFields[0]->text(), QStringLiteral("12"));
}

// The light switch decides whether the intensity can be typed: only "ON" is read.
TEST_F(AuxiliaryGroups, LightSwitchLocksTheIntensityWhileOn)
{
    const QString light = QStringLiteral("AUX_1_AUX_LIGHT_SWITCH");
    ASSERT_TRUE(
            define(property(light, "switch", switchItems({{"ON", "On", true}, {"OFF", "Off", false}}), "rw", "one")));
    EXPECT_TRUE(panel->flatboxLightButton->isEnabled());
    EXPECT_TRUE(panel->flatboxLightButton->isChecked());
    EXPECT_TRUE(panel->flatboxIntensityField->isReadOnly());
    // "OFF" does not count: both off, or both on, is what "ON" says.
    ASSERT_TRUE(update(QStringLiteral(R"({"name": "%1", "items": [{"name": "ON", "on": false}]})").arg(light)));
    EXPECT_FALSE(panel->flatboxLightButton->isChecked());
    EXPECT_FALSE(panel->flatboxIntensityField->isReadOnly());
    ASSERT_TRUE(update(
            QStringLiteral(R"({"name": "%1", "items": [{"name": "ON", "on": true}, {"name": "OFF", "on": true}]})")
                    .arg(light)));
    EXPECT_TRUE(panel->flatboxIntensityField->isReadOnly());
    ASSERT_TRUE(define(property(light, "switch", switchItems({{"OFF", "Off", false}}), "rw", "one")));
    EXPECT_FALSE(panel->flatboxLightButton->isChecked());
    EXPECT_FALSE(panel->flatboxIntensityField->isReadOnly());

    const QString intensity = QStringLiteral("AUX_1_AUX_LIGHT_INTENSITY");
    ASSERT_TRUE(define(property(intensity, "number", numberItems({{"LIGHT_INTENSITY", "Intensity", "128"}}))));
    EXPECT_EQ(panel->flatboxIntensityField->text(), QStringLiteral("128"));
    // Deleted, the field is disabled; the light box back, it can be typed into again.
    ASSERT_TRUE(deleteProperty(remote, intensity));
    EXPECT_FALSE(panel->flatboxIntensityField->isEnabled());
    ASSERT_TRUE(define(property(intensity, "number", numberItems({{"LIGHT_INTENSITY", "Intensity", "128"}}))));
    EXPECT_TRUE(panel->flatboxIntensityField->isEnabled());
    // Without the item the field keeps what it shows.
    ASSERT_TRUE(define(property(intensity, "number", numberItems({{"OTHER", "Other", "7"}}))));
    EXPECT_EQ(panel->flatboxIntensityField->text(), QStringLiteral("128"));
}

// GPIO inputs: a present item shows its label and value in the label colour; a missing one reads
// its default texts and keeps the colours it had.
TEST_F(AuxiliaryGroups, GpioInputsFallBackToTheirDefaults)
{
    // Slot 1 shows inputs 1 and 2 first; slot 2, chosen in the group's chooser, lacks input 1.
    ASSERT_TRUE(define(property(
            QStringLiteral("AUX_1_AUX_GPIO_SENSORS"), "number",
            numberItems({{"GPIO_SENSOR_NAME_1", "Roof closed", "1"}, {"GPIO_SENSOR_NAME_2", "Rain", "0"}}), "ro")));
    EXPECT_EQ(panel->gpioSensorLabels[0]->text(), QStringLiteral("Roof closed"));
    EXPECT_EQ(panel->gpioSensorValues[0]->text(), QStringLiteral("1"));
    EXPECT_EQ(auxiliary::textColor(panel->gpioSensorLabels[2]), auxiliary::disabledTextColor());
    ASSERT_TRUE(define(property(QStringLiteral("AUX_2_AUX_GPIO_SENSORS"), "number",
                                numberItems({{"GPIO_SENSOR_NAME_2", "Door", "517"}}), "ro")));
    // Slot 2's definition leaves the inputs on slot 1's device; the chooser now offers both.
    EXPECT_EQ(panel->gpioSensorLabels[0]->text(), QStringLiteral("Roof closed"));
    QComboBox *chooser = panel->familyPopUps[std::size_t(AuxiliaryController::Family::Gpio)];
    ASSERT_FALSE(chooser->isHidden());
    ASSERT_EQ(chooser->count(), 2);
    chooser->setFocus();
    QTest::keyClick(chooser, Qt::Key_Down);
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i + 1);
        if (i == 1) {
            EXPECT_EQ(panel->gpioSensorLabels[i]->text(), QStringLiteral("Door"));
            EXPECT_EQ(panel->gpioSensorValues[i]->text(), QStringLiteral("517"));
        } else {
            EXPECT_EQ(panel->gpioSensorLabels[i]->text(), QStringLiteral("GPIO Input #%1").arg(i + 1));
            EXPECT_EQ(panel->gpioSensorValues[i]->text(), QStringLiteral("--"));
        }
    }
    // The change of device reset the inputs: only input 2 has the label colour of a reading.
    EXPECT_EQ(auxiliary::textColor(panel->gpioSensorLabels[1]), auxiliary::labelColor());
    EXPECT_EQ(auxiliary::textColor(panel->gpioSensorValues[1]), auxiliary::labelColor());
    EXPECT_EQ(auxiliary::textColor(panel->gpioSensorLabels[0]), auxiliary::disabledTextColor());
    EXPECT_EQ(auxiliary::textColor(panel->gpioSensorLabels[2]), auxiliary::disabledTextColor());
    EXPECT_EQ(auxiliary::textColor(panel->gpioSensorValues[7]), auxiliary::disabledTextColor());
}

// What the switch buttons send: their item with the button's new state, to the lowest slot that
// offers the base name, and nothing from a sender that is not one of the row.
TEST_F(AuxiliaryGroups, ButtonsSendToTheLowestSlot)
{
    const QString eight = switchItems(
            {{"OUTLET_1", "1", false}, {"OUTLET_2", "2", false}, {"PORT_1", "P1", false}, {"PORT_2", "P2", true}});
    // Slots 1 and 3 offer power; only slot 2 offers USB ports, and GPIO is in slot 4.
    ASSERT_TRUE(define(property(QStringLiteral("AUX_3_AUX_POWER_OUTLET"), "switch", eight)));
    ASSERT_TRUE(define(property(QStringLiteral("AUX_1_AUX_POWER_OUTLET"), "switch", eight)));
    ASSERT_TRUE(define(property(QStringLiteral("AUX_2_AUX_USB_PORT"), "switch", eight)));
    ASSERT_TRUE(define(property(QStringLiteral("AUX_4_AUX_GPIO_OUTLETS"), "switch", eight)));
    ASSERT_TRUE(script(remote, QStringLiteral(R"({"echo": false})")));

    struct Case
    {
        const char *what;
        std::function<void()> act;
        QStringList expected;
    };
    const Case cases[] = {
            {"power button 2 on",
             [this] { panel->powerOutletButtons[1]->click(); },
             {QStringLiteral("AUX_1_AUX_POWER_OUTLET OUTLET_2=On")}},
            {"USB port 2 off",
             [this] { panel->usbPortButtons[1]->click(); },
             {QStringLiteral("AUX_2_AUX_USB_PORT PORT_2=Off")}},
            {"GPIO output 1 on",
             [this] { panel->gpioOutletButtons[0]->click(); },
             {QStringLiteral("AUX_4_AUX_GPIO_OUTLETS OUTLET_1=On")}},
            {"a sender of another row", [this] { panel->powerOutletAction(panel->usbPortButtons[0]); }, {}},
            {"no sender", [this] { panel->gpioOutletAction(nullptr); }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(writesOf(c.act), c.expected);
    }
    ASSERT_TRUE(script(remote, QStringLiteral(R"({"echo": true})")));
}

// The heater fields, the dew button and the flat box: the item of the control and its number or
// state; a text that is not a number sends nothing.
TEST_F(AuxiliaryGroups, FieldsAndSingleButtonsSendTheirItems)
{
    ASSERT_TRUE(define(property(QStringLiteral("AUX_2_AUX_HEATER_OUTLET"), "number",
                                numberItems({{"OUTLET_1", "A", "0"},
                                             {"OUTLET_2", "B", "0"},
                                             {"OUTLET_3", "C", "0"},
                                             {"OUTLET_4", "D", "0"}}))));
    ASSERT_TRUE(define(property(QStringLiteral("AUX_2_AUX_DEW_CONTROL"), "switch",
                                switchItems({{"AUTOMATIC", "Auto", false}, {"MANUAL", "Manual", true}}), "rw", "one")));
    ASSERT_TRUE(define(property(QStringLiteral("AUX_3_AUX_LIGHT_SWITCH"), "switch",
                                switchItems({{"ON", "On", false}, {"OFF", "Off", true}}), "rw", "one")));
    ASSERT_TRUE(define(property(QStringLiteral("AUX_3_AUX_LIGHT_INTENSITY"), "number",
                                numberItems({{"LIGHT_INTENSITY", "Intensity", "10"}}))));
    ASSERT_TRUE(script(remote, QStringLiteral(R"({"echo": false})")));

    const auto typeInto = [](QLineEdit *field, const char *text) {
        field->setText(QLatin1String(text));
        emit field->editingFinished();
    };
    struct Case
    {
        const char *what;
        std::function<void()> act;
        QStringList expected;
    };
    const Case cases[] = {
            {"heater 3 typed",
             [&] { typeInto(panel->heaterOutletFields[2], "42.5"); },
             {QStringLiteral("AUX_2_AUX_HEATER_OUTLET OUTLET_3=42.5")}},
            {"heater typed with letters", [&] { typeInto(panel->heaterOutletFields[0], "warm"); }, {}},
            {"heater action from the intensity field",
             [&] { panel->heaterOutletAction(panel->flatboxIntensityField); },
             {}},
            {"dew button on",
             [&] { panel->heatingAutomaticButton->click(); },
             {QStringLiteral("AUX_2_AUX_DEW_CONTROL AUTOMATIC=On")}},
            {"light pressed to on",
             [&] { panel->flatboxLightButton->click(); },
             {QStringLiteral("AUX_3_AUX_LIGHT_SWITCH ON=On")}},
            {"light pressed to off",
             [&] { panel->flatboxLightButton->click(); },
             {QStringLiteral("AUX_3_AUX_LIGHT_SWITCH OFF=On")}},
            {"intensity typed",
             [&] { typeInto(panel->flatboxIntensityField, "200"); },
             {QStringLiteral("AUX_3_AUX_LIGHT_INTENSITY LIGHT_INTENSITY=200")}},
            {"intensity action from a heater field",
             [&] { panel->flatboxIntensityAction(panel->heaterOutletFields[0]); },
             {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(writesOf(c.act), c.expected);
    }
    ASSERT_TRUE(script(remote, QStringLiteral(R"({"echo": true})")));
}

// Without the base name in any slot, or without an agent, every action sends nothing.
TEST_F(AuxiliaryGroups, NothingIsSentWithoutATarget)
{
    // A property of another device with the prefixed name is no target either.
    const auto act = [this] {
        panel->powerOutletAction(panel->powerOutletButtons[0]);
        panel->heatingAutomaticAction();
        panel->heaterOutletAction(panel->heaterOutletFields[0]);
        panel->flatboxLightAction();
        panel->flatboxIntensityAction(panel->flatboxIntensityField);
        panel->usbPortAction(panel->usbPortButtons[0]);
        panel->gpioOutletAction(panel->gpioOutletButtons[0]);
    };
    panel->heaterOutletFields[0]->setText(QStringLiteral("5"));
    panel->flatboxIntensityField->setText(QStringLiteral("5"));
    EXPECT_EQ(writesOf(act), QStringList());
    ASSERT_TRUE(define(
            property(QStringLiteral("AUX_1_AUX_POWER_OUTLET"), "switch", switchItems({{"OUTLET_1", "1", false}}))));
    ASSERT_TRUE(chooseAgent(noAgentTitle));
    EXPECT_EQ(writesOf(act), QStringList());
}

// Updates of a device that is not the selected agent change nothing, though the names match: here
// the real local agent's mirror of the power box while the scripted agent is selected.
TEST_F(AuxiliaryGroups, PropertiesOfOtherDevicesAreIgnored)
{
    ASSERT_TRUE(chooseAgent(serverTitle));
    ASSERT_TRUE(chooseDevice(1, powerBox));
    ASSERT_TRUE(waitForProperty(localAgent, QStringLiteral("AUX_1_AUX_POWER_OUTLET")));
    ASSERT_TRUE(chooseAgent(scriptedAgent().title));
    ASSERT_TRUE(define(property(QStringLiteral("AUX_1_AUX_POWER_OUTLET"), "switch",
                                switchItems({{"OUTLET_1", "Scripted", false}}))));
    const QString mirror = QStringLiteral("AUX_1_AUX_POWER_OUTLET");
    const bool wasOn = switchOn(localAgent, mirror, QStringLiteral("OUTLET_1"));
    s->bus->changeSwitchByName(localAgent, mirror, QStringLiteral("OUTLET_1"), !wasOn);
    ASSERT_TRUE(waitFor([&] { return switchOn(localAgent, mirror, QStringLiteral("OUTLET_1")) != wasOn; }));
    EXPECT_EQ(panel->powerOutletButtons[0]->text(), QStringLiteral("Scripted"));
    EXPECT_FALSE(panel->powerOutletButtons[0]->isChecked());
    EXPECT_FALSE(panel->powerOutletButtons[1]->isEnabled());
}

// With the real agent and the power box: an outlet switched by its button reaches the device, and
// the current the device then reports shows in the panel.
TEST_F(AuxiliaryGroups, OutletButtonSwitchesThePowerBox)
{
    ASSERT_TRUE(chooseAgent(serverTitle));
    ASSERT_TRUE(chooseDevice(1, powerBox));
    QAbstractButton *button = panel->powerOutletButtons[0];
    ASSERT_TRUE(waitFor([button] { return button->isEnabled() && button->text() == QLatin1String("Camera"); }));
    if (button->isChecked()) {
        button->click();
        ASSERT_TRUE(waitFor(
                [] { return !switchOn(powerBox, QStringLiteral("AUX_POWER_OUTLET"), QStringLiteral("OUTLET_1")); }));
    }
    ASSERT_TRUE(waitFor([button] { return !button->isChecked(); }));
    button->click();
    EXPECT_TRUE(
            waitFor([] { return switchOn(powerBox, QStringLiteral("AUX_POWER_OUTLET"), QStringLiteral("OUTLET_1")); }));
    EXPECT_TRUE(waitFor([button] { return button->isChecked(); }));
    // The camera draws about 2.5 A once on.
    QLabel *current = panel->powerOutletCurrentFields[0];
    EXPECT_TRUE(waitFor([current] {
        const QString text = current->text();
        return text.endsWith(QLatin1String(" A")) && text.chopped(2).toDouble() > 1.0;
    })) << current->text().toStdString();
    EXPECT_EQ(auxiliary::textColor(current), auxiliary::labelColor());
}

} // namespace
