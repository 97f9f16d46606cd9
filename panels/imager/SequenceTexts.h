#pragma once

// The texts a sequence becomes for the imager agent, without widgets: 16 batch texts of
// "keyword=value;" entries and a "name=...;" entry, and the run list. Also the number text of the
// sequence editor's fields and the exposure parse that decides a row's duration part.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace sequencetexts {

// The column keywords of a row, in order.
extern const QStringList SEQUENCE_KEYWORDS; // "enabled", "focus", ..., "filter"
// A new row: "keep" at "iso", "aperture", "shutter", "mode", "filter"; the empty text elsewhere.
extern const QStringList BATCH_TEMPLATE;

// The panel's choices the names start from.
struct PanelChoices
{
    QString prefix;                   // the prefix field's text
    std::optional<QString> frameType; // the selected frame type (none when nothing is selected)
    std::optional<QString> mode;      // the selected mode title
    bool modeEnabled = false;         // the mode pop-up is enabled
    std::optional<QString> filter;    // the selected filter title
    bool filterEnabled = false;       // the filter pop-up is enabled
    bool bulb = true;                 // the exposure is timed by the panel (isBulbExposure)
    double exposure = 0;              // the exposure combo box's value
    // The settings "encodeFrameType", "encodeMode", "encodeDuration", "encodeFilter" (on when unset).
    bool encodeFrameType = true, encodeMode = true, encodeDuration = true, encodeFilter = true;
    qint64 repeatCount = 1;
    bool park = false;
};

struct Texts
{
    QStringList batches; // one per row, in row order
    QString runList;     // "1;2;1;2;park;"
};

Texts build(const QList<QStringList> &rows, const PanelChoices &choices);

// The shortest text that reads back as the same double: fixed with at least one fraction digit
// for 1e-4 <= |v| < 2^53 ("30.0", "0.5", "0.001"), else the shortest exponent form ("1e-05").
// Zero is "0.0"; "nan", "inf" and "-inf" for values that are not finite.
QString numberText(double value);
// The whole text as a decimal number in the C locale: leading blanks fail, an optional "+" is
// accepted; none when it is not a complete number. Only the decimal forms count (no "nan", "inf"
// or hexadecimal), and a value beyond the range of a double is no number.
std::optional<double> parseNumber(const QString &text);

} // namespace sequencetexts
