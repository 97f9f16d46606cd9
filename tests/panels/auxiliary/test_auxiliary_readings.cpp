// The auxiliary panel's weather and information tables and its weather summary: the reading and
// summary texts as pure functions, then the tables rebuilt from the scripted "Auxiliary Agent" on a
// velnor-host (two slots, deletions, readings that are not numbers) and from the real agent with the
// weather station simulator.

#include "tests/panels/auxiliary/AuxiliaryPanelFixture.h"

#include "bus/Settings.h"
#include "panels/auxiliary/AuxiliaryReadings.h"

#include <QAbstractItemModel>
#include <QLabel>
#include <QTableView>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace auxpaneltest;

namespace {

const QString degree = QString(QChar(0x00B0));

TEST(AuxiliaryReadingText, RoundsToThousandthsAndWritesTheShortestText)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case
    {
        double value;
        const char *text;
    };
    const Case cases[] = {
            {21.34567, "21.346"}, {1013, "1013.0"},
            {0.0004, "0.0"},      {-0.0004, "-0.0"}, // the sign of a negative reading survives its rounding to zero
            {0.0625, "0.063"},                       // an exact half goes away from zero
            {-0.0625, "-0.063"},  {0.12349, "0.123"},
            {0.0005, "0.001"},    {-12.5, "-12.5"},
            {0, "0.0"},           {9999999999999998.0, "9999999999999998.0"},
            {1e16, "1e+16"},      {-2.5e17, "-2.5e+17"},
            {1e300, "1e+300"}, // scaled by 1000 it would overflow
            {nan, "--"},          {infinity, "--"},
            {-infinity, "--"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AuxiliaryController::valueText(c.value), QLatin1String(c.text)) << c.value;
}

TEST(AuxiliaryReadingText, SummaryShowsWholeHumidityAndTemperature)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case
    {
        std::optional<double> humidity;
        std::optional<double> temperature;
        bool fahrenheit;
        QString text;
    };
    const Case cases[] = {
            {45.4, 12.6, false, QStringLiteral("45 % / 13 ") + degree + QLatin1Char('C')},
            {45.4, 12.6, true, QStringLiteral("45 % / 55 ") + degree + QLatin1Char('F')},
            {{}, {}, false, QStringLiteral("-- % / -- ") + degree + QLatin1Char('C')},
            {{}, {}, true, QStringLiteral("-- % / -- ") + degree + QLatin1Char('F')},
            {80, {}, false, QStringLiteral("80 % / -- ") + degree + QLatin1Char('C')},
            {{}, -40, true, QStringLiteral("-- % / -40 ") + degree + QLatin1Char('F')},
            // Readings that are not numbers count as absent.
            {nan, infinity, false, QStringLiteral("-- % / -- ") + degree + QLatin1Char('C')},
            {99.6, -infinity, true, QStringLiteral("100 % / -- ") + degree + QLatin1Char('F')},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AuxiliaryController::weatherSummary(c.humidity, c.temperature, c.fahrenheit), c.text)
                << c.text.toStdString();
}

// Number items with labels, as the scripted device's JSON.
QString numbers(const QList<QPair<QString, QString>> &items)
{
    QStringList out;
    for (const auto &[name, value] : items)
        out << QStringLiteral(R"({"name": "%1", "label": "%1 label", "value": %2, "min": -1e9, "max": 1e9})")
                        .arg(name, value);
    return out.join(QStringLiteral(", "));
}

QString numberProperty(const QString &name, const QString &items)
{
    return QStringLiteral(R"({"name": "%1", "type": "number", "perm": "ro", "state": "ok", "items": [%2]})")
            .arg(name, items);
}

class AuxiliaryReadings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s = &auxiliarySession();
        panel = s->panel;
        remote = scriptedAgent().device;
        // Each case starts from a device without the properties of the others.
        ASSERT_TRUE(chooseBareScriptedAgent());
        defaults().removeObject(QStringLiteral("useFahrenheit"));
    }

    void TearDown() override { defaults().removeObject(QStringLiteral("useFahrenheit")); }

    bool define(const QString &name, const QList<QPair<QString, QString>> &items)
    {
        return script(remote, QStringLiteral(R"({"define": %1})").arg(numberProperty(name, numbers(items))));
    }

    // The rows a table shows through its model: "label=value" each.
    static QStringList rows(QTableView *table)
    {
        QStringList out;
        const QAbstractItemModel *model = table->model();
        for (int row = 0; row < model->rowCount(); ++row)
            out << model->index(row, 0).data().toString() + QLatin1Char('=') + model->index(row, 1).data().toString();
        return out;
    }

    QString summary() const { return panel->weatherStateField->text(); }

    AuxiliarySession *s = nullptr;
    AuxiliaryController *panel = nullptr;
    QString remote;
};

// Both tables answer under the column identifiers "description" and "value" and nothing else; a
// table that is neither of the two has no rows.
TEST_F(AuxiliaryReadings, TablesAnswerByColumnIdentifier)
{
    ASSERT_TRUE(define(QStringLiteral("AUX_2_AUX_INFO"), {{QStringLiteral("VOLTAGE"), QStringLiteral("12.41")}}));
    for (QTableView *table : {panel->weatherTable.data(), panel->infoTable.data()}) {
        ASSERT_TRUE(table);
        const QAbstractItemModel *model = table->model();
        ASSERT_TRUE(model);
        ASSERT_EQ(model->columnCount(), 2);
        EXPECT_EQ(model->headerData(0, Qt::Horizontal, Qt::UserRole).toString(), QStringLiteral("description"));
        EXPECT_EQ(model->headerData(1, Qt::Horizontal, Qt::UserRole).toString(), QStringLiteral("value"));
    }
    QTableView *info = panel->infoTable;
    EXPECT_EQ(panel->numberOfRows(info), 1);
    EXPECT_EQ(panel->objectValue(info, QStringLiteral("description"), 0).toString(), QStringLiteral("VOLTAGE label"));
    EXPECT_EQ(panel->objectValue(info, QStringLiteral("value"), 0).toString(), QStringLiteral("12.41"));
    EXPECT_FALSE(panel->objectValue(info, QStringLiteral("other"), 0).isValid());
    EXPECT_FALSE(panel->objectValue(info, QString(), 0).isValid());
    EXPECT_FALSE(panel->objectValue(info, QStringLiteral("value"), 1).isValid());
    QTableView stranger;
    EXPECT_EQ(panel->numberOfRows(&stranger), 0);
    EXPECT_EQ(panel->numberOfRows(nullptr), 0);
    EXPECT_FALSE(panel->objectValue(&stranger, QStringLiteral("value"), 0).isValid());
}

// Rows of slot 1 before those of slot 3, each after a heading with its device while two report,
// items in bus order, only number items; the summary takes the highest slot's unrounded readings, in the
// unit the setting names at the time.
TEST_F(AuxiliaryReadings, WeatherRowsBySlotAndSummaryFromTheHighest)
{
    ASSERT_TRUE(define(QStringLiteral("AUX_3_AUX_WEATHER"), {{QStringLiteral("TEMPERATURE"), QStringLiteral("12.6")},
                                                             {QStringLiteral("HUMIDITY"), QStringLiteral("45.4")}}));
    ASSERT_TRUE(script(remote, QStringLiteral(R"({"define": {"name": "AUX_1_AUX_WEATHER", "type": "number",
        "perm": "ro", "items": [{"name": "TEMPERATURE", "label": "Air", "value": 3.14159},
        {"name": "PRESSURE", "label": "Pressure", "value": 1013}]}})")));
    EXPECT_EQ(rows(panel->weatherTable),
              QStringList({QStringLiteral("Device 1="), QStringLiteral("Air=3.142"), QStringLiteral("Pressure=1013.0"),
                           QStringLiteral("Device 3="), QStringLiteral("TEMPERATURE label=12.6"),
                           QStringLiteral("HUMIDITY label=45.4")}));
    EXPECT_EQ(summary(), QStringLiteral("45 % / 13 ") + degree + QLatin1Char('C'));
    ASSERT_TRUE(panel->temperature.has_value());
    EXPECT_EQ(*panel->temperature, 12.6);

    // The setting is read at each summary, nothing watches it.
    defaults().setBool(QStringLiteral("useFahrenheit"), true);
    EXPECT_EQ(summary(), QStringLiteral("45 % / 13 ") + degree + QLatin1Char('C'));
    ASSERT_TRUE(script(remote, QStringLiteral(R"({"update": {"name": "AUX_1_AUX_WEATHER",
        "items": [{"name": "PRESSURE", "value": 1012}]}})")));
    EXPECT_EQ(summary(), QStringLiteral("45 % / 55 ") + degree + QLatin1Char('F'));

    // Slot 3 gone: slot 1's temperature, no humidity.
    ASSERT_TRUE(deleteProperty(remote, QStringLiteral("AUX_3_AUX_WEATHER")));
    EXPECT_EQ(rows(panel->weatherTable), QStringList({QStringLiteral("Air=3.142"), QStringLiteral("Pressure=1012.0")}));
    EXPECT_EQ(summary(), QStringLiteral("-- % / 38 ") + degree + QLatin1Char('F'));
    // The only weather property gone: no rows, no readings.
    ASSERT_TRUE(deleteProperty(remote, QStringLiteral("AUX_1_AUX_WEATHER")));
    EXPECT_EQ(rows(panel->weatherTable), QStringList());
    EXPECT_EQ(summary(), QStringLiteral("-- % / -- ") + degree + QLatin1Char('F'));
    EXPECT_FALSE(panel->humidity.has_value());
    EXPECT_FALSE(panel->temperature.has_value());
}

// The information rows follow the same slot order; text items and bare names are not shown.
TEST_F(AuxiliaryReadings, InfoRowsBySlotWithoutOtherItemsOrBareNames)
{
    ASSERT_TRUE(define(QStringLiteral("AUX_4_AUX_INFO"), {{QStringLiteral("CURRENT"), QStringLiteral("0.25")}}));
    ASSERT_TRUE(script(remote, QStringLiteral(R"({"define": {"name": "AUX_2_AUX_INFO", "type": "text", "perm": "ro",
        "items": [{"name": "VERSION", "label": "Version", "value": "1.2"}]}})")));
    ASSERT_TRUE(define(QStringLiteral("AUX_1_AUX_INFO"), {{QStringLiteral("VOLTAGE"), QStringLiteral("12.4")},
                                                          {QStringLiteral("POWER"), QStringLiteral("-0.0001")}}));
    EXPECT_EQ(rows(panel->infoTable), QStringList({QStringLiteral("Device 1="), QStringLiteral("VOLTAGE label=12.4"),
                                                   QStringLiteral("POWER label=-0.0"), QStringLiteral("Device 4="),
                                                   QStringLiteral("CURRENT label=0.25")}));
    // Properties named exactly by the base name are the agent's own, not a slot's.
    ASSERT_TRUE(define(QStringLiteral("AUX_WEATHER"), {{QStringLiteral("TEMPERATURE"), QStringLiteral("30")}}));
    ASSERT_TRUE(define(QStringLiteral("AUX_INFO"), {{QStringLiteral("VOLTAGE"), QStringLiteral("5")}}));
    EXPECT_EQ(rows(panel->weatherTable), QStringList());
    EXPECT_EQ(summary(), QStringLiteral("-- % / -- ") + degree + QLatin1Char('C'));
    EXPECT_EQ(rows(panel->infoTable).size(), 5);
    ASSERT_TRUE(deleteProperty(remote, QStringLiteral("AUX_1_AUX_INFO")));
    EXPECT_EQ(rows(panel->infoTable), QStringList({QStringLiteral("CURRENT label=0.25")}));
}

// Readings that are not numbers show "--" and leave the summary's part absent (here infinities,
// which the scripted device reads from out-of-range JSON numbers).
TEST_F(AuxiliaryReadings, InfiniteReadingsShowDashes)
{
    ASSERT_TRUE(define(QStringLiteral("AUX_2_AUX_WEATHER"), {{QStringLiteral("HUMIDITY"), QStringLiteral("1e999")},
                                                             {QStringLiteral("TEMPERATURE"), QStringLiteral("-1e999")},
                                                             {QStringLiteral("RAIN"), QStringLiteral("0")}}));
    EXPECT_EQ(rows(panel->weatherTable),
              QStringList({QStringLiteral("HUMIDITY label=--"), QStringLiteral("TEMPERATURE label=--"),
                           QStringLiteral("RAIN label=0.0")}));
    EXPECT_EQ(summary(), QStringLiteral("-- % / -- ") + degree + QLatin1Char('C'));
    // A finite humidity in a lower slot is taken: the later slot's infinity does not count.
    ASSERT_TRUE(define(QStringLiteral("AUX_1_AUX_WEATHER"), {{QStringLiteral("HUMIDITY"), QStringLiteral("61.5")}}));
    EXPECT_EQ(summary(), QStringLiteral("62 % / -- ") + degree + QLatin1Char('C'));
}

// With the real agent and the weather station: its readings fill the table, and a NaN it is told
// to report shows "--" and drops out of the summary.
TEST_F(AuxiliaryReadings, WeatherStationThroughTheAgent)
{
    ASSERT_TRUE(chooseAgent(serverTitle));
    ASSERT_TRUE(chooseDevice(2, weatherStation));
    ASSERT_TRUE(waitFor([this] { return panel->humidity && panel->temperature && panel->weatherLabel.size() >= 10; }));
    ASSERT_TRUE(waitFor([this] { return summary().startsWith(QLatin1String("--")) == false; }));
    s->bus->changeNumbersByName(weatherStation, QStringLiteral("SIMULATOR_WEATHER"),
                                {{QStringLiteral("HUMIDITY"), std::numeric_limits<double>::quiet_NaN()}});
    EXPECT_TRUE(waitFor([this] { return !panel->humidity.has_value(); }));
    qsizetype row = -1;
    for (qsizetype i = 0; i < panel->weatherLabel.size(); ++i)
        if (panel->weatherLabel[i].contains(QLatin1String("umidity")))
            row = i;
    ASSERT_GE(row, 0) << panel->weatherLabel.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(panel->weatherValue[row], QStringLiteral("--"));
    EXPECT_TRUE(summary().startsWith(QLatin1String("-- % / "))) << summary().toStdString();
    // The station's own humidity again, and with it the summary's.
    s->bus->changeSwitchByName(weatherStation, QStringLiteral("SIMULATOR_WEATHER_HELD"), QStringLiteral("HUMIDITY"),
                               false);
    EXPECT_TRUE(waitFor([this] { return panel->humidity.has_value(); }));
}

} // namespace
