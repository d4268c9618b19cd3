// Wiping of secrets and a byte buffer that wipes itself, for keys, nonces and intermediate values.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <vector>

#include "common/runtime/qe_types.h"

namespace qecrypto {

inline void Wipe(void *p, size_t n) {
  // A plain memset just before a release may be optimised away as a dead store; OPENSSL_cleanse is
  // made not to be.
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

// Covers the object's own bytes only, not memory it points to, so it suits plain structs and not
// types that own resources.
template <typename T>
inline void WipeObject(T &object) {
  Wipe(&object, sizeof(object));
}

// Heap bytes that are wiped before they are released.
class SecretBytes {
 public:
  explicit SecretBytes(size_t n = 0) : bytes_(n) {}
  // Without copies or moves, the destructor wipes the only buffer. The vector is never resized
  // either, so no reallocation leaves old bytes behind.
  SecretBytes(const SecretBytes &) = delete;
  SecretBytes &operator=(const SecretBytes &) = delete;
  ~SecretBytes() { Wipe(bytes_.data(), bytes_.size()); }
  u8 *data() { return bytes_.data(); }
  const u8 *data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  u8 &operator[](size_t i) { return bytes_[i]; }

 private:
  std::vector<u8> bytes_;
};

inline u32 LoadBe32(const u8 *p) {
  // Widening each byte first keeps the shift by 24 out of a signed int's sign bit.
  return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}
inline void StoreBe32(u8 *p, u32 v) {
  p[0] = u8(v >> 24); p[1] = u8(v >> 16); p[2] = u8(v >> 8); p[3] = u8(v);
}
inline u32 LoadLe32(const u8 *p) {
  return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}
inline void StoreLe32(u8 *p, u32 v) {
  p[0] = u8(v); p[1] = u8(v >> 8); p[2] = u8(v >> 16); p[3] = u8(v >> 24);
}
inline u64 LoadBe64(const u8 *p) { return (u64(LoadBe32(p)) << 32) | LoadBe32(p + 4); }
inline void StoreBe64(u8 *p, u64 v) { StoreBe32(p, u32(v >> 32)); StoreBe32(p + 4, u32(v)); }
inline u64 LoadLe64(const u8 *p) { return u64(LoadLe32(p)) | (u64(LoadLe32(p + 4)) << 32); }
inline void StoreLe64(u8 *p, u64 v) { StoreLe32(p, u32(v)); StoreLe32(p + 4, u32(v >> 32)); }
// The masks keep n = 0 from shifting by 32, which is undefined.
inline u32 Rotl32(u32 x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }

}  // namespace qecrypto
