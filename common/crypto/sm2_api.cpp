// The exported SM2 functions on the recommended curve: keys, Za, signatures, one-shot and multi-part
// encryption, decryption in both orders and the key derivation.
#include <cstring>
#include <vector>

#include "common/crypto/bn_util.h"
#include "common/crypto/qe_ecc.h"
#include "common/crypto/qe_sm2.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

using namespace qecrypto;

namespace {

// Sizes in bytes. C1 is 64 because the point is stored as X || Y with no format byte. kOverhead is
// C1 plus C3, and it is also the offset of C2 in the C1 || C3 || C2 order.
constexpr u32 kC1 = 64, kC3 = 32, kOverhead = 96;

// Pairs the SM2 group with a scratch BN_CTX that lives as long as this object. The group is
// borrowed from the table and is not freed here. Call ok() before using either member, since both
// can come back null.
struct Sm2Ctx {
  const EC_GROUP *group = EccTableGroup(ASYM_ALG_SM2);
  BnCtx ctx{BN_CTX_secure_new()};
  bool ok() const { return group != nullptr && ctx; }
};

using Point = std::unique_ptr<EC_POINT, void (*)(EC_POINT *)>;

u32 ZaOf(const char *userId, const u8 *point, u8 *za) {
  Sm2Ctx s;
  if (!s.ok()) return QE_ERR_INVALID_PARAM;
  Point p(DecodePoint(s.group, point, 32, s.ctx.get()), EC_POINT_free);
  if (!p) return QE_ERR_INVALID_DATA;
  // A null user id is handed on as length 0, so strlen never sees it.
  size_t idLen = userId == nullptr ? 0 : std::strlen(userId);
  return Sm2Za(s.group, reinterpret_cast<const u8 *>(userId), idLen, p.get(), za, s.ctx.get()) ? QE_OK
                                                                                                : QE_ERR_INVALID_DATA;
}

// C1 || C2 || C3 -> C1 || C3 || C2.
std::vector<u8> ToC1C3C2(const u8 *in, u32 len) {
  // Needs len >= 96, or len - kC3 and len - kOverhead would wrap. With len = 100, C3 moves from
  // 68..99 to 64..95 and the four C2 bytes move from 64..67 to 96..99.
  std::vector<u8> out(len);
  std::memcpy(out.data(), in, kC1);
  std::memcpy(out.data() + kC1, in + len - kC3, kC3);
  std::memcpy(out.data() + kOverhead, in + kC1, len - kOverhead);
  return out;
}

// Takes C1 || C3 || C2 only; callers holding the other order go through ToC1C3C2 first. It checks
// no arguments itself, so CheckDecryptArgs has to run before it. d is 32 bytes, big-endian.
u32 DecryptOrdered(const u8 *d, const u8 *in, u32 inLen, u8 *out) {
  Sm2Ctx s;
  Bn key = SecretBn();
  if (!s.ok() || !key) return QE_ERR_NO_MEMORY;
  if (BN_bin2bn(d, 32, key.get()) == nullptr) return QE_ERR_NO_MEMORY;
  return Sm2Decrypt(s.group, key.get(), in, inLen, out, s.ctx.get());
}

// Returns true when the caller must stop and return *rc. That covers errors and also the
// successful size query, so true does not mean failure.
bool CheckDecryptArgs(const u8 *d, const u8 *in, u32 inLen, u8 *out, u32 *outLen, u32 *rc) {
  if (d == nullptr || in == nullptr || outLen == nullptr || inLen < kOverhead) {
    *rc = QE_ERR_INVALID_PARAM;
    return true;
  }
  u32 needed = inLen - kOverhead;
  // A null out asks for the size and gets QE_OK; a short buffer gets an error. Both report inLen -
  // 96, so a 100-byte input needs 4 bytes.
  if (out == nullptr || *outLen < needed) {
    *rc = out == nullptr ? QE_OK : QE_ERR_BUFFER_TOO_SMALL;
    *outLen = needed;
    return true;
  }
  return false;
}

}  // namespace

QE_API u32 tinySM2CalcZa(const char *userId, const u8 *point, u8 *za) {
  if (point == nullptr || za == nullptr) return QE_ERR_INVALID_PARAM;
  return ZaOf(userId, point, za);
}

QE_API u32 QeSm2GetZa(const char *userId, const u8 *x, const u8 *y, u8 *za) {
  if (x == nullptr || y == nullptr || za == nullptr) return QE_ERR_INVALID_PARAM;
  u8 point[64];
  // ZaOf takes one 64-byte X || Y buffer, so the two halves are joined first.
  tinyEccPointMerge(point, 32, x, y);
  return ZaOf(userId, point, za);
}

QE_API u32 tinySM3HashWithZa(const u8 *point, u8 withZa, const u8 *msg, u32 len, u8 *digest) {
  if (digest == nullptr || (msg == nullptr && len != 0)) return QE_ERR_INVALID_PARAM;
  SM3state_st c;
  SM3_Init(&c);
  // With the flag set the digest is SM3(Za || msg), where Za is made with no user id; otherwise it
  // is plain SM3(msg) and point is not looked at.
  if (withZa) {
    if (point == nullptr) return QE_ERR_INVALID_PARAM;
    u8 za[32];
    u32 rc = ZaOf(nullptr, point, za);
    if (rc != QE_OK) return rc;
    SM3_Update(&c, za, 32);
  }
  // A null msg gets here only with len 0, and SM3_Update returns before touching the pointer in
  // that case.
  SM3_Update(&c, msg, len);
  SM3_Final(&c, digest);
  return QE_OK;
}

namespace {
// Runs a key step on a fresh SM2 context and splits the resulting point into X and Y.
template <typename Step>
u32 WithSm2Point(u8 *x, u8 *y, Step step) {
  // Init and free are kept in one place: step only returns a code, so the context is released
  // whether it succeeds or fails. X and Y are written on success only.
  tinyEcc_st *c = tinyEccInit(ASYM_ALG_SM2);
  if (c == nullptr) return QE_ERR_NO_MEMORY;
  u8 point[64];
  u32 rc = step(c, point);
  if (rc == QE_OK) tinyEccPointSplit(point, 32, x, y);
  tinyEccFree(&c);
  return rc;
}
}  // namespace

QE_API u32 QeSm2GenKey(u8 *d, u8 *x, u8 *y) {
  if (d == nullptr || x == nullptr || y == nullptr) return QE_ERR_INVALID_PARAM;
  // The private key goes straight to the caller's d, while the public point passes through the
  // helper's local buffer to be split.
  return WithSm2Point(x, y, [&](tinyEcc_st *c, u8 *point) { return tinyEccGenKey(c, d, point); });
}

QE_API u32 QeSm2ExportPubKey(const u8 *d, u8 *x, u8 *y) {
  if (d == nullptr || x == nullptr || y == nullptr) return QE_ERR_INVALID_PARAM;
  return WithSm2Point(x, y, [&](tinyEcc_st *c, u8 *point) { return tinyEccCalcPubKey(c, d, point); });
}

// Signs the digest exactly as given. No Za is mixed in here, so a caller that needs it computes
// the digest with tinySM3HashWithZa beforehand.
QE_API u32 QeSm2Sign(const u8 *d, const u8 *digest, u8 *r, u8 *s) {
  if (d == nullptr || digest == nullptr || r == nullptr || s == nullptr) return QE_ERR_INVALID_PARAM;
  u8 sig[64];
  u32 rc = tinyEccSignEx(ASYM_ALG_SM2, d, digest, sig);
  if (rc == QE_OK) tinyEccPointSplit(sig, 32, r, s);
  return rc;
}

// Signs a whole message instead of a digest. sig must have room for 64 bytes; sigLen is only an
// output and is set on success.
QE_API u32 QeSm2SignMsg(const u8 *d, const u8 *msg, u32 len, u8 *sig, u32 *sigLen) {
  if (d == nullptr || msg == nullptr || len == 0 || sig == nullptr || sigLen == nullptr) return QE_ERR_INVALID_PARAM;
  tinyEcc_st *c = tinyEccInit(ASYM_ALG_SM2);
  if (c == nullptr) return QE_ERR_NO_MEMORY;
  // The key has to be in the context before tinyEccSignMsg runs. A failure here skips the signing
  // but still reaches the free below.
  u32 rc = tinyEccSetKey(c, d, 1);
  if (rc == QE_OK) rc = tinyEccSignMsg(c, 0x80000006, msg, len, sig);
  if (rc == QE_OK) *sigLen = 64;
  tinyEccFree(&c);
  return rc;
}

QE_API u32 QeSm2Verify(const u8 *x, const u8 *y, const u8 *digest, const u8 *r, const u8 *s) {
  if (x == nullptr || y == nullptr || digest == nullptr || r == nullptr || s == nullptr) return QE_ERR_INVALID_PARAM;
  tinyEcc_st *c = tinyEccInit(ASYM_ALG_SM2);
  if (c == nullptr) return QE_ERR_NO_MEMORY;
  u8 point[64], sig[64];
  tinyEccPointMerge(point, 32, x, y);
  tinyEccPointMerge(sig, 32, r, s);
  // The result is kept in rc so the context can be freed first; the verification code is then
  // returned unchanged.
  u32 rc = tinyEccVerifyEx(c, point, digest, sig);
  tinyEccFree(&c);
  return rc;
}

QE_API u32 tinySM2Encrypt(const u8 *point, const u8 *in, u32 len, u8 *out, u32 *outLen) {
  if (point == nullptr || (in == nullptr && len != 0) || out == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (*outLen < len + kOverhead) return QE_ERR_BUFFER_TOO_SMALL;
  // Clears the full capacity given in *outLen, not just the bytes needed, and does so before the
  // input is read. So in must not overlap out, and *outLen must not exceed the real buffer.
  std::memset(out, 0, *outLen);
  Sm2Ctx s;
  if (!s.ok()) return QE_ERR_NO_MEMORY;
  Point p(DecodePoint(s.group, point, 32, s.ctx.get()), EC_POINT_free);
  if (!p) return QE_ERR_INVALID_DATA;
  u32 rc = Sm2Encrypt(s.group, p.get(), in, len, out, s.ctx.get());
  if (rc == QE_OK) *outLen = len + kOverhead;
  return rc;
}

// Accepts C1 || C3 || C2 only and makes a single attempt, unlike QeSm2Dec. *outLen becomes the
// plaintext length only on success.
QE_API u32 tinySM2Decrypt(const u8 *d, const u8 *in, u32 len, u8 *out, u32 *outLen) {
  u32 rc;
  if (CheckDecryptArgs(d, in, len, out, outLen, &rc)) return rc;
  rc = DecryptOrdered(d, in, len, out);
  if (rc == QE_OK) *outLen = len - kOverhead;
  return rc;
}

// Mode 1 yields C1 || C2 || C3 and mode 2 yields C1 || C3 || C2. Encryption always produces the
// mode 2 order, and mode 1 rearranges it in place afterwards.
QE_API u32 QeSm2EncWithMode(const u8 *x, const u8 *y, const u8 *in, u32 inLen, u8 *out, u32 *outLen, u32 mode) {
  // The inLen limit keeps inLen + 96 within 32 bits; the largest length accepted is 0xFFFFFF9F.
  if ((mode != 1 && mode != 2) || x == nullptr || y == nullptr || in == nullptr || inLen == 0 || outLen == nullptr ||
      inLen > 0xFFFFFFFFu - kOverhead)
    return QE_ERR_INVALID_PARAM;
  u32 needed = inLen + kOverhead;
  if (out == nullptr || *outLen < needed) {
    u32 rc = out == nullptr ? QE_OK : QE_ERR_BUFFER_TOO_SMALL;
    *outLen = needed;
    return rc;
  }
  u8 point[64];
  tinyEccPointMerge(point, 32, x, y);
  // Passing the exact size instead of the caller's capacity limits the clearing in tinySM2Encrypt
  // to the bytes that will be used.
  u32 n = needed;
  u32 rc = tinySM2Encrypt(point, in, inLen, out, &n);
  if (rc != QE_OK) return rc;
  if (n != needed) return QE_ERR_INVALID_DATA;
  if (mode == 1) {
    u8 c3[32];
    // C3 must be saved first because C2 slides down over it. With inLen = 40, C2 moves from
    // 96..135 to 64..103 and C3 lands at 104..135.
    std::memcpy(c3, out + kC1, kC3);
    // The two ranges are 32 bytes apart and overlap once inLen exceeds 32, hence memmove.
    std::memmove(out + kC1, out + kOverhead, inLen);
    std::memcpy(out + kC1 + inLen, c3, kC3);
  }
  *outLen = needed;
  return QE_OK;
}

QE_API u32 QeSm2Enc(const u8 *x, const u8 *y, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return QeSm2EncWithMode(x, y, in, inLen, out, outLen, 2);
}

QE_API u32 QeSm2Dec(const u8 *d, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  u32 rc;
  if (CheckDecryptArgs(d, in, inLen, out, outLen, &rc)) return rc;
  rc = DecryptOrdered(d, in, inLen, out);
  // Any failure of the first attempt leads here, and the second attempt's code is the one
  // returned. The input is read again, so out must not overlap in.
  if (rc != QE_OK) {
    // Second attempt: the input read as C1 || C2 || C3.
    std::vector<u8> reordered = ToC1C3C2(in, inLen);
    rc = DecryptOrdered(d, reordered.data(), inLen, out);
    Wipe(reordered.data(), reordered.size());
  }
  if (rc == QE_OK) *outLen = inLen - kOverhead;
  return rc;
}

QE_API u32 QeSm2DecWithMode(const u8 *d, const u8 *in, u32 inLen, u8 *out, u32 *outLen, u32 mode) {
  if (mode != 1 && mode != 2) return QE_ERR_INVALID_PARAM;
  u32 rc;
  if (CheckDecryptArgs(d, in, inLen, out, outLen, &rc)) return rc;
  // The caller names the order, so there is one attempt and no fallback. Mode 2 input already has
  // the order DecryptOrdered expects and needs no copy.
  if (mode == 1) {
    std::vector<u8> reordered = ToC1C3C2(in, inLen);
    rc = DecryptOrdered(d, reordered.data(), inLen, out);
  } else {
    rc = DecryptOrdered(d, in, inLen, out);
  }
  if (rc == QE_OK) *outLen = inLen - kOverhead;
  return rc;
}

// counter is passed by pointer so that a later call can carry on with the key stream, which is how
// QeSm2EncEx uses the same derivation.
QE_API u32 tinySM3_KDF(const u8 *z, u32 zLen, u32 *counter, u32 outLen, u8 *out) {
  if (z == nullptr || (out == nullptr && outLen != 0)) return QE_ERR_INVALID_PARAM;
  return Sm2Kdf(z, zLen, counter, outLen, out) ? QE_OK : QE_ERR_INVALID_PARAM;
}

// One part of a multi-part encryption: C1 with the first part, C2 pieces, C3 with the final part. Non-final
// parts are whole multiples of 64 bytes, so the key stream continues exactly as in one-shot encryption.
QE_API u32 QeSm2EncEx(const u8 *x, const u8 *y, u32 final, BlkSm2EncStateTag *state, const u8 *in, u32 inLen, u8 *out,
                      u32 *outLen) {
  // state->started must be 0 before the first part. The joined output is C1 || C2 || C3, so it is
  // decrypted with QeSm2DecWithMode in mode 1 or with QeSm2Dec.
  if (state == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  bool started = state->started != 0;
  u64 needed;
  if (final) {
    if (in == nullptr && inLen != 0) return QE_ERR_INVALID_PARAM;
    // Summed in 64 bits so a large inLen cannot wrap. A first part of 128 bytes needs 192 and a
    // final part of 10 needs 42, together 234, which is 138 + 96.
    needed = u64(inLen) + kC3 + (started ? 0 : kC1);
  } else {
    if (in == nullptr || inLen % 64 != 0) return QE_ERR_INVALID_PARAM;
    needed = u64(inLen) + (started ? 0 : kC1);
  }
  if (needed > 0xFFFFFFFFu) return QE_ERR_INVALID_PARAM;
  // The public key is read for the first part only; later calls may pass null for x and y.
  if (!started && (x == nullptr || y == nullptr)) return QE_ERR_INVALID_PARAM;
  // Size queries and short buffers return before the state is touched, so the same part can be
  // sent again.
  if (out == nullptr || *outLen < needed) {
    u32 rc = out == nullptr ? QE_OK : QE_ERR_BUFFER_TOO_SMALL;
    *outLen = u32(needed);
    return rc;
  }
  u32 written = 0;
  if (!started) {
    Sm2Ctx s;
    if (!s.ok()) return QE_ERR_NO_MEMORY;
    u8 point[64];
    tinyEccPointMerge(point, 32, x, y);
    Point p(DecodePoint(s.group, point, 32, s.ctx.get()), EC_POINT_free);
    if (!p) return QE_ERR_INVALID_DATA;
    u8 x2y2[64];
    u32 rc = Sm2EncryptPoints(s.group, p.get(), out, x2y2, s.ctx.get());
    if (rc != QE_OK) return rc;
    std::memcpy(state->x2, x2y2, 32);
    std::memcpy(state->y2, x2y2 + 32, 32);
    Wipe(x2y2, sizeof(x2y2));
    state->counter = 0;
    SM3_Init(&state->hash);
    // C3 is SM3(x2 || message || y2). x2 goes in now, each part adds its plaintext, and y2 follows
    // with the final part.
    SM3_Update(&state->hash, state->x2, 32);
    // Set only after the point work has succeeded, so a first part that failed earlier leaves the
    // state unstarted.
    state->started = 1;
    written = kC1;
  }
  if (inLen != 0) {
    u8 z[64];
    std::memcpy(z, state->x2, 32);
    std::memcpy(z + 32, state->y2, 32);
    SecretBytes t(inLen);
    // The counter lives in the state, so this part's key stream starts where the previous part's
    // ended.
    bool ok = Sm2Kdf(z, 64, &state->counter, inLen, t.data());
    Wipe(z, sizeof(z));
    // An all-zero key stream would send the part in the clear.
    u8 any = 0;
    for (u32 i = 0; ok && i < inLen; ++i) any |= t[i];
    if (!ok || any == 0) return QE_ERR_RELEASE;
    // The plaintext is hashed before the XOR writes any output. Parts after the first, where
    // written is 0, can therefore be encrypted in place.
    SM3_Update(&state->hash, in, inLen);
    for (u32 i = 0; i < inLen; ++i) out[written + i] = u8(in[i] ^ t[i]);
    written += inLen;
  }
  if (final) {
    SM3_Update(&state->hash, state->y2, 32);
    SM3_Final(&state->hash, out + written);
    written += kC3;
    // The state holds x2 and y2, from which the whole key stream can be derived, so it is wiped
    // once C3 is out.
    WipeObject(*state);
  }
  *outLen = written;
  return QE_OK;
}
