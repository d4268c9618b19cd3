/*
 * Decides which USB devices a driver configuration covers, each device being packed as VID in the
 * high half and PID in the low half. CheckDrvConfig works on a copy, running MergrVidPid on each
 * transport's pair of lists, and reports whether an include entry is left. ListMatches looks one
 * device up in a list.
 */
#include "token/usb/vid_pid_filter.h"

#include <algorithm>

namespace QeUsb {

bool VidPidMatches(u32 entry, u32 vidPid) {
  u32 vid = entry >> 16, pid = entry & 0xFFFF;
  return (vid == 0xFFFF || vid == vidPid >> 16) && (pid == 0xFFFF || pid == (vidPid & 0xFFFF));
}

bool ListMatches(const BlkVidPidTag &list, u32 vidPid) {
  u32 count = std::min<u32>(list.count, 32);
  for (u32 i = 0; i < count; ++i)
    if (VidPidMatches(list.entries[i], vidPid)) return true;
  return false;
}

void MergrVidPid(BlkVidPidTag &include, const BlkVidPidTag &exclude) {
  u32 includeCount = std::min<u32>(include.count, 32), excludeCount = std::min<u32>(exclude.count, 32);
  if (excludeCount == 0) return;
  for (u32 e = 0; e < excludeCount; ++e) {
    u32 x = exclude.entries[e];
    if (x >> 16 == 0xFFFF) {
      include.count = 0;
      return;
    }
    for (u32 i = 0; i < includeCount; ++i) {
      u32 &entry = include.entries[i];
      // Zero marks an entry as dropped until the compaction below. Exclude 1234FFFF zeroes
      // 12340001, but exclude 12340001 leaves an include of 1234FFFF standing, since a full PID
      // needs equality.
      if ((x & 0xFFFF) != 0xFFFF ? entry == x : (x >> 16 != 0 && entry >> 16 == x >> 16)) entry = 0;
    }
  }
  u32 kept = 0;
  for (u32 i = 0; i < includeCount; ++i)
    if (include.entries[i] != 0) include.entries[kept++] = include.entries[i];
  include.count = kept;
}

bool CheckDrvConfig(const BlkDriverConfigTag &cfg, BlkDriverConfigTag &merged) {
  if (cfg.transportFlags == 0) return false;
  merged = cfg;
  bool any = false;
  for (int k = 0; k < 3; ++k) {
    // Bit k of transportFlags governs list pair k: flags 5 keep pairs 0 and 2 and clear pair 1.
    if (!(cfg.transportFlags & (1u << k))) {
      merged.include[k] = BlkVidPidTag{};
      merged.exclude[k] = BlkVidPidTag{};
    }
    MergrVidPid(merged.include[k], merged.exclude[k]);
    any = any || merged.include[k].count > 0;
  }
  return any;
}

QE_API void MergrVidPid(BlkVidPidTag *include, const BlkVidPidTag *exclude) {
  if (include != nullptr && exclude != nullptr) MergrVidPid(*include, *exclude);
}

QE_API bool CheckDrvConfig(const BlkDriverConfigTag *cfg, BlkDriverConfigTag *merged) {
  return cfg != nullptr && merged != nullptr && CheckDrvConfig(*cfg, *merged);
}

}  // namespace QeUsb
