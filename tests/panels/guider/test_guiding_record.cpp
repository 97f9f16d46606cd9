// The guiding record: its texts in English and in a decimal-comma locale, and its files on a real
// disk (exclusive creation, replacement only when asked, rows on disk as soon as written, a full
// disk reported once).

#include "panels/guider/GuidingRecord.h"
#include "tests/support/QStringPrinter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Sample = GuidingRecord::Sample;
using OpenStatus = GuidingRecord::OpenStatus;

const QLocale recordEnglish(QLocale::English, QLocale::UnitedStates);
const QLocale recordGerman(QLocale::German, QLocale::Germany);

// 1 May 2024, 21:30:15.123 local time.
QDateTime recordMayEvening()
{
    return QDateTime(QDate(2024, 5, 1), QTime(21, 30, 15, 123));
}

// The sample of the worked example: drifts 0.12 and -0.05 pixels, 0.3 and -0.11 arcseconds,
// corrections 120 and 0, no dithering.
Sample recordExampleSample()
{
    return Sample{0.12, -0.05, 0.3, -0.11, 120, 0, 0};
}

QByteArray recordRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool recordWriteFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QStringList recordEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// --- texts ------------------------------------------------------------------------------------

TEST(GuidingRecordTexts, HeaderTimeStampAndFileNameFollowTheLocale)
{
    struct Case
    {
        QLocale locale;
        QString separator;
        QString header;
        QString timestamp;
    } cases[] = {
            {recordEnglish, ",", "Timestamp,X Dif,Y Dif,RA Dif,Dec Dif,Ra Correction,Dec Correction,Dithering\n",
             "2024-05-01 21:30:15.123"},
            {recordGerman, ";", "Timestamp;X Dif;Y Dif;RA Dif;Dec Dif;Ra Correction;Dec Correction;Dithering\n",
             "2024-05-01 21:30:15,123"},
            {QLocale::c(), ",", "Timestamp,X Dif,Y Dif,RA Dif,Dec Dif,Ra Correction,Dec Correction,Dithering\n",
             "2024-05-01 21:30:15.123"},
    };
    for (const Case &c : cases) {
        const QString name = c.locale.name();
        EXPECT_EQ(GuidingRecord::separator(c.locale), c.separator) << name.toStdString();
        EXPECT_EQ(GuidingRecord::headerLine(c.locale), c.header) << name.toStdString();
        EXPECT_EQ(GuidingRecord::timestamp(recordMayEvening(), c.locale), c.timestamp) << name.toStdString();
    }
    // Milliseconds keep their leading zeros; the name is the local time to the second.
    const QDateTime early(QDate(2024, 1, 2), QTime(3, 4, 5, 7));
    EXPECT_EQ(GuidingRecord::timestamp(early, recordEnglish), "2024-01-02 03:04:05.007");
    EXPECT_EQ(GuidingRecord::fileName(recordMayEvening()), "20240501_213015.csv");
    EXPECT_EQ(GuidingRecord::fileName(early), "20240102_030405.csv");
    // A time given in UTC is written as local time.
    EXPECT_EQ(GuidingRecord::fileName(recordMayEvening().toUTC()), "20240501_213015.csv");
}

TEST(GuidingRecordTexts, RowsHoldOneNumberPerField)
{
    EXPECT_EQ(GuidingRecord::rowLine(recordMayEvening(), recordExampleSample(), recordEnglish),
              "2024-05-01 21:30:15.123,0.12,-0.05,0.3,-0.11,120,0,0\n");
    EXPECT_EQ(GuidingRecord::rowLine(recordMayEvening(), recordExampleSample(), recordGerman),
              "2024-05-01 21:30:15,123;0,12;-0,05;0,3;-0,11;120;0;0\n");

    // One value in every field at once: each field is the formatted value, never grouped (both
    // locales group thousands by default), at most five fraction digits rounded from the binary
    // value, NaN as "NaN".
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        double value;
        QString english;
        QString german;
    } cases[] = {
            {1234.5, "1234.5", "1234,5"},
            {-1234567.25, "-1234567.25", "-1234567,25"},
            {0.123455, "0.12345", "0,12345"},
            {0.000015, "0.00002", "0,00002"},
            {0.000004, "0", "0"},
            {nan, "NaN", "NaN"},
            {-0.5, "-0.5", "-0,5"},
            {120, "120", "120"},
    };
    for (const Case &c : cases) {
        const Sample same{c.value, c.value, c.value, c.value, c.value, c.value, c.value};
        for (const auto &[locale, expected] :
             {std::pair{recordEnglish, c.english}, std::pair{recordGerman, c.german}}) {
            const QString line = GuidingRecord::rowLine(recordMayEvening(), same, locale);
            ASSERT_TRUE(line.endsWith('\n'));
            QStringList fields = line.chopped(1).split(GuidingRecord::separator(locale));
            ASSERT_EQ(fields.size(), 8) << line.toStdString();
            EXPECT_EQ(fields.takeFirst(), GuidingRecord::timestamp(recordMayEvening(), locale));
            EXPECT_EQ(fields, QStringList(7, expected)) << c.value << " in " << locale.name().toStdString();
        }
    }
}

// --- files ------------------------------------------------------------------------------------

// A record's rows are on disk as soon as they are written (read back while it is open), in UTF-8
// lines ended by a line feed; closing ends the record.
TEST(GuidingRecordFiles, RowsAreOnDiskAsSoonAsWritten)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QDateTime now = recordMayEvening();
    GuidingRecord record(recordEnglish, [&now] { return now; });
    EXPECT_FALSE(record.isOpen());
    EXPECT_EQ(record.path(), QString());
    EXPECT_EQ(record.write(recordExampleSample()), std::nullopt) << "a closed record writes nothing";

    const QString path = folder.path() + "/20240501_213015.csv";
    const GuidingRecord::OpenResult opened = record.create(folder.path());
    ASSERT_EQ(opened.status, OpenStatus::Opened) << opened.reason.toStdString();
    EXPECT_EQ(opened.path, path);
    EXPECT_EQ(opened.reason, QString());
    EXPECT_TRUE(record.isOpen());
    EXPECT_EQ(record.path(), path);
    const QByteArray header = "Timestamp,X Dif,Y Dif,RA Dif,Dec Dif,Ra Correction,Dec Correction,Dithering\n";
    EXPECT_EQ(recordRead(path), header);

    EXPECT_EQ(record.write(recordExampleSample()), std::nullopt);
    EXPECT_EQ(recordRead(path), header + "2024-05-01 21:30:15.123,0.12,-0.05,0.3,-0.11,120,0,0\n");
    now = now.addMSecs(877);
    EXPECT_EQ(record.write(Sample{1234.5, 0, 0, 0, -80, 35, 2.5}), std::nullopt);
    EXPECT_EQ(recordRead(path), header + "2024-05-01 21:30:15.123,0.12,-0.05,0.3,-0.11,120,0,0\n" +
                                        "2024-05-01 21:30:16.000,1234.5,0,0,0,-80,35,2.5\n");

    record.close();
    EXPECT_FALSE(record.isOpen());
    EXPECT_EQ(record.path(), QString());
    EXPECT_EQ(record.write(recordExampleSample()), std::nullopt);
    EXPECT_EQ(recordRead(path).count('\n'), 3);
}

// The same name twice: the second record reports the file as existing and leaves it whole (also
// while the first record goes on writing); replacing it on request empties it and starts with a
// new header; a later name while a record is open closes that record and starts a new file.
TEST(GuidingRecordFiles, AnExistingFileIsReplacedOnlyOnRequest)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QDateTime now = recordMayEvening();
    const auto clock = [&now] {
        return now;
    };
    const QString path = folder.path() + "/20240501_213015.csv";

    GuidingRecord first(recordGerman, clock);
    ASSERT_EQ(first.create(folder.path()).status, OpenStatus::Opened);
    ASSERT_EQ(first.write(recordExampleSample()), std::nullopt);
    const QByteArray firstContent = recordRead(path);
    ASSERT_EQ(firstContent.count('\n'), 2);

    GuidingRecord second(recordEnglish, clock);
    const GuidingRecord::OpenResult refused = second.create(folder.path());
    EXPECT_EQ(refused.status, OpenStatus::Exists);
    EXPECT_EQ(refused.path, path);
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(second.write(recordExampleSample()), std::nullopt);
    EXPECT_EQ(recordRead(path), firstContent);
    ASSERT_EQ(first.write(recordExampleSample()), std::nullopt);
    EXPECT_EQ(recordRead(path).count('\n'), 3) << "the first record goes on";
    first.close();
    const QByteArray firstWhole = recordRead(path);

    // Asked again (the user cancelled): still nothing touched.
    EXPECT_EQ(second.create(folder.path()).status, OpenStatus::Exists);
    EXPECT_EQ(recordRead(path), firstWhole);

    const GuidingRecord::OpenResult replaced = second.replace(refused.path);
    ASSERT_EQ(replaced.status, OpenStatus::Opened) << replaced.reason.toStdString();
    EXPECT_EQ(replaced.path, path);
    EXPECT_EQ(second.path(), path);
    EXPECT_EQ(recordRead(path), "Timestamp,X Dif,Y Dif,RA Dif,Dec Dif,Ra Correction,Dec Correction,Dithering\n");
    ASSERT_EQ(second.write(recordExampleSample()), std::nullopt);
    EXPECT_EQ(recordRead(path).count('\n'), 2);

    now = now.addSecs(1);
    const QString later = folder.path() + "/20240501_213016.csv";
    ASSERT_EQ(second.create(folder.path()).status, OpenStatus::Opened);
    EXPECT_EQ(second.path(), later);
    ASSERT_EQ(second.write(recordExampleSample()), std::nullopt);
    EXPECT_EQ(recordRead(path).count('\n'), 2) << "the record before was closed";
    EXPECT_EQ(recordRead(later).count('\n'), 2);
    EXPECT_EQ(recordEntries(folder.path()), QStringList({"20240501_213015.csv", "20240501_213016.csv"}));
}

// Files that cannot be opened give the system's reason and leave the record closed and the disk
// untouched: a folder that does not exist, a name taken by a folder, a replacement in a folder
// that does not exist.
TEST(GuidingRecordFiles, AFileThatCannotBeOpenedGivesTheReason)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto clock = [] {
        return recordMayEvening();
    };
    GuidingRecord record(recordEnglish, clock);

    const QString missing = folder.path() + "/missing";
    const GuidingRecord::OpenResult noFolder = record.create(missing);
    EXPECT_EQ(noFolder.status, OpenStatus::Failed);
    EXPECT_EQ(noFolder.path, missing + "/20240501_213015.csv");
    EXPECT_TRUE(noFolder.reason.contains("No such file or directory")) << noFolder.reason.toStdString();
    EXPECT_FALSE(record.isOpen());

    const GuidingRecord::OpenResult noFolderToReplace = record.replace(missing + "/20240501_213015.csv");
    EXPECT_EQ(noFolderToReplace.status, OpenStatus::Failed);
    EXPECT_FALSE(noFolderToReplace.reason.isEmpty());
    EXPECT_FALSE(record.isOpen());
    EXPECT_FALSE(QFileInfo::exists(missing));

    // A folder in the way is "existing" to the exclusive creation; replacing it fails with a reason.
    ASSERT_TRUE(QDir(folder.path()).mkdir("20240501_213015.csv"));
    const GuidingRecord::OpenResult taken = record.create(folder.path());
    EXPECT_EQ(taken.status, OpenStatus::Exists);
    const GuidingRecord::OpenResult folderInTheWay = record.replace(taken.path);
    EXPECT_EQ(folderInTheWay.status, OpenStatus::Failed);
    EXPECT_FALSE(folderInTheWay.reason.isEmpty());
    EXPECT_FALSE(record.isOpen());
    EXPECT_TRUE(QFileInfo(taken.path).isDir());

    // A file of that name keeps its bytes when the creation is refused.
    QTemporaryDir other;
    ASSERT_TRUE(other.isValid());
    ASSERT_TRUE(recordWriteFile(other.path() + "/20240501_213015.csv", "someone else's notes\n"));
    EXPECT_EQ(record.create(other.path()).status, OpenStatus::Exists);
    EXPECT_EQ(recordRead(other.path() + "/20240501_213015.csv"), "someone else's notes\n");
}

// Outcomes of the full-disk check, run in a child process (its exit status).
enum RecordChildResult {
    RecordChildPassed = 0,
    RecordChildNoSetup = 10,
    RecordChildNotOpened = 11,
    RecordChildNeverFailed = 12,
    RecordChildWrongFailure = 13,
    RecordChildStillOpen = 14,
    RecordChildReportedTwice = 15,
    RecordChildBrokenFile = 16,
};

// Runs `body` in a forked child, so that it may mount in a mount namespace of its own without
// touching the test process; gives the child's exit status.
int recordRunInChild(const std::function<int()> &body)
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0)
        _exit(body());
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A record on a full disk: the write that runs out of space is reported once, with the path and
// the system's reason, and closes the record; the file keeps its whole rows. The disk is a tmpfs of
// one page mounted in a private mount namespace of a child process, as root only; where that
// cannot be set up the test is skipped.
TEST(GuidingRecordFiles, AFullDiskIsReportedOnceAndClosesTheRecord)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root (the isolated test runner)";
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString folder = temporary.path();

    const int result = recordRunInChild([&folder] {
        const QByteArray mountPoint = QFile::encodeName(folder);
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=4k") != 0)
            return int(RecordChildNoSetup);
        QDateTime now = recordMayEvening();
        GuidingRecord record(recordEnglish, [&now] { return now; });
        const GuidingRecord::OpenResult opened = record.create(folder);
        if (opened.status != OpenStatus::Opened)
            return int(RecordChildNotOpened);
        std::optional<GuidingRecord::WriteFailure> failure;
        int rows = 0;
        for (; rows < 1000 && !failure; ++rows) {
            now = now.addMSecs(20);
            failure = record.write(recordExampleSample());
        }
        if (!failure)
            return int(RecordChildNeverFailed);
        if (failure->path != opened.path || !failure->reason.contains("No space left on device"))
            return int(RecordChildWrongFailure);
        if (record.isOpen() || !record.path().isEmpty())
            return int(RecordChildStillOpen);
        for (int again = 0; again < 3; ++again)
            if (record.write(recordExampleSample()))
                return int(RecordChildReportedTwice);
        // The header and every row before the failed one, each whole.
        const QList<QByteArray> lines = recordRead(opened.path).split('\n');
        if (lines.size() != rows + 1 || !lines.last().isEmpty() || !lines.first().startsWith("Timestamp,"))
            return int(RecordChildBrokenFile);
        for (qsizetype i = 1; i + 1 < lines.size(); ++i)
            if (lines[i].count(',') != 7 || !lines[i].endsWith(",0.12,-0.05,0.3,-0.11,120,0,0"))
                return int(RecordChildBrokenFile);
        return int(RecordChildPassed);
    });
    if (result == RecordChildNoSetup)
        GTEST_SKIP() << "no private tmpfs could be mounted here";
    EXPECT_EQ(result, RecordChildPassed) << "see RecordChildResult for the check that failed";
    EXPECT_TRUE(recordEntries(folder).isEmpty()) << "the tmpfs stayed in the child's namespace";
}
