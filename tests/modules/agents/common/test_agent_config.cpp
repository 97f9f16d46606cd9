// An agent's data folder and its settings file.
#include "modules/agents/common/AgentConfig.h"

#include "tests/support/QStringPrinter.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <optional>
#include <sys/stat.h>

using velnor::agents::AgentConfig;
using velnor::agents::agentDataFolder;
using velnor::agents::writeFileAtomically;

namespace config_test {

using testsupport::ScopedEnv;

// Gives the permission bits of a path, or 0 when stat() fails, so a missing file or folder fails a
// comparison with 0700 or 0600 instead of passing unnoticed.
mode_t modeOf(const QString &path)
{
    // The word struct is needed because stat also names a function; the empty braces zero the
    // record.
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // The mask drops the file type and keeps the permissions with setuid, setgid and sticky: a
    // folder's 040700 becomes 0700, and a stray sticky bit would still show.
    return info.st_mode & 07777;
}

// An unreadable file gives a marker text rather than an empty array, so that it cannot be taken
// for a file that is there but empty.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Replaces the whole content of the file. The QFile closes on return, so the bytes are written out
// before the caller loads them. A failed ASSERT leaves only this helper: the test is marked failed
// but runs on.
void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// One environment and the folder it must lead to. A leading '@' in the two variables stands for
// the test folder, which is known only once the test runs.
struct FolderCase
{
    const char *name;
    std::optional<QString> cacheBase, xdgDataHome; // relative to the test folder when not absolute
    QString expected;                              // relative to the test folder
};

// Found by GoogleTest through the argument's namespace, so a failing case is reported by its name.
void PrintTo(const FolderCase &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace config_test
using namespace config_test;

class DataFolder : public ::testing::TestWithParam<FolderCase>
{
};

// Where the data folder is, by the environment the process was started with; the agent's
// folders are made private.
TEST_P(DataFolder, FollowsTheEnvironment)
{
    const FolderCase &c = GetParam();
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // Puts the scratch path in place of '@': "@/xdg" becomes the scratch path followed by "/xdg".
    // No value, an empty one and "relative/xdg" pass through unchanged, as the cases need them.
    auto inScratch = [&](const std::optional<QString> &path) -> std::optional<QString> {
        if (!path || path->isEmpty() || !path->startsWith(u'@'))
            return path;
        return scratch.path() + path->mid(1);
    };
    // HOME points into the scratch folder in every case, so the fallback cannot touch the real
    // home. The three guards must be alive for both agentDataFolder() calls below.
    ScopedEnv home("HOME", scratch.path() + QStringLiteral("/home"));
    ScopedEnv cache("VELNOR_CACHE_BASE", inScratch(c.cacheBase));
    ScopedEnv xdg("XDG_DATA_HOME", inScratch(c.xdgDataHome));

    const velnor::agents::FolderResult folder = agentDataFolder(QStringLiteral("imager"));
    ASSERT_TRUE(folder) << folder.error.toStdString();
    EXPECT_EQ(folder.path, scratch.path() + c.expected);
    EXPECT_TRUE(QFileInfo(folder.path).isDir());
    EXPECT_EQ(modeOf(folder.path), mode_t(0700));
    // The parent is checked too: creating the path in one go with default permissions could leave
    // "agents" open to others while "imager" itself is private.
    EXPECT_EQ(modeOf(QFileInfo(folder.path).absolutePath()), mode_t(0700)) << "the agents folder";
    // Made once, found again.
    const velnor::agents::FolderResult again = agentDataFolder(QStringLiteral("imager"));
    EXPECT_EQ(again.path, folder.path) << again.error.toStdString();
}

// The rows show the precedence. "cache_base" sets both variables and the cache base wins, with
// only "/agents/imager" added to it; the other two bases get "velnor/velnor-y2/support" in
// between. A relative XDG_DATA_HOME counts as not set, so the last row expects the same folder as
// "home".
INSTANTIATE_TEST_SUITE_P(
        Agents, DataFolder,
        ::testing::Values(FolderCase{"cache_base", QStringLiteral("@/support"), QStringLiteral("@/xdg"),
                                     QStringLiteral("/support/agents/imager")},
                          FolderCase{"xdg_data_home", std::nullopt, QStringLiteral("@/xdg"),
                                     QStringLiteral("/xdg/velnor/velnor-y2/support/agents/imager")},
                          FolderCase{"home", std::nullopt, std::nullopt,
                                     QStringLiteral("/home/.local/share/velnor/velnor-y2/support/agents/imager")},
                          FolderCase{"relative_xdg_ignored", std::nullopt, QStringLiteral("relative/xdg"),
                                     QStringLiteral("/home/.local/share/velnor/velnor-y2/support/agents/imager")}),
        [](const auto &info) { return std::string(info.param.name); });

// The name becomes one path component under "agents", so an empty name, a parent step, a separator
// or a space must be refused before a folder is made.
TEST(DataFolder, RefusesNamesThatAreNotPlainAndFilesInTheWay)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    ScopedEnv cache("VELNOR_CACHE_BASE", scratch.path());
    for (const QString &name : {QStringLiteral(""), QStringLiteral(".."), QStringLiteral("../imager"),
                                QStringLiteral("a/b"), QStringLiteral("imager agent")}) {
        const velnor::agents::FolderResult folder = agentDataFolder(name);
        EXPECT_FALSE(folder) << name.toStdString();
        EXPECT_TRUE(folder.path.isEmpty()) << name.toStdString();
    }
    // Looks at the scratch folder itself, where "../imager" would have landed had it been joined
    // to "agents". This has to come before the next step, which puts an entry there on purpose.
    EXPECT_EQ(QDir(scratch.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList())
            << "nothing made for a refused name";

    // A plain file now holds the name "agents", so the folder below it cannot be made and the
    // error has to say so.
    writeRaw(scratch.path() + QStringLiteral("/agents"), "a file");
    const velnor::agents::FolderResult blocked = agentDataFolder(QStringLiteral("imager"));
    EXPECT_FALSE(blocked);
    EXPECT_TRUE(blocked.error.contains(QStringLiteral("in the way"))) << blocked.error.toStdString();
}

namespace config_test {

// One state of the settings file before load(). An empty reasonContains also selects the branch of
// the test that expects the file's values.
struct LoadCase
{
    const char *name;
    std::optional<QByteArray> file; // none: no file
    const char *reasonContains;     // "" when the file is read
    bool keptAside;
};

} // namespace config_test

class ConfigLoad : public ::testing::TestWithParam<LoadCase>
{
};

// A missing or damaged file gives the defaults and a reason; a damaged one is kept aside.
TEST_P(ConfigLoad, GivesDefaultsAndAReasonUnlessTheFileIsWhole)
{
    const LoadCase &c = GetParam();
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    AgentConfig config(scratch.path());
    if (c.file)
        writeRaw(config.filePath(), *c.file);
    // Were this value to survive load(), the check for empty values() in the failing cases would
    // catch it.
    config.setValue(QStringLiteral("left over"), 1); // load() starts afresh

    const QString reason = config.load();
    if (*c.reasonContains == '\0') {
        EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
        // The defaults passed here differ from what the file holds, CLIENT against LOCAL and 1
        // against 5, so a default returned by mistake cannot pass for a value read.
        EXPECT_EQ(config.text(QStringLiteral("mode"), QStringLiteral("CLIENT")), QStringLiteral("LOCAL"));
        EXPECT_EQ(config.number(QStringLiteral("count"), 1), 5);
    } else {
        EXPECT_TRUE(reason.contains(QLatin1String(c.reasonContains))) << reason.toStdString();
        EXPECT_TRUE(config.values().isEmpty());
        EXPECT_EQ(config.text(QStringLiteral("mode"), QStringLiteral("CLIENT")), QStringLiteral("CLIENT"));
        EXPECT_EQ(config.number(QStringLiteral("count"), 1), 1);
    }
    // Checked in both directions: a whole or missing file must leave no ".bad" behind.
    const QString kept = config.filePath() + QStringLiteral(".bad");
    EXPECT_EQ(QFile::exists(kept), c.keptAside);
    if (c.keptAside) {
        // The copy must hold the damaged bytes unchanged. Rows with keptAside set need a file,
        // since it is dereferenced here.
        EXPECT_EQ(readAll(kept), *c.file);
        EXPECT_TRUE(reason.contains(kept)) << reason.toStdString();
    }
}

// An empty file counts as damaged, unlike a missing one, and "[1, 2]" is valid JSON but still
// refused. The binary row gives its length of 4 because its first byte is zero, where a length
// taken from the string would end at 0.
INSTANTIATE_TEST_SUITE_P(Agents, ConfigLoad,
                         ::testing::Values(LoadCase{"whole", QByteArray(R"({"mode": "LOCAL", "count": 5})"), "", false},
                                           LoadCase{"missing", std::nullopt, "no saved settings", false},
                                           LoadCase{"cut_short", QByteArray(R"({"mode": "LOCAL", "cou)"), "is damaged",
                                                    true},
                                           LoadCase{"empty", QByteArray(), "is damaged", true},
                                           LoadCase{"not_an_object", QByteArray("[1, 2]"), "not a JSON object", true},
                                           LoadCase{"binary", QByteArray("\x00\xff\xfe{", 4), "is damaged", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// An agent opening its settings: a first start is said nowhere, a damaged file is a warning for the
// agent to give once its device is there, and no folder is no settings (the agent's load fails).
TEST(AgentConfig, OpenedAtAttachWarnsOnlyOfADamagedFile)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    ScopedEnv cache("VELNOR_CACHE_BASE", scratch.path());
    // No file exists yet, so load() has a reason to give, but it must not come out as a warning.
    velnor::agents::OpenedConfig first = velnor::agents::openAgentConfig(QStringLiteral("imager"), "Imager Agent");
    ASSERT_NE(first.config, nullptr);
    EXPECT_EQ(first.folder, scratch.path() + QStringLiteral("/agents/imager"));
    EXPECT_EQ(first.warning, "");

    // Cuts the file short where the first opening said it lies; the second opening then has to
    // find it there.
    writeRaw(first.config->filePath(), R"({"mode": "LO)");
    const velnor::agents::OpenedConfig damaged =
            velnor::agents::openAgentConfig(QStringLiteral("imager"), "Imager Agent");
    ASSERT_NE(damaged.config, nullptr);
    // rfind() with position 0 tests only the start of the text, so this asks for a prefix.
    EXPECT_EQ(damaged.warning.rfind("Warning: settings start from their defaults: ", 0), 0u) << damaged.warning;
    EXPECT_NE(damaged.warning.find("config.json.bad"), std::string::npos) << damaged.warning;

    // The "agents" folder exists from the openings above, so only the agent's own folder is
    // blocked, by a file of its name.
    writeRaw(scratch.path() + QStringLiteral("/agents/guider"), "a file");
    EXPECT_EQ(velnor::agents::openAgentConfig(QStringLiteral("guider"), "Guider Agent").config, nullptr);
}

// A value of the wrong type (an older or hand-edited file) gives the default, never a
// converted value.
TEST(AgentConfig, ValuesOfTheWrongTypeGiveTheDefault)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    AgentConfig config(scratch.path());
    writeRaw(config.filePath(), R"({"count": "5", "mode": 3, "dither": "yes", "focus": [1], "list": {}})");
    // The file is a whole JSON object, so loading succeeds; wrong types show only when a value is
    // asked for. The string "5" then gives the default 1, not 5.
    ASSERT_EQ(config.load(), QString());
    EXPECT_EQ(config.number(QStringLiteral("count"), 1), 1);
    EXPECT_EQ(config.text(QStringLiteral("mode"), QStringLiteral("CLIENT")), QStringLiteral("CLIENT"));
    EXPECT_FALSE(config.flag(QStringLiteral("dither"), false));
    EXPECT_TRUE(config.object(QStringLiteral("focus")).isEmpty());
    EXPECT_TRUE(config.array(QStringLiteral("list")).isEmpty());
}

// Saves twice and reads back through a second AgentConfig, so the values come from the disk and
// not from the writer's memory.
TEST(AgentConfig, SaveReplacesTheFileWholeAndPrivately)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    {
        AgentConfig config(scratch.path());
        config.setValue(QStringLiteral("mode"), QStringLiteral("BOTH"));
        config.setValue(QStringLiteral("exposure"), 2.5);
        config.setValue(QStringLiteral("dither"), true);
        QJsonObject focus;
        focus.insert(QStringLiteral("Focuser Simulator"), 120);
        config.setValue(QStringLiteral("focus"), focus);
        ASSERT_EQ(config.save(), QString());
        // Only the second save holds 3.0, so reading 3.0 below rather than 2.5 shows that the
        // existing file was replaced.
        config.setValue(QStringLiteral("exposure"), 3.0);
        ASSERT_EQ(config.save(), QString()) << "over an existing file";
    }
    AgentConfig read(scratch.path());
    ASSERT_EQ(read.load(), QString());
    EXPECT_EQ(read.text(QStringLiteral("mode"), {}), QStringLiteral("BOTH"));
    EXPECT_EQ(read.number(QStringLiteral("exposure"), 0), 3.0);
    EXPECT_TRUE(read.flag(QStringLiteral("dither"), false));
    EXPECT_EQ(read.object(QStringLiteral("focus")).value(QStringLiteral("Focuser Simulator")).toDouble(), 120);
    EXPECT_EQ(modeOf(read.filePath()), mode_t(0600));
    EXPECT_EQ(QDir(scratch.path()).entryList(QDir::Files), QStringList{QStringLiteral("config.json")})
            << "no temporary left beside it";
}

// A write that cannot finish leaves the file as it was and no temporary behind.
TEST(AgentConfig, AFailedWriteLeavesTheOldFileAndNoTemporary)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // The rename cannot replace a folder: the failure comes after the temporary was written.
    const QString blocked = scratch.path() + QStringLiteral("/config.json");
    // Makes "config.json" itself a folder, with one inside it whose survival shows that the failed
    // write removed nothing.
    ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/inside")));
    const QString reason = writeFileAtomically(blocked, "{}");
    EXPECT_TRUE(reason.startsWith(QStringLiteral("cannot write ") + blocked)) << reason.toStdString();
    EXPECT_TRUE(QFileInfo(blocked + QStringLiteral("/inside")).isDir());
    // Hidden files are listed too, so a temporary with a leading dot would be found. The blocking
    // folder is not a file and does not count.
    EXPECT_EQ(QDir(scratch.path()).entryList(QDir::Files | QDir::Hidden), QStringList());

    // No folder to write in at all.
    AgentConfig gone(scratch.path() + QStringLiteral("/missing"));
    // save() reports the failure with the file's path rather than making the missing folder.
    const QString missing = gone.save();
    EXPECT_TRUE(missing.contains(QStringLiteral("missing/config.json"))) << missing.toStdString();
}
