// The slot library end to end with the shipped Fat family: slot library, Fat function list, device layer,
// HID transport, virtual bus and the emulated Fat token (its own crypto in OpenSSL).
#include <cstring>
#include <fstream>
#include <map>

#include "sim/fatcard/usb/fat_usb_token.h"
#include "slot/platform/cust_fun_slot.h"
#include "slot/xslot/xslot.h"
#include "tests/common/runtime/ipc_fork.h"
#include "tests/slot/lib/slot_fat_fixture.h"
#include "tests/token/fat/emulated_card.h"
#include "token/fat/fat_platform_seam.h"

namespace talv::slot_testing {
namespace {

namespace fc = sim::fatcard;
using qe::testing::ForkedChild;
using qe::testing::ParentLink;


// Checks what a caller sees of an emulated Fat token: the slot list, pending events, the callback
// log, the transaction record, locking and the device information list. Each test starts the
// library, before or after plugging the token, and polls until slot 1 is listed before using it.
// Pending events cross process borders, so one test forks a child and keeps both sides in step
// with single-letter messages.
TEST_F(SlotFatStackTest, PluggedTokenIsListedWithItsArrivalAndPulledWithItsRemoval) {
  ASSERT_EQ(SlotLibInit(), 0u);
  EXPECT_EQ(List(), std::vector<u32>{});
  const uint64_t session = PlugFatToken();
  ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  EXPECT_EQ(RoutineLog::Get().Take(), (Calls{{1, 0x1}}));
  BlkSlotRecordTag *record = nullptr;
  ASSERT_EQ(SlotTransactionBegin(1, &record), 0u);
  EXPECT_EQ(record->tokenType, 1u);
  EXPECT_EQ(record->connect.cosVersion, 0x0205);
  EXPECT_EQ(fc::Bytes(record->connect.serial, record->connect.serial + record->connect.serialLen), serial_);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(record->connect.mediaId), record->connect.mediaIdLen),
            "TALV0000000000000001");
  SlotTransactionEnd(record);
  // Starts at 7 so that the 0 below proves the call wrote it.
  u32 events = 7;
  EXPECT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_EQ(events, 0u);

  ASSERT_TRUE(host_.Pull(session));
  EXPECT_EQ(WaitListed(0), std::vector<u32>{});
  EXPECT_EQ(RoutineLog::Get().Take(), (Calls{{1, 0x2}}));
  EXPECT_EQ(SlotLock(1), 0xE0603000u);
  EXPECT_EQ(SlotGetEvent(1, &events), 0xE0603000u);
  EXPECT_EQ(SlotLibFinal(), 0u);
}

TEST_F(SlotFatStackTest, TwoProcessesSeeOneSlotAndTheChangesTheOtherMade) {
  PlugFatToken();
  // The fork comes before the parent's own SlotLibInit, so each process starts the library for
  // itself on the token already plugged.
  ForkedChild child([](ParentLink &parent) {
    if (SlotLibInit() != 0 || WaitListed(1) != std::vector<u32>{1}) return 1;
    parent.Send('r');
    // The child waits here until the parent has raised 0x10; reading earlier could miss it.
    if (parent.Receive() != 'c') return 2;
    u32 events = 0;
    if (SlotGetEvent(1, &events) != 0) return 3;
    // Adding 10 keeps an unexpected event value apart from the step codes 1 to 5: events of 0x18
    // would return 34.
    if (events != 0x10) return 10 + static_cast<int>(events);
    BlkSlotRecordTag *record = nullptr;
    if (SlotTransactionBeginEx(1, 0, &record, 0) != 0) return 4;
    record->funList.SetEvent(1, 0x8);
    SlotTransactionEnd(record);
    parent.Send('s');
    return SlotLibFinal() == 0 ? 0 : 5;
  });
  ASSERT_EQ(SlotLibInit(), 0u);
  ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  ASSERT_EQ(child.Receive(), 'r');
  // Drops what the start has logged, so that the comparison below sees the two event changes
  // alone.
  RoutineLog::Get().Take();
  RaiseEvent(0x10);
  child.Send('c');
  ASSERT_EQ(child.Receive(), 's');
  u32 events = 0;
  EXPECT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_EQ(events, 0x18u);  // its own change and the child's
  // One entry per bit, with 0x8 ahead of 0x10 although the parent raised 0x10 first.
  EXPECT_EQ(RoutineLog::Get().Take(), (Calls{{1, 0x8}, {1, 0x10}}));
  // The read above took the pending bits, so a second one finds none.
  EXPECT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_EQ(events, 0u);
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(SlotFatStackTest, XSlotAnswersNotInitialisedBeforeInitAndWorksAfter) {
  PlugFatToken();
  u32 ids[32], count = 0;
  EXPECT_EQ(XSlotList(1, ids, &count), 0xE060001Du);
  // The pointer is null here, yet the answer is the one for the missing start.
  EXPECT_EQ(XSlotGetEvent(1, nullptr), 0xE060001Du);
  ASSERT_EQ(XSlotLibInit(), 0u);
  std::vector<u32> listed;
  // The token may be listed some time after the start, so the list is polled up to 2000 times with
  // a pause of 1 ms, ending as soon as a slot appears.
  for (int i = 0; i < 2000 && listed.empty(); ++i) {
    ASSERT_EQ(XSlotList(1, ids, &count), 0u);
    listed.assign(ids, ids + count);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(listed, std::vector<u32>{1});
  EXPECT_EQ(XSlotLockTimeout(1, 1000), 0u);
  EXPECT_EQ(XSlotUnlock(1), 0u);
  u32 events = 9;
  EXPECT_EQ(XSlotGetEvent(1, &events), 0u);
  EXPECT_EQ(events, 0u);
  EXPECT_EQ(XSlotLibFinal(), 0u);
  EXPECT_EQ(XSlotList(1, ids, &count), 0xE060001Du);
}

// The device information the Fat family shows with confirmations, read from the emulated token.
TEST_F(SlotFatStackTest, DeviceInformationListOfAConfirmation) {
  ASSERT_EQ(SlotLibInit(), 0u);
  PlugFatToken();
  ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  u8 out[512];
  u16 len = sizeof out;
  ASSERT_EQ(FatCustSetUiDevInfo(1, 0, 4, out, &len), 0u);
  std::map<u16, fc::Bytes> elements;
  std::vector<u16> order;
  // An element is a 2-byte tag, a 2-byte length and then its data, so the 4 data bytes of tag 3
  // take 8 in the list.
  for (u32 at = 0; at + 4 <= len;) {
    u16 tag, n;
    std::memcpy(&tag, out + at, 2);
    std::memcpy(&n, out + at + 2, 2);
    // The length comes from the list itself and must be checked before the copy below reads that
    // far.
    ASSERT_LE(at + 4 + n, len);
    elements[tag] = fc::Bytes(out + at + 4, out + at + 4 + n);
    order.push_back(tag);
    at += 4 + n;
  }
  // The order is kept in a vector of its own because the map sorts by tag and would hide that 8
  // comes before 7.
  EXPECT_EQ(order, (std::vector<u16>{1, 2, 3, 8, 7}));
  EXPECT_EQ(std::string(elements[1].begin(), elements[1].end()), "TALV0000000000000001");
  // Only the 10 characters of the label are compared; what follows them in the element is left
  // open.
  EXPECT_EQ(std::string(elements[2].begin(), elements[2].end()).substr(0, 10), "TALV Token");
  EXPECT_EQ(elements[3].size(), 4u);
  EXPECT_EQ(elements[7], (fc::Bytes{0, 0, 0, 0}));  // the ready token's user PIN was changed
  u16 none = sizeof out;
  EXPECT_EQ(FatCustSetUiDevInfo(1, 0, 3, out, &none), 0u);
  EXPECT_EQ(none, 0u);
  u16 small = 8;
  EXPECT_EQ(FatCustSetUiDevInfo(1, 0, 1, out, &small), 0xE0600002u);
  EXPECT_EQ(FatCustSetUiDevInfo(1, 0, 1, out, nullptr), 0xE0600007u);
  u16 size = 0;
  // A null buffer turns the call into a size query. The result equals the length filled in for 4
  // above, so 1 and 4 give lists of the same size.
  EXPECT_EQ(FatCustSetUiDevInfo(1, 0, 1, nullptr, &size), 0u);
  EXPECT_EQ(size, len);
}

}  // namespace
}  // namespace talv::slot_testing
