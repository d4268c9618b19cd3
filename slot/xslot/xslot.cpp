#include "slot/xslot/xslot.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"
#include "slot/lib/slot_function_list.h"
#include "token/shared/slot_result.h"

namespace {

// The table is filled once (its content never changes) and published through `gs_loaded`; a size word of 0
// means not loaded, as callers of the original layout expect.
BlkSlotFunListTag gs_blkSlotFunList{};
std::atomic<const BlkSlotFunListTag *> gs_loaded{nullptr};
u32 gs_u4LibRefCount = 0;
// Serialises XSlotLibInit and XSlotLibFinal within the process.
std::mutex gs_libLock;

template <auto Entry, typename... Args>
u32 Forward(Args... args) {
  const BlkSlotFunListTag *table = gs_loaded.load(std::memory_order_acquire);
  if (table == nullptr) return QE_ERR_NOT_INITIALISED;
  auto function = table->*Entry;
  if (function == nullptr) return SLOT_ERR_NO_ENTRY;
  return function(args...);
}

u32 Load() {
  if (gs_loaded.load() != nullptr) return 0;
  BlkSlotFunListTag table{};
  table.size = kSlotFunListSize;
  table.version = kSlotFunListVersion;
  if (u32 rc = SlotGetFunctionList(&table); rc != 0) return rc;
  gs_blkSlotFunList = table;
  gs_loaded.store(&gs_blkSlotFunList, std::memory_order_release);
  return 0;
}

void Unload() {
  gs_loaded.store(nullptr, std::memory_order_release);
  gs_blkSlotFunList.size = 0;
}

}  // namespace

QE_API u32 XSlotLibInit() {
  // Every successful init holds one runtime reference, given back by its final; a failed one keeps none.
  if (u32 rc = QeCommonLibInit(); rc != 0) return rc;
  std::lock_guard lock(gs_libLock);
  u32 rc = Load();
  if (rc == 0 && gs_u4LibRefCount == 0) {
    auto init = gs_blkSlotFunList.SlotLibInit;
    rc = init == nullptr ? SLOT_ERR_NO_ENTRY : init();
  }
  if (rc != 0) {
    QeCommonLibRelease();
    return rc;
  }
  ++gs_u4LibRefCount;
  return 0;
}

QE_API u32 XSlotLibFinal() {
  std::lock_guard lock(gs_libLock);
  // An unmatched final took no runtime reference and releases none.
  if (gs_u4LibRefCount == 0) return 0;
  u32 rc = 0;
  if (gs_u4LibRefCount == 1) {
    auto final = gs_blkSlotFunList.SlotLibFinal;
    rc = final == nullptr ? SLOT_ERR_NO_ENTRY : final();
    if (rc != 0) return rc;  // still running, still counted once, and its runtime reference kept
    Unload();
  }
  --gs_u4LibRefCount;
  QeCommonLibRelease();
  return rc;
}

#define TALV_UNPAREN(...) __VA_ARGS__
#define TALV_XSLOT_DEFINE_F(name, params, args) \
  QE_API u32 X##name params { return Forward<&BlkSlotFunListTag::name>(TALV_UNPAREN args); }
#define TALV_XSLOT_DEFINE_S(name, params, args)
#define TALV_XSLOT_DEFINE_N(name, params, args)
#define TALV_XSLOT_DEFINE(index, name, params, args, xslot) TALV_XSLOT_DEFINE_##xslot(name, params, args)
TALV_SLOT_FUNCTIONS(TALV_XSLOT_DEFINE)

QE_API u32 XSlotGetTokenInfo(u32 slot, BlkTokenInfoTag *info) {
  if (gs_loaded.load(std::memory_order_acquire) == nullptr) return QE_ERR_NOT_INITIALISED;
  if (info != nullptr) {
    const u32 header[2] = {588, 2};
    std::memcpy(info, header, sizeof header);
  }
  return Forward<&BlkSlotFunListTag::SlotGetTokenInfo>(slot, info);
}

// File ids are 16 bits and finger indices 8 bits wide on the token.
QE_API u32 XSlotFileFind(u32 slot, u32 fileId, u32 *file) {
  return Forward<&BlkSlotFunListTag::SlotFileFind>(slot, fileId & 0xFFFFu, file);
}

QE_API u32 XSlotSelectFile(u32 slot, u32 fileId) {
  return Forward<&BlkSlotFunListTag::SlotSelectFile>(slot, fileId & 0xFFFFu);
}

QE_API u32 XSlotFpRegister(u32 app, u32 kind, u32 index, u32 param, const char *alias) {
  return Forward<&BlkSlotFunListTag::SlotFpRegister>(app, kind, index & 0xFFu, param, alias);
}

QE_API u32 XSlotFpUnregister(u32 app, u32 kind, u32 index) {
  return Forward<&BlkSlotFunListTag::SlotFpUnregister>(app, kind, index & 0xFFu);
}

QE_API u32 XSlotFpGetAlias(u32 app, u32 kind, u32 index, char *alias, u32 *len) {
  return Forward<&BlkSlotFunListTag::SlotFpGetAlias>(app, kind, index & 0xFFu, alias, len);
}

QE_API u32 XSlotUiVerifyPinDefaultMode(u32 app, u32 pinType, u32 policyOperation) {
  const u32 param[2] = {0, policyOperation};
  return Forward<&BlkSlotFunListTag::SlotUiVerifyPin>(app, pinType,
                                                       reinterpret_cast<const BlkUiVerifyPinParamTag *>(param));
}
