#pragma once

// The guiding record: one text file of separated values per record, a header line and then one
// row per guiding sample, so that a night's guiding can be analysed afterwards. The file is named
// after its local time of creation ("yyyyMMdd_HHmmss.csv") and is created exclusively: an existing
// file of that name is replaced only when the caller asks for it (after the user confirmed). Every
// row is written whole and flushed, so that what was recorded is on disk even if the application
// ends abruptly; a write error closes the record and is reported once.
//
// The texts follow the record's locale: ";" separates the fields where the decimal separator is
// ",", else ","; numbers are written with the locale's decimal separator, at most five fraction
// digits and never with group separators (a grouped 1,234.5 would split its field).
//
// Everything runs on the thread that owns the record (the GUI thread, in the panel).

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QString>

#include <functional>
#include <optional>

class GuidingRecord
{
public:
    // The current time, local; injected by tests.
    using Clock = std::function<QDateTime()>;

    // One guiding sample as the agent reports it; the RA and Dec drifts already multiplied by the
    // image scale (arcseconds), the corrections and the dithering in the agent's own units.
    struct Sample
    {
        double driftX = 0;
        double driftY = 0;
        double driftRaArcsec = 0;
        double driftDecArcsec = 0;
        double correctionRa = 0;
        double correctionDec = 0;
        double dithering = 0;
    };

    enum class OpenStatus {
        Opened, // the record is open and its header written
        Exists, // a file of that name is already there; nothing was touched
        Failed, // the file could not be opened or its header not written; `reason` says why
    };
    struct OpenResult
    {
        OpenStatus status = OpenStatus::Failed;
        QString path;   // the record's file, also when it exists or failed
        QString reason; // the system's description of a failure; empty otherwise
    };

    // A row that could not be written: the record is closed by then.
    struct WriteFailure
    {
        QString path;
        QString reason;
    };

    explicit GuidingRecord(const QLocale &locale = QLocale(), Clock clock = &QDateTime::currentDateTime);
    ~GuidingRecord();
    GuidingRecord(const GuidingRecord &) = delete;
    GuidingRecord &operator=(const GuidingRecord &) = delete;

    // Starts a record in `folder`, named by the clock's time. An open record is closed first.
    OpenResult create(const QString &folder);
    // Starts a record in the file `path` (the one `create` found existing), emptying it first.
    OpenResult replace(const QString &path);

    // Appends one row stamped with the clock's time. Nothing happens while the record is closed.
    std::optional<WriteFailure> write(const Sample &sample);

    void close();
    bool isOpen() const;
    // The open record's file; empty while closed.
    QString path() const;

    // The texts of the record, for a locale and a time (local time).
    static QString separator(const QLocale &locale);
    static QString headerLine(const QLocale &locale);
    static QString timestamp(const QDateTime &time, const QLocale &locale);
    static QString fileName(const QDateTime &time);
    static QString rowLine(const QDateTime &time, const Sample &sample, const QLocale &locale);

private:
    OpenResult openFile(const QString &path, QIODevice::OpenMode mode);

    QLocale m_locale;
    Clock m_clock;
    QFile m_file;
};
