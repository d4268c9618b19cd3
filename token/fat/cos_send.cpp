/*
 * Forwards a command unchanged to the hook table's SendApdu entry, which handles the wrapped
 * transport.
 */
#include "token/fat/cos_send.h"

#include "token/fat/fat_hooks.h"

namespace qe::fat {

u32 SendWrapped(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen) {
  return qe::cos::SendThroughHook(gc_blkCustFunFat.SendApdu, slot, apdu, len, answer, capacity, answerLen);
}

}  // namespace qe::fat
