// The two ways a card command travels, for both card families: plain (device mode 0) or through the family's
// send hook (entry [1] of its hook table, secure messaging). Everything goes through one replaceable exchange
// so that tests can script the card's answers byte for byte.
#pragma once

#include "common/runtime/qe_types.h"

namespace qe::cos {

// Same contract as DrvSendApduEx: never writes more than capacity bytes, *answerLen = bytes written.
using ApduExchange = u32 (*)(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *answer, u32 capacity,
                             u32 *answerLen);

// Installs an exchange in place of the device layer's (nullptr puts the device layer back).
void SetApduExchangeForTesting(ApduExchange exchange);

u32 Exchange(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen);

inline u32 SendPlain(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen) {
  return Exchange(slot, 0, apdu, len, answer, capacity, answerLen);
}

// A family's send hook: *answerLen is the room on entry and the answer's length on return.
using SendHook = u32 (*)(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen);

// Through the hook; 0xE0600003 when it is empty. A failing hook that claims more than the room gives length 0.
u32 SendThroughHook(SendHook hook, u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen);

}  // namespace qe::cos
