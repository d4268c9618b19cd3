// Card settings (character set, language, software setting) and the personalisation commands.
#include <algorithm>
#include <cstring>

#include "common/runtime/qe_memory.h"

#include "common/runtime/qe_result.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_result.h"

using namespace qe::fat;

namespace {

// The answer buffer always belongs to a function in this file, so a too-small result says that the
// card answered more than expected, not that the caller's room was short. It becomes
// COS_ERR_ANSWER, which keeps it apart from the QE_ERR_BUFFER_TOO_SMALL that List returns for the
// caller's own array.
u32 Ask(u32 slot, const ApduBuilder &a, u8 *answer, u32 capacity, u32 *got, bool wrapped = false) {
  u32 rc = wrapped ? SendWrapped(slot, a.Data(), a.Size(), answer, capacity, got)
                   : SendPlain(slot, a.Data(), a.Size(), answer, capacity, got);
  return rc == QE_ERR_BUFFER_TOO_SMALL ? COS_ERR_ANSWER : rc;
}

// On entry count holds the room in entries, on return the number the card reported. A null list
// asks for the number alone, and the card is queried in both cases. Each answer byte is widened to
// one u32.
u32 List(u32 slot, u8 p2, u32 *list, u32 *count) {
  if (count == nullptr) return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0x36, 0x03, p2, 0x00};
  u8 answer[32];
  u32 got = 0;
  if (u32 rc = Ask(slot, a, answer, sizeof answer, &got); rc != 0) return rc;
  if (list != nullptr) {
    // With room for 2 and an answer of 5 bytes, count becomes 5 and list is left untouched, so the
    // caller can retry with enough room.
    if (*count < got) return *count = got, QE_ERR_BUFFER_TOO_SMALL;
    for (u32 i = 0; i < got; ++i) list[i] = answer[i];
  }
  *count = got;
  return 0;
}

// One command returns the current values side by side, and index picks the byte: 0 for the
// character set, 1 for the language. A one-byte answer therefore serves index 0 but gives
// COS_ERR_ANSWER for index 1.
u32 Current(u32 slot, u32 index, u32 *value) {
  if (value == nullptr) return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0x36, 0x03, 0x03, 0x00};
  u8 answer[16];
  u32 got = 0;
  if (u32 rc = Ask(slot, a, answer, sizeof answer, &got); rc != 0) return rc;
  if (got <= index) return COS_ERR_ANSWER;
  *value = answer[index];
  return 0;
}

// P2 selects the setting with the same numbers that List uses, 1 for the character set and 2 for
// the language. Only the status matters; the answer bytes are dropped.
u32 Set(u32 slot, u8 p2, u8 value) {
  ApduBuilder a{0x80, 0x36, 0x02, p2, 0x01, value};
  u8 answer[16];
  u32 got = 0;
  return Ask(slot, a, answer, sizeof answer, &got);
}

// For commands where only the status counts. The name does not fix the transport: with wrapped
// set, the command still goes through SendWrapped.
u32 Plain(u32 slot, const ApduBuilder &a, bool wrapped = false) {
  u8 answer[64];
  u32 got = 0;
  return Ask(slot, a, answer, sizeof answer, &got, wrapped);
}

}  // namespace

QE_API u32 CosGetCharSetList(u32 slot, u32 *list, u32 *count) { return List(slot, 0x01, list, count); }
QE_API u32 CosGetLangIdList(u32 slot, u32 *list, u32 *count) { return List(slot, 0x02, list, count); }
QE_API u32 CosGetCharSet(u32 slot, u32 *value) { return Current(slot, 0, value); }
QE_API u32 CosGetLangId(u32 slot, u32 *value) { return Current(slot, 1, value); }
QE_API u32 CosSetCharSet(u32 slot, u8 value) { return Set(slot, 0x01, value); }
QE_API u32 CosSetLangId(u32 slot, u8 value) { return Set(slot, 0x02, value); }

QE_API u32 CosGetSoftwareSetting(u32 slot, u32 *value) {
  if (value == nullptr) return QE_ERR_INVALID_PARAM;
  BlkCosCacheTag *cache = nullptr;
  if (u32 rc = qe::fat::CosCache(slot, &cache); rc != 0) return rc;
  // Bit 15 marks the cached value as known, so a setting of 0 is stored as 0x8000 and differs from
  // the 0 that means unknown. A cached 0x8005 returns 5 without a card command.
  if (cache->softwareSetting & 0x8000) return *value = cache->softwareSetting & 0xFF, 0u;
  ApduBuilder a{0x80, 0x33, 0x00, 0x00, 0x03, 0xE1, 0x01, 0x00};
  u8 answer[16];
  u32 got = 0;
  if (u32 rc = Ask(slot, a, answer, sizeof answer, &got, true); rc != 0) return rc;
  // The setting is the third answer byte; the two before it are skipped.
  if (got < 3) return COS_ERR_ANSWER;
  cache->softwareSetting = static_cast<u16>(0x8000 | answer[2]);
  *value = answer[2];
  return 0;
}

QE_API u32 CosChangeSoftwareSetting(u32 slot, u8 value) {
  BlkCosCacheTag *cache = nullptr;
  if (u32 rc = qe::fat::CosCache(slot, &cache); rc != 0) return rc;
  ApduBuilder a{0x80, 0x33, 0x00, 0x00, 0x03, 0xE0, 0x01, value};
  if (u32 rc = Plain(slot, a, true); rc != 0) {
    // Not known any more: a card that waits for its button (908E) may still take the new value, and the
    // next read asks the card instead of answering the old one.
    cache->softwareSetting = 0;
    return rc;
  }
  // The cache changes only after the card has accepted the value, and with the known bit set the
  // next read is served from it.
  cache->softwareSetting = static_cast<u16>(0x8000 | value);
  return 0;
}

QE_API u32 CosCreateMF(u32 slot) {
  // The length 0x1B is 27: the 13 fixed bytes that follow it plus the 14 characters of the name,
  // without its terminating zero.
  ApduBuilder a{0x80, 0xE0, 0x00, 0x00, 0x1B, 0x00, 0x3F, 0x00, 0x04, 0x00, 0x01, 0x20, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x05};
  const char name[] = "1PAY.SYS.DDF01";
  a.Bytes(reinterpret_cast<const u8 *>(name), 14);
  return Plain(slot, a);
}

QE_API u32 CosDeleteMF(u32 slot) { return Plain(slot, ApduBuilder{0x80, 0x0E, 0x00, 0x00, 0x00}, true); }

QE_API u32 CosCreateFile(u32 slot, u16 fid, u8 type, u16 size, u8 access1, u8 access2, u8 keyFlag) {
  // The length 0x0D covers the 13 bytes from the 0x00 after it to keyFlag. Adding or removing a
  // field means changing it too. File id and size go high byte first.
  ApduBuilder a{0x80, 0xE0, 0x00, 0x00, 0x0D, 0x00};
  a.Be16(fid).Byte(type).Byte(0x01).Byte(0x00).Be16(size).Byte(0x00).Byte(access1).Byte(access2).Byte(0x00);
  a.Byte(keyFlag);
  return Plain(slot, a);
}

// The kinds of file the token keeps: certificates and plain data with the caller's access bytes, key files
// with the access bytes and key flag their kind needs.
QE_API u32 CosCreateCertFile(u32 slot, u16 fid, u16 size, u8 access1, u8 access2) {
  return CosCreateFile(slot, fid, 0x0E, size, access1, access2, 0);
}

QE_API u32 CosCreateBinFile(u32 slot, u16 fid, u16 size, u8 access1, u8 access2) {
  return CosCreateFile(slot, fid, 0x00, size, access1, access2, 0);
}

QE_API u32 CosCreatePubKeyFile(u32 slot, u16 fid, u16 size) { return CosCreateFile(slot, fid, 0x06, size, 0, 0, 1); }

QE_API u32 CosCreatePriKeyFile(u32 slot, u16 fid, u16 size) { return CosCreateFile(slot, fid, 0x07, size, 1, 0, 1); }

QE_API u32 CosActiveFile(u32 slot, u16 fid) {
  ApduBuilder a{0x00, 0x44, 0x00, 0x00, 0x02};
  a.Be16(fid);
  return Plain(slot, a);
}

QE_API u32 CosUnregPin(u32 slot, u8 pinId) {
  return Plain(slot, ApduBuilder{0x80, 0x33, 0x00, 0x00, 0x06, 0xB9, 0x04, pinId, 0x0A, 0x01, 0x00});
}

QE_API u32 CosGetProtectKeyInfo(u32 slot, BlkCosProtectKeyInfoTag *info) {
  if (info == nullptr) return QE_ERR_INVALID_PARAM;
  // The length 0x1A is 26: the two bytes D6 18 and the 24 zero bytes they announce.
  ApduBuilder a{0x80, 0x33, 0x00, 0x00, 0x1A, 0xD6, 0x18};
  a.Zeros(24);
  u8 answer[64];
  u32 got = 0;
  if (u32 rc = Ask(slot, a, answer, sizeof answer, &got); rc != 0) return rc;
  if (got < 3) return 0;  // a short answer leaves the record as it was
  const u8 *d = answer + 2;
  const u32 data = got - 2;
  // The record starts zeroed and each field is filled only if the answer reaches it. An answer of
  // 5 bytes leaves 3 after the two skipped ones: word0 is set, word1 and restLen stay 0.
  BlkCosProtectKeyInfoTag out{};
  if (data >= 2) out.word0 = Be16At(d);
  if (data >= 4) out.word1 = Be16At(d + 2);
  out.restLen = data > 4 ? std::min<u32>(data - 4, sizeof out.rest) : 0;
  std::memcpy(out.rest, d + 4, out.restLen);
  *info = out;
  return 0;
}

QE_API u32 CosUpdateProtectKey(u32 slot, const u8 *key, u32 keyLen, const u8 *extra, u32 extraLen) {
  constexpr u32 kExtra = 2 + 14 + 4;
  if (key == nullptr || (extra != nullptr && extraLen != kExtra)) return QE_ERR_INVALID_PARAM;
  // The optional part takes 22 bytes beyond the key: the 20 bytes of extra and the two '0'
  // characters inserted below.
  const u32 len = keyLen + (extra != nullptr ? 2 + kExtra : 0);
  // Both lengths must fit one byte. With extra the longest key is 231 bytes, as 231 + 22 + 2 =
  // 255. The separate test of keyLen also catches a huge value whose sum would wrap to a small
  // one.
  if (keyLen > 253 || len + 2 > 255) return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0x33, 0x00, 0x00, static_cast<u8>(len + 2), 0xD2, static_cast<u8>(len)};
  a.Bytes(key, keyLen);
  if (extra != nullptr) a.Bytes(extra, 2).Byte('0').Byte('0').Bytes(extra + 2, 18);
  u32 rc = Plain(slot, a, true);
  // The command buffer holds the key, so it is cleared whether or not the send succeeded; the
  // result is kept in rc until then.
  QeMemSafeClear(a.Raw().data(), a.Size());
  return rc;
}
