#pragma once

// The log window: every message of the application and of the bus as a time-stamped, coloured
// line. The view keeps the last MAX_LINES lines; every line also goes, without limit, to the log
// file of this run (see LogFile.h), which the user can save under a name of their choice. Lines
// that ask for speech are spoken, their last ":"-separated part, while "enableSounds" is on.
//
// GUI thread only, apart from the speech, which runs on its own queue (SpeechQueue).

#include "ui/BaseController.h"

#include <QFile>
#include <QList>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QPlainTextEdit;
class SpeechQueue;

class MessagesController : public VELNORController
{
    Q_OBJECT
public:
    // Makes the log file anew and the speech queue with `speechEngine` (SpeechQueue::defaultEngine()
    // when absent).
    explicit MessagesController(QObject *parent = nullptr, std::optional<QString> speechEngine = std::nullopt);
    ~MessagesController() override;

    // The text view of the window.
    QPointer<QPlainTextEdit> logText;
    // The time stamp of a line (QTime's format for "HH:mm:ss.SSS").
    QString timeFormat;
    static constexpr int MAX_LINES = 100;
    // For each line in view, the length of the view's text right after that line was appended.
    QList<qsizetype> lines;
    QFile file;
    QString fileURL;
    // Why the log file could not be made, when it could not.
    QString fileError;
    const std::unique_ptr<SpeechQueue> synthesizer;

    void awakeFromNib();

    void messageReceived(const QString &text, const QColor &color, bool speak) override;

    // Empties the view; the file keeps everything and gets a marker line.
    void clearLog();
    // Asks for a file of type "log" in a dialog on the log window and saves the log file there.
    void saveLog();
    // Copies the log file to `path`, replacing what is there; false with the reason in `error`.
    bool saveLogTo(const QString &path, QString *error) const;
    // The name the save dialog proposes.
    static QString proposedSaveName();

    // What a spoken message says: its last non-empty ":"-separated part; absent when it has none.
    static std::optional<QString> spokenPart(const QString &text);

private:
    void appendLine(const QString &line, const QColor &color, bool speak, const QString &text);
    void writeToFile(const QByteArray &bytes);
};
