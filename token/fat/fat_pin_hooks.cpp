// PIN transforms and the verify and change commands of this edition. Key material and challenges are
// wiped before their buffers go.
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_pin_helpers.h"
#include "token/fat/fat_result.h"

using namespace qe::fat::pin;

namespace {

// Size of an SM4 or two-key 3DES key, and of what the SM3/SM4 conversion returns. The 3DES and SM4
// builders refuse other lengths.
constexpr u32 kPinKeyLen = 16;

}  // namespace

// Derives a 16-byte key from the PIN and the token's serial number, so the same PIN gives
// different keys on tokens with different serials.
QE_API u32 PlatformPinExtConvertSM3Sm4(u32 slot, const u8 *pin, u32 pinLen, u8 *out, u32 *outLen) {
  if (pin == nullptr || pinLen == 0 || pinLen > 64 || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  u8 serial[32];
  u32 serialLen = sizeof serial;
  if (u32 rc = CosGetSn(slot, serial, &serialLen); rc != 0) return rc;
  // 96 bytes hold the longest PIN, 64, followed by a full 32-byte serial.
  u8 input[96], h[32], k[16];
  Wipe<3> wipe{{input, h, k}, {sizeof input, sizeof h, sizeof k}};
  std::memcpy(input, pin, pinLen);
  std::memcpy(input + pinLen, serial, serialLen);
  // The one-shot hash answers the digest length, 0 on failure.
  if (QeHashData(HASH_ALG_SM3, input, pinLen + serialLen, h) != sizeof h) return QE_ERR_GENERAL;
  // The digest is split in two: its first 16 bytes are the SM4 key, its last 16 the single block
  // enciphered under it.
  if (u32 rc = Ecb(SYMM_ALG_SM4, h, h + 16, 16, k); rc != 0) return rc;
  return QeGetReturnData(k, sizeof k, out, outLen);
}

// Hands the PIN on unchanged; a null pin is accepted only with length 0.
QE_API u32 PlatformPinExtConvertNone(u32, const u8 *pin, u32 pinLen, u8 *out, u32 *outLen) {
  if (pin == nullptr && pinLen != 0) return QE_ERR_INVALID_PARAM;
  return QeGetReturnData(pin, pinLen, out, outLen);
}

// Proves knowledge of the key without sending it: the command carries only 8 bytes of card random
// enciphered under a session key.
QE_API u32 PlatformPinGenVerifyApdu3DesStd(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu,
                                           u32 *apduLen) {
  if (key == nullptr || keyLen != kPinKeyLen) return QE_ERR_INVALID_PARAM;
  u8 r[16], sk[16], c[8], cmd[13];
  Wipe<3> wipe{{r, sk, c}, {sizeof r, sizeof sk, sizeof c}};
  if (u32 rc = Card(slot, r, 16); rc != 0) return rc;
  // The two halves of the random have separate jobs: bytes 8 to 15 derive the session key, bytes 0
  // to 7 are what it enciphers.
  if (u32 rc = SessionKey(key, r + 8, sk); rc != 0) return rc;
  if (u32 rc = Ecb(SYMM_ALG_3DES_2KEY, sk, r, 8, c); rc != 0) return rc;
  const u8 head[] = {0x80, 0x82, 0x00, static_cast<u8>(pinRef), 0x08};
  std::memcpy(cmd, head, 5);
  std::memcpy(cmd + 5, c, 8);
  // A short buffer gets the needed length, 13, and an error. The retry draws a new challenge, so
  // its command differs from the one dropped here.
  return Emit(cmd, sizeof cmd, apdu, apduLen);
}

// Enciphers 32 bytes directly under the key, with no session key: 16 from the card, then 16 drawn
// on the host.
QE_API u32 PlatformPinGenVerifyApduSm4KSPA(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu,
                                           u32 *apduLen) {
  if (key == nullptr || keyLen != kPinKeyLen) return QE_ERR_INVALID_PARAM;
  u8 rn[32], c[32], cmd[37];
  Wipe<2> wipe{{rn, c}, {sizeof rn, sizeof c}};
  if (u32 rc = Card(slot, rn, 16); rc != 0) return rc;
  if (u32 rc = QeGetRand(rn + 16, 16); rc != 0) return rc;
  if (u32 rc = Ecb(SYMM_ALG_SM4, key, rn, 32, c); rc != 0) return rc;
  const u8 head[] = {0x80, 0x82, 0x00, static_cast<u8>(pinRef), 0x20};
  std::memcpy(cmd, head, 5);
  std::memcpy(cmd + 5, c, 32);
  return Emit(cmd, sizeof cmd, apdu, apduLen);
}

// The value goes into the command as it is, which is why the command buffer itself is wiped here.
QE_API u32 PlatformPinGenVerifyApduDev(u32, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu, u32 *apduLen) {
  // With 250 bytes the command is 255 long, which still fits cmd, and the length still fits its
  // single byte.
  if (key == nullptr || keyLen == 0 || keyLen > 250) return QE_ERR_INVALID_PARAM;
  u8 cmd[256];
  Wipe<1> wipe{{cmd}, {sizeof cmd}};
  const u8 head[] = {0x00, 0x82, 0x00, static_cast<u8>(pinRef), static_cast<u8>(keyLen)};
  std::memcpy(cmd, head, 5);
  std::memcpy(cmd + 5, key, keyLen);
  return Emit(cmd, keyLen + 5, apdu, apduLen);
}

// Builds the change command from a challenge the caller already holds. The old key and the
// challenge give the session key, which enciphers the new key and also keys the MAC over the
// result.
QE_API u32 PlatformPinGenChangeApduEx3DesCm2(u32, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                             u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                             u32 challengeLen) {
  if (challenge == nullptr || challengeLen != 8) return QE_ERR_DATA_LENGTH;
  if (oldKey == nullptr || oldLen != kPinKeyLen || newKey == nullptr || newLen != kPinKeyLen)
    return QE_ERR_INVALID_PARAM;
  u8 sk[16], c[16], mac[8], cmd[25];
  Wipe<4> wipe{{sk, c, mac, cmd}, {sizeof sk, sizeof c, sizeof mac, sizeof cmd}};
  if (u32 rc = SessionKey(oldKey, challenge, sk); rc != 0) return rc;
  if (u32 rc = Ecb(SYMM_ALG_3DES_2KEY, sk, newKey, 16, c); rc != 0) return rc;
  u32 macLen = sizeof mac;
  if (u32 rc = QeSymmMac(SYMM_ALG_3DES_2KEY, sk, challenge, c, 16, mac, &macLen); rc != 0) return rc;
  const u8 head[] = {0x80, 0x24, 0x00, static_cast<u8>(pinRef), 0x14};
  std::memcpy(cmd, head, 5);
  std::memcpy(cmd + 5, c, 16);
  // Only the first 4 of the 8 MAC bytes are sent, after the 5-byte head and 16 bytes of
  // ciphertext; hence the length byte 0x14, 16 + 4.
  std::memcpy(cmd + 21, mac, 4);
  return Emit(cmd, sizeof cmd, apdu, apduLen);
}

QE_API u32 PlatformPinGenChangeApdu3DesCm2(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                           u32 newLen, u8 *apdu, u32 *apduLen) {
  u8 r[8];
  Wipe<1> wipe{{r}, {sizeof r}};
  // The challenge is fetched before the keys are checked in the Ex variant, so a call with bad
  // keys still asks the card for one.
  if (u32 rc = Card(slot, r, 8); rc != 0) return rc;
  return PlatformPinGenChangeApduEx3DesCm2(slot, pinRef, oldKey, oldLen, newKey, newLen, apdu, apduLen, r, 8);
}

// The old key and the PIN reference are ignored: P2 is fixed at 0x08.
QE_API u32 PlatformPinGenChangeApduDev(u32, u32, const u8 *, u32, const u8 *newKey, u32 newLen, u8 *apdu,
                                       u32 *apduLen) {
  if (newKey == nullptr || newLen == 0 || newLen > 250) return QE_ERR_INVALID_PARAM;
  u8 cmd[256];
  Wipe<1> wipe{{cmd}, {sizeof cmd}};
  u32 n;
  // The length picks the class byte: 16 bytes give 80 12 00 08 10, while 8 bytes give 84 12 00 08
  // 08.
  if (newLen == 16) {
    const u8 head[] = {0x80, 0x12, 0x00, 0x08, 0x10};
    std::memcpy(cmd, head, 5);
  } else {
    const u8 head[] = {0x84, 0x12, 0x00, 0x08, static_cast<u8>(newLen)};
    std::memcpy(cmd, head, 5);
  }
  std::memcpy(cmd + 5, newKey, newLen);
  n = newLen + 5;
  return Emit(cmd, n, apdu, apduLen);
}
