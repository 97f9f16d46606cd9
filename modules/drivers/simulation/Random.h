#pragma once

// The simulators' random numbers are the catalogue library's generator: the synthetic sky and the
// catalogue's fill stars are drawn by the same code, and the sensors' noise uses it too.

#include "libvelnorcat/src/Random.h"

namespace velnor::sim {

using velnorcat::mix64;
using velnorcat::mixSeed;
using velnorcat::Random;

} // namespace velnor::sim
