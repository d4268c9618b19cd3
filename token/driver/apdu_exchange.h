// One APDU exchange with a token: ENVELOPE chaining of extended-length commands, the 6AA6 continuation and
// GET RESPONSE after 61xx, and the retry rule of DrvSendApdu. Every answer is written within the room the
// caller declares.
#pragma once

#include "common/runtime/qe_types.h"
#include "token/usb/drv_transport.h"

typedef u32 (*PFN_TransportSendApdu)(u64 connection, u32 mode, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);

// Context of one exchange.
struct BlkParamSendTag {
  PFN_TransportSendApdu sendApdu;
  u32 chaining;  // ENVELOPE chaining of extended-length APDUs
  u64 connection;
  u32 mode;      // transport mode: 0 plain, 1 HID link encryption
};

// The spec'd form: resp must have room for the whole answer.
QE_API u32 ParamSendApdu(BlkParamSendTag *ctx, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);

namespace qe::drv {

// The most a transport answers in one exchange (the GM mass-storage framing); answers are received in a
// buffer of this size whenever the caller's is smaller.
constexpr u32 kTransportAnswerRoom = kDrvTransportAnswerRoom;
// Continuation and GET RESPONSE rounds of one command.
constexpr u32 kMaxContinuations = 64;

// resp may be null (answer data dropped); respLen may be null.
u32 ParamSendApduEx(BlkParamSendTag *ctx, const u8 *apdu, u32 len, u8 *resp, u32 respCapacity, u32 *respLen);

using SendFunction = u32 (*)(BlkParamSendTag *ctx, const u8 *apdu, u32 len, u8 *resp, u32 respCapacity,
                             u32 *respLen);

}  // namespace qe::drv
