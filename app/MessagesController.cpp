/*
 * Writes each message with its time to the run's log file, shows it in the log view and may speak
 * it. messageReceived does the file part at once and queues appendLine for the view and the
 * speech. The view holds a limited number of messages, while the file keeps the whole run, so
 * saveLog copies the file. `lines` mirrors the view's text and must change together with it.
 */
#include "app/MessagesController.h"

#include "app/LogFile.h"
#include "app/SpeechQueue.h"
#include "bus/Colors.h"
#include "bus/Settings.h"
#include "bus/SystemLog.h"
#include "bus/VELNOR.h"

#include <QDateTime>
#include <QFileDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

MessagesController::MessagesController(QObject *parent, std::optional<QString> speechEngine)
    : VELNORController(parent)
    , synthesizer(std::make_unique<SpeechQueue>(speechEngine ? *speechEngine : SpeechQueue::defaultEngine()))
{
    const QString folder = LogFile::privateFolder();
    fileURL = folder + QLatin1Char('/') + defaultServiceName();
    // On success the descriptor passes to `file`, which closes it. On failure `fileError` holds
    // the reason and the application runs on without a log file.
    if (const std::optional<int> fd = LogFile::create(folder, defaultServiceName(), &fileError)) {
        if (!file.open(*fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle))
            fileError = file.errorString();
    }
    if (!fileError.isEmpty())
        systemLog(QStringLiteral("No log file: ") + fileError);
}

MessagesController::~MessagesController() = default;

void MessagesController::awakeFromNib()
{
    // The user's local time.
    timeFormat = QStringLiteral("HH:mm:ss.zzz");
}

void MessagesController::writeToFile(const QByteArray &bytes)
{
    if (!file.isOpen())
        return;
    file.write(bytes);
    // saveLogTo reads the file through a second handle and would miss bytes still in this one's
    // buffer.
    file.flush();
}

void MessagesController::messageReceived(const QString &text, const QColor &color, bool speak)
{
    // The match is case-sensitive and also finds the word inside others: "errors" counts, "Error"
    // does not.
    if (text.contains(QLatin1String("error")))
        systemLog(text);
    // The time is that of arrival, not of display. The fallback format serves messages that come
    // before awakeFromNib.
    const QString line =
            QTime::currentTime().toString(timeFormat.isEmpty() ? QStringLiteral("HH:mm:ss.zzz") : timeFormat) +
            QLatin1Char(' ') + text;
    writeToFile(line.toUtf8() + '\n');
    // The bus library's own log goes to the file only.
    if (color == disabledControlTextColor())
        return;
    // Queued, so the widgets are touched on this object's thread whichever thread reports the
    // message.
    QMetaObject::invokeMethod(
            this, [this, line, color, speak, text] { appendLine(line, color, speak, text); }, Qt::QueuedConnection);
}

void MessagesController::appendLine(const QString &line, const QColor &color, bool speak, const QString &text)
{
    if (logText) {
        QTextDocument *document = logText->document();
        QTextCursor cursor(document);
        cursor.movePosition(QTextCursor::End);
        QTextCharFormat format;
        format.setForeground(color.isValid() ? color : controlTextColor());
        // An empty document still counts one character, its final paragraph separator. The first
        // line therefore gets no line break before it.
        const bool empty = document->characterCount() <= 1;
        cursor.insertText(empty ? line : QLatin1Char('\n') + line, format);
        // Each entry is the position where a message ends. With "abc" then "de", the document
        // counts 4 and then 7 characters, so the entries are 3 and 6. A message of several lines
        // has one entry.
        lines.append(document->characterCount() - 1);
        while (lines.size() > MAX_LINES) {
            // The extra one is the line break after the oldest message. In the example n is 4,
            // "abc" and its break go, and the other end moves from 6 to 2, the end of "de".
            const qsizetype n = lines.takeFirst() + 1;
            for (qsizetype &end : lines)
                end -= n;
            QTextCursor first(document);
            first.setPosition(static_cast<int>(n), QTextCursor::KeepAnchor);
            first.removeSelectedText();
        }
        logText->verticalScrollBar()->setValue(logText->verticalScrollBar()->maximum());
    }
    if (!speak || !defaults().boolDefault(QStringLiteral("enableSounds"), true))
        return;
    // Speech gets the bare text, as the colons of the time in `line` would upset the split.
    if (const std::optional<QString> spoken = spokenPart(text))
        synthesizer->say(*spoken);
}

// Returns what follows the last colon, ignoring empty parts: "Mount: parked" gives " parked" and
// "Done:" gives "Done". An empty text or one of colons alone gives nothing to say.
std::optional<QString> MessagesController::spokenPart(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return std::nullopt;
    return parts.last();
}

void MessagesController::clearLog()
{
    if (logText)
        logText->clear();
    // The entries are positions in the text just removed; if kept, later trimming would cut in the
    // wrong place.
    lines.clear();
    // Only the view is emptied: the file keeps the earlier messages and gets this mark.
    writeToFile("**** clear log ****\n");
}

QString MessagesController::proposedSaveName()
{
    // The seconds since 1970 keep the proposed names of successive saves apart.
    return defaultServiceName() + QLatin1Char('-') + QString::number(QDateTime::currentSecsSinceEpoch());
}

void MessagesController::saveLog()
{
    QWidget *window = logText ? logText->window() : nullptr;
    auto *dialog = new QFileDialog(window, tr("Save Log"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(tr("Log files (*.log)"));
    dialog->setDefaultSuffix(QStringLiteral("log"));
    // The dialog asks before it lets an existing file be chosen.
    dialog->selectFile(proposedSaveName() + QStringLiteral(".log"));
    // Runs only once a file is chosen; cancelling saves nothing. A failure is both logged and
    // shown.
    connect(dialog, &QFileDialog::fileSelected, this, [this, window](const QString &path) {
        QString error;
        if (saveLogTo(path, &error))
            return;
        if (VELNOR *bus = velnor())
            bus->logError(QStringLiteral("Can't save the log to ") + path + QStringLiteral(": ") + error);
        auto *alert =
                new QMessageBox(QMessageBox::Warning, tr("The log was not saved"), error, QMessageBox::Ok, window);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setWindowModality(Qt::WindowModal);
        alert->open();
    });
    dialog->open();
}

// Copies the file of this run to `path`. `error` is written without a check, so it must not be
// null.
bool MessagesController::saveLogTo(const QString &path, QString *error) const
{
    QFile source(fileURL);
    // Without an open log of its own, a file at that path would not be this run's, so nothing is
    // copied.
    if (!file.isOpen() || !source.open(QIODevice::ReadOnly)) {
        *error = fileError.isEmpty() ? source.errorString() : fileError;
        return false;
    }
    // Written aside and renamed over the target once complete: a failure leaves the old file.
    QSaveFile target(path);
    if (!target.open(QIODevice::WriteOnly)) {
        *error = target.errorString();
        return false;
    }
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(1 << 16);
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError)
            break;
        // After a failed write, commit below returns false and the target stays as it was.
        if (target.write(chunk) != chunk.size())
            break;
    }
    // Tested before commit, which knows nothing of read errors and would put a cut-off copy in
    // place.
    if (source.error() != QFileDevice::NoError) {
        *error = source.errorString();
        target.cancelWriting();
        return false;
    }
    if (!target.commit()) {
        *error = target.errorString();
        return false;
    }
    return true;
}
