// The library's device layer (HID and CCID transports, framing, continuation, the wait command, secure
// messaging) talking to the Fat token emulator through the emulator host. The two sides share no code (the
// emulator's crypto is OpenSSL's), so a misreading of the token's protocol on either side shows up here.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/runtime/lib_init.h"
#include "sim/fatcard/token_factory.h"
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
        // The arrival comes on the backend's thread.
        u32 rc = 0;
        bool arrived = waitUntil([&] {
            u32 r[32], a[32], nr = 32, na = 32;
            rc = DrvDetectChange(r, &nr, a, &na);
            return rc != 0 || na == 1;
        });
        ASSERT_EQ(rc, 0u);
        ASSERT_TRUE(arrived) << "the token never arrived";
    }
    // Sends one command, wrapped in the given secure-messaging mode (0: plain).
    u32 Send(const Bytes& apdu, Bytes* answer = nullptr, u32 mode = 0) {
        Bytes resp(4112);
        u32 len = 0;
        u32 rc = DrvSendApduEx(1, mode, apdu.data(), u32(apdu.size()), resp.data(), u32(resp.size()), &len);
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

// The factory key file the emulator writes (what `fatcard-state --factory-keys` saves) is the one the library
// reads: every secure-messaging mode agrees a session with it, the legacy two-step RSA agreement (2), RSA (3, 5)
// and SM2 (4, 6), with and without time stamps.
class FatTokenSecureMessaging : public FatTokenOverTheBus, public ::testing::WithParamInterface<u32> {
protected:
    void SetUp() override {
        FatTokenOverTheBus::SetUp();
        keys_ = std::filesystem::path(folder_) / "factory_keys";
        std::ofstream(keys_) << sim::fatcard::factoryPublicKeys(card_->state());
        setenv("TALV_FACTORY_KEYS", keys_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TALV_FACTORY_KEYS");
        FatTokenOverTheBus::TearDown();
    }
    std::filesystem::path keys_;
};

TEST_P(FatTokenSecureMessaging, AgreesWithTheEmulatorsFactoryKeyFile) {
    Start("hid", 1);
    for (int i = 0; i < 2; ++i) {
        clock_.Advance(1);  // the timed modes stamp each command later than the last
        Bytes challenge;
        ASSERT_EQ(Send(Hex("0084000008"), &challenge, GetParam()), 0u) << i;
        EXPECT_EQ(challenge.size(), 8u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FatTokenSecureMessaging, ::testing::Values(2u, 3u, 4u, 5u, 6u));

}  // namespace
}  // namespace talv::testing
