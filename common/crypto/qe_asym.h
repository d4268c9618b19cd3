// Stateless dispatch over the asymmetric key record: key generation, signing, verification, encryption.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

// Groups the key operations behind one caller-held record: key generation takes it as writable,
// and the other calls take it as const. Message forms carry a message length, while digest forms
// rely on a size implied by the hash id or the key.
QE_API u32 QeAsymGenKeyPair(BlkAsymKeyTag *key);
// No length comes with in, so a buffer shorter than the key's algorithm needs cannot be detected
// here.
QE_API u32 QeAsymSign(const BlkAsymKeyTag *key, const u8 *in, u8 *out, u32 *outLen);
QE_API u32 QeAsymSignMsg(const BlkAsymKeyTag *key, u32 hashAlg, const u8 *msg, u32 msgLen, u8 *out, u32 *outLen);
QE_API u32 QeAsymVerifySignature(const BlkAsymKeyTag *key, u32 hashAlg, const u8 *digest, const u8 *sig, u32 sigLen);
QE_API u32 QeAsymVerifySignatureMsg(const BlkAsymKeyTag *key, u32 withZa, u32 hashAlg, const u8 *msg, u32 msgLen,
                                    const u8 *sig, u32 sigLen);
QE_API u32 QeAsymEnc(const BlkAsymKeyTag *key, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 QeAsymDec(const BlkAsymKeyTag *key, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 QeRsaSign(const BlkAsymKeyTag *key, u32 hashAlg, const u8 *digest, u8 *out, u32 *outLen);
// Returns the digest length 32, or 0 on any failure.
QE_API u32 QeSm3Hash(u32 withZa, const BlkAsymKeyTag *key, const u8 *msg, u32 len, u8 *digest);
