// The settings store: typed readers over what QSettings gives back, and the versioned migration.

#include "bus/Settings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Checks the settings store against a real ini file in a temporary directory: what its readers
// return for absent, odd or unreadable values, and what migrateDefaults leaves behind. The fixture
// hands out stores that all work on the same file, so a test writes through one store,
// synchronizes, and checks through the next. The migration cases build on the same fixture and run
// one table row each.
class Store : public ::testing::Test
{
protected:
    // Each call builds a new store with its own QSettings on the one path, so stores share nothing
    // but the file name. The caller owns the result.
    std::unique_ptr<SettingsStore> open()
    {
        return std::make_unique<SettingsStore>(
                std::make_unique<QSettings>(m_dir.filePath(QStringLiteral("settings.conf")), QSettings::IniFormat));
    }

    // Writes, then reads through a fresh store over the same file: what a later start sees.
    std::unique_ptr<SettingsStore> reopenedWith(const QVariantMap &values)
    {
        {
            // The inner block destroys the writing store before the reading one is opened, so the
            // result does not depend on anything the writer object itself kept.
            auto store = open();
            for (auto it = values.cbegin(); it != values.cend(); ++it)
                store->setObject(it.key(), it.value());
            store->synchronize();
        }
        return open();
    }

    // GoogleTest builds a new fixture for each test, so every test starts in an empty directory of
    // its own and no setting leaks into the next one. The directory is removed with the fixture.
    QTemporaryDir m_dir;
};

TEST_F(Store, AbsentKeysGiveTheDefaultOfEachCall)
{
    auto store = open();
    // The same key is asked twice with different defaults: had the first read stored or remembered
    // its 7, the second could not give -3.
    EXPECT_EQ(store->integerDefault(QStringLiteral("missing"), 7), 7);
    EXPECT_EQ(store->integerDefault(QStringLiteral("missing"), -3), -3);
    EXPECT_TRUE(store->boolDefault(QStringLiteral("missing"), true));
    EXPECT_FALSE(store->boolDefault(QStringLiteral("missing"), false));
    EXPECT_EQ(store->doubleDefault(QStringLiteral("missing"), 0.25), 0.25);
    EXPECT_EQ(store->stringDefault(QStringLiteral("missing"), QStringLiteral("x")), QStringLiteral("x"));
    EXPECT_EQ(store->arrayDefault(QStringLiteral("missing"), {1, 2}), (QVariantList{1, 2}));
    EXPECT_EQ(store->colorDefault(QStringLiteral("missing"), Qt::cyan), QColor(Qt::cyan));
}

TEST_F(Store, ReadersConvertWhatAFreshStoreReadsBack)
{
    // The ini format gives flags and numbers back as text: the readers read them as the values.
    auto store = reopenedWith(
            {{QStringLiteral("flagOn"), true},
             {QStringLiteral("flagOff"), false},
             {QStringLiteral("yes"), QStringLiteral("YES")},
             {QStringLiteral("zeroText"), QStringLiteral("0")},
             {QStringLiteral("digitText"), QStringLiteral(" 002")},
             {QStringLiteral("count"), 42},
             {QStringLiteral("negativeText"), QStringLiteral(" -7 apples")},
             {QStringLiteral("fraction"), 12.75},
             {QStringLiteral("exponent"), QStringLiteral("1.5e3x")},
             {QStringLiteral("word"), QStringLiteral("abc")},
             {QStringLiteral("list"), QVariantList{QStringLiteral("a"), 2}},
             {QStringLiteral("servers"), QVariantList{QVariantMap{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                                                  {QStringLiteral("port"), 7624}}}}});
    // Each default is the opposite of the expected answer, so a reader that merely fell back to it
    // would fail here.
    EXPECT_TRUE(store->boolDefault(QStringLiteral("flagOn"), false));
    EXPECT_FALSE(store->boolDefault(QStringLiteral("flagOff"), true));
    EXPECT_TRUE(store->boolDefault(QStringLiteral("yes"), false));
    EXPECT_FALSE(store->boolDefault(QStringLiteral("zeroText"), true));
    // The leading blank and zeros of " 002" do not make it false: the 2 decides.
    EXPECT_TRUE(store->boolDefault(QStringLiteral("digitText"), false));
    // The key exists, so the default true is not used: text that says neither yes nor a number
    // reads as false.
    EXPECT_FALSE(store->boolDefault(QStringLiteral("word"), true));

    EXPECT_EQ(store->integerDefault(QStringLiteral("count"), 0), 42);
    // Reading passes the leading blank and stops at the first character that cannot belong to the
    // number: " -7 apples" gives -7.
    EXPECT_EQ(store->integerDefault(QStringLiteral("negativeText"), 0), -7);
    // The fraction is cut off, not rounded: 12.75 gives 12, where rounding would give 13.
    EXPECT_EQ(store->integerDefault(QStringLiteral("fraction"), 0), 12);
    // Text without a number reads as 0, not as the default 5, which is kept for a missing key. The
    // double reader below does the same with its 9.
    EXPECT_EQ(store->integerDefault(QStringLiteral("word"), 5), 0);

    EXPECT_DOUBLE_EQ(store->doubleDefault(QStringLiteral("fraction"), 0), 12.75);
    // The exponent counts and the trailing x is dropped: 1.5 times 1000 is 1500.
    EXPECT_DOUBLE_EQ(store->doubleDefault(QStringLiteral("exponent"), 0), 1500);
    EXPECT_DOUBLE_EQ(store->doubleDefault(QStringLiteral("word"), 9), 0);

    EXPECT_EQ(store->arrayDefault(QStringLiteral("list"), {}).size(), 2);
    const QVariantList servers = store->arrayDefault(QStringLiteral("servers"), {});
    // ASSERT rather than EXPECT, because the next line indexes the list and must not run on an
    // empty one.
    ASSERT_EQ(servers.size(), 1);
    EXPECT_EQ(servers[0].toMap().value(QStringLiteral("port")).toInt(), 7624);
    // A value that is no list gives the default.
    EXPECT_EQ(store->arrayDefault(QStringLiteral("count"), {3}), QVariantList{3});
}

// Stores one real colour beside four values that are not serialised colours, each failing in its
// own way, and reads them all through a later store.
TEST_F(Store, ColoursRoundTripAndAnythingElseGivesTheDefault)
{
    {
        auto store = open();
        store->setColor(QStringLiteral("markerColor"), QColor(10, 20, 30));
        store->setObject(QStringLiteral("garbage"), QByteArray("\x01\x02\x03", 3));
        store->setObject(QStringLiteral("notAColour"), QByteArray());
        // A colour name that QColor itself could parse: the reader still refuses it, as it is
        // plain text and not what setColor writes.
        store->setObject(QStringLiteral("text"), QStringLiteral("#ff0000"));
        store->synchronize();
    }
    // A serialised value that is not a colour.
    {
        auto store = open();
        store->setColor(QStringLiteral("placeholder"), Qt::red);
        QByteArray bytes;
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        // Pins the serialisation format, so these bytes do not change with the Qt release the test
        // is built against.
        stream.setVersion(QDataStream::Qt_6_4);
        // Unlike the garbage above, this is a well-formed QVariant, holding an int. Decoding it is
        // not enough to accept it; the type of the value has to be checked too.
        stream << QVariant(42);
        store->setObject(QStringLiteral("number"), bytes);
        store->synchronize();
    }
    auto store = open();
    EXPECT_EQ(store->colorDefault(QStringLiteral("markerColor"), Qt::black), QColor(10, 20, 30));
    // Cyan is stored under none of these keys, so getting it back can only mean the default. The
    // streamed key tells which one failed.
    for (const char *key : {"garbage", "notAColour", "text", "number"})
        EXPECT_EQ(store->colorDefault(QString::fromLatin1(key), Qt::cyan), QColor(Qt::cyan)) << key;
}

struct Migration
{
    // Becomes part of the test's name, so it must be unique among the rows and free of blanks and
    // punctuation.
    const char *name;
    QVariantMap before;
    // The version handed to migrateDefaults as the one now starting.
    const char *version;
    QVariantMap expectedAfter; // every key of the store afterwards, "backup_" entries aside
    // Full keys, including backups that were there before. They are compared with keys taken from
    // a QVariantMap, so list them in ascending text order: "backup_3.9" before "backup_4.1".
    QStringList expectedBackups;
    // Given without the "backup_" prefix; null skips the check of the backup's contents.
    const char *expectedBackupOf; // the version whose backup holds the settings, or none
};

class MigrationCases : public Store, public ::testing::WithParamInterface<Migration>
{
};

// Seeds a store with the row's settings, migrates it, then reopens it and sorts the keys into
// backups and settings, since the two are compared differently.
TEST_P(MigrationCases, LeavesTheStoreAsExpected)
{
    const Migration &c = GetParam();
    auto store = reopenedWith(c.before);
    migrateDefaults(*store, QString::fromLatin1(c.version));
    store->synchronize();
    store = open();

    const QVariantMap all = store->dictionaryRepresentation();
    QVariantMap settings;
    QStringList backups;
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        // Values are compared as text on both sides, so a 10 that comes back as "10" still
        // matches. A nested map has no text form and would compare as an empty string, so a row
        // should keep maps to its backup entries.
        if (it.key().startsWith(QLatin1String("backup_")))
            backups.append(it.key());
        else
            settings.insert(it.key(), it.value().toString());
    }
    QVariantMap expected;
    for (auto it = c.expectedAfter.cbegin(); it != c.expectedAfter.cend(); ++it)
        expected.insert(it.key(), it.value().toString());
    EXPECT_EQ(settings, expected);
    EXPECT_EQ(backups, c.expectedBackups);
    if (c.expectedBackupOf) {
        // The backup holds every non-backup setting as it was before the migration.
        const QVariantMap backup = store->object(QStringLiteral("backup_") + QLatin1String(c.expectedBackupOf)).toMap();
        QVariantMap previous;
        for (auto it = c.before.cbegin(); it != c.before.cend(); ++it) {
            // Older backups are not copied into a new one: in the update from 3.9, "backup_3.9"
            // must hold zoom and "initialized_3.9" but not the "backup_4.1" that lay beside them.
            if (!it.key().startsWith(QLatin1String("backup_")))
                previous.insert(it.key(), it.value().toString());
        }
        QVariantMap backedUp;
        for (auto it = backup.cbegin(); it != backup.cend(); ++it)
            backedUp.insert(it.key(), it.value().toString());
        EXPECT_EQ(backedUp, previous);
    }
}

// The text a true flag turns into, so it matches whether the store returns a bool or a string.
const QString on = QStringLiteral("true");

// The rows differ in which "initialized_" keys exist. With none, nothing is backed up. From 4.0 to
// 4.1 zoom stays 10; from 3.9 to 4.1 the old settings go and "backup_4.1" brings zoom 12 and
// rotation 90. Versions compare by their numeric parts: 4.10 is above 4.9, though as text it sorts
// below. If the starting version is already marked, nothing changes, not even a "version_switched"
// of false.
INSTANTIATE_TEST_SUITE_P(
        Settings, MigrationCases,
        ::testing::Values(Migration{"FirstStartEver",
                                    {{QStringLiteral("zoom"), 10}},
                                    "4.2",
                                    {{QStringLiteral("zoom"), 10},
                                     {QStringLiteral("version_switched"), on},
                                     {QStringLiteral("initialized_4.2"), on}},
                                    {},
                                    nullptr},
                          Migration{"UpdateWithinFourKeepsEverything",
                                    {{QStringLiteral("zoom"), 10}, {QStringLiteral("initialized_4.0"), on}},
                                    "4.1",
                                    {{QStringLiteral("zoom"), 10},
                                     {QStringLiteral("initialized_4.0"), on},
                                     {QStringLiteral("version_switched"), on},
                                     {QStringLiteral("initialized_4.1"), on}},
                                    {QStringLiteral("backup_4.0")},
                                    "4.0"},
                          Migration{"UpdateFromThreeClearsAndRestoresThisVersionsBackup",
                                    {{QStringLiteral("zoom"), 10},
                                     {QStringLiteral("initialized_3.9"), on},
                                     {QStringLiteral("backup_4.1"),
                                      QVariantMap{{QStringLiteral("zoom"), 12}, {QStringLiteral("rotation"), 90}}}},
                                    "4.1",
                                    {{QStringLiteral("zoom"), 12},
                                     {QStringLiteral("rotation"), 90},
                                     {QStringLiteral("version_switched"), on},
                                     {QStringLiteral("initialized_4.1"), on}},
                                    {QStringLiteral("backup_3.9"), QStringLiteral("backup_4.1")},
                                    "3.9"},
                          Migration{"TheHighestOfSeveralEarlierVersionsIsThePreviousOne",
                                    {{QStringLiteral("zoom"), 10},
                                     {QStringLiteral("initialized_3.1"), on},
                                     {QStringLiteral("initialized_4.10"), on},
                                     {QStringLiteral("initialized_4.9"), on}},
                                    "4.11",
                                    {{QStringLiteral("zoom"), 10},
                                     {QStringLiteral("initialized_3.1"), on},
                                     {QStringLiteral("initialized_4.10"), on},
                                     {QStringLiteral("initialized_4.9"), on},
                                     {QStringLiteral("version_switched"), on},
                                     {QStringLiteral("initialized_4.11"), on}},
                                    {QStringLiteral("backup_4.10")},
                                    "4.10"},
                          Migration{"ASecondStartOfTheSameVersionDoesNothing",
                                    {{QStringLiteral("zoom"), 10},
                                     {QStringLiteral("initialized_3.0"), on},
                                     {QStringLiteral("initialized_4.1"), on},
                                     {QStringLiteral("version_switched"), QStringLiteral("false")}},
                                    "4.1",
                                    {{QStringLiteral("zoom"), 10},
                                     {QStringLiteral("initialized_3.0"), on},
                                     {QStringLiteral("initialized_4.1"), on},
                                     {QStringLiteral("version_switched"), QStringLiteral("false")}},
                                    {},
                                    nullptr}),
        [](const auto &info) { return std::string(info.param.name); });

} // namespace
