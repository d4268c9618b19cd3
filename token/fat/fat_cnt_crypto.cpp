// Cryptography with a container's keys: encryption with the public key on the host (RSA with PKCS#1 type 2
// padding, SM2 in parts), decryption and signing on the card, verification on the host, and the device
// signature. Signing with the external-value hash and raw RSA decryption are private-key operations on data
// the caller chooses: the card allows them only after the user PIN was verified.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/common/host_rsa_encrypt.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_cnt.h"
#include "token/fat/fat_cnt_store.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_token.h"

using namespace qe::fat;

namespace {

// C1 is the ephemeral point as X and Y of 32 bytes each, without a leading format byte, and C3 is
// the 32-byte SM3 digest. C2 is as long as the plaintext, so a whole message grows by 96 bytes.
constexpr u32 kSm2C1 = 64, kSm2C3 = 32;
constexpr u32 kMaxSign1GValue = 249;  // the value and its TLV header fit a short command
constexpr u32 kAttestAnswerRoom = 4112;

// Containers and key specs both count from 1, and each container owns two neighbouring entries:
// container 1 gives 0 and 1, container 3 with key spec 2 gives 5. The arguments must be checked
// first, since a 0 would wrap around in unsigned arithmetic.
u32 StateIndex(u32 cnt, u32 keySpec) { return 2 * (cnt - 1) + (keySpec - 1); }

// Encryption and decryption call this before anything else, because their key spec later becomes
// part of an array index through StateIndex.
u32 CheckKeySpec(u32 keySpec) { return keySpec == 1 || keySpec == 2 ? 0u : FAT_ERR_PARAM; }

// The shared host routine takes the error codes for a short buffer and a bad argument as
// parameters, so that its callers here still see the Fat family's own codes.
u32 EncryptRsa(const BlkAsymKeyTag &key, u32 raw, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return qe::cos::HostRsaEncrypt(key, raw, in, inLen, out, outLen, FAT_ERR_SHORT_BUFFER, FAT_ERR_PARAM);
}

// SM2 in parts: C1 with the first part, C2 pieces, C3 with the last. A card that wants C1 C3 C2 gets its order
// only from a message encrypted in one last part.
u32 EncryptSm2(BlkFatInfoTag *ctx, BlkSm2EncStateTag &state, const BlkAsymKeyTag &key, u32 final, const u8 *in,
               u32 inLen, u8 *out, u32 *outLen) {
  // The room depends on where the part stands in the message. For 100 input bytes a whole message
  // needs 196, a first middle part 164, a later middle part 100 and a closing part 132.
  const u32 needed = inLen + (state.started ? 0 : kSm2C1) + (final ? kSm2C3 : 0);
  // A size query and a short buffer both return before QeSm2EncEx runs, so the running state has
  // not moved and the caller can repeat the same part with enough room.
  if (out == nullptr) return *outLen = needed, 0u;
  if (*outLen < needed) return *outLen = needed, FAT_ERR_SHORT_BUFFER;
  // This must be read before the encryption call, which receives the state by pointer and advances
  // it.
  const bool wholeMessage = !state.started;
  u32 rc = QeSm2EncEx(key.body.sm2.x, key.body.sm2.y, final, &state, in, inLen, out, outLen);
  if (rc != 0) {
    // A failed part ends the message: with the state cleared, the next call starts a new one with
    // its own C1.
    QeMemSafeClear(&state, sizeof state);
    return rc;
  }
  if (!final || ctx->ability.sm2OrderC1C3C2 == 0) return 0;
  // Once earlier parts have been handed out, their C2 bytes already follow C1 in the caller's
  // hands and C3 can no longer be put in front of them, so the last part reports an error.
  if (!wholeMessage || *outLen != inLen + kSm2C1 + kSm2C3) return QE_ERR_UNEXPECTED_RESULT;
  // C2 is saved first because the move of C3 overwrites its start. With 100 bytes of input, C3
  // goes from offset 164 to 64 and C2 from 64 to 96. For inputs under 32 bytes the old and new
  // places of C3 overlap, hence memmove.
  std::vector<u8> c2(out + kSm2C1, out + kSm2C1 + inLen);
  std::memmove(out + kSm2C1, out + kSm2C1 + inLen, kSm2C3);
  std::memcpy(out + kSm2C1 + kSm2C3, c2.data(), inLen);
  return 0;
}

// Resolves the container's private key file and the card's hash code, answers a size query from
// the record alone, and otherwise signs through the product hook or the card command.
u32 Sign1G(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, const u8 *hash, u32 hashLen, u32 flag, u8 *sig,
           u32 *sigLen) {
  if (sigLen == nullptr || hash == nullptr) return QE_ERR_INVALID_PARAM;
  // The card takes the value's length in one byte: a longer value would be cut short.
  if (hashLen == 0 || hashLen > kMaxSign1GValue) return FAT_ERR_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  const u8 *record = CachedRecord(ctx, cnt);
  u16 fid = 0;
  u8 alg = 0, code = 0;
  if (u32 rc = PrivateKeyOf(ctx, record, keySpec, &fid, &alg); rc != 0) return rc;
  if (u32 rc = _HashAlgId2Cos(alg, hashId, &code); rc != 0) return rc;
  // Flag 1 is passed to the card as the top bit of the hash code. The codes in the table are at
  // most 0x7F, so the addition cannot overflow the byte: 1 becomes 0x81 and 0x7F becomes 0xFF.
  if (flag == 1) code = static_cast<u8>(code + 0x80);
  // An SM2 signature is r and s of 32 bytes each. For RSA the record holds the key size in units
  // of 1024 bits, so 2 units give 256 bytes.
  const u32 sigBytes = alg == kKeyAlgSm2 ? 64 : record[KeyInfoOffset(keySpec) + kKiUnits] * 128u;
  if (sig == nullptr) return *sigLen = sigBytes, 0u;
  // An installed hook takes over the whole exchange, including the separate fetch of the result
  // below.
  if (gc_blkCustFunFat.Sign1G != nullptr)
    return gc_blkCustFunFat.Sign1G(slot, fid, alg, code, hash, hashLen, sig, sigLen);
  // CosSign1G replaces the length with what it returned. Success with length 0 means the signature
  // has to be fetched by a second command, which needs the caller's original room again.
  const u32 capacity = *sigLen;
  if (u32 rc = CosSign1G(slot, fid, code, hash, hashLen, sig, sigLen); rc != 0) return rc;
  if (*sigLen != 0) return 0;
  *sigLen = capacity;
  return CosSign2GGetResult(slot, sig, sigLen);
}

// Attests a public key only if the caller's copy equals the one in this container's key set. Two
// card answers are then gathered in local buffers, and the request's outputs are filled only after
// both commands succeeded and the second answer is known to fit.
u32 DevSignatureAttest(BlkFatInfoTag *ctx, const u8 *record, u32 keySpec, BlkFatDevSigRequestTag *r) {
  u32 k = 0, keyBytes = 0;
  if (u32 rc = PublicKeyOf(ctx, record, keySpec, &k, &keyBytes); rc != 0) return rc;
  BlkAsymKeyTag key{};
  if (u32 rc = LoadPublicKey(ctx, k, keyBytes, &key); rc != 0) return rc;
  const bool sm2 = key.type == ASYM_ALG_SM2;
  bool same;
  // The lengths and the pointer are tested ahead of the memcmp calls, so a short or absent key
  // from the caller compares as different without being read.
  if (sm2) {
    same = key.length == 32 && r->dataLen == 64 && r->data != nullptr &&
           std::memcmp(r->data, key.body.sm2.x, 32) == 0 && std::memcmp(r->data + 32, key.body.sm2.y, 32) == 0;
  } else {
    same = key.type == ASYM_ALG_RSA && (key.length == 128 || key.length == 256 || key.length == 512) &&
           r->dataLen == key.length && r->data != nullptr && std::memcmp(r->data, key.body.rsa.n, key.length) == 0;
  }
  if (!same) return FAT_ERR_PARAM;
  const u8 alg = sm2 ? 1 : 0;
  const u8 certCommand[] = {0x80, 0x33, 0x00, 0x00, 0x03, 0xFA, 0x01, alg};
  std::vector<u8> first(kAttestAnswerRoom);
  u32 firstLen = kAttestAnswerRoom;
  if (u32 rc = FatTokenSendApdu(ctx->slot, 0, certCommand, sizeof certCommand, first.data(), &firstLen); rc != 0)
    return rc;
  const u16 fid = PublicKeyFile(k);
  // The file id goes out high byte first. The last byte is the card's hash code, with the same
  // values _HashAlgId2Cos gives: 6 for SM3 with an SM2 key, 1 for SHA-256 with an RSA key.
  const u8 signCommand[] = {0x80, 0x47, 0x00, alg, 0x03, static_cast<u8>(fid >> 8), static_cast<u8>(fid),
                            static_cast<u8>(sm2 ? 6 : 1)};
  std::vector<u8> second(kAttestAnswerRoom);
  u32 secondLen = kAttestAnswerRoom;
  if (u32 rc = FatTokenSendApdu(ctx->slot, 0, signCommand, sizeof signCommand, second.data(), &secondLen); rc != 0)
    return rc;
  // Output 2 has a fixed room: a longer answer is refused, not cut.
  if (secondLen > sizeof r->out2) return COS_ERR_BUFFER;
  std::memcpy(r->out2, second.data(), secondLen);
  r->out2Len = secondLen;
  r->out3Len = std::min<u32>(firstLen, sizeof r->out3);
  std::memcpy(r->out3, first.data(), r->out3Len);
  // The hash is fixed by the key's algorithm here, so the caller learns from this field which one
  // the signature in output 2 was made with.
  r->hashId2 = sm2 ? HASH_ALG_SM3 : HASH_ALG_SHA256;
  return 0;
}

// Serves modes 0 and 0x7000. Both use the first hash code; only 0x7000 also translates the second
// hash id, for the second key algorithm, and otherwise those request bytes stay 0.
u32 DevSignatureRequest(BlkFatInfoTag *ctx, const u8 *record, u32 keySpec, BlkFatDevSigRequestTag *r) {
  u16 fid = 0;
  u8 alg = 0, code = 0, code2 = 0;
  if (u32 rc = PrivateKeyOf(ctx, record, keySpec, &fid, &alg); rc != 0) return rc;
  if (u32 rc = _HashAlgId2Cos(alg, r->hashId, &code); rc != 0) return rc;
  const bool two = r->mode == 0x7000;
  if (two) {
    const u8 alg2 = r->keyAlg2 == ASYM_ALG_RSA ? kKeyAlgRsa : kKeyAlgSm2;
    if (u32 rc = _HashAlgId2Cos(alg2, r->hashId2, &code2); rc != 0) return rc;
  }
  const u8 request[3] = {code, code2, static_cast<u8>(two ? r->keyAlg2 : 0)};
  // On entry the three lengths state the room the caller claims. They are cut to the real array
  // sizes, so a claim of 1000 for output 1 becomes 256 and the answer cannot run past the record.
  r->out1Len = std::min<u32>(r->out1Len, sizeof r->out1);
  r->out2Len = std::min<u32>(r->out2Len, sizeof r->out2);
  r->out3Len = std::min<u32>(r->out3Len, sizeof r->out3);
  // The output table points straight into the request record, so data and final lengths arrive
  // there without a copy.
  BlkCosDevSigOutTag out{{r->out1, r->out2, r->out3}, {&r->out1Len, &r->out2Len, &r->out3Len}};
  return CosSignP10PlusDevSig(ctx->slot, fid, request, static_cast<u16>(r->flag), r->data, r->dataLen, r->data2,
                              r->data2Len, &out);
}

// The card signs an outside value (no digest of a known kind) as PKCS#1 type 1 around the value itself, with no
// DigestInfo: its signature is opened and checked the same way.
u32 VerifyRsaOutsideValue(const BlkAsymKeyTag &key, const u8 *value, u32 len, const u8 *sig, u32 sigLen) {
  u8 opened[512], inside[512];
  // QeRsaEnc reads as many signature bytes as the modulus has, so the lengths must agree, and the
  // local buffers hold keys up to 4096 bits. An empty value is refused outright.
  if (sigLen != key.length || sigLen > sizeof opened || len == 0) return QE_ERR_VERIFY;
  if (QeRsaEnc(static_cast<u16>(key.length), key.body.rsa.n, key.body.rsa.e, key.body.rsa.eLen, sig, opened) != 0)
    return QE_ERR_VERIFY;
  u32 insideLen = sizeof inside;
  if (QePaddingRemove(opened, sigLen, PADDING_PKCS1_TYPE1, sigLen, inside, &insideLen) != 0) return QE_ERR_VERIFY;
  // The length is compared as well as the bytes; otherwise a value that is only the beginning of
  // the signed one would pass.
  return insideLen == len && std::memcmp(inside, value, len) == 0 ? 0u : QE_ERR_VERIFY;
}

}  // namespace

// The code depends on the key algorithm as well as the hash: SHA-256 is 1 for RSA but 7 for SM2. A
// pair outside the table leaves *code untouched.
QE_API u32 _HashAlgId2Cos(u8 keyAlg, u32 hashId, u8 *code) {
  if (code == nullptr) return QE_ERR_INVALID_PARAM;
  struct Row {
    u8 keyAlg;
    u32 hashId;
    u8 code;
  };
  static const Row kRows[] = {
      {kKeyAlgRsa, HASH_ALG_SHA1, 0},   {kKeyAlgRsa, HASH_ALG_SHA256, 1},     {kKeyAlgRsa, HASH_ALG_SHA384, 2},
      {kKeyAlgRsa, HASH_ALG_SHA512, 3}, {kKeyAlgRsa, HASH_ALG_MD5, 4},        {kKeyAlgRsa, HASH_ALG_MD5_SHA1, 5},
      {kKeyAlgRsa, HASH_ALG_EXTERNAL, 0x7F}, {kKeyAlgSm2, HASH_ALG_SM3, 6}, {kKeyAlgSm2, HASH_ALG_SHA256, 7},
  };
  for (const Row &row : kRows) {
    if (row.keyAlg == keyAlg && row.hashId == hashId) {
      *code = row.code;
      return 0;
    }
  }
  return FAT_ERR_PARAM;
}

QE_API u32 FatCntEnc(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 final, u32 raw, const u8 *in, u32 inLen, u8 *out,
                     u32 *outLen) {
  if (outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (u32 rc = CheckKeySpec(keySpec); rc != 0) return rc;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  u32 k = 0, keyBytes = 0;
  if (u32 rc = PublicKeyOf(ctx, CachedRecord(ctx, cnt), keySpec, &k, &keyBytes); rc != 0) return rc;
  BlkAsymKeyTag key{};
  if (u32 rc = LoadPublicKey(ctx, k, keyBytes, &key); rc != 0) return rc;
  if (key.type == ASYM_ALG_RSA) return EncryptRsa(key, raw, in, inLen, out, outLen);
  if (key.type != ASYM_ALG_SM2) return FAT_ERR_PARAM;
  // Each container and key spec has its own running state, so messages under different keys can be
  // interleaved, but two messages under the same key cannot. The raw argument matters to RSA only
  // and final to SM2 only.
  return EncryptSm2(ctx, ctx->sm2Enc[StateIndex(cnt, keySpec)], key, final, in, inLen, out, outLen);
}

QE_API u32 FatCntDec(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 phase, const u8 *in, u32 inLen, u8 *out,
                     u32 *outLen) {
  if (outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (u32 rc = CheckKeySpec(keySpec); rc != 0) return rc;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  u16 fid = 0;
  u8 alg = 0;
  if (u32 rc = PrivateKeyOf(ctx, CachedRecord(ctx, cnt), keySpec, &fid, &alg); rc != 0) return rc;
  if (alg == kKeyAlgSm2) {
    BlkCosSm2DecStateTag &state = ctx->sm2Dec[StateIndex(cnt, keySpec)];
    const u32 rc = CosSm2Dec(slot, fid, phase, &state, in, inLen, out, outLen);
    // A short output buffer keeps the state, so the caller can go on with a larger one. After
    // other errors it is cleared, and the next part starts a new message.
    if (rc != 0 && rc != COS_ERR_BUFFER) QeMemSafeClear(&state, sizeof state);
    return rc;
  }
  return CosRsaPriOp(slot, fid, in, inLen, out, outLen);
}

QE_API u32 FatCntSign1G(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, const u8 *hash, u32 hashLen, u32 flag,
                        u8 *sig, u32 *sigLen) {
  return Sign1G(slot, app, cnt, keySpec, hashId, hash, hashLen, flag, sig, sigLen);
}

QE_API u32 FatCntSign2G(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *request, void *out, void *outLen) {
  if (request == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  u16 fid = 0;
  u8 alg = 0, code = 0;
  if (u32 rc = PrivateKeyOf(ctx, CachedRecord(ctx, cnt), keySpec, &fid, &alg); rc != 0) return rc;
  const auto *sign = reinterpret_cast<const BlkSign2GRequestTag *>(request);
  if (u32 rc = _HashAlgId2Cos(alg, sign->hashAlg, &code); rc != 0) return rc;
  const PFN_FatSign2GWithTip sign2G = FatHooks().Sign2GWithTip;
  // There is no built-in fallback for this kind of signature: without the hook the call fails
  // after the key and hash lookups.
  if (sign2G == nullptr) return QE_ERR_INVALID_DATA;
  return sign2G(slot, fid, alg, code, sign, static_cast<u8 *>(out), static_cast<u32 *>(outLen));
}

QE_API u32 FatCntVerifySig1G(u32, const BlkAsymKeyTag *key, u32 hashId, const u8 *hash, u32 hashLen, const u8 *sig,
                             u32 sigLen) {
  if (key == nullptr || hash == nullptr || sig == nullptr) return QE_ERR_INVALID_PARAM;
  if (key->type == ASYM_ALG_SM2) {
    // The value must already be the 32-byte digest, and the signature is r followed by s. The hash
    // id is not looked at for SM2.
    if (hashLen != 32 || sigLen != 64) return FAT_ERR_PARAM;
    return QeSm2Verify(key->body.sm2.x, key->body.sm2.y, hash, sig, sig + 32);
  }
  // This case has to come before the general RSA one, because an external value is signed without
  // a DigestInfo and needs its own check.
  if (key->type == ASYM_ALG_RSA && hashId == HASH_ALG_EXTERNAL)
    return VerifyRsaOutsideValue(*key, hash, hashLen, sig, sigLen);
  if (key->type == ASYM_ALG_RSA)
    return QeRsaVerify(static_cast<u16>(key->length), key->body.rsa.n, key->body.rsa.e, key->body.rsa.eLen, hash,
                       hashLen, sig, sigLen);
  return FAT_ERR_NOT_SUPPORTED;
}

QE_API u32 FatCntVerifySig2G(u32 slot, const BlkAsymKeyTag *key, const void *request, const u8 *sig, u32 sigLen) {
  if (key == nullptr) return QE_ERR_INVALID_PARAM;
  // The hook is chosen by the key's type alone, and its return value is the verification result.
  PFN_FatVerify2G hook;
  if (key->type == ASYM_ALG_RSA) hook = gc_blkCustFunFat.Verify2GRsa;
  else if (key->type == ASYM_ALG_SM2) hook = gc_blkCustFunFat.Verify2GSm2;
  else return FAT_ERR_NOT_SUPPORTED;
  if (hook == nullptr) return QE_ERR_INVALID_DATA;
  return hook(slot, key, static_cast<const BlkSign2GRequestTag *>(request), sig, sigLen);
}

QE_API u32 FatCntGetDevSignature(u32 slot, u32 app, u32 cnt, u32 keySpec, void *request) {
  if (request == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = OpenContainer(slot, app, cnt, &ctx); rc != 0) return rc;
  auto *r = static_cast<BlkFatDevSigRequestTag *>(request);
  const u8 *record = CachedRecord(ctx, cnt);
  // Mode 1 compares and attests a public key, while 0 and 0x7000 share the signing path; other
  // modes are refused before a device signature command is sent.
  if (r->mode == 1) return DevSignatureAttest(ctx, record, keySpec, r);
  if (r->mode == 0 || r->mode == 0x7000) return DevSignatureRequest(ctx, record, keySpec, r);
  return FAT_ERR_PARAM;
}
