// Key installation of personalisation (84 D4, enciphered and with its own MAC) and first-generation signing
// with a leading B0 value. Neither key of the key installation is built in: the transport key comes from the
// setting `fat.transport_key` (32 hex digits), the 9 bytes from which the other command key is derived from
// `fat.write_key_seed` (18 hex digits).
#include <string>
#include <vector>

#include "common/config/helper_settings.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_hex.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_settings.h"

using namespace qe::fat;

namespace {

constexpr u32 kBlock = 8;

// The command key: the transport key for the card's own keys (b1 and b2 of 0), else MD5 of the seed.
bool CommandKey(u8 b1, u8 b2, u8 key[16]) {
  if (b1 == 0 && b2 == 0) return HexSetting("fat.transport_key", key, 16);
  u8 seed[9];
  if (!HexSetting("fat.write_key_seed", seed, sizeof seed)) return false;
  const u32 digestLen = QeHashData(HASH_ALG_MD5, seed, sizeof seed, key);  // the digest's length
  QeMemSafeClear(seed, sizeof seed);
  return digestLen == 16;
}

}  // namespace

QE_API u32 CosWriteKey(u32 slot, u32 b1, u32 b2, u32 b3, u32 b4, u32 b5, u32 tries, const u8 *key, u32 keyLen) {
  if (key == nullptr || keyLen == 0 || keyLen > 200 || tries > 15) return QE_ERR_INVALID_PARAM;
  u8 commandKey[16];
  if (!CommandKey(static_cast<u8>(b1), static_cast<u8>(b2), commandKey)) return QE_ERR_INVALID_DATA;
  const u8 challengeCommand[] = {0x00, 0x84, 0x00, 0x00, 0x04};
  u8 iv[kBlock] = {};
  u32 got = 0;
  u32 rc = SendPlain(slot, challengeCommand, sizeof challengeCommand, iv, 4, &got);
  if (rc == 0 && got != 4) rc = COS_ERR_ANSWER;
  // The record {length, b1, b2 | 0x80, b3, 00, b4, b5, tries twice, key}, padded with 80 00.. to whole blocks.
  ApduBuilder record{static_cast<u8>(keyLen + 7), static_cast<u8>(b1), static_cast<u8>(b2 | 0x80), static_cast<u8>(b3),
                     0x00, static_cast<u8>(b4), static_cast<u8>(b5), static_cast<u8>(tries << 4 | tries)};
  record.Bytes(key, keyLen);
  if (record.Size() % kBlock != 0) {
    record.Byte(0x80);
    record.Zeros((kBlock - record.Size() % kBlock) % kBlock);
  }
  std::vector<u8> cryptogram(record.Size());
  u32 cryptogramLen = record.Size();
  if (rc == 0)
    rc = QeSymmEncEcb(SYMM_ALG_3DES_2KEY, commandKey, record.Data(), record.Size(), cryptogram.data(), &cryptogramLen);
  QeMemSafeClear(record.Raw().data(), record.Size());
  ApduBuilder a{0x84, 0xD4, 0x00, 0x00, static_cast<u8>(cryptogramLen + 4)};
  a.Bytes(cryptogram.data(), cryptogramLen);
  u8 mac[kBlock];
  u32 macLen = sizeof mac;
  if (rc == 0) rc = QeSymmMac(SYMM_ALG_3DES_2KEY, commandKey, iv, a.Data(), a.Size(), mac, &macLen);
  QeMemSafeClear(commandKey, sizeof commandKey);
  if (rc != 0) return rc;
  a.Bytes(mac, 4);
  u8 answer[16];
  return SendPlain(slot, a.Data(), a.Size(), answer, sizeof answer, &got);
}

QE_API u32 CosSign1GCombined(u32 slot, u16 keyId, u8 p2, const u8 *hash, u32 hashLen, const u8 *extra, u32 extraLen,
                             u8 *out, u32 *outLen) {
  if (hash == nullptr || hashLen == 0 || outLen == nullptr || (extra == nullptr && extraLen != 0)) return QE_ERR_INVALID_PARAM;
  const u32 lc = (extraLen != 0 ? 2 + extraLen : 0) + 6 + hashLen;
  if (hashLen > 255 || extraLen > 255 || lc > 255) return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0x38, 0x01, p2, static_cast<u8>(lc)};
  if (extraLen != 0) a.Byte(0xB0).Byte(static_cast<u8>(extraLen)).Bytes(extra, extraLen);
  a.Byte(0xC0).Byte(0x02).Be16(keyId).Byte(0xC1).Byte(static_cast<u8>(hashLen)).Bytes(hash, hashLen);
  u8 none[2];
  const u32 capacity = out != nullptr ? *outLen : 0;
  return SendWrapped(slot, a.Data(), a.Size(), out != nullptr ? out : none, capacity, outLen);
}
