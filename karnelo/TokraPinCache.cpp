#include "karnelo/TokraPinCache.h"

#include <sys/mman.h>

#include <mutex>

#include "karnelo/Bin/ICUDes.h"
#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

namespace {

constexpr u32 kEntries = 16;

struct Entry {
  bool valid;
  u32 slot;
  u32 length;
  u8 value[PIN_CACHE_ROOM];
};

// Fixed storage, locked into memory once, wiped at exit.
struct Cache {
  Entry entries[kEntries] = {};
  std::mutex lock;
  Cache() { mlock(entries, sizeof entries); }
  ~Cache() {
    WipeBytes(entries, sizeof entries);
    munlock(entries, sizeof entries);
  }
  Entry* Find(u32 slot) {
    for (Entry& e : entries)
      if (e.valid && e.slot == slot) return &e;
    return nullptr;
  }
  Entry* FindOrFree(u32 slot) {
    if (Entry* e = Find(slot)) return e;
    for (Entry& e : entries)
      if (!e.valid) return &e;
    return nullptr;
  }
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

void Wipe(Entry& e) {
  WipeBytes(&e, sizeof e);
}

}  // namespace

void SavePinToMem(u32 slot, const u8* value, u32 length) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  if (Entry* old = cache.Find(slot)) Wipe(*old);
  if (length > PIN_CACHE_ROOM || (value == nullptr && length > 0)) return;
  Entry* e = cache.FindOrFree(slot);
  if (e == nullptr) return;  // more slots than entries: this login is simply not cached
  e->slot = slot;
  e->length = length;
  if (length > 0) std::memcpy(e->value, value, length);
  e->valid = true;
}

u32 RestorePin(u32 slot, u8* out, u32* length) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  const Entry* e = cache.Find(slot);
  if (e == nullptr) return TOKRA_ERR_NO_CACHED_PIN;
  if (out != nullptr) std::memcpy(out, e->value, e->length);
  if (length != nullptr) *length = e->length;
  return 0;
}

u32 X_IsValidPin(u32 slot) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  return cache.Find(slot) != nullptr ? 1 : 0;
}

void ClearCachedPin(u32 slot) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  if (Entry* e = cache.Find(slot)) Wipe(*e);
}

u32 X_VerifyPin(CTokraSocketIns& socket, S_DEV_CONFIG* config, u32 pinType, const u8* pin, u32 length) {
  const u32 slot = socket.GetSlotID();
  SecretBytes value;
  if (pin == nullptr && length == 0) {
    SecretBytes cached(PIN_CACHE_ROOM);
    u32 cachedLength = 0;
    if (u32 result = RestorePin(slot, cached.data(), &cachedLength); result != 0) return result;
    value = SecretBytes(cached.data(), cachedLength);
  } else {
    if (pin == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    value = SecretBytes(pin, length);
  }
  socket.Tokra_VerifyPin(config, pinType, value.data(), static_cast<u32>(value.size()));
  // The cache keeps exactly what the token accepted, so a login from the cache repeats this one.
  SavePinToMem(slot, value.data(), static_cast<u32>(value.size()));
  return 0;
}

}  // namespace Tokra
