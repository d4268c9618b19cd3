// Slot hook 12: the PIN policy of an operation from the product configuration, for the slot's token.
#include "slot/lib/slot_hooks.h"
#include "slot/lib/slot_record.h"
#include "slot/platform/cust_fun_slot.h"
#include "token/common/token_records.h"

namespace {

// Operation number -> index of its triple in the record's policy table (offset 288 + 12 x index).
int PolicyIndex(u32 operation) {
  switch (operation) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 4;
    case 5: return 5;
    case 6: return 0;
    case 8: return 6;
    default: return -1;
  }
}

}  // namespace

// Never fails: without the record or the token information the caller's values stay as they were.
QE_API u32 PlatformPinGetPermissionCfg(u32 slot, u32 operation, u32 *requirement, u32 *checkFlag, u32 *third) {
  const BlkPlatParamTag *cfg = nullptr;
  BlkTokenInfoTag info;
  if (qe::slot::GetPlatParam(&cfg) != 0 || qe::slot::ReadTokenInfo(slot, &info) != 0) return 0;
  const u32 tokenType = info.tokenType;
  u32 req = 0, flag = 0, word = 0;
  if (operation == 0) {
    req = cfg->pinPolicy[3].requirement;
    flag = cfg->pinPolicy[3].checkFlag;
    word = 1;
  } else if (operation == 7) {
    req = 1;
  } else if (int index = PolicyIndex(operation); index >= 0) {
    req = cfg->pinPolicy[index].requirement;
    flag = cfg->pinPolicy[index].checkFlag;
    word = cfg->pinPolicy[index].third;
    if ((operation == 1 || operation == 5 || operation == 6) && req == 0 && tokenType == 2) req = 1;
  } else {
    if (third != nullptr) *third = 0;
    return 0;
  }
  if (requirement != nullptr) *requirement = req;
  if (checkFlag != nullptr) *checkFlag = flag;
  if (third != nullptr) *third = word;
  return 0;
}
