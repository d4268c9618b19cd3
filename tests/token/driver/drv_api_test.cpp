/*
 * Exercises the driver layer's calls over scripted devices: start and stop, detection, slot
 * properties, locks, and one device table shared by two processes. A typical test calls Start(),
 * plugs a device on transport() and lets Detect() connect it and report the slot changes, then
 * reads the slot back. Within the process the state lives in g_blkDrvGlobal; processes with the
 * same configuration id meet in the same table. Tests with a child fork it before Start(), and the
 * two sides take turns by messages.
 */
#include <functional>
#include <memory>
#include <string>

#include "tests/common/runtime/ipc_fork.h"
#include "tests/token/driver/drv_fixture.h"
#include "token/driver/device_table.h"

namespace talv::testing {
namespace {

using qe::testing::ForkedChild;
using qe::testing::ParentLink;

// Neighbouring product ids can differ in type: 0x3C71B006 gives 2, 0x3C71B007 gives 1 and
// 0x3C71B00A gives 5. For another vendor the product half matters as well (0x12340000 gives 1,
// 0x1234ABCD gives 4), and an id of zero has a type of its own.
TEST(DrvTokenType, FollowsVendorAndProductRules) {
  struct Case {
    u32 vidPid, type;
  } cases[] = {{0x3C71C105, 2}, {0x3C71D080, 1}, {0x3C71B006, 2}, {0x3C71B00A, 5}, {0x3C71B00B, 5},
               {0x12340000, 1}, {0, 6},          {0x1234ABCD, 4}, {0x3C712100, 2}, {0x3C71FD01, 2},
               {0x3C715101, 2}, {0x3C71B007, 1}};
  for (const Case &c : cases) EXPECT_EQ(GetTokenTypeViaVidPid(c.vidPid), c.type) << std::hex << c.vidPid;
}

// The product marker has to come after the vendor marker, with other text allowed between them,
// and each needs four hex digits. Anything else gives 0xFFFFFFFF, not a half-filled id.
TEST(DrvVidPidOfPath, ReadsHexAfterMarkersInAnyCase) {
  struct Case {
    const char *path;
    u32 vidPid;
  } cases[] = {{"usb:1-4/VID_3C71&PID_D080/if0", 0x3C71D080},
               {"x-vid_1a2b-pid_3c4d", 0x1A2B3C4D},
               {"vid_3c71 only", 0xFFFFFFFF},
               {"pid_d080 vid_3c71", 0xFFFFFFFF},
               {"vid_3c7", 0xFFFFFFFF},
               {"vid_zz71pid_d080", 0xFFFFFFFF}};
  for (const Case &c : cases) EXPECT_EQ(GetVidPidViaName(c.path), c.vidPid) << c.path;
}

using DrvApiTest = DrvTest;

// DrvFinal answers differently from the other calls here when nothing was started: an invalid
// parameter, not a missing manager.
TEST_F(DrvApiTest, CallsBeforeInitAnswerNotInitialised) {
  u32 ids[32], n = 0, state = 0, na = 32, nr = 32;
  EXPECT_EQ(DrvList(0, ids, &n), DRV_ERR_NO_MANAGER);
  EXPECT_EQ(DrvDetectChange(ids, &nr, ids, &na), DRV_ERR_NO_MANAGER);
  EXPECT_EQ(DrvCheckDevice(1, &state), DRV_ERR_NO_MANAGER);
  EXPECT_EQ(DrvFinal(), QE_ERR_INVALID_PARAM);
}

// Starts are not counted. The second DrvInit reports success but keeps the first configuration,
// and a single DrvFinal ends the layer although DrvInit ran twice.
TEST_F(DrvApiTest, SecondInitChangesNothingAndInitAfterFinalStartsAfresh) {
  Start();
  BlkDriverConfigTag other = HidConfig(configId_ + 1);
  EXPECT_EQ(DrvInit(&other), 0u);
  EXPECT_EQ(g_blkDrvGlobal.config.configId, configId_);
  EXPECT_EQ(transport().inits, 1u);
  EXPECT_EQ(DrvFinal(), 0u);
  EXPECT_EQ(transport().finals, 1u);
  Start(other);
  EXPECT_EQ(g_blkDrvGlobal.config.configId, configId_ + 1);
  EXPECT_EQ(transport().inits, 2u);
}

TEST_F(DrvApiTest, KindWithoutTransportFailsInitAfterEarlierTransportsStarted) {
  BlkDriverConfigTag cfg = HidConfig(configId_);
  // Bit 7 selects a kind that has no transport here. The scripted transport is already running
  // when the start fails on it, so a failed DrvInit still has to be followed by DrvFinal.
  cfg.transportFlags |= 1u << 7;
  EXPECT_EQ(DrvInit(&cfg), DRV_ERR_PARAM);
  EXPECT_EQ(transport().inits, 1u);
  // The stop still tears everything down and reports the kind's failure.
  EXPECT_EQ(DrvFinal(), DRV_ERR_PARAM);
  EXPECT_EQ(transport().finals, 1u);
  EXPECT_EQ(g_blkDrvGlobal.table, nullptr);
}

TEST_F(DrvApiTest, ConfiguredTokenBecomesSlotOneWithItsTypePathAndVidPid) {
  Start();
  ASSERT_EQ(PlugAndDetect("usb:1-4/vid_3c71&pid_d080/if0"), 1u);
  u32 type = 0, len = 4;
  EXPECT_EQ(DrvGet(1, DRV_PARAM_TOKEN_TYPE, &type, &len), 0u);
  EXPECT_EQ(type, TOKEN_TYPE_FAT);
  u32 vidPid = 0;
  EXPECT_EQ(DrvGet(1, DRV_PARAM_VIDPID, &vidPid, &len), 0u);
  EXPECT_EQ(vidPid, 0x3C71D080u);
  u32 need = 0;
  // A null buffer asks for the size: the path has 29 characters, and its NUL makes 30.
  EXPECT_EQ(DrvGet(1, DRV_PARAM_PATH, nullptr, &need), 0u);
  EXPECT_EQ(need, 30u);
  char small[8];
  u32 smallLen = sizeof small;
  EXPECT_EQ(DrvGet(1, DRV_PARAM_PATH, small, &smallLen), QE_ERR_BUFFER_TOO_SMALL);
  std::string path(need, '\0');
  EXPECT_EQ(DrvGet(1, DRV_PARAM_PATH, path.data(), &need), 0u);
  EXPECT_STREQ(path.c_str(), "usb:1-4/vid_3c71&pid_d080/if0");

  u32 ids[32], count = 0;
  EXPECT_EQ(DrvList(1, ids, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 1u);
  // With 0 as first argument the list counts all 32 slots, empty ones included; with 1 it gives
  // just those that hold a token.
  EXPECT_EQ(DrvList(0, ids, &count), 0u);
  EXPECT_EQ(count, 32u);
  // Seen again: nothing new.
  Changes again = Detect();
  EXPECT_TRUE(again.added.empty());
  EXPECT_TRUE(again.removed.empty());
}

// Sleep is reported only if both values are real and differ, as in 5 to 7. A stamp of 0 is not
// known yet, and a current value of 1 means that the platform cannot tell, so 5 to 1 is no sleep.
// The stamp takes the new value in each case, so one sleep is reported once.
TEST(DrvWakeStamp, SleepIsSeenOnlyWhenAKnownStampChangesAndTheStampFollowsNow) {
  struct Case {
    u64 stamp, now;
    u32 slept;
  } cases[] = {{5, 7, 1}, {7, 7, 0}, {0, 7, 0}, {5, 1, 0}, {1, 1, 0}};
  for (const Case &c : cases) {
    u64 stamp = c.stamp;
    EXPECT_EQ(OsCheckSleepResume(c.now, &stamp), c.slept) << c.stamp << " " << c.now;
    EXPECT_EQ(stamp, c.now);
  }
  EXPECT_EQ(OsGetLastWakeTime(), 1u);  // this platform cannot tell
}

TEST_F(DrvApiTest, SlotAndTableHelpersAnswerTheSlotsStateAndRecord) {
  BlkDrvSlotTag *token = nullptr;
  qe::drv::DeviceRecord *record = nullptr;
  EXPECT_EQ(GetTokenViaSlotId(1, &token, &record), 0u);
  EXPECT_EQ(record, nullptr);  // no table before DrvInit
  Start();
  ASSERT_EQ(PlugAndDetect("usb:1-4/vid_3c71&pid_d080/if0"), 1u);
  // Slot ids run from 1 to 32, while the arrays count from 0: slot 1 is slots[0] and table record
  // 0, and index 32 is already past the end.
  for (u32 slot : {0u, 33u}) EXPECT_EQ(GetTokenViaSlotId(slot, &token, &record), DRV_ERR_BAD_SLOT);
  ASSERT_EQ(GetTokenViaSlotId(1, &token, &record), 0u);
  EXPECT_EQ(token, &g_blkDrvGlobal.slots[0]);
  EXPECT_NE(token->connection, 0u);
  ASSERT_EQ(record, GetShmViaIndex(0));
  EXPECT_STREQ(record->path, "usb:1-4/vid_3c71&pid_d080/if0");
  EXPECT_EQ(GetShmViaIndex(32), nullptr);
  EXPECT_EQ(GetTokenViaSlotId(2, nullptr, nullptr), 0u);

  // A listing hands out only the slots it connected, under the size-query convention.
  transport().Plug("usb:1-5/vid_3c71&pid_d080/if0", 0x3C71D080);
  u32 added[32], count = 0;
  // Even with a null list the call connects the new device, so the count of 1 is given here and
  // the full call afterwards finds nothing left to add.
  EXPECT_EQ(ListAndConnectDevices(nullptr, &count), 0u);
  EXPECT_EQ(count, 1u);
  count = 32;
  ASSERT_EQ(ListAndConnectDevices(added, &count), 0u);
  EXPECT_EQ(count, 0u);  // the first listing already connected it
}

// FFFF in either half of an entry matches any value there: 0x3C71FFFF takes the whole vendor,
// 0xFFFFD080 that product of any vendor. An empty include list takes nothing, and an exclude entry
// wins over an include entry.
TEST_F(DrvApiTest, IncludeAndExcludeListsDecideWhichDevicesAreTaken) {
  struct Case {
    std::vector<u32> include, exclude;
    u32 vidPid;
    bool taken;
  } cases[] = {
      {{0x3C71D080}, {}, 0x3C71D080, true},    {{0x3C71FFFF}, {}, 0x3C71C105, true},
      {{0xFFFFD080}, {}, 0x1234D080, true},    {{}, {}, 0x3C71D080, false},
      {{0x3C71D080}, {}, 0x3C71D081, false},   {{0x3C71FFFF}, {0x3C71D080}, 0x3C71D080, false},
      {{0x3C71FFFF}, {0xFFFFFFFF}, 0x3C71C105, false},
  };
  for (const Case &c : cases) {
    transport().Install();
    // A new configuration id for each round keeps the device table of the previous round out of
    // this one.
    Start(HidConfig(UniqueConfigId(), c.include, c.exclude));
    transport().Plug("vid_x", c.vidPid);
    EXPECT_EQ(Detect().added.size(), c.taken ? 1u : 0u) << std::hex << c.vidPid;
    DrvFinal();
  }
}

TEST_F(DrvApiTest, ChangesThatDoNotFitTheCallersListsWaitForTheNextCall) {
  Start();
  transport().Plug("vid_3c71&pid_d080#1");
  transport().Plug("vid_3c71&pid_d080#2");
  u32 removed[32], added[1], nr = 32, na = 1;
  // Two devices arrived and there is room for one: the call reports the number needed and hands
  // out neither, so the next detection still gives both. The same holds for removals below.
  EXPECT_EQ(DrvDetectChange(removed, &nr, added, &na), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(na, 2u);
  Changes c = Detect();
  EXPECT_EQ(c.added, (std::vector<u32>{1, 2}));

  transport().Pull("vid_3c71&pid_d080#1");
  transport().Pull("vid_3c71&pid_d080#2");
  u32 nothing = 0;
  nr = 1;
  EXPECT_EQ(DrvDetectChange(removed, &nr, added, &nothing), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nr, 2u);
  // A size query hands nothing out either.
  nr = 0, na = 0;
  EXPECT_EQ(DrvDetectChange(nullptr, &nr, nullptr, &na), 0u);
  EXPECT_EQ(nr, 2u);
  c = Detect();
  EXPECT_EQ(c.removed, (std::vector<u32>{1, 2}));
  EXPECT_TRUE(Detect().removed.empty());
}

// The table has 32 places. A device beyond them is left out without an error, so the result code
// alone does not tell a caller that one is missing.
TEST_F(DrvApiTest, ThirtyThirdDeviceIsNotTaken) {
  Start();
  for (int i = 0; i < 33; ++i) transport().Plug("vid_3c71&pid_d080#" + std::to_string(i));
  Changes c = Detect();
  EXPECT_EQ(c.rc, 0u);
  EXPECT_EQ(c.added.size(), 32u);
}

TEST_F(DrvApiTest, CheckDeviceReportsConnectedGoneAndOutOfRange) {
  Start();
  u32 slot = PlugAndDetect("vid_3c71&pid_d080");
  u32 state = 0;
  for (u32 bad : {0u, 33u}) {
    // An impossible slot and a pulled device both give state 8 with a result of 0, so callers must
    // look at the state and not just at the result. A null state pointer is the one refusal here.
    EXPECT_EQ(DrvCheckDevice(bad, &state), 0u);
    EXPECT_EQ(state, 8u);
  }
  EXPECT_EQ(DrvCheckDevice(slot, nullptr), DRV_ERR_PARAM);
  EXPECT_EQ(DrvCheckDevice(slot, &state), 0u);
  EXPECT_EQ(state, 1u);
  transport().Pull("vid_3c71&pid_d080");
  // No detection runs between the pull and this call: the state follows the device itself and not
  // the last detection.
  EXPECT_EQ(DrvCheckDevice(slot, &state), 0u);
  EXPECT_EQ(state, 8u);
}

// A device that could not be connected is not reported as added. It takes slot 1 on the second
// attempt, which shows that the failed one used up no slot.
TEST_F(DrvApiTest, FailedConnectLeavesTheSlotFreeAndTriesAgainNextTime) {
  Start();
  transport().connectResult = DRV_ERR_CLAIM;
  transport().Plug("vid_3c71&pid_d080");
  EXPECT_TRUE(Detect().added.empty());
  transport().connectResult = 0;
  EXPECT_EQ(Detect().added, (std::vector<u32>{1}));
}

// Properties can be stored for slot 1 although no token is plugged in. A shorter value keeps the
// larger capacity: after 64 and then 16 bytes the length is 16 and the capacity 64, with bytes 16
// to 63 zeroed so that nothing of the old value remains.
TEST_F(DrvApiTest, PropertyBlobsKeepTheirCapacityAndHandOutTheStoredBytes) {
  Start();
  u8 big[64];
  memset(big, 0xAB, sizeof big);
  ASSERT_EQ(DrvSet(1, DRV_PARAM_COS_CACHE, big, sizeof big), 0u);
  u8 small[16];
  memset(small, 0x11, sizeof small);
  ASSERT_EQ(DrvSet(1, DRV_PARAM_COS_CACHE, small, sizeof small), 0u);
  EXPECT_EQ(g_blkDrvGlobal.slots[0].blobCapacity[0], 64u);
  u8 *stored = nullptr;
  u32 len = 0;
  // For such a property DrvGet hands out a pointer to the slot's own bytes, not a copy, so the
  // caller passes the address of a pointer.
  ASSERT_EQ(DrvGet(1, DRV_PARAM_COS_CACHE, &stored, &len), 0u);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(stored[15], 0x11);
  EXPECT_EQ(stored[16], 0x00);
  EXPECT_EQ(stored[63], 0x00);

  // Null data with a length reserves room that the caller fills through the pointer from DrvGet;
  // the 0x5A written there shows up in the next DrvGet. Null data with length 0 removes the
  // property, and reading it is then refused.
  ASSERT_EQ(DrvSet(1, DRV_PARAM_FAT_CONTEXT, nullptr, 8), 0u);
  ASSERT_EQ(DrvGet(1, DRV_PARAM_FAT_CONTEXT, &stored, &len), 0u);
  stored[0] = 0x5A;
  u8 *again = nullptr;
  ASSERT_EQ(DrvGet(1, DRV_PARAM_FAT_CONTEXT, &again, &len), 0u);
  EXPECT_EQ(again[0], 0x5A);

  EXPECT_EQ(DrvSet(1, DRV_PARAM_FAT_CONTEXT, nullptr, 0), 0u);
  EXPECT_EQ(DrvGet(1, DRV_PARAM_FAT_CONTEXT, &stored, &len), DRV_ERR_PARAM);
  EXPECT_EQ(len, 0u);
  struct Case {
    u32 id;
    bool forSet;
  } refused[] = {{DRV_PARAM_PATH, true}, {DRV_PARAM_TOKEN_TYPE, true}, {8, true}, {0x108, true},
                 {DRV_PARAM_EXT_APDU, false}, {8, false}, {0x108, false}};
  u32 value = 1;
  // Path and token type can only be read, the chaining switch can only be set, and the ids 8 and
  // 0x108 are refused both ways.
  for (const Case &c : refused) {
    len = 4;
    EXPECT_EQ(c.forSet ? DrvSet(1, c.id, &value, 4) : DrvGet(1, c.id, &value, &len), DRV_ERR_PARAM) << c.id;
  }
  EXPECT_EQ(DrvSet(0, DRV_PARAM_COS_CACHE, big, 1), DRV_ERR_BAD_SLOT);
  EXPECT_EQ(DrvGet(33, DRV_PARAM_COS_CACHE, &stored, &len), DRV_ERR_BAD_SLOT);
}

TEST_F(DrvApiTest, LockWorksOnlyOnSlotsWithAMutex) {
  Start();
  // Slot 1 is a valid number, but its mutex does not exist before a token has connected there, so
  // this is another error than for slot 40.
  EXPECT_EQ(DrvLock(1, 0), QE_ERR_INVALID_PARAM);
  u32 slot = PlugAndDetect("vid_3c71&pid_d080");
  EXPECT_EQ(DrvLock(slot, 0xFFFFFFFF), 0u);
  EXPECT_EQ(DrvUnlock(slot), 0u);
  EXPECT_EQ(DrvLock(40, 0), DRV_ERR_BAD_SLOT);
}

// Two processes of one configuration: the parent and a child forked before either started its device layer.
class DrvSharedTableTest : public DrvTest {
 protected:
  // Runs body in a child that starts its own device layer over its own scripted devices.
  std::unique_ptr<ForkedChild> Child(std::vector<std::string> paths, std::function<int(ParentLink &)> body) {
    // Copied to a local so that the child's lambda holds the value itself and does not reach it
    // through the fixture.
    u32 id = configId_;
    return std::make_unique<ForkedChild>([=](ParentLink &parent) {
      // The child stands still until the parent's first message, so the parent decides whose
      // device layer starts first.
      parent.Receive();
      for (const auto &p : paths) transport().Plug(p);
      BlkDriverConfigTag cfg = HidConfig(id);
      // The return value is the child's exit code that Wait() hands to the parent: 10 for a failed
      // start, small numbers for the step that failed in the body, 0 for success.
      if (DrvInit(&cfg) != 0) return 10;
      int rc = body(parent);
      DrvFinal();
      return rc;
    });
  }
};

// The child sees only device b, yet gets slot 2 and not 1, because the shared table already has b
// in its second record. The parent pulls b only after the child's 'c', when both are connected,
// and the child looks after the parent has already noticed the removal, so each process has to
// report it for itself.
TEST_F(DrvSharedTableTest, TwoProcessesSeeOneDeviceUnderOneSlotAndBothSeeItPulled) {
  auto child = Child({"vid_3c71&pid_d080#b"}, [](ParentLink &parent) {
    if (Detect().added != std::vector<u32>{2}) return 2;
    parent.Send('c');
    parent.Receive();
    transport().Pull("vid_3c71&pid_d080#b");
    return Detect().removed == std::vector<u32>{2} ? 0 : 3;
  });
  Start();
  transport().Plug("vid_3c71&pid_d080#a");
  transport().Plug("vid_3c71&pid_d080#b");
  ASSERT_EQ(Detect().added, (std::vector<u32>{1, 2}));
  child->Send('s');
  ASSERT_EQ(child->Receive(), 'c');
  transport().Pull("vid_3c71&pid_d080#b");
  EXPECT_EQ(Detect().removed, (std::vector<u32>{2}));
  child->Send('p');
  EXPECT_EQ(child->Wait(), 0);
}

TEST_F(DrvSharedTableTest, RecordInUseByAnotherProcessIsNotGivenToANewDevice) {
  auto child = Child({"vid_3c71&pid_d080#a"}, [](ParentLink &) {
    // This process cannot connect the device the parent uses, then disconnects a slot it never had.
    transport().connectResult = DRV_ERR_CLAIM;
    if (!Detect().added.empty()) return 2;
    // Disconnecting a slot that this process never connected must not end the parent's use of it.
    // If it did, record 1 would look free and the new device would get slot 1 instead of 2.
    DrvDisconnect(1);
    transport().connectResult = 0;
    transport().Pull("vid_3c71&pid_d080#a");
    transport().Plug("vid_3c71&pid_d080#new");
    return Detect().added == std::vector<u32>{2} ? 0 : 3;
  });
  Start();
  ASSERT_EQ(PlugAndDetect("vid_3c71&pid_d080#a"), 1u);
  child->Send('s');
  EXPECT_EQ(child->Wait(), 0);
  char path[64];
  u32 len = sizeof path;
  ASSERT_EQ(DrvGet(1, DRV_PARAM_PATH, path, &len), 0u);
  EXPECT_STREQ(path, "vid_3c71&pid_d080#a");
  u32 flags = 0;
  len = 4;
  ASSERT_EQ(DrvGet(1, DRV_PARAM_FLAGS, &flags, &len), 0u);
  // Both low flag bits are still set, so the child's failed connect and its disconnect left the
  // parent's record as it was.
  EXPECT_EQ(flags & 3u, 3u);
}

// With no other user left, the disconnect clears both low flag bits, and a different device can
// then take the same slot 1.
TEST_F(DrvSharedTableTest, RecordBecomesFreeWhenItsLastUserDisconnects) {
  Start();
  ASSERT_EQ(PlugAndDetect("vid_3c71&pid_d080#a"), 1u);
  EXPECT_EQ(DrvDisconnect(1), 0u);
  u32 flags = 0, len = 4;
  ASSERT_EQ(DrvGet(1, DRV_PARAM_FLAGS, &flags, &len), 0u);
  EXPECT_EQ(flags & 3u, 0u);
  transport().Pull("vid_3c71&pid_d080#a");
  EXPECT_EQ(PlugAndDetect("vid_3c71&pid_d080#b"), 1u);
}

TEST_F(DrvSharedTableTest, InvalidRecordsInTheTableAreNeitherMatchedNorTrusted) {
  Start();
  qe::drv::DeviceRecord *records = qe::drv::Records(g_blkDrvGlobal.table);
  ASSERT_NE(records, nullptr);
  // Another process wrote a record without a terminated path and a kind no transport has.
  records[0].kind = 9;
  // The flags claim a record in use, but the kind and the unterminated path make it invalid. It
  // must count as free, and a path comparison must stop at the end of the array. The new device
  // therefore gets slot 1 and its path replaces the run of 'A's.
  records[0].flags = 3;
  memset(records[0].path, 'A', sizeof records[0].path);
  EXPECT_EQ(PlugAndDetect("vid_3c71&pid_d080"), 1u);
  char path[64];
  u32 len = sizeof path;
  EXPECT_EQ(DrvGet(1, DRV_PARAM_PATH, path, &len), 0u);
  EXPECT_STREQ(path, "vid_3c71&pid_d080");
}

}  // namespace
}  // namespace talv::testing
