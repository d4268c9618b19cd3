// The slot stack in this fuzz process over a card family double: a scripted HID transport with one token
// plugged, the shipped product configuration with that transport, and the Fat family's function list replaced
// by the double's (`fill`). The double's connection and ids are common to the targets: one application (id 1)
// with one container (id 1).
#pragma once

#include <cstring>

#include "fuzz/support/private_ipc.h"
#include "slot/lib/slot_hooks.h"
#include "slot/xslot/xslot.h"
#include "tests/token/driver/scripted_transport.h"
#include "token/funclist/connect_info.h"
#include "token/funclist/cust_fun_common.h"
#include "token/funclist/token_funclist.h"
#include "token/shared/product_config.h"

namespace fuzz_support {

inline u32 DoubleConnect(u32 slot, u8 head[16], void *info) {
  const BlkTokenShmHeadTag h{16, 1, 0, slot};
  std::memcpy(head, &h, sizeof h);
  auto *connect = static_cast<BlkTokenConnectInfoTag *>(info);
  connect->cosVersion = 0x0205;
  std::memcpy(connect->serial, "FUZZTOK", 7);
  connect->serialLen = 7;
  return 0;
}

// The entries every double has: connection, disconnection and the ids of its application and container.
inline void FillDoubleBasics(BlkTokenFunListTag *list) {
  list->Connect = DoubleConnect;
  list->Disconnect = [](u32, u32) -> u32 { return 0; };
  list->AppGetId = [](u32, u32, u32 *id) -> u32 { return *id = 1, 0u; };
  list->CntGetId = [](u32, u32, u32, u32 *id) -> u32 { return *id = 1, 0u; };
}

class FamilyDoubleStack {
 public:
  FamilyDoubleStack(const char *device, u32 (*fill)(BlkTokenFunListTag *)) {
    auto &transport = talv::testing::ScriptedTransport::Get();
    transport.Install();
    transport.responder = [](const talv::testing::Bytes &) { return talv::testing::ScriptedTransport::Reply{}; };
    transport.Plug(device);
    void *shipped = nullptr;
    if (gc_blkCustFunCommon.GetProductConfigCfg(&shipped) != 0) __builtin_trap();
    Config() = *static_cast<BlkPlatParamTag *>(shipped);
    Config().driverConfig = talv::testing::HidConfig(1);
    Config().detectThrottle = 0;
    common_ = gc_blkCustFunCommon;
    common_.GetProductConfigCfg = [](void **record) -> u32 { return *record = &Config(), 0u; };
    common_.PlatformFatTokenGetFunList = fill;
    slot_ = gc_blkCustFunSlot;
    qe::slot::SetHookTablesForTesting(&common_, &slot_);
    u32 ids[32], count = 0;
    if (XSlotLibInit() != 0 || XSlotList(1, ids, &count) != 0 || count != 1) __builtin_trap();
    slot = ids[0];
  }
  FamilyDoubleStack(const FamilyDoubleStack &) = delete;
  FamilyDoubleStack &operator=(const FamilyDoubleStack &) = delete;

  u32 slot = 0;  // the double's slot, also the slot layer's handle of its application

 private:
  static BlkPlatParamTag &Config() {
    static BlkPlatParamTag record;
    return record;
  }
  PrivateIpcFolder folder_;
  BlkCustFunCommonTag common_{};
  BlkCustFunSlotTag slot_{};
};

}  // namespace fuzz_support
