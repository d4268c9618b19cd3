// The direct USB transport through the virtual bus against the token emulator.
#include "vemora/transport/usb/usb_direct.h"

#include <gtest/gtest.h>

#include "tests/vemora/transport/direct_fixture.h"
#include "vemora/transport/usb/usb_direct_exports.h"

namespace vemora::testing {
namespace {

using talv::usbhost::Fault;
using talv::usbhost::TransferKind;

class UsbDirectTest : public DirectTransportTest {
 protected:
  // The instance is shared by the whole process, so a connection would outlive its test if the
  // fixture's TearDown did not list the names again, which closes it.
  VMUsbDirect &usb() { return VMUsbDirect::sharedInstance(); }
  // Lists the tokens and connects to the first.
  unsigned long connectFirst() {
    // Listing comes first because it supplies the name to connect to. It also closes an existing
    // connection, so an earlier handle is dead after this call.
    std::vector<std::string> names;
    EXPECT_EQ(DirectStatus::Ok, usb().listNames(names));
    unsigned long handle = 0;
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a handle. With no token listed the result stays 0.
    EXPECT_FALSE(names.empty());
    if (!names.empty()) {
      EXPECT_EQ(DirectStatus::Ok, usb().connect(names[0], handle));
    }
    return handle;
  }
};

TEST_F(UsbDirectTest, ListsUpToFourTokensInTableOrder) {
  char names[kDirectNamesRoom];
  int length = -1, count = -1;
  ASSERT_EQ(0x9000, VM_Prtcl_EumDevice_WithoutService(names, &length, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(0, length);
  // A device of another maker is not listed.
  talv::usbhost::VirtualDevice other = talv::sim::vemora::makeVemoraUsbDevice(
      std::make_shared<VemoraBulkInterface>(std::make_shared<ScriptedToken>()));
  // The device differs from a token in its vendor id alone, so that id must be what keeps it off
  // the list. It is plugged first, yet the first token is still numbered 01.
  other.descriptor.vendorId = 0x3C71;
  host_.Plug(std::move(other));
  for (int i = 0; i < 5; ++i) plugUsb(std::make_shared<ScriptedToken>());
  ASSERT_EQ(0x9000, VM_Prtcl_EumDevice_WithoutService(names, &length, &count));
  EXPECT_EQ(4, count) << "a fifth token is not listed";
  // The names are packed one after another, each with its terminating zero: 18 + 1 = 19 bytes, so
  // four take 76 and the fourth starts at 3 * 19 = 57.
  EXPECT_EQ(76, length);
  EXPECT_STREQ("VEMO UKEYLX-470 01", names);
  EXPECT_STREQ("VEMO UKEYLX-470 04", names + 57);
}

TEST_F(UsbDirectTest, TokenInformationRoundTripsThroughTheEmulatedToken) {
  plugUsb(plainToken(kCorporateSerial));
  unsigned long handle = connectFirst();
  EXPECT_EQ(1u, handle);
  std::vector<u8> data;
  u16 sw = 0;
  ASSERT_EQ(DirectStatus::Ok, usb().sendCommand(handle, kTokenInfo, data, sw));
  EXPECT_EQ(0x9000, sw);
  // sendCommand splits the status word off into sw, so the data need only reach the end of the
  // serial number, 9 + 16 = 25. The handle is dead once disconnected.
  ASSERT_GE(data.size(), 25u);
  EXPECT_EQ(Bytes({0x03, 0x92, 0x01}), Bytes(data.begin(), data.begin() + 3));
  EXPECT_EQ(kCorporateSerial, std::string(data.begin() + 9, data.begin() + 25));
  EXPECT_EQ(DirectStatus::Ok, usb().disconnect(handle));
  EXPECT_EQ(DirectStatus::NotConnected, usb().sendCommand(handle, kTokenInfo, data, sw));
}

TEST_F(UsbDirectTest, PollsWhileTheTokenHasNothingYet) {
  auto token = plugUsb(plainToken(kPersonalSerial));
  token->setNothingYetPolls(3);
  unsigned long handle = connectFirst();
  // Listing and connecting make transfers of their own; clearing the log here leaves only those of
  // the exchange to be counted.
  host_.ClearLog();
  std::vector<u8> answer;
  ASSERT_EQ(DirectStatus::Ok, usb().exchange(handle, kTokenInfo, answer));
  EXPECT_EQ(4, token->fetches()) << "three status wrappers, then the answer";
  EXPECT_EQ(3, clock_->sleeps()) << "a pause before each repeated fetch";
  // Wrapper and command out, the acknowledgement in, then (fetch out, reply in) four times, and the closing
  // status wrapper.
  EXPECT_EQ(2u + 4u, host_.CountTransfers(TransferKind::BulkOut));
  EXPECT_EQ(1u + 4u + 1u, host_.CountTransfers(TransferKind::BulkIn));
  EXPECT_EQ(Bytes({0x90, 0x00}), Bytes(answer.end() - 2, answer.end()));
}

TEST_F(UsbDirectTest, A61AnswerIsFetchedWithGetResponse) {
  auto token = std::make_shared<ScriptedToken>();
  // The status 61 04 announces four more bytes. sendCommand then asks for them with 00 C0 00 00 04
  // by itself, and the caller sees only the final data and 9000, though the token received two
  // commands.
  token->answer(kTokenInfo, {0x61, 0x04});
  token->answer({0x00, 0xC0, 0x00, 0x00, 0x04}, {1, 2, 3, 4, 0x90, 0x00});
  plugUsb(token);
  unsigned long handle = connectFirst();
  std::vector<u8> data;
  u16 sw = 0;
  ASSERT_EQ(DirectStatus::Ok, usb().sendCommand(handle, kTokenInfo, data, sw));
  EXPECT_EQ(0x9000, sw);
  EXPECT_EQ(Bytes({1, 2, 3, 4}), data);
  ASSERT_EQ(2u, token->received().size());
  // A status word other than 9000 and 61xx is passed through.
  token->setFallback({0x6D, 0x00});
  // A refusal by the token is still a completed exchange, so the status is Ok and the reason is in
  // sw. The four bytes of the previous answer must be gone from data.
  EXPECT_EQ(DirectStatus::Ok, usb().sendCommand(handle, Bytes{0x80, 0x99, 0, 0, 0}, data, sw));
  EXPECT_EQ(0x6D00, sw);
  EXPECT_TRUE(data.empty());
}

// Answers no well-behaved token gives, and a token that goes away: each ends the exchange with its reason.
TEST_F(UsbDirectTest, BadAnswersAndLostTokensGiveTheirReasons) {
  auto token = std::make_shared<ScriptedToken>();
  // One byte is too little for a status word, which takes two.
  token->answer(kTokenInfo, {0x90});
  auto interface = plugUsb(token);
  unsigned long handle = connectFirst();
  std::vector<u8> data;
  u16 sw = 0;
  EXPECT_EQ(DirectStatus::ShortAnswer, usb().sendCommand(handle, kTokenInfo, data, sw));
  EXPECT_EQ(DirectStatus::CommandTooLong, usb().sendCommand(handle, Bytes(256, 0), data, sw));
  interface->setGarbledAcknowledgement(true);
  EXPECT_EQ(DirectStatus::Garbled, usb().sendCommand(handle, kTokenInfo, data, sw));
  interface->setGarbledAcknowledgement(false);

  // skip is the number of transfers of that kind let through before the fault strikes. For
  // BulkOut, 1 passes the wrapper and hits the command. For BulkIn, 1 passes the acknowledgement
  // and hits the reply, while 2 hits the closing status wrapper. In that last case Unplugged is
  // expected even though the one-byte reply has already arrived.
  struct Case {
    Fault::Effect effect;
    TransferKind kind;
    int skip;
    DirectStatus expected;
  } cases[] = {
      {Fault::Effect::Io, TransferKind::BulkOut, 1, DirectStatus::TransferFailed},
      {Fault::Effect::Timeout, TransferKind::BulkIn, 1, DirectStatus::TimedOut},
      {Fault::Effect::NoDevice, TransferKind::BulkIn, 2, DirectStatus::Unplugged},
  };
  for (const Case &c : cases) {
    // Faults are cleared before each case so that one left from the case before cannot decide the
    // result.
    host_.ClearFaults();
    Fault fault;
    fault.effect = c.effect;
    fault.kind = c.kind;
    fault.skip = c.skip;
    host_.InjectFault(fault);
    EXPECT_EQ(c.expected, usb().sendCommand(handle, kTokenInfo, data, sw)) << directStatusName(c.expected);
  }
  host_.ClearFaults();
  // Pulled in the middle of the exchange.
  Fault pull;
  pull.effect = Fault::Effect::PullDuring;
  pull.kind = TransferKind::BulkIn;
  host_.InjectFault(pull);
  // The same handle serves all these failures: a lost device is reported as Unplugged, not as
  // NotConnected, until the connection is closed.
  EXPECT_EQ(DirectStatus::Unplugged, usb().sendCommand(handle, kTokenInfo, data, sw));
  unsigned char answer[kDirectAnswerRoom];
  unsigned int answerLength = 0;
  unsigned char command[5] = {0x80, 0x30, 0x00, 0x00, 0x00};
  // The exported function has no room for reasons, so a failure comes back as plain -1.
  EXPECT_EQ(-1, VM_Prtcl_SendCmd_WithoutService(handle, command, 5, answer, &answerLength));
}

TEST_F(UsbDirectTest, ATokenThatNeverAnswersIsGivenUpAtTheExchangeLimit) {
  auto token = plugUsb(plainToken(kCorporateSerial));
  // With -1 the token answers "nothing yet" without end, so only the limit can stop the polling.
  // The fake clock lets the 2000 ms pass without real waiting.
  token->setNothingYetPolls(-1);
  unsigned long handle = connectFirst();
  std::vector<u8> answer;
  EXPECT_EQ(DirectStatus::TimedOut, usb().exchange(handle, kTokenInfo, answer));
  // A limit of 2000 ms with pauses of 10 ms: a fetch before each of the 200 pauses; after the last the
  // limit is reached and nothing more goes out.
  EXPECT_EQ(200, clock_->sleeps());
  EXPECT_EQ(200, token->fetches());
}

TEST_F(UsbDirectTest, ConnectionsAndTheirEnds) {
  plugUsb(plainToken(kCorporateSerial));
  unsigned long handle = 0;
  std::vector<std::string> names;
  ASSERT_EQ(DirectStatus::Ok, usb().listNames(names));
  // The name has the right form, but only token 01 is plugged in.
  EXPECT_EQ(DirectStatus::NoDevice, usb().connect("VEMO UKEYLX-470 02", handle));
  EXPECT_EQ(DirectStatus::Ok, usb().connect("VEMO UKEYLX-470 01 and more", handle)) << "the entry name is a prefix";
  // Enumerating again closes the connection.
  ASSERT_EQ(DirectStatus::Ok, usb().listNames(names));
  std::vector<u8> answer;
  EXPECT_EQ(DirectStatus::NotConnected, usb().exchange(handle, kTokenInfo, answer));
  EXPECT_EQ(DirectStatus::NotConnected, usb().disconnect(handle));
  // The export reports success for a handle that was never given out, whereas disconnect on the
  // object has just returned NotConnected.
  EXPECT_EQ(0x9000, VM_Prtcl_DisConnect_WithoutService(7)) << "nothing is left to close";
  // The interface held by another program: the connection fails.
  Fault refuse;
  // The fault strikes the claim of the interface, so the device is found and listed but cannot be
  // taken.
  refuse.effect = Fault::Effect::Stall;
  refuse.kind = TransferKind::Claim;
  host_.InjectFault(refuse);
  EXPECT_EQ(DirectStatus::ConnectFailed, usb().connect(names[0], handle));
  EXPECT_EQ(-1, VM_Prtcl_Connect_WithoutService(nullptr, &handle));
}

}  // namespace
}  // namespace vemora::testing
