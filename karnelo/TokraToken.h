// The token layer: one exported TokraT_ function per token operation, each on its own daemon connection
// (slot 0: the management connection). Failures are raised as LGN::CLgnException (or pass through as
// Tokra::CKRNException) unless a function says it returns its code.
#pragma once

#include "karnelo/Bin/krn_types.h"
#include "karnelo/FunctionTable.h"
#include "karnelo/TokraRecords.h"

namespace Tokra {

inline constexpr u64 TOKRA_FUNCTION_LIST_VERSION = 0x03010001;
inline constexpr u32 TOKRA_FUNCTION_COUNT = 38;

// The published table: the version, 38 entries in their fixed order, a null end. Every entry is filled.
using TokraFunctionList = FunctionTable<TOKRA_FUNCTION_COUNT>;

// The process's token list: slot id to a per-slot object. Nothing adds entries; it is kept for the table's
// users and emptied at unload.
class CTokraTokenSlot {
 public:
  virtual ~CTokraTokenSlot() = default;
};
class CTokraTokenList {
 public:
  CTokraTokenList();
  virtual ~CTokraTokenList();
  u32 Count() const;

 private:
  struct Map;
  Map* m_map;
};
CTokraTokenList& TokenList();
// Registered at load to run at unload: traces its entry and leave lines, nothing more.
void Token_unload();

}  // namespace Tokra

KRN_API Tokra::u32 TokraT_GetFunctionList(const Tokra::TokraFunctionList** list);
KRN_API Tokra::u32 TokraT_ContextInit(Tokra::u32* context);
KRN_API Tokra::u32 TokraT_ContextFinal();
KRN_API Tokra::u32 TokraT_AddCertToSystem();
// ids has room for *count ids (in); *count becomes the number of slots the daemon lists (out).
KRN_API Tokra::u32 TokraT_GetSlotList(Tokra::u32 ignored, Tokra::u32* ids, Tokra::u32* count);
KRN_API Tokra::u32 TokraT_AppendEventInfo(Tokra::u32 slot, const Tokra::TOKRA_EVENT_INFO* info);
KRN_API Tokra::u32 TokraT_WaitForEvent(Tokra::u32 flag, Tokra::u32 value, Tokra::TOKRA_EVENT_INFO* info,
                                       Tokra::u32* offset);
KRN_API Tokra::u32 TokraT_ClearToken(Tokra::u32 slot, Tokra::u32 flag);
KRN_API Tokra::u32 TokraT_GetRandBytes(Tokra::u32 slot, Tokra::u8* buffer, Tokra::u32 length);
KRN_API Tokra::u32 TokraT_ManTokenParam(Tokra::u32 slot, Tokra::u32 id, void* data);
KRN_API Tokra::u32 TokraT_GetDeviceInfo(Tokra::u32 slot, Tokra::u32 ignored, Tokra::S_DEV_CONFIG* config);

// PINs and initialisation (TokraTokenPin.cpp).
KRN_API Tokra::u32 TokraT_InitToken(Tokra::u32 slot, const Tokra::S_DEV_INITINFO* init);
// Verifies the PIN and keeps it in the slot's PIN cache; a null PIN of length 0 sends the cached one.
KRN_API Tokra::u32 TokraT_Login(Tokra::u32 slot, Tokra::u32 pinType, const Tokra::u8* pin, Tokra::u32 length);
KRN_API Tokra::u32 TokraT_Login_HMRV(Tokra::u32 slot, Tokra::u32 pinType, const Tokra::u8* pin,
                                     Tokra::u32 length, const char* label);
KRN_API Tokra::u32 TokraT_Logout(Tokra::u32 slot, Tokra::u32 ignored);
KRN_API Tokra::u32 TokraT_SetPin(Tokra::u32 slot, Tokra::u32 pinType, const Tokra::u8* pin1, Tokra::u32 length1,
                                 const Tokra::u8* pin2, Tokra::u32 length2);
KRN_API Tokra::u32 TokraT_ChangePin(Tokra::u32 slot, Tokra::u32 pinType, const Tokra::u8* oldPin,
                                    Tokra::u32 oldLength, const Tokra::u8* newPin, Tokra::u32 newLength);
KRN_API Tokra::u32 TokraT_ReloadPin(Tokra::u32 slot, const Tokra::u8* unlockData, Tokra::u32 unlockLength,
                                    const Tokra::u8* newPin, Tokra::u32 newLength);
