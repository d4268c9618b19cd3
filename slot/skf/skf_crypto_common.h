// What the cryptographic SKF operations share: the container's key attributes, a slot hash context that is
// released on every path, the SM2 signature blob, the hash of data to be signed, and session-key records.
#pragma once

#include <span>

#include "common/runtime/qe_types.h"
#include "slot/skf/skf_types.h"
#include "token/funclist/container_info.h"

namespace qe::skf {

constexpr u32 kKeySpecExchange = 1;
constexpr u32 kKeySpecSign = 2;
constexpr u32 kAttrPublic = 0x1, kAttrPrivate = 0x2;
constexpr u32 kCntAlgRsa = 0, kCntAlgSm2 = 1;
constexpr u32 kHashSm3 = 0x80000006, kHashExternal = 0x800000FF, kHashMd5Sha1 = 0x80000007;
constexpr u32 kSm2Bytes = 32;

u32 ReadCntInfo(u32 slotCnt, BlkCntInfoTag *info);
inline const BlkCntAttrTag &KeyAttr(const BlkCntInfoTag &info, u32 keySpec) {
  return keySpec == kKeySpecSign ? info.sign : info.exchange;
}

// A slot hash context owned by one call.
class SlotHash {
 public:
  SlotHash() = default;
  ~SlotHash() { Release(); }
  SlotHash(const SlotHash &) = delete;
  SlotHash &operator=(const SlotHash &) = delete;
  u32 Init(u32 slot, u32 hashId);
  // The digest (or, for the outside-value id, the value) to sign.
  u32 SetValue(std::span<const u8> value);
  void Release();
  // Hands the context to a record that releases it later.
  void Keep() { handle_ = 0; }
  u32 handle() const { return handle_; }
  u32 hashId() const { return hashId_; }

 private:
  u32 handle_ = 0;
  u32 hashId_ = 0;
};

// Recognises a DER DigestInfo prefix at the start of data and removes it (data keeps its first *len bytes);
// the digest must then have exactly its algorithm's length. Without a prefix: 36 bytes MD5 and SHA-1 joined,
// 32 SM3, anything else an outside value.
u32 SkfGetHashAlgFromSignData(u8 *data, u32 *len);

// ECCSIGNATUREBLOB from the token's r || s and back.
void EccSignatureFromRaw(const u8 rs[64], ECCSIGNATUREBLOB *blob);
void RawFromEccSignature(const ECCSIGNATUREBLOB &blob, u8 rs[64]);

}  // namespace qe::skf
