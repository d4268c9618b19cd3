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
#include "token/funclist/container_info.h"
#include "token/funclist/token_funclist.h"

namespace talv::slot_testing {

// A container of the double: its keys (bit 0x1 public, 0x2 private, 0x4 certificate) and certificates.
struct FakeContainer {
  // The number by which calls name the container; it need not match its position in the list.
  u32 index;
  // Flags and certificate bytes are kept apart: CntGetInfo reports the flags as given and
  // CntReadCert looks only at the bytes, so a test has to set both to match.
  u32 signFlags, exchangeFlags;
  std::vector<u8> signCert, exchangeCert;
};

// Fill hands out plain functions that carry no object, so all of them reach their state through
// the single instance from Get. Tests script answers with the setters, the slot layer calls
// through the list, and tests then read what was recorded. Only the change counters are shared
// with forked children; scripts, records and snapshots are ordinary memory and go separate ways
// after a fork.
class FakeFamily {
 public:
  // Position i belongs to counter i and to snapshot entry i, so bit 0x20 stands for counter 2.
  static constexpr u32 kCounterBits[] = {0x8, 0x10, 0x20, 0x200, 0x400};

  // The first call creates the shared memory, so it has to happen before a fork for parent and
  // child to see the same counters.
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
    containers_.clear();
    containerLimit_ = 0xFFFFFFFF;
    deletions_.clear();
    connects_ = 0;
    disconnects_.clear();
    handled_.clear();
    langIds_.clear();
    // This clears the counters for every process that shares them, while the snapshot below is
    // this process's own. Clearing both together makes the next PeekEvent here report no change.
    for (auto &c : shared_->counters) c = 0;
    std::memset(snapshot_, 0, sizeof snapshot_);
  }
  // Each Connect takes one answer from the front, and 0 lets that attempt succeed. With an error
  // and then 0 queued, the first Connect fails and the second works, as do all later ones once the
  // queue is empty.
  void QueueConnectAnswer(u32 rc) {
    std::lock_guard lock(mutex_);
    connectAnswers_.push_back(rc);
  }
  // 0 selects the default type, which Connect reports as 1.
  void SetHeadType(u32 type) { headType_ = type; }
  void SetHandleEventResult(u32 rc) { handleEventResult_ = rc; }
  void SetSleepBits(u32 bits) { sleepBits_ = bits; }
  void SetInfoTokenType(u32 type) { infoType_ = type; }
  // limit is only reported, as the container count in GetInfo; the list itself may be longer.
  // Earlier deletions are forgotten, so the record starts afresh with the new containers.
  void SetContainers(std::vector<FakeContainer> containers, u32 limit) {
    std::lock_guard lock(mutex_);
    containers_ = std::move(containers);
    containerLimit_ = limit;
    deletions_.clear();
  }
  std::vector<FakeContainer> Containers() {
    std::lock_guard lock(mutex_);
    return containers_;
  }
  // (container, selector) of every deletion, in order.
  std::vector<std::pair<u32, u32>> Deletions() {
    std::lock_guard lock(mutex_);
    return deletions_;
  }
  // Counts attempts, including those that got a scripted failure.
  u32 Connects() const { return connects_; }
  u32 Disconnects() {
    std::lock_guard lock(mutex_);
    return static_cast<u32>(disconnects_.size());
  }
  // The "removed" flag of every Disconnect, in order.
  std::vector<u32> DisconnectFlags() {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  std::vector<u32> Handled() {
    std::lock_guard lock(mutex_);
    return handled_;
  }
  std::vector<u32> LangIds() {
    std::lock_guard lock(mutex_);
    return langIds_;
  }

  // Sets just the entries named here; the rest of the list stays as the caller prepared it.
  static u32 Fill(BlkTokenFunListTag *list) {
    list->Connect = Connect;
    list->Disconnect = Disconnect;
    list->UpdateState = [](u32) -> u32 { return 0; };
    list->PeekEvent = PeekEvent;
    list->SetEvent = SetEvent;
    list->HandleEvent = HandleEvent;
    list->GetInfo = [](u32, BlkTokenInfoTag *info) -> u32 {
      info->tokenType = Get().infoType_;
      info->containerCount = Get().containerLimit_;
      return 0;
    };
    list->CntList = CntList;
    list->CntGetInfo = CntGetInfo;
    list->CntDelete = CntDelete;
    list->CntReadCert = CntReadCert;
    list->SetLangId = [](u32, u32 lang) -> u32 {
      std::lock_guard lock(Get().mutex_);
      Get().langIds_.push_back(lang);
      return 0;
    };
    return 0;
  }

 private:
  struct Shared {
    // Atomic because several processes change them, and mutex_ cannot help there: each process has
    // its own copy of it.
    std::atomic<u32> counters[5];
  };

  FakeFamily() {
    // MAP_SHARED makes parent and child use the same pages after a fork; with a private mapping a
    // child's SetEvent would stay invisible to its parent.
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
        // A scripted failure leaves before head, info and the snapshot are touched.
        if (rc != 0) return rc;
      }
    }
    const BlkTokenShmHeadTag h{16, f.headType_ != 0 ? f.headType_.load() : 1u, 0, slot};
    std::memcpy(head, &h, sizeof h);
    auto *connect = static_cast<BlkTokenConnectInfoTag *>(info);
    connect->cosVersion = 0x0205;
    std::memcpy(connect->serial, "FAKE", 4);
    // The serial is copied without a terminator, so this length alone marks its end.
    connect->serialLen = 4;
    // Changes made before the connection are taken as known; PeekEvent reports only what comes
    // later.
    for (u32 i = 0; i < 5; ++i) f.snapshot_[slot][i] = f.shared_->counters[i].load();
    return 0;
  }
  static u32 Disconnect(u32, u32 removed) {
    std::lock_guard lock(Get().mutex_);
    Get().disconnects_.push_back(removed);
    return 0;
  }
  static u32 PeekEvent(u32 slot, u32 sleepOnly, u32 *bits) {
    FakeFamily &f = Get();
    *bits = 0;
    // The scripted sleep bits are returned without reading the counters, so waiting changes stay
    // for the next full query. They are not cleared and come back each time.
    if (sleepOnly != 0) {
      *bits = f.sleepBits_;
      return 0;
    }
    for (u32 i = 0; i < 5; ++i) {
      // Read once and used for both the comparison and the snapshot, so an increment by another
      // process in between is reported next time. Two increments since the last look give the bit
      // once, and the query after that gives 0.
      const u32 now = f.shared_->counters[i].load();
      if (now != f.snapshot_[slot][i]) *bits |= kCounterBits[i];
      f.snapshot_[slot][i] = now;
    }
    return 0;
  }
  // The slot is ignored, so an event reaches every slot. The caller's own snapshot is not advanced
  // either, so its next PeekEvent reports the event too. Bits 0x28 raise counters 0 and 2; bits
  // outside the table do nothing.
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

  // The caller must hold mutex_, and the pointer is good only until containers_ changes.
  FakeContainer *Find(u32 cnt) {
    for (auto &c : containers_)
      if (c.index == cnt) return &c;
    return nullptr;
  }
  static u32 CntList(u32, u32, u32 *indices, u32 *count) {
    std::lock_guard lock(Get().mutex_);
    const auto &all = Get().containers_;
    // count comes in as the room in indices and goes out as the number written; when the room is
    // too small, both stay as they were.
    if (*count < all.size()) return 0xE060310B;
    for (size_t i = 0; i < all.size(); ++i) indices[i] = all[i].index;
    *count = static_cast<u32>(all.size());
    return 0;
  }
  static u32 CntGetInfo(u32, u32, u32 cnt, void *out) {
    std::lock_guard lock(Get().mutex_);
    FakeContainer *c = Get().Find(cnt);
    if (c == nullptr) return 0xE0603105;
    auto *info = static_cast<BlkCntInfoTag *>(out);
    // Only the index and the two flag words are written; the other fields keep what the caller had
    // in them.
    info->index = cnt;
    info->sign.flags = c->signFlags;
    info->exchange.flags = c->exchangeFlags;
    return 0;
  }
  static u32 CntDelete(u32, u32, u32 cnt, u32 selector) {
    FakeFamily &f = Get();
    std::lock_guard lock(f.mutex_);
    FakeContainer *c = f.Find(cnt);
    if (c == nullptr) return 0xE0603105;
    // Recorded only once the container is found, so a failed deletion leaves no entry. An unknown
    // selector is recorded but removes nothing.
    f.deletions_.emplace_back(cnt, selector);
    if (selector == CNT_DELETE_WHOLE) {
      // After this c no longer points at the deleted container and must not be used.
      std::erase_if(f.containers_, [cnt](const FakeContainer &x) { return x.index == cnt; });
    } else if (selector == CNT_DELETE_SIGN_PAIR) {
      // Deleting a pair clears its flags and certificate but keeps the container, even when both
      // pairs are gone.
      c->signFlags = 0;
      c->signCert.clear();
    } else if (selector == CNT_DELETE_EXCHANGE_PAIR) {
      c->exchangeFlags = 0;
      c->exchangeCert.clear();
    }
    return 0;
  }
  static u32 CntReadCert(u32, u32, u32 cnt, u32 keySpec, u8 *out, u32 *len) {
    std::lock_guard lock(Get().mutex_);
    FakeContainer *c = Get().Find(cnt);
    if (c == nullptr) return 0xE0603105;
    // Key spec 2 selects the signature certificate; every other value selects the exchange one.
    const std::vector<u8> &cert = keySpec == 2 ? c->signCert : c->exchangeCert;
    if (cert.empty()) return 0xE0603106;
    // A null buffer asks for the size only, so a caller can ask first and then read with a buffer
    // of that size.
    if (out == nullptr) {
      *len = static_cast<u32>(cert.size());
      return 0;
    }
    // A short buffer is refused before anything is copied, and len keeps the caller's value.
    if (*len < cert.size()) return 0xE0600005;
    std::memcpy(out, cert.data(), cert.size());
    *len = static_cast<u32>(cert.size());
    return 0;
  }

  Shared *shared_ = nullptr;
  // One row for each slot number from 0 to 32; a larger number would lie outside the array.
  u32 snapshot_[33][5] = {};
  std::mutex mutex_;
  std::deque<u32> connectAnswers_;
  // Single values are atomic and are read and set without mutex_, which guards the lists.
  std::atomic<u32> infoType_{1}, headType_{0}, handleEventResult_{0}, sleepBits_{0}, connects_{0};
  std::vector<u32> handled_, langIds_, disconnects_;
  std::vector<FakeContainer> containers_;
  std::atomic<u32> containerLimit_{0xFFFFFFFF};
  std::vector<std::pair<u32, u32>> deletions_;
};

}  // namespace talv::slot_testing
