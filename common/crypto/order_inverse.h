// Inversion modulo the order of a curve group, for ECDSA nonces: k^-1 = k^(n-2) mod n (n prime). Orders of
// up to 256 bits use four-limb Montgomery arithmetic of our own with a fixed operation sequence (the
// exponent is public, the nonce is never branched on or used as an index); longer orders use OpenSSL's
// constant-time exponentiation.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

namespace qecrypto {

bool InverseModOrder(const EC_GROUP *group, BIGNUM *out, const BIGNUM *k, BN_CTX *ctx);

}  // namespace qecrypto
