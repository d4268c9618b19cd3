// Helpers the card families call back into: the access stamp of a token's shared block, the names of the
// shared blocks, and conversions between key records and public-key records.
#include <cstdio>
#include <cstring>

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_hex.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"
#include "slot/lib/token_helpers.h"
#include "token/usb/drv_transport.h"

namespace {

constexpr u64 kNoStamp = ~u64{0};
constexpr u64 kRecentMs = 801;
constexpr u32 kHexRoom = 512;

// The public fields of a key record: algorithm and length, then RSA's exponent length, exponent and modulus,
// or the curve point.
void CopyPublicFields(const BlkAsymKeyTag &from, BlkAsymKeyTag &to) {
  to.type = from.type;
  to.length = from.length;
  if (from.type == ASYM_ALG_RSA) {
    to.body.rsa.eLen = from.body.rsa.eLen;
    std::memcpy(to.body.rsa.e, from.body.rsa.e, sizeof to.body.rsa.e);
    std::memcpy(to.body.rsa.n, from.body.rsa.n, sizeof to.body.rsa.n);
  } else if (from.type == ASYM_ALG_SM2) {
    std::memcpy(to.body.sm2.x, from.body.sm2.x, sizeof to.body.sm2.x);
    std::memcpy(to.body.sm2.y, from.body.sm2.y, sizeof to.body.sm2.y);
  } else {
    std::memcpy(to.body.ecc.x, from.body.ecc.x, sizeof to.body.ecc.x);
    std::memcpy(to.body.ecc.y, from.body.ecc.y, sizeof to.body.ecc.y);
  }
}

}  // namespace

// A stamp that lies ahead of now is treated as stale (it is replaced, and never counts as recent): trusted,
// it would keep a shared block "recent" for ever after the tick count went back (a reboot).
QE_API u32 tokenUpdateLastAccessTime(u64 *lastAccessMs, u64 *lastPid) {
  if (lastAccessMs == nullptr || lastPid == nullptr) return QE_ERR_INVALID_PARAM;
  *lastPid = QeOsGetCurrentPid();
  *lastAccessMs = QeOsGetTickCount64();
  return 0;
}

QE_API u32 tokenCheckLastAccessTime(u64 lastAccessMs) {
  const u64 now = QeOsGetTickCount64();
  return lastAccessMs != kNoStamp && lastAccessMs <= now && now - lastAccessMs < kRecentMs ? 1 : 0;
}

QE_API u32 tokenCheckSleepResume(u64 *wakeStamp) {
  if (wakeStamp != nullptr) *wakeStamp = 1;
  return 0;
}

QE_API u32 tokenFormatShmName(u32 tokenType, const u8 *id, u32 idLen, char *out, u32 outSize) {
  if (out == nullptr || outSize == 0) return QE_ERR_INVALID_PARAM;
  char hex[kHexRoom];
  u32 hexLen = sizeof hex;
  if (u32 rc = QeHexToAscA(id, idLen, hex, &hexLen); rc != 0) return rc;
  std::memset(out, 0, outSize);
  const char *format = tokenType == TOKEN_TYPE_FAT ? "FATTOKEN_630_%s" : tokenType == TOKEN_TYPE_GM ? "GMTOKEN_630_%s" : nullptr;
  if (format == nullptr) return QE_ERR_NOT_SUPPORTED;
  std::snprintf(out, outSize, format, hex);
  return 0;
}

QE_API u32 tokenAsymKey2PubKey(const BlkAsymKeyTag *key, u8 *pub) {
  if (key == nullptr || pub == nullptr) return QE_ERR_INVALID_PARAM;
  BlkAsymKeyTag record{};
  CopyPublicFields(*key, record);
  std::memcpy(pub, &record, kAsymKeyPublicPrefix);
  return 0;
}

QE_API u32 tokenPubKey2AsymPubKey(const u8 *pub, BlkAsymKeyTag *key) {
  if (key == nullptr || pub == nullptr) return QE_ERR_INVALID_PARAM;
  BlkAsymKeyTag record{};
  std::memcpy(&record, pub, kAsymKeyPublicPrefix);
  std::memset(key, 0, sizeof *key);
  CopyPublicFields(record, *key);
  return 0;
}
