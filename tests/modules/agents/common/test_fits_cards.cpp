// What the agents read from a FITS frame's header: the middle of its exposure.
#include "modules/agents/common/FitsCards.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A FITS header of `cards` (each padded to 80 characters), END and padding to 2880 bytes.
QByteArray header(const std::vector<std::string> &cards)
{
    std::string text;
    // A card may have at most 80 characters: with a longer one the unsigned subtraction wraps and
    // the string's constructor throws.
    for (const std::string &card : cards)
        text += card + std::string(80 - card.size(), ' ');
    text += "END" + std::string(77, ' ');
    // The outer remainder adds nothing when the text already fills its block. Three cards and END
    // make 320 characters, so 2560 spaces follow; 36 cards with END make 2880 and get none.
    text += std::string((2880 - text.size() % 2880) % 2880, ' ');
    return QByteArray::fromStdString(text);
}

// 2024-03-05T21:07:09Z
constexpr double kStart = 1709672829.0;

} // namespace

TEST(FitsCards, TheExposuresMiddleIsDateObsPlusHalfOfExptime)
{
    const std::string simple = "SIMPLE  =                    T";
    struct Case
    {
        const char *what;
        QByteArray bytes;
        // Empty where the header must give no time at all, instead of a guess from the one card
        // that could be read.
        std::optional<double> middle;
    };
    // The first case starts at 21:07:09.250 and lasts 3 s, so its middle is 21:07:10.750. The
    // second has its cards in the other order and expects .1239 to count as .123, cut after the
    // milliseconds and not rounded.
    const Case cases[] = {
            {"a camera's header",
             header({simple, "DATE-OBS= '2024-03-05T21:07:09.250' / UTC start",
                     "EXPTIME =             3.000000 / exposure time [s]"}),
             kStart + 0.25 + 1.5},
            {"whole seconds, more digits of the fraction, a short exposure",
             header({simple, "EXPTIME = 0.5", "DATE-OBS= '2024-03-05T21:07:09.1239 '"}), kStart + 0.123 + 0.25},
            {"no EXPTIME", header({simple, "DATE-OBS= '2024-03-05T21:07:09.250'"}), std::nullopt},
            {"no DATE-OBS", header({simple, "EXPTIME = 3.0"}), std::nullopt},
            {"a date without a time", header({simple, "DATE-OBS= '2024-03-05'", "EXPTIME = 3.0"}), std::nullopt},
            {"EXPTIME that is not a number", header({simple, "DATE-OBS= '2024-03-05T21:07:09'", "EXPTIME = 'long'"}),
             std::nullopt},
            {"a longer key that begins alike", header({simple, "DATE-OBS= '2024-03-05T21:07:09'", "EXPTIMES= 3.0"}),
             std::nullopt},
            {"cards after END", header({simple, "DATE-OBS= '2024-03-05T21:07:09'", "END", "EXPTIME = 3.0"}),
             std::nullopt},
            {"not FITS", QByteArray("\xff\xd8\xff\xe0 DATE-OBS= '2024-03-05T21:07:09' EXPTIME = 3.0"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<double> middle = velnor::agents::fitsExposureMiddle(c.bytes);
        // Ends the test on a mismatch, so the expected value is never read from an empty optional.
        ASSERT_EQ(middle.has_value(), c.middle.has_value());
        if (middle) {
            // Tight enough to tell .123 from .1239, yet a few times the step between doubles of
            // this size, about 2.4e-7.
            EXPECT_NEAR(*middle, *c.middle, 1e-6);
        }
    }
}
