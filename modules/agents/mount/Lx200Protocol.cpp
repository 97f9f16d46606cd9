/*
 * Turns a client's byte stream into commands and formats coordinates for the answers.
 * Lx200Reader::feed() cuts the stream at each '#' and hands the text to parseLx200Command(), which
 * passes coordinate arguments to the two parsers built on Lx200Cursor. Malformed input never
 * throws on purpose: it ends as an empty value or an Unknown command. Only the reader keeps state
 * between calls, namely the unfinished line and whether it is being dropped.
 */
#include "modules/agents/mount/Lx200Protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velnor::agents::mount {

namespace {

// Reads the fields of a coordinate left to right; every read fails on anything unexpected.
class Lx200Cursor
{
public:
    explicit Lx200Cursor(std::string_view text)
        : text_(text)
    {}

    void skipSpaces()
    {
        while (pos_ < text_.size() && text_[pos_] == ' ')
            ++pos_;
    }
    bool atEnd() const { return pos_ == text_.size(); }
    // One or two decimal digits.
    bool number(int &value, int maxDigits = 2)
    {
        // Stops after maxDigits without failing, so "123" gives 12 and leaves the '3' for the
        // caller's next read to reject. Two digits reach 99, which is why callers check the ranges
        // themselves.
        int digits = 0;
        value = 0;
        while (pos_ < text_.size() && digits < maxDigits && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
            ++digits;
        }
        return digits > 0;
    }
    // The next byte if it is one of `choices`.
    bool oneOf(std::string_view choices, char &found)
    {
        if (pos_ >= text_.size() || choices.find(text_[pos_]) == std::string_view::npos)
            return false;
        found = text_[pos_++];
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

char lx200DirectionOf(std::string_view rest)
{
    if (rest.size() == 1 && std::string_view("nsew").find(rest[0]) != std::string_view::npos)
        return rest[0];
    return 0;
}

// Whole seconds of a value of at least 0, half a second rounded up. Rounded to the millisecond first, so that a half
// second that arrives as 59.49999999 from the conversion to seconds still rounds up.
long lx200RoundedSeconds(double seconds)
{
    // 59.49999999 becomes 59500 ms, then 59.5, then 60, while 59.499 stays as it is and gives 59.
    return std::lround(std::round(seconds * 1000.0) / 1000.0);
}

} // namespace

std::optional<double> parseLx200Ra(std::string_view text)
{
    Lx200Cursor cursor(text);
    cursor.skipSpaces();
    int hours = 0;
    int minutes = 0;
    char separator = 0;
    if (!cursor.number(hours) || !cursor.oneOf(":", separator) || !cursor.number(minutes) ||
        !cursor.oneOf(":.", separator))
        return std::nullopt;
    double seconds = 0;
    if (separator == ':') {
        int wholeSeconds = 0;
        if (!cursor.number(wholeSeconds) || wholeSeconds > 59)
            return std::nullopt;
        seconds = wholeSeconds;
    } else {
        int tenths = 0;
        if (!cursor.number(tenths, 1))
            return std::nullopt;
        // A tenth of a minute is 6 seconds: "05:30.5" gives 30 s, so 5.50833 hours. A second
        // decimal is left unread and fails the atEnd() test below.
        seconds = tenths * 6.0;
    }
    cursor.skipSpaces();
    if (!cursor.atEnd() || hours > 23 || minutes > 59)
        return std::nullopt;
    return hours + minutes / 60.0 + seconds / 3600.0;
}

std::optional<double> parseLx200Dec(std::string_view text)
{
    Lx200Cursor cursor(text);
    cursor.skipSpaces();
    char sign = '+';
    // The result is ignored because the sign is optional: without one, `sign` keeps its '+'.
    cursor.oneOf("+-", sign);
    int degrees = 0;
    int minutes = 0;
    int seconds = 0;
    char separator = 0;
    if (!cursor.number(degrees) || !cursor.oneOf("*:\xdf", separator) || !cursor.number(minutes))
        return std::nullopt;
    // Seconds may be missing, but not after their separator: "45*30" is accepted and "45*30:" is
    // not.
    if (cursor.oneOf(":'", separator) && !cursor.number(seconds))
        return std::nullopt;
    cursor.skipSpaces();
    if (!cursor.atEnd() || degrees > 90 || minutes > 59 || seconds > 59)
        return std::nullopt;
    // Whole arcseconds make the limit exact: 90*00:00 is 324000 and passes, 90*00:01 is 324001 and
    // fails.
    const int arcseconds = degrees * 3600 + minutes * 60 + seconds;
    if (arcseconds > 90 * 3600)
        return std::nullopt;
    // The sign applies to the whole sum, so "-00*30" gives -0.5 although its degrees are zero.
    return (sign == '-' ? -arcseconds : arcseconds) / 3600.0;
}

std::string formatLx200Ra(double hours)
{
    // fmod keeps the sign, hence the added 24 below: -1.5 becomes 22.5 and reads "22:30:00#". NaN
    // and infinity read as zero hours.
    double wrapped = std::isfinite(hours) ? std::fmod(hours, 24.0) : 0.0;
    if (wrapped < 0)
        wrapped += 24.0;
    // Rounded, then wrapped again, so 23:59:59.6 reads 00:00:00.
    const long total = lx200RoundedSeconds(wrapped * 3600.0) % (24 * 3600);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02ld:%02ld:%02ld#", total / 3600, total / 60 % 60, total % 60);
    return buffer;
}

std::string formatLx200Dec(double degrees)
{
    if (!std::isfinite(degrees))
        degrees = 0;
    const long arcseconds = lx200RoundedSeconds(std::min(std::fabs(degrees), 90.0) * 3600.0);
    // The sign is chosen after rounding: -0.0001 degrees is 0.36 arcseconds, rounds to 0 and gets
    // '+', while -0.0002 gives "-00*00'01#".
    const char sign = degrees < 0 && arcseconds > 0 ? '-' : '+';
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%c%02ld*%02ld'%02ld#", sign, arcseconds / 3600, arcseconds / 60 % 60,
                  arcseconds % 60);
    return buffer;
}

Lx200Command parseLx200Command(std::string_view line)
{
    using Kind = Lx200Command::Kind;
    Lx200Command command;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return command;
    const std::string_view body = line.substr(colon + 1);
    if (body == "GR") {
        command.kind = Kind::GetRa;
    } else if (body == "GD") {
        command.kind = Kind::GetDec;
    } else if (body == "GVP") {
        command.kind = Kind::Version;
    } else if (body == "MS") {
        command.kind = Kind::Goto;
    } else if (body == "CM") {
        command.kind = Kind::Sync;
    } else if (body.starts_with("Sr")) {
        command.kind = Kind::SetRa;
        command.value = parseLx200Ra(body.substr(2));
    } else if (body.starts_with("Sd")) {
        command.kind = Kind::SetDec;
        command.value = parseLx200Dec(body.substr(2));
    } else if (body == "Q") {
        command.kind = Kind::Stop;
    } else if (body.starts_with("Q") && lx200DirectionOf(body.substr(1))) {
        command.kind = Kind::Stop;
        command.direction = lx200DirectionOf(body.substr(1));
    } else if (body.starts_with("M") && lx200DirectionOf(body.substr(1))) {
        // Case separates this from the slew: "Ms" moves south, while "MS" was matched above and
        // 'S' is no direction.
        command.kind = Kind::Move;
        command.direction = lx200DirectionOf(body.substr(1));
    } else if (body == "RG" || body == "RC" || body == "RM" || body == "RS") {
        static constexpr const char *rates[] = {"GUIDE", "CENTERING", "FIND", "MAX"};
        command.kind = Kind::Rate;
        // The letters and `rates` must stay in the same order: "RM" finds index 2, "FIND". The
        // condition above guarantees a match.
        command.rate = rates[std::string_view("GCMS").find(body[1])];
    }
    return command;
}

void Lx200Reader::feed(std::string_view bytes, std::vector<Lx200Command> &commands)
{
    for (const char byte : bytes) {
        // Tested first, so it counts even inside a command or a dropped one and leaves line_
        // alone.
        if (byte == lx200Ack) {
            commands.push_back(Lx200Command{Lx200Command::Kind::Ack, 0, {}, std::nullopt});
        } else if (byte == '#') {
            // An empty line is parsed too: "#:GR#" yields an Unknown and then a GetRa. A dropped
            // command yields nothing.
            if (!dropping_)
                commands.push_back(parseLx200Command(line_));
            line_.clear();
            dropping_ = false;
        } else if (!dropping_) {
            // The '#' still to come makes the command one byte longer than what is kept.
            if (line_.size() + 1 >= maxLx200LineBytes) {
                // With a limit of 64, 63 bytes are kept and the next one before '#' starts the
                // dropping. Noise ahead of the ':' counts towards the limit.
                line_.clear();
                dropping_ = true;
            } else {
                line_.push_back(byte);
            }
        }
    }
}

} // namespace velnor::agents::mount
