#pragma once

// The auxiliary agent ("Auxiliary Agent"), read and written by the auxiliary panel. Besides "INFO" it has only
// its device lists, one per slot; it shows the chosen devices' properties under the slot's prefix
// ("AUX_<slot>_…"), which the panel reads and writes.

namespace velnor::contract {

// A slot's device list (one of many, the agent lists the devices, a client chooses one): kAuxListPrefix, the slot
// from 1 to 4, kAuxListSuffix ("FILTER_AUX_2_LIST").
inline constexpr char kAuxListPrefix[] = "FILTER_AUX_";
inline constexpr char kAuxListSuffix[] = "_LIST";

} // namespace velnor::contract
