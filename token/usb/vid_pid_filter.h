// The VID/PID lists of the driver configuration as the device manager applies them.
#pragma once

#include "token/usb/drv_transport.h"

namespace QeUsb {

// Entry matches when each half is 0xFFFF or equal.
bool VidPidMatches(u32 entry, u32 vidPid);
bool ListMatches(const BlkVidPidTag &list, u32 vidPid);

// Drops from include what exclude names exactly (a VID of 0xFFFF empties the list, a PID of 0xFFFF drops
// every entry of that VID), then closes the gaps.
void MergrVidPid(BlkVidPidTag &include, const BlkVidPidTag &exclude);

// Copy of the configuration with disabled transports' lists cleared and exclusions merged; false when no
// include list is left with entries.
bool CheckDrvConfig(const BlkDriverConfigTag &cfg, BlkDriverConfigTag &merged);
// The two under their own names, for other software: nothing happens (false) when a pointer is null.
QE_API void MergrVidPid(BlkVidPidTag *include, const BlkVidPidTag *exclude);
QE_API bool CheckDrvConfig(const BlkDriverConfigTag *cfg, BlkDriverConfigTag *merged);

}  // namespace QeUsb
