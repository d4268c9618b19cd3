// Steps shared by the PIN command builders of the hook entries and their variants: scoped wiping of secret
// buffers, block enciphering, the 3DES session key, the card's challenge and the copy of a finished command.
#pragma once

#include <cstring>

#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/fat/fat_hooks.h"

namespace qe::fat::pin {

// Wipes a set of secret buffers when the scope ends, on every path.
template <size_t N>
struct Wipe {
  void *p[N];
  u32 n[N];
  ~Wipe() {
    for (size_t i = 0; i < N; ++i) QeMemSafeClear(p[i], n[i]);
  }
};

inline u32 Ecb(u32 alg, const u8 *key, const u8 *in, u32 len, u8 *out) {
  u32 outLen = len;
  return QeSymmEncEcb(alg, key, in, len, out, &outLen);
}

// SK = 3DES_K(R || NOT R) for an 8-byte R.
inline u32 SessionKey(const u8 *k, const u8 *r, u8 sk[16]) {
  u8 block[16];
  std::memcpy(block, r, 8);
  for (int i = 0; i < 8; ++i) block[8 + i] = static_cast<u8>(~r[i]);
  u32 rc = Ecb(SYMM_ALG_3DES_2KEY, k, block, 16, sk);
  QeMemSafeClear(block, sizeof block);
  return rc;
}

inline u32 Card(u32 slot, u8 *out, u32 len) {
  if (gc_blkCustFunFat.GetRand == nullptr) return QE_ERR_INVALID_DATA;
  return gc_blkCustFunFat.GetRand(slot, 1, out, len);
}

inline u32 Emit(const u8 *apdu, u32 len, u8 *out, u32 *outLen) {
  if (out == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (*outLen < len) {
    *outLen = len;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, apdu, len);
  *outLen = len;
  return 0;
}


}  // namespace qe::fat::pin
