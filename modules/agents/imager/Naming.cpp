/*
 * Turns a prefix, an image format and a start time into a series of file names. The constructor
 * sanitizes the prefix, expands its time fields once and keeps the text around the counter in
 * segments_; candidate(k) then joins the segments with the number for k. An empty candidate means
 * that the numbers have run out. prefixProblem() builds the same pattern to tell beforehand
 * whether the longest possible name fits.
 */
#include "modules/agents/imager/Naming.h"

#include <algorithm>
#include <cstdio>

namespace velnor::agents::imager {

namespace {

std::string padded(uint64_t number, int digits)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0*llu", digits, static_cast<unsigned long long>(number));
    return text;
}

bool isExtensionSegment(std::string_view segment)
{
    if (segment.empty() || segment.size() > 10)
        return false;
    for (char c : segment) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit)
            return false;
    }
    return true;
}

// Splits `text` at its last "XXXX" or "XXX" into the text before and after; false when it has none.
bool splitAtCounter(const std::string &text, std::string &before, std::string &after, int &digits)
{
    // Searching from the right finds the last three of a row, so one more X before them makes the
    // counter four wide: M31_XXXX splits into "M31_" and an empty rest. In a row of five the first
    // X stays text.
    const size_t at = text.rfind("XXX");
    if (at == std::string::npos)
        return false;
    size_t start = at;
    digits = 3;
    if (at > 0 && text[at - 1] == 'X') {
        start = at - 1;
        digits = 4;
    }
    before = text.substr(0, start);
    after = text.substr(at + 3);
    return true;
}

} // namespace

// The order matters: separators are replaced first, then leading dots go, then the length is cut.
// "../a" becomes ".._a" and then "_a"; a prefix of dots alone ends up empty.
std::string sanitizePrefix(std::string_view prefix)
{
    std::string safe;
    safe.reserve(prefix.size());
    for (char c : prefix) {
        const auto byte = static_cast<unsigned char>(c);
        safe += (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) ? '_' : c;
    }
    const size_t firstKept = safe.find_first_not_of('.');
    safe.erase(0, firstKept == std::string::npos ? safe.size() : firstKept);
    if (safe.size() > kMaxPrefixBytes) {
        size_t cut = kMaxPrefixBytes;
        // Never end inside a UTF-8 character: back off over continuation bytes (10xxxxxx) to its first byte.
        while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xc0) == 0x80)
            --cut;
        safe.resize(cut);
    }
    return safe;
}

// Accepts one or two segments, such as .fits or .tar.gz. A third dot falls inside the second
// segment and fails there, which gives .bin.
std::string extensionForFormat(std::string_view format)
{
    if (format.size() < 2 || format.front() != '.')
        return ".bin";
    const std::string_view body = format.substr(1);
    const size_t dot = body.find('.');
    const bool valid = dot == std::string_view::npos
                               ? isExtensionSegment(body)
                               : isExtensionSegment(body.substr(0, dot)) && isExtensionSegment(body.substr(dot + 1));
    return valid ? std::string(format) : std::string(".bin");
}

// Rounds down before 1970, where plain division would round toward zero: -1 gives second -1, not
// 0.
std::tm localTimeOf(int64_t unixMilliseconds)
{
    const time_t seconds = static_cast<time_t>(unixMilliseconds / 1000 - (unixMilliseconds % 1000 < 0 ? 1 : 0));
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

NamePattern::NamePattern(std::string_view prefix, std::string_view format, const std::tm &start)
    : extension_(extensionForFormat(format))
{
    const std::string safe = sanitizePrefix(prefix);
    if (safe.find('%') == std::string::npos) {
        std::string before, after;
        if (!splitAtCounter(safe, before, after, counterDigits_)) {
            // Without a counter of its own, M31 becomes "M31_", and the first name is M31_001 plus
            // the extension.
            before = safe + "_";
            counterDigits_ = 3;
        }
        segments_ = {before, after};
        return;
    }

    // A template: expand the time fields, cut at every "%n".
    std::vector<std::string> segments(1);
    for (size_t i = 0; i < safe.size(); ++i) {
        if (safe[i] != '%' || i + 1 == safe.size()) {
            segments.back() += safe[i];
            continue;
        }
        const char field = safe[++i];
        switch (field) {
        case 'Y': segments.back() += padded(static_cast<uint64_t>(start.tm_year + 1900), 4); break;
        case 'm': segments.back() += padded(static_cast<uint64_t>(start.tm_mon + 1), 2); break;
        case 'd': segments.back() += padded(static_cast<uint64_t>(start.tm_mday), 2); break;
        case 'H': segments.back() += padded(static_cast<uint64_t>(start.tm_hour), 2); break;
        case 'M': segments.back() += padded(static_cast<uint64_t>(start.tm_min), 2); break;
        case 'S': segments.back() += padded(static_cast<uint64_t>(start.tm_sec), 2); break;
        // Each new segment marks a place for the number: "a%nb%nc" gives three segments and two
        // places, which candidate() fills with the same number.
        case 'n': segments.emplace_back(); break;
        case '%': segments.back() += '%'; break;
        default:
            segments.back() += '%';
            segments.back() += field;
            break;
        }
    }
    if (segments.size() > 1) {
        counterDigits_ = 3;
        segments_ = std::move(segments);
        return;
    }
    // Reached only without "%n"; beside a "%n", a row of XXX stays plain text.
    std::string before, after;
    if (splitAtCounter(segments.front(), before, after, counterDigits_)) {
        segments_ = {before, after};
        return;
    }
    counter_ = false;
    segments_ = std::move(segments);
}

size_t NamePattern::longestName(size_t extensionBytes) const
{
    // The padding is a minimum width, so the highest counter may be wider than counterDigits_; the
    // larger of the two bounds them all.
    const size_t widest = std::max<size_t>(size_t(counterDigits_), std::to_string(kMaxFileCounter).size());
    if (!counter_)
        return segments_.front().size() + 1 + widest + extensionBytes;
    size_t bytes = extensionBytes;
    for (const std::string &segment : segments_)
        bytes += segment.size();
    return bytes + (segments_.size() - 1) * widest;
}

std::string prefixProblem(std::string_view prefix)
{
    // Any start time will do, as the time fields expand to fixed widths. The format has no effect
    // on the result either, because longestName() is given the extension's length.
    const NamePattern pattern(prefix, ".fits", localTimeOf(0));
    const size_t longest = pattern.longestName(kMaxExtensionBytes);
    if (longest <= kMaxFileNameBytes)
        return {};
    return "its file names would be up to " + std::to_string(longest) + " bytes long, more than the " +
           std::to_string(kMaxFileNameBytes) + " a listed file name can hold";
}

std::string NamePattern::candidate(uint64_t k) const
{
    // The bare name comes first here: for "%H%M%S", k = 0 gives 210709.fits and k = 1 gives
    // 210709_001.fits.
    if (!counter_) {
        if (k == 0)
            return segments_.front() + extension_;
        if (k > kMaxFileCounter)
            return {};
        return segments_.front() + "_" + padded(k, 3) + extension_;
    }
    // With a counter, numbers start at 1 while k starts at 0, so k = 0 gives 001 and the last
    // usable k is kMaxFileCounter - 1.
    if (k + 1 > kMaxFileCounter)
        return {};
    const std::string number = padded(k + 1, counterDigits_);
    std::string name = segments_.front();
    for (size_t i = 1; i < segments_.size(); ++i)
        name += number + segments_[i];
    return name + extension_;
}

} // namespace velnor::agents::imager
