#pragma once

// Hours and degrees as sexagesimal text ("12:30:00.0") and back, bus number formats, and the
// locale number texts that panels show.

#include <QLocale>
#include <QString>

class QDateTime;
class QObject;

// Whole part, sep1, minutes, sep2, seconds; the seconds with one decimal while the setting
// "highPrecision" (default true) is on, else whole. Seconds that round to 60 carry into the
// minutes, and minutes into the whole part. NaN and infinities are taken as 0; a magnitude of
// 2^63 or more, whose whole part no 64-bit integer holds, is written as "%g" text.
QString sexagesimalString(double value, const QString &sep1, const QString &sep2);
QString colonSexagesimalString(double value);

// Sets the "text" property of a field (QLineEdit, QLabel, ...) to colonSexagesimalString(value),
// on the main thread (waiting for it when called elsewhere).
void setSexagesimal(QObject *field, double value);

// An azimuth in degrees as colonSexagesimalString writes it, taken into [0, 360) first: -10 is
// "350:00:00.0", 370 is "10:00:00.0", and one that would round up to 360 (359.99999, or a
// parked mount's -0.000001) is "0:00:00.0". setAzimuth sets a field to it as setSexagesimal does.
QString azimuthString(double degrees);
void setAzimuth(QObject *field, double degrees);

// A bus number item's value by its format: the sexagesimal form "%W.Pm" by its precision, or a
// printf-style format holding exactly one floating-point conversion; any other format is read
// as "%g". A value the sexagesimal form cannot show (NaN, an infinity, a magnitude of 2^63 or
// more) is written as "%g" text too. The format text never reaches printf itself.
QString formattedSexagesimal(const QString &format, double value);

// Reads text with ':', '*', '\'' or blanks between up to three fields; never fails (0 when the
// text holds no number).
double parseSexagesimal(const QString &text);

// Locale texts: at most 5 fraction digits, and none. The locale is the user's at first use.
QString decimalString(double value);
QString integerString(qint64 value);
QString decimalString(double value, const QLocale &locale);
QString integerString(qint64 value, const QLocale &locale);

// The text a device's "HOST_TIME" "TIME" gets from the panels: "yyyy-MM-ddTHH:mm:ss" of `time`
// and its zone offset "±hhmm".
QString hostTimeString(const QDateTime &time);
