// Hashing over the slot library's hash handles, and random numbers from the token.
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/runtime/qe_result.h"
#include "slot/pkcs11/p11_crypto.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/pkcs11/pkcs_vendor.h"
#include "token/shared/slot_result.h"
#include "slot/xslot/xslot.h"

using namespace qe::pkcs11;

namespace {

constexpr u64 kCkmMd5Sha1 = 0x80770001, kCkmDigestFromOutside = 0x80000014;
constexpr size_t kHashValueRoom = 512;

// Lengths at the interface are u64; the slot library takes u32.
bool FitsU32(u64 value) { return value <= 0xFFFFFFFFu; }

}  // namespace

namespace qe::pkcs11 {

u32 GetSlotHashAlgId(u64 mechanism) {
  switch (mechanism) {
    case CKM_MD5: return HASH_ALG_MD5;
    case CKM_SHA_1: return HASH_ALG_SHA1;
    case CKM_SHA256: return HASH_ALG_SHA256;
    case CKM_SHA384: return HASH_ALG_SHA384;
    case CKM_SHA512: return HASH_ALG_SHA512;
    case kCkmMd5Sha1: return HASH_ALG_MD5_SHA1;
    case kCkmDigestFromOutside: return HASH_ALG_EXTERNAL;
    default: return mechanism == g_ulCkmSm3 ? u32{HASH_ALG_SM3} : 0u;
  }
}

}  // namespace qe::pkcs11

QE_API u32 PKLib_HashInit(u64 slot, u64 mechanism, u64 *hash) {
  if (hash == nullptr) return kRvArgumentsBad;
  const u32 hashId = GetSlotHashAlgId(mechanism);
  if (hashId == 0) return kRvMechanismInvalid;
  u32 handle = 0;
  if (u32 rc = XSlotHashInit(Low32(slot), hashId, &handle); rc != 0) return rc;
  *hash = handle;
  return 0;
}

QE_API u32 PKLib_HashUpdate(u64 hash, const u8 *data, u64 length) {
  if (!FitsU32(length)) return kRvArgumentsBad;
  return XSlotHashData(Low32(hash), data, static_cast<u32>(length), 0);
}

// A hash finished by an earlier call (the usual length query, then the value) is not finished again.
QE_API u32 PKLib_HashFinal(u64 hash, u8 *out, u64 *length) {
  const u32 rc = XSlotHashData(Low32(hash), nullptr, 0, 1);
  if (rc != 0 && rc != SLOT_ERR_HASH_FINISHED) return rc;
  if (length == nullptr) return 0;
  u32 room = FitsU32(*length) ? static_cast<u32>(*length) : 0xFFFFFFFFu;
  if (out == nullptr) room = 0;
  const u32 got = XSlotHashGetValue(Low32(hash), out, &room);
  if (got == SLOT_ERR_BUFFER_TOO_SMALL) {
    *length = room;
    return kRvBufferTooSmall;
  }
  if (got == 0) *length = room;
  return got;
}

// The slot library copies as many bytes as the hash needs (a digest's length, or a length word and up to 508
// bytes for a digest computed elsewhere) without being told the caller's length: it reads them from a zeroed
// copy of the caller's value, so a short value can never make it read past the caller's memory.
QE_API u32 PKLib_HashSetValue(u64 hash, const u8 *value, u64 length) {
  u8 copy[kHashValueRoom] = {};
  if (value == nullptr || length > sizeof copy) return kRvArgumentsBad;
  std::memcpy(copy, value, static_cast<size_t>(length));
  return XSlotHashSetValue(Low32(hash), copy);
}

QE_API u32 PKlib_HashHandleClose(u64 hash) { return XSlotHashRelease(Low32(hash)); }

QE_API u32 PKLib_Hash(...) { return 0; }

QE_API u32 PKLib_GetRandom(u64 slot, u8 *buffer, u64 length) {
  if (!FitsU32(length)) return kRvArgumentsBad;
  return Locked(Low32(slot), [&] { return XSlotGenRand(Low32(slot), buffer, static_cast<u32>(length)); });
}
