#pragma once

// Cards the agent writes into the primary header of the FITS frames it saves and publishes: what it knows of the
// devices around the camera when the frame was taken (the filter in the beam, the focuser's position and
// temperature, the mount's target), whatever the camera wrote itself. Pure: no bus, no files.

#include "modules/agents/common/FrameBytes.h"

#include <QByteArray>

#include <optional>
#include <string>
#include <vector>

namespace velnor::agents::imager {

struct HeaderCard
{
    std::string keyword; // at most 8 characters: A-Z, 0-9, "-", "_"
    std::string value;   // as it stands in the card: a string quoted (fitsString), a number as written
    std::string comment;
};

// A FITS character string: printable ASCII (anything else, a UTF-8 sequence counted once, becomes "?"), quotes
// doubled, at most 68 characters, in quotes and padded to at least 8 characters inside them, as the standard
// asks of a fixed-format string.
std::string fitsString(const std::string &text);
// A number in fixed format ("%.*f", shortest that keeps `decimals`).
std::string fitsNumber(double value, int decimals);

// `fits` with `cards` in its primary header: a card of the same keyword is replaced where it stands, the others are
// added before END, and the header grows by a 2880-byte block where END had no room left (the data after it moves
// whole). Nothing when `fits` is no FITS file with a whole primary header ("SIMPLE" first, an END card): such
// bytes are stored as they came.
std::optional<QByteArray> withHeaderCards(const QByteArray &fits, const std::vector<HeaderCard> &cards);
// The same for a frame as the agents hold it: new bytes with the cards, or `bytes` themselves when there are no
// cards or the bytes are no whole FITS file. One copy of the frame, made by the caller's thread.
FrameBytesPtr withHeaderCards(const FrameBytesPtr &bytes, const std::vector<HeaderCard> &cards);

} // namespace velnor::agents::imager
