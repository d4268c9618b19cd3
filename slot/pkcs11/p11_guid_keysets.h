// The GUID keyset model of the back end, an alternative to the label model that this build's hook table does
// not hold: a new key pair goes to a container that holds nothing yet for its kind of key pair, or to a new container
// named by a fresh UUID text; an object that belongs to an existing key pair goes to the keyset whose key it
// matches. The entries have the shapes of Pkcs hooks 1, 8, 9 and 10.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkAsymKeyTag;

// Which key pair (1 exchange, 2 signature) a template names: sign flag rule (2 when CKA_SIGN or CKA_VERIFY, else 1), encrypt flag rule (1 when
// any of CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP, else 2), or by class (keys: the sign flag rule;
// certificates: their key usage; other classes 0xFFFFFFFF).
QE_API u32 GetKeySpecFromAttrBySignFlag(const u8 *list, u32 length, u32 *keySpec);
QE_API u32 GetKeySpecFromAttrByEncryptFlag(const u8 *list, u32 length, u32 *keySpec);
QE_API u32 GetKeySpecFromGeneralAttr(const u8 *list, u32 length, u32 *keySpec);

// The model's entry functions, and their hook-shaped wrappers.
QE_API u32 FindKeysetForGenKeyPairByGuid(u32 app, const u8 *list, u32 length, u32 *cnt, u32 *keySpec);
QE_API u32 FindKeysetForCreateCntObjByGuid(u32 slot, u32 app, u32 objectClass, const u8 *list, u32 length, u32 *cnt,
                                          u32 *keySpec);
QE_API u32 FindKeysetForUnwrapByGuid(u32 slot, u32 app, u32 unwrapKey, const u8 *list, u32 length, u32 *cnt);
QE_API u32 PlatformPkcsFindKeysetForGenKeyPairByGuid(u32 slot, u32 app, const u8 *list, u32 length, u32 *cnt,
                                                    u32 *keySpec);
QE_API u32 PlatformPkcsFindKeysetForCreateCntObjByGuid(u32 slot, u32 app, u32 objectClass, const u8 *list, u32 length,
                                                      u32 *cnt, u32 *keySpec);
QE_API u32 PlatformPkcsFindKeysetForUnwrapByGuid(u32 slot, u32 app, u32 unwrapKey, const u8 *list, u32 length,
                                                u32 *cnt);

// Certificate checks over attribute lists.
QE_API u32 CheckPubKeyForCertAttr(const BlkAsymKeyTag *key, const u8 *certList, u32 certListLength);
QE_API u32 CheckModulusForKeyAndCertAttr(const u8 *keyList, u32 keyListLength, const u8 *certList,
                                         u32 certListLength);
QE_API u32 PkcsCheckKeySetForCert(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *certList, u32 certListLength);
