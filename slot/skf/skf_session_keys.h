// Session-key records shared by the key, cipher and vendor operations.
#pragma once

#include <span>

#include "token/shared/slot_key_records.h"
#include "slot/skf/skf_handles.h"

namespace qe::skf {

// The token family of a slot (1 Fat, 2 GM; 0 when the token information cannot be read).
u32 SkfTokenType(u32 slot);
// The key length of an SKF symmetric algorithm id.
u32 SessionKeyLength(u32 skfAlg, u32 *keyLen);
BlkSKeyImportInfoTag ImportInfo(u32 method, u32 keySpec, u32 slotAlg, u32 slotMode);
// A plain key into the token as a slot session key of handle (a slot id or a slot container handle).
u32 ImportPlainKey(u32 handle, u32 slotAlg, u32 slotMode, std::span<const u8> key, u64 *slotKey);
// A key record tied to its container, application and device.
BlkSkfKeyNodeTag KeyOfContainer(const BlkSkfCntNodeTag &cnt);
// Registers the record; its slot key passes to the registry (destroyed when registering fails).
u32 RegisterKey(BlkSkfKeyNodeTag &node, HANDLE *handle);

}  // namespace qe::skf
