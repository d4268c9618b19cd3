/*
 * Drives a MonitorClient against a FakeMonitor that serves a temporary folder, and checks the
 * results, the bytes the monitor received and the refusals. The fixture starts the monitor before
 * it builds two clients on the same folder, which differ only in their receive timeout. A call
 * first fetches a session key and then sends its own masked request, so the monitor's log shows
 * both how far a call got and what it carried. Success is 0x9000, a local or transport failure is
 * -1, and a status from the monitor can come back unchanged. The last two tests need no monitor:
 * one points a client at an empty folder, the other checks number parsing, key derivation and
 * masking directly.
 */
#include "vemora/monitor/monitor_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "sim/vemora/fake_monitor.h"

namespace vemora::monitor {
namespace {

using namespace std::chrono_literals;
using talv::sim::vemora::FakeMonitor;
using talv::sim::vemora::MonitorFault;
using talv::sim::vemora::ScriptedToken;

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

class MonitorClientTest : public ::testing::Test {
 protected:
  // Only VEMO-A gets a scripted answer, eight data bytes followed by 90 00; VEMO-B is there to be
  // listed and connected to. The template must be a writable array because mkdtemp replaces the X
  // characters in place.
  void SetUp() override {
    char tmpl[] = "/tmp/vemora-monitor-XXXXXX";
    folder_ = mkdtemp(tmpl);
    monitor_ = std::make_unique<FakeMonitor>(folder_);
    token_ = std::make_shared<ScriptedToken>();
    token_->answer({0x00, 0x84, 0x00, 0x00, 0x08}, {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00});
    monitor_->addToken("VEMO-A", token_);
    monitor_->addToken("VEMO-B", std::make_shared<ScriptedToken>());
    ASSERT_TRUE(monitor_->start());
    talv::msgport::PortSettings settings;
    settings.folder = folder_;
    // Bounds, not waits. The socket's wait counts kernel time: the quick client's three seconds are room for
    // the undelayed session-key answer on a heavily loaded sanitizer run (one second was not, once), and the
    // delay fault (eight seconds) outlasts them by far.
    settings.sendTimeout = 5000ms;
    settings.receiveTimeout = 5000ms;
    client_ = std::make_unique<MonitorClient>(settings);
    // Changed only after client_ was built with five seconds, so the order of these lines decides
    // which client is the quick one.
    settings.receiveTimeout = 3000ms;
    quickClient_ = std::make_unique<MonitorClient>(settings);
  }
  void TearDown() override {
    // The monitor goes first because it works inside the folder that is deleted next.
    monitor_.reset();
    std::filesystem::remove_all(folder_);
  }
  unsigned long connectA() {
    unsigned long handle = 0;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(0x9000, client_->connect("VEMO-A", &handle));
    return handle;
  }
  std::string folder_;
  std::unique_ptr<FakeMonitor> monitor_;
  std::shared_ptr<ScriptedToken> token_;
  std::unique_ptr<MonitorClient> client_, quickClient_;
};

TEST_F(MonitorClientTest, EveryMessageOnTheHappyPath) {
  u8 key[16];
  EXPECT_TRUE(client_->getSessionKey(key));
  for (u8 b : key) EXPECT_NE(0, b) << "zero key bytes become 01";

  char names[512];
  unsigned namesLength = 0, count = 0;
  ASSERT_EQ(0x9000, client_->enumDevices(names, &namesLength, &count));
  EXPECT_EQ(2u, count);
  // The list is each name followed by a NUL, 2 * (6 + 1) = 14 bytes. The explicit length keeps the
  // embedded NULs, which would otherwise end the string after the first name.
  EXPECT_EQ(std::string("VEMO-A\0VEMO-B\0", 14), std::string(names, namesLength));

  unsigned long handle = connectA();
  EXPECT_EQ(12u, handle);
  u8 apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08}, response[1024];
  unsigned responseLength = 0;
  ASSERT_EQ(0x9000, client_->sendCommand(static_cast<int>(handle), apdu, 5, response, &responseLength));
  // Eight data bytes plus the two status bytes: the status word stays in the response, so its
  // first byte is at index 8.
  EXPECT_EQ(10u, responseLength);
  EXPECT_EQ(0x90, response[8]);

  char data[16];
  unsigned dataLength = 0;
  monitor_->setChannelData(Bytes(16, 0xAB));
  ASSERT_EQ(0x9000, client_->getData(data, &dataLength));
  EXPECT_EQ(16u, dataLength);
  EXPECT_EQ(std::string(16, '\xAB'), std::string(data, 16));
  EXPECT_EQ(0x9000, client_->disconnect(handle));
  EXPECT_EQ(0u, monitor_->openHandles());

  // What the monitor saw, unmasked: the fixed-width numbers of the requests.
  std::vector<std::string> seen;
  // Session-key, enumeration and channel-data requests are filtered out, which leaves connect,
  // send and disconnect in the order they were made.
  for (auto &entry : monitor_->log())
    if (entry.messageId == VM_MSG_SEND_CMD || entry.messageId == VM_MSG_DISCONNECT || entry.messageId == VM_MSG_CONNECT)
      seen.push_back(text(entry.payload));
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ("VEMO-A", seen[0]);
  // The handle takes eight decimal digits and the command length four, so handle 12 and length 5
  // give "00000012" and "0005", followed by the raw command. The length 5 is passed explicitly
  // because the command starts with a zero byte.
  EXPECT_EQ(std::string("000000120005") + std::string(reinterpret_cast<char *>(apdu), 5), seen[1]);
  EXPECT_EQ("00000012", seen[2]);
}

TEST_F(MonitorClientTest, PayloadsAreMaskedOnTheWire) {
  // The log holds what the monitor unmasked with the connection's key; had the client sent the name in
  // the clear, unmasking would have scrambled it.
  connectA();
  auto log = monitor_->log();
  // Fatal, since the lines below index the first two entries: the key request that precedes the
  // connect, then the connect itself.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(VM_MSG_GET_SESSION_KEY, log[0].messageId);
  EXPECT_EQ(16u, log[0].payload.size());
  EXPECT_EQ("VEMO-A", text(log[1].payload));
}

TEST_F(MonitorClientTest, FaultsOfTheMonitor) {
  // The result columns end with disconnect and then data, while the loop calls getData before
  // disconnect. A refusal by the monitor (0x6A82) passes through four of the calls, but disconnect
  // turns it into -1. The last five rows disturb a single operation each, and the others must
  // still succeed.
  struct Case { MonitorFault fault; u32 message; int enumResult, connectResult, sendResult, disconnectResult, dataResult; } cases[] = {
      {MonitorFault::WrongSessionStatus, 0, -1, -1, -1, -1, -1},
      {MonitorFault::ShortSessionReply, 0, -1, -1, -1, -1, -1},
      {MonitorFault::WrongStatus, 0, 0x6A82, 0x6A82, 0x6A82, -1, 0x6A82},
      {MonitorFault::ShortReply, 0, -1, -1, -1, -1, -1},
      {MonitorFault::CloseWithoutReply, 0, -1, -1, -1, -1, -1},
      {MonitorFault::BadMasking, 0, -1, -1, -1, -1, -1},
      {MonitorFault::Delay, 0, -1, -1, -1, -1, -1},
      {MonitorFault::TooManyDevices, 0, -1, 0x9000, 0x9000, 0x9000, 0x9000},
      {MonitorFault::OversizedNames, 0, -1, 0x9000, 0x9000, 0x9000, 0x9000},
      {MonitorFault::OversizedResponse, 0, 0x9000, 0x9000, -1, 0x9000, 0x9000},
      {MonitorFault::ShortTransmitReply, 0, 0x9000, 0x9000, -1, 0x9000, 0x9000},
      {MonitorFault::DisconnectNineThousand, 0, 0x9000, 0x9000, 0x9000, -1, 0x9000},
  };
  monitor_->setDelay(8000ms);
  for (auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // Five calls run into the delay in that case, so waiting three seconds for each instead of
    // five shortens the test.
    MonitorClient *client = c.fault == MonitorFault::Delay ? quickClient_.get() : client_.get();
    // A handle opened before the fault, for the send and disconnect cases.
    monitor_->setFault(MonitorFault::None);
    // Always opened through client_, even when the quick client uses it afterwards: the handle
    // belongs to the monitor, not to the client object that asked for it.
    unsigned long handle = connectA();
    monitor_->setFault(c.fault, c.message);
    // Larger than the 512-byte limit for names, as response below is larger than its 1024, which
    // leaves some room should an oversized reply get past the client's check.
    char names[600];
    unsigned namesLength = 0, count = 0;
    EXPECT_EQ(c.enumResult, client->enumDevices(names, &namesLength, &count));
    unsigned long other = 0;
    EXPECT_EQ(c.connectResult, client->connect("VEMO-B", &other));
    u8 apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08}, response[1100];
    unsigned responseLength = 0;
    EXPECT_EQ(c.sendResult, client->sendCommand(static_cast<int>(handle), apdu, 5, response, &responseLength));
    char data[16];
    unsigned dataLength = 0;
    EXPECT_EQ(c.dataResult, client->getData(data, &dataLength));
    // Last of the calls on the handle, because the send above needs it still open.
    EXPECT_EQ(c.disconnectResult, client->disconnect(handle));
    u8 key[16];
    // Only these two faults spoil the key exchange itself. The others strike a later message, so
    // asking for a key alone still succeeds.
    bool sessionFault = c.fault == MonitorFault::WrongSessionStatus || c.fault == MonitorFault::ShortSessionReply;
    EXPECT_EQ(!sessionFault, client->getSessionKey(key));
  }
}

TEST_F(MonitorClientTest, SessionKeyFaultsSendNothingElse) {
  monitor_->setFault(MonitorFault::WrongSessionStatus);
  unsigned long handle = 0;
  EXPECT_EQ(-1, client_->connect("VEMO-A", &handle));
  for (auto &entry : monitor_->log()) EXPECT_EQ(VM_MSG_GET_SESSION_KEY, entry.messageId);
}

TEST_F(MonitorClientTest, ArgumentsRefusedBeforeSending) {
  unsigned long handle = 0;
  u8 apdu[1025] = {}, response[1024];
  unsigned responseLength = 0;
  EXPECT_EQ(-1, client_->connect("", &handle)) << "an empty name is an empty masked payload";
  EXPECT_EQ(-1, client_->connect(std::string(1025, 'n').c_str(), &handle));
  EXPECT_EQ(-1, client_->connect(nullptr, &handle));
  // The smallest handle that no longer fits the eight-digit field: 99999999 is the largest that
  // does.
  EXPECT_EQ(-1, client_->disconnect(100000000ul));
  EXPECT_EQ(-1, client_->disconnect(~0ul)) << "the all-ones handle of a reset session";
  EXPECT_EQ(-1, client_->sendCommand(-1, apdu, 5, response, &responseLength));
  EXPECT_EQ(-1, client_->sendCommand(100000000, apdu, 5, response, &responseLength));
  EXPECT_EQ(-1, client_->sendCommand(12, apdu, 1025, response, &responseLength));
  EXPECT_EQ(-1, client_->sendCommand(12, apdu, 5, nullptr, &responseLength));
  // Not even a session-key request was sent, so the arguments are checked before any traffic. The
  // unknown token below has to come after this check, because that request does reach the monitor.
  EXPECT_TRUE(monitor_->log().empty());
  EXPECT_EQ(0x6A82, client_->connect("NO-SUCH-TOKEN", &handle)) << "the monitor's status comes back as it is";
}

TEST_F(MonitorClientTest, LimitsAreInclusive) {
  // Four devices with names filling exactly 512 bytes, and a response of exactly 1024 bytes.
  monitor_->addToken(std::string(200, 'c'), std::make_shared<ScriptedToken>());
  // The two fixture names take 14 bytes and the 200-character name 201 with its NUL. That leaves
  // 297, so this name has 296 characters plus its NUL: 14 + 201 + 297 = 512.
  monitor_->addToken(std::string(512 - 14 - 201 - 1, 'd'), std::make_shared<ScriptedToken>());
  char names[512];
  unsigned namesLength = 0, count = 0;
  ASSERT_EQ(0x9000, client_->enumDevices(names, &namesLength, &count));
  EXPECT_EQ(4u, count);
  EXPECT_EQ(512u, namesLength);
  // The command sent below is not the scripted one, so this fallback answers it and fills the
  // response buffer to its last byte.
  token_->setFallback(Bytes(1024, 0x61));
  unsigned long handle = connectA();
  u8 apdu[1024] = {0x80}, response[1024];
  unsigned responseLength = 0;
  EXPECT_EQ(0x9000, client_->sendCommand(static_cast<int>(handle), apdu, 1024, response, &responseLength));
  EXPECT_EQ(1024u, responseLength);
}

// Stands outside the fixture so that nothing serves the folder. Each call has to report failure in
// its own way, false for the key and -1 for the rest.
TEST(MonitorClientWithoutService, EveryCallFailsAtOnce) {
  char tmpl[] = "/tmp/vemora-nomonitor-XXXXXX";
  std::string folder = mkdtemp(tmpl);
  talv::msgport::PortSettings settings;
  settings.folder = folder;
  MonitorClient client(settings);
  u8 key[16], response[1024];
  char names[512], data[16];
  unsigned a = 0, b = 0;
  unsigned long handle = 0;
  EXPECT_FALSE(client.getSessionKey(key));
  EXPECT_EQ(-1, client.enumDevices(names, &a, &b));
  EXPECT_EQ(-1, client.connect("x", &handle));
  EXPECT_EQ(-1, client.disconnect(1));
  EXPECT_EQ(-1, client.sendCommand(1, key, 4, response, &a));
  EXPECT_EQ(-1, client.getData(data, &a));
  std::filesystem::remove_all(folder);
}

TEST(MonitorProtocol, NumbersAndKeys) {
  // Leading blanks and a sign are accepted, and reading stops at the first character that is not a
  // digit. Leading zeros do not mean octal: "+0000042" is 42, not 34. A field without digits gives
  // no value rather than zero.
  struct Case { const char *field; std::optional<long> value; } cases[] = {
      {"00036864", 36864}, {"00000001", 1}, {"   12abc", 12}, {"-0000001", -1}, {"+0000042", 42}, {"xx", std::nullopt}, {"        ", std::nullopt}};
  for (auto &c : cases) {
    std::string f = c.field;
    EXPECT_EQ(c.value, readNumber(Bytes(f.begin(), f.end()), 0, 8)) << c.field;
  }
  // Offset 2 plus width 4 ends at 6, beyond the four bytes present.
  EXPECT_EQ(std::nullopt, readNumber(Bytes(4, '1'), 2, 4)) << "a field past the data";
  EXPECT_EQ("00000012", fixedWidth(12, 8));
  u8 r[16], x[16], k[16];
  // The halves of x test the two paths of the derivation. Below index 8 both inputs are equal, so
  // their XOR is 0 and becomes 1; at index 8 it is 0x08 ^ 0xF0 = 0xF8, which is kept.
  for (int i = 0; i < 16; ++i) r[i] = static_cast<u8>(i), x[i] = static_cast<u8>(i < 8 ? i : 0xF0);
  deriveKey(r, x, k);
  EXPECT_EQ(1, k[0]);
  EXPECT_EQ(1, k[7]);
  EXPECT_EQ(0xF8, k[8]);
  Bytes payload(20, 0x33);
  applyMask(payload, k);
  // The 16-byte key repeats, so byte 19 uses k[19 - 16] = k[3], which is 1, and becomes 0x32.
  // Applying the same mask again restores the payload.
  EXPECT_EQ(0x33 ^ k[3], payload[19]);
  applyMask(payload, k);
  EXPECT_EQ(Bytes(20, 0x33), payload);
}

}  // namespace
}  // namespace vemora::monitor
