/*
 * Builds card commands, sends them and shapes what comes back. Send has Layout write the header,
 * length and data into a fresh builder, then passes it to Plain or Sm, which fill the caller's
 * CardAnswer. The remaining helpers turn answer bytes into returned data or key records and read
 * the card's command size limit.
 */
#include "token/gm/gm_send.h"

#include <cstring>

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_hooks.h"
#include "token/gm/gm_result.h"

namespace qe::gm {

namespace {

// The short buffer here is the fixed one in CardAnswer, so a caller could not cure it by offering
// more room. Every other code, 0 included, passes unchanged.
u32 Received(u32 rc) { return rc == QE_ERR_BUFFER_TOO_SMALL ? GMCOS_ERR_ANSWER : rc; }

}  // namespace

bool Layout(ApduBuilder &out, u8 cla, u8 ins, u8 p1, u8 p2, const ApduBuilder &data, Lc form) {
  const u32 n = data.Size();
  out = ApduBuilder{cla, ins, p1, p2};
  if (form == Lc::Short || (form == Lc::Auto && n <= 0xFF)) {
    // Only a forced Short gets here with more than 255 bytes. On false, out already holds the four
    // header bytes and must not be sent.
    if (n > 0xFF) return false;
    out.Byte(static_cast<u8>(n));
  } else {
    if (n > 0xFFFF) return false;
    out.ExtLength(n);
  }
  out.Bytes(data.Data(), n);
  return true;
}

u32 Plain(u32 slot, const ApduBuilder &apdu, CardAnswer &answer) {
  return Received(qe::cos::SendPlain(slot, apdu.Data(), apdu.Size(), answer.data, kAnswerRoom, &answer.len));
}

u32 Sm(u32 slot, const ApduBuilder &apdu, CardAnswer &answer) {
  return Received(qe::cos::SendThroughHook(Hooks().SendApdu, slot, apdu.Data(), apdu.Size(), answer.data, kAnswerRoom,
                                           &answer.len));
}

u32 Send(u32 slot, bool sm, u8 cla, u8 ins, u8 p1, u8 p2, const ApduBuilder &data, Lc form, CardAnswer &answer) {
  ApduBuilder apdu{};
  if (!Layout(apdu, cla, ins, p1, p2, data, form)) return GMCOS_ERR_ARGUMENT;
  return sm ? Sm(slot, apdu, answer) : Plain(slot, apdu, answer);
}

u32 ReturnBytes(const u8 *src, u32 n, u8 *out, u32 *olen) {
  if (olen == nullptr) return GMCOS_ERR_ARGUMENT;
  return QeGetReturnData(src, n, out, olen);
}

u32 MaxCommandData(u32 slot, u32 *max) {
  BlkGMDevInfoTag info;
  if (u32 rc = GMCosGetDevInfo(slot, &info); rc != 0) return rc;
  *max = info.maxCommandData;
  return 0;
}

void RsaKeyFrom(const u8 *modulus, u32 bytes, BlkAsymKeyTag *key) {
  std::memset(key, 0, sizeof *key);
  key->type = ASYM_ALG_RSA;
  key->length = bytes;
  std::memcpy(key->body.rsa.n, modulus, bytes);
  key->body.rsa.eLen = 4;
  // 65537, big-endian; eLen counts the leading zero byte too.
  const u8 e[4] = {0x00, 0x01, 0x00, 0x01};
  std::memcpy(key->body.rsa.e, e, 4);
}

void Sm2KeyFrom(const u8 *x, const u8 *y, u32 bytes, BlkAsymKeyTag *key) {
  std::memset(key, 0, sizeof *key);
  key->type = ASYM_ALG_SM2;
  key->length = bytes;
  // Coordinates start at the first byte of their fields; the memset leaves zeros behind them when
  // bytes is smaller than the field.
  std::memcpy(key->body.sm2.x, x, bytes);
  std::memcpy(key->body.sm2.y, y, bytes);
}

}  // namespace qe::gm
