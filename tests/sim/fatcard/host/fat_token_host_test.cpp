// The library's device layer (HID and CCID transports, framing, continuation, the wait command) talking to
// the Fat token emulator through the emulator host: both sides read the same Parts independently, so a
// misreading on either shows up here.
#include "common/runtime/lib_init.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "tests/sim/fatcard/test_host.h"
#include "tests/token/usb/virtual_bus_fixture.h"
#include "token/driver/drv_api.h"

namespace talv::testing {
namespace {

using sim::fatcard::ByteView;
using sim::fatcard::FatCard;

class FatTokenOverTheBus : public VirtualBusTest {
protected:
    void SetUp() override {
        VirtualBusTest::SetUp();
        QeCommonLibInit();
        card_->button().setMode(sim::fatcard::Button::Mode::Manual);
    }
    void TearDown() override {
        DrvFinal();
        QeCommonLibRelease();
        VirtualBusTest::TearDown();
    }
    // Plugs the token with the given interfaces and starts the device layer; slot 1 is the token.
    void Start(const std::string& interfaces, u32 transportFlags) {
        std::string error;
        auto device = sim::fatcard::makeFatTokenDevice(card_, interfaces, &error);
        ASSERT_TRUE(device) << error;
        device->descriptor.ports = {1, 4};
        host_.Plug(std::move(*device));
        BlkDriverConfigTag cfg = Config(transportFlags);
        ASSERT_EQ(DrvInit(&cfg), 0u);
        for (int i = 0; i < 2000; ++i) {
            u32 r[32], a[32], nr = 32, na = 32;
            ASSERT_EQ(DrvDetectChange(r, &nr, a, &na), 0u);
            if (na == 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "the token never arrived";
    }
    u32 Send(const Bytes& apdu, Bytes* answer = nullptr) {
        Bytes resp(4112);
        u32 len = 0;
        u32 rc = DrvSendApduEx(1, 0, apdu.data(), u32(apdu.size()), resp.data(), u32(resp.size()), &len);
        if (answer) answer->assign(resp.begin(), resp.begin() + len);
        return rc;
    }

    std::shared_ptr<FatCard> card_ = std::make_shared<FatCard>(sim::fatcard::testing::sharedReady());
};

TEST_F(FatTokenOverTheBus, HidReadsTheTableThroughContinuation) {
    Start("hid", 1);
    Bytes version;
    ASSERT_EQ(Send(Hex("80330000 04BD020201"), &version), 0u);
    EXPECT_EQ(version, Hex("BD020205"));
    ASSERT_EQ(Send(Hex("00A4000002 3C71")), 0u);
    Bytes table;
    ASSERT_EQ(Send(Hex("80B0000000 0514"), &table), 0u);  // 1300 bytes: 1024, then 276 after 00 A6
    const Bytes& file = card_->state().files[0x3C71];
    EXPECT_EQ(table, Bytes(file.begin(), file.begin() + 1300));
    EXPECT_EQ(Send(Hex("00A4000002 1234")), 0xE0616A82u);
}

TEST_F(FatTokenOverTheBus, HidWaitCommandWaitsForTheButton) {
    Start("hid", 1);
    EXPECT_EQ(Send(Hex("80330000 03E00100")), 0xE061908Eu);
    // The user has not pressed: the wait command gives up after its 1300 ms (of the fake clock).
    EXPECT_EQ(Send(Hex("FFFFFFFF 14050000")), 0xE06190F0u);
    card_->button().press();
    EXPECT_EQ(Send(Hex("FFFFFFFF 14050000")), 0u);
    EXPECT_EQ(card_->state().softwareSetting, 0);

    EXPECT_EQ(Send(Hex("80330000 03E00101")), 0xE061908Eu);
    card_->button().refuse();
    EXPECT_EQ(Send(Hex("FFFFFFFF 14050000")), 0xE0616FF8u);
    EXPECT_EQ(card_->state().softwareSetting, 0);
}

TEST_F(FatTokenOverTheBus, CcidPollsUntilTheButton) {
    Start("ccid", 2);
    Bytes challenge;
    ASSERT_EQ(Send(Hex("0084000008"), &challenge), 0u);
    EXPECT_EQ(challenge.size(), 8u);
    EXPECT_EQ(Send(Hex("80330000 03E00100")), 0xE061908Eu);
    EXPECT_EQ(Send(Hex("FFFFFFFF 14050000")), 0xE06190F0u);
    card_->button().press();
    EXPECT_EQ(Send(Hex("FFFFFFFF 14050000")), 0u);
}

}  // namespace
}  // namespace talv::testing
