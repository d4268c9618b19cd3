/*
 * Opens, loads and releases slot hash contexts, and converts signature data between SKF and token
 * forms. SlotHash::Init stores the hash id that later decides how SetValue lays out its bytes, so
 * Init comes first. SkfGetHashAlgFromSignData picks such an id from the data itself.
 */
#include "slot/skf/skf_crypto_common.h"

#include <cstring>
#include <vector>

#include "common/crypto/qe_hash.h"
#include "slot/xslot/xslot.h"

namespace qe::skf {

u32 ReadCntInfo(u32 slotCnt, BlkCntInfoTag *info) {
  std::memset(info, 0, sizeof *info);
  return XSlotCntGetInfo(slotCnt, info);
}

u32 SlotHash::Init(u32 slot, u32 hashId) {
  Release();
  hashId_ = hashId;
  return XSlotHashInit(slot, hashId, &handle_);
}

u32 SlotHash::SetValue(std::span<const u8> value) {
  if (hashId_ != kHashExternal) return XSlotHashSetValue(handle_, value.data());
  // The slot call takes no length, so an outside value carries its own: five bytes go out as a
  // 4-byte count of 5 and the value, nine in all.
  std::vector<u8> framed(4 + value.size());
  const u32 n = static_cast<u32>(value.size());
  std::memcpy(framed.data(), &n, 4);
  if (n != 0) std::memcpy(framed.data() + 4, value.data(), n);
  return XSlotHashSetValue(handle_, framed.data());
}

void SlotHash::Release() {
  if (handle_ != 0) XSlotHashRelease(handle_);
  handle_ = 0;
}

u32 SkfGetHashAlgFromSignData(u8 *data, u32 *len) {
  struct Known {
    u32 id, digest;
  };
  constexpr Known kKnown[] = {{0x80000001, 16}, {0x80000002, 20}, {0x80000003, 32},
                              {0x80000004, 48}, {0x80000005, 64}, {0x80000006, 32}};
  for (const Known &k : kKnown) {
    u8 prefix[64];
    const u32 n = QeHashGetOid(k.id, prefix);
    // A prefix counts only when exactly its digest follows, so a short value is never taken for a digest.
    if (n == 0 || n > sizeof prefix || *len != n + k.digest || std::memcmp(data, prefix, n) != 0) continue;
    // With a 19-byte prefix and a 32-byte digest, 51 bytes become 32; the two ranges can overlap,
    // hence memmove.
    std::memmove(data, data + n, k.digest);
    *len = k.digest;
    return k.id;
  }
  if (*len == 36) return kHashMd5Sha1;
  if (*len == 32) return kHashSm3;
  return kHashExternal;
}

void EccSignatureFromRaw(const u8 rs[64], ECCSIGNATUREBLOB *blob) {
  std::memset(blob, 0, sizeof *blob);
  // Right-aligned: in a 64-byte field the 32 bytes land at offset 32, after zeros from the memset.
  std::memcpy(blob->r + sizeof blob->r - kSm2Bytes, rs, kSm2Bytes);
  std::memcpy(blob->s + sizeof blob->s - kSm2Bytes, rs + kSm2Bytes, kSm2Bytes);
}

void RawFromEccSignature(const ECCSIGNATUREBLOB &blob, u8 rs[64]) {
  std::memcpy(rs, blob.r + sizeof blob.r - kSm2Bytes, kSm2Bytes);
  std::memcpy(rs + kSm2Bytes, blob.s + sizeof blob.s - kSm2Bytes, kSm2Bytes);
}

}  // namespace qe::skf
