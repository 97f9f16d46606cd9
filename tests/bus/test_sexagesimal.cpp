// Sexagesimal text both ways, bus number formats, and locale number texts.

#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "tests/support/QStringPrinter.h"

#include <QObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Sets "highPrecision" for one test and removes it afterwards.
class Precision
{
public:
    explicit Precision(bool on) { defaults().setBool(QStringLiteral("highPrecision"), on); }
    ~Precision() { defaults().removeObject(QStringLiteral("highPrecision")); }
};

struct Written
{
    double value;
    const char *high; // "highPrecision" on
    const char *low;  // off
};

TEST(Sexagesimal, WritesHoursAndDegrees)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Written cases[] = {
            {12.5, "12:30:00.0", "12:30:00"},
            {-12.5, "-12:30:00.0", "-12:30:00"},
            {-0.5, "-0:30:00.0", "-0:30:00"},
            {5 + 7 / 60.0 + 3.04 / 3600, "5:07:03.0", "5:07:03"},
            {5 + 7 / 60.0 + 2.6 / 3600, "5:07:02.6", "5:07:03"}, // whole seconds are rounded
            {nan, "0:00:00.0", "0:00:00"},
            {inf, "0:00:00.0", "0:00:00"},
            {-inf, "0:00:00.0", "0:00:00"},
            // Seconds that round to 60 carry into the minutes, and on into the hours.
            {23.999999, "24:00:00.0", "24:00:00"},
            {1 + 59.97 / 3600, "1:01:00.0", "1:01:00"},
            {-(10 + 59 / 60.0 + 59.99 / 3600), "-11:00:00.0", "-11:00:00"},
            // A whole part no 64-bit integer holds is written as "%g" text; the largest that fits
            // is written in full.
            {1e20, "1e+20", "1e+20"},
            {-1e20, "-1e+20", "-1e+20"},
            {0x1p63, "9.22337e+18", "9.22337e+18"},
            {0x1p63 - 1024, "9223372036854774784:00:00.0", "9223372036854774784:00:00"},
    };
    for (const Written &c : cases) {
        {
            Precision high(true);
            EXPECT_EQ(colonSexagesimalString(c.value), QLatin1String(c.high)) << c.value;
        }
        Precision low(false);
        EXPECT_EQ(colonSexagesimalString(c.value), QLatin1String(c.low)) << c.value;
    }
    // The default is high precision; the separators are the caller's.
    EXPECT_EQ(sexagesimalString(12.5, QStringLiteral("h"), QStringLiteral("m")), QStringLiteral("12h30m00.0"));
}

// Azimuths stay in [0, 360) as shown, at either precision: a parked mount's azimuth just below (or
// just above) north reads 0, never 360.
TEST(Sexagesimal, AzimuthsAreShownFromZeroToBelow360)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Written cases[] = {
            {0, "0:00:00.0", "0:00:00"},         {180.5, "180:30:00.0", "180:30:00"},
            {359.99999, "0:00:00.0", "0:00:00"}, {359.9999, "359:59:59.6", "0:00:00"},
            {360, "0:00:00.0", "0:00:00"},       {-0.000001, "0:00:00.0", "0:00:00"},
            {-10, "350:00:00.0", "350:00:00"},   {370.25, "10:15:00.0", "10:15:00"},
            {-725, "355:00:00.0", "355:00:00"},  {nan, "0:00:00.0", "0:00:00"},
    };
    for (const Written &c : cases) {
        {
            Precision high(true);
            EXPECT_EQ(azimuthString(c.value), QLatin1String(c.high)) << c.value;
        }
        Precision low(false);
        EXPECT_EQ(azimuthString(c.value), QLatin1String(c.low)) << c.value;
    }
}

struct Formatted
{
    const char *format;
    double value;
    const char *text;
};

TEST(Sexagesimal, FormatsByTheBusNumberFormat)
{
    const Formatted cases[] = {
            {"%10.6m", 12.5, "12:30:00"},
            {"%10.8m", -12.5, "-12:30:00.0"},
            {"%11.9m", 5.123456, "5:07:24.44"},
            {"%12.10m", 5.123456, "5:07:24.442"},
            {"%6.5m", 12.99, "12:59.4"},
            {"%5.4m", 12.999, "12:59"},
            {"%10.6m", 1 + 59.96 / 3600, "1:00:59"},   // seconds truncated
            {"%10.8m", 1 + 59.96 / 3600, "1:01:00.0"}, // rounded, and carried
            {"%6.5m", 12.9999, "13:00.0"},             // minutes rounded to 60.0 carry too
            {"%9.3m", 12.5, "12:30:00.0"},             // any other "m" ending
            {"%m", -0.0, "0:00:00.0"},                 // negative zero has no sign
            // What the sexagesimal form cannot show is written as "%g" text.
            {"%10.6m", 1e20, "1e+20"},
            {"%10.8m", -1e20, "-1e+20"},
            {"%5.4m", 0x1p63, "9.22337e+18"},
            {"%10.6m", -(0x1p63 - 1024), "-9223372036854774784:00:00"},
            {"%10.6m", std::numeric_limits<double>::quiet_NaN(), "nan"},
            {"%6.5m", std::numeric_limits<double>::infinity(), "inf"},
            {"%12.10m", -std::numeric_limits<double>::infinity(), "-inf"},
            {"%8.3f", 1.23456, "   1.235"},
            {"%.2f mm", 3.14159, "3.14 mm"},
            {"%+e", 1500.0, "+1.500000e+03"},
            {"100%% %5.1f", 42.0, "100%  42.0"},
            // Anything but exactly one floating-point conversion is read as "%g".
            {"%d", 2.5, "2.5"},
            {"%s", 2.5, "2.5"},
            {"%f %f", 2.5, "2.5"},
            {"%n", 2.5, "2.5"},
            {"plain", 2.5, "2.5"},
            {"%999.999f", 2.5, "2.5"},
            {"", 1e-7, "1e-07"},
    };
    for (const Formatted &c : cases)
        EXPECT_EQ(formattedSexagesimal(QLatin1String(c.format), c.value), QLatin1String(c.text)) << c.format;
}

struct Parsed
{
    const char *text;
    double value;
};

TEST(Sexagesimal, ParsesFieldsSeparatedByColonsStarsApostrophesOrBlanks)
{
    const Parsed cases[] = {
            {"-12:30:00", -12.5},
            {"-0:30", -0.5},
            {"12 30 36", 12.51},
            {"12*30'36", 12.51},
            {"12:-30", 11.5},
            {"12::30", 12 + 30 / 3600.0},
            {"abc", 0},
            {"", 0},
            {" -12:30", 30 / 3600.0 - 12 / 60.0}, // an empty first field: the sign is a minute's
            {"12°30'", 12},
            {"12.5", 12.5},
            {"1.5e1:30", 15.5},
            {"12:30:00:99", 12.5},
    };
    for (const Parsed &c : cases)
        EXPECT_NEAR(parseSexagesimal(QString::fromUtf8(c.text)), c.value, 1e-12) << c.text;
}

TEST(Sexagesimal, WrittenTextParsesBackToTheValue)
{
    Precision high(true);
    for (double value : {0.0, 1.0, 12.5, -12.5, -0.5, 23.9999, 89.123456, -45.678901, 359.99})
        EXPECT_NEAR(parseSexagesimal(colonSexagesimalString(value)), value, 0.05 / 3600) << value;
    for (double value : {5.123456, -33.3333333, 0.0001})
        EXPECT_NEAR(parseSexagesimal(formattedSexagesimal(QStringLiteral("%12.10m"), value)), value, 0.0005 / 3600)
                << value;
}

TEST(Sexagesimal, SetsATextPropertyOnTheMainThread)
{
    QObject field;
    field.setProperty("text", QString());
    setSexagesimal(&field, 12.5);
    EXPECT_EQ(field.property("text").toString(), QStringLiteral("12:30:00.0"));
}

TEST(Sexagesimal, LocaleNumberTexts)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(decimalString(1234.567891, english), QStringLiteral("1,234.56789"));
    EXPECT_EQ(decimalString(2.0, english), QStringLiteral("2"));
    EXPECT_EQ(decimalString(0.5, english), QStringLiteral("0.5"));
    EXPECT_EQ(decimalString(std::nan(""), english), QStringLiteral("NaN"));
    EXPECT_EQ(integerString(1234567, english), QStringLiteral("1,234,567"));
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(decimalString(1234.5, german), QStringLiteral("1.234,5"));
}

} // namespace
