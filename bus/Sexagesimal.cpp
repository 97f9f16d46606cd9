#include "bus/Sexagesimal.h"

#include "bus/Dispatch.h"
#include "bus/Settings.h"

#include <QDateTime>
#include <QObject>
#include <QRegularExpression>
#include <QVariant>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

// The three fields of |value|: whole part, minutes and seconds, each from the fraction of the
// field before it.
struct Fields
{
    qint64 whole;
    double minutes;
    double seconds;
};

// The first magnitude whose whole part no longer fits the qint64 that split() makes of it.
constexpr double wholePartLimit = 0x1p63;

// Whether split() may take |value|: finite, with a whole part that a qint64 holds (a carry of
// one stays below the qint64 maximum, as no double lies between 2^63 - 1024 and 2^63).
bool fitsFields(double value)
{
    return std::isfinite(value) && std::fabs(value) < wholePartLimit;
}

Fields split(double magnitude)
{
    Fields f;
    f.whole = static_cast<qint64>(magnitude);
    f.minutes = (magnitude - std::floor(magnitude)) * 60.0;
    f.seconds = (f.minutes - std::floor(f.minutes)) * 60.0;
    return f;
}

QString printDouble(const char *format, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return QString::fromLatin1(buffer);
}

// whole:MM:SS with the seconds printed with `decimals` decimals (rounded as printf rounds),
// or truncated when `decimals` is negative. A printed 60 carries upwards.
QString wholeMinutesSeconds(const Fields &f, int decimals, const QString &sep1, const QString &sep2)
{
    qint64 whole = f.whole;
    qint64 minutes = static_cast<qint64>(f.minutes);
    QString seconds;
    if (decimals < 0) {
        seconds = QStringLiteral("%1").arg(static_cast<qint64>(f.seconds), 2, 10, QLatin1Char('0'));
    } else {
        const QByteArray format = QByteArray("%0") + QByteArray::number(decimals == 0 ? 2 : decimals + 3) + "." +
                                  QByteArray::number(decimals) + "f";
        seconds = printDouble(format.constData(), f.seconds);
        if (seconds.toDouble() >= 60.0) {
            seconds = printDouble(format.constData(), 0.0);
            if (++minutes >= 60) {
                minutes = 0;
                ++whole;
            }
        }
    }
    return QString::number(whole) + sep1 + QStringLiteral("%1").arg(minutes, 2, 10, QLatin1Char('0')) + sep2 + seconds;
}

// whole:MM.m, the minutes with one decimal; a printed 60.0 carries into the whole part.
QString wholeMinutes(const Fields &f)
{
    qint64 whole = f.whole;
    QString minutes = printDouble("%04.1f", f.minutes);
    if (minutes.toDouble() >= 60.0) {
        minutes = printDouble("%04.1f", 0.0);
        ++whole;
    }
    return QString::number(whole) + QLatin1Char(':') + minutes;
}

// A printf-style format with exactly one floating-point conversion, rebuilt from its parts so
// that no text of the device reaches printf: literal text before and after it, and the
// conversion's flags, width, precision and letter.
struct FloatFormat
{
    QString prefix;
    QString suffix;
    QByteArray conversion;
};

std::optional<FloatFormat> parseFloatFormat(const QString &format)
{
    // Width and precision are bounded so that the printed text stays small.
    static const QRegularExpression conversion(
            QStringLiteral("^%([-+ #0]{0,5})([0-9]{0,2})(?:\\.([0-9]{0,2}))?(?:l|L)?([fFeEgGaA])"));
    FloatFormat result;
    QString *literal = &result.prefix;
    bool found = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] != u'%') {
            literal->append(format[i]);
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == u'%') {
            literal->append(u'%');
            ++i;
            continue;
        }
        const QRegularExpressionMatch match = conversion.match(format.mid(i));
        if (found || !match.hasMatch())
            return std::nullopt;
        found = true;
        QByteArray c = "%" + match.captured(1).toLatin1() + match.captured(2).toLatin1();
        if (match.capturedLength(3) > 0 || match.captured(0).contains(u'.'))
            c += "." + match.captured(3).toLatin1();
        c += match.captured(4).toLatin1();
        result.conversion = c;
        i += match.capturedLength(0) - 1;
        literal = &result.suffix;
    }
    if (!found)
        return std::nullopt;
    return result;
}

QString applyFloatFormat(const FloatFormat &format, double value)
{
    const int size = std::snprintf(nullptr, 0, format.conversion.constData(), value);
    std::vector<char> buffer(size > 0 ? size + 1 : 1, '\0');
    std::snprintf(buffer.data(), buffer.size(), format.conversion.constData(), value);
    return format.prefix + QString::fromLatin1(buffer.data()) + format.suffix;
}

// The text of a value that no other format can show.
QString generalText(double value)
{
    static const FloatFormat general = *parseFloatFormat(QStringLiteral("%g"));
    return applyFloatFormat(general, value);
}

} // namespace

QString sexagesimalString(double value, const QString &sep1, const QString &sep2)
{
    if (!std::isfinite(value))
        value = 0;
    if (!fitsFields(value))
        return generalText(value);
    const bool highPrecision = defaults().boolDefault(QStringLiteral("highPrecision"), true);
    const Fields f = split(std::fabs(value));
    QString text;
    if (highPrecision) {
        text = wholeMinutesSeconds(f, 1, sep1, sep2);
    } else {
        // Whole seconds, halves away from zero.
        Fields rounded = f;
        rounded.seconds = std::round(f.seconds);
        text = wholeMinutesSeconds(rounded, 0, sep1, sep2);
    }
    return value < 0 ? QLatin1Char('-') + text : text;
}

QString colonSexagesimalString(double value)
{
    return sexagesimalString(value, QStringLiteral(":"), QStringLiteral(":"));
}

void setSexagesimal(QObject *field, double value)
{
    syncMain([field, value] {
        if (field)
            field->setProperty("text", colonSexagesimalString(value));
    });
}

QString azimuthString(double degrees)
{
    double turned = std::isfinite(degrees) ? std::fmod(degrees, 360.0) : 0;
    if (turned < 0)
        turned += 360;
    // Rounded to the seconds shown, a value just below 360 (or a small negative one turned) reads 360.
    const QString text = colonSexagesimalString(turned);
    return text.startsWith(QLatin1String("360:")) ? colonSexagesimalString(0) : text;
}

void setAzimuth(QObject *field, double degrees)
{
    syncMain([field, degrees] {
        if (field)
            field->setProperty("text", azimuthString(degrees));
    });
}

QString formattedSexagesimal(const QString &format, double value)
{
    // The sexagesimal form: "%", an optional width, an optional precision, "m".
    static const QRegularExpression sexagesimal(QStringLiteral("^%[0-9]*(?:\\.[0-9]*)?m$"));
    if (sexagesimal.match(format).hasMatch()) {
        if (!fitsFields(value))
            return generalText(value);
        const Fields f = split(std::fabs(value));
        const QString colon = QStringLiteral(":");
        QString text;
        if (format.endsWith(QLatin1String(".10m")))
            text = wholeMinutesSeconds(f, 3, colon, colon);
        else if (format.endsWith(QLatin1String(".9m")))
            text = wholeMinutesSeconds(f, 2, colon, colon);
        else if (format.endsWith(QLatin1String(".8m")))
            text = wholeMinutesSeconds(f, 1, colon, colon);
        else if (format.endsWith(QLatin1String(".6m")))
            text = wholeMinutesSeconds(f, -1, colon, colon);
        else if (format.endsWith(QLatin1String(".5m")))
            text = wholeMinutes(f);
        else if (format.endsWith(QLatin1String(".4m")))
            text = QString::number(f.whole) + colon +
                   QStringLiteral("%1").arg(static_cast<qint64>(f.minutes), 2, 10, QLatin1Char('0'));
        else
            text = wholeMinutesSeconds(f, 1, colon, colon);
        return value < 0 ? QLatin1Char('-') + text : text;
    }
    const std::optional<FloatFormat> parsed = parseFloatFormat(format);
    return parsed ? applyFloatFormat(*parsed, value) : generalText(value);
}

double parseSexagesimal(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[:*' ]"));
    const QStringList fields = text.split(separators);
    const auto field = [&fields](int i) {
        return i < fields.size() ? leadingDouble(fields[i]) : 0.0;
    };
    const double d = field(0);
    const double m = field(1);
    const double s = field(2);
    const double result = (s / 3600.0 + m / 60.0) + std::fabs(d);
    return text.startsWith(QLatin1Char('-')) ? -result : result;
}

QString decimalString(double value, const QLocale &locale)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    QString text = locale.toString(value, 'f', 5);
    const QString point = locale.decimalPoint();
    const qsizetype dot = text.lastIndexOf(point);
    if (dot >= 0) {
        qsizetype end = text.size();
        while (end > dot + point.size() && text[end - 1] == locale.zeroDigit()[0])
            --end;
        if (end == dot + point.size())
            end = dot;
        text.truncate(end);
    }
    return text;
}

QString integerString(qint64 value, const QLocale &locale)
{
    return locale.toString(value);
}

QString decimalString(double value)
{
    static const QLocale locale;
    return decimalString(value, locale);
}

QString integerString(qint64 value)
{
    static const QLocale locale;
    return integerString(value, locale);
}

QString hostTimeString(const QDateTime &time)
{
    const int offset = time.offsetFromUtc() / 60;
    const int hours = std::abs(offset) / 60, minutes = std::abs(offset) % 60;
    return time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1%2").arg(hours, 2, 10, QLatin1Char('0')).arg(minutes, 2, 10, QLatin1Char('0'));
}
