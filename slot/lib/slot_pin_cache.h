// The encrypted PIN cache entry and its cipher: two-key triple DES in ECB mode over the PKCS#5-padded PIN,
// under a key derived per slot from a configurable 16-byte constant.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkSlotRecordTag;

struct BlkPinCacheEntryTag {
  u32 length;      // of the encrypted PIN; 0 = empty entry
  u8 pin[64];      // encrypted PIN
  u32 expiry;      // seconds since boot, truncated; 0 = never
};
static_assert(sizeof(BlkPinCacheEntryTag) == 72);

// The setting that replaces the built-in constant of the key derivation (32 hex digits).
constexpr const char *kPinCacheConstantSetting = "slot.pin_cache_constant";

QE_API u32 GetSymmKey(u32 slot, u8 *key, u32 *keyLen);
QE_API u32 Pin2EncPin(u32 slot, const u8 *pin, u32 pinLen, u8 *enc, u32 *encLen);
QE_API u32 EncPin2Pin(u32 slot, const u8 *enc, u32 encLen, u8 *pin, u32 *pinLen);
QE_API u32 GetPinExpiredTime(u32 lifetimeSeconds);
QE_API u32 CheckPinIsExpired(u32 expiry);
QE_API u32 SlotCachePinSetInner(BlkSlotRecordTag *record, u32 app, u32 pinType, const u8 *pin, u32 pinLen);
