// DER structures built as BER trees, public keys and signature values read out of parsed trees, and the
// DER <-> raw r || s conversions of ECDSA and SM2 signatures.
#pragma once

#include "common/asn1/qe_ber.h"
#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

// Largest BIT STRING contents read as a public key or a signature; larger ones are refused.
constexpr u32 kSpkiKeyMax = 4096;
// An RSAPublicKey with a 4096-bit modulus and exponent 65537 takes 526 bytes and fits here; with
// an 8192-bit modulus it takes 1038 and does not.
constexpr u32 kSpkiBytesKeyMax = 1024;
constexpr u32 kSignatureMax = 1024;

QE_API u32 QeDerTreeNew(u32 tag, const u8 *data, u32 len, BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewSequence(BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewSet(BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewNull(BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewOctString(const u8 *data, u32 len, BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewUtf8(const char *text, u32 len, BlkBerNodeTag **node);
// No length is passed, so text must end in a NUL, unlike the counted text of QeDerTreeNewUtf8.
QE_API u32 QeDerTreeNewPrintableString(const char *text, BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewUtc(const char *text, BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewGeneralizedTime(const char *text, BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewBitString(const u8 *data, u32 len, BlkBerNodeTag **node);
// DER reads an INTEGER as signed: a magnitude starting with 80 or above needs a 00 byte in front
// to stay positive.
QE_API u32 QeDerTreeNewBigInt(const u8 *bytes, u32 len, BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewInteger(u32 value, BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewOid(const char *text, BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewSequenceOid(const char *oidText, BlkBerNodeTag *param, BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewSignOid(u32 algClass, u32 hash, BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewPubKey(const BlkAsymKeyTag *key, BlkBerNodeTag **node);
QE_API u32 QeDerTreeNewParent(u32 tag, BlkBerNodeTag **node);
// The outputs stand in the order second, first; both have the same type, so the compiler accepts
// swapped arguments.
QE_API u32 QeDerTreeNewParent2(u32 tag, BlkBerNodeTag **second, BlkBerNodeTag **first);
// Takes the address of the caller's pointer, where QeBerTreeFree takes the node itself.
QE_API void QeDerTreeFree(BlkBerNodeTag **node);

QE_API u32 QeDerGetBitString(const BlkBerNodeTag *node, u8 *out, u32 *outLen);
QE_API u32 QeDerGetBitString2(const u8 *der, u32 len, u8 *out, u32 *outLen);
// The first content octet of a BIT STRING counts the unused low bits of its last octet, 0 to 7.
QE_API u32 DerBitStringRemovePadding(const u8 *content, u32 len, u8 *out, u32 *outLen);
QE_API u32 QeDerTreeGetPublicKey(const BlkBerNodeTag *node, BlkAsymKeyTag *key);
QE_API u32 QeDerGetPubKeyViaSequence(const u8 *der, u32 len, BlkAsymKeyTag *key);
QE_API u32 QeDerTreeGetSignature(const BlkBerNodeTag *node, u32 algClass, u8 *out, u32 *outLen);
// With 32-byte halves the DER form takes at most 72 bytes: each INTEGER up to 2 + 33, plus 2 for
// the SEQUENCE header.
QE_API u32 QeDerEncodeEccSignature(const u8 *rs, u32 len, u8 *out, u32 *outLen);
QE_API u32 QeDerEncodeSm2Signature(const u8 *rs, u32 len, u8 *out, u32 *outLen);
QE_API u32 QeDerDecodeEccSignature(const u8 *der, u32 len, u8 *out, u32 *outLen);
// DER drops leading zero bytes, so the encoding alone does not tell the fixed width of r and s: a
// 32-byte r starting 00 12 has 31 content bytes.
QE_API u32 QeDerDecodeEccSignatureEx(const u8 *der, u32 len, u32 orderLen, u8 *out, u32 *outLen);
QE_API u32 QeDerDecodeSm2Signature(const u8 *der, u32 len, u8 *out, u32 *outLen);
