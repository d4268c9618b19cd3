// RSA: key generation, keys from primes, raw public and private operations, PKCS#1 v1.5 blocks and EMSA-PSS.
#pragma once

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

// Covers RSA at three levels: byte-field calls, calls that take the public exponent as a u32, and
// functions over the library's RSA object. PSS encoding is separate from the modular
// exponentiation, so signing encodes first and then applies the private key, while verifying
// applies the public key before the check.
QE_API u32 QeRsaGen(u32 bits, u8 *n, u8 *e, u8 *d, u8 *p, u8 *q, u8 *dp, u8 *dq, u8 *qinv);
QE_API u32 QeRsaEnc(u16 modLen, const u8 *n, const u8 *e, u32 eLen, const u8 *in, u8 *out);
QE_API u32 QeRsaPubKeyDec(u16 modLen, const u8 *n, const u8 *e, u32 eLen, const u8 *in, u8 *out);
QE_API u32 QeRsaVerify(u16 modLen, const u8 *n, const u8 *e, u32 eLen, const u8 *data, u32 dataLen, const u8 *sig,
                       u32 sigLen);
QE_API u32 QeRsaDecD(u16 modLen, const u8 *n, const u8 *d, const u8 *in, u8 *out);
// Works from the CRT parts instead of n and d; the key record pads each to half the modulus
// length, 128 bytes for a 256-byte modulus. qinv is the inverse of q modulo p, so p and q cannot
// be swapped: for p = 11 and q = 3 it is 4.
QE_API u32 QeRsaDec(u16 modLen, const u8 *p, const u8 *q, const u8 *dp, const u8 *dq, const u8 *qinv, const u8 *in,
                    u8 *out);
// e must share no factor with p - 1 or q - 1, or no private exponent exists: e = 3 cannot work
// with p = 7, since 3 divides 6.
QE_API u32 QeRsaPQGetKey(u32 e, const u8 *p, const u8 *q, u32 modLen, BlkAsymKeyTag *out);
QE_API u32 QeRsaGenSignData(u32 modLen, u32 hashAlg, const u8 *data, u32 dataLen, u8 *out, u8 *digest);
QE_API u32 QeRsaPadding_PKCS1_PSS(const u8 *n, u32 nLen, u32 hashAlg, u32 mode, i32 saltLen, const u8 *msg,
                                  u32 msgLen, u8 *em);
// em is the block recovered from the signature by the public operation, not the signature itself;
// without e this call cannot do that step.
QE_API u32 QeRsaVerify_PKCS1_PSS(const u8 *n, u32 nLen, u32 hashAlg, u32 mode, i32 saltLen, const u8 *msg,
                                 u32 msgLen, const u8 *em);

QE_API u32 tinyRsaConvertE(const u8 *e, u32 len);
// The size is in bytes here but in bits for QeRsaGen: 256 against 2048 for the same key.
QE_API u32 tinyRsaGen(u16 modBytes, u32 e, BlkRsaKeyTag *out);
QE_API u32 tinyRsaPQGetKey(u16 modBytes, const u8 *p, const u8 *q, u32 e, BlkRsaKeyTag *out);
QE_API u32 tinyRsaPublicEncrypt(u16 modLen, const u8 *n, u32 e, const u8 *in, u8 *out);
QE_API u32 tinyRsaPublicDecrypt(u16 modLen, const u8 *n, u32 e, const u8 *in, u8 *out);
QE_API u32 tinyRsaPrivateEncrypt(u16 modLen, const u8 *d, const u8 *n, u32 e, const u8 *in, u8 *out);
QE_API u32 tinyRsaPrivateDecrypt(u16 modLen, const u8 *d, const u8 *n, u32 e, const u8 *in, u8 *out);
QE_API u32 tinyRsaPrivateEncrypt2(u16 modLen, const u8 *p, const u8 *q, const u8 *dp, const u8 *dq, const u8 *qinv,
                                  const u8 *in, u8 *out);
QE_API u32 tinyRsaPrivateDecrypt2(u16 modLen, const u8 *p, const u8 *q, const u8 *dp, const u8 *dq, const u8 *qinv,
                                  const u8 *in, u8 *out);
QE_API u32 tinyRsaPrivateEncrypt3(u16 modLen, const BlkRsaKeyTag *key, const u8 *in, u8 *out);
QE_API u32 tinyRsaPrivateDecrypt3(u16 modLen, const BlkRsaKeyTag *key, const u8 *in, u8 *out);

namespace qecrypto {

// Raw operations on exactly the modulus length, no padding; the output length, or -1.
QE_CXX_API int RSA_public_encrypt(const u8 *from, u8 *to, RSA *rsa);
QE_CXX_API int RSA_private_encrypt(const u8 *from, u8 *to, RSA *rsa);
QE_CXX_API int RSA_public_decrypt(const u8 *from, u8 *to, RSA *rsa);
QE_CXX_API int RSA_private_decrypt(const u8 *from, u8 *to, RSA *rsa);
// New key of `bits` bits with exponent e; primes come from the library's generator. NULL on failure.
QE_CXX_API RSA *RSA_generate_key_ex(int bits, BIGNUM *e);
QE_CXX_API RSA *RSA_PQGetKey(const BIGNUM *p, const BIGNUM *q, const BIGNUM *e, int bits);

// MGF1 of RFC 8017 with the hash of the id.
QE_CXX_API u32 PKCS1_MGF1(u32 hashAlg, const u8 *seed, u32 seedLen, u8 *mask, u32 maskLen);

bool IsRsaModLen(u32 modLen);

}  // namespace qecrypto
