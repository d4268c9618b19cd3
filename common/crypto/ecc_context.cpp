// Per-operation curve contexts: keys, sign data, signatures, point validation and arithmetic, explicit curves.
#include <openssl/objects.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crypto/bn_util.h"
#include "common/crypto/qe_ecc.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_sm2.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

namespace qecrypto {
// Gives the algorithm id for an OpenSSL curve NID; tinyEccInitWithCurve treats 0 as having no id.
u32 EccAlgOfNid(int nid);
}

using namespace qecrypto;

// Owns bnCtx, d, pub, ownGroup and peer, which tinyEccFree releases. Operations that take a const
// point or message still change bnCtx or the cached peer, so two threads must not use one context
// at the same time.
struct tinyEcc_st {
  u32 alg;
  // Byte width of a scalar, of one coordinate and of each half of a signature: the order's bits
  // rounded up to whole bytes.
  u16 orderBytes;
  u16 orderBits;
  BN_CTX *bnCtx;
  BIGNUM *d;        // private key, when loaded
  EC_POINT *pub;    // public point, when loaded
  // Not owned through this pointer: it refers to a table group for a named curve and to ownGroup
  // for an explicit one.
  const EC_GROUP *group;
  EC_GROUP *ownGroup;  // set for an explicit curve
  EC_POINT *peer;      // the public point last verified against, decoded, with its encoding
  // Room for two 66-byte coordinates, the width a 521-bit order needs. It is meaningful only while
  // peer is set.
  u8 peerBytes[2 * 66];
  char comment[65];
};

namespace {

using Point = std::unique_ptr<EC_POINT, void (*)(EC_POINT *)>;
Point Decode(tinyEcc_st *c, const u8 *in) {
  return Point(DecodePoint(c->group, in, c->orderBytes, c->bnCtx), EC_POINT_free);
}

// The decoded form of a public point given for verification. Callers verify with the same key again and
// again, so the last one is kept (a point already checked to lie on the curve); other encodings are decoded.
const EC_POINT *PeerPoint(tinyEcc_st *c, const u8 *in, Point *holder) {
  size_t len = 2u * c->orderBytes;
  // Explicit curves may have orders of up to 256 bytes, whose points do not fit the cache. Such a
  // point belongs to holder and lives only as long as holder does.
  if (len > sizeof(c->peerBytes)) {
    *holder = Decode(c, in);
    return holder->get();
  }
  // The test on peer must come first: in a new context peerBytes is all zeros and stands for no
  // decoded point.
  if (c->peer != nullptr && std::memcmp(c->peerBytes, in, len) == 0) return c->peer;
  EC_POINT *p = DecodePoint(c->group, in, c->orderBytes, c->bnCtx);
  // The new point is decoded before the old one is freed, so a bad encoding leaves the cached
  // entry as it was. A cached pointer stays valid until another key replaces it.
  if (p == nullptr) return nullptr;
  EC_POINT_free(c->peer);
  c->peer = p;
  std::memcpy(c->peerBytes, in, len);
  return p;
}

// Does not take over group; tinyEccInitWithCurve sets ownGroup itself afterwards. calloc leaves
// the key, peer and ownGroup pointers null, which LoadKey and tinyEccFree depend on when they free
// them.
tinyEcc_st *NewContext(const EC_GROUP *group, u32 alg) {
  auto *c = static_cast<tinyEcc_st *>(std::calloc(1, sizeof(tinyEcc_st)));
  if (c == nullptr) return nullptr;
  c->bnCtx = BN_CTX_secure_new();
  if (c->bnCtx == nullptr) {
    std::free(c);
    return nullptr;
  }
  c->alg = alg;
  int bits = EC_GROUP_order_bits(group);
  c->orderBits = u16(bits < 1 ? 0 : bits);
  // A 521-bit order gives (521 + 7) / 8 = 66 bytes.
  c->orderBytes = u16((c->orderBits + 7) / 8);
  c->group = group;
  const char *desc = EC_curve_nid2nist(EC_GROUP_get_curve_name(group));
  if (desc == nullptr) desc = OBJ_nid2sn(EC_GROUP_get_curve_name(group));
  // NID 0 means the group has no curve name. OpenSSL still has a short name for that NID, so it is
  // tested here to keep the comment empty.
  std::snprintf(c->comment, sizeof(c->comment), "%s", desc != nullptr && EC_GROUP_get_curve_name(group) != 0 ? desc : "");
  return c;
}

// Replaces the context's key: d (order-length bytes) and, when asked, the public point d * G.
u32 LoadKey(tinyEcc_st *c, const u8 *d, bool computePublic) {
  Bn scalar = SecretBn();
  if (!scalar || BN_bin2bn(d, c->orderBytes, scalar.get()) == nullptr) return QE_ERR_NO_MEMORY;
  const BIGNUM *n = EC_GROUP_get0_order(c->group);
  // A private key must lie in 1 to n - 1.
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), n) >= 0) return QE_ERR_INVALID_PARAM;
  EC_POINT *pub = nullptr;
  if (computePublic) {
    pub = EC_POINT_new(c->group);
    if (pub == nullptr || EC_POINT_mul(c->group, pub, scalar.get(), nullptr, nullptr, c->bnCtx) != 1) {
      EC_POINT_free(pub);
      return QE_ERR_INVALID_DATA;
    }
  }
  // The old key is released only after every step that can fail, so a refused key leaves the
  // context as it was.
  BN_clear_free(c->d);
  EC_POINT_free(c->pub);
  c->d = scalar.release();
  // Becomes null when no public point was asked for, so that a point from the previous key never
  // stays beside the new d.
  c->pub = pub;
  return QE_OK;
}

// Sign data as an integer below 2^(order bits): it is used as is, never cut a second time.
Bn SignDataValue(const tinyEcc_st *c, const u8 *signData) { return BnFromBytes(signData, c->orderBytes); }

// Writes r and then s, each padded with leading zeros to orderBytes. VerifyWith relies on this
// fixed split to find s.
u32 WriteSignature(const tinyEcc_st *c, const BIGNUM *r, const BIGNUM *s, u8 *sig) {
  return BnToFixed(r, sig, c->orderBytes) && BnToFixed(s, sig + c->orderBytes, c->orderBytes) ? QE_OK
                                                                                                : QE_ERR_INVALID_DATA;
}

// Shared by tinyEccSign and tinyEccSignEx. The algorithm id alone decides between the SM2 and the
// ECDSA equations; the sign data has the same layout for both.
u32 SignWith(tinyEcc_st *c, const BIGNUM *d, const u8 *signData, u8 *sig) {
  Bn e = SignDataValue(c, signData), r = NewBn(), s = NewBn();
  if (!e || !r || !s) return QE_ERR_NO_MEMORY;
  bool ok = c->alg == ASYM_ALG_SM2 ? Sm2Sign(c->group, d, e.get(), r.get(), s.get(), c->bnCtx)
                                   : EcdsaSign(c->group, d, e.get(), r.get(), s.get(), c->bnCtx);
  return ok ? WriteSignature(c, r.get(), s.get(), sig) : QE_ERR_INVALID_DATA;
}

u32 VerifyWith(tinyEcc_st *c, const EC_POINT *q, const u8 *signData, const u8 *sig) {
  Bn e = SignDataValue(c, signData), r = BnFromBytes(sig, c->orderBytes), s = BnFromBytes(sig + c->orderBytes, c->orderBytes);
  if (!e || !r || !s) return QE_ERR_NO_MEMORY;
  int v = c->alg == ASYM_ALG_SM2 ? Sm2Verify(c->group, q, e.get(), r.get(), s.get(), c->bnCtx)
                                 : EcdsaVerify(c->group, q, e.get(), r.get(), s.get(), c->bnCtx);
  // Any answer other than 1 counts as a failed verification, so an internal error is never taken
  // for a match.
  return v == 1 ? QE_OK : QE_ERR_VERIFY;
}

// Writes v as exactly 2 * width uppercase digits plus a terminator, keeping leading zeros: 0xA7
// with width 2 becomes 00A7. Width 32 therefore needs room for 65 characters.
u32 HexField(const BIGNUM *v, u32 width, char *out, size_t room) {
  std::vector<u8> bytes(width);
  if (!BnToFixed(v, bytes.data(), width) || 2 * width + 1 > room) return QE_ERR_INVALID_DATA;
  static const char *digits = "0123456789ABCDEF";
  for (u32 i = 0; i < width; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * width] = '\0';
  return QE_OK;
}

}  // namespace

QE_API tinyEcc_st *tinyEccInit(u32 alg) {
  const EC_GROUP *group = EccTableGroup(alg);
  return group == nullptr ? nullptr : NewContext(group, alg);
}

QE_API tinyEcc_st *tinyEccInitWithCurve(const BlkEccCurveTag *curve) {
  // The rounding test ties the two lengths together: 256 bits go with 32 bytes and nothing else.
  // Only field type 1 passes, and it is built below as a prime-field curve.
  if (curve == nullptr || curve->orderBytes < 1 || curve->orderBytes > 256 || curve->orderBits > 8u * curve->orderBytes ||
      (curve->orderBits + 7u) / 8u != curve->orderBytes || curve->fieldType != 1)
    return nullptr;
  BnCtx ctx(BN_CTX_new());
  BIGNUM *p = nullptr, *a = nullptr, *b = nullptr, *gx = nullptr, *gy = nullptr, *n = nullptr;
  Bn h = NewBn();
  // BN_hex2bn returns the number of digits read, 0 on failure, and allocates the number itself.
  // The chain stops at the first failure, leaving the later pointers null.
  bool parsed = BN_hex2bn(&p, curve->p) > 0 && BN_hex2bn(&a, curve->a) > 0 && BN_hex2bn(&b, curve->b) > 0 &&
                BN_hex2bn(&gx, curve->gx) > 0 && BN_hex2bn(&gy, curve->gy) > 0 && BN_hex2bn(&n, curve->n) > 0;
  // Takes ownership of whatever was parsed before the first return below, so a half-parsed record
  // does not leak. The group keeps its own copies, so these may go when the function ends.
  Bn hold[] = {Bn(p), Bn(a), Bn(b), Bn(gx), Bn(gy), Bn(n)};
  if (!parsed || !ctx || !h || BN_set_word(h.get(), curve->cofactor) != 1) return nullptr;
  EC_GROUP *group = EC_GROUP_new_curve_GFp(p, a, b, ctx.get());
  if (group == nullptr) return nullptr;
  EC_POINT *g = EC_POINT_new(group);
  // Setting the coordinates fails when the generator does not lie on the curve.
  bool ok = g != nullptr && EC_POINT_set_affine_coordinates(group, g, gx, gy, ctx.get()) == 1 &&
            EC_GROUP_set_generator(group, g, n, h.get()) == 1;
  EC_POINT_free(g);
  if (!ok) {
    EC_GROUP_free(group);
    return nullptr;
  }
  // Looks for a built-in curve with the same parameters. If EccAlgOfNid knows it, the context gets
  // that curve's id, so SM2 parameters given in explicit form still select the SM2 equations in
  // SignWith and VerifyWith.
  int nid = EC_GROUP_check_named_curve(group, 0, ctx.get());
  u32 alg = nid > 0 ? EccAlgOfNid(nid) : 0;
  // Must happen before NewContext, which takes the comment text from the group's curve name.
  if (nid > 0) EC_GROUP_set_curve_name(group, nid);
  tinyEcc_st *c = NewContext(group, alg != 0 ? alg : ECC_CURVE_EXPLICIT);
  if (c == nullptr) {
    EC_GROUP_free(group);
    return nullptr;
  }
  // From here tinyEccFree releases the group; until now each failure path had to do so itself.
  c->ownGroup = group;
  // A recognised curve keeps its standard name; only an unknown one takes the caller's text. The
  // precision limits reading to 64 characters, leaving space for the terminator.
  if (nid <= 0) std::snprintf(c->comment, sizeof(c->comment), "%.64s", curve->comment);
  return c;
}

QE_API void tinyEccFree(tinyEcc_st **ctx) {
  if (ctx == nullptr || *ctx == nullptr) return;
  tinyEcc_st *c = *ctx;
  BN_clear_free(c->d);
  EC_POINT_free(c->pub);
  EC_POINT_free(c->peer);
  BN_CTX_free(c->bnCtx);
  // Null for named curves, so the shared table group is left alone.
  EC_GROUP_free(c->ownGroup);
  // Clears the bytes stored in the structure itself before its memory is returned. The key number
  // is wiped separately by BN_clear_free above.
  WipeObject(*c);
  std::free(c);
  *ctx = nullptr;
}

QE_API u32 tinyEccGetModLen(const tinyEcc_st *ctx) { return ctx == nullptr ? 0 : ctx->orderBytes; }
QE_API u32 tinyEccGetModBitLen(const tinyEcc_st *ctx) { return ctx == nullptr ? 0 : ctx->orderBits; }

// Draws a scalar, writes it to d and loads it back through LoadKey, so after success the context
// holds the new pair and is ready to sign or verify.
QE_API u32 tinyEccGenKey(tinyEcc_st *ctx, u8 *d, u8 *point) {
  if (ctx == nullptr || d == nullptr || point == nullptr) return QE_ERR_INVALID_PARAM;
  Bn k = SecretBn();
  if (!k || !DrawScalar(EC_GROUP_get0_order(ctx->group), k.get()) || !BnToFixed(k.get(), d, ctx->orderBytes))
    return QE_ERR_INVALID_DATA;
  u32 rc = LoadKey(ctx, d, true);
  if (rc == QE_OK && !EncodePoint(ctx->group, ctx->pub, point, ctx->orderBytes, ctx->bnCtx)) rc = QE_ERR_INVALID_DATA;
  // d was already written by then, so it is wiped to keep a failed call from handing out a private
  // key.
  if (rc != QE_OK) Wipe(d, ctx->orderBytes);
  return rc;
}

QE_API u32 tinyEccSetKey(tinyEcc_st *ctx, const u8 *d, u8 computePublic) {
  if (ctx == nullptr || d == nullptr) return QE_ERR_INVALID_PARAM;
  u32 rc = LoadKey(ctx, d, computePublic != 0);
  // Only a failure to compute the public point keeps its own code. The remaining failures of
  // LoadKey, a lack of memory included, come out as a bad parameter.
  return rc == QE_ERR_INVALID_DATA ? QE_ERR_INVALID_DATA : rc == QE_OK ? QE_OK : QE_ERR_INVALID_PARAM;
}

QE_API u32 tinyEccCalcPubKey(tinyEcc_st *ctx, const u8 *d, u8 *point) {
  if (ctx == nullptr || d == nullptr || point == nullptr) return QE_ERR_INVALID_PARAM;
  // The context keeps d and its public point afterwards, replacing an earlier key.
  u32 rc = LoadKey(ctx, d, true);
  if (rc != QE_OK) return QE_ERR_INVALID_DATA;
  return EncodePoint(ctx->group, ctx->pub, point, ctx->orderBytes, ctx->bnCtx) ? QE_OK : QE_ERR_INVALID_DATA;
}

QE_API u32 tinyEccGenSignData(tinyEcc_st *ctx, const u8 *point, u8 withZa, u32 hashAlg, const u8 *msg, u32 len,
                              u8 *out) {
  if (ctx == nullptr || msg == nullptr || len == 0 || out == nullptr) return QE_ERR_INVALID_PARAM;
  // For SM2 with SM3 the signer's public key goes into the hash. A point passed in wins over the
  // one in the context. In the other combinations point and withZa have no effect.
  if (ctx->alg == ASYM_ALG_SM2 && hashAlg == HASH_ALG_SM3) {
    u8 xy[64];
    if (point != nullptr) std::memcpy(xy, point, 64);
    else if (ctx->pub == nullptr || !EncodePoint(ctx->group, ctx->pub, xy, 32, ctx->bnCtx)) return QE_ERR_INVALID_PARAM;
    return tinySM3HashWithZa(xy, withZa, msg, len, out);
  }
  u32 block, mid, digestLen;
  u32 rc = QeHashGetParam(hashAlg, &block, &mid, &digestLen);
  if (rc != QE_OK) return rc;
  u8 digest[kHashMaxDigest];
  if (QeHashData(hashAlg, msg, len, digest) != digestLen || digestLen == 0) return QE_ERR_INVALID_PARAM;
  // bits2int: the leftmost order-bits bits of the digest.
  Bn e = BnFromBytes(digest, digestLen);
  if (!e) return QE_ERR_NO_MEMORY;
  // SHA-512 with a 256-bit order shifts right by 512 - 256 = 256 bits. With a 521-bit order the
  // digest is shorter than the order, so it is kept whole.
  if (digestLen * 8 > ctx->orderBits && BN_rshift(e.get(), e.get(), int(digestLen * 8 - ctx->orderBits)) != 1)
    return QE_ERR_NO_MEMORY;
  // Leading zeros fill the value up to orderBytes, the width SignDataValue reads.
  return BnToFixed(e.get(), out, ctx->orderBytes) ? QE_OK : QE_ERR_NO_MEMORY;
}

QE_API u32 tinyEccSign(tinyEcc_st *ctx, const u8 *signData, u8 *sig) {
  if (ctx == nullptr || signData == nullptr || sig == nullptr) return QE_ERR_INVALID_PARAM;
  if (ctx->d == nullptr) return QE_ERR_INVALID_PARAM;
  return SignWith(ctx, ctx->d, signData, sig);
}

// Signs once without a lasting context. The temporary one is freed on success and failure alike,
// which also clears the key it loaded.
QE_API u32 tinyEccSignEx(u32 alg, const u8 *d, const u8 *signData, u8 *sig) {
  if (d == nullptr || signData == nullptr || sig == nullptr) return QE_ERR_INVALID_PARAM;
  tinyEcc_st *c = tinyEccInit(alg);
  if (c == nullptr) return QE_ERR_INVALID_PARAM;
  u32 rc = LoadKey(c, d, false);
  if (rc == QE_OK) rc = SignWith(c, c->d, signData, sig);
  tinyEccFree(&c);
  return rc;
}

QE_API u32 tinyEccSignMsg(tinyEcc_st *ctx, u32 hashAlg, const u8 *msg, u32 len, u8 *sig) {
  if (ctx == nullptr || sig == nullptr) return QE_ERR_INVALID_PARAM;
  u8 data[66];
  // No point is passed, so SM2 with SM3 needs a key that was loaded together with its public
  // point.
  u32 rc = tinyEccGenSignData(ctx, nullptr, 1, hashAlg, msg, len, data);
  return rc == QE_OK ? tinyEccSign(ctx, data, sig) : rc;
}

QE_API u32 tinyEccVerify(tinyEcc_st *ctx, const u8 *signData, const u8 *sig) {
  // Verifies against the context's own public point, so a key loaded without one is refused.
  if (ctx == nullptr || signData == nullptr || sig == nullptr || ctx->pub == nullptr) return QE_ERR_INVALID_PARAM;
  return VerifyWith(ctx, ctx->pub, signData, sig);
}

QE_API u32 tinyEccVerifyEx(tinyEcc_st *ctx, const u8 *point, const u8 *signData, const u8 *sig) {
  if (ctx == nullptr || point == nullptr || signData == nullptr || sig == nullptr) return QE_ERR_INVALID_PARAM;
  // Stays empty when the point comes from the cache, and must outlive the VerifyWith call when it
  // does not.
  Point holder(nullptr, EC_POINT_free);
  const EC_POINT *q = PeerPoint(ctx, point, &holder);
  if (q == nullptr) return QE_ERR_INVALID_PARAM;
  return VerifyWith(ctx, q, signData, sig);
}

QE_API u32 tinyEccPointCheck(tinyEcc_st *ctx, const u8 *point, u32 len) {
  if (ctx == nullptr || point == nullptr) return QE_ERR_INVALID_PARAM;
  if (len != 2u * ctx->orderBytes) return QE_ERR_INVALID_DATA;
  Point p = Decode(ctx, point);
  Point check(EC_POINT_new(ctx->group), EC_POINT_free);
  Bn x = NewBn(), y = NewBn();
  // Tested before p, so that running out of memory here is not reported as an invalid point.
  if (!check || !x || !y) return QE_ERR_NO_MEMORY;
  if (!p) return QE_ERR_INVALID_DATA;
  // Multiplying by the order must give infinity. On a curve whose cofactor is not 1, this rejects
  // points that satisfy the equation but lie outside the generator's group.
  const BIGNUM *n = EC_GROUP_get0_order(ctx->group);
  if (EC_POINT_get_affine_coordinates(ctx->group, p.get(), x.get(), y.get(), ctx->bnCtx) != 1 ||
      BN_cmp(x.get(), n) >= 0 || BN_cmp(y.get(), n) >= 0 ||
      EC_POINT_mul(ctx->group, check.get(), nullptr, p.get(), n, ctx->bnCtx) != 1 ||
      !EC_POINT_is_at_infinity(ctx->group, check.get()))
    return QE_ERR_INVALID_DATA;
  return QE_OK;
}

QE_API u32 tinyEccPointMul(tinyEcc_st *ctx, const u8 *scalar, const u8 *point, u8 *out) {
  if (ctx == nullptr) return QE_ERR_INVALID_PARAM;
  if (scalar == nullptr || point == nullptr || out == nullptr) return QE_ERR_INVALID_PARAM;
  Point p = Decode(ctx, point);
  Point r(EC_POINT_new(ctx->group), EC_POINT_free);
  Bn k = SecretBn();
  if (!r || !k) return QE_ERR_NO_MEMORY;
  // The null in the generator's place makes the result k * P alone. The scalar is read at the full
  // orderBytes width and is not checked against the order.
  if (!p || BN_bin2bn(scalar, ctx->orderBytes, k.get()) == nullptr ||
      EC_POINT_mul(ctx->group, r.get(), nullptr, p.get(), k.get(), ctx->bnCtx) != 1 ||
      !EncodePoint(ctx->group, r.get(), out, ctx->orderBytes, ctx->bnCtx))
    return QE_ERR_INVALID_DATA;
  return QE_OK;
}

QE_API u32 tinyEccPointAdd(tinyEcc_st *ctx, const u8 *p1, const u8 *p2, u8 *out) {
  if (ctx == nullptr || p1 == nullptr || p2 == nullptr || out == nullptr) return QE_ERR_INVALID_PARAM;
  Point a = Decode(ctx, p1), b = Decode(ctx, p2);
  Point r(EC_POINT_new(ctx->group), EC_POINT_free);
  if (!r) return QE_ERR_NO_MEMORY;
  // EC_POINT_add also handles equal inputs, so passing the same point twice doubles it.
  if (!a || !b || EC_POINT_add(ctx->group, r.get(), a.get(), b.get(), ctx->bnCtx) != 1 ||
      !EncodePoint(ctx->group, r.get(), out, ctx->orderBytes, ctx->bnCtx))
    return QE_ERR_INVALID_DATA;
  return QE_OK;
}

QE_API u32 tinyEccGetCurve(tinyEcc_st *ctx, u32 *alg, BlkEccCurveTag *out) {
  if (ctx == nullptr || alg == nullptr || out == nullptr) return QE_ERR_INVALID_PARAM;
  Bn p = NewBn(), a = NewBn(), b = NewBn(), gx = NewBn(), gy = NewBn(), h = NewBn();
  if (!p || !a || !b || !gx || !gy || !h) return QE_ERR_NO_MEMORY;
  if (EC_GROUP_get_curve(ctx->group, p.get(), a.get(), b.get(), ctx->bnCtx) != 1 ||
      EC_POINT_get_affine_coordinates(ctx->group, EC_GROUP_get0_generator(ctx->group), gx.get(), gy.get(),
                                      ctx->bnCtx) != 1 ||
      EC_GROUP_get_cofactor(ctx->group, h.get(), ctx->bnCtx) != 1)
    return QE_ERR_INVALID_DATA;
  // Whatever is not set below stays zero, the record's own alg included; the id goes out through
  // the separate argument. QeEccInitWithCurve accepts only records whose alg is 0.
  std::memset(out, 0, sizeof(*out));
  out->orderBits = ctx->orderBits;
  out->orderBytes = ctx->orderBytes;
  out->fieldType = 1;
  // The order's width is used for the field values too, so HexField refuses a curve whose values
  // need more bytes than its order.
  u32 w = ctx->orderBytes;
  u32 rc = HexField(p.get(), w, out->p, sizeof(out->p));
  if (rc == QE_OK) rc = HexField(a.get(), w, out->a, sizeof(out->a));
  if (rc == QE_OK) rc = HexField(b.get(), w, out->b, sizeof(out->b));
  if (rc == QE_OK) rc = HexField(gx.get(), w, out->gx, sizeof(out->gx));
  if (rc == QE_OK) rc = HexField(gy.get(), w, out->gy, sizeof(out->gy));
  if (rc == QE_OK) rc = HexField(EC_GROUP_get0_order(ctx->group), w, out->n, sizeof(out->n));
  // Some fields may already be filled at this point, so out is usable only after QE_OK.
  if (rc != QE_OK) return rc;
  out->cofactor = u8(BN_get_word(h.get()));
  std::memcpy(out->comment, ctx->comment, sizeof(out->comment));
  *alg = ctx->alg;
  return QE_OK;
}

QE_API void tinyEccPointSplit(const u8 *point, u32 n, u8 *x, u8 *y) {
  // x and y must not overlap point, since memcpy does not allow it.
  std::memcpy(x, point, n);
  std::memcpy(y, point + n, n);
}

QE_API void tinyEccPointMerge(u8 *point, u32 n, const u8 *x, const u8 *y) {
  // x may already sit inside point. y must not lie in the first n bytes, because they are
  // overwritten before y is copied.
  std::memmove(point, x, n);
  std::memmove(point + n, y, n);
}

// Returns a key object that has the curve but no private or public key yet; the caller frees it
// with EC_KEY_free. The table group is not handed over, as EC_KEY_set_group makes its own copy.
QE_API EC_KEY *tinySM2_New_Key(void) {
  const EC_GROUP *group = EccTableGroup(ASYM_ALG_SM2);
  if (group == nullptr) return nullptr;
  EC_KEY *key = EC_KEY_new();
  if (key != nullptr && EC_KEY_set_group(key, group) != 1) {
    EC_KEY_free(key);
    key = nullptr;
  }
  return key;
}
