// The slot list, transactions and events over the real device layer and virtual bus, with the family
// double behind the function list (for what the emulated card cannot be made to do): connect retries, a
// changed token type, refusing guards, failing event handling, and events between two processes.
#include <thread>

#include "common/runtime/lib_init.h"
#include "tests/common/runtime/ipc_fork.h"
#include "tests/slot/lib/slot_stack_fixture.h"
#include "token/driver/drv_api.h"

namespace talv::slot_testing {
namespace {

using qe::testing::ForkedChild;
using qe::testing::ParentLink;

u32 RefuseRemote(...) { return 0xE0603011; }

class SlotListTest : public SlotStackTest {
 protected:
  FakeFamily &family() { return FakeFamily::Get(); }
  // One connected token in slot 1.
  uint64_t Connected() {
    EXPECT_EQ(SlotLibInit(), 0u);
    const uint64_t session = PlugScriptedToken();
    EXPECT_EQ(WaitListed(1), std::vector<u32>{1});
    return session;
  }
  u32 Nesting(u32 slot) {
    BlkSlotRecordTag *record = nullptr;
    if (SlotTransactionBeginEx(slot, 0, &record, 0) != 0) return ~0u;
    const u32 n = record->nesting - 1;
    SlotTransactionEnd(record);
    return n;
  }
};

TEST_F(SlotListTest, PluggedTokenGetsSlotOneAndTheArrivalEvent) {
  Connected();
  EXPECT_EQ(RoutineLog::Get().Take(), (Calls{{1, 0x1}}));
  EXPECT_EQ(family().Connects(), 1u);
  // The language of the token follows the system's (English here: 1).
  EXPECT_EQ(family().LangIds(), std::vector<u32>{1});
  std::vector<u32> all = List(0);
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), 32u);
  BlkSlotRecordTag *record = nullptr;
  ASSERT_EQ(SlotTransactionBegin(1, &record), 0u);
  EXPECT_EQ(record->slot, 1u);
  EXPECT_EQ(record->tokenType, 1u);
  EXPECT_EQ(record->connect.cosVersion, 0x0205);
  EXPECT_TRUE(std::none_of(record->magic, record->magic + 8, [](u8 b) { return b == 0; }));
  SlotTransactionEnd(record);
  u32 ids[32], count = 7;
  EXPECT_EQ(SlotList(1, nullptr, &count), 0xE0603004u);
  EXPECT_EQ(SlotList(1, ids, nullptr), 0xE0603004u);
}

TEST_F(SlotListTest, PulledTokenIsRemovedAndItsSlotAnswersNoToken) {
  const uint64_t session = Connected();
  RoutineLog::Get().Take();
  ASSERT_TRUE(host_.Pull(session));
  EXPECT_EQ(WaitListed(0), std::vector<u32>{});
  EXPECT_EQ(RoutineLog::Get().Take(), (Calls{{1, 0x2}}));
  EXPECT_EQ(family().DisconnectFlags(), std::vector<u32>{1}) << "the family hears that the token is gone";
  EXPECT_EQ(SlotLock(1), 0xE0603000u);
  u32 events = 0;
  EXPECT_EQ(SlotGetEvent(1, &events), 0xE0603000u);
  BlkSlotRecordTag *record = nullptr;
  EXPECT_EQ(SlotTransactionBegin(1, &record), 0xE0603000u);
  EXPECT_EQ(record, nullptr);
}

TEST_F(SlotListTest, ConnectRetriesOnlyAfterTheTransientFailures) {
  struct Case {
    u32 firstAnswer;
    bool listed;
    u32 connects;
    u64 pauseMs;
  } cases[] = {
      {0xE0601009, true, 2, 200}, {0xE060100D, true, 2, 200}, {0xE0616FFA, true, 2, 0},
      {0xE060100A, false, 1, 0},  {0xE0603001, false, 1, 0},
  };
  ASSERT_EQ(SlotLibInit(), 0u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.firstAnswer);
    family().Reset();
    RoutineLog::Get().Take();
    family().QueueConnectAnswer(c.firstAnswer);
    const u64 before = clock_.TickMilliseconds();
    const uint64_t session = PlugScriptedToken();
    // The listing that met the token; a token that failed is tried again by later listings.
    std::vector<u32> ids;
    for (int i = 0; i < 2000; ++i) {
      ids = List();
      if (family().Connects() != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ids.size(), c.listed ? 1u : 0u);
    EXPECT_EQ(family().Connects(), c.connects);
    EXPECT_EQ(RoutineLog::Get().Take(), c.listed ? (Calls{{1, 0x1}}) : Calls{});
    if (c.pauseMs != 0) {
      EXPECT_GE(clock_.TickMilliseconds() - before, c.pauseMs);
    }
    host_.Pull(session);
    WaitListed(0);
  }
}

TEST_F(SlotListTest, TokenWhoseTypeChangedIsNotListedAndIsDisconnected) {
  ASSERT_EQ(SlotLibInit(), 0u);
  family().SetHeadType(2);
  PlugScriptedToken();
  std::vector<u32> ids;
  for (int i = 0; i < 2000; ++i) {
    ids = List();
    if (family().Connects() != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ids, std::vector<u32>{});
  EXPECT_EQ(family().Disconnects(), 1u);
  EXPECT_EQ(RoutineLog::Get().Take(), Calls{});
  EXPECT_EQ(family().DisconnectFlags(), std::vector<u32>{0}) << "the token is still there";
  EXPECT_EQ(SlotLock(1), 0xE0603000u);
}

TEST_F(SlotListTest, SleepReportedAtConnectIsHandled) {
  family().SetSleepBits(0x4);
  Connected();
  EXPECT_EQ(family().Handled(), std::vector<u32>{0x4});
}

TEST_F(SlotListTest, RefusingOrMissingGuardDropsEveryTokenAndListsNone) {
  for (PFN_SlotGuard guard : {PFN_SlotGuard{RefuseRemote}, PFN_SlotGuard{nullptr}}) {
    SCOPED_TRACE(guard == nullptr ? "missing" : "refusing");
    slot_ = gc_blkCustFunSlot;
    Install();
    const uint64_t session = Connected();
    RoutineLog::Get().Take();
    slot_.RemoteGuard = guard;
    Install();
    u32 ids[32], count = 9;
    EXPECT_EQ(SlotList(1, ids, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(RoutineLog::Get().Take(), (Calls{{1, 0x2}}));
    u32 held = 5;
    EXPECT_EQ(DrvList(1, ids, &held), 0u);
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(SlotLock(1), 0xE0603000u);
    slot_ = gc_blkCustFunSlot;
    Install();
    host_.Pull(session);
    WaitListed(0);
    EXPECT_EQ(SlotLibFinal(), 0u);
  }
}

TEST_F(SlotListTest, DetectionRunsAtMostOncePerSecondWhenThrottled) {
  PlatConfig().detectThrottle = 1;
  ASSERT_EQ(SlotLibInit(), 0u);
  EXPECT_EQ(List(), std::vector<u32>{});  // detects: nothing yet, and starts the second
  PlugScriptedToken();
  ASSERT_TRUE(WaitForListed(DrvHidList, 1));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(List(), std::vector<u32>{});
  clock_.Advance(1000);
  EXPECT_EQ(WaitListed(1), std::vector<u32>{1});
}

TEST_F(SlotListTest, NestedLocksUnwindAndEveryBeginOfTheOutermostPeeks) {
  Connected();
  ASSERT_EQ(SlotLock(1), 0u);
  ASSERT_EQ(SlotLock(1), 0u);
  EXPECT_EQ(Nesting(1), 2u);
  EXPECT_EQ(SlotUnlock(1), 0u);
  EXPECT_EQ(SlotUnlock(1), 0u);
  EXPECT_EQ(Nesting(1), 0u);
  EXPECT_EQ(SlotUnlock(0), 0xE0603000u);
  EXPECT_EQ(SlotUnlock(33), 0xE0603000u);
  EXPECT_EQ(SlotLockTimeout(33, 0), 0xE0603000u);
  // A change seen by a transaction's start stays pending until SlotGetEvent hands it out, once.
  BlkSlotRecordTag *record = nullptr;
  ASSERT_EQ(SlotTransactionBegin(1, &record), 0u);
  record->funList.SetEvent(1, 0x10);
  SlotTransactionEnd(record);
  ASSERT_EQ(SlotTransactionBegin(1, &record), 0u);
  EXPECT_EQ(record->pendingEvents, 0x10u);
  SlotTransactionEnd(record);
  u32 events = 0;
  EXPECT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_EQ(events, 0x10u);
  EXPECT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_EQ(events, 0u);
}

TEST_F(SlotListTest, EventsReachTheRoutinesInTheirOrder) {
  Connected();
  ASSERT_EQ(SlotRegDevEventCallback(8, 1, RoutineLog::Routine), 0u);
  EXPECT_EQ(SlotRegDevEventCallback(0, 1, RoutineLog::Routine), 0xE0603004u);
  EXPECT_EQ(SlotRegDevEventCallback(9, 1, RoutineLog::Routine), 0xE0603004u);
  RoutineLog::Get().Take();
  BlkSlotRecordTag *record = nullptr;
  ASSERT_EQ(SlotTransactionBegin(1, &record), 0u);
  record->funList.SetEvent(1, 0x400 | 0x200 | 0x10 | 0x8);
  SlotTransactionEnd(record);
  u32 events = 0;
  ASSERT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_EQ(events, 0x618u);
  // Routines 3 then 8, each told the bits in the order 0x8, 0x10, 0x400, 0x200.
  EXPECT_EQ(RoutineLog::Get().Take(), (Calls{{1, 0x8}, {1, 0x10}, {1, 0x400}, {1, 0x200},
                                             {1, 0x8}, {1, 0x10}, {1, 0x400}, {1, 0x200}}));
  EXPECT_EQ(SlotGetEvent(1, nullptr), 0u);
  EXPECT_EQ(RoutineLog::Get().Take(), Calls{});
}

TEST_F(SlotListTest, FailedEventHandlingIsReportedAndTheEventsKept) {
  Connected();
  BlkSlotRecordTag *record = nullptr;
  ASSERT_EQ(SlotTransactionBeginEx(1, 0, &record, 0), 0u);
  record->funList.SetEvent(1, 0x8);
  SlotTransactionEnd(record);
  family().SetHandleEventResult(0xE0616A82);
  u32 events = 0x77;
  EXPECT_EQ(SlotGetEvent(1, &events), 0xE0616A82u);
  EXPECT_EQ(events, 0x77u);
  family().SetHandleEventResult(0);
  EXPECT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_EQ(events, 0x8u);
}

// The children start a stack of their own, as a second program would: they fork before this process
// starts its stack, so that nothing of a running device layer is inherited.
TEST_F(SlotListTest, LockHeldByAnotherProcessIsBoundedAndFreedWhenItDies) {
  PlugScriptedToken();
  ForkedChild child([](ParentLink &parent) {
    // The parent connects the slot first: a lock taken while it still connects would hold its connect
    // for the whole bounded wait.
    parent.Receive();
    if (SlotLibInit() != 0 || WaitListed(1) != std::vector<u32>{1}) return 1;
    if (SlotLock(1) != 0) return 2;
    parent.Send('l');
    parent.Receive();
    _exit(0);  // dies holding the lock
  });
  ASSERT_EQ(SlotLibInit(), 0u);
  ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  child.Send('g');
  ASSERT_EQ(child.Receive(), 'l');
  EXPECT_EQ(SlotLockTimeout(1, 500), 0xE0603000u);
  EXPECT_EQ(SlotLock(1), 0xE0603000u);  // "without limit" is bounded too
  child.Send('x');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(SlotLock(1), 0u);
  EXPECT_EQ(SlotUnlock(1), 0u);
}

TEST_F(SlotListTest, TwoProcessesShareTheSlotNumberAndSeeEachOthersChanges) {
  PlugScriptedToken();
  ForkedChild child([](ParentLink &parent) {
    if (SlotLibInit() != 0 || WaitListed(1) != std::vector<u32>{1}) return 1;
    parent.Receive();
    BlkSlotRecordTag *record = nullptr;
    if (SlotTransactionBegin(1, &record) != 0) return 3;
    record->funList.SetEvent(1, 0x8);
    SlotTransactionEnd(record);
    parent.Send('s');
    parent.Receive();
    // The child's own change is counted for it too.
    u32 events = 0;
    if (SlotGetEvent(1, &events) != 0 || events != 0x18) return 4;
    return SlotLibFinal() == 0 ? 0 : 5;
  });
  ASSERT_EQ(SlotLibInit(), 0u);
  ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  RoutineLog::Get().Take();
  child.Send('c');
  ASSERT_EQ(child.Receive(), 's');
  u32 events = 0;
  EXPECT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_EQ(events, 0x8u);
  EXPECT_EQ(RoutineLog::Get().Take(), (Calls{{1, 0x8}}));
  EXPECT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_EQ(events, 0u);
  BlkSlotRecordTag *record = nullptr;
  ASSERT_EQ(SlotTransactionBeginEx(1, 0, &record, 0), 0u);
  record->funList.SetEvent(1, 0x10);
  SlotTransactionEnd(record);
  child.Send('g');
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace talv::slot_testing
