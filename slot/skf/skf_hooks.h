// The SKF hook table gc_blkCustFunSkf: thirteen customisation points of the SKF layer. An empty entry means
// the built-in path (optional entries) or 0xE0600003 (entry 4, and 12 for the session-key import). The
// shipped table is constant; tests install a table of their own through the setter, which is internal to the
// library and not exported.
#pragma once

#include "common/runtime/qe_types.h"
#include "slot/skf/skf_types.h"

struct BlkSKeyImportInfoTag;

typedef u32 (*PFN_SkfGenKeyPairBefore)(u32 slot, u32 app, u32 cnt, u32 keyUsage, u32 keyFamily, u32 bits,
                                        u32 *genOption);
typedef u32 (*PFN_SkfSignBefore)(u32 slot, u32 app, u32 cnt, u32 keyUsage, u32 hashAlg, u32 hashHandle);
typedef u32 (*PFN_SkfVerifyCachePin)(u32 slot, u32 app, u32 operation);
// Entry 5: answers 1 when it decided the call's result itself (left in *code, not mapped).
typedef u32 (*PFN_SkfEndOverride)(const char *operation, u32 code, u32 *result);
typedef u32 (*PFN_SkfImportBefore)(u32 slot, u32 app, u32 cnt, const BlkSKeyImportInfoTag *info);
typedef u32 (*PFN_SkfPinCheck)(u32 pinType, const char *pin);
typedef u32 (*PFN_SkfWaitForDevEvent)(LPSTR name, ULONG *nameLen, ULONG *event);
// Entry 9: called first by SKF_Ex_GenECCKeyPair with the caller's own arguments.
typedef u32 (*PFN_SkfEccGenBefore)(HCONTAINER container, ULONG algId, ECCPUBLICKEYBLOB *blob);
typedef u32 (*PFN_SkfVerifyPin)(u32 slot, u32 app, u32 pinType, const char *pin);
typedef u32 (*PFN_SkfAppCreate)(u32 slot, const char *name, const u8 *adminPin, u32 adminPinLen, u32 adminRetry,
                                const u8 *userPin, u32 userPinLen, u32 userRetry, u32 createRights, u32 *app);
typedef u32 (*PFN_SkfWrappedDataToEncSKey)(u32 slot, u32 app, u32 cnt, const BlkSKeyImportInfoTag *info,
                                           const u8 *wrapped, u32 wrappedLen, u8 **out, u32 *outLen);
// Entry 13: may set the padding of the raw private-key operation (it starts as 1, PKCS#1 v1.5).
typedef u32 (*PFN_SkfRsaPriKeyEncrypt)(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *in, u32 inLen, i32 *padding);

struct BlkCustFunSkfTag {
  u64 size;                                          // 0x70: the whole table in bytes, size word included
  PFN_SkfGenKeyPairBefore GenKeyPairBefore;          // 1
  PFN_SkfSignBefore SignDataBefore;                  // 2
  PFN_SkfSignBefore SignHashBefore;                  // 3
  PFN_SkfVerifyCachePin VerifyCachePin;              // 4 (required)
  PFN_SkfEndOverride EndOverride;                    // 5
  PFN_SkfImportBefore ImportSessionKeyBefore;        // 6
  PFN_SkfPinCheck PinCheck;                          // 7
  PFN_SkfWaitForDevEvent WaitForDevEvent;            // 8
  PFN_SkfEccGenBefore EccGenKeyPairBefore;           // 9
  PFN_SkfVerifyPin VerifyPin;                        // 10
  PFN_SkfAppCreate AppCreate;                        // 11
  PFN_SkfWrappedDataToEncSKey WrappedDataToEncSKey;  // 12 (required by the session-key import)
  PFN_SkfRsaPriKeyEncrypt RsaPriKeyEncrypt;          // 13
};
static_assert(sizeof(void *) != 8 || sizeof(BlkCustFunSkfTag) == 0x70);

QE_API const BlkCustFunSkfTag gc_blkCustFunSkf;  // a declaration: extern "C" without braces

// Entry 10 of this build: the magic PIN opens the library's own PIN entry, any other PIN goes to the token.
QE_API u32 CustSkfVerifyPin(u32 slot, u32 app, u32 pinType, const char *pin);
// Entry 4 of this build: the application's cached PIN, fingerprints allowed.
QE_API u32 PlatformSkfVerifyCachePin(u32 slot, u32 app, u32 operation);

namespace qe::skf {

const BlkCustFunSkfTag &SkfHooks();
// null puts the shipped table back.
void SetSkfHooksForTesting(const BlkCustFunSkfTag *table);

// Entry 4 with the same arguments; an empty entry gives 0xE0600003. Operation codes: 1 key-pair generation,
// 2 private-key decryption and key import, 3 signing, 5 container deletion, 6 container creation, 8 key-pair
// import.
u32 SkfCachePinVerify(u32 slot, u32 app, u32 operation);

// Entry 7 on one PIN when set; 0 when empty.
u32 SkfPinCheck(u32 pinType, const char *pin);

}  // namespace qe::skf
