// Keys and key pair numbers from attribute lists: the RSA and SM2 public and private key readers that turn a
// template into the library's key block, and the key pair number a certificate's key usage selects. Malformed key
// material (a missing component, a size the token cannot hold, a component longer than its field) is
// CKR_FUNCTION_FAILED; nothing is written past a field of the key block.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkAsymKeyTag;

// CKA_KEY_TYPE selects the reader: 0 (CKK_RSA) or the SM2 key type; anything else, or none, 6.
QE_API u32 PkcsGetPubKeyFromAttr(const u8 *list, u32 length, BlkAsymKeyTag *key);
QE_API u32 GetCosPriKeyFromAttrs(const u8 *list, u32 length, BlkAsymKeyTag *key);
// Key pair number 2 (signature) when the certificate's key usage is not 0 and allows no encryption or key
// agreement, else 1. A certificate without the extension is an error.
QE_API u32 GetKeySpecFromCertAttr(const u8 *list, u32 length, u32 *keySpec);
