// Owning handles for OpenSSL big numbers and contexts used inside the crypto layer.
#pragma once

#include <openssl/bn.h>

#include <memory>

namespace qecrypto {

struct BnDeleter {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxDeleter>;

inline Bn NewBn() { return Bn(BN_new()); }
inline Bn SecretBn() {
  Bn b(BN_secure_new());
  if (b) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}
inline Bn BnFromBytes(const unsigned char *p, size_t n) { return Bn(BN_bin2bn(p, int(n), nullptr)); }

// Writes b right-aligned in exactly n bytes; false when it does not fit.
inline bool BnToFixed(const BIGNUM *b, unsigned char *out, size_t n) {
  return b != nullptr && BN_num_bytes(b) <= int(n) && BN_bn2binpad(b, out, int(n)) == int(n);
}

}  // namespace qecrypto
