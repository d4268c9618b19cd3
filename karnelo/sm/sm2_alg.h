// SM2 (GM/T 0003): the signer's Z value (GM/T 0009), signing and verification of a digest, encryption and
// decryption, and the key derivation function. Keys are the crypto library's SM2 keys (an EC key on the SM2
// curve); the algorithms run in the crypto library.
#pragma once

#include <openssl/evp.h>

#include <vector>

#include "karnelo/Bin/krn_types.h"
#include "karnelo/sm/ossl_ptr.h"

namespace Tokra {

// The default signer identifier of GM/T 0009: the 16 ASCII digits "1234567812345678".
inline constexpr u8 SM2_DEFAULT_USER_ID[] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                             '1', '2', '3', '4', '5', '6', '7', '8'};
inline constexpr size_t SM2_COORDINATE_SIZE = 32;

// The SM2 curve for the SM2 curve's id (NID_sm2, object 1.2.156.10197.1.301); any other id gives the crypto
// library's curve of that id. Null when unknown.
EcGroupPtr SM2_GROUP_new_by_curve_name(int nid);
// True when the key is an EC key on the SM2 curve (decided by the curve, never by the key's type alone).
bool IsSm2Key(const EVP_PKEY* key);
// An SM2 public key from a point in the octet form (04 x y, or compressed); null when it is not on the curve.
EvpPkeyPtr Sm2PublicKeyFromPoint(const u8* point, size_t length);
// The uncompressed point 04 x y of an SM2 key (65 bytes), empty when it is not one.
std::vector<u8> Sm2PublicPoint(const EVP_PKEY* key);

// Z = SM3(ENTL || id || a || b || xG || yG || xA || yA); returns 32, or 0 on failure.
int SM2_do_sm3_id(const u8* id, size_t idLength, u8* z, const EVP_PKEY* key);
// e = SM3(Z || message); returns 32, or 0 on failure.
int SM2_do_sm3(const u8* id, size_t idLength, const u8* message, size_t length, u8* digest, const EVP_PKEY* key);

// Signs the digest e; the DER ECDSA-Sig-Value (SEQUENCE of r and s) goes to signature (room for 72 bytes).
// 1 with *signatureLength, 0 on failure.
int SM2_sign(const u8* digest, size_t length, u8* signature, size_t* signatureLength, EVP_PKEY* key);
// 1 valid, 0 invalid, -1 error (a digest longer than the order, a key that is not SM2).
int SM2_verify(const u8* digest, size_t length, const u8* signature, size_t signatureLength, EVP_PKEY* key);

// The DER SM2 cipher text SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, cipherText OCTET STRING };
// empty on failure.
std::vector<u8> SM2_encrypt(const u8* plain, size_t length, EVP_PKEY* key);
// The plain text into out (capacity in, length out); 0 when the cipher text is refused (bad point, hash
// mismatch, not DER) or does not fit, else 1.
int SM2_decrypt(const u8* der, size_t length, u8* out, size_t* outLength, EVP_PKEY* key);

// GM/T 0003 key derivation over SM3: SM3(Z || ct) for ct = 1, 2, ... (32-bit big-endian), cut to `bits` / 8.
bool KDF(const u8* z, size_t zLength, u8* out, size_t bits);

}  // namespace Tokra
