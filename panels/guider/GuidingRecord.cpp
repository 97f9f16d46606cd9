#include "panels/guider/GuidingRecord.h"

#include "bus/Sexagesimal.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <utility>

namespace {

// Writes all of `bytes`, going on after a short write so that a full disk shows as an error with
// the system's reason (a write that stops part-way reports no error of its own).
bool recordWriteAll(QFile &file, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0)
            return false;
        done += written;
    }
    return file.flush();
}

QString recordFailureReason(const QFile &file)
{
    return file.error() == QFileDevice::NoError ? QStringLiteral("nothing could be written") : file.errorString();
}

} // namespace

GuidingRecord::GuidingRecord(const QLocale &locale, Clock clock)
    : m_locale(locale)
    , m_clock(std::move(clock))
{}

GuidingRecord::~GuidingRecord()
{
    close();
}

GuidingRecord::OpenResult GuidingRecord::create(const QString &folder)
{
    const QString path = QDir(folder).filePath(fileName(m_clock()));
    return openFile(path, QIODevice::WriteOnly | QIODevice::NewOnly);
}

GuidingRecord::OpenResult GuidingRecord::replace(const QString &path)
{
    return openFile(path, QIODevice::WriteOnly | QIODevice::Truncate);
}

GuidingRecord::OpenResult GuidingRecord::openFile(const QString &path, QIODevice::OpenMode mode)
{
    close();
    OpenResult result;
    result.path = path;
    m_file.setFileName(path);
    // Unbuffered: every row goes to the system in one write as soon as it is made.
    if (!m_file.open(mode | QIODevice::Unbuffered)) {
        const QFileInfo existing(path);
        if (mode.testFlag(QIODevice::NewOnly) && (existing.exists() || existing.isSymLink())) {
            result.status = OpenStatus::Exists;
        } else {
            result.status = OpenStatus::Failed;
            result.reason = m_file.errorString();
        }
        return result;
    }
    if (!recordWriteAll(m_file, headerLine(m_locale).toUtf8())) {
        // A file holding part of a header is no record: it goes.
        result.status = OpenStatus::Failed;
        result.reason = recordFailureReason(m_file);
        m_file.close();
        m_file.remove();
        return result;
    }
    result.status = OpenStatus::Opened;
    return result;
}

std::optional<GuidingRecord::WriteFailure> GuidingRecord::write(const Sample &sample)
{
    if (!m_file.isOpen())
        return std::nullopt;
    const qint64 before = m_file.pos();
    if (recordWriteAll(m_file, rowLine(m_clock(), sample, m_locale).toUtf8()))
        return std::nullopt;
    WriteFailure failure{m_file.fileName(), recordFailureReason(m_file)};
    // The part of the row that did get written goes, so that the file ends with a whole row.
    m_file.resize(before);
    close();
    return failure;
}

void GuidingRecord::close()
{
    if (m_file.isOpen())
        m_file.close();
}

bool GuidingRecord::isOpen() const
{
    return m_file.isOpen();
}

QString GuidingRecord::path() const
{
    return m_file.isOpen() ? m_file.fileName() : QString();
}

QString GuidingRecord::separator(const QLocale &locale)
{
    return locale.decimalPoint() == QLatin1String(",") ? QStringLiteral(";") : QStringLiteral(",");
}

QString GuidingRecord::headerLine(const QLocale &locale)
{
    static const QStringList fields = {"Timestamp", "X Dif",         "Y Dif",          "RA Dif",
                                       "Dec Dif",   "Ra Correction", "Dec Correction", "Dithering"};
    return fields.join(separator(locale)) + QLatin1Char('\n');
}

QString GuidingRecord::timestamp(const QDateTime &time, const QLocale &locale)
{
    // The format texts of QDateTime::toString are read in the C locale: ASCII digits everywhere.
    const QDateTime local = time.toLocalTime();
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + locale.decimalPoint() +
           local.toString(QStringLiteral("zzz"));
}

QString GuidingRecord::fileName(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral(".csv");
}

QString GuidingRecord::rowLine(const QDateTime &time, const Sample &sample, const QLocale &locale)
{
    QLocale numbers = locale;
    numbers.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    QStringList fields;
    fields.reserve(8);
    fields << timestamp(time, locale);
    for (const double value : {sample.driftX, sample.driftY, sample.driftRaArcsec, sample.driftDecArcsec,
                               sample.correctionRa, sample.correctionDec, sample.dithering})
        fields << decimalString(value, numbers);
    return fields.join(separator(locale)) + QLatin1Char('\n');
}
