// The PIN cache: entries hold the converted PIN encrypted under a per-slot key; the card family stores them.
#include "slot/lib/slot_pin_cache.h"

#include <cstring>
#include <string>

#include "common/config/helper_settings.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_os.h"
#include "common/runtime/size_query.h"
#include "slot/lib/slot_call.h"
#include "slot/lib/slot_hooks.h"
#include "token/shared/slot_result.h"

namespace {

// Protects cached PINs: a PIN is padded and encrypted under a key hashed from a 16-byte constant
// and the slot number, and the same steps run backwards to recover it. SlotCachePinSetInner drives
// the storing side: it converts the PIN, encrypts it, stamps an expiry and hands the entry to the
// card family. No key is kept between calls, so both directions derive it anew and agree only
// while the constant setting stays the same.
constexpr u32 kKeyConstantLen = 16;
// The default of the key-derivation constant, used when the settings do not name one.
constexpr u8 kDefaultKeyConstant[kKeyConstantLen] = {'T', 'A', 'L', 'V', '-', 'P', 'I', 'N', '-', 'C', 'a', 'c', 'h', 'e', '-', '1'};

// Returns -1 for a character that is no hex digit; KeyConstant must test for it before it shifts
// and joins the two halves.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The constant from its hex setting, else the default. A malformed setting falls back to the default.
void KeyConstant(u8 out[kKeyConstantLen]) {
  std::memcpy(out, kDefaultKeyConstant, kKeyConstantLen);
  std::string text;
  if (!qe::config::HelperSetting(kPinCacheConstantSetting, &text)) return;
  // Digits are collected in a separate buffer, so a bad character halfway leaves the default in
  // out whole. The text must have exactly 32 characters; a pair such as "4A" gives 4 and 10,
  // joined to 0x4A.
  u8 parsed[kKeyConstantLen];
  bool ok = text.size() == 2 * kKeyConstantLen;
  for (u32 i = 0; ok && i < kKeyConstantLen; ++i) {
    const int hi = Nibble(text[2 * i]), lo = Nibble(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) parsed[i] = static_cast<u8>(hi << 4 | lo);
  }
  if (ok) std::memcpy(out, parsed, kKeyConstantLen);
  QeMemSafeClear(parsed, sizeof parsed);
  QeMemSafeClear(text.data(), static_cast<u32>(text.size()));
}

u32 SecondsSinceBoot() { return static_cast<u32>(QeOsGetTickCount64() / 1000); }

}  // namespace

// The key is the SHA-1 digest of the constant followed by the slot number. The caller must provide
// 20 bytes of room, since keyLen is only written, never read as a capacity.
QE_API u32 GetSymmKey(u32 slot, u8 *key, u32 *keyLen) {
  if (key == nullptr || keyLen == nullptr) return QE_ERR_INVALID_PARAM;
  u8 input[kKeyConstantLen + 4];
  KeyConstant(input);
  // Low byte first: slot 3 appends 03 00 00 00.
  for (u32 i = 0; i < 4; ++i) input[kKeyConstantLen + i] = static_cast<u8>(slot >> (8 * i));
  tinyHash_st *hash = nullptr;
  u32 rc = QeHashInit(&hash, nullptr, HASH_ALG_SHA1);
  if (rc == 0) rc = QeHashUpdate(hash, input, sizeof input);
  if (rc == 0) rc = QeHashFinal(hash, key);
  if (hash != nullptr) QeHashRelease(hash);
  QeMemSafeClear(input, sizeof input);
  if (rc != 0) return rc;
  *keyLen = 20;
  return 0;
}

// PKCS#5 adds 1 to 8 bytes, so 6 bytes become 8, 8 become 16, and the longest accepted PIN of 64
// becomes 72, the size of both buffers.
QE_API u32 Pin2EncPin(u32 slot, const u8 *pin, u32 pinLen, u8 *enc, u32 *encLen) {
  if (pin == nullptr || encLen == nullptr || pinLen > 64) return QE_ERR_INVALID_PARAM;
  u8 key[20], padded[72], cipher[72];
  u32 keyLen = 0, paddedLen = sizeof padded, cipherLen = sizeof cipher;
  u32 rc = GetSymmKey(slot, key, &keyLen);
  if (rc == 0) rc = QePadding(pin, pinLen, PADDING_PKCS5, 8, padded, &paddedLen);
  if (rc == 0) rc = QeSymmEncEcb(SYMM_ALG_3DES_2KEY, key, padded, paddedLen, cipher, &cipherLen);
  if (rc == 0) rc = QeGetReturnData(cipher, cipherLen, enc, encLen);
  QeMemSafeClear(key, sizeof key);
  QeMemSafeClear(padded, sizeof padded);
  QeMemSafeClear(cipher, sizeof cipher);
  return rc;
}

QE_API u32 EncPin2Pin(u32 slot, const u8 *enc, u32 encLen, u8 *pin, u32 *pinLen) {
  // ECB works on whole 8-byte blocks, and 128 is the room in plain.
  if (enc == nullptr || pinLen == nullptr || encLen == 0 || encLen > 128 || encLen % 8 != 0) return QE_ERR_INVALID_PARAM;
  u8 key[20], plain[128];
  u32 keyLen = 0, plainLen = sizeof plain;
  u32 rc = GetSymmKey(slot, key, &keyLen);
  if (rc == 0) rc = QeSymmDecEcb(SYMM_ALG_3DES_2KEY, key, enc, encLen, plain, &plainLen);
  if (rc == 0) rc = QePaddingRemove(plain, plainLen, PADDING_PKCS5, 8, pin, pinLen);
  QeMemSafeClear(key, sizeof key);
  QeMemSafeClear(plain, sizeof plain);
  return rc;
}

QE_API u32 GetPinExpiredTime(u32 lifetimeSeconds) {
  return lifetimeSeconds == 0 ? 0 : SecondsSinceBoot() + lifetimeSeconds;
}

// The expiry second itself still counts as valid: an expiry of 100 is reported as expired from
// second 101 on.
QE_API u32 CheckPinIsExpired(u32 expiry) { return expiry != 0 && SecondsSinceBoot() > expiry ? 1 : 0; }

QE_API u32 SlotCachePinSetInner(BlkSlotRecordTag *record, u32 app, u32 pinType, const u8 *pin, u32 pinLen) {
  using namespace qe::slot;
  if (record == nullptr || (pinType != 1 && pinType != 6 && pinType != 17)) return SLOT_ERR_INVALID_ARG;
  const BlkPlatParamTag *cfg = nullptr;
  if (u32 rc = GetPlatParam(&cfg); rc != 0) return rc;
  const u32 slot = record->slot;
  u8 converted[64];
  u32 convertedLen = sizeof converted, type = pinType;
  u32 rc = 0;
  // Type 6 is stored as given, under its own type. Types 1 and 17 go through the family's
  // conversion and are both stored as type 1.
  if (pinType == 6) {
    rc = QeGetReturnData(pin, pinLen, converted, &convertedLen);
  } else {
    rc = CallFamily(record->funList.PinExtConvert, slot, &type, pin, pinLen, converted, &convertedLen);
    type = 1;
  }
  BlkPinCacheEntryTag entry{};
  u32 encLen = sizeof entry.pin;
  if (rc == 0) rc = Pin2EncPin(slot, converted, convertedLen, entry.pin, &encLen);
  QeMemSafeClear(converted, sizeof converted);
  if (rc == 0) {
    entry.length = encLen;
    entry.expiry = GetPinExpiredTime(cfg->pinCacheLifetime);
    rc = CallFamily(record->funList.CachePinSet, slot, app, type, reinterpret_cast<const u8 *>(&entry));
  }
  // Reached after a failed step too, so the encrypted PIN is wiped from the stack either way.
  QeMemSafeClear(&entry, sizeof entry);
  return rc;
}
