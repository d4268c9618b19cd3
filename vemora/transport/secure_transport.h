// Every token command reaches the token through this layer: it lists the tokens the monitor service sees,
// opens one by name, sets up the secure channel (the token proves its channel key with the vendor's signature;
// both sides derive the triple-DES session key from the channel constant, the token's channel key and
// signature and the secret the monitor shares with the token, and the library sends its key enciphered under
// the channel key for the token to compare), reads the token's PIN-encryption key, and from then on wraps
// every command in the SM envelope and unwraps the answers. A token without secure messaging answers the
// first channel command with 6D00 and is driven in plain. Results: 0x9000 for success, the token's status
// word, a monitor result, 0x7009 for a channel that cannot be set up, or -1.
#pragma once

#include "vemora/foundation/byte_string.h"
#include "vemora/settings.h"
#include "vemora/transport/device_session.h"

namespace vemora {

enum : int {
  VM_SW_SUCCESS = 0x9000,
  VM_SESSION_REUSED = 0x9001,
  VM_SW_NO_SUCH_COMMAND = 0x6D00,
  VM_CHANNEL_FAILED = 0x7009,
};

class VMSecureTransport {
 public:
  // Command and answer buffers of one exchange.
  static constexpr u32 kBufferSize = 1024;
  // GET RESPONSE rounds after a 61xx status before the exchange gives up.
  static constexpr int kMaxResponseFetches = 8;
  static constexpr u32 kChannelConstantLength = 16;

  static VMDeviceSession *sharedSession();
  // The NUL-terminated names the monitor lists and their number (empty and 0 on failure).
  static int listDevices(ByteString &names, int *count);
  // 0x9000 for a fresh session, 0x9001 when a ready session of the same handle still answers.
  static int openDevice(const ByteString &name, VMDeviceSession **session);
  // The channel set-up, then the PIN key.
  static int openChannel(VMDeviceSession *session, const ByteString &name);
  static int establishChannel(VMDeviceSession *session, const ByteString &name);
  static int closeSession(VMDeviceSession *session);
  static int checkChannel(VMDeviceSession *session);
  // One command; the token's (inner) status word. On 0x9000 response holds the answer data.
  static int transmit(VMDeviceSession *session, const ByteString &command, ByteString &response);
  // transmit with an answer of its own, copied to response only on 0x9000.
  static int exchange(VMDeviceSession *session, const ByteString &command, ByteString &response);
  // The channel constant P (a setting) followed by calcInfo and, when not empty, serRandom; the first 16 bytes
  // of its SHA-1 become encKey. False when the constant is not 16 bytes long or the digest fails. The first
  // argument is not used.
  static bool getEncKey(const ByteString &unused, const ByteString &serRandom, const ByteString &calcInfo,
                        ByteString &encKey);
  // The vendor key that must have signed the token's channel key: false, traced, when none is configured
  // (a build for real tokens has no default) or it is not 128 bytes of hexadecimal text.
  static bool vendorKey(const VemoraSettings &settings, ByteString &key);
  static void scrubKey(ByteString &key);
  static void scrubBlock(u8 block[16]);
  // The monitor service answers a session-key request.
  static bool judgeExistService();
};

}  // namespace vemora
