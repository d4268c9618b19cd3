#include "slot/platform/ui_request.h"

#include <atomic>

#include "slot/platform/slot_result.h"

namespace {

// No view exists in this build, so the layer starts in no-UI mode; UiMidInit stores the product's switch.
std::atomic<u32> gs_noUi{1};

bool NoUi() { return gs_noUi.load(std::memory_order_relaxed) != 0; }

bool IsRequest(const void *request) { return request != nullptr && request != reinterpret_cast<void *>(~uintptr_t{0}); }

}  // namespace

QE_API u32 UiMidInit(u32 noUi, u32, const char *) {
  gs_noUi = noUi;
  return 1;
}

QE_API u32 UiMidFinal() { return NoUi() ? 1 : 0; }

QE_API u32 UiMidConfirmTipPre(const BlkUiConfigTag *, const u8 *, void **request) {
  if (NoUi()) {
    if (request != nullptr) *request = nullptr;
    return 0;
  }
  return SLOT_ERR_UI;
}

QE_API u32 UiMidConfirmTipShow(void *request, const u8 *tip) {
  if (NoUi()) return 0;
  return request == nullptr || tip == nullptr ? SLOT_ERR_INVALID_ARG : SLOT_ERR_UI;
}

QE_API u32 UiMidConfirmTipUpdate(void *request) {
  if (NoUi()) return 0;
  return request == nullptr ? SLOT_ERR_INVALID_INDEX : SLOT_ERR_UI;
}

QE_API u32 UiMidConfirmTipEnd(void **request) {
  if (NoUi()) return 0;
  return request == nullptr || !IsRequest(*request) ? SLOT_ERR_INVALID_INDEX : SLOT_ERR_UI;
}

QE_API u32 UiMidConfirmTipEnd2(void *request) {
  if (NoUi()) return 0;
  return !IsRequest(request) ? SLOT_ERR_INVALID_INDEX : SLOT_ERR_UI;
}

QE_API u32 UiMidGetKeyPressStatus(u32 slot, void *request, PFN_UiPoll poll, void *context, u32 *status) {
  if (poll == nullptr) return SLOT_ERR_INVALID_ARG;
  // No pause between rounds and no limit of its own: the poll paces itself with the token's wait command,
  // whose time-out ends the wait.
  // Every round starts from the caller's value (for the families, the room of the answer buffer).
  const u32 given = status != nullptr ? *status : 0;
  u32 value = given;
  for (;;) {
    u32 again = 0;
    value = given;
    if (u32 rc = poll(slot, request, context, &value, &again); rc != 0) return rc;
    if (again != 1) break;
  }
  if (status != nullptr) *status = value;
  return 0;
}

QE_API u32 UiMidGetUserOperation(u32 slot, void *request, PFN_UiPoll poll, PFN_UiCancel, void *context,
                                 u32 *status) {
  if (NoUi()) return UiMidGetKeyPressStatus(slot, nullptr, poll, context, status);
  return request == nullptr ? SLOT_ERR_INVALID_ARG : SLOT_ERR_UI;
}
