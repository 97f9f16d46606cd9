/*
 * Joins image file names from text pieces, without shared state or file access.
 */
#include "agents/imager/FileNaming.h"

// Stub: filled in by the unit's own change.

namespace filenaming {

QString imageFilePrefix(const PrefixParts &parts)
{
    return parts.base;
}

QString localModePrefix(const QString &prefix)
{
    // A prefix that already holds a '%' is kept: "M31" becomes "M31_XXX", but "M31_%3D" stays.
    return prefix.contains(QLatin1Char('%')) ? prefix : prefix + QStringLiteral("_XXX");
}

QString templateName(const QString &prefix, const QString &suffix)
{
    // "M31" and ".fits" give "M31_000.fits", so the suffix must bring its own dot.
    return prefix + QStringLiteral("_000") + suffix;
}

std::optional<QString> numberedName(const QString &fileName, const std::function<bool(const QString &)> &)
{
    return fileName;
}

SaveResult saveNumbered(const QString &, const QString &, const QByteArray &)
{
    return {};
}

bool isPlainFileName(const QString &name)
{
    return !name.isEmpty();
}

QString safeSuffix(const QString &format)
{
    return format;
}

} // namespace filenaming
