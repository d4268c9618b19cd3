// PIN blocks and the cutting of long lengths and data into the 240-byte pieces in which token commands
// travel. A PIN block is the challenge and one or two PINs, padded as a PKCS#1 v1.5 type-2 block and
// enciphered under the token's RSA PIN key (all least significant byte first), so that only the token
// reads the PIN.
#pragma once

#include <vector>

#include "vemora/foundation/byte_string.h"
#include "vemora/transport/device_session.h"

namespace vemora {

enum VMPinBlockMode : int {
  VM_PIN_BLOCK_STRUCTURED = 0,  // parameter bytes and the second PIN (reset)
  VM_PIN_BLOCK_ONE_PIN = 1,     // verify
  VM_PIN_BLOCK_TWO_PINS = 2,    // change: old, then new
  VM_PIN_BLOCK_SUBMIT = 3,      // the 80 F4 command; the same block as mode 1
};

class VMPinBlock {
 public:
  static constexpr u32 kPieceSize = 240;
  static constexpr u32 kBlockSize = 128;
  // The assembled PIN data leaves at least the 8 padding octets that PKCS#1 v1.5 asks for.
  static constexpr u32 kMaxAssembled = kBlockSize - 11;

  // 0 with the 128-byte block in block (its content replaced); -1 on any failure, block untouched.
  static int makePinBlock(const VMDeviceSession *session, const ByteString &pin, const ByteString &secondPin,
                          const ByteString &challenge, ByteString &block, int mode, bool flag,
                          const ByteString &params);
  // The unpadded data A of a block, for its tests and the token's side.
  static bool assemble(const ByteString &pin, const ByteString &secondPin, const ByteString &challenge, int mode,
                       bool flag, const ByteString &params, ByteString &assembled);

  // count = length / 240, rest = length mod 240 (below 240: count 0, rest = length).
  static void splitReadLength(int length, int *count, int *rest);
  // The same, except that below 240 rest is 0: the caller then sends everything in one command.
  static void splitWriteLength(int length, int *count, int *rest);
  static void splitData(const ByteString &data, int *count, int *rest);
  // Consecutive 240-byte pieces, the last holding the remaining 1 to 240 bytes; none for empty data.
  static bool splitData(const ByteString &data, std::vector<ByteString> &pieces);
  // value at first[i] or second[i] for some i below the length of first.
  static bool eitherContains(const ByteString &first, const ByteString &second, u8 value);
};

}  // namespace vemora
