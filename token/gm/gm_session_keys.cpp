// Session keys of a GM token: made by the card and handed out wrapped for an outside public key, imported
// plain or wrapped by a container key, and used by cipher and MAC streams that run on the card. The host
// keeps one node per key (its card id, container and application) with the stream's held-back bytes:
// the card only ever receives whole blocks, in the largest pieces a command carries.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_keys.h"
#include "token/gm/gm_list_items.h"
#include "token/gm/gm_nodes.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_target.h"

using namespace qe::gm;

namespace {

constexpr u32 kModeEcb = 0, kModeCbc = 1, kModeMac = 4;
constexpr u32 kSm2Bytes = 32, kSm2WrapHead = 96, kEccCipherBlobHead = 164;
// The command's own fields (ids, key id, lengths) next to the data of one stream piece.
constexpr u32 kPieceOverhead = 32;

bool KnownMode(u32 mode) { return mode == kModeEcb || mode == kModeCbc || mode == kModeMac; }

// Block and key length of a symmetric algorithm id; false for an algorithm the family does not know.
bool SymmSizes(u32 alg, u32 *block, u32 *keyLen) {
  struct Row {
    u32 alg, block, keyLen;
  };
  static constexpr Row kRows[] = {
      {SYMM_ALG_3DES_2KEY, 8, 16}, {SYMM_ALG_3DES_3KEY, 8, 24}, {SYMM_ALG_AES128, 16, 16},
      {SYMM_ALG_AES192, 16, 24},   {SYMM_ALG_AES256, 16, 32},   {SYMM_ALG_SSF33, 16, 16},
      {SYMM_ALG_SM1, 16, 16},      {SYMM_ALG_SM4, 16, 16},      {SYMM_ALG_DES, 8, 8},
  };
  for (const Row &r : kRows)
    if (r.alg == alg) return *block = r.block, *keyLen = r.keyLen, true;
  return false;
}

BlkGMSKeyNodeTag KeyOf(const CntTarget &t, u32 keyId) {
  BlkGMSKeyNodeTag k{};
  k.keyId = keyId, k.cnt = t.cnt, k.app = t.app;
  return k;
}

BlkGMSKeyNodeTag *FindKey(const CntTarget &t, u32 keyId) {
  BlkGMSKeyNodeTag key = KeyOf(t, keyId);
  return FindItem<BlkGMSKeyNodeTag>(t.ctx->sessionKeys, &key, GMSymmKeyCmpNode);
}

u32 AddKey(const CntTarget &t, u32 keyId, u32 mode) {
  BlkGMSKeyNodeTag node = KeyOf(t, keyId);
  node.mac = mode == kModeMac ? 1 : 0;
  return UpdateItem(t.ctx->sessionKeys, &node, GMSymmKeyCmpNode);
}

void EndStream(BlkGMSKeyNodeTag &node) {
  QeMemSafeClear(node.pending, sizeof node.pending);
  node.pendingLen = 0;
  node.running = 0;
}

// The size-query convention ahead of a card command that cannot be asked twice.
u32 CheckRoom(u32 needed, const u8 *out, u32 *outLen, bool *query) {
  *query = out == nullptr;
  if (out == nullptr) return *outLen = needed, 0u;
  if (*outLen < needed) return *outLen = needed, GM_ERR_SHORT_BUFFER;
  return 0;
}

// The largest whole-block piece of stream data a command carries; the card reports the command size, so a
// size that leaves no whole block is refused instead of looping or underflowing.
u32 PieceLength(const CntTarget &t, u32 block, u32 *piece) {
  if (u32 rc = RefreshTokenInfo(t.ctx); rc != 0) return rc;
  const u32 m = TokenInfo(t.ctx)->maxCommandData;
  if (m <= kPieceOverhead || (m - kPieceOverhead) / block == 0) return GMCOS_ERR_ANSWER;
  *piece = (m - kPieceOverhead) / block * block;
  return 0;
}

}  // namespace

QE_API u32 GMSKeyCreate(u32 slot, u32 app, u32 cnt, u32 algorithm, u32 mode, const BlkAsymKeyTag *wrappingKey,
                        u8 *out, u32 *outLen, u32 *keyId) {
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  if (!KnownMode(mode)) return GM_ERR_PARAM;
  u32 block = 0, keyLen = 0;
  if (wrappingKey == nullptr || outLen == nullptr || !SymmSizes(algorithm, &block, &keyLen)) return GM_ERR_PARAM;
  u16 id = 0;
  bool query = false;
  if (wrappingKey->type == ASYM_ALG_RSA) {
    if (u32 rc = CheckRoom(wrappingKey->length, out, outLen, &query); rc != 0 || query) return rc;
    if (u32 rc = GMCosRSACreateSessionKey(slot, t.AppId(), t.CntId(), algorithm, mode, wrappingKey, &id, out, outLen);
        rc != 0)
      return rc;
  } else if (wrappingKey->type == ASYM_ALG_SM2) {
    // X, Y, HASH and the cipher of the key: the room is checked before the card makes a key.
    if (u32 rc = CheckRoom(kSm2WrapHead + keyLen, out, outLen, &query); rc != 0 || query) return rc;
    BlkGMEccCipherBlobTag blob{};
    if (u32 rc = GMCosECCCreateSessionKey(slot, t.AppId(), t.CntId(), algorithm, mode, wrappingKey, &id, &blob);
        rc != 0)
      return rc;
    if (blob.cipherLen > *outLen - kSm2WrapHead) return GMCOS_ERR_ANSWER;
    std::memcpy(out, blob.x + 32, kSm2Bytes);
    std::memcpy(out + 32, blob.y + 32, kSm2Bytes);
    std::memcpy(out + 64, blob.hash, 32);
    std::memcpy(out + kSm2WrapHead, blob.cipher, blob.cipherLen);
    *outLen = kSm2WrapHead + blob.cipherLen;
  } else {
    return GM_ERR_PARAM;
  }
  if (keyId != nullptr) *keyId = id;
  return AddKey(t, id, mode);
}

QE_API u32 GMSKeyCreate2(u32 slot, u32 app, u32 cnt, u32, u32 mode, u32 keyId) {
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  if (!KnownMode(mode)) return GM_ERR_PARAM;
  if (FindKey(t, keyId) != nullptr) return QE_ERR_EXISTS;
  return AddKey(t, keyId, mode);
}

QE_API u32 GMSKeyExport(u32 slot, u32 app, u32 cnt, u32 keyId, u32, const BlkAsymKeyTag *wrappingKey, u8 *out,
                        u32 *outLen) {
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  if (wrappingKey == nullptr || outLen == nullptr) return GM_ERR_PARAM;
  if (wrappingKey->type == ASYM_ALG_RSA) {
    bool query = false;
    if (u32 rc = CheckRoom(wrappingKey->length, out, outLen, &query); rc != 0 || query) return rc;
    return GMCosRSAExportSessionKey(slot, t.AppId(), t.CntId(), static_cast<u16>(keyId), wrappingKey, out, outLen);
  }
  if (wrappingKey->type != ASYM_ALG_SM2) return GM_ERR_PARAM;
  // ECCCIPHERBLOB: X and Y in 64-byte fields, HASH, u32 CipherLen, the cipher; handed out by the size-query
  // convention, never written past the caller's room.
  u8 blob[kEccCipherBlobHead + 64];
  u32 blobLen = sizeof blob;
  if (u32 rc = GMCosECCReadSessionKey(slot, t.AppId(), t.CntId(), static_cast<u16>(keyId), wrappingKey, blob, &blobLen);
      rc != 0)
    return rc;
  return QeGetReturnData(blob, blobLen, out, outLen);
}

QE_API u32 GMSKeyImport(u32 slot, u32 app, u32 cnt, const BlkSKeyImportInfoTag *info, const u8 *data, u32 len,
                        u32 *keyId) {
  if (info == nullptr) return GM_ERR_PARAM;
  u32 words[6];
  std::memcpy(words, info, sizeof words);
  const u32 method = words[2], wrapSpec = words[3], alg = words[4], mode = words[5];
  if (method != 1 && method != 2) return GM_ERR_NOT_SUPPORTED;
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  // The mode is checked before the card holds a key no node would ever name.
  if (!KnownMode(mode) || data == nullptr || len == 0) return GM_ERR_PARAM;
  u16 id = 0;
  if (method == 1) {
    if (u32 rc = RefreshTokenInfo(t.ctx); rc != 0) return rc;
    const u32 rc = TokenInfo(t.ctx)->hwVersion[0] < 2
                       ? GMCosSetSymmKey_Old(slot, t.AppId(), t.CntId(), alg, mode, data, len, &id)
                       : GMCos_Ex_SetSymmKey(slot, t.AppId(), t.CntId(), alg, mode, data, len, &id);
    if (rc != 0) return rc;
  } else {
    const BlkGMTokenKeyInfoTag &wrap = KeyInfo(*t.cntRecord, wrapSpec == 1 ? 1 : 2);
    std::vector<u8> packed(data, data + len);
    if (wrap.algorithm == 1) {
      // X || Y || HASH || C becomes bits || X || Y || HASH || u32 C length || C.
      const u32 kl = wrap.keyBytes;
      if (kl == 0 || kl > 64 || len <= 2 * kl + 32) return GM_ERR_PARAM;
      const u32 c = len - 2 * kl - 32;
      packed.assign(8 + len, 0);
      const u32 bits = kl * 8;
      const u8 head[4] = {static_cast<u8>(bits >> 24), static_cast<u8>(bits >> 16), static_cast<u8>(bits >> 8),
                          static_cast<u8>(bits)};
      const u8 cLen[4] = {static_cast<u8>(c >> 24), static_cast<u8>(c >> 16), static_cast<u8>(c >> 8),
                          static_cast<u8>(c)};
      std::memcpy(packed.data(), head, 4);
      std::memcpy(packed.data() + 4, data, 2 * kl + 32);
      std::memcpy(packed.data() + 4 + 2 * kl + 32, cLen, 4);
      std::memcpy(packed.data() + 8 + 2 * kl + 32, data + 2 * kl + 32, c);
    }
    const u32 rc = GMCosImportSessionKey(slot, t.AppId(), t.CntId(), alg, mode, packed.data(),
                                         static_cast<u32>(packed.size()), &id);
    QeMemSafeClear(packed.data(), static_cast<u32>(packed.size()));
    if (rc != 0) return rc;
  }
  if (keyId != nullptr) *keyId = id;
  return AddKey(t, id, mode);
}

QE_API u32 GMSKeyDestroy(u32 slot, u32 app, u32 cnt, u32 keyId) {
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  if (u32 rc = GMCosDestorySession(slot, t.AppId(), t.CntId(), static_cast<u16>(keyId)); rc != 0) return rc;
  BlkGMSKeyNodeTag key = KeyOf(t, keyId);
  return DeleteItem(t.ctx->sessionKeys, &key, GMSymmKeyCmpNode);
}

QE_API u32 GMSKeyOperationInit(u32 slot, u32 app, u32 cnt, u32 keyId, const void *params) {
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  if (params == nullptr) return GM_ERR_PARAM;
  BlkGMSKeyOpParamTag p;
  std::memcpy(&p, params, sizeof p);
  u32 block = 0, keyLen = 0;
  if (!KnownMode(p.mode) || p.ivLen > sizeof p.iv || p.padding > 1 || !SymmSizes(p.algorithm, &block, &keyLen))
    return GM_ERR_PARAM;
  // The host pads before the final block and removes the padding after it: the card is told to add or
  // strip none, so a card that honours the word cannot pad twice.
  BlkGMCipherParamTag card{};
  card.alg = p.algorithm, card.mode = p.mode, card.padding = 0;
  card.ivLen = p.mode == kModeEcb ? 0 : p.ivLen;
  std::memcpy(card.iv, p.iv, card.ivLen);
  const u16 a = t.AppId(), c = t.CntId(), k = static_cast<u16>(keyId);
  const u32 rc = p.mode == kModeMac ? GMCosMacInit(slot, a, c, k, &card)
                 : p.encrypt != 0   ? GMCosEncryptInit(slot, a, c, k, &card)
                                    : GMCosDecryptInit(slot, a, c, k, &card);
  if (rc != 0) return rc;
  BlkGMSKeyNodeTag node = KeyOf(t, keyId);
  node.mac = p.mode == kModeMac ? 1 : 0;
  node.encrypt = p.mode == kModeMac ? 0 : (p.encrypt != 0 ? 1 : 0);
  node.alg = p.algorithm, node.padding = p.padding, node.running = 1;
  return UpdateItem(t.ctx->sessionKeys, &node, GMSymmKeyCmpNode);
}

QE_API u32 GMSKeyOperationUpdate(u32 slot, u32 app, u32 cnt, u32 keyId, const u8 *in, u32 inLen, u8 *out,
                                 u32 *outLen) {
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  BlkGMSKeyNodeTag *node = FindKey(t, keyId);
  if (node == nullptr) return QE_ERR_NOT_FOUND;
  u32 block = 0, keyLen = 0;
  if (node->running == 0 || !SymmSizes(node->alg, &block, &keyLen)) return GM_ERR_PARAM;
  if ((in == nullptr && inLen != 0) || (outLen == nullptr && node->mac == 0)) return GM_ERR_PARAM;
  const u64 total = u64{node->pendingLen} + inLen;
  const u32 rest = static_cast<u32>(total & (block - 1));
  u32 kept = rest;
  if (node->mac != 0 && rest == 0) kept = total != 0 ? block : 0;
  if (node->mac == 0 && node->encrypt == 0 && node->padding == 1 && rest == 0)
    kept = static_cast<u32>(std::min<u64>(total, block));
  const u64 sent = total - kept;
  if (sent > 0xFFFFFFF0u) return GM_ERR_PARAM;
  if (node->mac == 0) {
    if (out == nullptr) return *outLen = static_cast<u32>(sent), 0u;
    if (*outLen < sent) return *outLen = static_cast<u32>(sent), GM_ERR_SHORT_BUFFER;
  }
  u32 piece = 0;
  if (u32 rc = PieceLength(t, block, &piece); rc != 0) return rc;
  std::vector<u8> joined(node->pending, node->pending + node->pendingLen);
  if (inLen != 0) joined.insert(joined.end(), in, in + inLen);
  const u16 a = t.AppId(), c = t.CntId(), k = static_cast<u16>(keyId);
  u32 written = 0, rc = 0;
  for (u64 at = 0; rc == 0 && at < sent; at += piece) {
    const u32 n = static_cast<u32>(std::min<u64>(piece, sent - at));
    const u8 *p = joined.data() + at;
    if (node->mac != 0) {
      rc = GMCosMacUpdate(slot, a, c, k, p, n);
    } else {
      u32 room = *outLen - written;
      rc = node->encrypt != 0 ? GMCosEncryptUpdate(slot, a, c, k, p, n, out + written, &room)
                              : GMCosDecryptUpdate(slot, a, c, k, p, n, out + written, &room);
      written += rc == 0 ? room : 0;
    }
  }
  if (rc == 0) {
    std::memcpy(node->pending, joined.data() + sent, kept);
    node->pendingLen = kept;
    if (outLen != nullptr) *outLen = node->mac != 0 ? 0 : written;
  }
  QeMemSafeClear(joined.data(), static_cast<u32>(joined.size()));
  return rc;
}

QE_API u32 GMSKeyOperationFinal(u32 slot, u32 app, u32 cnt, u32 keyId, u8 *out, u32 *outLen) {
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  BlkGMSKeyNodeTag *node = FindKey(t, keyId);
  if (node == nullptr) return QE_ERR_NOT_FOUND;
  u32 block = 0, keyLen = 0;
  if (node->running == 0 || !SymmSizes(node->alg, &block, &keyLen) || outLen == nullptr) return GM_ERR_PARAM;
  if (out == nullptr) return *outLen = block, 0u;
  const u16 a = t.AppId(), c = t.CntId(), k = static_cast<u16>(keyId);
  u8 last[32] = {};
  u32 lastLen = node->pendingLen;
  std::memcpy(last, node->pending, std::min<u32>(lastLen, block));
  if (node->mac == 0 && node->encrypt != 0 && node->padding == 1) {
    u32 padded = sizeof last;
    if (u32 rc = QePadding(node->pending, node->pendingLen, PADDING_PKCS5, block, last, &padded); rc != 0)
      return EndStream(*node), rc;
    lastLen = padded;
  }
  if (lastLen % block != 0) {
    // Not a whole block: the card's decryption is ended over the next whole block (its answer is of no use)
    // and the operation fails.
    if (node->mac == 0 && node->encrypt == 0) {
      u8 ignored[32];
      u32 ignoredLen = sizeof ignored;
      GMCosDecryptFinal(slot, a, c, k, last, block, ignored, &ignoredLen);
      QeMemSafeClear(ignored, sizeof ignored);
    }
    EndStream(*node);
    QeMemSafeClear(last, sizeof last);
    return GM_ERR_PARAM;
  }
  // The card's final answer cannot be asked for again: the room is checked first.
  const u32 needed = node->mac != 0 ? block : lastLen;
  if (*outLen < needed) return *outLen = needed, GM_ERR_SHORT_BUFFER;
  u8 result[32];
  u32 resultLen = sizeof result;
  u32 rc = node->mac != 0      ? GMCosMacFinal(slot, a, c, k, last, lastLen, result, &resultLen)
           : node->encrypt != 0 ? GMCosEncryptFinal(slot, a, c, k, last, lastLen, result, &resultLen)
                                : GMCosDecryptFinal(slot, a, c, k, last, lastLen, result, &resultLen);
  if (rc == 0 && node->mac == 0 && node->encrypt == 0 && node->padding == 1 && resultLen != 0) {
    u8 plain[32];
    u32 plainLen = sizeof plain;
    rc = QePaddingRemove(result, resultLen, PADDING_PKCS5, block, plain, &plainLen);
    if (rc == 0) std::memcpy(result, plain, plainLen), resultLen = plainLen;
    QeMemSafeClear(plain, sizeof plain);
  }
  if (rc == 0 && resultLen > *outLen) rc = GMCOS_ERR_ANSWER;
  if (rc == 0) {
    std::memcpy(out, result, resultLen);
    *outLen = resultLen;
  }
  EndStream(*node);
  QeMemSafeClear(last, sizeof last);
  QeMemSafeClear(result, sizeof result);
  return rc;
}
