// Inversion modulo the order of a curve group, for ECDSA nonces. Orders of up to 256 bits use the
// division steps of Bernstein and Yang on signed 62-bit limbs: a fixed count of steps, each without a branch
// or an index that depends on the nonce. Longer orders use OpenSSL's constant-time exponentiation.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

namespace qecrypto {

bool InverseModOrder(const EC_GROUP *group, BIGNUM *out, const BIGNUM *k, BN_CTX *ctx);

// a^-1 mod n for public values (0 < a < n), such as the s of a signature being verified; 0 is refused.
bool PublicInverseModOrder(const EC_GROUP *group, BIGNUM *out, const BIGNUM *a, BN_CTX *ctx);

}  // namespace qecrypto
