#include "panels/imager/FileNaming.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <charconv>

namespace filenaming {

namespace {

// The highest number a saved name may carry; the search stops there.
constexpr int maxImageNumber = 999999;

// printf's "%.<precision>f" in the C locale whatever the process's locale (the name must not
// change with the user's language).
QString namingFixed(double value, int precision)
{
    char buffer[400];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (error != std::errc())
        return QString();
    return QString::fromLatin1(buffer, end - buffer);
}

// Titles go into file names with their blanks as "_".
QString namingUnderscored(QString title)
{
    return title.replace(QLatin1Char(' '), QLatin1Char('_'));
}

// The last "_", digits and "." of a name: what is before it ("stem") and after it ("tail").
// The whole name is read, so a newline in a name does not hide an earlier pattern.
const QRegularExpression &numberPattern()
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("(.*)_([0-9]*)\\.(.*)")),
                                            QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

// A path that is there (a dangling symbolic link counts, as it blocks an exclusive create).
bool namingPathExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

QString imageFilePrefix(const PrefixParts &parts)
{
    const QLatin1Char separator('_');
    QString prefix = parts.base;
    if (parts.frameType)
        prefix += separator + *parts.frameType;
    if (parts.mode)
        prefix += separator + namingUnderscored(*parts.mode);
    if (parts.filter)
        prefix += separator + namingUnderscored(*parts.filter);
    if (parts.temperature)
        prefix += separator + *parts.temperature;
    if (parts.offset)
        prefix += separator + namingFixed(*parts.offset, 0);
    if (parts.gain)
        prefix += separator + namingFixed(*parts.gain, 0);
    if (parts.shutterTitle) {
        QString title = *parts.shutterTitle;
        if (title.isEmpty())
            title = QStringLiteral("0");
        prefix += separator + title.replace(QLatin1Char('/'), QLatin1Char('|'));
        if (!prefix.endsWith(QLatin1Char('s')))
            prefix += QLatin1Char('s');
    } else if (parts.exposure) {
        const double seconds = *parts.exposure;
        prefix += separator + namingFixed(seconds, seconds < 1 ? 4 : 0) + QLatin1Char('s');
    }
    return prefix;
}

QString localModePrefix(const QString &prefix)
{
    return prefix.contains(QLatin1Char('%')) ? prefix : prefix + QStringLiteral("_XXX");
}

QString templateName(const QString &prefix, const QString &suffix)
{
    return prefix + QStringLiteral("_000") + suffix;
}

std::optional<QString> numberedName(const QString &fileName, const std::function<bool(const QString &)> &taken)
{
    const QRegularExpressionMatch match = numberPattern().match(fileName);
    if (!match.hasMatch()) {
        // Without the pattern every number gives the name itself.
        if (taken(fileName))
            return std::nullopt;
        return fileName;
    }
    const QString stem = match.captured(1) + QLatin1Char('_');
    const QString tail = QLatin1Char('.') + match.captured(3);
    for (int number = 1; number <= maxImageNumber; ++number) {
        // "%03d": at least three digits, more from 1000 on.
        QString candidate = stem + QString::number(number).rightJustified(3, QLatin1Char('0')) + tail;
        if (!taken(candidate))
            return candidate;
    }
    return std::nullopt;
}

SaveResult saveNumbered(const QString &folder, const QString &fileName, const QByteArray &data)
{
    const QString base = folder.isEmpty() ? QStringLiteral(".") : folder;
    const QString directory = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');

    // One listing of the folder (hidden entries and dangling links included): the search then
    // costs no disk access per number. A name created by someone else after the listing is
    // caught by the exclusive create below.
    const QStringList present =
            QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QSet<QString> taken(present.begin(), present.end());

    SaveResult result;
    for (;;) {
        const std::optional<QString> name =
                numberedName(fileName, [&taken](const QString &candidate) { return taken.contains(candidate); });
        if (!name) {
            result.noFreeName = true;
            return result;
        }
        const QString path = directory + *name;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            if (namingPathExists(path)) {
                // Taken since the listing: move on to the next free number.
                taken.insert(*name);
                continue;
            }
            result.path = path;
            result.error = file.errorString();
            return result;
        }
        // A short write is retried with the rest: the call that then fails carries the
        // system's reason (a full disk), which the short write itself does not report.
        QString error;
        for (qint64 done = 0; done < data.size();) {
            const qint64 count = file.write(data.constData() + done, data.size() - done);
            if (count <= 0) {
                error = file.errorString();
                break;
            }
            done += count;
        }
        file.close();
        if (error.isEmpty() && file.error() != QFileDevice::NoError)
            error = file.errorString();
        result.path = path;
        if (!error.isEmpty()) {
            // Never leave a partial image behind under a name that looks complete.
            QFile::remove(path);
            result.error = error;
        }
        return result;
    }
}

bool isPlainFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QChar(u'\0'))
            return false;
    }
    return true;
}

QString safeSuffix(const QString &format)
{
    static const QRegularExpression suffixPattern(
            QRegularExpression::anchoredPattern(QStringLiteral("(\\.[A-Za-z0-9]{1,10}){1,2}")));
    return suffixPattern.match(format).hasMatch() ? format : QStringLiteral(".bin");
}

} // namespace filenaming
