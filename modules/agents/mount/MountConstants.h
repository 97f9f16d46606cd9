#pragma once

// The mount agent's defaults and limits. The names it uses on the bus are in contract/MountNames.h.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velnor::agents::mount {

// The site until one is set: the mount simulator's own.
inline constexpr double kDefaultLatitude = 48.2;
inline constexpr double kDefaultLongitude = 16.4;
inline constexpr double kDefaultElevation = 200;
// Limits that mean none.
inline constexpr double kNoHaLimit = 12;
inline constexpr double kNoTimeLimit = 24;
inline constexpr double kDefaultLx200Port = 4030;
// The longest target name: what a FITS header's string value holds between its quotes (70 columns less the
// two quotes; FITS 4.0 §4.2.1.1), as it goes into the OBJECT of saved frames.
inline constexpr size_t kMaxTargetNameCharacters = 68;

// Who started a motion, besides the bus clients (whose ids are their records' addresses, which
// never have the top bits set): the joystick, and the LX200 server's connections.
inline constexpr uint64_t kJoystickClient = uint64_t(1) << 62;
inline constexpr uint64_t kLx200Clients = uint64_t(1) << 63;

// "Imager Agent", "Guider Agent" and their remote copies ("Imager Agent @ host").
inline bool isRelatedAgent(const std::string &device)
{
    return device.rfind("Imager Agent", 0) == 0 || device.rfind("Guider Agent", 0) == 0;
}
inline bool isImagerAgent(const std::string &device)
{
    return device.rfind("Imager Agent", 0) == 0;
}

} // namespace velnor::agents::mount
