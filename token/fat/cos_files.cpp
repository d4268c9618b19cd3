// Card files and PIN information: SELECT, chunked READ and UPDATE by the card's own maximum lengths, file
// deletion and the PIN state.
#include <algorithm>
#include <cstring>

#include "common/runtime/qe_result.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_result.h"
#include "token/usb/usb_result.h"

using namespace qe::fat;

namespace {

// Turns file and PIN requests into plain card commands and checks what comes back. Reads and
// writes share Chunked, which splits a range by the limits in the slot's cached global information
// and calls ReadChunk or WriteChunk for each piece. Neither names a file in its command, so
// CosSelectFile has to pick the file first. Commands whose answer bytes do not matter go through
// StatusOnly.
constexpr u32 kFileRoom = 0x10000;  // offsets travel in P1-P2

u32 Chunked(u32 slot, u32 offset, u32 length, u16 BlkCosCacheTag::*limit,
            u32 (*one)(u32 slot, u32 offset, u32 chunk, u32 position, void *context), void *context) {
  // Both values are bounded before they are added, so the sum cannot wrap. Offset 0xFFFF with
  // length 1 is the last range accepted.
  if (offset > 0xFFFF || length > 0xFFFF || offset + length > kFileRoom) return COS_ERR_RANGE;
  if (length == 0) return 0;
  BlkCosCacheTag *cache = nullptr;
  if (u32 rc = CosGetGlobalInfo(slot, &cache); rc != 0) return rc;
  // The member pointer selects the limit: maxAnswer for reads, maxCommand for writes. Zero is
  // refused because the loop would never advance.
  const u32 max = cache->*limit;
  if (max == 0) return COS_ERR_ANSWER;
  for (u32 position = 0; position < length;) {
    // With length 600 and a limit of 256 the pieces are 256, 256 and 88. A failure stops the loop,
    // and pieces already written stay on the card.
    const u32 chunk = std::min(length - position, max);
    if (u32 rc = one(slot, offset + position, chunk, position, context); rc != 0) return rc;
    position += chunk;
  }
  return 0;
}

u32 ReadChunk(u32 slot, u32 offset, u32 chunk, u32 position, void *context) {
  ApduBuilder a{0x80, 0xB0};
  a.Be16(offset).ExtLength(chunk);
  // The context is the start of the caller's whole buffer; position counts from there, while
  // offset counts from the start of the file.
  u8 *out = static_cast<u8 *>(context) + position;
  u32 got = 0;
  u32 rc = SendPlain(slot, a.Data(), a.Size(), out, chunk, &got);
  if (rc == QE_ERR_BUFFER_TOO_SMALL) return COS_ERR_ANSWER;  // the card gave more than asked
  if (rc != 0) return rc;
  return got == chunk ? 0 : COS_ERR_ANSWER;                // a short answer would leave stale bytes
}

u32 WriteChunk(u32 slot, u32 offset, u32 chunk, u32 position, void *context) {
  ApduBuilder a{0x80, 0xD6};
  a.Be16(offset).ExtLength(chunk).Bytes(static_cast<const u8 *>(context) + position, chunk);
  u8 answer[16];
  u32 got = 0;
  return SendPlain(slot, a.Data(), a.Size(), answer, sizeof answer, &got);
}

u32 StatusOnly(u32 slot, const ApduBuilder &a) {
  u8 answer[16];
  u32 got = 0;
  u32 rc = SendPlain(slot, a.Data(), a.Size(), answer, sizeof answer, &got);
  // An answer of more than 16 bytes counts as success, since the callers use nothing but the
  // status.
  return rc == QE_ERR_BUFFER_TOO_SMALL ? 0u : rc;
}

}  // namespace

QE_API u32 CosSelectFile(u32 slot, u16 fid) {
  ApduBuilder a{0x00, 0xA4, 0x00, 0x00, 0x02};
  a.Be16(fid);
  return StatusOnly(slot, a);
}

QE_API u32 CosReadFile(u32 slot, u32 offset, u32 length, u8 *out) {
  if (out == nullptr && length != 0) return QE_ERR_INVALID_PARAM;
  return Chunked(slot, offset, length, &BlkCosCacheTag::maxAnswer, ReadChunk, out);
}

QE_API u32 CosWriteFile(u32 slot, const u8 *data, u32 offset, u32 length) {
  if (data == nullptr && length != 0) return QE_ERR_INVALID_PARAM;
  // The const is cast away only to fit the shared context pointer; WriteChunk casts it back and
  // just reads the data.
  return Chunked(slot, offset, length, &BlkCosCacheTag::maxCommand, WriteChunk, const_cast<u8 *>(data));
}

QE_API u32 CosDeleteFile(u32 slot, u16 fid) {
  ApduBuilder a{0x80, 0x0E, 0x00, 0x00, 0x02};
  a.Be16(fid);
  return StatusOnly(slot, a);
}

QE_API u32 CosCheckKeyPairMatch(u32 slot, u16 pubFid, u16 priFid) {
  ApduBuilder a{0x80, 0x37, 0x04, 0x00, 0x04};
  a.Be16(pubFid).Be16(priFid);
  return StatusOnly(slot, a);
}

QE_API u32 CosReadKeyAttr(u32 slot, u16 fid, u8 *a, u8 *b) {
  ApduBuilder cmd{0x80, 0x37, 0x03, 0x00, 0x02};
  cmd.Be16(fid);
  u8 answer[32];
  u32 got = 0;
  if (u32 rc = SendPlain(slot, cmd.Data(), cmd.Size(), answer, sizeof answer, &got); rc != 0) return rc;
  if (got < 2) return COS_ERR_ANSWER;
  if (a != nullptr) *a = answer[0];
  if (b != nullptr) *b = answer[1];
  return 0;
}

// The two PIN bytes of the PIN-information commands: the id and a zero, except the device key (id 4),
// which the card addresses as 84 1A.
static void PinBytes(u32 pinId, u8 out[2]) {
  out[0] = pinId == 4 ? 0x84 : static_cast<u8>(pinId);
  out[1] = pinId == 4 ? 0x1A : 0x00;
}

QE_API u32 CosGetPinInfo(u32 slot, u32 pinId, u32 *remaining, u32 *maximum, u32 *state) {
  // The pointer is not needed here, but the call makes the request fail early when the slot has no
  // cache record or its global information cannot be loaded.
  if (u32 rc = CosGetGlobalInfo(slot, nullptr); rc != 0) return rc;
  u8 pin[2];
  PinBytes(pinId, pin);
  ApduBuilder longForm{0x80, 0x33, 0x00, 0x00, 0x08, 0xB9, 0x06};
  longForm.Bytes(pin, 2).Zeros(4);
  u8 answer[16];
  u32 got = 0;
  u32 rem = 0, max = 0, st = 0;
  u32 rc = SendPlain(slot, longForm.Data(), longForm.Size(), answer, sizeof answer, &got);
  // Any failure of the long form, not just a refusal by the card, leads to a second try with the
  // short form, and that second result is the one reported.
  if (rc == 0) {
    if (got < 8) return COS_ERR_ANSWER;
    // One byte holds both counters: 0xA7 means a maximum of 10 with 7 tries remaining. The state
    // is the low two bits of the next byte.
    rem = answer[5] & 0x0F, max = answer[5] >> 4, st = answer[6] & 0x03;
  } else {
    ApduBuilder shortForm{0x80, 0x33, 0x00, 0x00, 0x06, 0xB9, 0x04};
    shortForm.Bytes(pin, 2).Zeros(2);
    rc = SendPlain(slot, shortForm.Data(), shortForm.Size(), answer, sizeof answer, &got);
    // Status 6983 is the standard word for a blocked authentication method, so it is reported as a
    // successful query with no tries left.
    if (rc == (DRV_CARD_SW | 0x6983)) {
      rem = 0, max = 0, st = 1;
    } else if (rc != 0) {
      return rc;
    } else {
      if (got < 6) return COS_ERR_ANSWER;
      // The short answer need only reach the counter byte, so no state is read from it and 1 is
      // reported.
      rem = answer[5] & 0x0F, max = answer[5] >> 4, st = 1;
    }
  }
  if (remaining != nullptr) *remaining = rem;
  if (maximum != nullptr) *maximum = max;
  if (state != nullptr) *state = st;
  return 0;
}
