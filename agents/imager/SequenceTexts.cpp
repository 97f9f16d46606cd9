/*
 * Keeps the keyword and template lists for the sequence texts, along with number conversion.
 */
#include "agents/imager/SequenceTexts.h"

// Stub: filled in by the unit's own change.

namespace sequencetexts {

const QStringList SEQUENCE_KEYWORDS = {"enabled", "focus", "iso",   "aperture", "shutter", "exposure",
                                       "delay",   "count", "_name", "mode",     "filter"};
// Parallel to SEQUENCE_KEYWORDS, 11 entries each: index 2 pairs "iso" with "keep", so change both
// lists together.
const QStringList BATCH_TEMPLATE = {"", "", "keep", "keep", "keep", "", "", "", "", "keep", "keep"};

Texts build(const QList<QStringList> &, const PanelChoices &)
{
    return {};
}

QString numberText(double value)
{
    return QString::number(value);
}

std::optional<double> parseNumber(const QString &)
{
    return std::nullopt;
}

} // namespace sequencetexts
