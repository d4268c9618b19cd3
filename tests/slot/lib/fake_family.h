// A card family double for the slot layer's error paths: Connect answers scripted failures, the change
// counters live in memory shared with forked children (as a token's shared block is shared between
// processes) and each process keeps its own snapshot of them.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "slot/lib/slot_record.h"
#include "token/common/token_records.h"
#include "token/funclist/token_funclist.h"

namespace talv::slot_testing {

class FakeFamily {
 public:
  static constexpr u32 kCounterBits[] = {0x8, 0x10, 0x20, 0x200, 0x400};

  static FakeFamily &Get() {
    static FakeFamily family;
    return family;
  }

  // Per process: scripted answers and what the family was asked.
  void Reset() {
    std::lock_guard lock(mutex_);
    connectAnswers_.clear();
    headType_ = 0;
    handleEventResult_ = 0;
    sleepBits_ = 0;
    infoType_ = 1;
    connects_ = disconnects_ = 0;
    handled_.clear();
    langIds_.clear();
    for (auto &c : shared_->counters) c = 0;
    std::memset(snapshot_, 0, sizeof snapshot_);
  }
  void QueueConnectAnswer(u32 rc) {
    std::lock_guard lock(mutex_);
    connectAnswers_.push_back(rc);
  }
  void SetHeadType(u32 type) { headType_ = type; }
  void SetHandleEventResult(u32 rc) { handleEventResult_ = rc; }
  void SetSleepBits(u32 bits) { sleepBits_ = bits; }
  void SetInfoTokenType(u32 type) { infoType_ = type; }
  u32 Connects() const { return connects_; }
  u32 Disconnects() const { return disconnects_; }
  std::vector<u32> Handled() {
    std::lock_guard lock(mutex_);
    return handled_;
  }
  std::vector<u32> LangIds() {
    std::lock_guard lock(mutex_);
    return langIds_;
  }

  static u32 Fill(BlkTokenFunListTag *list) {
    list->Connect = Connect;
    list->Disconnect = Disconnect;
    list->UpdateState = [](u32) -> u32 { return 0; };
    list->PeekEvent = PeekEvent;
    list->SetEvent = SetEvent;
    list->HandleEvent = HandleEvent;
    list->GetInfo = [](u32, BlkTokenInfoTag *info) -> u32 {
      info->tokenType = Get().infoType_;
      return 0;
    };
    list->SetLangId = [](u32, u32 lang) -> u32 {
      std::lock_guard lock(Get().mutex_);
      Get().langIds_.push_back(lang);
      return 0;
    };
    return 0;
  }

 private:
  struct Shared {
    std::atomic<u32> counters[5];
  };

  FakeFamily() {
    void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    shared_ = new (p) Shared();
  }

  static u32 Connect(u32 slot, u8 head[16], void *info) {
    FakeFamily &f = Get();
    ++f.connects_;
    {
      std::lock_guard lock(f.mutex_);
      if (!f.connectAnswers_.empty()) {
        const u32 rc = f.connectAnswers_.front();
        f.connectAnswers_.pop_front();
        if (rc != 0) return rc;
      }
    }
    const BlkTokenShmHeadTag h{16, f.headType_ != 0 ? f.headType_.load() : 1u, 0, slot};
    std::memcpy(head, &h, sizeof h);
    auto *connect = static_cast<BlkTokenConnectInfoTag *>(info);
    connect->cosVersion = 0x0205;
    std::memcpy(connect->serial, "FAKE", 4);
    connect->serialLen = 4;
    for (u32 i = 0; i < 5; ++i) f.snapshot_[slot][i] = f.shared_->counters[i].load();
    return 0;
  }
  static u32 Disconnect(u32) {
    ++Get().disconnects_;
    return 0;
  }
  static u32 PeekEvent(u32 slot, u32 sleepOnly, u32 *bits) {
    FakeFamily &f = Get();
    *bits = 0;
    if (sleepOnly != 0) {
      *bits = f.sleepBits_;
      return 0;
    }
    for (u32 i = 0; i < 5; ++i) {
      const u32 now = f.shared_->counters[i].load();
      if (now != f.snapshot_[slot][i]) *bits |= kCounterBits[i];
      f.snapshot_[slot][i] = now;
    }
    return 0;
  }
  static u32 SetEvent(u32, u32 bits) {
    for (u32 i = 0; i < 5; ++i)
      if ((bits & kCounterBits[i]) != 0) ++Get().shared_->counters[i];
    return 0;
  }
  static u32 HandleEvent(u32, u32 bits) {
    FakeFamily &f = Get();
    std::lock_guard lock(f.mutex_);
    f.handled_.push_back(bits);
    return f.handleEventResult_;
  }

  Shared *shared_ = nullptr;
  u32 snapshot_[33][5] = {};
  std::mutex mutex_;
  std::deque<u32> connectAnswers_;
  std::atomic<u32> infoType_{1}, headType_{0}, handleEventResult_{0}, sleepBits_{0}, connects_{0}, disconnects_{0};
  std::vector<u32> handled_, langIds_;
};

}  // namespace talv::slot_testing
