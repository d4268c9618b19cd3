// Commands that use the card's keys: the RSA private operation, first- and second-generation signing with
// their result fetch, cancel and poll, application initialisation, and the pass-through.
#include <cstring>

#include "common/runtime/qe_result.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_result.h"
#include "token/usb/usb_result.h"

using namespace qe::fat;

namespace {

// With a null out the hook still gets a valid pointer, but a capacity of 0. Otherwise outLen is
// read as the room before the call and receives the answer length.
u32 Wrapped(u32 slot, const ApduBuilder &a, u8 *out, u32 *outLen) {
  u8 none[2];
  const u32 capacity = out != nullptr && outLen != nullptr ? *outLen : 0;
  return SendWrapped(slot, a.Data(), a.Size(), out != nullptr ? out : none, capacity, outLen);
}

}  // namespace

QE_API u32 CosRsaPriOp(u32 slot, u16 keyId, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  if (in == nullptr || inLen == 0 || inLen > 0xFFFF || out == nullptr || outLen == nullptr)
    return QE_ERR_INVALID_PARAM;
  // The key id takes the place of P1 and P2, so the data field is the input alone, up to the 65535
  // bytes a two-byte length can express.
  ApduBuilder a{0x80, 0x8A};
  a.Be16(keyId).ExtLength(inLen).Bytes(in, inLen);
  return Wrapped(slot, a, out, outLen);
}

QE_API u32 CosSign1G(u32 slot, u16 keyId, u8 p2, const u8 *hash, u32 hashLen, u8 *out, u32 *outLen) {
  // The limit of 249 leaves room for the six bytes C0 02, key id, C1 and hash length in a one-byte
  // length: 249 + 6 = 255.
  if (hash == nullptr || hashLen == 0 || hashLen > 249 || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0x38, 0x01, p2, static_cast<u8>(hashLen + 6), 0xC0, 0x02};
  a.Be16(keyId).Byte(0xC1).Byte(static_cast<u8>(hashLen)).Bytes(hash, hashLen);
  return Wrapped(slot, a, out, outLen);
}

QE_API u32 CosSign2G(u32 slot, u16 keyId, u8 p2, u8 p1, const u8 *state, u32 stateLen, u32 count, u8 tail,
                     const u8 *data, u32 dataLen, u8 *out, u32 *outLen) {
  return qe::fat::CosSign2GLead(slot, keyId, p2, p1, nullptr, 0, state, stateLen, count, tail, data, dataLen, out,
                                outLen);
}

u32 qe::fat::CosSign2GLead(u32 slot, u16 keyId, u8 p2, u8 p1, const u8 *lead, u32 leadLen, const u8 *state,
                           u32 stateLen, u32 count, u8 tail, const u8 *data, u32 dataLen, u8 *out, u32 *outLen) {
  if ((data == nullptr && dataLen != 0) || (state == nullptr && stateLen != 0) || stateLen > 255 ||
      (lead == nullptr && leadLen != 0))
    return QE_ERR_INVALID_PARAM;
  // These P1 values send key id, state and count ahead of the data. With 05 and 06 the field is
  // just lead and data, and P2 is sent as 0 whatever the caller passed.
  const bool carriesKey = p1 == 0x01 || p1 == 0x04 || p1 == 0x81;
  if (!carriesKey && p1 != 0x05 && p1 != 0x06) return QE_ERR_INVALID_PARAM;
  ApduBuilder d{};
  d.Bytes(lead, leadLen);
  if (carriesKey) {
    // A count of 0xFFFFFFFF means that no count is sent. Otherwise the C2 value also holds the
    // four count bytes and the tail byte, so 100 data bytes give a length of 105.
    const u32 c2 = count == 0xFFFFFFFFu ? dataLen : dataLen + 5;
    if (c2 > 0xFFFF) return QE_ERR_INVALID_PARAM;
    d.Byte(0xC0).Byte(0x02).Be16(keyId).Byte(0xC1).Byte(static_cast<u8>(stateLen)).Bytes(state, stateLen);
    d.Byte(0xC2).Be16(c2);
    if (count != 0xFFFFFFFFu) d.Be32(count).Byte(tail);
  }
  d.Bytes(data, dataLen);
  // The check of the C2 length does not cover the lead and the fields before the data. Data of
  // 0xFFFF bytes without a count passes there and is refused here.
  if (d.Size() > 0xFFFF) return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0x38, p1, carriesKey ? p2 : u8{0}};
  a.ExtLength(d.Size()).Bytes(d.Data(), d.Size());
  return Wrapped(slot, a, out, outLen);
}

QE_API u32 CosSign2GGetResult(u32 slot, u8 *out, u32 *outLen) {
  ApduBuilder a{0x80, 0x38, 0x03, 0x00, 0x80};
  return Wrapped(slot, a, out, outLen);
}

QE_API u32 CosOperationCancel(u32 slot) {
  const u8 apdu[] = {0x80, 0x38, 0x02, 0x00, 0x00};
  u8 answer[16];
  u32 got = 0;
  u32 rc = SendPlain(slot, apdu, sizeof apdu, answer, sizeof answer, &got);
  // Status 6FFA counts as a successful cancel. CosSign2GPoll with 0 seconds sends the same five
  // bytes but returns that status to its caller.
  return rc == (DRV_CARD_SW | 0x6FFA) ? 0u : rc;
}

QE_API u32 CosSign2GPoll(u32 slot, u32 seconds) {
  // Below 128 the byte holds seconds; from 128 on the top bit is set and the low bits hold whole
  // minutes. So 90 is sent as 0x5A, while 150 becomes 0x82, two minutes, with the odd 30 seconds
  // dropped.
  const u8 p2 = seconds < 128 ? static_cast<u8>(seconds) : static_cast<u8>(0x80 | ((seconds / 60) & 0x7F));
  const u8 apdu[] = {0x80, 0x38, 0x02, p2, 0x00};
  u8 answer[16];
  u32 got = 0;
  return SendPlain(slot, apdu, sizeof apdu, answer, sizeof answer, &got);
}

QE_API u32 CosInitApp(u32 slot, u16 appId, u8 *out, u32 *outLen) {
  ApduBuilder a{0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02};
  a.Be16(appId);
  return Wrapped(slot, a, out, outLen);
}

QE_API u32 CosSendApdu(u32 slot, const u8 *apdu, u32 len, u8 *out, u32 *outLen) {
  if (apdu == nullptr || len == 0 || out == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  // The room is passed by value before outLen is overwritten with the answer length. The caller's
  // bytes go out as they are, without the send hook.
  return SendPlain(slot, apdu, len, out, *outLen, outLen);
}
