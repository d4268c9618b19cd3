/*
 * Keeps the last accepted PIN of up to 16 slots in memory, so that a login can be repeated without
 * asking for it again. X_VerifyPin takes the PIN from its caller or from the cache, has the token
 * check it and then stores it. Each stored value is enciphered under its own random key, which
 * lies beside it in masked form. One mutex guards the entries, and each public function that
 * touches them takes it for itself, so none of these may be called with it held.
 */
#include "karnelo/TokraPinCache.h"

#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "karnelo/Alg/AlgCipher.h"
#include "karnelo/Bin/ICUDes.h"
#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraSocket.h"

namespace Tokra {

namespace {

constexpr u32 kEntries = 16;

// The masking of the stored key: it keeps the key from lying in memory as it is used, nothing more.
constexpr u32 kKeyMask = 0x5A3C96E1;
constexpr u32 kSwapFirst = 3, kSwapSecond = 12;

// A wiped entry is all zeros and therefore not valid, which is what makes it free for reuse. At
// most one valid entry exists per slot.
struct Entry {
  bool valid;
  u32 slot;
  u32 length;
  u8 cipher[PIN_CACHE_ROOM];  // the value, zero-padded to 16 bytes and enciphered
  u8 maskedKey[PIN_KEY_SIZE];
};

// XOR with a fixed word undoes itself, so the same function masks and unmasks.
void MaskWords(u8* key16) {
  for (u32 i = 0; i < PIN_KEY_SIZE; i += 4) {
    u32 word;
    std::memcpy(&word, key16 + i, 4);
    word ^= kKeyMask;
    std::memcpy(key16 + i, &word, 4);
  }
}

// One 16-byte block through the cipher of key id 0x80000005, in wiping memory.
void CipherBlock(bool encrypt, const u8* key16, const u8* in, u8* out) {
  SecretBytes work(PIN_CACHE_ROOM + 8);  // the one-shot call wants room for a block more
  std::memcpy(work.data(), in, PIN_CACHE_ROOM);
  const int n = encrypt ? ALG_Encrypt(work.data(), PIN_CACHE_ROOM, key16, PIN_CACHE_KEY_ID)
                        : ALG_Decrypt(work.data(), PIN_CACHE_ROOM, key16, PIN_CACHE_KEY_ID);
  // Anything but exactly one block back is an error, and out stays unwritten.
  if (n != static_cast<int>(PIN_CACHE_ROOM)) LGN::ThrowLgnException(TOKRA_ERR_GENERAL);
  std::memcpy(out, work.data(), PIN_CACHE_ROOM);
}

// Fixed storage, locked into memory once, wiped at exit.
struct Cache {
  Entry entries[kEntries] = {};
  std::mutex lock;
  Cache() { mlock(entries, sizeof entries); }
  ~Cache() {
    WipeBytes(entries, sizeof entries);
    munlock(entries, sizeof entries);
  }
  // The pointer refers to shared storage and may be used only while the caller holds the lock.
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

void _GenLocalRandKey(u8* key16) { GenLocalRandKey(key16); }

// Swaps two bytes, then masks. _GetNoMaskPinKey must go in the opposite order, because the mask
// bytes at positions 3 and 12 differ. Input and output may be the same buffer.
void _GetMaskedPinKey(const u8* key16, u8* out16) {
  std::memmove(out16, key16, PIN_KEY_SIZE);
  std::swap(out16[kSwapFirst], out16[kSwapSecond]);
  MaskWords(out16);
}

void _GetNoMaskPinKey(const u8* stored16, u8* out16) {
  std::memmove(out16, stored16, PIN_KEY_SIZE);
  MaskWords(out16);
  std::swap(out16[kSwapFirst], out16[kSwapSecond]);
}

void SavePinToMem(u32 slot, const u8* value, u32 length) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  // The old entry goes first, so a value too long to cache leaves the slot empty instead of
  // keeping an outdated PIN.
  if (Entry* old = cache.Find(slot)) Wipe(*old);
  if (length > PIN_CACHE_ROOM || (value == nullptr && length > 0)) return;
  Entry* e = cache.FindOrFree(slot);
  if (e == nullptr) return;  // more slots than entries: this login is simply not cached
  SecretBytes key(PIN_KEY_SIZE);
  _GenLocalRandKey(key.data());
  // The whole block is enciphered whatever the length: a 6-byte PIN is followed by 10 bytes of
  // padding, and the length field tells them apart later.
  SecretBytes block(PIN_CACHE_ROOM);
  if (length > 0) std::memcpy(block.data(), value, length);
  CipherBlock(true, key.data(), block.data(), e->cipher);
  _GetMaskedPinKey(key.data(), e->maskedKey);
  e->slot = slot;
  e->length = length;
  // Set last, because CipherBlock may throw; until then the entry still counts as free.
  e->valid = true;
}

// out needs room for up to PIN_CACHE_ROOM bytes, as *length is only written and never read as a
// limit. Either pointer may be null.
u32 RestorePin(u32 slot, u8* out, u32* length) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  const Entry* e = cache.Find(slot);
  if (e == nullptr) return TOKRA_ERR_NO_CACHED_PIN;
  SecretBytes key(PIN_KEY_SIZE), block(PIN_CACHE_ROOM);
  _GetNoMaskPinKey(e->maskedKey, key.data());
  CipherBlock(false, key.data(), e->cipher, block.data());
  if (out != nullptr) std::memcpy(out, block.data(), e->length);
  if (length != nullptr) *length = e->length;
  return 0;
}

bool PinCacheEntry(u32 slot, PinCacheEntryView* view) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  const Entry* e = cache.Find(slot);
  if (e == nullptr || view == nullptr) return false;
  view->length = e->length;
  std::memcpy(view->cipher, e->cipher, sizeof view->cipher);
  std::memcpy(view->maskedKey, e->maskedKey, sizeof view->maskedKey);
  return true;
}

// Tells only that a PIN is cached for the slot; the token is not asked.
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
  // Only a null pointer with length 0 means the cached PIN. A non-null pointer with length 0 is an
  // empty PIN and goes to the token.
  if (pin == nullptr && length == 0) {
    SecretBytes cached(PIN_CACHE_ROOM);
    u32 cachedLength = 0;
    if (u32 result = RestorePin(slot, cached.data(), &cachedLength); result != 0) return result;
    value = SecretBytes(cached.data(), cachedLength);
  } else {
    if (pin == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
    value = SecretBytes(pin, length);
  }
  // A PIN the token refuses makes this throw, so it is not stored and an earlier entry stays. The
  // cache lock is not held during the exchange.
  socket.Tokra_VerifyPin(config, pinType, value.data(), static_cast<u32>(value.size()));
  // The cache keeps exactly what the token accepted, so a login from the cache repeats this one.
  SavePinToMem(slot, value.data(), static_cast<u32>(value.size()));
  return 0;
}

}  // namespace Tokra
