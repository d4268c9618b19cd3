#include "common/crypto/rsa_key_cache.h"

#include <cstring>
#include <list>
#include <mutex>

#include "common/crypto/wipe.h"
#include "common/runtime/lib_init.h"

namespace qecrypto {

RsaKeyMaterial::RsaKeyMaterial(u8 kind) { bytes_[size_++] = kind; }
RsaKeyMaterial::~RsaKeyMaterial() { Wipe(bytes_, size_); }

void RsaKeyMaterial::AddWord(u32 value) {
  if (!fits_ || kCapacity - size_ < 4) {
    fits_ = false;
    return;
  }
  StoreBe32(bytes_ + size_, value);
  size_ += 4;
}

void RsaKeyMaterial::Add(const u8 *field, size_t length) {
  // The length goes in too, so fields cannot slide into each other.
  AddWord(u32(length));
  if (!fits_ || kCapacity - size_ < length) {
    fits_ = false;
    return;
  }
  std::memcpy(bytes_ + size_, field, length);
  size_ += length;
}

namespace {

// Equal bytes, in a time that depends on the length only: the material holds private keys.
bool SameBytes(const u8 *a, const u8 *b, size_t n) {
  u64 diff = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    u64 x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  for (; i < n; ++i) diff |= u64(a[i] ^ b[i]);
  return diff == 0;
}

struct Entry {
  SecretBytes material;
  SharedRsa key;
  Entry(const RsaKeyMaterial &m, SharedRsa k) : material(m.size()), key(std::move(k)) {
    std::copy(m.data(), m.data() + m.size(), material.data());
  }
  bool Matches(const RsaKeyMaterial &m) const {
    return material.size() == m.size() && SameBytes(material.data(), m.data(), m.size());
  }
};

// Most recently used first.
struct Cache {
  std::mutex lock;
  std::list<Entry> entries;
};
Cache &TheCache() {
  static Cache cache;
  return cache;
}

// The entry for the material, moved to the front; the cache's lock is held.
SharedRsa FindLocked(Cache &cache, const RsaKeyMaterial &material) {
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
    if (it->Matches(material)) {
      cache.entries.splice(cache.entries.begin(), cache.entries, it);
      return it->key;
    }
  return nullptr;
}

u32 StartNothing() { return 0; }
[[maybe_unused]] const bool kRegistered = qe::runtime::RegisterStartHook(StartNothing, ClearRsaKeyCache);

}  // namespace

SharedRsa FindPreparedRsaKey(const RsaKeyMaterial &material) {
  if (!material.fits()) return nullptr;
  Cache &cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  return FindLocked(cache, material);
}

SharedRsa KeepPreparedRsaKey(const RsaKeyMaterial &material, RSA *built) {
  SharedRsa key(built, RSA_free);  // RSA_free clears the private numbers
  if (!material.fits()) return key;
  Cache &cache = TheCache();
  std::list<Entry> evicted;
  std::lock_guard<std::mutex> guard(cache.lock);
  // Another thread may have prepared the same key meanwhile: one entry serves both.
  if (SharedRsa found = FindLocked(cache, material)) return found;
  cache.entries.emplace_front(material, key);
  while (cache.entries.size() > kRsaKeyCacheCapacity)
    evicted.splice(evicted.begin(), cache.entries, std::prev(cache.entries.end()));
  return key;
}

void ClearRsaKeyCache() {
  std::list<Entry> dropped;
  Cache &cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  dropped.swap(cache.entries);
}

size_t RsaKeyCacheSize() {
  Cache &cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  return cache.entries.size();
}

}  // namespace qecrypto
