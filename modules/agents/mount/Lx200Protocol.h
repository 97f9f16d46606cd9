#pragma once

// The LX200 protocol as planetarium programs speak it: the commands the server understands, read from the bytes a
// client sends, and the coordinates it answers with. Pure functions and one small reader, no sockets, so every rule
// (framing, ranges, rounding) is tested on its own.
//
// Framing: a command is the text from its first ':' to the next '#' (":GR#"); bytes before the ':' are noise and
// ignored (some programs send "#:GR#" to clear the mount's buffer). The byte ACK (0x06) is a command by itself,
// wherever it comes. A command longer than maxLx200LineBytes is dropped up to its '#', so a client cannot make the
// reader grow.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::agents::mount {

// The longest command kept, its '#' included; a longer one is dropped.
inline constexpr std::size_t maxLx200LineBytes = 64;
// The byte that asks for the alignment mode (answered "P", polar).
inline constexpr char lx200Ack = '\x06';

struct Lx200Command
{
    enum class Kind {
        Unknown, // not understood, or malformed where no answer is expected: ignored
        Ack,     // 0x06
        GetRa,   // ":GR#"
        GetDec,  // ":GD#"
        SetRa,   // ":Sr HH:MM:SS#", ":Sr HH:MM.T#"
        SetDec,  // ":Sd sDD*MM:SS#", ":Sd sDD*MM#"
        Goto,    // ":MS#"
        Sync,    // ":CM#"
        Stop,    // ":Q#", ":Qn#", ":Qs#", ":Qe#", ":Qw#"
        Move,    // ":Mn#", ":Ms#", ":Me#", ":Mw#"
        Rate,    // ":RG#", ":RC#", ":RM#", ":RS#"
        Version, // ":GVP#"
    };

    Kind kind = Kind::Unknown;
    // Stop: 0 for every motion, else 'n', 's', 'e' or 'w'; Move: 'n', 's', 'e' or 'w'.
    char direction = 0;
    // Rate: "GUIDE", "CENTERING", "FIND" or "MAX".
    std::string rate;
    // SetRa: hours 0 ≤ h < 24; SetDec: degrees −90…90. Empty when the text is malformed or out of range (the client
    // is answered "0").
    std::optional<double> value;
};

// The command in `line`: the text up to, not including, its '#'. Bytes before the first ':' are ignored; a line
// without ':' is Unknown.
Lx200Command parseLx200Command(std::string_view line);

// ":Sr" arguments: "HH:MM:SS" or "HH:MM.T" (tenths of a minute), spaces around allowed, one or two digits per field.
// Hours 0–23, minutes and seconds 0–59; anything else is empty.
std::optional<double> parseLx200Ra(std::string_view text);
// ":Sd" arguments: "sDD*MM:SS", "sDD*MM'SS" or "sDD*MM" (s is '+', '-' or absent; the degree mark may also be ':' or
// the LX200 display's 0xDF). Degrees 0–90, minutes and seconds 0–59, the whole at most 90°; anything else is empty.
std::optional<double> parseLx200Dec(std::string_view text);

// "HH:MM:SS#" for right ascension hours, taken modulo 24 and rounded to the second (23:59:59.5 is "00:00:00#").
std::string formatLx200Ra(double hours);
// "sDD*MM'SS#" for declination degrees, rounded to the arcsecond and held within ±90°; a value that rounds to zero is
// "+00*00'00#".
std::string formatLx200Dec(double degrees);

// Splits the bytes of one connection into commands, keeping an unfinished command for the next bytes.
class Lx200Reader
{
public:
    // Appends the commands completed by `bytes` to `commands`, in order.
    void feed(std::string_view bytes, std::vector<Lx200Command> &commands);

private:
    std::string line_;
    // The command being read is too long: its bytes are dropped up to its '#'.
    bool dropping_ = false;
};

} // namespace velnor::agents::mount
