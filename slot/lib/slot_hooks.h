// How the slot library reaches the common and slot hook tables. The shipped tables are constant; tests
// install tables of their own (a refusing guard, a family double behind entries 2 and 3) through the setter,
// which is internal to the library and not exported.
#pragma once

#include "slot/platform/cust_fun_slot.h"
#include "token/shared/product_config.h"
#include "token/funclist/cust_fun_common.h"

namespace qe::slot {

const BlkCustFunCommonTag &CommonHooks();
const BlkCustFunSlotTag &SlotHooks();

// null puts the shipped table back.
void SetHookTablesForTesting(const BlkCustFunCommonTag *common, const BlkCustFunSlotTag *slot);

// The product configuration record through common entry 1; an empty entry gives 0xE0600003.
u32 GetPlatParam(const BlkPlatParamTag **record);

// Slot entry 19 with the operation's own arguments; an empty entry gives 0xE0600003.
template <typename... Args>
u32 RemoteGuard(Args... args) {
  PFN_SlotGuard guard = SlotHooks().RemoteGuard;
  return guard == nullptr ? 0xE0600003u : guard(args...);
}

}  // namespace qe::slot
