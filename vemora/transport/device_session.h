// The one device session of the process: the monitor handle of the open token, the secure-messaging key
// (kept as two shares, never whole), the token's PIN-encryption key and the channel flags.
#pragma once

#include "vemora/foundation/byte_string.h"
#include "vemora/vm_types.h"

namespace vemora {

class VMDeviceSession {
 public:
  static constexpr u64 kNoHandle = ~0ull;

  VMDeviceSession() = default;
  ~VMDeviceSession() { reset(true); }
  VMDeviceSession(const VMDeviceSession &) = delete;
  VMDeviceSession &operator=(const VMDeviceSession &) = delete;

  // Clears the flags, wipes the PIN key and the key shares and forgets the device name; clearHandle also
  // forgets the handle.
  void reset(bool clearHandle);

  ByteString pinKeyModulus;  // 128 bytes as the token sent them (least significant first), or empty
  ByteString keyShareA;      // reversed encKey1 XOR reversed encKey2
  ByteString keyShareB;      // reversed encKey2
  u64 handle = kNoHandle;
  ByteString deviceName;
  bool smEnabled = false;
  bool channelReady = false;
};

}  // namespace vemora
