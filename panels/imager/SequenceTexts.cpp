#include "panels/imager/SequenceTexts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace sequencetexts {

const QStringList SEQUENCE_KEYWORDS = {"enabled", "focus", "iso",   "aperture", "shutter", "exposure",
                                       "delay",   "count", "_name", "mode",     "filter"};
const QStringList BATCH_TEMPLATE = {"", "", "keep", "keep", "keep", "", "", "", "", "keep", "keep"};

namespace {

// Column positions in a row (as in SEQUENCE_KEYWORDS).
constexpr qsizetype enabledColumn = 0;
constexpr qsizetype firstWrittenColumn = 1;
constexpr qsizetype lastWrittenColumn = 10;
// The longest run list sent: a million characters hold some 26,000 repetitions of all 16 batches.
constexpr qint64 maxRunListChars = 1 << 20;

// The parts a batch's file name is built from. They carry over from row to row: a row that
// changes one changes it for the rows below, enabled or not.
struct SequenceNameParts
{
    QString base;
    std::optional<QString> frameType;
    std::optional<QString> mode;
    std::optional<QString> filter;
    std::optional<double> durationSeconds;
};

QString sequenceUnderscored(QString title)
{
    return title.replace(QLatin1Char(' '), QLatin1Char('_'));
}

// printf's "%.<precision>f" in the C locale.
QString sequenceFixed(double value, int precision)
{
    char buffer[400];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (error != std::errc())
        return QString();
    return QString::fromLatin1(buffer, end - buffer);
}

QString sequenceFileName(const SequenceNameParts &parts)
{
    // A base that already holds the agent's counter is used as it is.
    if (parts.base.endsWith(QLatin1String("_XXX")) || parts.base.endsWith(QLatin1String("_XXXX")))
        return parts.base;
    const QLatin1Char separator('_');
    QString name = parts.base;
    if (parts.frameType)
        name += separator + *parts.frameType;
    if (parts.mode)
        name += separator + *parts.mode;
    if (parts.filter)
        name += separator + *parts.filter;
    if (parts.durationSeconds) {
        const double seconds = *parts.durationSeconds;
        name += separator + sequenceFixed(seconds, seconds >= 1 ? 0 : 4) + QLatin1Char('s');
    }
    return name + QStringLiteral("_XXX");
}

// The entries of one row, changing the name parts as the row's values say.
QString sequenceBatchText(const QStringList &row, const PanelChoices &choices, SequenceNameParts &parts)
{
    QString text;
    const qsizetype last = std::min(lastWrittenColumn, row.size() - 1);
    for (qsizetype column = firstWrittenColumn; column <= last; ++column) {
        const QString &value = row.at(column);
        if (value.isEmpty() || value == QLatin1String("keep"))
            continue;
        const QString &keyword = SEQUENCE_KEYWORDS.at(column);
        if (keyword == QLatin1String("_name")) {
            parts.base = value;
            continue;
        }
        text += keyword + QLatin1Char('=') + value + QLatin1Char(';');
        if (keyword == QLatin1String("exposure")) {
            parts.durationSeconds = choices.encodeDuration ? parseNumber(value) : std::nullopt;
        } else if (keyword == QLatin1String("mode")) {
            parts.mode = choices.encodeMode && choices.modeEnabled ? std::optional(sequenceUnderscored(value))
                                                                   : std::nullopt;
        } else if (keyword == QLatin1String("filter")) {
            parts.filter = choices.encodeFilter && choices.filterEnabled ? std::optional(sequenceUnderscored(value))
                                                                         : std::nullopt;
        }
    }
    return text + QStringLiteral("name=") + sequenceFileName(parts) + QLatin1Char(';');
}

QString sequenceRunList(const QList<QStringList> &rows, const PanelChoices &choices)
{
    QString once;
    for (qsizetype row = 0; row < rows.size(); ++row) {
        if (rows.at(row).value(enabledColumn) == QLatin1String("on"))
            once += QString::number(row + 1) + QLatin1Char(';');
    }
    QString list = once;
    if (choices.repeatCount >= 2 && !once.isEmpty()) {
        // An absurd count is cut to the repetitions that fit in maxRunListChars instead of
        // failing the allocation (or sending the agent a text of gigabytes).
        const qint64 fitting = std::max<qint64>(1, maxRunListChars / once.size());
        list = once.repeated(static_cast<qsizetype>(std::min<qint64>(choices.repeatCount, fitting)));
    }
    if (choices.park)
        list += QStringLiteral("park;");
    return list;
}

} // namespace

Texts build(const QList<QStringList> &rows, const PanelChoices &choices)
{
    SequenceNameParts parts;
    parts.base = choices.prefix;
    if (choices.encodeFrameType)
        parts.frameType = choices.frameType;
    if (choices.encodeMode && choices.modeEnabled && choices.mode)
        parts.mode = sequenceUnderscored(*choices.mode);
    if (choices.encodeDuration && choices.bulb)
        parts.durationSeconds = choices.exposure;
    if (choices.encodeFilter && choices.filterEnabled && choices.filter)
        parts.filter = sequenceUnderscored(*choices.filter);

    Texts texts;
    for (const QStringList &row : rows)
        texts.batches.append(sequenceBatchText(row, choices, parts));
    texts.runList = sequenceRunList(rows, choices);
    return texts;
}

QString numberText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // Zero has no magnitude to put in exponent form: it reads as a whole number, "0.0".
    if (value == 0)
        return std::signbit(value) ? QStringLiteral("-0.0") : QStringLiteral("0.0");

    // Without a precision, to_chars gives the shortest digits that read back as the same double.
    constexpr double smallestFixed = 1e-4;
    constexpr double firstExponent = 9007199254740992.0; // 2^53: above it not every integer is a double
    const double magnitude = std::fabs(value);
    const bool fixed = magnitude >= smallestFixed && magnitude < firstExponent;
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                            fixed ? std::chars_format::fixed : std::chars_format::scientific);
    if (error != std::errc())
        return QString();
    QString text = QString::fromLatin1(buffer, end - buffer);
    if (fixed && !text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

std::optional<double> parseNumber(const QString &text)
{
    // The decimal forms only: [+-] digits [. digits] [e [+-] digits], at least one digit before
    // the exponent; no blanks, no "nan", "inf" or hexadecimal forms that strtod would also take.
    std::string ascii;
    ascii.reserve(static_cast<size_t>(text.size()));
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return std::nullopt;
        ascii.push_back(static_cast<char>(c.unicode()));
    }
    size_t at = 0;
    const auto isDigitAt = [&ascii](size_t i) {
        return i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9';
    };
    if (at < ascii.size() && (ascii[at] == '+' || ascii[at] == '-'))
        ++at;
    const size_t numberStart = !ascii.empty() && ascii[0] == '+' ? 1 : 0; // from_chars takes "-", not "+"
    size_t digits = 0;
    while (isDigitAt(at)) {
        ++at;
        ++digits;
    }
    if (at < ascii.size() && ascii[at] == '.') {
        ++at;
        while (isDigitAt(at)) {
            ++at;
            ++digits;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (at < ascii.size() && (ascii[at] == 'e' || ascii[at] == 'E')) {
        ++at;
        if (at < ascii.size() && (ascii[at] == '+' || ascii[at] == '-'))
            ++at;
        if (!isDigitAt(at))
            return std::nullopt;
        while (isDigitAt(at))
            ++at;
    }
    if (at != ascii.size())
        return std::nullopt;

    double value = 0;
    const char *first = ascii.data() + numberStart;
    const char *last = ascii.data() + ascii.size();
    const auto [end, error] = std::from_chars(first, last, value);
    // Out of range (beyond the largest or below the smallest double) reads as no number.
    if (error != std::errc() || end != last)
        return std::nullopt;
    return value;
}

} // namespace sequencetexts
