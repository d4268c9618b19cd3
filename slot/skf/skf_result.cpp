/*
 * Translates internal result codes into SAR codes and finishes an operation. SkfEnd gives back the
 * slot lock, offers the code to the override hook, and falls back to SkfMapResult when the hook
 * does not claim it.
 */
#include "slot/skf/skf_result.h"

#include "common/runtime/qe_result.h"
#include "token/shared/slot_result.h"
#include "slot/skf/skf_handles.h"
#include "slot/skf/skf_hooks.h"
#include "slot/skf/skf_types.h"

namespace qe::skf {

namespace {

struct ResultRow {
  u32 internal;
  u32 sar;
};

// Exact matches only; a code without a row ends as SAR_FAIL.
constexpr ResultRow kRows[] = {
    {QE_ERR_INVALID_DATA, SAR_INDATAERR},
    {QE_ERR_DATA_LENGTH, SAR_INDATALENERR},
    {QE_ERR_BUFFER_TOO_SMALL, SAR_BUFFER_TOO_SMALL},
    {SLOT_ERR_NOT_SUPPORTED, SAR_NOTSUPPORTYETERR},
    {SLOT_ERR_KEY_INDEX, SAR_MEMORYERR},
    {SLOT_ERR_SHM_SLOT, SAR_FAIL},
    {SLOT_ERR_ABSENT_RECORD, SAR_FAIL},
    {SLOT_ERR_CANCELLED, SAR_FAIL},
    {SLOT_ERR_INVALID_ARG, SAR_INVALIDPARAMERR},
    {SLOT_ERR_INVALID_INDEX, SAR_INVALIDHANDLEERR},
    {SLOT_ERR_NOT_CONFIRMED, SAR_TIMEOUTERR},
    {0xE0601000u, SAR_NOTINITIALIZEERR},
    {0xE0616982u, SAR_SECURITY_STATUS_NOT_SATISFIED},
};

}  // namespace

u32 SkfMapResult(u32 code) {
  if (code == 0) return SAR_OK;
  // A top byte of 0x0A marks a code that is already a SAR value, so operations can return SAR and
  // internal codes side by side.
  if ((code >> 24) == 0x0Au) return code;
  if (code == 0xE06163C0u || code == 0xE0616983u) return SAR_PIN_LOCKED;
  if (code >= 0xE06163C1u && code <= 0xE06163CFu) return SAR_PIN_INCORRECT;
  for (const ResultRow &row : kRows) {
    if (row.internal == code) return row.sar;
  }
  return SAR_FAIL;
}

u32 SkfEnd(const char *operationName, u32 code, u32 *lockWord) {
  // Unlocking comes first, so the hook runs without the slot lock.
  SkfDevUnLock(lockWord);
  if (PFN_SkfEndOverride hook = SkfHooks().EndOverride; hook != nullptr) {
    // The hook's result counts only when it returns 1; otherwise the original code is mapped.
    u32 result = code;
    if (hook(operationName, code, &result) == 1) return result;
  }
  return SkfMapResult(code);
}

}  // namespace qe::skf
