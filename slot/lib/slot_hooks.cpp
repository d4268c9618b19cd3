/*
 * Picks the hook table on each call: the installed pointer if there is one, otherwise the constant
 * table, so no setup is needed first.
 */
#include "slot/lib/slot_hooks.h"

#include <atomic>

#include "common/runtime/qe_result.h"

namespace qe::slot {

namespace {
std::atomic<const BlkCustFunCommonTag *> g_common{nullptr};
std::atomic<const BlkCustFunSlotTag *> g_slot{nullptr};
}  // namespace

const BlkCustFunCommonTag &CommonHooks() {
  const BlkCustFunCommonTag *t = g_common.load(std::memory_order_acquire);
  return t != nullptr ? *t : gc_blkCustFunCommon;
}

const BlkCustFunSlotTag &SlotHooks() {
  const BlkCustFunSlotTag *t = g_slot.load(std::memory_order_acquire);
  return t != nullptr ? *t : gc_blkCustFunSlot;
}

// Only the pointers are kept, so installed tables must outlive their use; the two stores are
// separate, so a concurrent reader may see one changed and the other not.
void SetHookTablesForTesting(const BlkCustFunCommonTag *common, const BlkCustFunSlotTag *slot) {
  g_common.store(common, std::memory_order_release);
  g_slot.store(slot, std::memory_order_release);
}

u32 GetPlatParam(const BlkPlatParamTag **record) {
  *record = nullptr;
  auto get = CommonHooks().GetProductConfigCfg;
  if (get == nullptr) return QE_ERR_INVALID_DATA;
  void *p = nullptr;
  if (u32 rc = get(&p); rc != 0) return rc;
  // Success without a record counts as failure, so a 0 return guarantees a non-null *record.
  if (p == nullptr) return QE_ERR_INVALID_DATA;
  *record = static_cast<const BlkPlatParamTag *>(p);
  return 0;
}

}  // namespace qe::slot
