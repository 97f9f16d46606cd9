#pragma once

// The names of INDI's standard properties against ours, as data: for each role a device can play
// (camera, guide head, wheel, focuser, guide port, mount, dome, GPS, rotator, light box, weather)
// the rows that pair our property and items with INDI's, the pure unit conversion of each item,
// and the state rules an adapter applies to the row. Also how a device's roles are recognised
// (INDI's DRIVER_INTERFACE bits, else the properties it defines), the driver options that are
// never mirrored, and the step an item's printf format implies.
//
// One copy serves both directions: the agents' INDI adapters (INDI devices under our names) and
// the server (our devices under INDI's names for INDI clients). What needs code rather than a
// table (slew-rate matching, the King rate, counting stream frames, relative focuser moves, the
// GPS fix, the dome hand-over) is only named here, in a row's note, for the adapter that does it.
//
// Pure data and pure functions: no state, thread-safe. C++ inside the libraries and the agents'
// framework only; nothing of it is exported from libvelnor.so.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velnor::indi {

enum class Role : std::uint8_t {
    Camera,
    GuideHead, // a camera's second chip, for the guider only
    Wheel,
    Focuser,
    GuidePort, // a camera's ST4 port or a mount's pulse guiding
    Mount,
    Dome,
    Gps,
    Rotator,
    LightBox,
    Weather,
};
inline constexpr int roleCount = 11;

// A set of roles, one bit per Role.
using RoleSet = std::uint32_t;
constexpr RoleSet roleBit(Role role)
{
    return RoleSet{1} << static_cast<unsigned>(role);
}
std::string_view roleName(Role role);

// How an item's value is converted between our unit and INDI's. Every other item is identity.
enum class Conversion : std::uint8_t {
    Identity,
    CentimetresMillimetres, // ours cm, INDI mm: ÷ 10 read, × 10 write
    PercentFraction,        // ours % of sidereal, INDI a fraction: × 100 read, ÷ 100 write
    LongitudeEast,          // ours −180…180, INDI 0…360 east: > 180 → − 360 read, mod 360 write
};

// A value read from INDI in our unit, and ours written to INDI in its unit.
double fromIndi(Conversion conversion, double indiValue);
double toIndi(Conversion conversion, double ourValue);

// State rules a row asks of its adapter.
enum RowFlag : std::uint32_t {
    // IDLE after BUSY is done (OK): Debian's simulators end guide pulses, untracked slews and
    // streams in IDLE while the panels wait for OK. Elsewhere IDLE stays IDLE.
    DoneOnIdleAfterBusy = 1u << 0,
    // INDI 1.7 numbers carry no target: the target is the value last written through the
    // adapter until the driver reports it with OK.
    TargetLastWritten = 1u << 1,
    // A switch vector where one item is on; a write sends the chosen item On.
    OneOfMany = 1u << 2,
    // Written whole: every item is sent, completed from the last known values (the general rule
    // for number and text writes; named on rows where the panel writes one item at a time).
    WrittenWhole = 1u << 3,
    // Read-only on our side even where INDI lets a client write it.
    ReadOnly = 1u << 4,
    // Used only where the device lacks the rows before it for the same property of ours.
    Fallback = 1u << 5,
    // The names are recorded, the behaviour is the adapter's (see the row's note).
    NeedsAdapter = 1u << 6,
    // Published beside ours, not instead of it (the server's INDI view of our devices).
    Beside = 1u << 7,
};

// One item of a row. With `prefix` set the pair stands for every item that begins with the
// names given: the rest after our prefix is the rest after INDI's ("SLOT_NAME_3" ↔
// "FILTER_SLOT_NAME_3"); `digitsOnly` limits the rest to a slot number. Several items of a row
// may share our name: alternatives, the first the device defines is used ("PRESSURE" ↔
// "WEATHER_PRESSURE" or "WEATHER_BAROMETER"). No INDI item maps to two of ours within a role.
struct ItemPair
{
    std::string_view ours;
    std::string_view indi;
    Conversion conversion = Conversion::Identity;
    bool prefix = false;
    bool digitsOnly = false;
};

struct Row
{
    Role role;
    std::string_view ours;
    std::string_view indi;
    std::span<const ItemPair> items;
    std::uint32_t flags = 0;
    std::string_view unit; // our unit, for the README and labels ("s", "cm", "°", "″/s")
    std::string_view note; // what the adapter has to do beyond the table
};

// Every row of every role, in the order of preference for alternatives.
std::span<const Row> rows();
// The rows of one role.
std::span<const Row> rows(Role role);
// The rows that hold for every device whatever its roles ("CONNECTION", and "INFO" beside
// "DRIVER_INFO"), searched by the lookups after the role's own.
std::span<const Row> commonRows();

// What a device defines, asked by the lookups that choose between alternatives: whether the
// device has `property`, and with a non-empty `item`, that item in it.
using Presence = std::function<bool(std::string_view property, std::string_view item)>;

// One side's names of a pair, with the row it comes from. `item` is built for prefixed pairs.
struct Match
{
    const Row *row = nullptr;
    const ItemPair *pair = nullptr;
    std::string_view property;
    std::string item;
    Conversion conversion = Conversion::Identity;
};

// Our (property, item) of a role to INDI's. With `present` the first alternative the device
// defines is chosen, else the first of the table.
std::optional<Match> toIndiName(Role role, std::string_view ourProperty, std::string_view ourItem,
                                const Presence &present = {});
// INDI's (property, item) of a role to ours.
std::optional<Match> fromIndiName(Role role, std::string_view indiProperty, std::string_view indiItem);

// How each role is recognised: its DRIVER_INTERFACE bit, else any one of the properties it
// defines (with the item when given). A device with only bits not here (AUX alone, say) has
// nothing to map.
struct PresenceName
{
    std::string_view property;
    std::string_view item; // empty: the property alone
};

struct RoleRecognition
{
    Role role;
    std::uint32_t interfaceBit;
    std::span<const PresenceName> presence;
    // The bit alone is not enough: the device must define one of `presence` too (a camera is a
    // guide head only with a second chip).
    bool bitNeedsPresence = false;
};
std::span<const RoleRecognition> roleRecognition();

// INDI's DRIVER_INTERFACE bits.
inline constexpr std::uint32_t interfaceTelescope = 1;
inline constexpr std::uint32_t interfaceCcd = 2;
inline constexpr std::uint32_t interfaceGuider = 4;
inline constexpr std::uint32_t interfaceFocuser = 8;
inline constexpr std::uint32_t interfaceFilter = 16;
inline constexpr std::uint32_t interfaceDome = 32;
inline constexpr std::uint32_t interfaceGps = 64;
inline constexpr std::uint32_t interfaceWeather = 128;
inline constexpr std::uint32_t interfaceLightBox = 1024;
inline constexpr std::uint32_t interfaceRotator = 4096;
inline constexpr std::uint32_t interfaceAux = 32768;

// DRIVER_INTERFACE's text (decimal, as drivers send it) as bits; nothing for an empty or
// malformed text.
std::optional<std::uint32_t> parseInterface(std::string_view text);

// The roles of a device. With its DRIVER_INTERFACE bits the roles they name; else (no bits, or
// 0) the roles whose properties it defines. Either way a camera is also a guide head once it defines
// "GUIDER_EXPOSURE". Drivers add bits on connect, so callers ask again on every update.
RoleSet rolesOf(std::optional<std::uint32_t> interfaceBits, const Presence &present);

// ---- Our devices under INDI's names (the server, for INDI 1.7 clients)

// The roles of one of our devices: by its "INFO" "DEVICE_INTERFACE" bits (INDI's numbering) when
// it has them (0: none, as an agent), else by the properties of ours it defines: `oursPresent` is
// asked with our names. Never a guide head: our cameras have one chip each.
RoleSet rolesOfOurs(std::optional<std::uint32_t> interfaceBits, const Presence &oursPresent);
// The row that shows our property of `role` under INDI's name: the first of the role naming it
// that is not a fallback.
const Row *rowForOurs(Role role, std::string_view ourProperty);
// The row of the common ones ("CONNECTION") naming our property, or null.
const Row *commonRowForOurs(std::string_view ourProperty);
// Our item in `row` as INDI's, with its conversion; none when the row does not name it. Where
// several INDI items stand for one of ours, the first.
std::optional<Match> itemToIndi(const Row &row, std::string_view ourItem);

// The driver options never mirrored nor written through the tables ("CONNECTION", "DEVICE_PORT",
// "RECORD_*" ...). Exact names, and prefixes ending in '*'.
std::span<const std::string_view> driverOptions();
bool isDriverOption(std::string_view indiProperty);

// Connecting: INDI's "CONNECTION" items against ours.
inline constexpr std::string_view connectionProperty = "CONNECTION";
inline constexpr std::string_view indiConnect = "CONNECT";
inline constexpr std::string_view indiDisconnect = "DISCONNECT";
inline constexpr std::string_view ourConnected = "CONNECTED";
inline constexpr std::string_view ourDisconnected = "DISCONNECTED";
// Where a device's dialect shows: ours defines "INFO", INDI's "DRIVER_INFO".
inline constexpr std::string_view ourInfoProperty = "INFO";
inline constexpr std::string_view indiInfoProperty = "DRIVER_INFO";
inline constexpr std::string_view indiInterfaceItem = "DRIVER_INTERFACE";

// The King rate as INDI's custom tracking rate: RA in ″/s of time, Dec 0.
inline constexpr double kingRateArcsecPerSecond = 15.0369;

// INDI's GPS_STATUS "GPS_FIX" texts against our GPS_STATUS lights.
struct FixText
{
    std::string_view indiText;
    std::string_view ourLight;
};
std::span<const FixText> gpsFixTexts();

// The step a number's printf format implies: the smallest unit it shows, never 0. "%.2f" 0.01,
// "%d" and "%.f" 1, "%010.6m" (sexagesimal, whole seconds) 1/3600; "%g" and a format without a
// fixed number of decimals 10^−precision (6 by default). A format with no number conversion 1e-6,
// the decimals the panels show for it.
double stepFromFormat(std::string_view format);

} // namespace velnor::indi
