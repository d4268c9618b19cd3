#include "common/crypto/rsa_key_cache.h"

#include <openssl/crypto.h>

#include <list>
#include <mutex>

#include "common/crypto/wipe.h"
#include "common/runtime/lib_init.h"

namespace qecrypto {

struct RsaKeyMaterial::Bytes {
  std::vector<u8> v;
  ~Bytes() { Wipe(v.data(), v.capacity()); }
};

RsaKeyMaterial::RsaKeyMaterial(u8 kind) : bytes_(std::make_unique<Bytes>()) {
  // Room for the largest private key, so growing never leaves a stale copy behind.
  bytes_->v.reserve(16 + 9 * 512);
  bytes_->v.push_back(kind);
}
RsaKeyMaterial::~RsaKeyMaterial() = default;

void RsaKeyMaterial::AddWord(u32 value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes_->v.push_back(u8(value >> shift));
}

void RsaKeyMaterial::Add(const u8 *field, size_t length) {
  // The length goes in too, so fields cannot slide into each other.
  AddWord(u32(length));
  if (bytes_->v.size() + length > bytes_->v.capacity()) {
    std::vector<u8> bigger;
    bigger.reserve(2 * (bytes_->v.size() + length));
    bigger = bytes_->v;
    Wipe(bytes_->v.data(), bytes_->v.capacity());
    bytes_->v.swap(bigger);
  }
  bytes_->v.insert(bytes_->v.end(), field, field + length);
}

const u8 *RsaKeyMaterial::data() const { return bytes_->v.data(); }
size_t RsaKeyMaterial::size() const { return bytes_->v.size(); }

namespace {

struct Entry {
  SecretBytes material;
  SharedRsa key;
  Entry(const RsaKeyMaterial &m, SharedRsa k) : material(m.size()), key(std::move(k)) {
    std::copy(m.data(), m.data() + m.size(), material.data());
  }
  bool Matches(const RsaKeyMaterial &m) const {
    return material.size() == m.size() && CRYPTO_memcmp(material.data(), m.data(), m.size()) == 0;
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

SharedRsa PreparedRsaKey(const RsaKeyMaterial &material, const std::function<RSA *()> &build) {
  Cache &cache = TheCache();
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    if (SharedRsa found = FindLocked(cache, material)) return found;
  }
  RSA *built = build();
  if (built == nullptr) return nullptr;
  SharedRsa key(built, RSA_free);  // RSA_free clears the private numbers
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
