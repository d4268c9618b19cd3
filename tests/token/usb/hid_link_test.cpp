// Link encryption of the variable-length HID framing against the emulator, whose RSA and 3DES are OpenSSL's.
#include "tests/token/usb/virtual_bus_fixture.h"
#include "token/usb/usb_result.h"

namespace talv::testing {
namespace {

using namespace talv::usbhost;

// Passes transfers through to a token and spoils one byte of the next link-encrypted frame on the way.
class Tamper : public VirtualInterface {
 public:
  explicit Tamper(std::shared_ptr<VirtualInterface> inner) : inner_(std::move(inner)) {}
  // A test arms a flag and the exchange disarms it, so one arming spoils one frame. The frame type
  // is compared first in both conditions, so a key exchange or plain frame does not use the flag
  // up.
  std::atomic<bool> spoilCommand{false}, spoilAnswer{false};

  // The incoming report is read-only, so the byte is changed in a copy; the token then sees a
  // session id it did not give out.
  TransferStatus SetFeatureReport(uint8_t id, std::span<const uint8_t> report) override {
    Bytes copy(report.begin(), report.end());
    if (copy.size() > 4 && copy[2] == 0x24 && spoilCommand.exchange(false)) copy[4] ^= 0xFF;  // session id
    return inner_->SetFeatureReport(id, copy);
  }
  TransferStatus GetFeatureReport(uint8_t id, uint16_t max, Bytes &report) override {
    TransferStatus s = inner_->GetFeatureReport(id, max, report);
    if (report.size() > 4 && report[2] == 0x24 && spoilAnswer.exchange(false)) report[4] ^= 0xFF;
    return s;
  }

 private:
  std::shared_ptr<VirtualInterface> inner_;
};

class HidLinkTest : public VirtualBusTest {
 protected:
  void SetUp() override {
    VirtualBusTest::SetUp();
    card_ = std::make_shared<ScriptedCard>();
    // VERIFY is busy for two rounds and then answers 63C2; the other commands in these tests are
    // echoed.
    card_->AddRule({Hex("0020"), Hex("63C2"), 2});
    card_->AddEcho();
    tamper_ = std::make_shared<Tamper>(MakeZOzuvHidInterface(card_));
    Plug({{HidInterfaceDescriptor(0), tamper_}});
    ASSERT_EQ(DrvHidInit(), 0u);
    handle_ = Connect(DrvHidList, DrvHidConnect, TOKEN_TYPE_FAT);
  }
  u32 Send(const Bytes &apdu, Bytes &resp) {
    resp.assign(4112, 0);
    u32 len = 0;
    // Mode 1 asks for link encryption; the plain framing tests pass 0.
    u32 rc = DrvHidSendApdu(handle_, 1, apdu.data(), u32(apdu.size()), resp.data(), &len);
    resp.resize(len);
    return rc;
  }
  // Byte 2 of each report sent: 0x20 is the key exchange, 0x24 an enciphered frame, 0x04 a plain
  // one. The sequence shows when a session was negotiated.
  std::vector<uint8_t> FrameTypes() {
    std::vector<uint8_t> types;
    for (const auto &r : host_.Log())
      if (r.kind == TransferKind::ControlOut) types.push_back(r.data[2]);
    return types;
  }

  std::shared_ptr<ScriptedCard> card_;
  std::shared_ptr<Tamper> tamper_;
  u64 handle_ = 0;
};

TEST_F(HidLinkTest, KeyExchangeThenEncipheredCommands) {
  // 3DES works on 8-byte blocks: 5 and 255 leave the last block partly filled, 8 and 1,000 end on
  // a block boundary.
  for (size_t size : {5, 8, 255, 1000}) {
    Bytes apdu = Pattern(size, 0x41), resp;
    ASSERT_EQ(Send(apdu, resp), 0u) << size;
    EXPECT_EQ(resp, apdu) << size;
    EXPECT_EQ(card_->Commands().back(), apdu) << "the token deciphered the command";
  }
  auto sent = host_.Log();
  ASSERT_FALSE(sent.empty());
  // A frame starts with class, padding length and type. The 136 bytes here are those 3, a payload
  // of 129 that begins with 00, and 4 of padding.
  EXPECT_EQ(Bytes(sent[0].data.begin(), sent[0].data.begin() + 4), Hex("11 04 20 00"));
  EXPECT_EQ(sent[0].data.size(), 136u);
  EXPECT_EQ(FrameTypes(), (std::vector<uint8_t>{0x20, 0x24, 0x24, 0x24, 0x24})) << "one key exchange";
}

TEST_F(HidLinkTest, BusyAnswerIsFetchedWithAnEncipheredGetResponse) {
  Bytes resp;
  EXPECT_EQ(Send(Hex("0020000100"), resp), 0xE06163C2u);
  EXPECT_EQ(FrameTypes(), (std::vector<uint8_t>{0x20, 0x24, 0x24}));
  // The third frame is the GET RESPONSE, which the card's list does not count as a command.
  EXPECT_EQ(card_->Commands().size(), 1u);
}

TEST_F(HidLinkTest, AnswerOfAnotherSessionIsRefused) {
  Bytes resp;
  // A good exchange first, so that the session exists and the spoiled frame belongs to an
  // established link.
  ASSERT_EQ(Send(Hex("00A4000000"), resp), 0u);
  tamper_->spoilAnswer = true;
  EXPECT_EQ(Send(Hex("00A4000000"), resp), DRV_ERR_MALFORMED);
}

TEST_F(HidLinkTest, UnknownSessionEndsTheLinkAndTheNextCommandNegotiatesAgain) {
  Bytes resp;
  ASSERT_EQ(Send(Hex("00A4000000"), resp), 0u);
  tamper_->spoilCommand = true;
  // The driver hands the token's status to the caller and does not repeat the command by itself.
  // It only drops the session, which is why the next call starts with 0x20 again.
  EXPECT_EQ(Send(Hex("00A4000000"), resp), 0xE0616FFBu) << "the token's 6FFB";
  ASSERT_EQ(Send(Hex("00A4000000"), resp), 0u);
  EXPECT_EQ(FrameTypes(), (std::vector<uint8_t>{0x20, 0x24, 0x24, 0x20, 0x24}));
}

}  // namespace
}  // namespace talv::testing

namespace talv::testing {
namespace {

// A fixture of its own, because HidLinkTest already plugs in a token that accepts the exchange.
class HidLinkRefusedTest : public VirtualBusTest {};

// A token that refuses the key exchange is spoken to in plain frames, and the exchange is not tried again.
TEST_F(HidLinkRefusedTest, RefusedKeyExchangeFallsBackToPlainFrames) {
  auto raw = std::make_shared<RawInterface>();
  Plug({{HidInterfaceDescriptor(0), raw}});
  ASSERT_EQ(DrvHidInit(), 0u);
  u64 handle = Connect(DrvHidList, DrvHidConnect, TOKEN_TYPE_FAT);
  // The refusal of the key exchange, then one plain 9000 for each of the two commands.
  raw->QueueIn(Hex("01 03 04 6F FB 00 00 00"));
  raw->QueueIn(Hex("01 03 04 90 00 00 00 00"));
  raw->QueueIn(Hex("01 03 04 90 00 00 00 00"));
  const u8 apdu[] = {0x00, 0xA4, 0x00, 0x00, 0x00};
  u8 resp[64];
  u32 len = 0;
  EXPECT_EQ(DrvHidSendApdu(handle, 1, apdu, sizeof apdu, resp, &len), 0u);
  EXPECT_EQ(DrvHidSendApdu(handle, 1, apdu, sizeof apdu, resp, &len), 0u);
  auto out = raw->Out();
  // Three reports for two commands: the refused exchange did not fail the first command, and the
  // second went straight out as a plain frame.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0][2], 0x20);
  EXPECT_EQ(out[1][2], 0x04);
  EXPECT_EQ(out[2][2], 0x04);
}

}  // namespace
}  // namespace talv::testing
