// Password-based key derivation: PBKDF2 with HMAC (RFC 8018 section 5.2) and the PKCS #12 derivation
// (RFC 7292 appendix B.2). Both take their iteration count from files, so counts above a cap are refused.
#pragma once

#include "common/runtime/qe_types.h"

namespace qecrypto {

// Highest iteration count a file may ask for (larger counts would keep the caller busy for hours).
constexpr u32 kKdfIterationsMax = 10000000;

// The cap in force (kKdfIterationsMax unless lowered). Fuzz targets lower it so that one input cannot
// spend seconds in a derivation; 0 restores the default.
u32 KdfIterationsMax();
void SetKdfIterationsMaxForTesting(u32 cap);

// PBKDF2 with HMAC over hashAlg: outLen bytes (T1 || T2 || ...) into out. An iteration count of 0 counts as 1.
u32 Pbkdf2Hmac(u32 hashAlg, const u8 *password, u32 passwordLen, const u8 *salt, u32 saltLen, u32 iterations,
               u8 *out, u32 outLen);

// The PKCS #12 derivation over an already formed password string (BMP bytes with their terminator, or none).
u32 Pkcs12Kdf(u32 hashAlg, const u8 *bmpPassword, u32 bmpLen, const u8 *salt, u32 saltLen, u32 id, u32 iterations,
              u8 *out, u32 n);

// The PKCS #12 derivation over a password text: each byte b becomes 00 b and 00 00 ends the string; a NULL or
// empty password gives no bytes. passwordLen 0xFFFFFFFF means up to the NUL. id: 1 key, 2 IV, 3 MAC key.
QE_API u32 PKCS12_gen_key(const char *password, u32 passwordLen, const u8 *salt, u32 saltLen, u32 id,
                          u32 iterations, u32 hashAlg, u8 *out, u32 n);

// The BMP form of a password text (00 b per byte, then 00 00); empty is an empty result.
void Pkcs12BmpPassword(const char *password, u32 passwordLen, u8 *out, u32 *outLen);

}  // namespace qecrypto
