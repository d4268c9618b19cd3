// Card key blocks (kind, u16 big-endian length, algorithm, material) into key records, and key generation.
#include <cstring>

#include "common/runtime/qe_result.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_token_cfg.h"

using namespace qe::fat;

namespace {

// Parses the card's key blocks into key records and generates key pairs. CosGenKey sends the
// command, lets PubKeyFromCos read the front of the answer, and passes the rest to PriKeyFromCos
// if the answer is long enough to hold a private block. The order matters: PubKeyFromCos clears
// the record, and PriKeyFromCos takes the RSA size from what it left there.
constexpr u8 kAlgRsa = 0, kAlgEcc = 1;
constexpr u32 kSm2Bits = 256;  // the only curve the card generates

// The block's length field and algorithm after the size of the header has been checked.
bool Header(const u8 *block, u32 blockLen, u32 *length, u8 *alg) {
  if (block == nullptr || blockLen < 4) return false;
  *length = Be16At(block + 1);
  *alg = block[3];
  return true;
}

}  // namespace

QE_API u32 PubKeyFromCos(const u8 *block, u32 blockLen, BlkAsymKeyTag *key) {
  u32 length = 0;
  u8 alg = 0;
  if (key == nullptr || !Header(block, blockLen, &length, &alg)) return QE_ERR_INVALID_PARAM;
  const u8 *m = block + 4;
  // The record is cleared before the block is judged, so a later error leaves the caller without
  // the old key.
  std::memset(key, 0, sizeof *key);
  if (alg == kAlgRsa) {
    if (length < 128 || length > 512) return QE_ERR_GENERAL;
    // Eight bytes are the header and the fixed exponent field: a 256-byte modulus needs 264.
    if (blockLen < 8 + length) return COS_ERR_ANSWER;
    key->type = ASYM_ALG_RSA;
    key->length = length;
    std::memcpy(key->body.rsa.n, m, length);
    const u8 *e = m + length;
    // Leading zeros of the exponent are dropped: 00 01 00 01 becomes 01 00 01 with length 3.
    // Stopping at three keeps at least one byte.
    u32 skip = 0;
    while (skip < 3 && e[skip] == 0) ++skip;
    key->body.rsa.eLen = 4 - skip;
    std::memcpy(key->body.rsa.e, e + skip, 4 - skip);
    return 0;
  }
  if (alg == kAlgEcc) {
    // Only the curve size the card knows: a larger length would copy past the record's fields.
    if (length != kSm2Bits) return COS_ERR_ANSWER;
    // The block gives bits and the record holds bytes: 256 becomes 32, so 4 + 64 = 68 bytes are
    // needed.
    const u32 l = length / 8;
    if (blockLen < 4 + 2 * l) return COS_ERR_ANSWER;
    key->type = ASYM_ALG_SM2;
    key->length = l;
    std::memcpy(key->body.sm2.x, m, l);
    std::memcpy(key->body.sm2.y, m + l, l);
    return 0;
  }
  return COS_ERR_ANSWER;
}

// Private parts go into a record that already holds the public key of the same pair.
QE_API u32 PriKeyFromCos(const u8 *block, u32 blockLen, BlkAsymKeyTag *key) {
  u32 length = 0;
  u8 alg = 0;
  if (key == nullptr || !Header(block, blockLen, &length, &alg)) return QE_ERR_INVALID_PARAM;
  const u8 *m = block + 4;
  if (alg == kAlgRsa) {
    // The size comes from the record, not from the block; a record without an RSA public key gives
    // 0 and is refused.
    const u32 l = key->type == ASYM_ALG_RSA ? key->length : 0;
    if (l < 128 || l > 512) return QE_ERR_GENERAL;
    if (blockLen > 4 && m[0] == 0x82) {
      if (blockLen < 4 + 2 * l) return COS_ERR_ANSWER;
      std::memcpy(key->body.rsa.d, m + l, l);
      return 0;
    }
    const u32 h = l / 2;
    // Five half-length parts follow the header: a 256-byte key needs 4 + 640 = 644 bytes.
    if (blockLen < 4 + 5 * h) return COS_ERR_ANSWER;
    std::memcpy(key->body.rsa.p, m, h);
    std::memcpy(key->body.rsa.q, m + h, h);
    std::memcpy(key->body.rsa.dp, m + 2 * h, h);
    std::memcpy(key->body.rsa.dq, m + 3 * h, h);
    std::memcpy(key->body.rsa.qinv, m + 4 * h, h);
    return 0;
  }
  if (alg == kAlgEcc) {
    // The length field may be in bits or in bytes, 256 or 32; either way 32 bytes are copied.
    if (length != kSm2Bits && length != kSm2Bits / 8) return COS_ERR_ANSWER;
    if (blockLen < 4 + 32) return COS_ERR_ANSWER;
    std::memcpy(key->body.sm2.d, m, 32);
    return 0;
  }
  return COS_ERR_ANSWER;
}

QE_API u32 CosGenKey(u32 slot, u16 pubFid, u16 priFid, u8 p2, u16 param, BlkAsymKeyTag *key) {
  BlkCosCacheTag *cache = nullptr;
  if (u32 rc = CosGetGlobalInfo(slot, &cache); rc != 0) return rc;
  BlkTokenCfgTag *cfg = nullptr;
  if (u32 rc = GetMergedTokenCfg(slot, &cfg); rc != 0) return rc;
  ApduBuilder a{0x80, 0x46};
  // Without a public file id the command carries no data, and priFid and param are ignored.
  if (pubFid == 0) {
    a.Byte(0x03).Byte(p2).Byte(0x00);
  } else {
    const bool withParam = (cache->ability.capability[3] & 0x80) != 0;
    a.Byte(0x00).Byte(p2).Byte(withParam ? 6 : 4).Be16(pubFid).Be16(priFid);
    // Confirm mode 1 in the token configuration overrides the caller's param with 5.
    if (withParam) a.Be16(cfg->confirmMode == 1 ? 5 : param);
  }
  std::vector<u8> answer(2048);
  u32 got = static_cast<u32>(answer.size());
  if (u32 rc = SendWrapped(slot, a.Data(), a.Size(), answer.data(), got, &got); rc != 0) return rc;
  // Success without a record: the key pair was generated, but the caller wants no key or the card
  // returned none.
  if (key == nullptr || got == 0) return 0;
  if (u32 rc = PubKeyFromCos(answer.data(), got, key); rc != 0) return rc;
  const u32 l = key->length;
  const bool rsa = key->type == ASYM_ALG_RSA;
  const u32 publicSize = rsa ? l + 8 : 2 * l + 4;
  // Both blocks together. RSA with 256 bytes gives 640 + 256 + 12 = 908, which is 264 public plus
  // 644 private; SM2 gives 104, which is 68 plus 36. A shorter answer is taken as the public key
  // alone.
  const u32 withPrivate = rsa ? 5 * l / 2 + l + 12 : 3 * l + 8;
  if (got >= withPrivate) return PriKeyFromCos(answer.data() + publicSize, got - publicSize, key);
  return 0;
}
