// The session of secure messaging: the session key kept wrapped, commands wrapped, answers unwrapped.
#include <algorithm>
#include <cstring>

#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_time.h"
#include "token/driver/secure_messaging.h"

namespace qe::drv {

namespace {

// The session key in plain form for one wrap or unwrap; wiped when it goes.
class OpenSessionKey {
 public:
  explicit OpenSessionKey(const BlkSmContextTag &sm) {
    u32 n = sizeof key_;
    // After a failure key_ holds nothing usable, so Result() must be checked before Key().
    rc_ = QeSymmDecEcb(SYMM_ALG_3DES_2KEY, sm.wrappingKey, sm.wrappedKey, sizeof sm.wrappedKey, key_, &n);
  }
  ~OpenSessionKey() { QeMemSafeClear(key_, sizeof key_); }
  OpenSessionKey(const OpenSessionKey &) = delete;
  OpenSessionKey &operator=(const OpenSessionKey &) = delete;
  u32 Result() const { return rc_; }
  const u8 *Key() const { return key_; }

 private:
  u8 key_[16];
  u32 rc_;
};

bool Timed(u32 mode) { return mode == 5 || mode == 6; }

u32 Mac4(const BlkSmContextTag &sm, const u8 *key, const u8 *data, u32 len, u8 mac[4]) {
  const u8 zero[16] = {};
  u8 full[16];
  u32 n = sizeof full;
  u32 rc = QeSymmMac(sm.algorithm, key, zero, data, len, full, &n);
  std::memcpy(mac, full, 4);
  return rc;
}

// Milliseconds since 1601-01-01, low 48 bits, big-endian.
void TimeStamp(u8 out[6]) {
  u64 ms = QeTime() / 1000;
  for (int i = 5; i >= 0; --i, ms >>= 8) out[i] = static_cast<u8>(ms);
}

}  // namespace

u32 SmStoreSession(BlkSmContextTag *sm, u32 algorithm, const u8 sessionId[4], const u8 key[16]) {
  // Built in a local copy so that a failure leaves the caller's context as it was; the wrapping
  // key is fresh for each session.
  BlkSmContextTag next{};
  if (QeGetRand(next.wrappingKey, sizeof next.wrappingKey) != 0) return SM_ERR_AGREEMENT;
  u32 n = sizeof next.wrappedKey;
  if (QeSymmEncEcb(SYMM_ALG_3DES_2KEY, next.wrappingKey, key, 16, next.wrappedKey, &n) != 0) {
    QeMemSafeClear(&next, sizeof next);
    return SM_ERR_AGREEMENT;
  }
  next.flags = 1;
  next.algorithm = algorithm;
  // SmPackage and SmUnpackage refuse a context whose block size is 0, so this also marks the
  // session as present.
  next.blockSize = algorithm == SYMM_ALG_SM4 ? 16 : 8;
  std::memcpy(next.sessionId, sessionId, 4);
  *sm = next;
  QeMemSafeClear(&next, sizeof next);
  return 0;
}

u32 SmPackage(u32 mode, BlkSmContextTag *sm, const u8 *apdu, u32 len, u8 *out, u32 *outLen) {
  if (mode < 2 || mode > 6) return DRV_ERR_PARAM;
  if (sm == nullptr || apdu == nullptr || len == 0 || out == nullptr || outLen == nullptr || sm->blockSize == 0)
    return DRV_ERR_PARAM;
  const u32 block = sm->blockSize;
  // With 8-byte blocks, 13 bytes get 3 of padding and 16 get none; the count sent along tells the
  // two cases apart.
  const u32 pad = len % block != 0 ? block - len % block : 0;
  const bool timed = Timed(mode);
  // Three zeros, the pad count and the 4-byte session id make 8; timed modes send one zero, a
  // 6-byte stamp, the count, the id and a 4-byte MAC, making 16.
  const u32 lc = len + pad + (timed ? 16 : 8);
  // Allows for the 7-byte header of the long form even if the 5-byte one will do; the 64-bit sum
  // cannot wrap for a large len.
  if (u64{len} + pad + (timed ? 23 : 15) > *outLen) return DRV_ERR_NO_MEMORY;
  OpenSessionKey key(*sm);
  if (key.Result() != 0) return QE_ERR_NO_MEMORY;

  u32 at = 0;
  const u8 head[4] = {0x80, 0x33, 0x53, 0x4D};
  std::memcpy(out, head, 4);
  at = 4;
  if (lc < 256) {
    out[at++] = static_cast<u8>(lc);
  } else {
    out[at++] = 0;
    out[at++] = static_cast<u8>(lc >> 8);
    out[at++] = static_cast<u8>(lc);
  }
  u8 *data = out + at;
  u32 d = 0;
  if (timed) {
    data[d++] = 0;
    TimeStamp(data + d);
    // Kept for SmUnpackage, which accepts a timed answer only if it repeats this stamp, so unwrap
    // each answer before packaging the next command.
    std::memcpy(sm->timeStamp, data + d, 6);
    d += 6;
  } else {
    data[d++] = 0, data[d++] = 0, data[d++] = 0;
  }
  data[d++] = static_cast<u8>(pad);
  std::memcpy(data + d, sm->sessionId, 4);
  d += 4;
  u8 *plain = data + d;
  std::memcpy(plain, apdu, len);
  if (pad != 0) {
    plain[len] = 0x80;
    std::memset(plain + len + 1, 0, pad - 1);
  }
  u32 n = len + pad;
  // Enciphers in place; in timed modes the MAC below then covers the ciphertext and the clear
  // fields before it, but not the command header.
  if (u32 rc = QeSymmEncEcb(sm->algorithm, key.Key(), plain, len + pad, plain, &n); rc != 0) return rc;
  d += len + pad;
  if (timed) {
    if (u32 rc = Mac4(*sm, key.Key(), data, d, data + d); rc != 0) return rc;
    d += 4;
  }
  *outLen = at + d;
  return 0;
}

u32 SmUnpackage(u32 mode, BlkSmContextTag *sm, const u8 *answer, u32 len, u8 *out, u32 outCapacity, u32 *outLen) {
  if (outLen != nullptr) *outLen = 0;
  if (mode < 2 || mode > 6) return DRV_ERR_PARAM;
  if (sm == nullptr || (answer == nullptr && len != 0) || sm->blockSize == 0) return DRV_ERR_PARAM;
  const u32 block = sm->blockSize;
  OpenSessionKey key(*sm);
  if (key.Result() != 0) return QE_ERR_NO_MEMORY;
  const u8 *enciphered = answer;
  u32 encLen = len;
  if (Timed(mode)) {
    // Two bytes, the stamp and the MAC add 12 to the ciphertext, so 20 is the least, with one
    // 8-byte block.
    if (len < 20 || (len - 12) % block != 0 || std::memcmp(answer + 2, sm->timeStamp, 6) != 0) return SM_ERR_UNWRAP;
    u8 mac[4];
    if (Mac4(*sm, key.Key(), answer, len - 4, mac) != 0 || !qe::ConstantTimeEqual(mac, answer + len - 4, 4))
      return SM_ERR_UNWRAP;
    enciphered = answer + 8;
    encLen = len - 12;
  } else if (len % block != 0) {
    return SM_ERR_UNWRAP;
  }
  if (encLen > kSmMaxEnciphered) return QE_ERR_BUFFER_TOO_SMALL;
  u8 plain[kSmMaxEnciphered];
  u32 n = encLen;
  if (encLen != 0) {
    if (u32 rc = QeSymmDecEcb(sm->algorithm, key.Key(), enciphered, encLen, plain, &n); rc != 0) return rc;
  }
  // q | data | SW1 SW2 | q bytes of padding
  u32 rc;
  // An empty answer, possible only in untimed modes, ends here too; the sum test keeps dataLen
  // from wrapping below zero.
  if (encLen == 0 || u32{plain[0]} + 3 > encLen) {
    rc = DRV_CARD_SW | 0x6FFB;
  } else {
    u32 q = plain[0];
    // For encLen 16 and q 4, dataLen is 9, the status word sits at plain[10] and plain[11], and 4
    // padding bytes follow.
    u32 dataLen = encLen - q - 3;
    u16 sw = static_cast<u16>(plain[1 + dataLen] << 8 | plain[2 + dataLen]);
    rc = sw == 0x9000 ? 0 : DRV_CARD_SW | sw;
    // Data is delivered even with an error status. If it does not fit, nothing is copied but
    // outLen still gives its size; a null out asks for the length alone.
    if (out != nullptr && dataLen > outCapacity) {
      rc = QE_ERR_BUFFER_TOO_SMALL;
    } else if (out != nullptr) {
      std::memcpy(out, plain + 1, dataLen);
    }
    if (outLen != nullptr) *outLen = dataLen;
  }
  QeMemSafeClear(plain, encLen);
  return rc;
}

}  // namespace qe::drv

QE_API u32 SecureMessagePackageApdu(u32 mode, BlkSmContextTag *sm, const u8 *apdu, u32 len, u8 *out, u32 *outLen) {
  return qe::drv::SmPackage(mode, sm, apdu, len, out, outLen);
}

QE_API u32 SecureMessageUnpackageResponse(u32 mode, BlkSmContextTag *sm, const u8 *answer, u32 len, u8 *out,
                                          u32 *outLen) {
  // The value in *outLen is not read as a capacity, so out must have room for data of up to nearly
  // kSmMaxEnciphered bytes.
  return qe::drv::SmUnpackage(mode, sm, answer, len, out, qe::drv::kSmMaxEnciphered, outLen);
}
