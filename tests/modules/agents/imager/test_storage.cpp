// Storage: names from PREFIX, never overwriting (a file there before, a name taken between the choice and the
// rename, on both rename paths), never leaving a partial file (a write that fails, a full and a read-only file
// system), the journal, the file list after a restart, and nothing a client names reaching another file.

#include "modules/agents/imager/Storage.h"

#include "tests/modules/agents/imager/TestFiles.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

using namespace velnor::agents::imager;
using imagertest::crcOf;
using imagertest::entries;
using imagertest::kStartMs;
using imagertest::readFile;
using imagertest::writeFile;

namespace {

// A FITS file without data whose header holds `dateObs` (none when empty).
std::string fitsWithDate(const std::string &dateObs)
{
    std::string header;
    const auto card = [&](const std::string &text) {
        header += text + std::string(80 - text.size(), ' ');
    };
    card("SIMPLE  =                    T");
    card("BITPIX  =                    8");
    card("NAXIS   =                    0");
    if (!dateObs.empty())
        card("DATE-OBS= '" + dateObs + "'");
    card("END");
    header.resize(2880, ' ');
    return header;
}

SaveRequest frame(const std::string &bytes, const std::string &prefix, const std::string &format = ".fits",
                  int64_t number = 1)
{
    SaveRequest request;
    request.bytes = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    request.format = format;
    request.prefix = prefix;
    request.exposureStartMs = kStartMs + number * 1000;
    request.frame = number;
    return request;
}

std::vector<std::string> listedNames(const Storage &storage)
{
    std::vector<std::string> names;
    for (const StoredFile &file : storage.files())
        names.push_back(file.name);
    return names;
}

class StorageTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Templates use local time: make it the same everywhere.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_FALSE(root.path().empty());
        data = imagertest::makeFolder(root / "data");
        images = imagertest::makeFolder(root / "images");
    }

    imagertest::ScratchFolder root;
    std::string data, images;
};

struct NameCase
{
    const char *prefix;
    const char *format;
    std::vector<std::string> existing; // files in the folder before
    const char *expected;
};

std::vector<std::string> numbered(const char *stem, int count, const char *extension)
{
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%03d%s", stem, i, extension);
        names.push_back(name);
    }
    return names;
}

void PrintTo(const NameCase &c, std::ostream *out)
{
    *out << "prefix \"" << c.prefix << "\" format \"" << c.format << "\" with " << c.existing.size() << " taken";
}

class NamingTest : public StorageTest, public testing::WithParamInterface<NameCase>
{
};

TEST_P(NamingTest, StoresUnderTheFirstFreeName)
{
    const NameCase &c = GetParam();
    for (const std::string &name : c.existing)
        writeFile(images + "/" + name, "before");
    Storage storage(data, images);
    const Result<StoredFile> stored = storage.store(frame("frame bytes", c.prefix, c.format), nullptr);
    ASSERT_TRUE(stored.ok()) << stored.error;
    EXPECT_EQ(stored.value.name, c.expected);
    EXPECT_EQ(readFile(images + "/" + c.expected), "frame bytes");
    // Nothing else changed: no file replaced, nothing left beside it, nothing written outside the folder.
    for (const std::string &name : c.existing)
        EXPECT_EQ(readFile(images + "/" + name), "before") << name;
    EXPECT_EQ(entries(images).size(), c.existing.size() + 1);
    EXPECT_EQ(entries(root.path()), (std::vector<std::string>{"data", "images"}));
}

INSTANTIATE_TEST_SUITE_P(
        Storage, NamingTest,
        testing::Values(
                NameCase{"IMG_XXX", ".fits", {}, "IMG_001.fits"},
                NameCase{"IMG_XXX", ".fits", {"IMG_001.fits", "IMG_003.fits"}, "IMG_002.fits"}, // gaps filled
                NameCase{"IMG_XXX", ".fits", {"IMG_001.jpeg"}, "IMG_001.fits"},
                NameCase{"IMG_XXX", ".fits", numbered("IMG_", 999, ".fits"), "IMG_1000.fits"},
                NameCase{"IMG_XXXX", ".fits", {}, "IMG_0001.fits"},
                NameCase{"IMG_XXXXX", ".fits", {}, "IMG_X0001.fits"},
                NameCase{"M31_XXX_Light", ".fits", {}, "M31_001_Light.fits"},
                NameCase{"a_XXX_b_XXX", ".fits", {}, "a_XXX_b_001.fits"}, // the last one counts
                NameCase{"M31", ".fits", {}, "M31_001.fits"},             // "_XXX" implied
                NameCase{"", ".fits", {}, "_001.fits"},
                // Nothing names a path or a hidden file.
                NameCase{"../../x_XXX", ".fits", {}, "_.._x_001.fits"},
                NameCase{"..\\x_XXX", ".fits", {}, "_x_001.fits"}, NameCase{".hidden", ".fits", {}, "hidden_001.fits"},
                NameCase{"/etc/passwd", ".fits", {}, "_etc_passwd_001.fits"},
                NameCase{"a\tb\x7f\n_XXX", ".fits", {}, "a_b___001.fits"},
                // Templates: the local time at exposure start (frame 1 starts 1 s after kStartMs).
                NameCase{"M31_%Y%m%d_%H%M%S_%n", ".fits", {}, "M31_20240305_210710_001.fits"},
                NameCase{"%Y-%m-%d", ".fits", {}, "2024-03-05.fits"},
                NameCase{"%Y-%m-%d", ".fits", {"2024-03-05.fits"}, "2024-03-05_001.fits"},
                NameCase{"%Y-%m-%d", ".fits", {"2024-03-05.fits", "2024-03-05_001.fits"}, "2024-03-05_002.fits"},
                NameCase{"100%%_%q_%n", ".fits", {}, "100%_%q_001.fits"}, NameCase{"x%", ".fits", {}, "x%.fits"},
                NameCase{"%n_%n", ".fits", {"001_001.fits"}, "002_002.fits"},
                NameCase{"%Y_XXX", ".fits", {}, "2024_001.fits"}, NameCase{"../%Y/%n", ".fits", {}, "_2024_001.fits"},
                // Extensions: the format when it is one, else ".bin".
                NameCase{"IMG_XXX", ".fits.gz", {}, "IMG_001.fits.gz"},
                NameCase{"IMG_XXX", ".jpeg", {}, "IMG_001.jpeg"}, NameCase{"IMG_XXX", ".tar.gz.xz", {}, "IMG_001.bin"},
                NameCase{"IMG_XXX", "fits", {}, "IMG_001.bin"}, NameCase{"IMG_XXX", ".f/its", {}, "IMG_001.bin"},
                NameCase{"IMG_XXX", ".abcdefghijk", {}, "IMG_001.bin"}, NameCase{"IMG_XXX", ".", {}, "IMG_001.bin"},
                NameCase{"IMG_XXX", "", {}, "IMG_001.bin"}, NameCase{"IMG_XXX", ".fits.", {}, "IMG_001.bin"}));

TEST(Naming, PrefixIsCutAt200BytesOnACharacterBoundary)
{
    EXPECT_EQ(sanitizePrefix(std::string(300, 'a')), std::string(200, 'a'));
    // "é" is two bytes; cutting at 200 would split it.
    EXPECT_EQ(sanitizePrefix(std::string(199, 'a') + "\xc3\xa9" + "b"), std::string(199, 'a'));
    EXPECT_EQ(sanitizePrefix(std::string("a\0b", 3)), "a_b");
    EXPECT_EQ(sanitizePrefix("...."), "");
    const std::tm start = localTimeOf(kStartMs);
    EXPECT_EQ(NamePattern(std::string(300, 'a'), ".fits", start).candidate(0), std::string(200, 'a') + "_001.fits");
}

// The name is taken by someone else after the folder was looked at and before the rename: the rename must not
// replace that file, and the frame goes to the next number. Both rename paths.
class NameTakenMeanwhileTest : public StorageTest, public testing::WithParamInterface<bool>
{
};

TEST_P(NameTakenMeanwhileTest, MovesOnToTheNextNumber)
{
    Storage storage(data, images);
    CommitOptions options;
    options.refuseRenameNoReplace = GetParam();
    std::vector<std::string> tried;
    options.beforeRename = [&](const std::string &name) {
        tried.push_back(name);
        if (tried.size() == 1)
            writeFile(images + "/" + name, "someone else's");
    };
    const Result<StoredFile> stored = storage.store(frame("ours", "IMG_XXX"), nullptr, options);
    ASSERT_TRUE(stored.ok()) << stored.error;
    EXPECT_EQ(tried, (std::vector<std::string>{"IMG_001.fits", "IMG_002.fits"}));
    EXPECT_EQ(stored.value.name, "IMG_002.fits");
    EXPECT_EQ(readFile(images + "/IMG_001.fits"), "someone else's");
    EXPECT_EQ(readFile(images + "/IMG_002.fits"), "ours");
    EXPECT_EQ(entries(images), (std::vector<std::string>{"IMG_001.fits", "IMG_002.fits"}));
}

INSTANTIATE_TEST_SUITE_P(Storage, NameTakenMeanwhileTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "LinkAndUnlink" : "RenameNoReplace";
                         });

TEST_F(StorageTest, AFailingWriteLeavesNoFile)
{
    Storage storage(data, images);
    // A file size limit makes write(2) fail part way (EFBIG) on any file system, without privileges.
    struct rlimit before
    {
    };
    getrlimit(RLIMIT_FSIZE, &before);
    const sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = before;
    limit.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Result<StoredFile> stored = storage.store(frame(std::string(100000, 'x'), "IMG_XXX"), nullptr);
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, handler);

    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error, "storage: " + images + ": File too large");
    EXPECT_TRUE(entries(images).empty());
    EXPECT_TRUE(storage.files().empty());
}

// A small tmpfs of our own in a private mount namespace (the suite's runner has one; a run by hand gets its own
// here, so nothing is mounted where anyone else sees it). Skips where the process may not mount.
class SmallFileSystem
{
public:
    explicit SmallFileSystem(const std::string &where, const char *options)
    {
        if (unshare(CLONE_NEWNS) != 0) {
            reason_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            reason_ = std::string("making mounts private: ") + std::strerror(errno);
            return;
        }
        if (mount("tmpfs", where.c_str(), "tmpfs", 0, options) != 0) {
            reason_ = std::string("mounting tmpfs: ") + std::strerror(errno);
            return;
        }
        where_ = where;
    }
    ~SmallFileSystem()
    {
        if (!where_.empty())
            umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return !where_.empty(); }
    const std::string &reason() const { return reason_; }
    bool makeReadOnly() { return mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    std::string where_, reason_;
};

TEST_F(StorageTest, AFullFileSystemLeavesNoPartialFile)
{
    SmallFileSystem small(images, "size=64k,mode=0700");
    if (!small.mounted())
        GTEST_SKIP() << "no tmpfs of our own: " << small.reason();
    Storage storage(data, images);
    const Result<StoredFile> fits = storage.store(frame(std::string(8000, 'a'), "IMG_XXX"), nullptr);
    ASSERT_TRUE(fits.ok()) << fits.error;
    const Result<StoredFile> tooLarge = storage.store(frame(std::string(256 * 1024, 'b'), "IMG_XXX"), nullptr);
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_EQ(tooLarge.error, "storage: " + images + ": No space left on device");
    EXPECT_EQ(entries(images), (std::vector<std::string>{"IMG_001.fits"}));
    EXPECT_EQ(listedNames(storage), (std::vector<std::string>{"IMG_001.fits"}));
}

TEST_F(StorageTest, AReadOnlyFolderIsRefusedAndLeavesNothing)
{
    SmallFileSystem small(images, "size=64k,mode=0700");
    if (!small.mounted())
        GTEST_SKIP() << "no tmpfs of our own: " << small.reason();
    Storage storage(data, images);
    ASSERT_TRUE(small.makeReadOnly()) << std::strerror(errno);
    const Result<StoredFile> stored = storage.store(frame("bytes", "IMG_XXX"), nullptr);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error, "storage: " + images + ": Read-only file system");
    EXPECT_TRUE(entries(images).empty());
    // And a client choosing it is told why.
    EXPECT_EQ(Storage::checkDir(images, false), "\"" + images + "\": Read-only file system");
}

struct DirCase
{
    const char *name;
    std::string dir; // "@" stands for the scratch root
    bool remote;
    const char *reason; // nullptr: accepted
};

TEST_F(StorageTest, DirIsTakenOnlyAsALocalAbsoluteWritableFolder)
{
    writeFile(root / "file", "x");
    symlink(images.c_str(), (root / "link").c_str());
    const DirCase cases[] = {
            {"local absolute", images, false, nullptr},
            {"with the panel's slash", images + "/", false, nullptr},
            {"through a link", root / "link", false, nullptr},
            {"remote", images, true, "local client only"},
            {"relative", "images", false, "is not an absolute path"},
            {"empty", "", false, "is not an absolute path"},
            {"missing", root / "missing", false, "No such file or directory"},
            {"a file", root / "file", false, "is not a folder"},
    };
    Storage storage(data, images);
    for (const DirCase &c : cases) {
        const Status status = storage.setDir(c.dir, c.remote);
        if (!c.reason) {
            EXPECT_TRUE(status.ok()) << c.name << ": " << status.error;
            EXPECT_EQ(storage.dir(), images) << c.name; // kept resolved
        } else {
            EXPECT_FALSE(status.ok()) << c.name;
            EXPECT_NE(status.error.find(c.reason), std::string::npos) << c.name << ": " << status.error;
            EXPECT_EQ(storage.dir(), images) << c.name; // a refused DIR changes nothing
        }
    }
}

TEST_F(StorageTest, JournalHoldsOneTerminalRecordPerFrame)
{
    Storage storage(data, images);
    Result<std::shared_ptr<Journal>> journal = storage.openJournal();
    ASSERT_TRUE(journal.ok()) << journal.error;

    const std::string withDate = fitsWithDate("2024-03-05T21:07:09.5");
    const std::string withoutDate = fitsWithDate("");
    const std::string badDate = fitsWithDate("2024-03-05");
    ASSERT_TRUE(storage.store(frame(withDate, "M31_XXX", ".fits", 1), journal.value.get()).ok());
    ASSERT_TRUE(storage.store(frame(withoutDate, "M31_XXX", ".fits", 2), journal.value.get()).ok());
    ASSERT_TRUE(storage.store(frame(badDate, "M31_XXX", ".fits", 3), journal.value.get()).ok());
    ASSERT_TRUE(journal.value->published(4, 0, 1234, 0xdeadbeef).ok());
    ASSERT_TRUE(journal.value->failed(5, 2, "camera: exposure failed", 3).ok());
    ASSERT_TRUE(journal.value->settled(2.5).ok());

    // Each "saved" follows the "storing" record of the name it took, with the same fields and the file's inode.
    const std::vector<QJsonObject> all = readJournal(journal.value->path());
    ASSERT_EQ(all.size(), 9u);
    std::vector<QJsonObject> records;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i < 6 && i % 2 == 0) {
            EXPECT_EQ(all[i].value("event").toString(), "storing");
            EXPECT_GT(all[i].value("inode").toString().toULongLong(), 0u);
            for (const char *key : {"frame", "file", "dir", "bytes", "crc32", "DATE-OBS"})
                EXPECT_EQ(all[i].value(key), all[i + 1].value(key)) << key;
            continue;
        }
        records.push_back(all[i]);
    }
    std::map<int64_t, std::string> terminal;
    for (const QJsonObject &record : records) {
        EXPECT_TRUE(record.value("time").toString().endsWith("Z")) << record.value("time").toString().toStdString();
        const std::string event = record.value("event").toString().toStdString();
        if (event == "saved" || event == "published" || event == "failed") {
            EXPECT_TRUE(terminal.emplace(record.value("frame").toInteger(), event).second);
        }
    }
    EXPECT_EQ(terminal, (std::map<int64_t, std::string>{
                                {1, "saved"}, {2, "saved"}, {3, "saved"}, {4, "published"}, {5, "failed"}}));

    const std::string files[] = {withDate, withoutDate, badDate};
    // DATE-OBS: from the header where it has a full one, else the exposure start (kStartMs + frame seconds).
    const char *dates[] = {"2024-03-05T21:07:09.500", "2024-03-05T21:07:11.123", "2024-03-05T21:07:12.123"};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject &saved = records[static_cast<size_t>(i)];
        const std::string name = saved.value("file").toString().toStdString();
        EXPECT_EQ(name, "M31_00" + std::to_string(i + 1) + ".fits");
        EXPECT_EQ(saved.value("dir").toString().toStdString(), images);
        EXPECT_EQ(saved.value("bytes").toInteger(), 2880);
        EXPECT_EQ(saved.value("crc32").toInteger(), crcOf(files[i]));
        EXPECT_EQ(crcOf(readFile(images + "/" + name)), crcOf(files[i]));
        EXPECT_EQ(saved.value("DATE-OBS").toString().toStdString(), dates[i]);
    }
    EXPECT_EQ(records[4].value("reason").toString(), "camera: exposure failed");
    EXPECT_EQ(records[4].value("attempts").toInt(), 3);
    EXPECT_EQ(records[4].value("batch").toInt(), 2);
    EXPECT_FALSE(records[3].contains("batch"));
    EXPECT_EQ(records[5].value("seconds").toDouble(), 2.5);
}

TEST_F(StorageTest, JournalSkipsALineCutShort)
{
    Storage storage(data, images);
    Result<std::shared_ptr<Journal>> journal = storage.openJournal();
    ASSERT_TRUE(journal.ok());
    ASSERT_TRUE(storage.store(frame("one", "IMG_XXX"), journal.value.get()).ok());
    // A run that ended in the middle of writing a record.
    {
        std::ofstream(journal.value->path(), std::ios::app) << R"({"event":"saved","file":"IMG_0)";
    }
    Storage restarted(data, images);
    EXPECT_EQ(readJournal(journal.value->path()).size(), 2u); // "storing" and "saved"
    EXPECT_EQ(listedNames(restarted), std::vector<std::string>{"IMG_001.fits"});
}

TEST_F(StorageTest, AJournalLineCutShortCostsOnlyThatRecord)
{
    Storage storage(data, images);
    Result<std::shared_ptr<Journal>> journal = storage.openJournal();
    ASSERT_TRUE(journal.ok());
    ASSERT_TRUE(journal.value->failed(1, 0, "first", 1).ok());
    // The file system takes only part of the next record (a file size limit stands in for a full disk).
    const off_t size = static_cast<off_t>(readFile(journal.value->path()).size());
    struct rlimit before
    {
    };
    getrlimit(RLIMIT_FSIZE, &before);
    const sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = before;
    limit.rlim_cur = static_cast<rlim_t>(size + 10);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Status cut = journal.value->failed(2, 0, "second", 1);
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, handler);
    EXPECT_FALSE(cut.ok());
    EXPECT_EQ(readFile(journal.value->path()).size(), size_t(size + 10));

    ASSERT_TRUE(journal.value->failed(3, 0, "third", 1).ok());
    std::vector<int64_t> frames;
    for (const QJsonObject &record : readJournal(journal.value->path()))
        frames.push_back(record.value("frame").toInteger());
    EXPECT_EQ(frames, (std::vector<int64_t>{1, 3}));
}

TEST_F(StorageTest, FileListSurvivesARestartAndNamesOnlyOurFilesStillThere)
{
    const std::string other = imagertest::makeFolder(root / "other");
    {
        Storage storage(data, images);
        for (int run = 0; run < 2; ++run) {
            Result<std::shared_ptr<Journal>> journal = storage.openJournal();
            ASSERT_TRUE(journal.ok());
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(storage.store(frame("frame " + std::to_string(run * 3 + i), "M31_XXX"), journal.value.get())
                                    .ok());
        }
        // One stored into another folder, which the list of this folder never shows.
        ASSERT_TRUE(storage.setDir(other, false).ok());
        Result<std::shared_ptr<Journal>> journal = storage.openJournal();
        ASSERT_TRUE(storage.store(frame("elsewhere", "M31_XXX"), journal.value.get()).ok());
        EXPECT_EQ(listedNames(storage), std::vector<std::string>{"M31_001.fits"});
    }
    // Outside the agent: one file deleted, one replaced by other bytes, one that the agent never wrote.
    unlink((images + "/M31_002.fits").c_str());
    writeFile(images + "/M31_003.fits", "someone else's, longer bytes");
    writeFile(images + "/M31_007.fits", "not ours");

    Storage restarted(data, images);
    EXPECT_EQ(listedNames(restarted),
              (std::vector<std::string>{"M31_001.fits", "M31_004.fits", "M31_005.fits", "M31_006.fits"}));
    const std::vector<StoredFile> files = restarted.files();
    EXPECT_EQ(files.front().bytes, 7);
    EXPECT_EQ(files.front().crc32, crcOf("frame 0"));

    // Deleting through the agent is journalled: a later restart does not bring it back even if the name returns.
    Result<std::shared_ptr<Journal>> journal = restarted.openJournal();
    ASSERT_TRUE(restarted.remove("M31_004.fits", journal.value.get()).ok());
    EXPECT_FALSE(std::ifstream(images + "/M31_004.fits").good());
    writeFile(images + "/M31_004.fits", "frame 3");
    Storage again(data, images);
    EXPECT_EQ(listedNames(again), (std::vector<std::string>{"M31_001.fits", "M31_005.fits", "M31_006.fits"}));
}

TEST_F(StorageTest, FileListHoldsTheNewestThousandOldestFirst)
{
    Storage storage(data, images);
    Result<std::shared_ptr<Journal>> journal = storage.openJournal();
    ASSERT_TRUE(journal.ok());
    // Records as a long run leaves them, with their files; stored one by one they would take a thousand syncs.
    for (int i = 1; i <= 1003; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.fits", i);
        writeFile(images + "/" + name, "x");
        StoredFile file{name, images, 1, crcOf("x"), dateObsOf(kStartMs + i), utcTimestamp(kStartMs + i)};
        QJsonObject record{{"event", "saved"},
                           {"frame", i},
                           {"file", name},
                           {"dir", QString::fromStdString(images)},
                           {"bytes", 1},
                           {"crc32", static_cast<qint64>(file.crc32)},
                           {"DATE-OBS", file.dateObs.c_str()},
                           {"time", file.time.c_str()}};
        ASSERT_TRUE(journal.value->append(record).ok());
    }
    storage.refresh();
    const std::vector<std::string> names = listedNames(storage);
    ASSERT_EQ(names.size(), kMaxListedFiles);
    EXPECT_EQ(names.front(), "IMG_0004.fits");
    EXPECT_EQ(names.back(), "IMG_1003.fits");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    // And a new frame pushes the oldest off.
    ASSERT_TRUE(storage.store(frame("y", "IMG_XXXX"), journal.value.get()).ok());
    EXPECT_EQ(listedNames(storage).front(), "IMG_0005.fits");
    EXPECT_EQ(listedNames(storage).back(), "IMG_1004.fits");
}

TEST_F(StorageTest, DownloadAndDeleteTakeListedPlainNamesOnly)
{
    const std::string outside = root / "secret";
    writeFile(outside, "outside the folder");
    writeFile(images + "/foreign.fits", "not stored by the agent");
    imagertest::makeFolder(images + "/sub");
    writeFile(images + "/sub/inner.fits", "in a subfolder");

    Storage storage(data, images);
    Result<std::shared_ptr<Journal>> journal = storage.openJournal();
    ASSERT_TRUE(storage.store(frame("ours", "IMG_XXX"), journal.value.get()).ok());

    const std::string refused[] = {"../secret",
                                   outside,
                                   "",
                                   ".",
                                   "..",
                                   "foreign.fits",
                                   "sub/inner.fits",
                                   "sub",
                                   std::string("IMG_001.fits\0x", 14),
                                   "IMG_002.fits"};
    for (const std::string &name : refused) {
        const Result<std::shared_ptr<const FileBytes>> read = storage.read(name, journal.value.get());
        EXPECT_FALSE(read.ok()) << name;
        EXPECT_FALSE(read.value) << name;
        EXPECT_FALSE(storage.remove(name, journal.value.get()).ok()) << name;
    }
    EXPECT_EQ(readFile(outside), "outside the folder");
    EXPECT_EQ(readFile(images + "/foreign.fits"), "not stored by the agent");
    EXPECT_EQ(readFile(images + "/sub/inner.fits"), "in a subfolder");

    const Result<std::shared_ptr<const FileBytes>> read = storage.read("IMG_001.fits", journal.value.get());
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.value->view(), "ours");
    ASSERT_TRUE(storage.remove("IMG_001.fits", journal.value.get()).ok());
    EXPECT_FALSE(storage.isListed("IMG_001.fits"));
    EXPECT_FALSE(storage.read("IMG_001.fits", journal.value.get()).ok());

    std::vector<std::string> events;
    for (const QJsonObject &record : readJournal(journal.value->path()))
        events.push_back(record.value("event").toString().toStdString());
    EXPECT_EQ(events, (std::vector<std::string>{"storing", "saved", "downloaded", "deleted"}));
}

TEST_F(StorageTest, AListedNameSwappedForALinkIsNotFollowed)
{
    const std::string outside = root / "secret";
    writeFile(outside, "outside the folder");
    Storage storage(data, images);
    ASSERT_TRUE(storage.store(frame("ours", "IMG_XXX"), nullptr).ok());
    ASSERT_EQ(unlink((images + "/IMG_001.fits").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (images + "/IMG_001.fits").c_str()), 0);

    const Result<std::shared_ptr<const FileBytes>> read = storage.read("IMG_001.fits", nullptr);
    EXPECT_FALSE(read.ok());
    EXPECT_FALSE(read.value);
    ASSERT_TRUE(storage.remove("IMG_001.fits", nullptr).ok()); // removes the link, not what it points to
    EXPECT_EQ(readFile(outside), "outside the folder");
    storage.refresh();
    EXPECT_TRUE(storage.files().empty());
}

TEST_F(StorageTest, TemporariesOfEndedProcessesAreRemovedOthersKept)
{
    // A process that crashed while writing; a live one (this process's parent) writing into the same folder.
    writeFile(images + "/.velnor-999999999-3.part", "cut short");
    const std::string live = ".velnor-" + std::to_string(getppid()) + "-1.part";
    writeFile(images + "/" + live, "in flight");
    writeFile(images + "/.velnor-notes.part", "not ours");
    Storage storage(data, images);
    std::vector<std::string> kept{".velnor-notes.part", live};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(entries(images), kept);
}

// ---- Names the file list holds whole ----------------------------------------------------------------------------

struct PrefixCase
{
    const char *name;
    std::string prefix;
    bool fits; // every name it makes, at the widest counter and the longest extension, is at most 127 bytes
};

TEST(Naming, APrefixIsRefusedWhenAnyNameItMakesCouldNotBeListedWhole)
{
    const auto repeat = [](const std::string &text, int times) {
        std::string all;
        for (int i = 0; i < times; ++i)
            all += text;
        return all;
    };
    // "<n letters>_XXX" makes n + 1 + 6 counter digits + 22 extension bytes at the most.
    const PrefixCase cases[] = {
            {"the longest plain prefix", std::string(98, 'A') + "_XXX", true},
            {"one byte more", std::string(99, 'A') + "_XXX", false},
            {"a 159-byte name", std::string(150, 'M') + "_XXX", false},
            {"a 280-byte name", std::string(276, 'B') + "_XXX", false},
            {"bytes, not characters", repeat("\xc3\xa9", 49) + "_XXX", true},
            {"two-byte characters one too many", repeat("\xc3\xa9", 50) + "_XXX", false},
            {"a template", "%Y-%m-%d_%H%M%S_%n", true},
            {"a short template whose time fields grow", repeat("%Y", 25) + "_%n", false},
            {"a template without counter", std::string(90, 'T') + "_%Y", true},
            {"a template without counter, too long", std::string(96, 'T') + "_%Y", false},
            {"the counter inside", std::string(60, 'L') + "_XXXX_" + std::string(37, 'R'), true},
            {"the counter inside, too long", std::string(60, 'L') + "_XXXX_" + std::string(38, 'R'), false},
    };
    for (const PrefixCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = prefixProblem(c.prefix);
        EXPECT_EQ(problem.empty(), c.fits) << problem;
        if (!c.fits) {
            EXPECT_NE(problem.find("127"), std::string::npos) << problem;
        }
        // The check speaks of the names themselves: the last candidate with the longest extension.
        const NamePattern pattern(c.prefix, ".abcdefghij.abcdefghij", localTimeOf(kStartMs));
        const std::string last = pattern.candidate(kMaxFileCounter - 1);
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(last.size() <= kMaxFileNameBytes, c.fits) << last.size();
    }
}

TEST_F(StorageTest, NamesTheListCannotHoldAreNeitherStoredNorListed)
{
    Storage storage(data, images);
    Result<std::shared_ptr<Journal>> journal = storage.openJournal();
    ASSERT_TRUE(journal.ok()) << journal.error;
    // A prefix that slipped through (a sequence's name, an older setting) fails the frame and leaves nothing.
    const Result<StoredFile> tooLong = storage.store(frame("x", std::string(130, 'N') + "_XXX"), journal.value.get());
    ASSERT_FALSE(tooLong.ok());
    EXPECT_NE(tooLong.error.find("longer than 127 bytes"), std::string::npos) << tooLong.error;
    EXPECT_TRUE(entries(images).empty());

    // Files an older version stored under long names: two 159-byte names that share their first 127 bytes are
    // not offered as one cut name (which names no file); a name of exactly 127 bytes is offered whole.
    const std::string stem(150, 'M');
    const std::string longNames[] = {stem + "_001.fits", stem + "_002.fits"};
    const std::string fits127 = std::string(118, 'K') + "_001.fits";
    ASSERT_EQ(longNames[0].size(), 159u);
    ASSERT_EQ(fits127.size(), 127u);
    for (const std::string &name : {longNames[0], longNames[1], fits127}) {
        writeFile(images + "/" + name, "frame");
        const StoredFile file{name, images, 5, crcOf("frame"), "2024-03-05T21:07:09.123", "2024-03-05T21:07:09.123Z"};
        ASSERT_TRUE(journal.value->saved(1, 0, file).ok());
    }
    storage.refresh();
    EXPECT_EQ(listedNames(storage), (std::vector<std::string>{fits127}));
    for (const std::string &name : listedNames(storage)) {
        const Result<std::shared_ptr<const FileBytes>> read = storage.read(name, nullptr);
        ASSERT_TRUE(read.ok()) << read.error;
        EXPECT_EQ(read.value->view(), "frame");
    }
}

// ---- A folder removed, made again, emptied from outside -----------------------------------------------------------

TEST_F(StorageTest, AFolderRemovedAndMadeAgainIsOpenedAgainByItsPath)
{
    Storage storage(data, images);
    Result<std::shared_ptr<Journal>> journal = storage.openJournal();
    ASSERT_TRUE(storage.store(frame("one", "IMG_XXX", ".fits", 1), journal.value.get()).ok());
    ASSERT_TRUE(storage.store(frame("two", "IMG_XXX", ".fits", 2), journal.value.get()).ok());

    // Removed: the save fails, and its reason names the folder.
    std::filesystem::remove_all(images);
    const Result<StoredFile> gone = storage.store(frame("three", "IMG_XXX", ".fits", 3), journal.value.get());
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error, "storage: " + images + ": No such file or directory");
    // What vanished leaves the list.
    EXPECT_TRUE(storage.prune());
    EXPECT_TRUE(storage.files().empty());

    // Made again under the same path: the next save lands there, and so does a container.
    imagertest::makeFolder(images);
    const Result<StoredFile> again = storage.store(frame("four", "IMG_XXX", ".fits", 4), journal.value.get());
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(again.value.name, "IMG_001.fits");
    EXPECT_EQ(readFile(images + "/IMG_001.fits"), "four");
    EXPECT_EQ(listedNames(storage), (std::vector<std::string>{"IMG_001.fits"}));

    // Replaced by another folder while the old one lives on elsewhere: the path wins.
    ASSERT_EQ(rename(images.c_str(), (root / "moved").c_str()), 0);
    imagertest::makeFolder(images);
    ASSERT_TRUE(storage.store(frame("five", "IMG_XXX", ".fits", 5), journal.value.get()).ok());
    EXPECT_EQ(entries(images), (std::vector<std::string>{"IMG_001.fits"}));
    EXPECT_EQ(readFile(images + "/IMG_001.fits"), "five");
    EXPECT_EQ(entries(root / "moved"), (std::vector<std::string>{"IMG_001.fits"}));

    // A file deleted from outside leaves the list when it is pruned; one still there stays.
    ASSERT_TRUE(storage.store(frame("six", "IMG_XXX", ".fits", 6), journal.value.get()).ok());
    ASSERT_EQ(unlink((images + "/IMG_001.fits").c_str()), 0);
    EXPECT_TRUE(storage.prune());
    EXPECT_EQ(listedNames(storage), (std::vector<std::string>{"IMG_002.fits"}));
    EXPECT_FALSE(storage.prune());
}

TEST_F(StorageTest, ADownloadLargerThanItsLimitIsRefusedWithTheSizes)
{
    Storage storage(data, images);
    ASSERT_TRUE(storage.store(frame("12345", "IMG_XXX"), nullptr).ok());
    const Result<std::shared_ptr<OpenedFile>> refused = storage.open("IMG_001.fits", 4);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error, "\"IMG_001.fits\" is 5 bytes, more than the 4 bytes a download can carry");
    const Result<std::shared_ptr<OpenedFile>> opened = storage.open("IMG_001.fits", 5);
    ASSERT_TRUE(opened.ok()) << opened.error;
    const Result<std::shared_ptr<const FileBytes>> bytes = opened.value->readAll();
    ASSERT_TRUE(bytes.ok()) << bytes.error;
    EXPECT_EQ(bytes.value->view(), "12345");
}

// ---- After a crash ---------------------------------------------------------------------------------------------

// What a process killed while storing a frame left: its journal (written by a child process that has ended, so
// the journal is of a process that no longer runs) with the frame's "storing" record and nothing after it, and
// the folder as the kill left it.
enum class Left {
    WholeFile,   // killed between the rename and the "saved" record
    NoFile,      // killed before the rename (its temporary is removed as stale)
    DamagedFile, // the process's own file under the name, but not the bytes it journalled
    ForeignFile, // the name was taken by another file meanwhile: not the process's
    Terminal,    // the frame has its terminal record: nothing to do
};

struct CrashCase
{
    const char *name;
    Left left;
    const char *event; // the frame's terminal records after the start, in order
    bool fileStays;    // the file under the name is still there
    bool listed;
};

class CrashTest : public StorageTest, public testing::WithParamInterface<CrashCase>
{
};

TEST_P(CrashTest, EveryFrameLeftByAnEndedProcessGetsOneTerminalRecord)
{
    const CrashCase &c = GetParam();
    const std::string bytes = fitsWithDate("2024-03-05T21:07:09.5");
    const std::string name = "M31_001.fits";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child does what the agent did up to the kill, then ends without another word.
        Result<std::shared_ptr<Journal>> journal = Journal::create(data + "/journal");
        Result<std::shared_ptr<FolderHandle>> folder = FolderHandle::open(images);
        if (!journal.ok() || !folder.ok())
            _exit(1);
        Result<std::unique_ptr<SafeFile>> file = SafeFile::create(folder.value);
        if (!file.ok() || !file.value->append(bytes.data(), bytes.size()).ok())
            _exit(2);
        const StoredFile intent{name, images, file.value->size(), file.value->crc32(), "2024-03-05T21:07:09.500", {}};
        journal.value->append(QJsonObject{{"event", "start"}, {"process", "EXPOSURE"}});
        journal.value->storing(1, 0, intent, file.value->inode());
        if (c.left == Left::WholeFile || c.left == Left::DamagedFile || c.left == Left::Terminal) {
            if (!file.value->commit(NamePattern("M31_XXX", ".fits", localTimeOf(kStartMs))).ok())
                _exit(3);
        }
        if (c.left == Left::Terminal)
            journal.value->saved(1, 0, intent);
        // _exit runs no destructor: a temporary not yet renamed stays, as a kill leaves it.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (c.left == Left::DamagedFile) {
        ASSERT_EQ(truncate((images + "/" + name).c_str(), 100), 0);
    }
    if (c.left == Left::ForeignFile)
        writeFile(images + "/" + name, bytes); // the same bytes, but another file

    Storage storage(data, images);
    const std::vector<std::string> journals = journalFiles(data + "/journal");
    ASSERT_EQ(journals.size(), 1u);
    std::vector<std::string> terminal;
    QJsonObject last;
    for (const QJsonObject &record : readJournal(journals.front())) {
        const QString event = record.value("event").toString();
        if (event == "saved" || event == "failed" || event == "published") {
            terminal.push_back(event.toStdString());
            last = record;
        }
    }
    EXPECT_EQ(terminal, (std::vector<std::string>{c.event}));
    if (std::string(c.event) == "saved") {
        EXPECT_EQ(last.value("file").toString().toStdString(), name);
        EXPECT_EQ(last.value("bytes").toInteger(), int64_t(bytes.size()));
        EXPECT_EQ(last.value("crc32").toInteger(), int64_t(crcOf(bytes)));
        EXPECT_EQ(last.value("DATE-OBS").toString(), "2024-03-05T21:07:09.500");
        EXPECT_EQ(last.value("recovered").toBool(), c.left == Left::WholeFile);
    } else {
        EXPECT_FALSE(last.value("reason").toString().isEmpty());
    }
    EXPECT_EQ(std::filesystem::exists(images + "/" + name), c.fileStays);
    EXPECT_EQ(storage.isListed(name), c.listed);
    // No temporary outlives the process that made it.
    for (const std::string &entry : entries(images))
        EXPECT_EQ(entry.find(".part"), std::string::npos) << entry;

    // A second start finds nothing more to do.
    Storage again(data, images);
    size_t after = 0;
    for (const QJsonObject &record : readJournal(journals.front())) {
        const QString event = record.value("event").toString();
        after += event == "saved" || event == "failed" || event == "published";
    }
    EXPECT_EQ(after, 1u);
}

INSTANTIATE_TEST_SUITE_P(Storage, CrashTest,
                         testing::Values(CrashCase{"WholeFileAdopted", Left::WholeFile, "saved", true, true},
                                         CrashCase{"NoFileFailed", Left::NoFile, "failed", false, false},
                                         CrashCase{"DamagedFileRemoved", Left::DamagedFile, "failed", false, false},
                                         CrashCase{"ForeignFileLeftAlone", Left::ForeignFile, "failed", true, false},
                                         CrashCase{"TerminalRecordKept", Left::Terminal, "saved", true, true}),
                         [](const testing::TestParamInfo<CrashCase> &info) { return std::string(info.param.name); });

} // namespace
