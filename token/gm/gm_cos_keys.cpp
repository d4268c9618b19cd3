// Key commands of the GM card: key pair generation and import, signatures, public keys, session keys and
// SM2 key agreement. Every length the card states is checked against the answer and the output's room.
#include <algorithm>
#include <cstring>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_send.h"

using namespace qe::gm;

namespace {

// Builds the card's key commands and unpacks their answers. A command checks its arguments, starts
// its data with the app and cnt numbers from Ids where a stored key is involved, appends fields in
// a fixed order, sends them and measures the answer before reading it. Key agreement can span
// calls: the number GMCosECCGenAgreeData returns is the one GMCosECCGenKey takes, while
// GMCosECCGenAgreeDataAndKey delivers a key number at once. The envelope helpers in qe::gm are
// shared with the vendor import command.
constexpr u32 kSm2Bytes = 32;

ApduBuilder Ids(u16 app, u16 cnt) {
  ApduBuilder d{};
  d.Be16(app).Be16(cnt);
  return d;
}

bool IsSm2(const BlkAsymKeyTag *key) { return key != nullptr && key->length == kSm2Bytes; }
// Key length is counted in bytes: 128, 256 and 512 stand for 1024, 2048 and 4096 bits. A null key
// fails the test too, so callers may dereference the key after it.
bool IsRsa(const BlkAsymKeyTag *key) {
  return key != nullptr && (key->length == 128 || key->length == 256 || key->length == 512);
}

// The public exponent right-aligned in 4 bytes; false for one that needs more.
bool Exponent4(const BlkAsymKeyTag &key, u8 out[4]) {
  const u32 eLen = std::min<u32>(key.body.rsa.eLen, sizeof key.body.rsa.e);
  u32 first = 0;
  while (first < eLen && key.body.rsa.e[first] == 0) ++first;
  if (eLen - first > 4) return false;
  std::memset(out, 0, 4);
  // Leading zeros were skipped before the size was judged. The bytes 01 00 01 with eLen 3 leave
  // first at 0 and land at out + 1, giving 00 01 00 01; an all-zero exponent gives four zero
  // bytes.
  std::memcpy(out + 4 - (eLen - first), key.body.rsa.e + first, eLen - first);
  return true;
}

// u32 bits, X, Y of an SM2 key.
void PutSm2Point(ApduBuilder &d, const BlkAsymKeyTag &key) {
  // Expects a key that passed IsSm2, so the length word is 32 * 8 = 256 and matches the 32-byte
  // coordinates behind it.
  d.Be32(key.length * 8).Bytes(key.body.sm2.x, kSm2Bytes).Bytes(key.body.sm2.y, kSm2Bytes);
}

// The signature answer: u32 n, then r and s of n / unit bytes each; returned as r || s.
u32 SignatureOut(const CardAnswer &answer, u32 unit, u8 *sig, u32 *slen) {
  if (answer.len < 4) return GMCOS_ERR_ANSWER;
  // GMCosECCSign passes unit 8 because the card counts bits: 256 / 8 = 32, so the answer needs 4 +
  // 64 bytes and 64 go to the caller.
  const u32 bytes = Be32At(answer.data) / unit;
  if (bytes == 0 || bytes > 64 || answer.len < 4 + 2 * bytes) return GMCOS_ERR_ANSWER;
  // The card has already signed when sig and *slen are tested, so a null sig is an error here and
  // not a size query. When the room is short, *slen keeps its value.
  if (slen == nullptr || sig == nullptr) return GMCOS_ERR_ARGUMENT;
  if (*slen < 2 * bytes) return GM_ERR_SHORT_BUFFER;
  std::memcpy(sig, answer.data + 4, 2 * bytes);
  *slen = 2 * bytes;
  return 0;
}

// u32 bits, X, Y of a temporary SM2 key, then a u32.
u32 AgreementAnswer(const CardAnswer &answer, u32 *word, BlkAsymKeyTag *tempKey) {
  // The answer must hold at least 4 + 64 + 4 = 72 bytes, and the final u32 sits at offset 68. Its
  // meaning depends on the command, so the caller chooses where it goes; either output may be
  // null.
  if (answer.len < 4 || Be32At(answer.data) != 8 * kSm2Bytes || answer.len < 4 + 2 * kSm2Bytes + 4)
    return GMCOS_ERR_ANSWER;
  if (tempKey != nullptr) Sm2KeyFrom(answer.data + 4, answer.data + 4 + kSm2Bytes, kSm2Bytes, tempKey);
  if (word != nullptr) *word = Be32At(answer.data + 4 + 2 * kSm2Bytes);
  return 0;
}

constexpr u32 kCipherBlobHead = 165;

// A raw answer into an SM2 cipher output of *outLen bytes (at least 165).
u32 RawCipherOut(const CardAnswer &answer, u8 *out, u32 *outLen) {
  // *outLen takes the answer's length before the room is tested, so a caller that gets
  // GMCOS_ERR_BUFFER learns the size needed. Clearing the head first leaves zeros behind an answer
  // shorter than 165 bytes, and it relies on the callers having refused less room than that.
  const u32 room = *outLen;
  *outLen = answer.len;
  if (answer.len > room) return GMCOS_ERR_BUFFER;
  std::memset(out, 0, kCipherBlobHead);
  std::memcpy(out, answer.data, answer.len);
  return 0;
}

// Right-aligned coordinate of a 64-byte field.
const u8 *RightAligned(const u8 field[64], u32 bytes) { return field + 64 - bytes; }

}  // namespace

// The modulus comes back with no length ahead of it, so the requested bits / 8 decides how much is
// read: 2048 bits need 256 bytes. Here bits goes out in two bytes, while the ECC command uses
// four.
QE_API u32 GMCosGenRSAKeyPair(u32 slot, u16 app, u16 cnt, u32 bits, BlkAsymKeyTag *key) {
  if (key == nullptr || bits == 0 || bits % 8 != 0 || bits / 8 > sizeof key->body.rsa.n) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  d.Be16(bits);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x54, 0, 0, d, answer); rc != 0) return rc;
  if (answer.len < bits / 8) return GMCOS_ERR_ANSWER;
  RsaKeyFrom(answer.data, bits / 8, key);
  return 0;
}

QE_API u32 GMCosGenECCKeyPair(u32 slot, u16 app, u16 cnt, u32 bits, BlkAsymKeyTag *key) {
  if (key == nullptr || bits != 8 * kSm2Bytes) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  d.Be32(bits);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x70, 0, 0, d, answer); rc != 0) return rc;
  if (answer.len < 2 * kSm2Bytes) return GMCOS_ERR_ANSWER;
  Sm2KeyFrom(answer.data, answer.data + kSm2Bytes, kSm2Bytes, key);
  return 0;
}

QE_API u32 GMCosImportRSAKeyPair(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const u8 *wrapped, u32 wlen, u32 bits,
                                 const u8 *data, u32 dlen) {
  const u32 code = SlotAlgIdAndAlgModeConvertCosAlgId(alg, mode);
  if (code == 0 || wrapped == nullptr || data == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  d.Be32(code).Be32(wlen).Bytes(wrapped, wlen).Be32(bits).Be32(dlen).Bytes(data, dlen);
  CardAnswer answer;
  return SendSm(slot, 0x56, 0, 0, d, answer);
}

namespace qe::gm {

// The enveloped key's coordinate and cipher lengths, checked against their fields.
bool EnvelopeSizes(const BlkGMEnvelopedKeyTag &e, u32 *cipherBytes, u32 *pubBytes) {
  *cipherBytes = e.bits / 8;
  *pubBytes = e.pubBitLen / 8;
  // Both sizes are written even when the result is false and must not be used then. A bits value
  // of 256 gives 32 bytes, which RightAligned takes from field + 32; the limit of 64 keeps it from
  // pointing before the field.
  return *cipherBytes <= 64 && *pubBytes <= 64 && e.cipherLen <= sizeof e.cipher;
}

// Writes X, Y, the hash and then the ciphertext with its length, the C1, C3, C2 order of SM2. cb
// has to come from a successful EnvelopeSizes call on the same envelope, which also bounds
// cipherLen.
void PutEnvelopeCipher(ApduBuilder &d, const BlkGMEnvelopedKeyTag &e, u32 cb) {
  d.Bytes(RightAligned(e.cipherX, cb), cb).Bytes(RightAligned(e.cipherY, cb), cb).Bytes(e.hash, 32);
  d.Be32(e.cipherLen).Bytes(e.cipher, e.cipherLen);
}

void PutEnvelopePublic(ApduBuilder &d, const BlkGMEnvelopedKeyTag &e, u32 pb) {
  d.Be32(e.pubBitLen).Bytes(RightAligned(e.pubX, pb), pb).Bytes(RightAligned(e.pubY, pb), pb);
}

}  // namespace qe::gm

QE_API u32 GMCosImportECCKeyPair(u32 slot, u16 app, u16 cnt, u32 asymAlg, const BlkGMEnvelopedKeyTag *envelope,
                                 u32 verByte) {
  if (envelope == nullptr) return GMCOS_ERR_ARGUMENT;
  const BlkGMEnvelopedKeyTag &e = *envelope;
  u32 cb = 0, pb = 0;
  if (!EnvelopeSizes(e, &cb, &pb)) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  // The version byte picks between two field orders. Below 2 the algorithm is the constant 1 and
  // asymAlg is ignored, the private key comes before the points, and the public key's bit length
  // follows its coordinates. From 2 on the private key comes last and the bit length leads.
  if (verByte < 2) {
    d.Be32(1).Be32(e.symmAlgId).Be32(e.bits).Be32(32).Bytes(e.encryptedPriKey, 32);
    d.Bytes(RightAligned(e.pubX, pb), pb).Bytes(RightAligned(e.pubY, pb), pb).Be32(e.pubBitLen);
    PutEnvelopeCipher(d, e, cb);
  } else {
    d.Be32(asymAlg).Be32(e.symmAlgId).Be32(e.bits);
    PutEnvelopeCipher(d, e, cb);
    PutEnvelopePublic(d, e, pb);
    d.Be32(32).Bytes(e.encryptedPriKey, 32);
  }
  CardAnswer answer;
  u32 rc = SendSm(slot, 0x72, 0, 0, d, answer);
  // The request carries key material, so it is wiped whether the send worked or not; rc was saved
  // beforehand.
  QeMemSafeClear(d.Raw().data(), d.Size());
  return rc;
}

QE_API u32 GMCosRSASign(u32 slot, u16 app, u16 cnt, u32 flag, u32 hashAlg, const u8 *data, u32 len, u8 *sig,
                        u32 *slen) {
  if (data == nullptr || len == 0 || slen == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  d.Bytes(data, len);
  CardAnswer answer;
  // Flag 1 selects P1 2, other values P1 1. A hash number that GMCosHashCode does not know travels
  // as P2 0xFF and is left to the card to judge.
  if (u32 rc = SendSm(slot, 0x58, flag == 1 ? 2 : 1, static_cast<u8>(GMCosHashCode(hashAlg)), d, answer); rc != 0)
    return rc;
  return ReturnBytes(answer.data, answer.len, sig, slen);
}

QE_API u32 GMCosRSAVerify(u32 slot, u32 flag, u32 hashAlg, const BlkAsymKeyTag *key, const u8 *data, u32 dlen,
                          const u8 *sig, u32 slen) {
  if (!IsRsa(key) || data == nullptr || sig == nullptr || slen > 0xFFFF) return GMCOS_ERR_ARGUMENT;
  const u32 eLen = std::min<u32>(key->body.rsa.eLen, sizeof key->body.rsa.e);
  ApduBuilder d{};
  d.Be32(key->length * 8).Bytes(key->body.rsa.n, key->length).Bytes(key->body.rsa.e, eLen);
  d.Be32(dlen).Bytes(data, dlen).Be16(slen).Bytes(sig, slen);
  CardAnswer answer;
  return SendPlain(slot, 0x5E, flag == 1 ? 2 : 1, static_cast<u8>(GMCosHashCode(hashAlg)), d, answer);
}

QE_API u32 GMCosECCSign(u32 slot, u16 app, u16 cnt, u32 flag, const u8 *id, u32 idLen, const u8 *data, u32 dlen,
                        u8 *sig, u32 *slen) {
  // With flag 1 the data goes alone and id may be null. Otherwise the id and its length precede
  // the data, and P1 tells the card which layout it gets.
  if (data == nullptr || slen == nullptr || (flag != 1 && id == nullptr)) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  if (flag != 1) d.Be32(idLen).Bytes(id, idLen);
  d.Bytes(data, dlen);
  CardAnswer answer;
  if (u32 rc = SendSm(slot, 0x74, flag == 1 ? 2 : 1, 0, d, answer); rc != 0) return rc;
  return SignatureOut(answer, 8, sig, slen);
}

QE_API u32 GMCosECCVerify(u32 slot, const BlkAsymKeyTag *key, const u8 *data, u32 dlen, const u8 *sig) {
  if (!IsSm2(key) || data == nullptr || sig == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  // The key is headed by 32 here, a byte count, where PutSm2Point would write 256, so the helper
  // cannot stand in. The signature has no length field: the caller must supply 64 readable bytes,
  // r then s.
  d.Be32(kSm2Bytes).Bytes(key->body.sm2.x, kSm2Bytes).Bytes(key->body.sm2.y, kSm2Bytes);
  d.Be32(dlen).Bytes(data, dlen).Bytes(sig, 2 * kSm2Bytes);
  CardAnswer answer;
  return SendPlain(slot, 0x76, 0, 0, d, answer);
}

QE_API u32 GMCosReadPubKey(u32 slot, u16 app, u16 cnt, u32 usage, BlkAsymKeyTag *key) {
  if (key == nullptr) return GMCOS_ERR_ARGUMENT;
  CardAnswer answer;
  if (u32 rc = SendSm(slot, 0x88, usage == 1 ? 1 : 0, 0, Ids(app, cnt), answer); rc != 0) return rc;
  if (answer.len < 4) return GMCOS_ERR_ANSWER;
  // The size word alone tells the key type: 256 bits give n 32 and an SM2 point, 2048 bits give n
  // 256 and an RSA modulus, for which 4 + 256 + 4 = 264 bytes must be there.
  const u32 n = Be32At(answer.data) / 8;
  if (n == kSm2Bytes) {
    if (answer.len < 4 + 2 * kSm2Bytes) return GMCOS_ERR_ANSWER;
    Sm2KeyFrom(answer.data + 4, answer.data + 4 + kSm2Bytes, kSm2Bytes, key);
    return 0;
  }
  // An RSA modulus of a size the key record holds, followed by its 4-byte exponent inside the answer.
  if ((n != 128 && n != 256 && n != 512) || answer.len < 4 + n + 4) return GMCOS_ERR_ANSWER;
  RsaKeyFrom(answer.data + 4, n, key);
  std::memcpy(key->body.rsa.e, answer.data + 4 + n, 4);
  return 0;
}

QE_API u32 GMCosRSACreateSessionKey(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const BlkAsymKeyTag *key,
                                    u16 *keyId, u8 *out, u32 *olen) {
  const u32 code = SlotAlgIdAndAlgModeConvertCosAlgId(alg, mode);
  u8 e[4];
  if (code == 0 || !IsRsa(key) || !Exponent4(*key, e) || olen == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  d.Be32(code).Be32(key->length * 8).Bytes(key->body.rsa.n, key->length).Bytes(e, 4);
  CardAnswer answer;
  if (u32 rc = SendSm(slot, 0x5A, 0, 0, d, answer); rc != 0) return rc;
  if (answer.len < 2) return GMCOS_ERR_ANSWER;
  if (keyId != nullptr) *keyId = Be16At(answer.data);
  // Two bytes of key number lead and the wrapped key is the rest. From here on *olen gets the
  // needed size, so a null out returns 0 with the size. The command has run on the card by then,
  // and *keyId is already set.
  const u32 need = answer.len - 2;
  const u32 room = *olen;
  *olen = need;
  if (out == nullptr) return 0;
  if (room < need) return GMCOS_ERR_BUFFER;
  std::memcpy(out, answer.data + 2, need);
  return 0;
}

QE_API u32 GMCosRSAExportSessionKey(u32 slot, u16 app, u16 cnt, u16 keyId, const BlkAsymKeyTag *key, u8 *out,
                                    u32 *olen) {
  u8 e[4];
  if (!IsRsa(key) || !Exponent4(*key, e) || olen == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  d.Be16(keyId).Be32(key->length * 8).Bytes(key->body.rsa.n, key->length).Bytes(e, 4);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x5C, 0, 0, d, answer); rc != 0) return rc;
  // This answer is the wrapped key alone, with no number ahead of it, so *olen becomes the full
  // answer length, also when out is null or too small.
  const u32 room = *olen;
  *olen = answer.len;
  if (out == nullptr) return 0;
  if (room < answer.len) return GMCOS_ERR_BUFFER;
  std::memcpy(out, answer.data, answer.len);
  return 0;
}

QE_API u32 GMCosECCCreateSessionKey(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const BlkAsymKeyTag *key,
                                    u16 *keyId, BlkGMEccCipherBlobTag *cipherBlob) {
  const u32 code = SlotAlgIdAndAlgModeConvertCosAlgId(alg, mode);
  if (code == 0 || !IsSm2(key) || cipherBlob == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  PutSm2Point(d, *key);
  d.Be32(code);
  CardAnswer answer;
  if (u32 rc = SendSm(slot, 0x78, 0, 0, d, answer); rc != 0) return rc;
  // bits 0, X 4, Y 36, HASH 68, CipherLen 100, cipher 104, the key id in the last two bytes.
  const u8 *a = answer.data;
  // An answer with an empty cipher has 4 + 3 * 32 + 4 + 2 = 106 bytes. Testing that first keeps
  // answer.len - 106 from wrapping below. A cipher of 16 bytes needs 122, with the key number at
  // offset 120.
  if (answer.len < 106 || Be32At(a) != 8 * kSm2Bytes) return GMCOS_ERR_ANSWER;
  const u32 cipherLen = Be32At(a + 100);
  if (cipherLen > answer.len - 106) return GMCOS_ERR_ANSWER;
  if (cipherLen > sizeof cipherBlob->cipher) return GMCOS_ERR_BUFFER;
  // The 32-byte coordinates go in at offset 32 of their fields, so clearing the record first makes
  // the bytes ahead of them zero.
  std::memset(cipherBlob, 0, sizeof *cipherBlob);
  std::memcpy(cipherBlob->x + 32, a + 4, 32);
  std::memcpy(cipherBlob->y + 32, a + 36, 32);
  std::memcpy(cipherBlob->hash, a + 68, 32);
  cipherBlob->cipherLen = cipherLen;
  std::memcpy(cipherBlob->cipher, a + 104, cipherLen);
  if (keyId != nullptr) *keyId = Be16At(a + answer.len - 2);
  return 0;
}

QE_API u32 GMCosECCExtEncrypt(u32 slot, const BlkAsymKeyTag *key, const u8 *data, u32 dlen, u8 *out, u32 *outLen) {
  if (!IsSm2(key) || data == nullptr || out == nullptr || outLen == nullptr || *outLen < kCipherBlobHead)
    return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Be32(kSm2Bytes).Bytes(key->body.sm2.x, kSm2Bytes).Bytes(key->body.sm2.y, kSm2Bytes).Be32(dlen).Bytes(data, dlen);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x7A, 0, 0, d, answer); rc != 0) return rc;
  return RawCipherOut(answer, out, outLen);
}

QE_API u32 GMCosECCReadSessionKey(u32 slot, u16 app, u16 cnt, u16 keyId, const BlkAsymKeyTag *key, u8 *out,
                                  u32 *outLen) {
  if (!IsSm2(key) || out == nullptr || outLen == nullptr || *outLen < kCipherBlobHead) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  d.Be16(keyId).Be32(kSm2Bytes).Bytes(key->body.sm2.x, kSm2Bytes).Bytes(key->body.sm2.y, kSm2Bytes);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x80, 0, 0, d, answer); rc != 0) return rc;
  return RawCipherOut(answer, out, outLen);
}

QE_API u32 GMCosECCGenAgreeData(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const u8 *id, u32 idLen,
                                u32 *agreementId, BlkAsymKeyTag *tempKey) {
  const u32 code = SlotAlgIdAndAlgModeConvertCosAlgId(alg, mode);
  if (code == 0 || (id == nullptr && idLen != 0)) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  d.Be32(code).Be32(idLen).Bytes(id, idLen);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x82, 0, 0, d, answer); rc != 0) return rc;
  return AgreementAnswer(answer, agreementId, tempKey);
}

QE_API u32 GMCosECCGenAgreeDataAndKey(u32 slot, u16 app, u16 cnt, const BlkGMAgreeRequestTag *request, u32 *keyId,
                                      BlkAsymKeyTag *tempKey) {
  if (request == nullptr || !IsSm2(&request->key1) || !IsSm2(&request->key2) ||
      (request->id1 == nullptr && request->id1Len != 0) || (request->id2 == nullptr && request->id2Len != 0))
    return GMCOS_ERR_ARGUMENT;
  const u32 code = SlotAlgIdAndAlgModeConvertCosAlgId(request->alg, request->mode);
  if (code == 0) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  d.Be32(code);
  PutSm2Point(d, request->key1);
  PutSm2Point(d, request->key2);
  d.Be32(request->id1Len).Bytes(request->id1, request->id1Len).Be32(request->id2Len).Bytes(request->id2, request->id2Len);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x84, 0, 0, d, answer); rc != 0) return rc;
  return AgreementAnswer(answer, keyId, tempKey);
}

// Finishes what GMCosECCGenAgreeData began, with agreementId as the link to it. The request's alg,
// mode and id1 are not read, so filling them in has no effect.
QE_API u32 GMCosECCGenKey(u32 slot, u16 app, u16 cnt, u32 agreementId, const BlkGMAgreeRequestTag *request,
                          u32 *keyId) {
  if (request == nullptr || !IsSm2(&request->key1) || !IsSm2(&request->key2) ||
      (request->id2 == nullptr && request->id2Len != 0))
    return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  d.Be32(agreementId);
  PutSm2Point(d, request->key1);
  PutSm2Point(d, request->key2);
  d.Be32(request->id2Len).Bytes(request->id2, request->id2Len);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x86, 0, 0, d, answer); rc != 0) return rc;
  if (answer.len < 4) return GMCOS_ERR_ANSWER;
  if (keyId != nullptr) *keyId = Be32At(answer.data);
  return 0;
}

QE_API u32 GMCosImportSessionKey(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const u8 *wrapped, u32 wlen,
                                 u16 *keyId) {
  const u32 code = SlotAlgIdAndAlgModeConvertCosAlgId(alg, mode);
  if (code == 0 || wrapped == nullptr || wlen == 0) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  d.Be32(code).Be32(wlen).Bytes(wrapped, wlen);
  CardAnswer answer;
  if (u32 rc = SendSm(slot, 0xA0, 0, 0, d, answer); rc != 0) return rc;
  if (answer.len < 2) return GMCOS_ERR_ANSWER;
  if (keyId != nullptr) *keyId = Be16At(answer.data);
  return 0;
}

QE_API u32 GMCosSetSymmKey_Old(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const u8 *key, u32 klen, u16 *keyId) {
  // An algorithm without card code is refused rather than sent as code 0.
  const u32 code = SlotAlgIdAndAlgModeConvertCosAlgId(alg, mode);
  if (code == 0 || key == nullptr || klen == 0 || klen > 0xFFFF) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = Ids(app, cnt);
  d.Be32(code).Be16(klen).Bytes(key, klen);
  CardAnswer answer;
  u32 rc = SendSm(slot, 0xA2, 0, 0, d, answer);
  // The request holds a copy of the caller's key, so it is wiped ahead of the returns below, on
  // failure as well.
  QeMemSafeClear(d.Raw().data(), d.Size());
  if (rc != 0) return rc;
  if (answer.len != 2) return 0x0A000001;
  if (keyId != nullptr) *keyId = Be16At(answer.data);
  return 0;
}

QE_API u32 GMCosDestorySession(u32 slot, u16 app, u16 cnt, u16 keyId) {
  ApduBuilder d = Ids(app, cnt);
  d.Be16(keyId);
  CardAnswer answer;
  return SendPlain(slot, 0xC4, 0, 0, d, answer);
}
