#pragma once

// File names of stored frames, from the PREFIX clients write. Pure: the caller gives the local time and says which
// names are taken.
//
// PREFIX is first made safe: "/", "\\", NUL and every control character become "_", leading dots are removed (no
// path, no hidden file), and it is cut to kMaxPrefixBytes (at a UTF-8 character boundary). So no PREFIX reaches
// outside the storage folder: "../../x_XXX" names "_.._x_001.fits".
//
// The counter is the last "XXXX" or "XXX" of PREFIX, replaced by a number of at least 4 or 3 digits; a PREFIX
// without one gets "_XXX" at its end. A PREFIX with "%" is a template: "%Y", "%m", "%d", "%H", "%M", "%S" are the
// local time at exposure start, "%n" is the counter (3 digits), "%%" is "%", and any other "%x" stays as written.
// A template without "%n" takes its last "XXXX" or "XXX" as the counter; with neither, it names the file as it
// stands and, when that name is taken, appends "_001", "_002"… The extension is the frame's format when that is
// "." and 1 to 10 letters or digits, at most twice (".fits", ".fits.gz"); else ".bin".
//
// Candidates come in order, and the first one not taken is the name: numbers count from 1, so gaps are filled.
//
// Every stored file is offered by name in the agent's file list, whose item names hold at most kMaxFileNameBytes.
// prefixProblem() tells a PREFIX whose names could be longer (at the widest counter and the longest extension a
// format can give), so that it is refused when it is written instead of failing every frame later.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::agents::imager {

constexpr size_t kMaxPrefixBytes = 200;
constexpr uint64_t kMaxFileCounter = 999999; // the last number tried before a prefix counts as full
constexpr size_t kMaxFileNameBytes = 127;    // the longest name an item of the bus holds
constexpr size_t kMaxExtensionBytes = 22;    // ".<10 letters>.<10 letters>"

// Why the names `prefix` makes could not all be listed, or "" when every one fits.
std::string prefixProblem(std::string_view prefix);

std::string sanitizePrefix(std::string_view prefix);
std::string extensionForFormat(std::string_view format);

// The local time of `unixMilliseconds` (for templates).
std::tm localTimeOf(int64_t unixMilliseconds);

class NamePattern
{
public:
    NamePattern(std::string_view prefix, std::string_view format, const std::tm &localStart);

    // The k-th candidate name (k from 0), with its extension; empty once the counter is past kMaxFileCounter.
    std::string candidate(uint64_t k) const;
    const std::string &extension() const { return extension_; }
    // The longest candidate name, its extension counted as `extensionBytes`.
    size_t longestName(size_t extensionBytes) const;

private:
    // The expanded name as segments of text with the counter between them (one counter: the segments are the text
    // before and after it; "%n" more than once: every gap takes the same number).
    std::vector<std::string> segments_;
    int counterDigits_ = 3;
    bool counter_ = true; // false: a template without counter ("_NNN" only when taken)
    std::string extension_;
};

} // namespace velnor::agents::imager
