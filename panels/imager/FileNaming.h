#pragma once

// File names of the imager panel, without widgets: the prefix built from the panel's choices, the
// "PREFIX" sent to a local agent, the numbered-name rule of saved images, and the checks that keep
// names from an agent inside the download folder. Pure functions, except saveNumbered (the disk).

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace filenaming {

// What the prefix is built from: each optional part is present only when its setting is on and
// its control gives a value (the panel decides that).
struct PrefixParts
{
    QString base;                       // the prefix field's text
    std::optional<QString> frameType;   // the selected title, unchanged
    std::optional<QString> mode;        // the selected title; blanks become "_"
    std::optional<QString> filter;      // the selected title; blanks become "_"
    std::optional<QString> temperature; // the cooler combo box's text, unchanged
    std::optional<double> offset;       // "_%.0f"
    std::optional<double> gain;         // "_%.0f"
    // The duration: at most one of the two. From the camera's shutter (a timed exposure): its
    // selected title ("/" becomes "|"; "0" when none is selected), then "s" unless the prefix
    // already ends with "s". From the exposure value: "_%.4fs" below 1 s, else "_%.0fs".
    std::optional<QString> shutterTitle;
    std::optional<double> exposure;
};

// The prefix: base, then each part behind "_" (offset and gain carry their own "_").
QString imageFilePrefix(const PrefixParts &parts);

// "PREFIX" of "CCD_LOCAL_MODE": the prefix unchanged when it holds "%", else followed by "_XXX".
QString localModePrefix(const QString &prefix);

// The template name of an image from the image BLOB: prefix, "_000" and the suffix.
QString templateName(const QString &prefix, const QString &suffix);

// The numbered name for `fileName` in `folder`: the last "_", digits and "." of the file name
// (never of the folder) become "_" and n (at least three digits) and ".", for the first n from 1
// to 999999 whose path is free on disk; a name without that pattern is used as it is when free.
// None when no number is free. `taken` lists the names already in the folder.
std::optional<QString> numberedName(const QString &fileName, const std::function<bool(const QString &)> &taken);

// Writes `data` into `folder` under the numbered name: the folder is listed once, the first free
// number taken and the file created exclusively (never overwriting; a name taken meanwhile moves
// on to the next number); a failed write removes what it wrote.
struct SaveResult
{
    std::optional<QString> path; // the path written; when `error` is set, the path that failed
    QString error;               // the system's description when writing failed; empty otherwise
    bool noFreeName = false;     // no number up to 999999 was free (nothing written, nothing to log)
};
SaveResult saveNumbered(const QString &folder, const QString &fileName, const QByteArray &data);

// A plain file name: not empty, not "." or "..", without "/", "\\" or NUL.
bool isPlainFileName(const QString &name);
// A BLOB format usable as a file suffix: "." and 1–10 letters or digits per segment, at most two
// segments (".fits", ".fits.gz"); anything else gives ".bin".
QString safeSuffix(const QString &format);

} // namespace filenaming
