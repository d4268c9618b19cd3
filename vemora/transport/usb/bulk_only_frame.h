// The token's bulk-only framing on the direct USB path: a 31-byte command block wrapper that carries a
// vendor command block (send the command / fetch the answer), and the 13-byte status wrapper with which
// the token acknowledges a command or says that it has nothing to answer yet.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "vemora/vm_types.h"

namespace vemora {

class VMBulkOnlyFrame {
 public:
  static constexpr size_t kWrapperSize = 31;
  static constexpr size_t kStatusSize = 13;
  static constexpr u32 kTag = 0x11111111;
  static constexpr u32 kMaxTransferLength = 255;

  using Wrapper = std::array<u8, kWrapperSize>;

  // The wrapper for sending a command of `length` bytes, or (sending false) for fetching an answer of up to
  // `length` bytes; nothing when length is above 255.
  static std::optional<Wrapper> makeCbw(bool sending, u32 length);
  // Whether the bytes are a status wrapper: exactly 13 bytes, "USBS", the tag, bytes 9 to 11 zero. The
  // residue's low byte and the status byte are not looked at.
  static bool isCsw(std::span<const u8> bytes);
};

}  // namespace vemora
