// Key-pair checks of the back end: whether a public key, a certificate or a private key's public half belongs
// to a keyset (container and key pair) of the token, by comparing public keys or, for a bare public key, by
// having the keyset sign or decrypt a test text; the CKA_ID made from a public key; removing the other
// containers of an application.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkAsymKeyTag;

// Answers of the checks that are not slot-layer failures.
constexpr u32 kP11NoMatch = 0xFFFFFFFFu;
constexpr u32 kP11KeysDiffer = 0x6;

// 0 when both are RSA keys of one length with equal moduli and exponents equal up to leading zero bytes, or
// both SM2 keys of one length with equal X and Y; otherwise 0x6.
QE_API u32 ComparePubKey(const BlkAsymKeyTag *first, const BlkAsymKeyTag *second);

// SHA-1 of the DER encoding of the public key into out; *len is the room (at least 20) and receives 20.
QE_API u32 PlatformPkcsGetDefaultCkaIdByPubKey(const BlkAsymKeyTag *key, const char *label, u32 keySpec, u8 *out,
                                               u32 *len);

// Certificate checks: 0 when the certificate's public key is the given one.
QE_API u32 CheckPubKeyForCert(const BlkAsymKeyTag *key, const u8 *cert, u32 certLen);
QE_API u32 CheckPubKeyForContainerCert(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key);

// Keyset tests: 0 when the keyset holds the key pair of the given public key, 0xFFFFFFFF or 0x6 when not,
// slot-layer failures passed through.
QE_API u32 PkcsCheckKeySetForPriKey(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key);
QE_API u32 PkcsCheckKeySetForPubKey(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key);
QE_API u32 CheckKeySetForPubKeyBySignVerify(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key);
QE_API u32 CheckKeySetForPubKeyByEncDec(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key);

// Deletes every container of the application except `keep`; stops at the first failed deletion and returns it.
QE_API u32 PlatformPkcsDeleteOtherCnt(u32 slot, u32 app, u32 keep);

// The default CKA_ID of a key: SHA-1 of its DER public key (20 bytes); the label and key spec are not used.
QE_API u32 GetDefaultCkaIdByPubKey(const BlkAsymKeyTag *key, const char *label, u32 keySpec, u8 *out, u32 *len);
