// The token information of a slot's token, asked of its family in a transaction.
#include "slot/lib/slot_record.h"
#include "token/shared/slot_result.h"
#include "token/common/token_records.h"

namespace qe::slot {

u32 ReadTokenInfo(u32 slot, BlkTokenInfoTag *info) {
  BlkSlotRecordTag *record = nullptr;
  if (u32 rc = SlotTransactionBegin(slot, &record); rc != 0) return rc;
  *info = {};
  info->size = kTokenInfoSizeV2;
  info->version = 2;
  const u32 rc = record->funList.GetInfo != nullptr ? record->funList.GetInfo(slot, info) : SLOT_ERR_NOT_SUPPORTED;
  SlotTransactionEnd(record);
  return rc;
}

}  // namespace qe::slot
