// The log window: the last 100 lines in view, every line in the private log file, saving,
// clearing, the system log for errors, and speech through a recording engine.

#include "app/LogFile.h"
#include "app/MessagesController.h"
#include "app/SpeechQueue.h"
#include "bus/Colors.h"
#include "bus/Settings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that cannot be opened gives the same empty list as an empty file. Empty parts are
// dropped, so the newline that ends the last line does not count as one more entry.
QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// True only when the file opened and the write accepted every byte. The file is closed when the
// local object goes out of scope, so a caller can read it straight away.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Strips a leading stamp such as "12:34:56.789 " so that lines can be compared without knowing the
// time. Text that does not begin with a stamp comes back unchanged.
QString textOf(const QString &line)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
    return QString(line).remove(stamp);
}

// Uses lstat, so a link is judged itself and not by its target. The mask also keeps the set-id and
// sticky bits, so a comparison with 0600 fails if one of them is set. The -1 for a failed call
// matches no mode.
int mode(const QString &path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

class Messages : public ::testing::Test
{
protected:
    void SetUp() override { open(QString()); }

    // A log window speaking through `engine` (none when empty).
    void open(const QString &engine)
    {
        apptest::isolateProcess();
        // A test may leave this setting behind, as the one about sounds being off does, so each
        // window starts with it absent.
        defaults().removeObject(QStringLiteral("enableSounds"));
        log = std::make_unique<MessagesController>(nullptr, engine);
        view = std::make_unique<QPlainTextEdit>();
        // The fixture stands in for the window's form: it makes the view, hands it over and only
        // then calls awakeFromNib().
        log->logText = view.get();
        log->awakeFromNib();
    }

    // Runs the event loop until the view has taken every line sent so far.
    void settle()
    {
        // The second pass runs work that the first one queued but did not reach.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    QStringList viewLines() const { return view->toPlainText().split(QLatin1Char('\n')); }

    std::unique_ptr<MessagesController> log;
    std::unique_ptr<QPlainTextEdit> view;
};

TEST_F(Messages, ViewKeepsTheLast100LinesAndTheFileKeepsAll)
{
    // One line more than the view holds, so exactly one, "message 1", has to drop out.
    for (int i = 1; i <= 101; ++i)
        log->messageReceived(QStringLiteral("message %1").arg(i), systemBlueColor(), false);
    settle();

    const QStringList shown = viewLines();
    ASSERT_EQ(shown.size(), 100);
    EXPECT_EQ(textOf(shown.first()), QStringLiteral("message 2"));
    EXPECT_EQ(textOf(shown.last()), QStringLiteral("message 101"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d message 2$"))
                        .match(shown.first())
                        .hasMatch());
    // The first and last entries are end positions counted from the start of the view's text, not
    // line lengths. The stamp with its space takes 13 characters and "message 2" takes 9, so the
    // first entry is 22. It can only be 22 if the positions were moved back when "message 1" was
    // dropped.
    ASSERT_EQ(log->lines.size(), 100);
    EXPECT_EQ(log->lines.first(), shown.first().size());
    EXPECT_EQ(log->lines.last(), view->toPlainText().size());
    // A cursor at position 1 reports the format of the first character, which belongs to the
    // stamp, so the stamp carries the message's colour too.
    QTextCursor first(view->document());
    first.setPosition(1);
    EXPECT_EQ(first.charFormat().foreground().color(), systemBlueColor());

    const QStringList written = fileLines(log->fileURL);
    ASSERT_EQ(written.size(), 101);
    EXPECT_EQ(textOf(written.first()), QStringLiteral("message 1"));
}

TEST_F(Messages, TheBusLibrarysOwnLinesGoToTheFileOnly)
{
    // The true flag is not what keeps this line out of the view: the speech tests send flagged
    // lines and find them there. What differs here is the text and its colour.
    log->messageReceived(QStringLiteral("library: detail"), disabledControlTextColor(), true);
    log->messageReceived(QStringLiteral("shown"), controlTextColor(), false);
    settle();
    ASSERT_EQ(viewLines().size(), 1);
    EXPECT_EQ(textOf(viewLines().first()), QStringLiteral("shown"));
    const QStringList written = fileLines(log->fileURL);
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(textOf(written.first()), QStringLiteral("library: detail"));
}

TEST_F(Messages, ClearingKeepsTheFileWithAMarkerAndSavingCopiesIt)
{
    log->messageReceived(QStringLiteral("before"), controlTextColor(), false);
    settle();
    // The line has to be in the view before this call, hence the settle() above; otherwise the
    // checks below would find an empty view whatever clearing did.
    log->clearLog();
    EXPECT_TRUE(view->toPlainText().isEmpty());
    EXPECT_TRUE(log->lines.isEmpty());
    log->messageReceived(QStringLiteral("after"), controlTextColor(), false);
    settle();
    // Positions start again from zero after clearing: 13 characters of stamp and 5 of "after" make
    // a single entry of 18.
    EXPECT_EQ(log->lines, QList<qsizetype>{viewLines().first().size()});

    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("saved.log"));
    // The target exists beforehand, so saving has to replace it. The count of three lines below
    // shows that nothing of the old content stays.
    ASSERT_TRUE(writeFile(target, "an older file the user chose to replace\n"));
    QString error;
    ASSERT_TRUE(log->saveLogTo(target, &error)) << error.toStdString();
    const QStringList saved = fileLines(target);
    ASSERT_EQ(saved.size(), 3);
    EXPECT_EQ(textOf(saved[0]), QStringLiteral("before"));
    // Compared without textOf() because the marker is written without a stamp.
    EXPECT_EQ(saved[1], QStringLiteral("**** clear log ****"));
    EXPECT_EQ(textOf(saved[2]), QStringLiteral("after"));

    EXPECT_FALSE(log->saveLogTo(dir.filePath(QStringLiteral("no/such/folder/x.log")), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(MessagesController::proposedSaveName().startsWith(defaultServiceName() + QLatin1Char('-')));
}

TEST_F(Messages, LinesWithTheWordErrorAlsoGoToTheSystemLogVerbatim)
{
    // Static because the handler is a plain function pointer, so its lambda cannot capture a
    // local. It is cleared for the case that the test runs more than once in a process.
    static QStringList systemLines;
    systemLines.clear();
    const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &context, const QString &text) {
                if (context.category && QByteArray(context.category) == "velnor")
                    systemLines.append(text);
            });
    log->messageReceived(QStringLiteral("Error only capitalised"), controlTextColor(), false);
    // Only the lower-case word counts, and the percent signs must arrive as they are, not be taken
    // as format directives.
    log->messageReceived(QStringLiteral("an error at 100% of %s"), controlTextColor(), false);
    // Put back without a settle() first, so a line has to reach the system log before
    // messageReceived() returns.
    qInstallMessageHandler(previous);
    EXPECT_EQ(systemLines, QStringList{QStringLiteral("an error at 100% of %s")});
}

TEST_F(Messages, TheLogFileIsPrivateAndMadeAnewWithoutFollowingLinks)
{
    const QString folder = LogFile::privateFolder();
    EXPECT_TRUE(folder.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR"))) << folder.toStdString();
    EXPECT_EQ(mode(folder), 0700);
    EXPECT_EQ(mode(log->fileURL), 0600);

    // A file of the name that is a link is replaced, and what it pointed at is left alone.
    QTemporaryDir dir;
    const QString victim = dir.filePath(QStringLiteral("victim"));
    ASSERT_TRUE(writeFile(victim, "keep me"));
    const QString name = QStringLiteral("linked");
    ASSERT_TRUE(QFile::link(victim, folder + QLatin1Char('/') + name));
    QString error;
    // On success the caller owns the open descriptor and has to close it.
    const std::optional<int> fd = LogFile::create(folder, name, &error);
    ASSERT_TRUE(fd) << error.toStdString();
    ::close(*fd);
    EXPECT_EQ(mode(folder + QLatin1Char('/') + name), 0600);
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::ReadOnly));
    EXPECT_EQ(v.readAll(), QByteArray("keep me"));

    // A folder that is a link is refused; a folder with more rights is made private again.
    const QString linkedFolder = dir.filePath(QStringLiteral("folder-link"));
    ASSERT_TRUE(QFile::link(dir.path(), linkedFolder));
    EXPECT_FALSE(LogFile::create(linkedFolder, name, &error));
    const QString open = dir.filePath(QStringLiteral("open"));
    // Made with more rights than 0700, so that the check of the mode below has something to show.
    ASSERT_EQ(::mkdir(QFile::encodeName(open).constData(), 0755), 0);
    const std::optional<int> second = LogFile::create(open, name, &error);
    ASSERT_TRUE(second);
    ::close(*second);
    EXPECT_EQ(mode(open), 0700);

    // The next launch starts with an empty file.
    log->messageReceived(QStringLiteral("from the first run"), controlTextColor(), false);
    MessagesController next(nullptr, QString());
    EXPECT_EQ(next.fileURL, log->fileURL);
    EXPECT_TRUE(fileLines(next.fileURL).isEmpty());
}

// Nothing is trimmed: "a: b: c" gives " c" with its space. "trailing colon:" ends in an empty
// part, so the part before it is taken. When no part has text the result is nullopt, not an empty
// string.
TEST(SpokenPart, IsTheLastNonEmptyColonSeparatedPart)
{
    const struct
    {
        const char *text;
        std::optional<QString> spoken;
    } cases[] = {
            {"Imager: Exposure done", QStringLiteral(" Exposure done")},
            {"no colon at all", QStringLiteral("no colon at all")},
            {"a: b: c", QStringLiteral(" c")},
            {"trailing colon:", QStringLiteral("trailing colon")},
            {":", std::nullopt},
            {"::", std::nullopt},
            {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MessagesController::spokenPart(QString::fromUtf8(c.text)), c.spoken) << c.text;
}

// Speech through the recording engine of tests/app/speech.
class Speech : public Messages
{
protected:
    // Does not call Messages::SetUp(), which would first make a window without an engine. The
    // variable is set before open() so that the engine can find its record file.
    void SetUp() override
    {
        record = dir.filePath(QStringLiteral("spoken.txt"));
        qputenv("VELNOR_SPEECH_RECORD", QFile::encodeName(record));
        open(QStringLiteral("recording"));
    }

    QTemporaryDir dir;
    QString record;
};

TEST_F(Speech, FlaggedLinesAreSpokenOneAfterAnother)
{
    // Stops here if the engine is not in use, instead of waiting 20 seconds for a record that
    // never comes.
    ASSERT_EQ(log->synthesizer->engine(), QStringLiteral("recording"));
    log->messageReceived(QStringLiteral("Imager: long exposure finished"), systemGreenColor(), true);
    log->messageReceived(QStringLiteral("Guider: Guiding started"), systemGreenColor(), true);
    log->messageReceived(QStringLiteral("not flagged"), systemGreenColor(), false);
    // Has no spoken part, so it must neither reach the engine nor hold up the line after it.
    log->messageReceived(QStringLiteral(":"), systemRedColor(), true);
    log->messageReceived(QStringLiteral("Mount: Parked"), systemGreenColor(), true);
    // The second space in each entry is the one that followed the colon in the message.
    const QStringList expected = {QStringLiteral("say  long exposure finished"), QStringLiteral("say  Guiding started"),
                                  QStringLiteral("say  Parked")};
    // The first text speaks longer than the queue's hold: the next waits for the engine.
    EXPECT_TRUE(testsupport::waitFor([&] { return fileLines(record).size() >= 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(fileLines(record), expected);
}

TEST_F(Speech, NothingIsSpokenWhileSoundsAreOff)
{
    defaults().setBool(QStringLiteral("enableSounds"), false);
    log->messageReceived(QStringLiteral("Imager: muted"), systemGreenColor(), true);
    settle();
    defaults().setBool(QStringLiteral("enableSounds"), true);
    // The audible line marks the end of the wait: had the muted one only been delayed, it would
    // stand before this one in the record.
    log->messageReceived(QStringLiteral("Imager: heard"), systemGreenColor(), true);
    EXPECT_TRUE(testsupport::waitFor([&] { return !fileLines(record).isEmpty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(fileLines(record), QStringList{QStringLiteral("say  heard")});
    EXPECT_EQ(viewLines().size(), 2) << "lines still appear";
}

} // namespace
