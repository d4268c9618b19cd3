// The shipped Fat family seen as a GM token by the back end: its token information reports token type 2, and
// its applications answer an information read with a name unless a test closed them behind the back end's
// cache. Reads and closes are counted.
#pragma once

#include <atomic>
#include <cstring>

#include "token/common/token_records.h"
#include "token/funclist/cust_fun_common.h"
#include "token/funclist/token_funclist.h"

namespace talv::pkcs11_testing {

class GmViewOverlay {
 public:
  static GmViewOverlay &Get() {
    static GmViewOverlay overlay;
    return overlay;
  }
  void Reset(const char *name) {
    std::strncpy(name_, name, sizeof name_ - 1);
    closed_ = false;
    infoReads_ = 0;
    closes_ = 0;
  }
  void CloseBehindTheBack() { closed_ = true; }
  void Reopened() { closed_ = false; }
  u32 InfoReads() const { return infoReads_; }
  u32 Closes() const { return closes_; }

  static u32 Fill(BlkTokenFunListTag *list) {
    if (u32 rc = gc_blkCustFunCommon.PlatformFatTokenGetFunList(list); rc != 0) return rc;
    Get().getInfo_ = list->GetInfo;
    list->GetInfo = [](u32 slot, BlkTokenInfoTag *info) -> u32 {
      const u32 rc = Get().getInfo_(slot, info);
      if (rc == 0) info->tokenType = 2;
      return rc;
    };
    list->AppGetInfo = [](u32, u32, void *info) -> u32 {
      ++Get().infoReads_;
      if (Get().closed_) return 0xE0603107;
      std::memcpy(info, Get().name_, sizeof Get().name_);
      return 0;
    };
    list->AppClose = [](u32, u32) -> u32 {
      ++Get().closes_;
      return 0;
    };
    return 0;
  }

 private:
  u32 (*getInfo_)(u32, BlkTokenInfoTag *) = nullptr;
  char name_[33] = {};
  std::atomic<bool> closed_{false};
  std::atomic<u32> infoReads_{0}, closes_{0};
};

}  // namespace talv::pkcs11_testing
