// PIN and application commands of the GM card.
#include <algorithm>
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_send.h"
#include "token/usb/usb_result.h"

using namespace qe::gm;

namespace {

// P2 of the PIN commands: 1 for the user PIN (type 1), 0 for the administrator PIN (type 2).
bool PinP2(u32 type, u8 *p2) {
  // Any other type is refused, and the callers turn that into GMCOS_ERR_ARGUMENT before anything
  // is sent.
  if (type != 1 && type != 2) return false;
  *p2 = type == 1 ? 1 : 0;
  return true;
}

// Starts the command data with the application id, high byte first (0x0102 goes as 01 02). The
// builder comes back by value, so a caller can append its own fields.
ApduBuilder WithApp(u16 app) {
  ApduBuilder d{};
  d.Be16(app);
  return d;
}

// memcpy is used because the targets lie in a plain byte array at offsets such as 10 and 14, which
// need not be aligned for a u32.
void PutHost32(u8 *at, u32 v) { std::memcpy(at, &v, 4); }
void PutHost16(u8 *at, u16 v) { std::memcpy(at, &v, 2); }

}  // namespace

QE_API u32 GMCosGetPinInfo(u32 slot, u16 app, u32 type, u32 *remaining, u32 *maximum, u32 *isDefault) {
  u8 p2 = 0;
  if (!PinP2(type, &p2)) return GMCOS_ERR_ARGUMENT;
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x14, 0, p2, WithApp(app), answer); rc != 0) return rc;
  // The card answers maximum, remaining, default flag, one byte each, which is not the order of
  // the parameters. Each out pointer may be null when the caller does not want that value.
  if (answer.len < 3) return GMCOS_ERR_ANSWER;
  if (maximum != nullptr) *maximum = answer.data[0];
  if (remaining != nullptr) *remaining = answer.data[1];
  if (isDefault != nullptr) *isDefault = answer.data[2];
  return 0;
}

QE_API u32 GMCosVerifyPin(u32 slot, u16 app, u32 type, const u8 *data, u32 len) {
  u8 p2 = 0;
  if (!PinP2(type, &p2) || data == nullptr || len != 16) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = WithApp(app);
  d.Bytes(data, len);
  CardAnswer answer;
  return SendSm(slot, 0x18, 0, p2, d, answer);
}

QE_API u32 GMCosChangePin(u32 slot, u16 app, u32 type, const u8 *key, u32 keyLen, const u8 *data, u32 len) {
  u8 p2 = 0;
  // The length travels in one byte with the application id and the MAC: at most 249 bytes of data.
  if (!PinP2(type, &p2) || key == nullptr || data == nullptr || len == 0 || len > 249) return GMCOS_ERR_ARGUMENT;
  // The MAC starts from eight random bytes of the card followed by eight zeros, so the random has
  // to be fetched before the command is built.
  u8 iv[16] = {};
  if (u32 rc = GMCosGenRandom(slot, iv, 8); rc != 0) return rc;
  // The length counts the application id (2), the data and the MAC (4): 16 bytes of data give 22,
  // and 249 give 255, the most the byte holds.
  ApduBuilder apdu{0x84, 0x16, 0x00, p2, 0x00, 0x00, static_cast<u8>(len + 6)};
  apdu.Be16(app).Bytes(data, len);
  u8 digest[20];
  // SM4 takes a 16-byte key, so only the first 16 of the 20 digest bytes serve as the MAC key.
  if (QeHashData(0x80000002, key, keyLen, digest) != sizeof digest) return QE_ERR_GENERAL;
  u8 mac[16];
  u32 macLen = sizeof mac;
  // The MAC covers the header, the application id and the data. The length byte already counts the
  // MAC that is still to be appended, so that byte must not change afterwards.
  u32 rc = QeSymmMac(SYMM_ALG_SM4, digest, iv, apdu.Data(), apdu.Size(), mac, &macLen);
  // Wiped before rc is looked at, so that the derived key is cleared on failure too.
  QeMemSafeClear(digest, sizeof digest);
  if (rc != 0) return rc;
  // Only the first four MAC bytes travel, matching the 6 added to the length above.
  apdu.Bytes(mac, 4);
  CardAnswer answer;
  return Sm(slot, apdu, answer);
}

QE_API u32 GMCosUnblockPin(u32 slot, u16 app, const u8 *data, u32 len) {
  if (data == nullptr || len == 0) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = WithApp(app);
  d.Bytes(data, len);
  CardAnswer answer;
  return Send(slot, true, 0x84, 0x1A, 0, 0, d, Lc::Extended, answer);
}

QE_API u32 GMCosClearAppSecureState(u32 slot, u16 app) {
  CardAnswer answer;
  return SendPlain(slot, 0x1C, 0, 0, WithApp(app), answer);
}

namespace qe::gm {

// The creation record as the card reads it: numbers big-endian, in a copy (the caller's record stays as it is).
ApduBuilder AppCreateData(const BlkGMAppCreateTag &r) {
  // The fields add up to the 80 bytes of the record: 32 + 16 + 4 + 16 + 4 + 4 + 2 + 2. The name
  // goes as its whole 32-byte field, whatever its text length.
  ApduBuilder d{};
  d.Bytes(reinterpret_cast<const u8 *>(r.name), 32).Bytes(r.adminPin, 16).Be32(r.adminPinRetry);
  d.Bytes(r.userPin, 16).Be32(r.userPinRetry).Be32(r.createFileRights).Bytes(r.reserved, 2).Be16(r.lastWord);
  return d;
}

}  // namespace qe::gm

QE_API u32 GMCosAppCreate(u32 slot, const BlkGMAppCreateTag *record) {
  if (record == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d = AppCreateData(*record);
  CardAnswer answer;
  u32 rc = SendSm(slot, 0x20, 0, 0, d, answer);
  // The builder holds both PINs, so it is wiped after the send whether or not the card accepted
  // the command.
  QeMemSafeClear(d.Raw().data(), d.Size());
  return rc;
}

QE_API u32 GMCosAppEnum(u32 slot, u8 *out, u32 *len) {
  if (len == nullptr) return GMCOS_ERR_ARGUMENT;
  CardAnswer answer;
  u32 rc = SendPlain(slot, 0x22, 0, 0, ApduBuilder{}, answer);
  // Status 6A88 is taken as "no applications": the caller gets success and a list of one zero byte
  // instead of an error.
  if (rc == (DRV_CARD_SW | 0x6A88)) {
    const u8 empty = 0;
    return ReturnBytes(&empty, 1, out, len);
  }
  if (rc != 0) return rc;
  return ReturnBytes(answer.data, answer.len, out, len);
}

QE_API u32 GMCosAppDelete(u32 slot, const char *name, u32 len) {
  if (name == nullptr || len == 0) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Bytes(reinterpret_cast<const u8 *>(name), len);
  CardAnswer answer;
  return SendPlain(slot, 0x24, 0, 0, d, answer);
}

QE_API u32 GMCosAppOpen(u32 slot, const char *name, u32 len, BlkGMAppOpenTag *out) {
  if (name == nullptr || len == 0 || out == nullptr) return GMCOS_ERR_ARGUMENT;
  ApduBuilder d{};
  d.Bytes(reinterpret_cast<const u8 *>(name), len);
  CardAnswer answer;
  if (u32 rc = SendPlain(slot, 0x26, 0, 0, d, answer); rc != 0) return rc;
  // The application id sits at bytes 8-9: a shorter answer names no application.
  if (answer.len < 10) return GMCOS_ERR_ANSWER;
  const u8 *a = answer.data;
  std::memset(out, 0, sizeof *out);
  // Bytes 4 and 5 stay as the card sent them; the numbers around them are then rewritten in host
  // order over this copy.
  std::memcpy(out->bytes, a, 10);
  PutHost32(out->bytes, Be32At(a));
  PutHost16(out->bytes + 6, Be16At(a + 6));
  PutHost16(out->bytes + 8, Be16At(a + 8));
  // The flag only tells whether the answer reaches byte 10; that byte's value is not passed on. A
  // 10-byte answer gives 0 here and 0 at 14, a 12-byte one gives 1 here and its last byte at 14.
  PutHost32(out->bytes + 10, answer.len >= 11 ? 1 : 0);
  PutHost32(out->bytes + 14, answer.len >= 12 ? a[11] : 0);
  return 0;
}

QE_API u32 GMCosAppClose(u32 slot, u16 app) {
  CardAnswer answer;
  return SendPlain(slot, 0x28, 0, 0, WithApp(app), answer);
}
