// Signing and verification entries of other editions: second-generation signing with the commands on a
// second thread, with a display text sent ahead of the data, or cut at field separators; RSA verification
// with padding type 9; SM2 verification of a doubled signature; first-generation signing with a PIN
// verification carried in the signing command.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_variants.h"

using namespace qe::fat;

namespace {

constexpr u32 kNoMidValue = 0xFFFFFFFFu;
constexpr u32 kFirstPart = 1920, kCommandRoom = 2048, kLeadRoom = 1917;
constexpr u32 kHvlmMiddle = 1984, kHvlmLast = 1536;
constexpr u32 kSm2Request = 2;

// The first place of needle inside [data, data + len): the data carry no terminator, so the search never
// looks past them. len when absent.
u32 Find(const u8 *data, u32 len, const char *needle) {
  const u8 *n = reinterpret_cast<const u8 *>(needle);
  const u8 *at = std::search(data, data + len, n, n + std::strlen(needle));
  return static_cast<u32>(at - data);
}

const char kSeparator[] = "~|~";

u32 HashState(const BlkSign2GRequestTag *request, u32 *state) {
  if (QeHashGetParam(request->hashAlg, nullptr, state, nullptr) != 0 || *state == 0 || *state >= kCommandRoom)
    return QE_ERR_INVALID_PARAM;
  return 0;
}

bool ValidRequest(const BlkSign2GRequestTag *request, const u32 *outLen) {
  return request != nullptr && outLen != nullptr && (request->data != nullptr || request->dataLen == 0) &&
         request->midLen <= sizeof request->midValue;
}

// The parts after a first part: commands of (command room - state) bytes, then the rest.
std::vector<u32> UsualParts(u32 first, u32 dataLen, u32 state) {
  std::vector<u32> parts{first};
  u32 done = first;
  const u32 chunk = kCommandRoom - state;
  while (dataLen - done > chunk) parts.push_back(chunk), done += chunk;
  parts.push_back(dataLen - done);
  return parts;
}

}  // namespace

QE_API u32 PlatformSign2GWithTipForPLQ(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg,
                                       const BlkSign2GRequestTag *request, u8 *out, u32 *outLen) {
  if (!ValidRequest(request, outLen)) return QE_ERR_INVALID_PARAM;
  if (request->dataLen <= kFirstPart) return PlatformSign2GWithTip(slot, keyFid, cardKeyAlg, cardHashAlg, request, out, outLen);
  const u8 *data = request->data;
  const u32 len = request->dataLen;
  const u32 a = Find(data, len, "_field_dispNames"), b = Find(data, len, "_field_DispNameCNs");
  if (a == len || b == len) return FAT_ERR_SIGN_REFUSED;
  // The display text: from the earlier marker to the end of the string (a zero byte, or the data's end).
  const u32 start = std::min(a, b);
  const u32 end = static_cast<u32>(std::find(data + start, data + len, 0) - data);
  const u32 textLen = end - start;
  u32 state = 0;
  if (u32 rc = HashState(request, &state); rc != 0) return rc;
  const bool withZa = request->keyAlg == kSm2Request && request->zaFlag == 1 && request->count == kNoMidValue;
  const u32 room = kLeadRoom - std::min(kLeadRoom, textLen + (withZa ? 32 : 0));
  const u32 first = std::min(room, len) / state * state;
  if (first == 0) return FAT_ERR_SIGN_REFUSED;
  std::vector<u8> lead(3 + textLen);
  lead[0] = 0xB1;
  lead[1] = static_cast<u8>(textLen >> 8);
  lead[2] = static_cast<u8>(textLen);
  std::copy(data + start, data + end, lead.begin() + 3);
  const std::vector<u32> parts = UsualParts(first, len, state);
  return Sign2GWithTip(slot, request, out, outLen, [&](u8 *o, u32 *l) {
    return Sign2GSendParts(slot, keyFid, static_cast<u8>(cardHashAlg), request, lead.data(),
                           static_cast<u32>(lead.size()), parts.data(), static_cast<u32>(parts.size()), o, l);
  });
}

QE_API u32 CheckSignDataLenForHvlm(const u8 *data, u32 len, u32 limit, u32 *cut) {
  if ((data == nullptr && len != 0) || cut == nullptr) return QE_ERR_INVALID_PARAM;
  // The last separator that ends within the limit: searched backwards over the data's own bytes.
  const u32 window = std::min(len, limit);
  const u8 *sep = reinterpret_cast<const u8 *>(kSeparator);
  const auto rbegin = std::make_reverse_iterator(data + window), rend = std::make_reverse_iterator(data);
  const auto rsep = std::make_reverse_iterator(sep + 3), rsepEnd = std::make_reverse_iterator(sep);
  const auto at = std::search(rbegin, rend, rsep, rsepEnd);
  if (at == rend) return FAT_ERR_SIGN_REFUSED;
  *cut = static_cast<u32>(at.base() - data);
  return 0;
}

QE_API u32 CheckEndSignDataLenForHvlm(const u8 *data, u32 len, u32 limit) {
  if (data == nullptr && len != 0) return QE_ERR_INVALID_PARAM;
  return len <= limit ? 0u : FAT_ERR_SIGN_REFUSED;
}

QE_API u32 GetPrepareInfoBySignDataForHvlm(const u8 *data, u32 len, u32 *firstLen) {
  return CheckSignDataLenForHvlm(data, len, kFirstPart, firstLen);
}

namespace {

// The card build whose firmware splits the data itself.
bool SplitsByItself(u32 slot) {
  const u8 query[] = {0x80, 0x33, 0x00, 0x00, 0x0A, 0xBD, 0x08, 0x02, 0x01, 0, 0, 0, 0, 0, 0};
  u8 answer[32];
  u32 got = 0;
  if (SendPlain(slot, query, sizeof query, answer, sizeof answer, &got) != 0 || got < 8) return false;
  static const u8 kBuild[] = {0x02, 0x03, 0x20, 0x16, 0x08, 0x19};
  return std::equal(kBuild, kBuild + 6, answer + 2);
}

}  // namespace

QE_API u32 PlatformSign2GWithTipForHvlm(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg,
                                        const BlkSign2GRequestTag *request, u8 *out, u32 *outLen) {
  if (!ValidRequest(request, outLen)) return QE_ERR_INVALID_PARAM;
  const u8 *data = request->data;
  const u32 len = request->dataLen;
  const bool separated = Find(data, len, kSeparator) != len;
  if (!separated || len <= kHvlmLast || SplitsByItself(slot))
    return PlatformSign2GWithTip(slot, keyFid, cardKeyAlg, cardHashAlg, request, out, outLen);
  std::vector<u32> parts;
  u32 first = 0;
  if (u32 rc = GetPrepareInfoBySignDataForHvlm(data, len, &first); rc != 0) return rc;
  parts.push_back(first);
  u32 done = first;
  while (len - done > kHvlmLast) {
    u32 cut = 0;
    if (u32 rc = CheckSignDataLenForHvlm(data + done, len - done, kHvlmMiddle, &cut); rc != 0) return rc;
    parts.push_back(cut);
    done += cut;
  }
  if (done < len) {
    if (u32 rc = CheckEndSignDataLenForHvlm(data + done, len - done, kHvlmLast); rc != 0) return rc;
    parts.push_back(len - done);
  }
  return Sign2GWithTip(slot, request, out, outLen, [&](u8 *o, u32 *l) {
    return Sign2GSendParts(slot, keyFid, 0, request, nullptr, 0, parts.data(), static_cast<u32>(parts.size()), o, l);
  });
}

namespace {

// The signing of the NoTip editions: a request with a key other than SM2 is sent without any tip; an SM2
// request shows the tip and runs the commands on a second thread (sendOnly: the KOPR form, see
// Sign2GOnThread).
u32 Sign2GNoTipFor(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg, const BlkSign2GRequestTag *request, u8 *out,
                   u32 *outLen, bool sendOnly) {
  if (!ValidRequest(request, outLen)) return QE_ERR_INVALID_PARAM;
  if (request->keyAlg != kSm2Request) return Sign2GSendApdu(slot, keyFid, cardKeyAlg, cardHashAlg, request, out, outLen);
  return Sign2GOnThread(
      slot, request, out, outLen,
      [&](u8 *o, u32 *l) { return Sign2GSendApdu(slot, keyFid, cardKeyAlg, cardHashAlg, request, o, l); }, sendOnly);
}

}  // namespace

QE_API u32 PlatformSign2GNoTip(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg,
                               const BlkSign2GRequestTag *request, u8 *out, u32 *outLen) {
  return Sign2GNoTipFor(slot, keyFid, cardKeyAlg, cardHashAlg, request, out, outLen, false);
}

QE_API u32 PlatformSign2GNoTipForKOPR(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg,
                                      const BlkSign2GRequestTag *request, u8 *out, u32 *outLen) {
  return Sign2GNoTipFor(slot, keyFid, cardKeyAlg, cardHashAlg, request, out, outLen, true);
}

QE_API u32 PlatformVerify2GRsaAny009(u32, const BlkAsymKeyTag *key, const BlkSign2GRequestTag *request,
                                     const u8 *sig, u32 sigLen) {
  if (key == nullptr || request == nullptr || sig == nullptr || key->type != ASYM_ALG_RSA || key->length > 512)
    return QE_ERR_INVALID_PARAM;
  if (sigLen != key->length) return QE_ERR_VERIFY;
  u8 expected[128];
  u32 expectedLen = 0;
  if (u32 rc = RequestDigestInfo(key, request, expected, &expectedLen); rc != 0) return rc;
  u8 block[512], payload[512];
  const BlkRsaKeyTag &r = key->body.rsa;
  if (u32 rc = QeRsaPubKeyDec(static_cast<u16>(key->length), r.n, r.e, r.eLen, sig, block); rc != 0) return rc;
  u32 payloadLen = sizeof payload;
  if (QePaddingRemove(block, key->length, PADDING_TYPE9, key->length, payload, &payloadLen) != 0) return QE_ERR_VERIFY;
  const bool same = payloadLen == expectedLen && std::memcmp(payload, expected, payloadLen) == 0;
  return same ? 0u : QE_ERR_VERIFY;
}

QE_API u32 PlatformVerify2GDLWN(u32 slot, const BlkAsymKeyTag *key, const BlkSign2GRequestTag *request, const u8 *sig,
                                u32 sigLen) {
  if (key == nullptr || request == nullptr || sig == nullptr) return QE_ERR_INVALID_PARAM;
  if (key->type == ASYM_ALG_RSA) return PlatformVerify2GRsaPkcs1_5(slot, key, request, sig, sigLen);
  if (key->type != ASYM_ALG_SM2) return QE_ERR_INVALID_PARAM;
  if (request->hashAlg != HASH_ALG_SM3 && request->hashAlg != HASH_ALG_SHA256) return FAT_ERR_NOT_SUPPORTED;
  if (sigLen != 128) return QE_ERR_VERIFY;
  // The 64-byte block imitates padding type 9: its DigestInfo names an OCTET STRING of 0x28 bytes.
  u8 info[96];
  const u32 prefixLen = QeHashGetOid(request->hashAlg, info);
  if (prefixLen == 0 || prefixLen > 32) return QE_ERR_INVALID_PARAM;
  info[prefixLen - 1] = 0x28;
  u32 digestLen = 0;
  if (u32 rc = RequestDigest(key, request, info + prefixLen, &digestLen); rc != 0) return rc;
  u8 block[64];
  u32 blockLen = sizeof block;
  if (u32 rc = QePadding(info, prefixLen + digestLen, PADDING_TYPE9, sizeof block, block, &blockLen); rc != 0)
    return rc;
  for (u32 half = 0; half < 2; ++half) {
    const u8 *s = sig + 64 * half;
    if (QeSm2Verify(key->body.sm2.x, key->body.sm2.y, block + 32 * half, s, s + 32) != 0) return QE_ERR_VERIFY;
  }
  return 0;
}

QE_API u32 PlatformFatSign1GYarekWmtr(u32 slot, u16 keyFid, u32, u32 cardHashAlg, const u8 *hash, u32 hashLen,
                                      u8 *sig, u32 *sigLen) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  const u8 p2 = static_cast<u8>(cardHashAlg);
  if (ctx->param9 == 0) return CosSign1G(slot, keyFid, p2, hash, hashLen, sig, sigLen);
  // The verification travels inside the signing command. Its key material is this process's own cache
  // record (length, then the PIN key as entry [5] gives it): never the shared copy, never a PIN that could
  // be turned back into its text.
  u32 keyLen;
  std::memcpy(&keyLen, ctx->pinCache, 4);
  if (keyLen == 0 || keyLen > sizeof ctx->pinCache - 4) return QE_ERR_INVALID_DATA;
  if (gc_blkCustFunFat.GenVerifyApdu == nullptr) return QE_ERR_INVALID_DATA;
  u8 verify[128];
  u32 verifyLen = sizeof verify;
  u32 rc = gc_blkCustFunFat.GenVerifyApdu(slot, 1, ctx->pinCache + 4, keyLen, verify, &verifyLen);
  if (rc == 0 && verifyLen < 5) rc = COS_ERR_ANSWER;
  u8 extra[130];
  if (rc == 0) {
    extra[0] = 0x01, extra[1] = 0x01;
    std::memcpy(extra + 2, verify + 5, verifyLen - 5);
    rc = CosSign1GCombined(slot, keyFid, p2, hash, hashLen, extra, verifyLen - 5 + 2, sig, sigLen);
  }
  QeMemSafeClear(verify, sizeof verify);
  QeMemSafeClear(extra, sizeof extra);
  return rc;
}
