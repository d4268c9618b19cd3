/*
 * Fills a caller's table from a provider's, saving the caller's version word before the clear
 * would erase it.
 */
#include "slot/lib/versioned_table.h"

#include <cstring>

#include "token/shared/slot_result.h"

namespace qe::slot {

u32 CopyVersionedTable(const void *table, u32 tableSize, u32 version, void *caller) {
  if (caller == nullptr) return SLOT_ERR_INVALID_ARG;
  auto *out = static_cast<u8 *>(caller);
  u32 declared;
  std::memcpy(&declared, out, 4);
  if (declared < 8) return SLOT_ERR_INVALID_ARG;
  u32 callerVersion;
  std::memcpy(&callerVersion, out + 4, 4);
  const u32 copied = declared < tableSize ? declared : tableSize;
  // The clear covers the whole declared size: declaring 40 against a 24-byte table leaves the last
  // 16 bytes zero.
  std::memset(out, 0, declared);
  std::memcpy(out, table, copied);
  std::memcpy(out, &copied, 4);
  const u32 stored = declared >= tableSize ? version : callerVersion;
  std::memcpy(out + 4, &stored, 4);
  return 0;
}

}  // namespace qe::slot
