// The server list without a running bus: alias keys, reading saved records, and how the rows,
// their fields and the remove button keep the list and the aliases.

#include "app/ServicesCells.h"
#include "app/ServicesController.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "tests/app/AppTestSupport.h"

#include <QApplication>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// These strings are the keys of the alias map, so both forms matter below: a server on port 7624
// is found under its bare host name, one on any other port under "host:port", as in "rig:7625".
TEST(ServerList, AliasKeysNameThePortOnlyWhenItIsNotTheDefault)
{
    EXPECT_EQ(ServicesController::key(QStringLiteral("observatory.local"), 7624), QStringLiteral("observatory.local"));
    EXPECT_EQ(ServicesController::key(QStringLiteral("observatory.local"), 7625),
              QStringLiteral("observatory.local:7625"));
}

TEST(ServerList, SavedRecordsAreReadOrSkipped)
{
    // An invalid QVariant stands for a missing field: its key is left out of the map altogether,
    // which is how the "no host" and "no port" cases are made.
    const auto record = [](const QVariant &host, const QVariant &port) {
        QVariantMap map;
        if (host.isValid())
            map.insert(QStringLiteral("host"), host);
        if (port.isValid())
            map.insert(QStringLiteral("port"), port);
        return QVariant(map);
    };
    const struct
    {
        const char *name;
        QVariant record;
        // The port expected from the record, or nullopt when the whole record must be rejected.
        // The value -1 is an expected result, not a marker for failure: parsing keeps the sign and
        // applies no range check.
        std::optional<int> port;
    } cases[] = {
            {"integer port", record(QStringLiteral("a"), 7624), 7624},
            {"decimal text", record(QStringLiteral("a"), QStringLiteral("7625")), 7625},
            {"plus sign", record(QStringLiteral("a"), QStringLiteral("+7626")), 7626},
            {"minus sign", record(QStringLiteral("a"), QStringLiteral("-1")), -1},
            {"not a number", record(QStringLiteral("a"), QStringLiteral("76x")), std::nullopt},
            {"no port", record(QStringLiteral("a"), QVariant()), std::nullopt},
            {"no host", record(QVariant(), 7624), std::nullopt},
            {"not a map", QVariant(QStringLiteral("a:7624")), std::nullopt},
    };
    for (const auto &c : cases) {
        const std::optional<ServicesController::Server> server = ServicesController::parseRecord(c.record);
        EXPECT_EQ(server.has_value(), c.port.has_value()) << c.name;
        // EXPECT_EQ above reports a mismatch but lets the loop go on, so both optionals are tested
        // before either is dereferenced.
        if (server && c.port) {
            EXPECT_EQ(server->port, *c.port) << c.name;
        }
    }
}

class ServerRows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        apptest::isolateProcess();
        // Settings outlive a single test: one test here saves three servers and two aliases, while
        // the other counts its rows from an empty list.
        defaults().removeObject(QStringLiteral("servers"));
        defaults().removeObject(QStringLiteral("aliases"));
        list.setVelnor(&bus);
        // The widgets are handed over by hand, and before awakeFromNib(), so that it finds them in
        // place.
        list.servicesTableView = &table;
        list.removeButton = &remove;
        list.awakeFromNib();
        table.show();
        // Qt gives a widget the keyboard focus only inside the active window, and the remove
        // button's test depends on setFocus() taking effect.
        QApplication::setActiveWindow(&table);
    }

    // Null when the row does not exist or holds another kind of widget, so the tests assert the
    // row count before they use it.
    NetworkCellView *row(int index) { return qobject_cast<NetworkCellView *>(table.cellWidget(index, 0)); }

    // Declared before the list, so it is destroyed after the list that was given its address.
    VELNOR bus;
    ServicesController list;
    QTableWidget table;
    QPushButton remove;
};

TEST_F(ServerRows, TheRowsAreTheSavedListAndEditsReachTheSettingsOnSave)
{
    // Three entries but two rows: "junk" is not a map and is dropped, while the port saved as
    // text, "7625", is accepted.
    defaults().setObject(QStringLiteral("servers"),
                         QVariantList{QVariantMap{{QStringLiteral("host"), QStringLiteral("dome.local")},
                                                  {QStringLiteral("port"), 7624}},
                                      QVariantMap{{QStringLiteral("host"), QStringLiteral("rig")},
                                                  {QStringLiteral("port"), QStringLiteral("7625")}},
                                      QStringLiteral("junk")});
    serverAliases() = {{QStringLiteral("dome.local"), QStringLiteral("Dome")},
                       {QStringLiteral("rig:7625"), QStringLiteral("Rig")}};

    // No server is connected: the saved list still makes the rows.
    list.loadPreferences();
    ASSERT_EQ(table.rowCount(), 2);
    EXPECT_EQ(row(0)->hostField->text(), QStringLiteral("dome.local"));
    EXPECT_EQ(row(0)->aliasField->text(), QStringLiteral("Dome"));
    EXPECT_EQ(row(1)->portField->text(), QStringLiteral("7625"));
    EXPECT_EQ(row(1)->aliasField->text(), QStringLiteral("Rig"));

    // Typing into the fields changes the records; a cleared alias is gone.
    row(0)->aliasField->selectAll();
    QTest::keyClick(row(0)->aliasField, Qt::Key_Backspace);
    row(1)->portField->selectAll();
    QTest::keyClicks(row(1)->portField, QStringLiteral("7630"));
    // Adding a row before saving also checks that the typed edits, still unsaved, survive the
    // change to the table.
    list.addAction();
    ASSERT_EQ(table.rowCount(), 3);
    QTest::keyClicks(row(2)->aliasField, QStringLiteral("Local"));
    list.saveServers();

    const QVariantList saved = defaults().arrayDefault(QStringLiteral("servers"), {});
    ASSERT_EQ(saved.size(), 3);
    EXPECT_EQ(saved[1].toMap().value(QStringLiteral("port")).toInt(), 7630);
    EXPECT_EQ(saved[2].toMap().value(QStringLiteral("host")).toString(), QStringLiteral("localhost"));
    EXPECT_EQ(saved[2].toMap().value(QStringLiteral("port")).toInt(), 7624);
    // The whole map is compared, so leftovers fail too: neither "dome.local", whose alias was
    // cleared, nor the old key "rig:7625" may remain.
    const QVariantMap aliases = defaults().object(QStringLiteral("aliases")).toMap();
    // An alias belongs to its row: an edited port moves it to the row's new key.
    EXPECT_EQ(aliases, (QVariantMap{{QStringLiteral("rig:7630"), QStringLiteral("Rig")},
                                    {QStringLiteral("localhost"), QStringLiteral("Local")}}));
    EXPECT_EQ(serverAliases().value(QStringLiteral("localhost")), QStringLiteral("Local"));
}

TEST_F(ServerRows, RemoveActsOnTheRowWhoseFieldHasTheFocus)
{
    list.addAction();
    list.addAction();
    ASSERT_EQ(table.rowCount(), 2);
    EXPECT_FALSE(remove.isEnabled());
    // Both new rows start as "localhost"; the suffix tells them apart, so the host left at the end
    // shows which one was removed.
    QTest::keyClicks(row(1)->hostField, QStringLiteral("-second"));
    row(1)->hostField->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return remove.isEnabled(); }));
    EXPECT_EQ(list.selectedRow, 1);
    list.removeAction();
    ASSERT_EQ(list.configuredServers.size(), 1);
    EXPECT_EQ(list.configuredServers.first()->host, QStringLiteral("localhost"));
    EXPECT_FALSE(remove.isEnabled()) << "every reload disables it";
}

} // namespace
