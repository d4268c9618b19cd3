// Prepared OpenSSL key objects for RSA key material that is used again. OpenSSL keeps the Montgomery
// set-up and the blinding factors inside the key object, so an object built per call pays them every time;
// a small cache keyed by the key material itself pays them once. Entries (their copy of the material and the
// key object) are wiped when they are evicted, when the cache is cleared and at the runtime's last stop.
#pragma once

#include <openssl/rsa.h>

#include <functional>
#include <memory>

#include "common/runtime/qe_types.h"

namespace qecrypto {

using SharedRsa = std::shared_ptr<RSA>;

// Key material of one key as the cache compares it: a kind tag and the byte fields, in a fixed order.
class RsaKeyMaterial {
 public:
  explicit RsaKeyMaterial(u8 kind);
  ~RsaKeyMaterial();
  RsaKeyMaterial(const RsaKeyMaterial &) = delete;
  RsaKeyMaterial &operator=(const RsaKeyMaterial &) = delete;
  void Add(const u8 *field, size_t length);
  void AddWord(u32 value);
  const u8 *data() const;
  size_t size() const;

 private:
  struct Bytes;
  std::unique_ptr<Bytes> bytes_;
};

// The object for this material: a cached one, or the one build() makes (cached when it is not null).
SharedRsa PreparedRsaKey(const RsaKeyMaterial &material, const std::function<RSA *()> &build);

// Wipes and drops every entry.
void ClearRsaKeyCache();
size_t RsaKeyCacheSize();
constexpr size_t kRsaKeyCacheCapacity = 8;

}  // namespace qecrypto
