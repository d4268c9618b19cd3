// The two ways a Fat card command travels: plain (device mode 0) or through the family's send hook (entry
// [1] of the hook table, secure messaging), over the exchange both card families share.
#pragma once

#include "token/common/cos_exchange.h"

namespace qe::fat {

using qe::cos::ApduExchange;
using qe::cos::Exchange;
using qe::cos::SendPlain;
using qe::cos::SetApduExchangeForTesting;

// Through entry [1] of gc_blkCustFunFat; 0xE0600003 when the entry is empty.
u32 SendWrapped(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen);

}  // namespace qe::fat
