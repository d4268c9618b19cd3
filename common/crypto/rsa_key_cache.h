// Prepared OpenSSL key objects for RSA key material that is used again. OpenSSL keeps the Montgomery
// set-up and the blinding factors inside the key object, so an object built per call pays them every time;
// a small cache keyed by the key material itself pays them once. Entries (their copy of the material and the
// key object) are wiped when they are evicted, when the cache is cleared and at the runtime's last stop.
#pragma once

#include <openssl/rsa.h>

#include <memory>

#include "common/runtime/qe_types.h"

namespace qecrypto {

using SharedRsa = std::shared_ptr<RSA>;

// Key material of one key as the cache compares it: a kind tag and the byte fields, in a fixed order. It is
// collected on the stack (no allocation per call) and its used part is wiped when it goes. Material of keys
// larger than the library handles does not fit; such keys are built for the call and never cached.
class RsaKeyMaterial {
 public:
  explicit RsaKeyMaterial(u8 kind);
  ~RsaKeyMaterial();
  RsaKeyMaterial(const RsaKeyMaterial &) = delete;
  RsaKeyMaterial &operator=(const RsaKeyMaterial &) = delete;
  void Add(const u8 *field, size_t length);
  void AddWord(u32 value);
  const u8 *data() const { return bytes_; }
  size_t size() const { return size_; }
  bool fits() const { return fits_; }

 private:
  // The largest private key: a tag, a word, two 512-byte fields, a 4-byte exponent and five 256-byte fields,
  // each field with its length word.
  static constexpr size_t kCapacity = 1 + 4 + 2 * (4 + 512) + (4 + 4) + 5 * (4 + 256);
  size_t size_ = 0;
  bool fits_ = true;
  alignas(8) u8 bytes_[kCapacity];
};

// The cached object for this material, or null.
SharedRsa FindPreparedRsaKey(const RsaKeyMaterial &material);
// Caches a freshly built object (which it then owns) and answers the object to use: the cached one when
// another thread prepared the same key meanwhile.
SharedRsa KeepPreparedRsaKey(const RsaKeyMaterial &material, RSA *built);

// The object for this material: a cached one, or the one build() makes (cached when it is not null).
template <typename Build>
SharedRsa PreparedRsaKey(const RsaKeyMaterial &material, Build build) {
  if (SharedRsa found = FindPreparedRsaKey(material)) return found;
  RSA *built = build();
  return built == nullptr ? nullptr : KeepPreparedRsaKey(material, built);
}

// Wipes and drops every entry.
void ClearRsaKeyCache();
size_t RsaKeyCacheSize();
constexpr size_t kRsaKeyCacheCapacity = 8;

}  // namespace qecrypto
