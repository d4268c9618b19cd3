// The PIN cache: after a successful login the PIN (or its MD5) is kept per slot, so a later login without a
// PIN can repeat it. Values live in locked memory, are wiped on logout, on replacement and at process exit,
// and never appear in a trace.
#pragma once

#include "karnelo/Bin/krn_types.h"
#include "karnelo/TokraRecords.h"

namespace Tokra {

class CTokraSocketIns;

inline constexpr u32 PIN_CACHE_ROOM = 16;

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
