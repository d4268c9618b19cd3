/*
 * Ends a device session's state, overwriting the key strings before emptying them, because
 * clearing a string need not erase the bytes it held.
 */
#include "vemora/transport/device_session.h"

#include "vemora/foundation/wipe.h"

namespace vemora {
namespace {

void wipeAndEmpty(ByteString &s) {
  wipeMemory(s.data(), s.length());
  s.clear();
}

}  // namespace

void VMDeviceSession::reset(bool clearHandle) {
  smEnabled = false;
  wipeAndEmpty(pinKeyModulus);
  wipeAndEmpty(keyShareA);
  wipeAndEmpty(keyShareB);
  deviceName.clear();
  channelReady = false;
  if (clearHandle) handle = kNoHandle;
}

}  // namespace vemora
