#pragma once

// What the agents read from a FITS frame's primary header without opening it as an image: the
// start of its exposure and the middle of it. The header is read card by card from the bytes as
// they came over the bus; a frame that is not FITS, or whose header lacks the card, has none.

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::agents {

namespace fits_cards {

inline constexpr size_t kFitsCardBytes = 80;
inline constexpr size_t kMaxFitsHeaderBytes = 2880 * 100; // where a header without END is given up

inline bool allDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of the primary header's card `key` (its first eight characters, blank-padded, then
// "= "): the rest of the card, value and comment; empty when the header has no such card.
inline std::string_view cardValue(const QByteArray &bytes, std::string_view key)
{
    if (!bytes.startsWith("SIMPLE  ="))
        return {};
    const size_t limit = std::min(static_cast<size_t>(bytes.size()), kMaxFitsHeaderBytes);
    for (size_t at = 0; at + kFitsCardBytes <= limit; at += kFitsCardBytes) {
        const std::string_view card(bytes.constData() + at, kFitsCardBytes);
        if (card.substr(0, 8) == "END     ")
            return {};
        if (card.substr(0, key.size()) != key || card.find_first_not_of(' ', key.size()) != 8 ||
            card.substr(8, 2) != "= ")
            continue;
        return card.substr(10);
    }
    return {};
}

} // namespace fits_cards

// DATE-OBS ("2024-03-05T21:07:09.123", UTC, milliseconds always written), when the header has a
// usable one.
inline std::string fitsDateObs(const QByteArray &bytes)
{
    const std::string_view card = fits_cards::cardValue(bytes, "DATE-OBS");
    const size_t open = card.find('\'');
    const size_t close = open == std::string_view::npos ? open : card.find('\'', open + 1);
    if (close == std::string_view::npos)
        return {};
    const std::string_view value = card.substr(open + 1, close - open - 1);
    // "YYYY-MM-DDThh:mm:ss" and an optional fraction; trailing blanks are not significant in FITS strings.
    const std::string_view fixed = value.substr(0, std::min<size_t>(19, value.size()));
    static constexpr char shape[] = "dddd-dd-ddTdd:dd:dd";
    if (fixed.size() != 19)
        return {};
    for (size_t i = 0; i < 19; ++i) {
        const bool digit = fixed[i] >= '0' && fixed[i] <= '9';
        if (shape[i] == 'd' ? !digit : fixed[i] != shape[i])
            return {};
    }
    std::string_view rest = value.substr(19);
    while (!rest.empty() && rest.back() == ' ')
        rest.remove_suffix(1);
    std::string fraction = "000";
    if (!rest.empty()) {
        if (rest.front() != '.' || !fits_cards::allDigits(rest.substr(1)))
            return {};
        const std::string_view digits = rest.substr(1);
        for (size_t i = 0; i < 3 && i < digits.size(); ++i)
            fraction[i] = digits[i];
    }
    return std::string(fixed) + "." + fraction;
}

// The Unix time of the middle of the exposure: DATE-OBS plus half of EXPTIME, when the header
// has both. A camera stamps DATE-OBS as its shutter opens, so this stays right however long the
// frame then took to be read out and delivered.
inline std::optional<double> fitsExposureMiddle(const QByteArray &bytes)
{
    const std::string dateObs = fitsDateObs(bytes);
    const std::string exposureCard(fits_cards::cardValue(bytes, "EXPTIME"));
    if (dateObs.empty() || exposureCard.empty())
        return std::nullopt;
    char *end = nullptr;
    const double exposure = std::strtod(exposureCard.c_str(), &end);
    if (end == exposureCard.c_str() || !std::isfinite(exposure) || exposure < 0 ||
        exposureCard.find_first_not_of(' ', end - exposureCard.c_str()) < exposureCard.find('/'))
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = std::atoi(dateObs.substr(0, 4).c_str()) - 1900;
    utc.tm_mon = std::atoi(dateObs.substr(5, 2).c_str()) - 1;
    utc.tm_mday = std::atoi(dateObs.substr(8, 2).c_str());
    utc.tm_hour = std::atoi(dateObs.substr(11, 2).c_str());
    utc.tm_min = std::atoi(dateObs.substr(14, 2).c_str());
    utc.tm_sec = std::atoi(dateObs.substr(17, 2).c_str());
    const double milliseconds = std::atoi(dateObs.substr(20, 3).c_str());
    return double(timegm(&utc)) + milliseconds / 1000.0 + exposure / 2;
}

} // namespace velnor::agents
