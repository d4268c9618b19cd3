// Key envelopes of the outside certification authority: a key pair protected by a token's encryption key.
// RSA recipients get SEQUENCE { 1, rsaEncryption, 3DES OID, RSA(PKCS#1 type 2(3DES key)), 3DES-ECB(key DER) };
// SM2 recipients an OCTET STRING of SM2(X || Y || d). Buffers handed out are freed with QeMemFree.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

// Largest C2 that a seven-element SM2 key envelope may carry (its parts are gathered in 512 bytes).
constexpr u32 kKspaSm2C2Max = 416;

QE_API u32 QeKspaEnvelopData(const BlkAsymKeyTag *recipient, u32 symm, const BlkAsymKeyTag *key, u8 **out,
                             u32 *outLen);
QE_API u32 QeKspaEnvelopDataDecode(const u8 *der, u32 len, u32 *asymAlg, u32 *symmAlg, u8 **encKey, u32 *encKeyLen,
                                   u8 **encData, u32 *encDataLen);
QE_API u32 QeKspaSm2EnvelopDataDecode(const u8 *data, u32 len, u32 *asymAlg, u8 **cipher, u32 *cipherLen,
                                      u8 **pubKey, u32 *pubKeyLen, u8 **encPriv, u32 *encPrivLen);
