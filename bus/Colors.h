#pragma once

// The colours that log lines carry. The log window draws each line in its colour, keeps the
// bus library's own lines (disabledControlTextColor) out of view, and speaks red and green lines
// that ask for speech.

#include <QColor>

inline QColor systemRedColor()
{
    return QColor(255, 59, 48);
}
inline QColor systemOrangeColor()
{
    return QColor(255, 149, 0);
}
inline QColor systemGreenColor()
{
    return QColor(40, 205, 65);
}
inline QColor systemBlueColor()
{
    return QColor(0, 122, 255);
}
// Ordinary text and debug detail.
inline QColor controlTextColor()
{
    return QColor(0, 0, 0, 217);
}
// The bus library's own log but its errors: written to the log file only.
inline QColor disabledControlTextColor()
{
    return QColor(0, 0, 0, 63);
}
