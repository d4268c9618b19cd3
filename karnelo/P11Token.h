// The provider: PKCS#11-shaped P11_TOKEN_ entries over the token layer. Every entry answers a 32-bit code
// (0 for success) and lets no exception out.
#pragma once

#include <p11-kit/pkcs11.h>

#include "karnelo/Bin/krn_types.h"
#include "karnelo/FunctionTable.h"
#include "karnelo/TokraRecords.h"

namespace Tokra {

// Counts the functions without the closing null pointer. It is part of the type
// ProviderFunctionList, so callers have to be built with the same value.
inline constexpr u32 PROVIDER_FUNCTION_COUNT = 50;
// Has to equal the number of rows in g_MechanismList, because it is also the count told to
// callers.
inline constexpr u32 MECHANISM_COUNT = 33;

using ProviderFunctionList = FunctionTable<PROVIDER_FUNCTION_COUNT>;

// The rows are initialised by position, so the order of these fields must not change. The fields
// have 64 bits whatever the width of CK_ULONG.
struct MechanismEntry {
  u64 type;
  u64 minKeySize;
  u64 maxKeySize;
  u64 flags;
};
extern const MechanismEntry g_MechanismList[MECHANISM_COUNT];

// Position in the daemon's event stream, kept between waits.
u32 EventOffset();

}  // namespace Tokra

KRN_API Tokra::u32 TokraPT_GetFunctionList(const Tokra::ProviderFunctionList** list);
KRN_API Tokra::u32 P11_TOKEN_ContextInit();
KRN_API Tokra::u32 P11_TOKEN_ContextFinal();
// Meant for two calls: a null list to learn the count, then a list with that room. A reader can be
// plugged in between, so the second call may still find the list too small.
KRN_API Tokra::u32 P11_TOKEN_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count);
KRN_API Tokra::u32 P11_TOKEN_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info);
// The config pointer must not be null; info may be, when only the raw record is wanted.
KRN_API Tokra::u32 P11_TOKEN_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info, Tokra::S_DEV_CONFIG* config);
// The slot is not looked at: each slot gets the same table.
KRN_API Tokra::u32 P11_TOKEN_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count);
KRN_API Tokra::u32 P11_TOKEN_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
KRN_API Tokra::u32 P11_TOKEN_AppendEvent(const Tokra::TOKRA_EVENT_INFO* info);
KRN_API Tokra::u32 P11_TOKEN_ManTokenParam(CK_SLOT_ID slot, Tokra::u32 id, void* data);
KRN_API Tokra::u32 P11_TOKEN_WaitEvent(Tokra::u32 flag, Tokra::u32 value, Tokra::TOKRA_EVENT_INFO* info);
KRN_API Tokra::u32 P11_TOKEN_SeedRandom(CK_SLOT_ID slot, CK_ULONG, CK_ULONG, CK_BYTE* seed, CK_ULONG length);
// The two numbers between the slot and the buffer are ignored.
KRN_API Tokra::u32 P11_TOKEN_GenerateRandom(CK_SLOT_ID slot, CK_ULONG, CK_ULONG, CK_BYTE* buffer,
                                            CK_ULONG length);
KRN_API Tokra::u32 P11_TOKEN_CleanCache(CK_SLOT_ID slot, Tokra::u32 mask);
KRN_API Tokra::u32 P11_TOKEN_InitToken(CK_SLOT_ID slot, const Tokra::S_DEV_INITINFO* init);
KRN_API Tokra::u32 P11_TOKEN_InitPIN(CK_SLOT_ID slot, const Tokra::u8* pin, Tokra::u32 length);
KRN_API Tokra::u32 P11_TOKEN_SetPIN(CK_SLOT_ID slot, Tokra::u32 pinType, const Tokra::u8* oldPin,
                                    Tokra::u32 oldLength, const Tokra::u8* newPin, Tokra::u32 newLength);
KRN_API Tokra::u32 P11_TOKEN_Login(CK_SLOT_ID slot, Tokra::u32 pinType, const Tokra::u8* pin, Tokra::u32 length);
KRN_API Tokra::u32 P11_TOKEN_Login_HMRV(CK_SLOT_ID slot, Tokra::u32 pinType, const Tokra::u8* pin,
                                        Tokra::u32 length, const char* label);
KRN_API Tokra::u32 P11_TOKEN_LogOut(CK_SLOT_ID slot);
