// The tiny RSA API: keys between byte strings, RSA key blocks and key objects, and the raw operations.
#include <cstring>

#include "common/crypto/bn_util.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/rsa_key_cache.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

using namespace qecrypto;

namespace {

// Converts RSA keys between byte fields, key blocks and OpenSSL key objects, and runs the raw
// public and private operations on blocks of the modulus length. Most operations describe their
// key as cache material, take a prepared object from the shared key cache or build one on a miss,
// and pass it to RunRaw, which checks the sizes. The CRT form without a public exponent bypasses
// the cache and calculates with big numbers directly. Key generation and rebuilding from two
// primes both end in FillBlock, which exports the object as fixed-width fields.
struct RsaDeleter {
  void operator()(RSA *r) const { RSA_free(r); }
};
using RsaKey = std::unique_ptr<RSA, RsaDeleter>;

// Answers null when the number cannot be allocated or set. An exponent of 0 still yields a valid
// number, so the builders test e themselves.
Bn ExponentBn(u32 e) {
  Bn b = NewBn();
  if (b && BN_set_word(b.get(), e) != 1) b.reset();
  return b;
}

// Fills a key block from a key object. Bytes behind the used part of each field are left as they are.
u32 FillBlock(const RSA *rsa, BlkRsaKeyTag *out) {
  const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qinv;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dp, &dq, &qinv);
  // The block has room for a complete private key, so an object lacking the factors or the CRT
  // values is refused before anything is written.
  if (n == nullptr || e == nullptr || d == nullptr || p == nullptr || q == nullptr || dp == nullptr || dq == nullptr ||
      qinv == nullptr)
    return QE_ERR_INVALID_DATA;
  int modLen = BN_num_bytes(n);
  if (modLen > 512) return QE_ERR_INVALID_DATA;
  // The exponent takes at least four bytes, padded in front: 65537 becomes 00 01 00 01.
  u32 eLen = u32(BN_num_bytes(e)) < 4 ? 4 : u32(BN_num_bytes(e));
  // Half the modulus length in bytes, rounded so that a modulus a few bits short still counts as
  // full: 2048 bits give 2055 / 16 = 128, and 2042 bits give 2049 / 16 = 128 too.
  size_t half = size_t(BN_num_bits(n) + 7) / 16;
  if (eLen > 512 || !BnToFixed(e, out->e, eLen) || !BnToFixed(n, out->n, size_t(modLen)) ||
      !BnToFixed(d, out->d, size_t(modLen)) || !BnToFixed(p, out->p, half) || !BnToFixed(q, out->q, half) ||
      !BnToFixed(dp, out->dp, half) || !BnToFixed(dq, out->dq, half) || !BnToFixed(qinv, out->qinv, half))
    return QE_ERR_INVALID_DATA;
  // Set after the fields have been written, so a failed conversion leaves the old length in place.
  out->eLen = eLen;
  return QE_OK;
}

// Runs op, which must answer exactly modLen bytes.
template <typename Op>
u32 RunRaw(u16 modLen, const u8 *in, u8 *out, RSA *rsa, Op op) {
  // Null stands for a key that could not be built; the key helpers pass every such failure on this
  // way.
  if (rsa == nullptr) return QE_ERR_INVALID_PARAM;
  // RSA_size counts the bytes of the modulus value, so a modulus with a leading zero byte does not
  // match modLen and is refused. The operation reads and writes buffers sized by modLen.
  if (::RSA_size(rsa) != modLen) return QE_ERR_INVALID_DATA;
  return op(in, out, rsa) == int(modLen) ? QE_OK : QE_ERR_INVALID_DATA;
}

// RSA_set0_key takes ownership of the numbers only when it succeeds. They are therefore released
// after the call, and on the failure path their own holders still free them.
RsaKey BuildPublicKey(u16 modLen, const u8 *n, u32 e) {
  Bn nb = BnFromBytes(n, modLen), eb = ExponentBn(e);
  RsaKey rsa(RSA_new());
  if (!nb || !eb || !rsa || e == 0 || RSA_set0_key(rsa.get(), nb.get(), eb.get(), nullptr) != 1) return nullptr;
  nb.release();
  eb.release();
  return rsa;
}

// Builds a private key without factors, so OpenSSL computes with the full d. The exponent e goes
// in as well because OpenSSL's blinding is derived from it.
RsaKey BuildDKey(u16 modLen, const u8 *d, const u8 *n, u32 e) {
  Bn nb = BnFromBytes(n, modLen), eb = ExponentBn(e), db(BN_secure_new());
  RsaKey rsa(RSA_new());
  if (!nb || !eb || !db || !rsa || e == 0 || BN_bin2bn(d, modLen, db.get()) == nullptr) return nullptr;
  // The flag makes OpenSSL choose constant-time code for d; it has to be on the number before the
  // key object takes it over.
  BN_set_flags(db.get(), BN_FLG_CONSTTIME);
  if (RSA_set0_key(rsa.get(), nb.get(), eb.get(), db.get()) != 1) return nullptr;
  nb.release();
  eb.release();
  db.release();
  return rsa;
}

// The tag 'P' keeps this material apart from private keys with the same modulus. The lambda runs
// only on a cache miss, while the caller's buffers are still valid, and release() hands the object
// to the cache code.
SharedRsa PublicKey(u16 modLen, const u8 *n, u32 e) {
  RsaKeyMaterial material('P');
  material.AddWord(modLen);
  material.Add(n, modLen);
  material.AddWord(e);
  return PreparedRsaKey(material, [&] { return BuildPublicKey(modLen, n, e).release(); });
}

// Both d and n belong to the material, so a different d under the same modulus gets its own
// object.
SharedRsa DKey(u16 modLen, const u8 *d, const u8 *n, u32 e) {
  RsaKeyMaterial material('D');
  material.AddWord(modLen);
  material.Add(d, modLen);
  material.Add(n, modLen);
  material.AddWord(e);
  return PreparedRsaKey(material, [&] { return BuildDKey(modLen, d, n, e).release(); });
}

// Private operation by CRT that needs no public exponent: m1 = c^dp mod p, m2 = c^dq mod q,
// m = m2 + q * (qinv * (m1 - m2) mod p). Constant-time exponentiation; the input must be below p * q.
u32 CrtOperation(u16 modLen, const u8 *p, const u8 *q, const u8 *dp, const u8 *dq, const u8 *qinv, const u8 *in,
                 u8 *out) {
  u32 half = modLen / 2u;
  BnCtx ctx(BN_CTX_secure_new());
  Bn bp = SecretBn(), bq = SecretBn(), bdp = SecretBn(), bdq = SecretBn(), bqi = SecretBn();
  Bn c = SecretBn(), n = NewBn(), m1 = SecretBn(), m2 = SecretBn(), h = SecretBn();
  if (!ctx || !bp || !bq || !bdp || !bdq || !bqi || !c || !n || !m1 || !m2 || !h) return QE_ERR_NO_MEMORY;
  if (!BN_bin2bn(p, int(half), bp.get()) || !BN_bin2bn(q, int(half), bq.get()) ||
      !BN_bin2bn(dp, int(half), bdp.get()) || !BN_bin2bn(dq, int(half), bdq.get()) ||
      !BN_bin2bn(qinv, int(half), bqi.get()) || !BN_bin2bn(in, modLen, c.get()))
    return QE_ERR_INVALID_PARAM;
  // The modulus is not passed in, so it is rebuilt as p * q for the range check below.
  if (BN_is_zero(bp.get()) || BN_is_zero(bq.get()) || BN_mul(n.get(), bp.get(), bq.get(), ctx.get()) != 1)
    return QE_ERR_INVALID_PARAM;
  // Only values below the modulus come back unchanged from an RSA round trip, so larger input is
  // refused, not reduced.
  if (BN_cmp(c.get(), n.get()) >= 0) return QE_ERR_INVALID_DATA;
  BN_CTX *cx = ctx.get();
  // With p = 5, q = 11, dp = 3, dq = 7, qinv = 1 and input 18: m1 = 3^3 mod 5 = 2, m2 = 7^7 mod 11
  // = 6, h = (2 - 6) * 1 mod 5 = 1, and the result is 6 + 11 * 1 = 17. BN_mod_sub brings the
  // negative difference back into range. The Montgomery exponentiation needs odd moduli, so an
  // even p or q ends in an error.
  bool ok = BN_mod(m1.get(), c.get(), bp.get(), cx) == 1 &&
            BN_mod_exp_mont_consttime(m1.get(), m1.get(), bdp.get(), bp.get(), cx, nullptr) == 1 &&
            BN_mod(m2.get(), c.get(), bq.get(), cx) == 1 &&
            BN_mod_exp_mont_consttime(m2.get(), m2.get(), bdq.get(), bq.get(), cx, nullptr) == 1 &&
            BN_mod_sub(h.get(), m1.get(), m2.get(), bp.get(), cx) == 1 &&
            BN_mod_mul(h.get(), h.get(), bqi.get(), bp.get(), cx) == 1 && BN_mul(h.get(), h.get(), bq.get(), cx) == 1 &&
            BN_add(h.get(), h.get(), m2.get()) == 1 && BnToFixed(h.get(), out, modLen);
  return ok ? QE_OK : QE_ERR_INVALID_DATA;
}

}  // namespace

// Reads a big-endian exponent. 0 reports missing or oversized input, and is also the result for
// bytes that are all zero.
QE_API u32 tinyRsaConvertE(const u8 *e, u32 len) {
  if (e == nullptr || len == 0) return 0;
  u32 value = 0;
  for (u32 i = 0; i < len; ++i) {
    // Another shift would push a non-zero top byte out of the 32 bits. Leading zeros do no harm:
    // 00 00 01 00 01 gives 65537, while 01 00 00 00 00 gives 0.
    if (value > 0x00FFFFFFu) return 0;
    value = (value << 8) | e[i];
  }
  return value;
}

// Sizes are in bytes here and in bits for the generator, hence the factor 8. The limit of 512
// bytes matches the check in FillBlock.
QE_API u32 tinyRsaGen(u16 modBytes, u32 e, BlkRsaKeyTag *out) {
  if (out == nullptr || modBytes == 0 || modBytes > 512 || e == 0) return QE_ERR_INVALID_PARAM;
  Bn eb = ExponentBn(e);
  if (!eb) return QE_ERR_NO_MEMORY;
  RsaKey rsa(qecrypto::RSA_generate_key_ex(modBytes * 8, eb.get()));
  if (!rsa) return QE_ERR_GENERAL;
  return FillBlock(rsa.get(), out);
}

// p and q are each read as modBytes / 2 bytes, so shorter primes need zero bytes in front.
QE_API u32 tinyRsaPQGetKey(u16 modBytes, const u8 *p, const u8 *q, u32 e, BlkRsaKeyTag *out) {
  if (p == nullptr || q == nullptr || out == nullptr || modBytes == 0 || modBytes > 512) return QE_ERR_INVALID_PARAM;
  Bn pb = BnFromBytes(p, modBytes / 2u), qb = BnFromBytes(q, modBytes / 2u), eb = ExponentBn(e);
  if (!pb || !qb || !eb) return QE_ERR_NO_MEMORY;
  RsaKey rsa(qecrypto::RSA_PQGetKey(pb.get(), qb.get(), eb.get(), modBytes * 8));
  if (!rsa) return QE_ERR_INVALID_DATA;
  return FillBlock(rsa.get(), out);
}

QE_API u32 tinyRsaPublicEncrypt(u16 modLen, const u8 *n, u32 e, const u8 *in, u8 *out) {
  if (n == nullptr || in == nullptr || out == nullptr) return QE_ERR_INVALID_PARAM;
  // The temporary shared pointer lives until the whole call expression ends. The key object thus
  // survives the operation even if another thread evicts it from the cache meanwhile.
  return RunRaw(modLen, in, out, PublicKey(modLen, n, e).get(), qecrypto::RSA_public_encrypt);
}
QE_API u32 tinyRsaPublicDecrypt(u16 modLen, const u8 *n, u32 e, const u8 *in, u8 *out) {
  if (n == nullptr || in == nullptr || out == nullptr) return QE_ERR_INVALID_PARAM;
  return RunRaw(modLen, in, out, PublicKey(modLen, n, e).get(), qecrypto::RSA_public_decrypt);
}
QE_API u32 tinyRsaPrivateEncrypt(u16 modLen, const u8 *d, const u8 *n, u32 e, const u8 *in, u8 *out) {
  if (d == nullptr || n == nullptr || in == nullptr || out == nullptr) return QE_ERR_INVALID_PARAM;
  return RunRaw(modLen, in, out, DKey(modLen, d, n, e).get(), qecrypto::RSA_private_encrypt);
}
QE_API u32 tinyRsaPrivateDecrypt(u16 modLen, const u8 *d, const u8 *n, u32 e, const u8 *in, u8 *out) {
  if (d == nullptr || n == nullptr || in == nullptr || out == nullptr) return QE_ERR_INVALID_PARAM;
  return RunRaw(modLen, in, out, DKey(modLen, d, n, e).get(), qecrypto::RSA_private_decrypt);
}

// The CRT forms get no public exponent, so they compute the plain value without one.
QE_API u32 tinyRsaPrivateEncrypt2(u16 modLen, const u8 *p, const u8 *q, const u8 *dp, const u8 *dq, const u8 *qinv,
                                  const u8 *in, u8 *out) {
  if (p == nullptr || q == nullptr || dp == nullptr || dq == nullptr || qinv == nullptr || in == nullptr ||
      out == nullptr || modLen == 0 || modLen % 2 != 0)
    return QE_ERR_INVALID_PARAM;
  return CrtOperation(modLen, p, q, dp, dq, qinv, in, out);
}
// Signing and decrypting are the same raw exponentiation with the private key, and no padding is
// handled here, so one body serves both.
QE_API u32 tinyRsaPrivateDecrypt2(u16 modLen, const u8 *p, const u8 *q, const u8 *dp, const u8 *dq, const u8 *qinv,
                                  const u8 *in, u8 *out) {
  return tinyRsaPrivateEncrypt2(modLen, p, q, dp, dq, qinv, in, out);
}

namespace {
RsaKey BuildFullKey(u16 modLen, const BlkRsaKeyTag *k) {
  if (k->eLen == 0 || k->eLen > 4) return nullptr;
  u32 half = modLen / 2u;
  Bn n = BnFromBytes(k->n, modLen), e = BnFromBytes(k->e, k->eLen);
  Bn d = SecretBn(), p = SecretBn(), q = SecretBn(), dp = SecretBn(), dq = SecretBn(), qi = SecretBn();
  RsaKey rsa(RSA_new());
  if (!n || !e || !d || !p || !q || !dp || !dq || !qi || !rsa) return nullptr;
  if (!BN_bin2bn(k->d, modLen, d.get()) || !BN_bin2bn(k->p, int(half), p.get()) ||
      !BN_bin2bn(k->q, int(half), q.get()) || !BN_bin2bn(k->dp, int(half), dp.get()) ||
      !BN_bin2bn(k->dq, int(half), dq.get()) || !BN_bin2bn(k->qinv, int(half), qi.get()))
    return nullptr;
  if (RSA_set0_key(rsa.get(), n.release(), e.release(), d.release()) != 1 ||
      RSA_set0_factors(rsa.get(), p.release(), q.release()) != 1 ||
      RSA_set0_crt_params(rsa.get(), dp.release(), dq.release(), qi.release()) != 1)
    return nullptr;
  return rsa;
}

// Every field the builder reads also goes into the material, so two blocks that differ in just one
// CRT value do not share an object.
SharedRsa FullKey(u16 modLen, const BlkRsaKeyTag *k) {
  // Checked before the material is collected, because eLen decides how many bytes of k->e are
  // read.
  if (k->eLen == 0 || k->eLen > 4) return nullptr;
  u32 half = modLen / 2u;
  RsaKeyMaterial material('F');
  material.AddWord(modLen);
  for (const u8 *field : {k->n, k->d}) material.Add(field, modLen);
  material.Add(k->e, k->eLen);
  for (const u8 *field : {k->p, k->q, k->dp, k->dq, k->qinv}) material.Add(field, half);
  return PreparedRsaKey(material, [&] { return BuildFullKey(modLen, k).release(); });
}
}  // namespace

// The bound on modLen keeps the reads within 512 bytes for n and d and 256 bytes for each CRT
// field.
QE_API u32 tinyRsaPrivateEncrypt3(u16 modLen, const BlkRsaKeyTag *key, const u8 *in, u8 *out) {
  if (key == nullptr || in == nullptr || out == nullptr || modLen == 0 || modLen > 512) return QE_ERR_INVALID_PARAM;
  return RunRaw(modLen, in, out, FullKey(modLen, key).get(), qecrypto::RSA_private_encrypt);
}
QE_API u32 tinyRsaPrivateDecrypt3(u16 modLen, const BlkRsaKeyTag *key, const u8 *in, u8 *out) {
  if (key == nullptr || in == nullptr || out == nullptr || modLen == 0 || modLen > 512) return QE_ERR_INVALID_PARAM;
  return RunRaw(modLen, in, out, FullKey(modLen, key).get(), qecrypto::RSA_private_decrypt);
}
