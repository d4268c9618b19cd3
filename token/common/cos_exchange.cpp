/*
 * Carries a card command either to the device layer or to a family's hook. Exchange prefers an
 * installed replacement and otherwise calls DrvSendApduEx, while SendThroughHook calls just the
 * hook it is handed. Both accept a null answerLen by pointing it at a local.
 */
#include "token/common/cos_exchange.h"

#include <atomic>

#include "common/runtime/qe_result.h"
#include "token/driver/drv_api.h"

namespace qe::cos {

namespace {
std::atomic<ApduExchange> g_exchange{nullptr};
}

void SetApduExchangeForTesting(ApduExchange exchange) { g_exchange = exchange; }

u32 Exchange(u32 slot, u32 mode, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen) {
  u32 ignored = 0;
  if (answerLen == nullptr) answerLen = &ignored;
  *answerLen = 0;
  // Loaded once, so the pointer tested is the pointer called even if another thread swaps it
  // meanwhile.
  if (ApduExchange e = g_exchange.load(); e != nullptr) return e(slot, mode, apdu, len, answer, capacity, answerLen);
  return DrvSendApduEx(slot, mode, apdu, len, answer, capacity, answerLen);
}

u32 SendThroughHook(SendHook hook, u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen) {
  // Refused before *answerLen is touched, so the caller's value stays as it was.
  if (hook == nullptr) return QE_ERR_INVALID_DATA;
  u32 ignored = 0;
  if (answerLen == nullptr) answerLen = &ignored;
  *answerLen = capacity;
  u32 rc = hook(slot, apdu, len, answer, answerLen);
  if (rc != 0 && *answerLen > capacity) *answerLen = 0;
  return rc;
}

}  // namespace qe::cos
