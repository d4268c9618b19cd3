/*
 * Builds the enciphered block in which a PIN travels to the token, and cuts lengths and data into
 * command-sized pieces. makePinBlock has assemble lay out the challenge and the PINs, then
 * reverses, pads and enciphers the result with the session's PIN key. The working copies that hold
 * a PIN are wiped before these two return. The split functions share one piece size but treat
 * lengths below one piece differently, so a caller must pick the one that fits its command.
 */
#include "vemora/token/pin_block.h"

#include <cstring>

#include "vemora/crypto/pkcs1.h"
#include "vemora/crypto/rsa_octets.h"
#include "vemora/foundation/wipe.h"

namespace vemora {
namespace {

void appendWithLength(ByteString &out, const ByteString &value) {
  // The length must fit one byte; a value above 255 bytes would wrap here, but assemble then
  // refuses the whole block as too long.
  out.append(static_cast<u8>(value.length() & 0xFF));
  out.append(value);
}

void wipe(ByteString &s) { wipeMemory(s.data(), s.length()); }

}  // namespace

// Lays out the challenge, then the parts the mode asks for, each PIN behind its length byte. A
// 16-byte challenge leaves room for one PIN of 100 bytes: 16 + 1 + 100 = 117. On false, assembled
// is unchanged.
bool VMPinBlock::assemble(const ByteString &pin, const ByteString &secondPin, const ByteString &challenge, int mode,
                          bool flag, const ByteString &params, ByteString &assembled) {
  ByteString a = challenge;
  switch (mode) {
    case VM_PIN_BLOCK_ONE_PIN:
    case VM_PIN_BLOCK_SUBMIT:
      appendWithLength(a, pin);
      break;
    case VM_PIN_BLOCK_TWO_PINS:
      appendWithLength(a, pin);
      appendWithLength(a, secondPin);
      break;
    case VM_PIN_BLOCK_STRUCTURED: {
      static const u8 kFlagged[] = {0x01, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x06};
      if (flag) {
        a.append(kFlagged, sizeof kFlagged);
      } else {
        // Both parameter bytes are needed for the structure below. Returning here skips the wipe,
        // but no PIN has been added yet.
        if (params.length() < 2) return false;
        const u8 structured[] = {params[0], 0x02, 0x00, 0x00, params[1], 0x01, 0x00, 0x00, 0x00, 0x0A, 0x0A};
        a.append(structured, sizeof structured);
      }
      // The structured form carries secondPin alone; pin is ignored.
      appendWithLength(a, secondPin);
      break;
    }
    default:
      return false;
  }
  bool fitsBlock = a.length() <= kMaxAssembled;
  if (fitsBlock) assembled = a;
  wipe(a);
  return fitsBlock;
}

int VMPinBlock::makePinBlock(const VMDeviceSession *session, const ByteString &pin, const ByteString &secondPin,
                             const ByteString &challenge, ByteString &block, int mode, bool flag,
                             const ByteString &params) {
  if (!session) return -1;
  ByteString a;
  if (!assemble(pin, secondPin, challenge, mode, flag, params, a)) return -1;
  ByteString message(static_cast<u8>(0), kBlockSize);
  std::memcpy(message.data(), a.data(), a.length());
  // Only the data is reversed, not the zeros after it: of 25 bytes the first moves to index 24.
  // The padding then fills the rest of the 128 bytes.
  reverseInPlace(message.data(), a.length());
  int result = -1;
  ByteString enciphered;
  // The tests run in order and stop at the first failure, so block is replaced only when the
  // padding, the modulus length, the enciphering and the result's length are all right.
  if (pkcs1Pad(message.data(), a.length(), kBlockSize, PKCS1_ENCRYPT) == 0 &&
      session->pinKeyModulus.length() == kBlockSize &&
      rsaPublicEncrypt(session->pinKeyModulus, message, enciphered) == 0 && enciphered.length() == kBlockSize) {
    block = enciphered;
    result = 0;
  }
  wipe(a);
  wipe(message);
  return result;
}

void VMPinBlock::splitReadLength(int length, int *count, int *rest) {
  *count = length / static_cast<int>(kPieceSize);
  *rest = length % static_cast<int>(kPieceSize);
}

void VMPinBlock::splitWriteLength(int length, int *count, int *rest) {
  // 500 gives 2 and 20 for reads and writes alike; 100 gives 0 and 100 for a read but 0 and 0 for
  // a write.
  splitReadLength(length, count, rest);
  if (*count == 0) *rest = 0;
}

void VMPinBlock::splitData(const ByteString &data, int *count, int *rest) {
  splitWriteLength(static_cast<int>(data.length()), count, rest);
}

// Unlike the counting overload, data below 240 bytes yields one piece here. The old content of
// pieces is dropped.
bool VMPinBlock::splitData(const ByteString &data, std::vector<ByteString> &pieces) {
  pieces.clear();
  for (u32 at = 0; at < data.length(); at += kPieceSize)
    pieces.push_back(data.sub(at, data.length() - at < kPieceSize ? data.length() - at : kPieceSize));
  return true;
}

// The length of first rules the search: with two bytes in first, a match at second[2] is not seen.
bool VMPinBlock::eitherContains(const ByteString &first, const ByteString &second, u8 value) {
  for (u32 i = 0; i < first.length(); ++i) {
    if (first[i] == value) return true;
    if (i < second.length() && second[i] == value) return true;
  }
  return false;
}

}  // namespace vemora
