// The imager panel's file names: the prefix built from the panel's choices, the "PREFIX" of a
// local agent, the numbered names of saved images on a real disk, and the checks of names and
// formats that come from an agent.

#include "panels/imager/FileNaming.h"
#include "tests/support/QStringPrinter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace filenaming;

namespace {

// Runs the number search against a list of names held in memory, so naming rules can be checked
// without a disk. numberedName gets a predicate that answers whether a name is taken; it gives the
// chosen name, or nullopt when there is none.
std::optional<QString> namingNameAmong(const QString &fileName, const QStringList &present)
{
    // The set keeps lookups cheap for the case with 999 names. The lambda refers to this local, so
    // it is valid only during the call.
    const QSet<QString> taken(present.begin(), present.end());
    return numberedName(fileName, [&taken](const QString &name) { return taken.contains(name); });
}

// A file that cannot be opened gives a marker text instead of empty bytes, so a comparison can
// tell a missing file from an empty one.
QByteArray namingRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Creates or truncates the file and succeeds only when write accepted every byte. The QFile
// destructor closes the file on return, which flushes its buffer before anyone reads the file
// back.
bool namingWrite(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Lists hidden entries and, through System, dangling links too, so a stray leftover shows up in
// the exact comparisons. The result is sorted by name, so expected lists must be in that order. A
// folder that cannot be listed also gives an empty list.
QStringList namingEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// --- prefix ---------------------------------------------------------------------------------

TEST(ImageFilePrefix, BuildsThePartsInOrder)
{
    // The panel of the worked examples: prefix M31, frame type Light, mode "RAW 16", filter Ha.
    PrefixParts m31;
    m31.base = "M31";
    m31.frameType = "Light";
    m31.mode = "RAW 16";
    m31.filter = "Ha";

    struct Case
    {
        const char *what;
        // Applied to a copy of the M31 parts, so a case states only what differs from them.
        std::function<void(PrefixParts &)> change;
        QString expected;
    };
    // The expected texts fix the duration rule: below 1 s four decimals (0.5 gives 0.5000s), from
    // 1 s on a rounded whole number (90.6 gives 91s). The "/" of a shutter title becomes "|",
    // since "/" would separate folders in a path, and "s" is added only when the title lacks it.
    // An empty title still gives 0s, while a title that was not set gives no part.
    const std::vector<Case> cases = {
            {"disabled shutter, 300 s", [](PrefixParts &p) { p.exposure = 300; }, "M31_Light_RAW_16_Ha_300s"},
            {"disabled shutter, 0.5 s", [](PrefixParts &p) { p.exposure = 0.5; }, "M31_Light_RAW_16_Ha_0.5000s"},
            {"digital camera at 1/125", [](PrefixParts &p) { p.shutterTitle = "1/125"; }, "M31_Light_RAW_16_Ha_1|125s"},
            {"no duration part", [](PrefixParts &) {}, "M31_Light_RAW_16_Ha"},
            {"just below one second", [](PrefixParts &p) { p.exposure = 0.01; }, "M31_Light_RAW_16_Ha_0.0100s"},
            {"one second is whole", [](PrefixParts &p) { p.exposure = 1; }, "M31_Light_RAW_16_Ha_1s"},
            {"whole seconds round", [](PrefixParts &p) { p.exposure = 90.6; }, "M31_Light_RAW_16_Ha_91s"},
            {"shutter title already ends in s", [](PrefixParts &p) { p.shutterTitle = "30s"; },
             "M31_Light_RAW_16_Ha_30s"},
            {"shutter without a selection", [](PrefixParts &p) { p.shutterTitle = ""; }, "M31_Light_RAW_16_Ha_0s"},
            {"shutter wins over the exposure value",
             [](PrefixParts &p) {
                 // Both sources of the duration are set; only the title may appear, so the 2 must
                 // leave no trace in the name.
                 p.shutterTitle = "1/4000";
                 p.exposure = 2;
             },
             "M31_Light_RAW_16_Ha_1|4000s"},
            {"temperature, offset and gain",
             [](PrefixParts &p) {
                 // These parts stand between the filter and the duration, in the order
                 // temperature, offset, gain. The numbers round to whole ones: 10.4 gives 10 and
                 // 120.6 gives 121, while the temperature is taken as text.
                 p.temperature = "-10";
                 p.offset = 10.4;
                 p.gain = 120.6;
                 p.exposure = 300;
             },
             "M31_Light_RAW_16_Ha_-10_10_121_300s"},
            {"blanks of mode and filter become _, of the temperature stay",
             [](PrefixParts &p) {
                 p.mode = "RAW 16 1x1";
                 p.filter = "H alpha";
                 p.temperature = "-5 C";
             },
             "M31_Light_RAW_16_1x1_H_alpha_-5 C"},
            {"only the base",
             [](PrefixParts &p) {
                 // Parts that are not set must vanish together with their underscore, so that
                 // "M31" has no trailing "_".
                 p.frameType.reset();
                 p.mode.reset();
                 p.filter.reset();
             },
             "M31"},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case keeps one case's changes out of the next.
        PrefixParts parts = m31;
        c.change(parts);
        EXPECT_EQ(imageFilePrefix(parts), c.expected) << c.what;
    }
}

TEST(ImageFilePrefix, PrefixSentToALocalAgent)
{
    // "_XXX" is appended to a prefix without placeholders, even to an empty one, while the prefix
    // with %D and %C passes through unchanged. templateName instead ends in _000, the form that
    // the number search replaces.
    EXPECT_EQ(localModePrefix("M31_Light_RAW_16_Ha_300s"), "M31_Light_RAW_16_Ha_300s_XXX");
    EXPECT_EQ(localModePrefix("M31_%D_%C"), "M31_%D_%C");
    EXPECT_EQ(localModePrefix(""), "_XXX");
    EXPECT_EQ(templateName("IMG", ".fits"), "IMG_000.fits");
}

// --- numbered names ---------------------------------------------------------------------------

TEST(NumberedName, FirstFreeNumberOfTheFileName)
{
    struct Case
    {
        const char *what;
        QString fileName;
        QStringList present;
        std::optional<QString> expected;
    };
    // Holds the 999 names IMG_001 to IMG_999, so the next free number is 1000. The width in %03d
    // is a minimum, which is why four digits follow without a gap.
    QStringList thousand;
    for (int n = 1; n <= 999; ++n)
        thousand << QString::asprintf("IMG_%03d.fits", n);
    // The pattern is an underscore, any count of digits and a dot; its last occurrence is
    // replaced, counting from 001 whatever number stood there. In "M31_2.5_7.fits" both "_2." and
    // "_7." fit, so only the 7 changes and the result is "M31_2.5_001.fits". A name without the
    // pattern is tried once as it is and gives nullopt when taken.
    const std::vector<Case> cases = {
            {"empty folder", templateName("IMG", ".fits"), {}, "IMG_001.fits"},
            {"a deleted number is reused", "IMG_000.fits", {"IMG_001.fits", "IMG_003.fits"}, "IMG_002.fits"},
            {"an agent's number is replaced", "M31_Light_005.fits", {}, "M31_Light_001.fits"},
            {"more digits from 1000 on", "IMG_000.fits", thousand, "IMG_1000.fits"},
            {"without the pattern the name itself", "M31_Light.fits", {}, "M31_Light.fits"},
            {"without the pattern, taken", "M31_Light.fits", {"M31_Light.fits"}, std::nullopt},
            {"no underscore at all", "IMG.fits", {"IMG_001.fits"}, "IMG.fits"},
            {"zero digits still match", "flat_.fits", {}, "flat_001.fits"},
            {"the last pattern of the name", "M31_2.5_7.fits", {}, "M31_2.5_001.fits"},
            {"everything after the dot stays", "IMG_000.fits.gz", {"IMG_001.fits.gz"}, "IMG_002.fits.gz"},
            {"other suffixes do not take a number",
             "IMG_000.fits",
             {"IMG_001.xisf", "IMG_001.fits.gz"},
             "IMG_001.fits"},
            {"a decomposed accent before the number",
             QString::fromUtf8("Cafe\xcc\x81_000.fits"),
             {QString::fromUtf8("Cafe\xcc\x81_001.fits")},
             QString::fromUtf8("Cafe\xcc\x81_002.fits")},
            {"a newline in the name does not hide the pattern", "a\nb_004.fits", {}, "a\nb_001.fits"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(namingNameAmong(c.fileName, c.present), c.expected) << c.what;
}

TEST(NumberedName, StopsAfter999999)
{
    int asked = 0;
    QString last;
    // Calls every name taken, which drives the search to its limit, and records how often it was
    // asked and for which name last.
    const auto all = [&](const QString &name) {
        ++asked;
        last = name;
        return true;
    };
    EXPECT_EQ(numberedName("IMG_000.fits", all), std::nullopt);
    // One question for each number from 1 to 999999: none is skipped, none is asked twice, and the
    // search ends there.
    EXPECT_EQ(asked, 999999);
    EXPECT_EQ(last, "IMG_999999.fits");

    // The last number is still used.
    const auto allButLast = [](const QString &name) {
        return name != "IMG_999999.fits";
    };
    EXPECT_EQ(numberedName("IMG_000.fits", allButLast), "IMG_999999.fits");
}

// --- saving on disk ---------------------------------------------------------------------------

TEST(SaveNumbered, NumbersFilesInTheFolderAndNeverOverwrites)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString folder = temporary.path();
    const QString name = templateName("IMG", ".fits");

    // The same template is passed each time; the number comes only from what the folder already
    // holds.
    for (const char *content : {"one", "two", "three"}) {
        const SaveResult saved = saveNumbered(folder, name, content);
        ASSERT_TRUE(saved.error.isEmpty()) << saved.error.toStdString();
        ASSERT_FALSE(saved.noFreeName);
    }
    // The exact list also proves that saving leaves no helper file behind.
    EXPECT_EQ(namingEntries(folder), QStringList({"IMG_001.fits", "IMG_002.fits", "IMG_003.fits"}));

    // The user deletes _002: the next save takes it, the others keep their bytes.
    ASSERT_TRUE(QFile::remove(folder + "/IMG_002.fits"));
    // With 001 and 003 present the lowest gap is 2, so the search does not simply continue after
    // the highest number.
    const SaveResult again = saveNumbered(folder, name, "four");
    EXPECT_EQ(again.path, folder + "/IMG_002.fits");
    EXPECT_EQ(namingRead(folder + "/IMG_001.fits"), "one");
    EXPECT_EQ(namingRead(folder + "/IMG_002.fits"), "four");
    EXPECT_EQ(namingRead(folder + "/IMG_003.fits"), "three");

    // A trailing "/" on the folder makes no double one.
    const SaveResult slash = saveNumbered(folder + "/", name, "five");
    EXPECT_EQ(slash.path, folder + "/IMG_004.fits");
}

TEST(SaveNumbered, RenumbersAgentFilesAndSavesAPlainNameOnce)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString folder = temporary.path();

    // The folder is empty, so the agent's 005 is dropped and counting starts at 001.
    EXPECT_EQ(saveNumbered(folder, "M31_Light_005.fits", "a").path, folder + "/M31_Light_001.fits");

    const SaveResult first = saveNumbered(folder, "IMG.fits", "first");
    EXPECT_EQ(first.path, folder + "/IMG.fits");
    EXPECT_TRUE(first.error.isEmpty());
    // A name without a number has no alternative, so a second save must refuse. This outcome is
    // told by noFreeName with no path and no error text, which keeps it apart from a failed
    // create.
    const SaveResult second = saveNumbered(folder, "IMG.fits", "second");
    EXPECT_TRUE(second.noFreeName);
    EXPECT_FALSE(second.path);
    EXPECT_TRUE(second.error.isEmpty()); // nothing to log
    EXPECT_EQ(namingRead(folder + "/IMG.fits"), "first");
}

TEST(SaveNumbered, FoldersAndLinksCountAsTaken)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString folder = temporary.path();
    // A folder occupies a name just as a file does, so number 1 is gone.
    ASSERT_TRUE(QDir(folder).mkdir("IMG_001.fits"));
    // A dangling link must not be written through: its target stays absent.
    ASSERT_TRUE(QFile::link(folder + "/elsewhere.fits", folder + "/IMG_002.fits"));
    // The leading dot makes this a different name, so it must not use up number 3. Together with
    // the folder at 1, the link at 2 and the file at 4, that leaves 003 as the first free name.
    ASSERT_TRUE(namingWrite(folder + "/.IMG_003.fits", "hidden"));
    ASSERT_TRUE(namingWrite(folder + "/IMG_004.fits", "old"));

    const SaveResult saved = saveNumbered(folder, "IMG_000.fits", "new");
    EXPECT_EQ(saved.path, folder + "/IMG_003.fits");
    // QFileInfo::exists follows links, so it is asked about the target itself: a write through the
    // link would have created it.
    EXPECT_FALSE(QFileInfo::exists(folder + "/elsewhere.fits"));
    EXPECT_EQ(namingRead(folder + "/IMG_004.fits"), "old");
}

TEST(SaveNumbered, OnlyTheFileNameIsNumberedNeverTheFolder)
{
    struct Case
    {
        const char *what;
        QString subfolder;
        QString fileName;
        QString expectedName;
    };
    // "M31_2.5" contains "_2.", which fits the number pattern. If the whole path were searched,
    // "IMG.fits" in that folder would have the folder's 2 replaced and the path would lead
    // elsewhere. The accents are a letter plus a combining mark, two characters each, and must
    // come through unchanged.
    const std::vector<Case> cases = {
            {"a folder that looks like a number", "M31_2.5", "IMG.fits", "IMG.fits"},
            {"a numbered name in such a folder", "M31_2.5", "IMG_000.fits", "IMG_001.fits"},
            {"a decomposed accent in the folder", QString::fromUtf8("Cafe\xcc\x81_7.2"), "IMG_000.fits",
             "IMG_001.fits"},
            {"a decomposed accent without a pattern in the folder", QString::fromUtf8("Ce\xcc\x81phe\xcc\x81"),
             "M31_Light_005.fits", "M31_Light_001.fits"},
    };
    for (const Case &c : cases) {
        QTemporaryDir temporary;
        ASSERT_TRUE(temporary.isValid());
        ASSERT_TRUE(QDir(temporary.path()).mkdir(c.subfolder)) << c.what;
        const QString folder = temporary.path() + "/" + c.subfolder;

        const SaveResult saved = saveNumbered(folder, c.fileName, "data");
        EXPECT_TRUE(saved.error.isEmpty()) << c.what << ": " << saved.error.toStdString();
        EXPECT_EQ(saved.path, folder + "/" + c.expectedName) << c.what;
        EXPECT_EQ(namingEntries(folder), QStringList({c.expectedName})) << c.what;
        // Nothing was written beside the folder.
        EXPECT_EQ(namingEntries(temporary.path()), QStringList({c.subfolder})) << c.what;
    }
}

TEST(SaveNumbered, AFailedCreateReportsTheSystemsReason)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString regularFile = temporary.path() + "/plain";
    ASSERT_TRUE(namingWrite(regularFile, "x"));

    struct Case
    {
        const char *what;
        QString folder;
    };
    // Three ways in which the file cannot be created although its name is not taken. Trying
    // further numbers would not help, so the first failure has to end the search.
    const std::vector<Case> cases = {
            {"the folder is a regular file", regularFile},
            {"the folder lies under a regular file", regularFile + "/below"},
            {"the folder does not exist", temporary.path() + "/missing"},
    };
    for (const Case &c : cases) {
        const SaveResult saved = saveNumbered(c.folder, "IMG_000.fits", "data");
        EXPECT_FALSE(saved.error.isEmpty()) << c.what;
        EXPECT_FALSE(saved.noFreeName) << c.what;
        // The path of the failed attempt is still reported, so a message can name the file.
        EXPECT_EQ(saved.path, c.folder + "/IMG_001.fits") << c.what;
    }
    // The missing folder was not created along the way, and the regular file is untouched.
    EXPECT_EQ(namingEntries(temporary.path()), QStringList({"plain"}));
    EXPECT_EQ(namingRead(regularFile), "x");
}

// Outcomes of a check run in a child process (its exit status).
enum NamingChildResult { ChildPassed = 0, ChildNoSetup = 10, ChildFailed = 11 };

// Runs `body` in a forked child, so that it may change its mount namespace or drop its
// capabilities without touching the test process; gives the child's exit status.
int namingRunInChild(const std::function<int()> &body)
{
    // The child works on a copy of the process, so a failed EXPECT there would not reach the
    // parent's test; the body's outcome travels back as the exit status instead.
    const pid_t child = fork();
    if (child < 0)
        return -1;
    // _exit ends the child without returning into the test, so its copy of the QTemporaryDir is
    // not destroyed and does not delete the folder the parent still uses. It also skips exit
    // handlers and does not flush output buffers inherited from the parent.
    if (child == 0)
        _exit(body());
    int status = 0;
    // A child killed by a signal gives -1, which equals none of the named outcomes, so the test
    // fails rather than being skipped.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Makes the permissions of files apply to this process even when it runs as root.
bool namingDropFileCapabilities()
{
    // The 0 is the process id and means the caller itself. Version 3 of the interface spreads the
    // capability bits over two 32-bit blocks, hence the array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // The current sets are read first, so that only the chosen bits change and the rest are
    // written back as they were.
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        // The quotient picks the block and the remainder the bit: CAP_DAC_OVERRIDE is 1, so bit 1
        // of data[0] is cleared. The bit must leave both sets, because the kernel refuses an
        // effective capability that is not permitted.
        data[capability / 32].effective &= ~(1u << (capability % 32));
        data[capability / 32].permitted &= ~(1u << (capability % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

// A write that runs out of space leaves no file. The full disk is a small tmpfs mounted in a
// private mount namespace of a child process; where that cannot be set up the test is skipped.
TEST(SaveNumbered, AFailedWriteRemovesTheFile)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString folder = temporary.path();

    const int result = namingRunInChild([&folder] {
        // Kept in a named variable so that the bytes behind constData() stay valid for the mount
        // call.
        const QByteArray mountPoint = QFile::encodeName(folder);
        // The order matters: first an own mount namespace, then all its mounts made private, and
        // only then the tmpfs. Without the middle step the new mount could spread to the parent's
        // namespace. No unmount is needed, since the namespace ends with the child.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=64k") != 0)
            return ChildNoSetup;
        // 1 MiB against a 64 KiB disk: creating the file works, and the space runs out during the
        // write.
        const SaveResult saved = saveNumbered(folder, "IMG_000.fits", QByteArray(1 << 20, 'x'));
        // The folder must be listed here in the child, because the parent does not see the tmpfs
        // and would find its own empty folder in any case.
        const bool failedCleanly = !saved.error.isEmpty() && saved.path == folder + "/IMG_001.fits" &&
                                   !saved.noFreeName && namingEntries(folder).isEmpty();
        return failedCleanly ? ChildPassed : ChildFailed;
    });
    if (result == ChildNoSetup)
        GTEST_SKIP() << "no private tmpfs could be mounted here";
    EXPECT_EQ(result, ChildPassed) << "the write did not fail, or left a file, or reported another path";
}

// A folder that cannot be listed (no read permission) hides its files from the search, as files
// created after the listing are hidden: the exclusive create finds them taken and the next free
// number is used. A folder that cannot be written fails with the system's reason. The
// permissions are made to apply by dropping the file capabilities in a child process.
TEST(SaveNumbered, ANameTakenAfterTheListingMovesOnAndAReadOnlyFolderFails)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString unlisted = temporary.path() + "/unlisted";
    const QString readOnly = temporary.path() + "/readonly";
    ASSERT_TRUE(QDir().mkpath(unlisted) && QDir().mkpath(readOnly));
    // The files have to exist before the permissions change, as the setup relies on normal access.
    ASSERT_TRUE(namingWrite(unlisted + "/IMG_001.fits", "one") && namingWrite(unlisted + "/IMG_002.fits", "two"));
    // Write and execute without read: files inside can be opened and created by name, but the
    // folder cannot be listed.
    ASSERT_TRUE(QFile::setPermissions(unlisted, QFile::WriteOwner | QFile::ExeOwner));
    // Read and execute without write: the folder can be listed, but nothing can be created in it.
    ASSERT_TRUE(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner));

    const int result = namingRunInChild([&] {
        // The capabilities go first, then an empty listing proves that the permissions really
        // apply. If the two files were still visible, the search would reach 003 by the listing
        // alone and the exclusive create would go untested.
        if (!namingDropFileCapabilities() || !namingEntries(unlisted).isEmpty())
            return ChildNoSetup;
        // The listing shows nothing, so 001 is tried and found to exist, then 002, and 003
        // succeeds.
        const SaveResult moved = saveNumbered(unlisted, "IMG_000.fits", "three");
        const SaveResult refused = saveNumbered(readOnly, "IMG_000.fits", "x");
        const bool passed = moved.error.isEmpty() && moved.path == unlisted + "/IMG_003.fits" &&
                            !refused.error.isEmpty() && refused.path == readOnly + "/IMG_001.fits";
        return passed ? ChildPassed : ChildFailed;
    });
    // The permissions live on disk and outlast the child. They are restored before the skip and
    // the checks, because the listings below need read access and the temporary folder must be
    // removable at the end.
    QFile::setPermissions(unlisted, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (result == ChildNoSetup)
        GTEST_SKIP() << "the folder permissions cannot be made to apply here";
    EXPECT_EQ(result, ChildPassed);
    // Checked in the parent with access restored: the two existing files kept their bytes, and the
    // refused save left nothing behind.
    EXPECT_EQ(namingEntries(unlisted), QStringList({"IMG_001.fits", "IMG_002.fits", "IMG_003.fits"}));
    EXPECT_EQ(namingRead(unlisted + "/IMG_001.fits"), "one");
    EXPECT_EQ(namingRead(unlisted + "/IMG_002.fits"), "two");
    EXPECT_EQ(namingRead(unlisted + "/IMG_003.fits"), "three");
    EXPECT_TRUE(namingEntries(readOnly).isEmpty());
}

// --- names and formats from an agent ----------------------------------------------------------

TEST(AgentNames, PlainFileNames)
{
    // A plain name is one path component: not empty, not "." or "..", and without "/", "\" or a
    // NUL character. Other leading dots are fine, so "..." passes. The NUL case is joined from
    // pieces because a string literal converted to QString would end at the NUL.
    const std::vector<std::pair<QString, bool>> cases = {
            {"M31_Light_001.fits", true},
            {".hidden.fits", true},
            {"...", true},
            {"a b.fits", true},
            {QString::fromUtf8("Ce\xcc\x81phe\xcc\x81.fits"), true},
            {"", false},
            {".", false},
            {"..", false},
            {"../x.fits", false},
            {"/etc/passwd", false},
            {"sub/x.fits", false},
            {"x.fits/", false},
            {"..\\x.fits", false},
            {QString("x") + QChar(u'\0') + QString(".fits"), false},
    };
    for (const auto &[name, plain] : cases)
        EXPECT_EQ(isPlainFileName(name), plain) << name.toStdString();
}

TEST(AgentNames, SafeSuffixes)
{
    // A suffix is kept, with its case, when it is one or two parts of a dot and ASCII letters, up
    // to ten letters in the longest case here; anything else listed becomes ".bin". The limits are
    // tested on both sides: ten letters pass and eleven do not, ".fits.gz" passes and
    // ".tar.fits.gz" does not. The trailing newline matters because "$" in a regular expression
    // can also match just before it.
    const std::vector<std::pair<QString, QString>> cases = {
            {".fits", ".fits"},
            {".fits.gz", ".fits.gz"},
            {".FITS", ".FITS"},
            {".jpeg", ".jpeg"},
            {".a", ".a"},
            {".abcdefghij", ".abcdefghij"},
            {".abcdefghijk", ".bin"},
            {".tar.fits.gz", ".bin"},
            {"fits", ".bin"},
            {"", ".bin"},
            {".", ".bin"},
            {"..fits", ".bin"},
            {".fits.", ".bin"},
            {"./x", ".bin"},
            {"/../../x", ".bin"},
            {".fi ts", ".bin"},
            {".fits\n", ".bin"},
            {QString::fromUtf8(".f\xc3\xaft"), ".bin"},
    };
    for (const auto &[format, suffix] : cases)
        EXPECT_EQ(safeSuffix(format), suffix) << format.toStdString();
}
