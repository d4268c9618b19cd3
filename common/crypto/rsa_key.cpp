// RSA key objects: generation from the library's own random generator, keys from primes, and the raw
// operations on exactly the modulus length.
#include <openssl/err.h>

#include "common/crypto/bn_util.h"
#include "common/crypto/qe_bn.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/wipe.h"

namespace qecrypto {
namespace {

// A prime of exactly `bits` bits with the two top bits set, so that the product of two has full length.
// The search is bounded: a working generator finds one within a few hundred candidates.
bool GeneratePrime(BIGNUM *out, int bits, BN_CTX *ctx) {
  const int attempts = 64 * bits;
  int bytes = (bits + 7) / 8;
  SecretBytes buf{size_t(bytes)};
  for (int i = 0; i < attempts; ++i) {
    if (!RandomBytes(buf.data(), buf.size())) return false;
    if (BN_bin2bn(buf.data(), bytes, out) == nullptr) return false;
    for (int b = bits; b < 8 * bytes; ++b) BN_clear_bit(out, b);
    if (BN_set_bit(out, bits - 1) != 1 || BN_set_bit(out, bits - 2) != 1 || BN_set_bit(out, 0) != 1) return false;
    int prime = BN_check_prime(out, ctx, nullptr);
    if (prime < 0) return false;
    if (prime == 1) return true;
  }
  return false;
}

// p - 1 must be prime to e, or no private exponent exists.
bool PrimeFitsExponent(const BIGNUM *p, const BIGNUM *e, BN_CTX *ctx) {
  Bn pm1(BN_dup(p)), inv = NewBn();
  if (!pm1 || !inv || BN_sub_word(pm1.get(), 1) != 1) return false;
  bool ok = BN_mod_inverse(inv.get(), pm1.get(), e, ctx) != nullptr;
  if (!ok) ::ERR_clear_error();
  return ok;
}

// Fills n, d, dp, dq, qinv from p, q, e and hands everything to a new key object.
RSA *Assemble(Bn p, Bn q, const BIGNUM *e, BN_CTX *ctx) {
  Bn n = NewBn(), d = SecretBn(), dp = SecretBn(), dq = SecretBn(), qinv = SecretBn();
  Bn pm1(BN_dup(p.get())), qm1(BN_dup(q.get())), phi = SecretBn(), ee(BN_dup(e));
  if (!n || !d || !dp || !dq || !qinv || !pm1 || !qm1 || !phi || !ee) return nullptr;
  BN_set_flags(p.get(), BN_FLG_CONSTTIME);
  BN_set_flags(q.get(), BN_FLG_CONSTTIME);
  if (BN_mul(n.get(), p.get(), q.get(), ctx) != 1 || BN_sub_word(pm1.get(), 1) != 1 || BN_sub_word(qm1.get(), 1) != 1 ||
      BN_mul(phi.get(), pm1.get(), qm1.get(), ctx) != 1 || BN_mod_inverse(d.get(), e, phi.get(), ctx) == nullptr ||
      BN_mod(dp.get(), d.get(), pm1.get(), ctx) != 1 || BN_mod(dq.get(), d.get(), qm1.get(), ctx) != 1 ||
      BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx) == nullptr)
    return nullptr;
  RSA *rsa = RSA_new();
  if (rsa == nullptr) return nullptr;
  RSA_set0_key(rsa, n.release(), ee.release(), d.release());
  RSA_set0_factors(rsa, p.release(), q.release());
  RSA_set0_crt_params(rsa, dp.release(), dq.release(), qinv.release());
  return rsa;
}

int RawOp(const u8 *from, u8 *to, RSA *rsa, bool priv, bool encrypt) {
  if (from == nullptr || to == nullptr || rsa == nullptr) return -1;
  int len = ::RSA_size(rsa);
  if (priv) return encrypt ? ::RSA_private_encrypt(len, from, to, rsa, RSA_NO_PADDING)
                           : ::RSA_private_decrypt(len, from, to, rsa, RSA_NO_PADDING);
  return encrypt ? ::RSA_public_encrypt(len, from, to, rsa, RSA_NO_PADDING)
                 : ::RSA_public_decrypt(len, from, to, rsa, RSA_NO_PADDING);
}

}  // namespace

int RSA_public_encrypt(const u8 *from, u8 *to, RSA *rsa) { return RawOp(from, to, rsa, false, true); }
int RSA_public_decrypt(const u8 *from, u8 *to, RSA *rsa) { return RawOp(from, to, rsa, false, false); }
int RSA_private_encrypt(const u8 *from, u8 *to, RSA *rsa) { return RawOp(from, to, rsa, true, true); }
int RSA_private_decrypt(const u8 *from, u8 *to, RSA *rsa) { return RawOp(from, to, rsa, true, false); }

RSA *RSA_generate_key_ex(int bits, BIGNUM *e) {
  if (bits < 16) {
    ERR_put_error(kErrLibRsa, 0, kErrReasonKeySizeTooSmall, __FILE__, __LINE__);
    return nullptr;
  }
  BnCtx ctx(BN_CTX_secure_new());
  Bn p = SecretBn(), q = SecretBn();
  if (e == nullptr || !ctx || !p || !q) {
    ERR_put_error(kErrLibBn, 0, kErrReasonMemory, __FILE__, __LINE__);
    return nullptr;
  }
  int pBits = (bits + 1) / 2, qBits = bits - pBits;
  // Each prime is drawn again while p - 1 (q - 1) is not prime to e; a few retries at most for e = 65537.
  const int retries = 1000;
  bool ok = false;
  for (int i = 0; i < retries && !ok; ++i)
    ok = GeneratePrime(p.get(), pBits, ctx.get()) && PrimeFitsExponent(p.get(), e, ctx.get());
  bool okQ = false;
  for (int i = 0; ok && i < retries && !okQ; ++i)
    okQ = GeneratePrime(q.get(), qBits, ctx.get()) && BN_cmp(p.get(), q.get()) != 0 &&
          PrimeFitsExponent(q.get(), e, ctx.get());
  if (!ok || !okQ) {
    ERR_put_error(kErrLibBn, 0, kErrReasonBnFailure, __FILE__, __LINE__);
    return nullptr;
  }
  if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
  RSA *rsa = Assemble(std::move(p), std::move(q), e, ctx.get());
  if (rsa == nullptr) ERR_put_error(kErrLibBn, 0, kErrReasonBnFailure, __FILE__, __LINE__);
  return rsa;
}

RSA *RSA_PQGetKey(const BIGNUM *p, const BIGNUM *q, const BIGNUM *e, int bits) {
  if (p == nullptr || q == nullptr || e == nullptr || !BN_is_odd(e) || BN_is_one(e)) return nullptr;
  if (BN_num_bits(p) != bits / 2 || BN_num_bits(q) != bits / 2) return nullptr;
  BnCtx ctx(BN_CTX_secure_new());
  if (!ctx) {
    ERR_put_error(kErrLibBn, 0, kErrReasonMemory, __FILE__, __LINE__);
    return nullptr;
  }
  if (BN_check_prime(p, ctx.get(), nullptr) != 1 || BN_check_prime(q, ctx.get(), nullptr) != 1) return nullptr;
  Bn pp(BN_dup(p)), qq(BN_dup(q));
  if (!pp || !qq) return nullptr;
  return Assemble(std::move(pp), std::move(qq), e, ctx.get());
}

bool IsRsaModLen(u32 modLen) { return modLen == 128 || modLen == 256 || modLen == 512; }

}  // namespace qecrypto
