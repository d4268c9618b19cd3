// The device layer end to end over the virtual bus: HID transport, ZOzuv framing and a scripted card.
#include <chrono>
#include <thread>

#include "common/runtime/lib_init.h"
#include "tests/common/runtime/ipc_fork.h"
#include "tests/token/driver/scripted_transport.h"
#include "tests/token/usb/virtual_bus_fixture.h"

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
  uint64_t PlugFatToken() {
    card_ = std::make_shared<ScriptedCard>();
    return Plug({{HidInterfaceDescriptor(0), MakeZOzuvHidInterface(card_)}});
  }
  // Hot-plug events come on the backend's thread: polls (bounded) until the layer reports a change.
  // Hot-plug events arrive on the backend's thread.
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
  ASSERT_EQ(DrvInit(&config_), 0u);
  std::vector<u32> removed, added;
  ASSERT_TRUE(WaitForChange(removed, added));
  ASSERT_EQ(added, (std::vector<u32>{1}));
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

TEST_F(DrvVirtualBusTest, TwoProcessesShareTheSlotAndBothSeeTheTokenPulled) {
  uint64_t session = PlugFatToken();
  BlkDriverConfigTag cfg = config_;
  ForkedChild child([cfg](ParentLink &parent) {
    if (DrvInit(&cfg) != 0) return 1;
    std::vector<u32> removed, added;
    if (!WaitForChange(removed, added) || added != std::vector<u32>{1}) return 2;
    parent.Send('c');
    parent.Receive();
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

}  // namespace
}  // namespace talv::testing
