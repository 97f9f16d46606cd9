#pragma once

// Time scales for the astronomy functions of the bus library and of the catalogue library: a Unix
// time (seconds since 1970 UTC) as two-part Julian dates of UTC, UT1 (taken equal to UTC: the
// difference stays below 0.9 s, far below what is shown) and TT (UTC + leap seconds from ERFA's
// table + 32.184 s). Pure functions, thread-safe. C++ inside the libraries only.

namespace velnor::astro {

struct JulianDates
{
    double utc1 = 0, utc2 = 0; // UTC (ERFA's quasi-JD for days with a leap second)
    double ut1a = 0, ut1b = 0; // UT1
    double tt1 = 0, tt2 = 0;   // TT
};

// The current time as seconds since 1970 UTC.
double nowUnixSeconds();
// 0 stands for now (the convention of every time argument of the C interfaces).
double unixSecondsOrNow(double unixSeconds);
// The Julian dates of a Unix time; a time outside ERFA's leap-second table (before 1960) keeps
// the nearest known TT - UTC.
JulianDates julianDates(double unixSeconds);

} // namespace velnor::astro
