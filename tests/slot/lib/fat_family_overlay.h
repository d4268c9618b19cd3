// The shipped Fat family with two test seams laid over it: initialisations of the token are counted, and
// file reads can be made to fail with a chosen code (a card that refuses a read).
#pragma once

#include "token/funclist/cust_fun_common.h"
#include "token/funclist/token_funclist.h"

namespace talv::slot_testing {

class FatFamilyOverlay {
 public:
  static FatFamilyOverlay &Get() {
    static FatFamilyOverlay overlay;
    return overlay;
  }
  void Reset() {
    readFault_ = 0;
    inits_ = 0;
  }
  // Every later file read answers rc (0: reads reach the token again).
  void FailReads(u32 rc) { readFault_ = rc; }
  u32 Inits() const { return inits_; }

  static u32 Fill(BlkTokenFunListTag *list) {
    if (u32 rc = gc_blkCustFunCommon.PlatformFatTokenGetFunList(list); rc != 0) return rc;
    Get().init_ = list->Init;
    Get().read_ = list->FileRead;
    list->Init = [](u32 slot, const void *params) -> u32 {
      const u32 rc = Get().init_(slot, params);
      if (rc == 0) ++Get().inits_;
      return rc;
    };
    list->FileRead = [](u32 slot, u32 app, u32 handle, u8 *out, u32 offset, u32 len) -> u32 {
      if (Get().readFault_ != 0) return Get().readFault_;
      return Get().read_(slot, app, handle, out, offset, len);
    };
    return 0;
  }

 private:
  u32 (*init_)(u32, const void *) = nullptr;
  u32 (*read_)(u32, u32, u32, u8 *, u32, u32) = nullptr;
  u32 readFault_ = 0;
  u32 inits_ = 0;
};

}  // namespace talv::slot_testing
