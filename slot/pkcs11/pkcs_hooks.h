// The back end's customer hook table: the decisions in which customers' editions differ (which keyset a
// new key goes to, its CKA_ID, how a PIN is verified, what is checked before a private key is used). The
// shipped table is constant; tests install another through SetPkcsHooksForTesting (internal, not exported).
#pragma once

#include "common/runtime/qe_types.h"

struct BlkAsymKeyTag;
struct BlkTokenInitTag;
struct BlkFileAttrExTag;

typedef u32 (*PFN_PkcsHook)();
typedef u32 (*PFN_PkcsGetDefaultCkaId)(const BlkAsymKeyTag *key, const char *label, u32 keySpec, u8 *out, u32 *len);
typedef u32 (*PFN_PkcsGenKeyPairBefore)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 alg, u32 bits, u32 *genOption);
typedef u32 (*PFN_PkcsKeyUseBefore)(u32 slot, u32 app, u32 cnt, u32 keySpec);
typedef u32 (*PFN_PkcsSignBefore)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashAlg, u32 hash);
typedef u32 (*PFN_PkcsInitTokenBefore)(u32 slot, const void *params, BlkTokenInitTag *init);
typedef u32 (*PFN_PkcsFindKeysetForGenKeyPair)(u32 slot, u32 app, const u8 *list, u32 len, u32 *cnt, u32 *keySpec);
typedef u32 (*PFN_PkcsFindKeysetForCreateCntObj)(u32 slot, u32 app, u32 objectClass, const u8 *list, u32 len,
                                                 u32 *cnt, u32 *keySpec);
typedef u32 (*PFN_PkcsFindKeysetForUnwrap)(u32 slot, u32 app, u32 unwrapKey, const u8 *list, u32 len, u32 *cnt);
typedef u32 (*PFN_PkcsAfterKeyImport)(u32 slot, u32 app, u32 cnt);
typedef u32 (*PFN_PkcsCheckKeyPairLabelAndId)(const u8 *pub, u32 pubLen, const u8 *pri, u32 priLen);
typedef u32 (*PFN_PkcsCheckUserType)(u32 slot, u32 userType, u32 *pinType, char *name, u32 *nameLen);
typedef u32 (*PFN_PkcsGetAppNameByAttr)(u32 slot, const u8 *list, u32 len, char *out, u32 *outLen);
typedef u32 (*PFN_PkcsCreateObjectClass)(u32 slot, u32 app, const u8 *list, u32 len, u32 *objectClass);
typedef u32 (*PFN_PkcsListFileIds)(u32 slot, u32 app, u32 privateFlag, u32 *ids, u32 *count);
typedef u32 (*PFN_PkcsFileNameFromAttrs)(u32 slot, const u8 *list, u32 len, char *name, u32 *room);
typedef u32 (*PFN_PkcsDefaultAttrOverride)(u32 slot, u32 app, u32 cnt, u32 objectClass, u32 *keySpec, u32 *usage,
                                           char *label, u32 *labelRoom, u32 *type);
typedef u32 (*PFN_PkcsFileObjectName)(u32 slot, u32 app, const BlkFileAttrExTag *attr, char *name, u32 *room);
typedef u32 (*PFN_PkcsVerifyPin)(u32 slot, u32 app, u32 pinType, const u8 *pin, u32 len);
typedef u32 (*PFN_PkcsImportKeyPair)(u32 slot, u32 app, u32 cnt, u32 alg, u32 keySpec, u32 unwrapKeySpec,
                                     const u8 *blob, u32 len);
typedef u32 (*PFN_PkcsCntSign)(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashAlg, u32 hash, u8 *sig, u32 *sigLen);
typedef u32 (*PFN_PkcsGetAppName)(u32 slot, char *out, u32 *len);

struct BlkCustFunPkcsTag {
  u64 size;                                                   // 0xD0
  PFN_PkcsGetDefaultCkaId GetDefaultCkaId;                    // [1] default templates
  PFN_PkcsGenKeyPairBefore GenKeyPairBefore;                  // [2]
  PFN_PkcsKeyUseBefore DecBefore;                             // [3]
  PFN_PkcsKeyUseBefore ImportKeyBefore;                       // [4]
  PFN_PkcsSignBefore SignBefore;                              // [5] called by entry 22
  PFN_PkcsHook reserved6;                                     // [6] consulted by nobody
  PFN_PkcsInitTokenBefore InitTokenBefore;                    // [7] PKLib_InitToken
  PFN_PkcsFindKeysetForGenKeyPair FindKeysetForGenKeyPair;    // [8]
  PFN_PkcsFindKeysetForCreateCntObj FindKeysetForCreateCntObj;// [9] object creation
  PFN_PkcsFindKeysetForUnwrap FindKeysetForUnwrap;            // [10]
  PFN_PkcsAfterKeyImport AfterKeyImport;                      // [11] after a private key import
  PFN_PkcsCheckKeyPairLabelAndId CheckKeyPairLabelAndId;      // [12]
  PFN_PkcsCheckUserType CheckUserType;                        // [13] user type -> PIN type and application
  PFN_PkcsGetAppNameByAttr GetAppNameByAttr;                  // [14]
  PFN_PkcsCreateObjectClass CreateObjectClass;                // [15]
  PFN_PkcsListFileIds ListFileIds;                            // [16]
  PFN_PkcsFileNameFromAttrs FileNameFromAttrs;                // [17]
  PFN_PkcsDefaultAttrOverride DefaultAttrOverride;            // [18]
  PFN_PkcsFileObjectName FileObjectName;                      // [19]
  PFN_PkcsVerifyPin VerifyPin;                                // [20] PKLib_VerifyPin
  PFN_PkcsImportKeyPair ImportKeyPair;                        // [21]
  PFN_PkcsCntSign CntSign;                                    // [22]
  PFN_PkcsHook ExMechDef;                                     // [23] extended mechanism definition
  PFN_PkcsGetAppName GetAppNameByPlatformParam;               // [24]
  PFN_PkcsHook reserved25;                                    // [25] consulted by nobody
};
static_assert(sizeof(void *) != 8 || sizeof(BlkCustFunPkcsTag) == 0xD0);

QE_API const BlkCustFunPkcsTag gc_blkCustFunPkcs;  // a declaration: extern "C" without braces

namespace qe::pkcs11 {

// The table the back end consults: the shipped one unless a test installed another.
const BlkCustFunPkcsTag &PkcsHooks();
// null puts the shipped table back.
void SetPkcsHooksForTesting(const BlkCustFunPkcsTag *table);

}  // namespace qe::pkcs11
