// The UI configuration of one operation, asked of the token's family inside a transaction.
#include "slot/lib/slot_record.h"
#include "token/shared/slot_result.h"

QE_API u32 SlotUiGetAppConfig(u32 slot, u32 app, u32 operation, BlkUiConfigTag *cfg) {
  BlkSlotRecordTag *record = nullptr;
  if (u32 rc = SlotTransactionBegin(slot, &record); rc != 0) return rc;
  const u32 rc = record->funList.UiGetConfig != nullptr ? record->funList.UiGetConfig(slot, app, operation, cfg)
                                                         : SLOT_ERR_NOT_SUPPORTED;
  SlotTransactionEnd(record);
  return rc;
}

QE_API u32 SlotUiGetDevConfig(u32 slot, u32 operation, BlkUiConfigTag *cfg) {
  return SlotUiGetAppConfig(slot, 0, operation, cfg);
}
