// The device layer end to end over the virtual bus: HID transport, ZOzuv framing and a scripted card.
#include <chrono>
#include <thread>

#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"
#include "tests/common/runtime/ipc_fork.h"
#include "tests/token/driver/scripted_transport.h"
#include "tests/token/usb/virtual_bus_fixture.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_result.h"

namespace talv::testing {
namespace {

using namespace talv::usbhost;
using qe::testing::ForkedChild;
using qe::testing::ParentLink;

class DrvVirtualBusTest : public VirtualBusTest {
 protected:
  void SetUp() override {
    VirtualBusTest::SetUp();
    QeCommonLibInit();
    config_ = HidConfig(UniqueConfigId(), {0x3C71D080});
    config_.transportFlags = 3;  // HID and CCID, as shipped
  }
  void TearDown() override {
    DrvFinal();
    QeCommonLibRelease();
    VirtualBusTest::TearDown();
  }
  uint64_t PlugFatToken(Bytes resetAnswer = {0x3B, 0x02, 0x14, 0x50}) {
    card_ = std::make_shared<ScriptedCard>(std::move(resetAnswer));
    return Plug({{HidInterfaceDescriptor(0), MakeZOzuvHidInterface(card_)}});
  }
  // Hot-plug events come on the backend's thread: polls (bounded) until the layer reports a change.
  static bool WaitForChange(std::vector<u32> &removed, std::vector<u32> &added) {
    bool failed = false;
    bool changed = waitUntil([&] {
      u32 r[32], a[32], nr = 32, na = 32;
      if (DrvDetectChange(r, &nr, a, &na) != 0) return failed = true;
      removed.assign(r, r + nr);
      added.assign(a, a + na);
      return nr + na > 0;
    });
    return changed && !failed;
  }
  // The same in a second process: 0 when slot 1 came, 1 or 2 when not.
  static int ChildStartsWithSlotOne(const BlkDriverConfigTag &cfg) {
    if (DrvInit(&cfg) != 0) return 1;
    std::vector<u32> removed, added;
    return WaitForChange(removed, added) && added == std::vector<u32>{1} ? 0 : 2;
  }
  // Starts the device layer and waits until it lists the plugged token as slot 1.
  void StartWithSlotOne() {
    ASSERT_EQ(DrvInit(&config_), 0u);
    std::vector<u32> removed, added;
    ASSERT_TRUE(WaitForChange(removed, added));
    ASSERT_EQ(added, (std::vector<u32>{1}));
  }
  BlkDriverConfigTag config_{};
  std::shared_ptr<ScriptedCard> card_;
};

TEST_F(DrvVirtualBusTest, ConfiguredFatTokenIsSlotOneOfTypeOneAndAnswersLongAnswers) {
  PlugFatToken();
  ASSERT_TRUE(card_->LoadScript(
      "80B0 => 0102 6AA6 times=1\n"
      "00A6000008 => 0304 9000\n"
      "80CA => 1122 6110\n"
      "00C0000010 => 000102030405060708090A0B0C0D0E0F 9000\n"));
  ASSERT_NO_FATAL_FAILURE(StartWithSlotOne());
  u32 type = 0, len = 4;
  ASSERT_EQ(DrvGet(1, DRV_PARAM_TOKEN_TYPE, &type, &len), 0u);
  EXPECT_EQ(type, TOKEN_TYPE_FAT);

  u8 resp[64];
  const u8 read[] = {0x80, 0xB0, 0x00, 0x00, 0x00};
  ASSERT_EQ(DrvSendApduEx(1, 0, read, sizeof read, resp, sizeof resp, &len), 0u);
  EXPECT_EQ(Bytes(resp, resp + len), Hex("01020304"));
  const u8 get[] = {0x80, 0xCA, 0x00, 0x00, 0x00};
  ASSERT_EQ(DrvSendApduEx(1, 0, get, sizeof get, resp, sizeof resp, &len), 0u);
  EXPECT_EQ(Bytes(resp, resp + len), Hex("1122000102030405060708090A0B0C0D0E0F"));
}

// A token may answer a reset with more than the card family's 2,048 bytes (a HID frame carries 3,341): the
// answer reaches no buffer beyond the room its caller declares.
TEST_F(DrvVirtualBusTest, LongResetAnswerIsRefusedWithoutOverrunningTheCallersBuffer) {
  const Bytes answer = Pattern(3000);
  PlugFatToken(answer);
  ASSERT_NO_FATAL_FAILURE(StartWithSlotOne());

  u8 atr[64];
  u32 len = sizeof atr;
  EXPECT_EQ(CosReset(1, atr, &len), COS_ERR_ANSWER);

  Bytes room(answer.size() + 16, 0xEE);
  len = 100;
  EXPECT_EQ(DrvReset(1, room.data(), &len), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, answer.size());
  EXPECT_EQ(room, Bytes(room.size(), 0xEE));
  len = u32(answer.size());
  ASSERT_EQ(DrvReset(1, room.data(), &len), 0u);
  EXPECT_EQ(Bytes(room.begin(), room.begin() + len), answer);
  EXPECT_EQ(DrvReset(1, room.data(), nullptr), DRV_ERR_PARAM);
}

TEST_F(DrvVirtualBusTest, ResetAnswerOfTheCardFamilyIsHandedOut) {
  PlugFatToken();
  ASSERT_NO_FATAL_FAILURE(StartWithSlotOne());
  u8 atr[4];
  u32 len = sizeof atr;
  ASSERT_EQ(CosReset(1, atr, &len), 0u);
  EXPECT_EQ(Bytes(atr, atr + len), Hex("3B021450"));
  len = 3;
  EXPECT_EQ(CosReset(1, atr, &len), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);
}

TEST_F(DrvVirtualBusTest, TwoProcessesShareTheSlotAndBothSeeTheTokenPulled) {
  uint64_t session = PlugFatToken();
  BlkDriverConfigTag cfg = config_;
  ForkedChild child([cfg](ParentLink &parent) {
    if (int rc = ChildStartsWithSlotOne(cfg); rc != 0) return rc;
    parent.Send('c');
    parent.Receive();
    std::vector<u32> removed, added;
    if (!WaitForChange(removed, added) || removed != std::vector<u32>{1}) return 3;
    DrvFinal();
    return 0;
  });
  ASSERT_EQ(DrvInit(&config_), 0u);
  std::vector<u32> removed, added;
  ASSERT_TRUE(WaitForChange(removed, added));
  EXPECT_EQ(added, (std::vector<u32>{1}));
  ASSERT_EQ(child.Receive(), 'c');
  ASSERT_TRUE(host_.Pull(session));
  child.Send('p');
  ASSERT_TRUE(WaitForChange(removed, added));
  EXPECT_EQ(removed, (std::vector<u32>{1}));
  EXPECT_EQ(child.Wait(), 0);
}

// A process killed without DrvFinal leaves no user of the slot behind: the last living process to leave the
// slot frees its record.
TEST_F(DrvVirtualBusTest, KilledProcessLeavesNoUserOfTheSlot) {
  PlugFatToken();
  BlkDriverConfigTag cfg = config_;
  ForkedChild child([cfg](ParentLink &parent) {
    if (int rc = ChildStartsWithSlotOne(cfg); rc != 0) return rc;
    parent.Send('c');
    parent.Receive();  // killed while waiting here
    return 0;
  });
  ASSERT_EQ(child.Receive(), 'c');
  ASSERT_NO_FATAL_FAILURE(StartWithSlotOne());
  u32 flags = 0, len = 4;
  ASSERT_EQ(DrvGet(1, DRV_PARAM_FLAGS, &flags, &len), 0u);
  EXPECT_EQ(flags & 3u, 3u) << "present and connected";

  child.Kill();
  EXPECT_EQ(DrvDisconnect(1), 0u);
  len = 4;
  ASSERT_EQ(DrvGet(1, DRV_PARAM_FLAGS, &flags, &len), 0u);
  EXPECT_EQ(flags & 3u, 0u) << "the record is free: its other user is gone";
}

}  // namespace
}  // namespace talv::testing
