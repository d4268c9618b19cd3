// The slot layer's customer hook table: the steps of slot operations in which customers' editions differ.
// Optional entries are skipped when empty; required ones (9, 12, 14, 15, 17, 19) make their operation fail
// with 0xE0600003 when empty. The table is constant data; tests reach other entries through
// qe::slot::SetHookTablesForTesting, never by changing this table.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkSignDataParseTag;
struct BlkUiPinRecordTag;

// Entry 20's record: the no-UI switch and the UI module text, which the hook may change.
struct BlkSlotUiSwitchTag {
  u32 noUi;
  char uiText[260];
};

typedef u32 (*PFN_SlotHook)();
// Entry 19 is called with the consulting operation's own arguments, whatever they are.
typedef u32 (*PFN_SlotGuard)(...);
typedef u32 (*PFN_SlotCntCreateBefore)(u32 app, const char *name);
typedef u32 (*PFN_SlotCertWriteAfter)(u32 cnt, u32 keySpec, const u8 *cert, u32 len);
typedef u32 (*PFN_SlotParseSignData)(u32 slot, u32 hashAlg, const u8 *data, u32 len, BlkSignDataParseTag *record);
typedef u32 (*PFN_SlotPinPermission)(u32 slot, u32 operation, u32 *requirement, u32 *checkFlag, u32 *third);
typedef u32 (*PFN_SlotPinCacheType)(u32 slot, u32 pinType, u32 *cacheType);
typedef u32 (*PFN_SlotUiVerifyPin)(u32 app, u32 pinType, u32 mode);
typedef u32 (*PFN_SlotUiChangePin)(u32 app, u32 pinType);
typedef u32 (*PFN_SlotSignatureLen)(u32 slot, u32 keyAlg, u32 keyBits, u32 unused, u32 *len);
typedef u32 (*PFN_SlotUiSwitch)(BlkSlotUiSwitchTag *record);

struct BlkCustFunSlotTag {
  u64 size;                                   // 0xC8
  PFN_SlotHook LibInitAfter;                  // [1] SlotLibInit, after the device layer started
  PFN_SlotHook LibFinalBefore;                // [2] SlotLibFinal, before the tokens are released
  PFN_SlotHook InitTokenBefore;               // [3]
  PFN_SlotHook InitTokenAfter;                // [4]
  PFN_SlotCntCreateBefore CntCreateBefore;    // [5]
  PFN_SlotHook CntDeleteBefore;               // [6]
  PFN_SlotHook CertWriteBefore;               // [7]
  PFN_SlotCertWriteAfter CertWriteAfter;      // [8]
  PFN_SlotParseSignData ParseSignData;        // [9] required
  PFN_SlotHook SignBefore;                    // [10]
  PFN_SlotHook VerifyBefore;                  // [11]
  PFN_SlotPinPermission PinPermission;        // [12] required
  PFN_SlotPinCacheType PinCacheType;          // [13] consulted by nobody
  PFN_SlotUiVerifyPin UiVerifyPin;            // [14] required
  PFN_SlotUiChangePin UiChangePin;            // [15] required
  PFN_SlotHook reserved16;                    // [16]
  PFN_SlotSignatureLen SignatureLen;          // [17] required
  PFN_SlotHook CntCreateAfter;                // [18]
  PFN_SlotGuard RemoteGuard;                  // [19] required
  PFN_SlotUiSwitch UiSwitch;                  // [20]
  PFN_SlotHook VerifyPin;                     // [21] replaces the built-in verification
  PFN_SlotHook ChangePin;                     // [22]
  PFN_SlotHook UnblockPin;                    // [23]
  PFN_SlotHook ImportCert;                    // [24] consulted by nobody
};
static_assert(sizeof(void *) != 8 || sizeof(BlkCustFunSlotTag) == 0xC8);

QE_API const BlkCustFunSlotTag gc_blkCustFunSlot;  // a declaration: extern "C" without braces

// Entry 19: 0xE0603011 when the process runs in a remote session, else 0 (never on this platform).
QE_API u32 PlatformDetectRemoteDeskStd(...);
// Entry 17: key bits / 8, doubled for SM2 (r and s).
QE_API u32 PlatformGetSignatureLen(u32 slot, u32 keyAlg, u32 keyBits, u32 unused, u32 *len);
// Entry 5, before a container is created: at the token's container limit, deletes the application's
// containers that hold no certificate.
QE_API u32 PlatformDelCntIfFull(u32 app, const char *name);
// Entry 8, after a certificate was written into a container: deletes the key pairs (with certificates) of
// the other containers whose certificate has the same issuer and subject, and containers left empty.
QE_API u32 PlatformDelCertSameDn(u32 cnt, u32 keySpec, const u8 *cert, u32 len);
// Entry 12: the PIN requirement, check flag and third word of an operation's PIN policy; always 0.
QE_API u32 PlatformPinGetPermissionCfg(u32 slot, u32 operation, u32 *requirement, u32 *checkFlag, u32 *third);
// Entry 13: the configured cached-PIN type for the user PIN, 0 for other types.
QE_API u32 PlatformPinGetCacheTypeCfg(u32 slot, u32 pinType, u32 *cacheType);
// Entry 14, the PIN entry of SlotUiVerifyPin: a PIN type asks the PIN dialog (its flag 1 for mode 2) and
// verifies the PIN; the fingerprint types 6 and 7 let the token read the finger, up to the configured attempts
// while the token has tries left, in one slot transaction.
QE_API u32 PlatformUiVerifyPinWithFpOnPC(u32 app, u32 pinType, u32 mode);
// Entry 15, SlotUiChangePin: the change dialog, then SlotChangePinAndClearParam.
QE_API u32 PlatformUiChangePinCommon(u32 app, u32 pinType);
// Converts both PINs of the dialog records, wipes the records and changes the PIN on the token, in a slot
// transaction. The cached PIN is the caller's business.
QE_API u32 SlotChangePinAndClearParam(u32 slot, u32 app, u32 pinType, BlkUiPinRecordTag *oldPin,
                                      BlkUiPinRecordTag *newPin);
// Entry 24: does nothing.
QE_API u32 CustImportCert();

// Entry 19 of the Fat family's hook table: the device-information list of a confirmation of request kind 1,
// 2 or 4..8 (other kinds: length 0). *len: room in, size out; a list larger than the room 0xE0600002.
QE_API u32 FatCustSetUiDevInfo(u32 slot, u32 app, u32 kind, u8 *out, u16 *len);
