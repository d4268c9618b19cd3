// PIN transforms and PIN command builders of other editions (entries [5], [6], [8], [9], [11], [20]).
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_pin_helpers.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_settings.h"
#include "token/fat/fat_token.h"
#include "token/fat/fat_token_cfg.h"
#include "token/fat/fat_variants.h"

using namespace qe::fat;
using namespace qe::fat::pin;

namespace {

// PINs are turned into keys here, and keys into the verify and change commands of the card. A
// verify builder typically enciphers a card challenge under the key; a change builder sends the
// new key enciphered under the old one or under a key derived for that command. The builders only
// hand the finished command to the caller through Emit, though many ask the card for random bytes
// first, so building one can fail with a card error. Change builders that need a challenge come in
// pairs, the plain form fetching it and calling the Ex form. Buffers for key material are
// registered with a Wipe guard before they are filled.
constexpr u32 kKeyLen = 16;

// Hashes a PIN of 1 to 64 bytes and returns the first take bytes of the digest.
u32 Digest(u32 alg, const u8 *pin, u32 pinLen, u32 take, u8 *out, u32 *outLen) {
  if (pin == nullptr || pinLen == 0 || pinLen > 64 || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  u8 h[64];
  Wipe<1> wipe{{h}, {sizeof h}};
  // QeHashData returns the digest length, so a failed hash or one shorter than take is caught by
  // the same test.
  if (QeHashData(alg, pin, pinLen, h) < take) return QE_ERR_GENERAL;
  return QeGetReturnData(h, take, out, outLen);
}

// The first 16 bytes XOR the last 16 of a 32-byte key.
u32 Fold(const u8 *key, u32 keyLen, u8 out[16]) {
  // Only a 32-byte key is accepted, which is the size PlatformPinExtConvertSM3Sn produces. For
  // example, key[0] = 0x5A and key[16] = 0x0F give out[0] = 0x55.
  if (key == nullptr || keyLen != 32) return QE_ERR_INVALID_PARAM;
  for (u32 i = 0; i < 16; ++i) out[i] = key[i] ^ key[16 + i];
  return 0;
}

// B || NOT B enciphered under key with the two-key 3DES of alg, for an 8-byte B.
u32 WithComplement(u32 alg, const u8 *key, const u8 *b, u8 out[16]) {
  u8 block[16];
  Wipe<1> wipe{{block}, {sizeof block}};
  std::memcpy(block, b, 8);
  // The complement is computed as an int and cut back to a byte: 0x12 gives 0xED.
  for (int i = 0; i < 8; ++i) block[8 + i] = static_cast<u8>(~b[i]);
  return Ecb(alg, key, block, 16, out);
}

// `80 24 00` pinRef Lc, then the parts.
u32 ChangeCommand(u32 pinRef, const u8 *a, u32 aLen, const u8 *b, u32 bLen, u8 *apdu, u32 *apduLen) {
  u8 cmd[5 + 128];
  Wipe<1> wipe{{cmd}, {sizeof cmd}};
  // Added in 64 bits, because two large 32-bit lengths could wrap to a small sum and pass. The
  // limit is the room behind the header in cmd; the largest body built here is 96 bytes.
  if (u64{aLen} + bLen > 128) return QE_ERR_INVALID_PARAM;
  const u8 head[] = {0x80, 0x24, 0x00, static_cast<u8>(pinRef), static_cast<u8>(aLen + bLen)};
  std::memcpy(cmd, head, 5);
  std::memcpy(cmd + 5, a, aLen);
  // Callers without a second part pass a null pointer, which memcpy must not receive even for
  // length 0.
  if (bLen != 0) std::memcpy(cmd + 5 + aLen, b, bLen);
  return Emit(cmd, 5 + aLen + bLen, apdu, apduLen);
}

}  // namespace

QE_API u32 PlatformPinExtConvertMd5(u32, const u8 *pin, u32 pinLen, u8 *out, u32 *outLen) {
  return Digest(HASH_ALG_MD5, pin, pinLen, 16, out, outLen);
}

QE_API u32 PlatformPinExtConvertSHA1(u32, const u8 *pin, u32 pinLen, u8 *out, u32 *outLen) {
  // SHA-1 gives 20 bytes; the last 4 are dropped to get a 16-byte key.
  return Digest(HASH_ALG_SHA1, pin, pinLen, 16, out, outLen);
}

// The media id is hashed after the PIN, so the same PIN gives different keys on tokens with
// different ids. A 6-byte PIN with an 8-byte id hashes 14 bytes.
QE_API u32 PlatformPinExtConvertSM3Sn(u32 slot, const u8 *pin, u32 pinLen, u8 *out, u32 *outLen) {
  if (pin == nullptr || pinLen == 0 || pinLen > 64 || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfo(slot, &ctx); rc != 0) return rc;
  u8 input[64 + sizeof ctx->mediaId], h[32];
  Wipe<2> wipe{{input, h}, {sizeof input, sizeof h}};
  // A stored length beyond the array counts as 0; the digest then covers the PIN alone.
  const u32 idLen = ctx->mediaIdLen <= sizeof ctx->mediaId ? ctx->mediaIdLen : 0;
  std::memcpy(input, pin, pinLen);
  std::memcpy(input + pinLen, ctx->mediaId, idLen);
  if (QeHashData(HASH_ALG_SM3, input, pinLen + idLen, h) != sizeof h) return QE_ERR_GENERAL;
  return QeGetReturnData(h, sizeof h, out, outLen);
}

QE_API u32 PlatformPinGenVerifyApdu3DesOld(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu,
                                           u32 *apduLen) {
  if (key == nullptr || keyLen != kKeyLen) return QE_ERR_INVALID_PARAM;
  u8 cmd[13];
  Wipe<1> wipe{{cmd}, {sizeof cmd}};
  // The challenge is read straight into its place behind the header and enciphered there, so the
  // finished command holds only the ciphertext.
  if (u32 rc = Card(slot, cmd + 5, 8); rc != 0) return rc;
  if (u32 rc = Ecb(SYMM_ALG_3DES_2KEY, key, cmd + 5, 8, cmd + 5); rc != 0) return rc;
  const u8 head[] = {0x00, 0x82, 0x00, static_cast<u8>(pinRef), 0x08};
  std::memcpy(cmd, head, 5);
  return Emit(cmd, sizeof cmd, apdu, apduLen);
}

QE_API u32 PlatformPinGenVerifyApduSm4(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu, u32 *apduLen) {
  u8 k[16];
  Wipe<1> wipe{{k}, {sizeof k}};
  // The 32-byte key is folded to 16 bytes first, as the builder called below is given a 16-byte
  // key.
  if (u32 rc = Fold(key, keyLen, k); rc != 0) return rc;
  return PlatformPinGenVerifyApduSm4KSPA(slot, pinRef, k, sizeof k, apdu, apduLen);
}

QE_API u32 PlatformPinGenVerifyApduSm4RTZ(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu,
                                          u32 *apduLen) {
  if (key == nullptr || keyLen != kKeyLen) return QE_ERR_INVALID_PARAM;
  u8 r[16], sk[16], block[16], cmd[21];
  Wipe<4> wipe{{r, sk, block, cmd}, {sizeof r, sizeof sk, sizeof block, sizeof cmd}};
  if (u32 rc = Card(slot, r, 16); rc != 0) return rc;
  // The 16 random bytes have two uses: the last 8 derive a key for this one command, and the first
  // 8, filled up with zeros to a whole SM4 block, are what that key enciphers.
  if (u32 rc = WithComplement(SYMM_ALG_SM4, key, r + 8, sk); rc != 0) return rc;
  std::memcpy(block, r, 8);
  std::memset(block + 8, 0, 8);
  const u8 head[] = {0x80, 0x82, 0x00, static_cast<u8>(pinRef), 0x10};
  std::memcpy(cmd, head, 5);
  if (u32 rc = Ecb(SYMM_ALG_SM4, sk, block, 16, cmd + 5); rc != 0) return rc;
  return Emit(cmd, sizeof cmd, apdu, apduLen);
}

// Keys are derived in a chain: the configured key and the caller's 8-byte key give k1, k1 and the
// serial number give k2, and k2 enciphers the challenge. The caller's PIN reference is ignored;
// the command always names 0x82.
QE_API u32 PlatformPinGenVerifyApdu3DesKSPA(u32 slot, u32, const u8 *key, u32 keyLen, u8 *apdu, u32 *apduLen) {
  if (key == nullptr || keyLen != 8) return QE_ERR_INVALID_PARAM;
  u8 fixed[16], k1[16], k2[16], serial[32], challenge[8], cmd[13];
  Wipe<5> wipe{{fixed, k1, k2, challenge, cmd}, {sizeof fixed, sizeof k1, sizeof k2, sizeof challenge, sizeof cmd}};
  // Checked before the card is contacted, so a missing or unusable setting costs no exchange.
  if (!HexSetting(kSettingKspaKey, fixed, sizeof fixed)) return QE_ERR_INVALID_DATA;
  // The challenge is asked directly in the secure-messaging mode of the card: 3 below 0x0203, else 4.
  u16 version = 0;
  if (u32 rc = CosGetVersion(slot, 0x0201, &version); rc != 0) return rc;
  u32 serialLen = sizeof serial;
  if (u32 rc = CosGetSn(slot, serial, &serialLen); rc != 0) return rc;
  // The derivation takes exactly the first 8 bytes of the serial number; a shorter one would leave
  // unset bytes in the key.
  if (serialLen < 8) return COS_ERR_ANSWER;
  if (u32 rc = WithComplement(SYMM_ALG_3DES_2KEY, fixed, key, k1); rc != 0) return rc;
  if (u32 rc = WithComplement(SYMM_ALG_3DES_2KEY, k1, serial, k2); rc != 0) return rc;
  const u8 ask[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  u32 got = 0;
  // Requested after the version and serial number reads, so no other card command of this function
  // comes between the challenge and its use.
  if (u32 rc = Exchange(slot, version < 0x0203 ? 3 : 4, ask, sizeof ask, challenge, sizeof challenge, &got); rc != 0)
    return rc;
  if (got != sizeof challenge) return COS_ERR_ANSWER;
  const u8 head[] = {0x00, 0x82, 0x00, 0x82, 0x08};
  std::memcpy(cmd, head, 5);
  if (u32 rc = Ecb(SYMM_ALG_3DES_2KEY, k2, challenge, 8, cmd + 5); rc != 0) return rc;
  return Emit(cmd, sizeof cmd, apdu, apduLen);
}

// The command is a bare header with length 0. Nothing of the key goes into it, so the key may be
// null.
QE_API u32 PlatformPinGenVerifyApduTokra(u32, u32 pinRef, const u8 *, u32, u8 *apdu, u32 *apduLen) {
  const u8 cmd[] = {0x80, 0x82, 0x00, static_cast<u8>(pinRef), 0x00};
  return Emit(cmd, sizeof cmd, apdu, apduLen);
}

QE_API u32 PlatformPinGenChangeApduEx3DesCm1(u32, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                             u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                             u32 challengeLen) {
  if (challenge == nullptr || challengeLen != 8) return QE_ERR_DATA_LENGTH;
  // ECB needs whole 8-byte blocks and c holds 64 bytes, so the new key may be 8, 16, and so on up
  // to 64 bytes long.
  if (oldKey == nullptr || oldLen != kKeyLen || newKey == nullptr || newLen == 0 || newLen % 8 != 0 || newLen > 64)
    return QE_ERR_INVALID_PARAM;
  u8 c[64], mac[8];
  Wipe<2> wipe{{c, mac}, {sizeof c, sizeof mac}};
  if (u32 rc = Ecb(SYMM_ALG_3DES_2KEY, oldKey, newKey, newLen, c); rc != 0) return rc;
  u32 macLen = sizeof mac;
  // The MAC is taken over the ciphertext with the challenge as its starting value, which ties the
  // command to this challenge. Only its first 4 bytes are sent: a 16-byte key makes a body of 20.
  if (u32 rc = QeSymmMac(SYMM_ALG_3DES_2KEY, oldKey, challenge, c, newLen, mac, &macLen); rc != 0) return rc;
  return ChangeCommand(pinRef, c, newLen, mac, 4, apdu, apduLen);
}

QE_API u32 PlatformPinGenChangeApduEx3DesVc(u32, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                            u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                            u32 challengeLen) {
  if (challenge == nullptr || challengeLen != 8) return QE_ERR_DATA_LENGTH;
  if (oldKey == nullptr || oldLen != kKeyLen || newKey == nullptr || newLen != kKeyLen) return QE_ERR_INVALID_PARAM;
  // The new key material is masked with R || R on a copy: the caller's buffer stays as it was.
  u8 masked[16], e[24];
  Wipe<2> wipe{{masked, e}, {sizeof masked, sizeof e}};
  // Without the mask, ECB would give the same ciphertext each time the same new key is set under
  // the same old key.
  for (u32 i = 0; i < 16; ++i) masked[i] = newKey[i] ^ challenge[i % 8];
  // The enciphered challenge goes first and the masked key after it, 8 + 16 = 24 bytes; this form
  // carries no MAC.
  if (u32 rc = Ecb(SYMM_ALG_3DES_2KEY, oldKey, challenge, 8, e); rc != 0) return rc;
  if (u32 rc = Ecb(SYMM_ALG_3DES_2KEY, oldKey, masked, 16, e + 8); rc != 0) return rc;
  return ChangeCommand(pinRef, e, sizeof e, nullptr, 0, apdu, apduLen);
}

// The body has two layers. The folded old key enciphers the card's challenge followed by a fresh
// random n, and n then serves as the key for the new key and its SM3 digest. That gives 32 + 64 =
// 96 bytes, and the receiver must recover n from the first part before it can read the second.
QE_API u32 PlatformPinGenChangeApduExSm4Vc(u32, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                           u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                           u32 challengeLen) {
  if (challenge == nullptr || challengeLen != 16) return QE_ERR_DATA_LENGTH;
  if (newKey == nullptr || newLen != 32) return QE_ERR_INVALID_PARAM;
  u8 k[16], rn[32], n[16], plain[64], e[96];
  Wipe<5> wipe{{k, rn, n, plain, e}, {sizeof k, sizeof rn, sizeof n, sizeof plain, sizeof e}};
  // Fold also checks the old key, which is why the test above names only the new one.
  if (u32 rc = Fold(oldKey, oldLen, k); rc != 0) return rc;
  if (u32 rc = QeGetRand(n, sizeof n); rc != 0) return rc;
  std::memcpy(rn, challenge, 16);
  std::memcpy(rn + 16, n, 16);
  std::memcpy(plain, newKey, 32);
  // The digest lets the receiver check the deciphered key; this form has no separate MAC.
  if (QeHashData(HASH_ALG_SM3, newKey, 32, plain + 32) != 32) return QE_ERR_GENERAL;
  if (u32 rc = Ecb(SYMM_ALG_SM4, k, rn, 32, e); rc != 0) return rc;
  if (u32 rc = Ecb(SYMM_ALG_SM4, n, plain, 64, e + 32); rc != 0) return rc;
  return ChangeCommand(pinRef, e, sizeof e, nullptr, 0, apdu, apduLen);
}

QE_API u32 PlatformPinGenChangeApduExSm4Std(u32, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                            u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                            u32 challengeLen) {
  if (challenge == nullptr || challengeLen != 8) return QE_ERR_DATA_LENGTH;
  if (oldKey == nullptr || oldLen != kKeyLen || newKey == nullptr || newLen != kKeyLen) return QE_ERR_INVALID_PARAM;
  u8 sk[16], c[16], iv[16], mac[16];
  Wipe<3> wipe{{sk, c, mac}, {sizeof sk, sizeof c, sizeof mac}};
  // The key that enciphers and authenticates the new one is derived from the old key and the
  // challenge, so it changes with each challenge.
  if (u32 rc = WithComplement(SYMM_ALG_SM4, oldKey, challenge, sk); rc != 0) return rc;
  if (u32 rc = Ecb(SYMM_ALG_SM4, sk, newKey, 16, c); rc != 0) return rc;
  std::memcpy(iv, challenge, 8);
  // The challenge has 8 bytes but an SM4 block has 16; the rest of the starting value is zero.
  std::memset(iv + 8, 0, 8);
  u32 macLen = sizeof mac;
  if (u32 rc = QeSymmMac(SYMM_ALG_SM4, sk, iv, c, 16, mac, &macLen); rc != 0) return rc;
  return ChangeCommand(pinRef, c, 16, mac, 4, apdu, apduLen);
}

namespace {

// The change builders without a challenge of their own: n random card bytes, then the Ex form.
u32 WithCardChallenge(PFN_FatGenChangeApduEx ex, u32 n, u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen,
                      const u8 *newKey, u32 newLen, u8 *apdu, u32 *apduLen) {
  u8 r[16];
  Wipe<1> wipe{{r}, {sizeof r}};
  if (u32 rc = Card(slot, r, n); rc != 0) return rc;
  return ex(slot, pinRef, oldKey, oldLen, newKey, newLen, apdu, apduLen, r, n);
}

}  // namespace

QE_API u32 PlatformPinGenChangeApdu3DesCm1(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                           u32 newLen, u8 *apdu, u32 *apduLen) {
  return WithCardChallenge(PlatformPinGenChangeApduEx3DesCm1, 8, slot, pinRef, oldKey, oldLen, newKey, newLen, apdu,
                           apduLen);
}

QE_API u32 PlatformPinGenChangeApdu3DesVc(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                          u32 newLen, u8 *apdu, u32 *apduLen) {
  return WithCardChallenge(PlatformPinGenChangeApduEx3DesVc, 8, slot, pinRef, oldKey, oldLen, newKey, newLen, apdu,
                           apduLen);
}

QE_API u32 PlatformPinGenChangeApduSm4Vc(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                         u32 newLen, u8 *apdu, u32 *apduLen) {
  // This form takes a 16-byte challenge; the other change builders here,
  // PlatformPinGenChangeApduSm4Std included, take 8.
  return WithCardChallenge(PlatformPinGenChangeApduExSm4Vc, 16, slot, pinRef, oldKey, oldLen, newKey, newLen, apdu,
                           apduLen);
}

QE_API u32 PlatformPinGenChangeApduSm4Std(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                          u32 newLen, u8 *apdu, u32 *apduLen) {
  return WithCardChallenge(PlatformPinGenChangeApduExSm4Std, 8, slot, pinRef, oldKey, oldLen, newKey, newLen, apdu,
                           apduLen);
}

// As with the matching verify builder, only a header with length 0 is produced and both keys are
// ignored, so no challenge is needed.
QE_API u32 PlatformPinGenChangeApduTokra(u32, u32 pinRef, const u8 *, u32, const u8 *, u32, u8 *apdu, u32 *apduLen) {
  const u8 cmd[] = {0x80, 0x24, 0x00, static_cast<u8>(pinRef), 0x00};
  return Emit(cmd, sizeof cmd, apdu, apduLen);
}

// Derives a 16-byte PIN and verifies it at once instead of returning a command. The chain is that
// of PlatformPinGenVerifyApdu3DesKSPA, with the configured word and the token's product word
// taking the place of the caller's 8-byte key.
QE_API u32 VerifycKspaPin(u32 slot) {
  u8 fixed[16], block[8], k1[16], k2[16], serial[32];
  Wipe<4> wipe{{fixed, block, k1, k2}, {sizeof fixed, sizeof block, sizeof k1, sizeof k2}};
  // Neither the key nor the word is built in: without both settings there is no type-3 PIN to derive.
  if (!HexSetting(kSettingKspaKey, fixed, sizeof fixed) || !HexSetting(kSettingKspaWord, block, 4))
    return QE_ERR_INVALID_DATA;
  BlkTokenCfgTag *cfg = nullptr;
  if (u32 rc = GetMergedTokenCfg(slot, &cfg); rc != 0) return rc;
  // The product word is written high byte first behind the 4 configured bytes: 0x11223344 fills
  // block[4] to block[7] with 11 22 33 44.
  for (u32 i = 0; i < 4; ++i) block[4 + i] = static_cast<u8>(cfg->productWord >> (24 - 8 * i));  // record order
  u32 serialLen = sizeof serial;
  if (u32 rc = CosGetSn(slot, serial, &serialLen); rc != 0) return rc;
  // As in the verify builder, 8 bytes of the serial number go into k2, so a shorter one is
  // refused.
  if (serialLen < 8) return COS_ERR_ANSWER;
  if (u32 rc = WithComplement(SYMM_ALG_3DES_2KEY, fixed, block, k1); rc != 0) return rc;
  if (u32 rc = WithComplement(SYMM_ALG_3DES_2KEY, k1, serial, k2); rc != 0) return rc;
  // k2 is handed over as the PIN itself, for PIN type 3; no challenge is requested in this
  // function.
  return FatTokenVerifyPin(slot, 0, 3, k2, sizeof k2);
}
