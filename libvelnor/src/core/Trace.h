// One-line pictures of what travels on the wire, for the trace level (4) of the log. Values of
// items whose name holds "PASSWORD" never appear; long texts are cut, BLOBs show their size.
#pragma once

#include "core/Snapshot.h"
#include "protocol/XmlReader.h"

#include <string>

namespace velnor {

std::string describeChange(const Change &change);
std::string describeMessage(const XmlMessage &message);
// Logs "<peer> <direction> <message>" at trace level, when that level is on.
void traceMessage(const std::string &peer, const char *direction, const XmlMessage &message);
void traceChange(const std::string &peer, const Change &change);

} // namespace velnor
