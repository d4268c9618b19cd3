// The two ways a Fat card command travels: plain (device mode 0) or through the family's send hook (entry
// [1] of the hook table, secure messaging). Everything goes through one replaceable exchange so that tests
// can script the card's answers byte for byte.
#pragma once

#include "common/runtime/qe_types.h"

namespace qe::fat {

// Same contract as DrvSendApduEx: never writes more than capacity bytes, *answerLen = bytes written.
using ApduExchange = u32 (*)(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *answer, u32 capacity,
                             u32 *answerLen);

// Installs an exchange in place of the device layer's (nullptr puts the device layer back).
void SetApduExchangeForTesting(ApduExchange exchange);

u32 Exchange(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen);

inline u32 SendPlain(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen) {
  return Exchange(slot, 0, apdu, len, answer, capacity, answerLen);
}

// Through entry [1] of gc_blkCustFunFat; 0xE0600003 when the entry is empty.
u32 SendWrapped(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen);

}  // namespace qe::fat
