// Conversions between the SKF standard's forms and the slot layer's: symmetric and signature algorithm ids,
// the capability words of DEVINFO, asymmetric key blobs and SM2 cipher texts. Every function answers SAR
// codes. The card families call some of them as well.
#pragma once

#include "common/runtime/qe_types.h"
#include "slot/skf/skf_types.h"

struct BlkAsymKeyTag;

namespace qe::skf {

// Symmetric algorithm ids: the family (id with its low byte cleared) to EnSymmAlgId, the low byte to the slot
// layer's cipher mode (SkfAlg2SlotAlg) or the runtime's (SkfAlg2QeAlg). Outputs optional, written on success.
u32 SkfAlg2SlotAlg(u32 skfAlg, u32 *alg, u32 *mode);
u32 SkfAlg2QeAlg(u32 skfAlg, u32 *alg, u32 *mode);
// The token's code for the symmetric algorithm of an enveloped key pair (bit 31 for CBC).
u32 SkfAlg2EnvAlg(u32 skfAlg, u32 *code);
// Signature algorithm ids to the asymmetric algorithm (1 RSA, 2 SM2) and the slot hash id.
u32 SkfSignAlg2SlotAlg(u32 skfAlg, u32 *asymAlg, u32 *hashAlg);
u32 SkfSignAlg2QeAlg(u32 skfAlg, u32 *asymAlg, u32 *hashAlg);
// Slot symmetric algorithm ids to the runtime's (numbered alike).
u32 SlotAlg2QeAlg(u32 alg, u32 *out);

// Capability words of the token information to DEVINFO's.
u32 SlotSymmAlgCap2SkfAlgCap(u32 cap);
u32 SlotAsymAlgCap2SkfAlgCap(u32 cap);
u32 SlotHashAlgCap2SkfAlgCap(u32 cap);

constexpr u32 kSkfFamilyRsa = 0x00010000;
constexpr u32 kSkfFamilySm2 = 0x00020100;

// Key record to blob: RSAPUBLICKEYBLOB / RSAPRIVATEKEYBLOB (family RSA) or ECCPUBLICKEYBLOB /
// ECCPRIVATEKEYBLOB (family SM2), chosen by isPrivate. Keys longer than the blob's fields are refused.
u32 SlotAsymmKey2SkfAsymmKey(const BlkAsymKeyTag *key, u32 family, u32 isPrivate, void *blob);
// Blob to key record. RSA blobs must say 1024 or 2048 bits, SM2 blobs 256.
u32 SkfAsymmKey2SlotAsymmKey(const void *blob, u32 family, u32 isPrivate, BlkAsymKeyTag *key);

// ECCCIPHERBLOB (blobLen bytes readable at blob) to the token's C1 C3 C2; out null asks for the length.
u32 SkfEccCipher2SlotSm2Cipher(const ECCCIPHERBLOB *blob, u64 blobLen, u8 *out, u32 *len);
// The token's C1 C3 C2 (len bytes, at least 96) to an ECCCIPHERBLOB with blobRoom bytes of room.
u32 SlotSm2Cipher2SkfEccCipher(const u8 *c, u32 len, ECCCIPHERBLOB *blob, u64 blobRoom);

}  // namespace qe::skf
