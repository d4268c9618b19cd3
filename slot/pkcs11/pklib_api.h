// The exported functions of the PKCS#11-style back end through which a PKCS#11 front end reaches the tokens:
// library and slots, applications and PINs, and the object functions. Results are u32: 0, a PKCS#11 return
// value the back end decides itself, or a slot-library / runtime code (0xE06xxxxx) passed through. Slot ids
// and object handles travel as u64 of which the low 32 bits are used; counts and lengths by pointer are u64.
#pragma once

#include "common/runtime/qe_types.h"
#include "slot/lib/slot_functions.h"
#include "slot/pkcs11/pkcs_types.h"

// Library and slots.
QE_API u32 PKLib_Initialize();
QE_API u32 PKLib_Finalize();
QE_API u32 PKLib_GetInfo(BlkPklibInfoTag *info);
QE_API u32 PKLib_ListSlot(u64 reserved, u64 *slots, u64 *count);
QE_API u32 PKLib_GetSlotInfo(u64 slot, BlkPklibSlotInfoTag *info);
QE_API u32 PKLib_GetTokenInfo(u64 slot, BlkPklibTokenInfoTag *info);
QE_API u32 PKLib_ConnectSlot(u64 slot);
QE_API u32 PKLib_DisconnectSlot(u64 slot);
QE_API u32 PKLib_RegEventCallback(PFN_SlotEventRoutine routine);
QE_API u32 PKLib_UnregEventCallback();
QE_API u32 PKLib_LockSlot(u64 slot);
QE_API u32 PKLib_UnlockSlot(u64 slot);
QE_API u32 PKLib_GetMechanismList(u64 slot);
// initData: the front end's token-initialisation parameters, turned into the slot library's record by hook 7.
QE_API u32 PKLib_InitToken(u64 slot, const void *initData);
QE_API u32 PKLib_SetTokenInfo(u64 slot, u64 which, const char *label, u64 limit);
QE_API u32 PKLib_BlankToken(u64 slot);

// Applications and PINs.
QE_API u32 PKLib_CheckUserType(u32 slot, u32 userType, u64 *pinType);
QE_API u32 PKLib_VerifyPin(u64 slot, const u8 *pin, u8 pinLen, u64 userType);
QE_API u32 PKLib_UpdatePin(u64 slot, u64 userType, const u8 *oldPin, u8 oldLen, const u8 *newPin, u8 newLen);
QE_API u32 PKLib_UnblockPin(u64 slot, const u8 *soPin, u8 soLen, const u8 *newPin, u8 newLen);
QE_API u32 PKLib_ModifyInitedPin(u64 slot);
QE_API u32 PKLib_ClearPinCache();
QE_API u32 PKLib_CloseAllAppHandle(u64 slot);
QE_API u32 PKLib_DeleteAllAppHandle(u64 slot);

// Objects (handles and classes: pkcs_handles.h).
QE_API u32 PKLib_CreateObject(u64 slot, u64 *object, const BlkPklibTemplateTag *objectTemplate);
QE_API u32 PKLib_ReadObject(u64 slot, u64 object, u8 *out, u64 *length);
QE_API u32 PKLib_UpdateObject(u64 slot, u64 object, const u8 *list, u64 listLength);
QE_API u32 PKLib_DeleteObject(u64 slot, u64 object);
QE_API u32 PKLib_ListObject(u64 slot, u64 *objects, u64 *count, u64 objectClass, u64 visibility);
