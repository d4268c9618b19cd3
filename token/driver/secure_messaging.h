// Secure messaging with a token: a session agreed in a key exchange that the token proves with a key
// certified by the vendor's factory key, then every command enciphered under the session key and wrapped in
// 80 33 53 4D, every answer unwrapped and checked.
#pragma once

#include "token/driver/apdu_exchange.h"
#include "token/driver/drv_api.h"

namespace qe::drv {

// The wrapped-command and answer buffers of one exchange.
constexpr u32 kSmBufferRoom = 4112;

// Runs the key agreement of mode 2..6 through `send` and fills sm.
u32 SmPrepare(u32 mode, SendFunction send, BlkParamSendTag *ctx, BlkSmContextTag *sm);
// Wraps one command; *outLen in: capacity, out: length.
u32 SmPackage(u32 mode, BlkSmContextTag *sm, const u8 *apdu, u32 len, u8 *out, u32 *outLen);
// Unwraps one answer into at most outCapacity bytes of data; the card's status word becomes the result.
u32 SmUnpackage(u32 mode, BlkSmContextTag *sm, const u8 *answer, u32 len, u8 *out, u32 outCapacity, u32 *outLen);

}  // namespace qe::drv
