// The PIN cache: after a successful login the PIN (or its MD5) is kept per slot, so a later login without a
// PIN can repeat it. A value is kept only enciphered (two-key 3DES-CBC, key id 0x80000005) under a fresh
// random key of its own, and that key only masked. Entries live in locked memory, are wiped on logout, on
// replacement and at process exit, and never appear in a trace.
#pragma once

#include "karnelo/Bin/krn_types.h"
#include "karnelo/TokraRecords.h"

namespace Tokra {

class CTokraSocketIns;

inline constexpr u32 PIN_CACHE_ROOM = 16;
inline constexpr u32 PIN_CACHE_KEY_ID = 0x80000005;  // two-key 3DES-CBC without padding
inline constexpr u32 PIN_KEY_SIZE = 16;

// A fresh local key from the crypto library's random generator.
void _GenLocalRandKey(u8* key16);
// The key as it is stored: two bytes swapped, then every 32-bit word XOR-masked; and back again.
void _GetMaskedPinKey(const u8* key16, u8* out16);
void _GetNoMaskPinKey(const u8* stored16, u8* out16);

// For tests: the stored form of the slot's entry (false when it has none).
struct PinCacheEntryView {
  u32 length;
  u8 cipher[PIN_CACHE_ROOM];
  u8 maskedKey[PIN_KEY_SIZE];
};
bool PinCacheEntry(u32 slot, PinCacheEntryView* view);

// Keeps the value for the slot; a value longer than 16 bytes is not kept (the slot's entry is emptied).
void SavePinToMem(u32 slot, const u8* value, u32 length);
// Copies the slot's value (out may be null) and its length: 0, or TOKRA_ERR_NO_CACHED_PIN.
u32 RestorePin(u32 slot, u8* out, u32* length);
// 1 when the slot has a cached PIN, else 0.
u32 X_IsValidPin(u32 slot);
// Wipes the slot's entry.
void ClearCachedPin(u32 slot);
// Verifies the PIN on the connected slot (the cached one when pin is null and length 0) and caches what the
// token accepted. Token failures leave the cache as it was.
u32 X_VerifyPin(CTokraSocketIns& socket, S_DEV_CONFIG* config, u32 pinType, const u8* pin, u32 length);

}  // namespace Tokra
