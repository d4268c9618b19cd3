// The secure channel, the token commands and the token operations over the real monitor client, socket and
// fake monitor, against the token emulator (whose crypto is OpenSSL's).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "sim/vemora/emulated_token.h"
#include "sim/vemora/fake_monitor.h"
#include "vemora/token/token_command.h"
#include "vemora/settings.h"
#include "vemora/token/vm_token_operations.h"
#include "vemora/trace.h"
#include "vemora/transport/secure_transport.h"

namespace vemora {
namespace {

using talv::sim::vemora::AnswerFault;
using talv::sim::vemora::EmulatedToken;
using talv::sim::vemora::EmulatedTokenConfig;
using talv::sim::vemora::FakeMonitor;
using Bytes = std::vector<u8>;
using namespace std::chrono_literals;

ByteString fromBytes(const Bytes &b) { return ByteString(b.data(), static_cast<u32>(b.size())); }
ByteString hex(const char *text) { return ByteString(text).fromHex(); }
// The length is given by the caller because the names are separated by zeros, where a C string
// would end: "VEMO-A\0VEMO-X" is 6 + 1 + 6 = 13 bytes.
ByteString list(const char *names, u32 length) { return ByteString(reinterpret_cast<const u8 *>(names), length); }

// Gives each case its own folder for the monitor's socket. A case calls plug() first, which starts
// the fake monitor with one token, and then connect() or an operations object of its own. The
// environment variables must be in place before the library is used, and what a case sets itself
// it has to unset.
class TokenStackTest : public ::testing::Test {
 protected:
  // Runs once for the suite. These variables stay set for the rest of the process.
  static void SetUpTestSuite() {
    setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
    setenv("VEMO_PORT_SEND_TIMEOUT_MS", "5000", 1);
    setenv("VEMO_PORT_RECEIVE_TIMEOUT_MS", "5000", 1);
    // Five polls at most; the waits between them go to the test's sleep.
    setenv("VEMO_PIN_POLL_INTERVAL_MS", "1000", 1);
    // 5000 ms in steps of 1000 ms is what the polling test at the end counts on.
    setenv("VEMO_PIN_POLL_LIMIT_MS", "5000", 1);
    unsetenv("VEMO_VENDOR_KEY");
  }
  // A new folder for each case keeps the sockets of two monitors apart.
  void SetUp() override {
    char tmpl[] = "/tmp/vemora-token-XXXXXX";
    folder_ = mkdtemp(tmpl);
    setenv("VEMO_PORT_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    // The library keeps one session for the process, which a later connect to the same handle reuses: each
    // case ends it, also when an operations object of the case left it open.
    VMDeviceSession *shared = VMSecureTransport::sharedSession();
    // A case that used connect() has its session here. One that used an operations object left
    // session_ null, and its session is found through the shared one. This happens before the
    // monitor goes away, so that closing still finds it running.
    if (session_)
      VMSecureTransport::closeSession(session_);
    else if (shared && shared->channelReady)
      VMSecureTransport::closeSession(shared);
    monitor_.reset();
    std::filesystem::remove_all(folder_);
    // Repeated here because a case that stops at a failed assertion does not reach its own
    // unsetenv.
    unsetenv("VEMO_VENDOR_KEY");
  }
  // Keeps the token in token_ as well as in the monitor, so that a case can inject faults and read
  // the token's logs while the monitor serves it.
  void plug(EmulatedTokenConfig config = {}) {
    monitor_ = std::make_unique<FakeMonitor>(folder_);
    token_ = std::make_shared<EmulatedToken>(config);
    monitor_->addToken("VEMO-A", token_);
    ASSERT_TRUE(monitor_->start());
  }
  // Returns the status word, 0x9000 on success. session_ is also set when the channel is refused,
  // so a case can look at its state afterwards.
  int connect() { return VMTokenCommand::c_connect(ByteString("VEMO-A"), &session_); }
  // Searches the headers as they arrived at the token, before any unwrapping. A command sent
  // inside the channel appears there as 80 74, so a match means that the command itself travelled
  // in plain.
  bool sawPlain(u8 cla, u8 ins) {
    for (const Bytes &h : token_->receivedHeaders())
      if (h.size() >= 2 && h[0] == cla && h[1] == ins) return true;
    return false;
  }

  // Holds the monitor's socket; removed with its contents in TearDown.
  std::string folder_;
  std::unique_ptr<FakeMonitor> monitor_;
  std::shared_ptr<EmulatedToken> token_;
  // Not owned: it points to the session that the library keeps. It is set back to null by cases
  // that disconnect it themselves.
  VMDeviceSession *session_ = nullptr;
};

// Set-up takes three plain commands, and the fourth header is already the wrapper 80 74 with the
// reading of the PIN key inside. From then on the received log shows the wrapper and the inner log
// the real command.
TEST_F(TokenStackTest, ChannelSetUpThenEveryCommandTravelsWrapped) {
  plug();
  ASSERT_EQ(0x9000, connect());
  ASSERT_NE(nullptr, session_);
  EXPECT_TRUE(session_->smEnabled);
  EXPECT_TRUE(session_->channelReady);
  // The host got this key through the channel, so equality also shows that unwrapping worked.
  EXPECT_EQ(fromBytes(token_->pinKeyModulus()), session_->pinKeyModulus);
  const Bytes expected[] = {{0x80, 0x71, 0x00, 0x02}, {0x80, 0x71, 0x00, 0x01}, {0x80, 0x72, 0x00, 0x00},
                            {0x80, 0x74, 0x00, 0x00}};
  // The size is asserted first, since the loop below indexes the log.
  ASSERT_EQ(4u, token_->receivedHeaders().size());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(expected[i], token_->receivedHeaders()[i]) << i;
  EXPECT_EQ((Bytes{0x80, 0xB1, 0x02, 0x62}), token_->innerHeaders().at(0)) << "the PIN key is read inside the channel";

  ByteString challenge;
  EXPECT_EQ(0x9000, VMTokenCommand::c_getRandom(session_, 16, challenge));
  EXPECT_EQ(16u, challenge.length());
  EXPECT_EQ((Bytes{0x80, 0x74, 0x00, 0x00}), token_->receivedHeaders().back());
  EXPECT_EQ((Bytes{0x00, 0x84, 0x00, 0x00}), token_->innerHeaders().back());

  // An answer behind 61xx is fetched with a plain GET RESPONSE and deciphered.
  token_->setAnswerFault(AnswerFault::ViaGetResponse);
  VMTokenInfo info;
  ASSERT_EQ(0x9000, VMTokenCommand::c_getTokenInfo(session_, info));
  EXPECT_EQ(ByteString("VM00000000000001"), info.serialNumber);
  // Fetching the rest of an answer is the one step after set-up that shows its own header.
  EXPECT_EQ((Bytes{0x00, 0xC0, 0x00, 0x00}), token_->receivedHeaders().back());
}

// Two ways to fail the check of the token's signed channel key: the host holds another vendor key,
// or the token signs wrongly. Both must end before 80 72, the command that carries the session key
// material.
TEST_F(TokenStackTest, AnUnprovenChannelKeyEndsTheSetUpBeforeAnyKeyIsSent) {
  plug();
  // 256 times the digit a is well formed, so the refusal comes from the check of the signature and
  // not from parsing the key.
  std::string otherKey(256, 'a');
  setenv("VEMO_VENDOR_KEY", otherKey.c_str(), 1);
  EXPECT_EQ(0x7009, connect());
  EXPECT_FALSE(sawPlain(0x80, 0x72));
  VMSecureTransport::closeSession(session_);
  unsetenv("VEMO_VENDOR_KEY");
  // Otherwise the search for 80 72 would also cover the first attempt.
  token_->clearLog();
  token_->setWrongSignature(true);
  EXPECT_EQ(0x7009, connect());
  EXPECT_FALSE(sawPlain(0x80, 0x72));
  EXPECT_FALSE(session_->channelReady);
  token_->setWrongSignature(false);
  EXPECT_EQ(0x9000, connect()) << "the next connect starts over";
}

// Without a vendor key (a build for real tokens has none by default) no channel key can be checked: the set-up
// is refused, and the trace says why.
TEST(VendorKeyTest, MissingOrMalformedKeyRefusesTheChannelAndIsTraced) {
  // Collects the trace lines. The sink holds a reference to this local, which is why it is removed
  // at the end of the test.
  std::vector<std::string> lines;
  setTraceSink([&](const std::string &line) { lines.push_back(line); });
  const struct {
    std::string key;
    bool usable;
    // Part of the expected trace line, or null when nothing may be traced.
    const char *traced;
  } cases[] = {
      {"", false, "no vendor key is configured"},
      {"0102", false, "not 256 hexadecimal digits"},
      {std::string(256, 'z'), false, "not 256 hexadecimal digits"},
      {kDefaultVendorKey, true, nullptr},
  };
  for (const auto &c : cases) {
    lines.clear();
    VemoraSettings settings;
    settings.vendorKey = c.key;
    ByteString key;
    EXPECT_EQ(c.usable, VMSecureTransport::vendorKey(settings, key)) << c.key;
    if (c.traced) {
      // Exactly one line, so a refusal is neither silent nor reported twice.
      ASSERT_EQ(1u, lines.size()) << c.key;
      EXPECT_NE(std::string::npos, lines[0].find(c.traced)) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(128u, key.length());
    }
  }
  setTraceSink(nullptr);
}

// encKey = the first 16 bytes of SHA-1(P || calcInfo || serRandom), computed here with OpenSSL.
ByteString referenceKey(const std::string &constant, const ByteString &calcInfo, const ByteString &serRandom) {
  // The order matters: constant, then calculation data, then shared data, with nothing in between.
  Bytes input(constant.begin(), constant.end());
  input.insert(input.end(), calcInfo.data(), calcInfo.data() + calcInfo.length());
  input.insert(input.end(), serRandom.data(), serRandom.data() + serRandom.length());
  u8 digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  // SHA-1 gives 20 bytes; the last four are dropped.
  return ByteString(digest, 16);
}

// Compares the library's derivation with the reference above. The first argument of getEncKey has
// no influence on the key: the calls with "ignored" and with an empty string both match the same
// formula.
TEST(ChannelKeyTest, DerivedFromTheConstantTheKeyAndTheSharedData) {
  // This test has no fixture, so it sets the variable itself.
  setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
  // 16 bytes of constant, 128 of m and 16 of S make the 160 bytes hashed in the first check.
  ByteString m(static_cast<u8>(0x5C), 128), s = hex("00112233445566778899aabbccddeeff"), key;
  ASSERT_TRUE(VMSecureTransport::getEncKey(ByteString("ignored"), s, m, key));
  EXPECT_EQ(referenceKey("talvvemo2016ukey", m, s), key) << "160 bytes hashed";
  // An empty S is accepted at this level; that a channel is not set up without it is tested
  // further down.
  ASSERT_TRUE(VMSecureTransport::getEncKey(ByteString(), ByteString(), m, key));
  EXPECT_EQ(referenceKey("talvvemo2016ukey", m, ByteString()), key) << "without S: P and m alone, 144 bytes";
  setenv("VEMO_CHANNEL_CONSTANT", "0123456789abcdef", 1);
  ASSERT_TRUE(VMSecureTransport::getEncKey(ByteString(), s, m, key));
  EXPECT_EQ(referenceKey("0123456789abcdef", m, s), key) << "the constant is a setting";
  // Five characters instead of 16: the call returns false rather than padding the constant.
  setenv("VEMO_CHANNEL_CONSTANT", "short", 1);
  EXPECT_FALSE(VMSecureTransport::getEncKey(ByteString(), s, m, key)) << "P must be 16 bytes";
  unsetenv("VEMO_CHANNEL_CONSTANT");
}

// The shares depend on the data the monitor hands out, so repeating the same 16 bytes must give
// the same shares and other bytes must change them.
TEST_F(TokenStackTest, BothSidesDeriveTheSessionKeyFromTheSharedData) {
  plug();
  monitor_->setChannelData(Bytes(16, 0x11));
  ASSERT_EQ(0x9000, connect());
  // Copied before the session is closed, because the next connect writes to the shared session
  // again.
  ByteString shareA = session_->keyShareA, shareB = session_->keyShareB;
  VMSecureTransport::closeSession(session_);
  ASSERT_EQ(0x9000, connect());
  EXPECT_EQ(shareA, session_->keyShareA) << "same m, l and S: same shares";
  EXPECT_EQ(shareB, session_->keyShareB);
  VMSecureTransport::closeSession(session_);
  monitor_->setChannelData(Bytes(16, 0x22));
  ASSERT_EQ(0x9000, connect());
  EXPECT_NE(shareA, session_->keyShareA) << "other S: other shares";
  ByteString challenge;
  // Equal shares alone would not prove a common key; a wrapped command that succeeds does.
  EXPECT_EQ(0x9000, VMTokenCommand::c_getRandom(session_, 16, challenge)) << "the token derived the same key";
  VMSecureTransport::closeSession(session_);

  // A library whose constant differs from the token's derives another key: the token refuses it.
  setenv("VEMO_CHANNEL_CONSTANT", "0123456789abcdef", 1);
  // The vendor's signature is still good here, so set-up gets further than in the 7009 cases and
  // fails with the token's own status 6982.
  EXPECT_EQ(0x6982, connect());
  EXPECT_FALSE(session_->channelReady);
  unsetenv("VEMO_CHANNEL_CONSTANT");
}

// Without the monitor's shared data the key would follow from the token's public values alone.
TEST_F(TokenStackTest, NoSharedDataNoChannel) {
  using talv::sim::vemora::MonitorFault;
  constexpr uint32_t kGetData = 0x95574407;
  plug();
  // A wrong status, a short reply and a closed connection must end alike.
  for (MonitorFault fault : {MonitorFault::WrongStatus, MonitorFault::ShortReply, MonitorFault::CloseWithoutReply}) {
    monitor_->setFault(fault, kGetData);
    // Limits the search for 80 72 to the attempt that follows.
    token_->clearLog();
    EXPECT_EQ(0x7009, connect());
    EXPECT_FALSE(sawPlain(0x80, 0x72)) << "no session key is sent";
    EXPECT_FALSE(session_->channelReady);
    // No share may be left in the session from an attempt that was refused.
    EXPECT_TRUE(session_->keyShareA.isEmpty());
    VMSecureTransport::closeSession(session_);
  }
  monitor_->setFault(MonitorFault::None);
  // With the fault gone the same monitor and token connect normally.
  EXPECT_EQ(0x9000, connect());
}

// Every refusal of the channel set-up ends the monitor connection that the connect opened: the monitor is left
// with no open handle, although the test never disconnects.
TEST_F(TokenStackTest, EveryRefusedSetUpClosesItsMonitorConnection) {
  using talv::sim::vemora::MonitorFault;
  constexpr uint32_t kGetData = 0x95574407;
  plug();
  // Each row has a way to bring the refusal about and one to take it back, so that one row does
  // not influence the next.
  struct Case {
    const char *name;
    std::function<void()> refuse, restore;
    // 7009 where the host gives up itself, 6982 where the token refuses the key.
    int result;
  } cases[] = {
      {"another vendor key", [] { setenv("VEMO_VENDOR_KEY", std::string(256, 'a').c_str(), 1); },
       [] { unsetenv("VEMO_VENDOR_KEY"); }, 0x7009},
      {"a wrong vendor signature", [&] { token_->setWrongSignature(true); }, [&] { token_->setWrongSignature(false); },
       0x7009},
      {"no shared data", [&] { monitor_->setFault(MonitorFault::WrongStatus, kGetData); },
       [&] { monitor_->setFault(MonitorFault::None); }, 0x7009},
      {"empty shared data", [&] { monitor_->setFault(MonitorFault::ShortReply, kGetData); },
       [&] { monitor_->setFault(MonitorFault::None); }, 0x7009},
      {"another channel constant", [] { setenv("VEMO_CHANNEL_CONSTANT", "0123456789abcdef", 1); },
       [] { unsetenv("VEMO_CHANNEL_CONSTANT"); }, 0x6982},
  };
  for (const Case &c : cases) {
    c.refuse();
    // Twice, so that a connection left open by the first attempt would show in the count, and to
    // show that the second is refused in the same way.
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(c.result, connect()) << c.name;
    c.restore();
    EXPECT_EQ(0u, monitor_->openHandles()) << c.name;
    EXPECT_FALSE(session_->channelReady) << c.name;
  }
  // Shows that the count of open handles does move: 1 while connected and 0 after disconnecting.
  // Without this a counter stuck at 0 would pass the loop above.
  ASSERT_EQ(0x9000, connect());
  EXPECT_EQ(1u, monitor_->openHandles());
  VMTokenCommand::c_disconnect(session_);
  EXPECT_EQ(0u, monitor_->openHandles());
  // Already disconnected, so TearDown must not close it a second time through this pointer.
  session_ = nullptr;
}

// The emulator's cipher: XOR with the environment's chaining value, 0x5A without one.
ByteString xorWith(const ByteString &data, const ByteString &chaining) {
  ByteString out;
  // An 8-byte chaining value repeats along the data: byte 8 uses its first byte again.
  for (u32 i = 0; i < data.length(); ++i)
    out.append(static_cast<u8>(data[i] ^ (chaining.isEmpty() ? 0x5A : chaining[i % chaining.length()])));
  return out;
}

Bytes bytesOf(const ByteString &b) { return Bytes(b.data(), b.data() + b.length()); }

// The entries of a log after its first `count`.
std::vector<Bytes> since(const std::vector<Bytes> &log, size_t count) {
  // A count beyond the end of the log is cut to its size and gives an empty list instead of an
  // invalid range.
  return std::vector<Bytes>(log.begin() + static_cast<long>(std::min(count, log.size())), log.end());
}

// One row for the encipher test: the direction and size of the data, and the commands the token
// should then have logged.
struct CipherCase {
  const char *name;
  bool encipher;
  bool isSym;
  u32 length;
  // The environments the token sees (P1 P2 of 80 22; the data are checked below) and the lengths of the
  // operations, in order.
  std::vector<int> environments;
  // The pieces add up to length, and the test walks through the data by them.
  std::vector<int> pieces;
};

// Data is cut into pieces of 240 bytes. Asymmetric data below 240 bytes sets the key first, while
// from 240 on it relies on the key chosen before. Symmetric data sets the key again before each
// piece, because the chaining value travels with it.
TEST_F(TokenStackTest, EncipheringAndDecipheringInPieces) {
  plug();
  ASSERT_EQ(0x9000, connect());
  const ByteString iv = hex("0102030405060708");
  const CipherCase cases[] = {
      {"asymmetric, 239 bytes: the key, then one operation", true, false, 239, {0x81B8}, {239}},
      {"asymmetric, 240 bytes: one operation under the environment set before", true, false, 240, {}, {240}},
      {"asymmetric, 481 bytes", false, false, 481, {}, {240, 240, 1}},
      {"symmetric, 100 bytes", true, true, 100, {0x81B8}, {100}},
      {"symmetric, 500 bytes: the chaining value before every piece", false, true, 500, {0x41B8, 0x41B8, 0x41B8},
       {240, 240, 20}},
  };
  for (const CipherCase &c : cases) {
    ByteString data;
    // A pattern that differs from byte to byte, so swapped or repeated pieces would change the
    // output.
    for (u32 i = 0; i < c.length; ++i) data.append(static_cast<u8>(i * 7));
    // A key chosen earlier, as a caller of long data does.
    ByteString ignored;
    // Each of these calls leaves its own security environment on the token and the last one
    // counts. After the pair it is the one for deciphering; the extra call below puts the
    // enciphering one back for rows that encipher. Rows of 240 bytes or more that send no
    // environment run under it.
    ASSERT_EQ(0x9000, VMTokenCommand::c_keyEncipher(session_, 3, ByteString("x"), ignored));
    ASSERT_EQ(0x9000, VMTokenCommand::c_keyDecipher(session_, 3, ByteString("x"), ignored));
    if (c.encipher) {
      ASSERT_EQ(0x9000, VMTokenCommand::c_keyEncipher(session_, 3, ByteString("x"), ignored));
    }
    // Taken after the preparation, so that just the commands of the call under test are compared.
    size_t environments = token_->securityEnvironments().size(), operations = token_->securityOperations().size();
    // The old content must be replaced, not extended; the comparison at the end would show it.
    ByteString output("old");
    int rc = c.encipher ? VMTokenCommand::c_encipher(session_, 3, c.isSym, data, c.isSym ? iv : ByteString(), output)
                        : VMTokenCommand::c_decipher(session_, 3, c.isSym, data, c.isSym ? iv : ByteString(), output);
    ASSERT_EQ(0x9000, rc) << c.name;
    std::vector<Bytes> sentEnvironments = since(token_->securityEnvironments(), environments);
    std::vector<Bytes> sentOperations = since(token_->securityOperations(), operations);
    // Both sizes are asserted because the loop indexes the sent lists by the expected ones.
    ASSERT_EQ(c.environments.size(), sentEnvironments.size()) << c.name;
    ASSERT_EQ(c.pieces.size(), sentOperations.size()) << c.name;
    ByteString expected, chaining = iv;
    u32 offset = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      // The two parameter bytes change places with the direction: 86 80 enciphers and 80 86
      // deciphers. The length of the piece follows.
      Bytes form = c.encipher ? Bytes{0x86, 0x80} : Bytes{0x80, 0x86};
      form.push_back(static_cast<u8>(c.pieces[i]));
      EXPECT_EQ(form, sentOperations[i]) << c.name << " piece " << i;
      ByteString piece(data.data() + offset, static_cast<u32>(c.pieces[i]));
      offset += static_cast<u32>(c.pieces[i]);
      ByteString reply = xorWith(piece, c.isSym ? chaining : ByteString());
      if (c.isSym) {
        // The table holds both parameter bytes in one number: 0x81B8 is 81 and B8. Key 3 and the
        // current chaining value follow.
        Bytes environment = {static_cast<u8>(c.environments[i] >> 8), static_cast<u8>(c.environments[i]), 3};
        environment.insert(environment.end(), chaining.data(), chaining.data() + chaining.length());
        EXPECT_EQ(environment, sentEnvironments[i]) << c.name << " piece " << i;
        // The last eight bytes of a reply chain the next piece. For 500 bytes the first piece uses
        // the given vector, the second the end of the first reply and the third the end of the
        // second.
        chaining = reply.right(iv.length());
      } else if (!c.environments.empty()) {
        // Asymmetric data names the key alone, without a vector, and does so once.
        EXPECT_EQ((Bytes{0x81, 0xB8, 3}), sentEnvironments[0]) << c.name;
      }
      expected.append(reply);
    }
    EXPECT_EQ(expected, output) << c.name << ": the replies of all pieces";
  }
}

// The token hashes across commands: 9B marks a piece with more to come and 9A the last one.
// Exactly 240 bytes go out as a single last piece, and 480 as one of each, with no empty command
// to finish.
TEST_F(TokenStackTest, HashingOnTheTokenInPieces) {
  plug();
  ASSERT_EQ(0x9000, connect());
  const struct {
    u32 length;
    std::vector<Bytes> operations;
  } cases[] = {
      {240, {{0xFF, 0x9A, 240}}},
      {241, {{0xFF, 0x9B, 240}, {0xFF, 0x9A, 1}}},
      {480, {{0xFF, 0x9B, 240}, {0xFF, 0x9A, 240}}},
      {0, {}},
  };
  for (const auto &c : cases) {
    // Constant content is enough here, since the sizes in the log show the cutting and the token's
    // copy shows the total.
    ByteString data(static_cast<u8>(0x33), c.length);
    size_t before = token_->securityOperations().size(), hashed = token_->hashedMessages().size();
    ASSERT_EQ(0x9000, VMTokenCommand::c_hashData(session_, 1, 0xE1, data)) << c.length;
    std::vector<Bytes> sent = since(token_->securityOperations(), before);
    // For empty data no hash command is sent, although the algorithm is still chosen, as the next
    // check shows.
    EXPECT_EQ(c.operations, sent) << c.length;
    EXPECT_EQ((Bytes{0x41, 0xAA, 1, 0xE1}), token_->securityEnvironments().back());
    if (c.length) EXPECT_EQ(bytesOf(data), token_->hashedMessages().back()) << c.length;
    else EXPECT_EQ(hashed, token_->hashedMessages().size());
  }
  token_->refuseHashAlgorithm(0xE7);
  // A refusal of E7 is reported as 9201, whereas the same refusal of E1 keeps the token's 6985.
  EXPECT_EQ(0x9201, VMTokenCommand::c_hashData(session_, 1, 0xE7, ByteString("abc"))) << "SM3 refused";
  token_->refuseHashAlgorithm(0xE1);
  EXPECT_EQ(0x6985, VMTokenCommand::c_hashData(session_, 1, 0xE1, ByteString("abc")));
}

// Covers commands that the other cases do not reach, with the token's logs as the evidence.
TEST_F(TokenStackTest, PsoParametersBlockTransformAndKeyGeneration) {
  plug();
  ASSERT_EQ(0x9000, connect());
  size_t before = token_->securityOperations().size();
  EXPECT_EQ(0x9000, VMTokenCommand::c_setPsoParams(session_, 0, 0));
  EXPECT_EQ(before, token_->securityOperations().size()) << "both 0: nothing sent";
  // One command for each value that is not 0, so the log grows by two.
  EXPECT_EQ(0x9000, VMTokenCommand::c_setPsoParams(session_, 7, 32));
  EXPECT_EQ(before + 2, token_->securityOperations().size());
  // The second value is sent before the first. FF is refused with 6A80, so 7 is not sent and the
  // log grows by one.
  EXPECT_EQ(0x6A80, VMTokenCommand::c_setPsoParams(session_, 7, 0xFF));
  EXPECT_EQ(before + 3, token_->securityOperations().size()) << "the refused second value stops the first";

  ByteString block(static_cast<u8>(0x11), 16), output;
  ASSERT_EQ(0x9000, VMTokenCommand::c_transformBlock(session_, 4, block, output));
  // Without a chaining value the emulator uses 5A on each byte, so 11 becomes 4B.
  EXPECT_EQ(xorWith(block, ByteString()), output);
  EXPECT_EQ((Bytes{0x81, 0xBB, 4}), token_->securityEnvironments().back());
  EXPECT_EQ(0x9000, VMTokenCommand::c_verifyHashSignature(session_, 1, ByteString(static_cast<u8>(2), 32),
                                                          ByteString(static_cast<u8>(3), 64), output));
  // Only the two parameter bytes are compared, because the entry goes on with the key and the
  // 32-byte hash.
  EXPECT_EQ(0x81, token_->securityEnvironments().back()[0]);
  EXPECT_EQ(0xB6, token_->securityEnvironments().back()[1]);

  // Kept as a copy, to show later that generating a key really replaced it.
  Bytes oldKey = token_->publicKey(1);
  EXPECT_EQ(0x9000, VMTokenCommand::c_genKeyPair(session_, 1, 0x20));
  EXPECT_EQ(0x9000, VMTokenCommand::c_genKeyPair(session_, 2, 0x20, true));
  EXPECT_EQ(0x9000, VMTokenCommand::c_genKeyPair(session_, 2, 0x20, false));
  // There is no key 9. The refused command leaves no entry among the generations compared next.
  EXPECT_EQ(0x6A88, VMTokenCommand::c_genKeyPair(session_, 9, 0x20));
  EXPECT_EQ((std::vector<Bytes>{{0x20}, {0x20, 0x00}, {0x20, 0x01}}), token_->keyGenerations())
      << "the flag's byte: 00 for true, 01 for false";
  EXPECT_NE(oldKey, token_->publicKey(1));
  ByteString key;
  ASSERT_EQ(0x9000, VMTokenCommand::c_readPublicKey(session_, 1, key));
  EXPECT_EQ(fromBytes(token_->publicKey(1)), key) << "the new key is the one read";
}

// Digests by OpenSSL, for comparison with the library's.
ByteString openSslDigest(const char *name, const ByteString &data) {
  u8 digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // Fetching by name serves SM3 and the older digests alike. The fetched object belongs to the
  // caller and is freed below.
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_Digest(data.data(), data.length(), digest, &length, md, nullptr);
  EVP_MD_free(md);
  return ByteString(digest, length);
}

// The emulator's signature is readable: one byte for the algorithm and then the digest it was
// given. That lets the test check which digest was sent and under which algorithm, without
// verifying a real signature.
TEST_F(TokenStackTest, SigningByDigestTypeAndKeyInformation) {
  plug();
  // session_ stays null in this case; TearDown closes the session through the shared one.
  VMTokenOperations ops;
  u64 handle = 0;
  ASSERT_EQ(0, ops.connect(ByteString("VEMO-A"), &handle));
  const ByteString message("the message to sign");
  // The type is the caller's number, the algorithm the byte the token gets: 257 becomes E1 and 261
  // becomes E2.
  const struct {
    int type;
    const char *digest;  // OpenSSL's name; nullptr for SM3 with Z
    u8 algorithm;
  } types[] = {{257, "SHA1", 0xE1}, {258, "MD5", 0xE0}, {261, "SHA256", 0xE2}, {259, nullptr, 0xE7}};
  for (const auto &t : types) {
    ByteString signature;
    ASSERT_EQ(0, ops.signData(message, 2, 1, t.type, signature)) << t.type;
    ASSERT_FALSE(signature.isEmpty());
    EXPECT_EQ(t.algorithm, signature[0]) << t.type;
    EXPECT_EQ((Bytes{0x41, 0xB6, 1, t.algorithm}), token_->securityEnvironments().back()) << t.type;
    // Drops the algorithm byte in front.
    ByteString signedDigest(signature.data() + 1, signature.length() - 1);
    if (t.digest) {
      EXPECT_EQ(openSslDigest(t.digest, message), signedDigest) << t.type;
      // The host's digest must agree with the one that was signed. For type 259 they differ on
      // purpose, because signing puts Z before the message and the plain digest does not.
      ByteString hostDigest;
      ASSERT_EQ(0, VMTokenOperations::digest(message, t.type, hostDigest));
      EXPECT_EQ(signedDigest, hostDigest) << t.type;
    } else {
      EXPECT_EQ(32u, signedDigest.length()) << "e = SM3(Z || message)";
      EXPECT_NE(openSslDigest("SM3", message), signedDigest) << "Z comes first";
      ByteString plain;
      ASSERT_EQ(0, VMTokenOperations::digest(message, 259, plain));
      EXPECT_EQ(openSslDigest("SM3", message), plain) << "the host digest of type 259 has no Z";
    }
  }
  ByteString signature("kept");
  // Type 300 is unknown. Signing answers 5002, and the digest below fails with an empty result.
  EXPECT_EQ(0x5002, ops.signData(message, 2, 1, 300, signature));
  ByteString result;
  EXPECT_NE(0, VMTokenOperations::digest(message, 300, result));
  EXPECT_TRUE(result.isEmpty());

  // Type 256: the caller's digest block, deciphered with the key; its length follows the key size.
  ByteString block(static_cast<u8>(0x44), 64);
  // Block and reply are related by the cipher and not by the signature form, since this type goes
  // through the deciphering environment B8.
  ASSERT_EQ(0, ops.signData(block, 2, 2, 256, signature));
  EXPECT_EQ(xorWith(block, ByteString()), signature);
  EXPECT_EQ((Bytes{0x41, 0xB8, 2}), token_->securityEnvironments().back());
  // The second argument gives the key size; with 0 in place of 2 the same 64 bytes no longer have
  // the right length.
  EXPECT_NE(0, ops.signData(block, 0, 2, 256, signature)) << "64 bytes for a 1024-bit key";

  ASSERT_EQ(0, ops.hashOnToken(message, 1, 261));
  EXPECT_EQ(bytesOf(message), token_->hashedMessages().back());
  EXPECT_EQ((Bytes{0x41, 0xAA, 1, 0xE2}), token_->securityEnvironments().back());
  // Type 258 can be signed, as the loop showed, but cannot be hashed on the token.
  EXPECT_EQ(0x5002, ops.hashOnToken(message, 1, 258));

  ByteString key;
  ASSERT_EQ(0, ops.readPublicKey(2, key));
  EXPECT_EQ(fromBytes(token_->publicKey(2)), key) << "an SM2 point stays as it is";
  int length = 0;
  ASSERT_EQ(0, ops.getPublicKeyLength(2, &length));
  EXPECT_EQ(64, length);
  // Key 9 does not exist, and the same holds for container 9 below.
  EXPECT_NE(0, ops.getPublicKeyLength(9, &length));
  std::string name, label;
  ASSERT_EQ(0, ops.readContainerLabel(1, name, label));
  EXPECT_EQ("VEMO_Container 1", label);
  EXPECT_EQ("TALV_VEMO_Container 1", name);
  EXPECT_NE(0, ops.readContainerLabel(9, name, label));
  // A value the call would not give, so an untouched flag is noticed.
  u8 flag = 9;
  ASSERT_EQ(0, ops.getInitFlag(&flag));
  EXPECT_EQ(1, flag) << "a token of the first information version counts as initialised";
  // The check passes while tries remain and fails at 0, without a PIN being sent.
  token_->setTries(3);
  EXPECT_EQ(0, ops.checkPinState());
  token_->setTries(0);
  EXPECT_NE(0, ops.checkPinState()) << "blocked";
}

// A token without secure messaging gets its commands unchanged. The channel then counts as ready
// although it is not encrypted, so channelReady alone does not tell whether commands are wrapped.
TEST_F(TokenStackTest, TokenWithoutSecureMessagingIsDrivenInPlain) {
  EmulatedTokenConfig config;
  config.secureMessaging = false;
  // With no PIN key to read, the modulus stays empty and PIN commands cannot be built.
  config.pinKey = false;
  plug(config);
  ASSERT_EQ(0x9000, connect());
  EXPECT_FALSE(session_->smEnabled);
  EXPECT_TRUE(session_->channelReady);
  EXPECT_TRUE(session_->pinKeyModulus.isEmpty());
  VMTokenInfo info;
  EXPECT_EQ(0x9000, VMTokenCommand::c_getTokenInfo(session_, info));
  EXPECT_EQ((Bytes{0x80, 0x30, 0x00, 0x00}), token_->receivedHeaders().back()) << "sent as it is";
  VMPinRecord pin;
  pin.pin = ByteString("12345678");
  // The challenge is fetched first and the block fails afterwards, so -1 comes from the host and
  // no PIN leaves it.
  EXPECT_EQ(-1, VMTokenCommand::c_verifyPin(session_, 1, pin)) << "no PIN key, no PIN block";
  EXPECT_EQ((Bytes{0x00, 0x84, 0x00, 0x00}), token_->receivedHeaders().back()) << "only the challenge went out";
  // Reference 3 here and 0 below are out of range and are refused with 0301.
  EXPECT_EQ(0x0301, VMTokenCommand::c_verifyPin(session_, 3, pin));
  EXPECT_EQ(0x0301, VMTokenCommand::c_getPinTries(session_, 0));
}

// Each fault affects an answer in the channel. The caller gets an error, the session stays usable,
// and the next command without the fault succeeds.
TEST_F(TokenStackTest, FaultyAnswersGiveErrorsAndLeaveTheCallersDataAlone) {
  plug();
  const struct {
    AnswerFault fault;
    const char *name;
    // True where the form of the answer already gives the fault away, so the result is exactly -1
    // and the response untouched. For the others the answer is deciphered first and the result may
    // vary.
    bool exactlyMinusOne;
  } faults[] = {
      {AnswerFault::Short, "short", true},
      {AnswerFault::NotBlockMultiple, "cut", true},
      {AnswerFault::EndlessResponse, "endless 61xx", true},
      {AnswerFault::Tamper, "tampered", false},
      {AnswerFault::StaleKey, "stale key", false},
  };
  // This first session gives the token an earlier key, which the stale key fault needs in the
  // rounds that follow.
  ASSERT_EQ(0x9000, connect());
  VMSecureTransport::closeSession(session_);
  u8 round = 0;
  for (const auto &f : faults) {
    // A second session under other shared data, so that a stale key exists.
    monitor_->setChannelData(Bytes(16, ++round));
    ASSERT_EQ(0x9000, connect()) << f.name;
    token_->setAnswerFault(f.fault);
    ByteString response("kept");
    // Asks for 16 random bytes (10 in hex) through the lowest call that still wraps.
    int rc = VMSecureTransport::transmit(session_, hex("0084000010"), response);
    if (f.exactlyMinusOne) {
      EXPECT_EQ(-1, rc) << f.name;
      EXPECT_EQ(ByteString("kept"), response) << f.name;
    } else {
      // Without a MAC only the padding can betray a changed answer; it almost always does.
      EXPECT_NE(0x9000, rc) << f.name;
    }
    token_->setAnswerFault(AnswerFault::None);
    EXPECT_EQ(0x9000, VMSecureTransport::transmit(session_, hex("0084000010"), response)) << f.name;
    VMSecureTransport::closeSession(session_);
  }
}

// Refusals by the host itself: a command too long to be wrapped, and negative lengths. The count
// of received headers proves that nothing reached the token.
TEST_F(TokenStackTest, CommandsThatDoNotFitAreRefusedBeforeSending) {
  plug();
  ASSERT_EQ(0x9000, connect());
  size_t sent = token_->receivedHeaders().size();
  ByteString response;
  EXPECT_EQ(-1, VMSecureTransport::transmit(session_, ByteString(static_cast<u8>(0), 1017), response));
  EXPECT_EQ(sent, token_->receivedHeaders().size());
  EXPECT_EQ(0x0201, VMTokenCommand::c_readBinary(session_, 0, -1, response));
  EXPECT_EQ(0x0301, VMTokenCommand::c_getRandom(session_, -1, response));
  EXPECT_EQ(sent, token_->receivedHeaders().size());
}

// Reads of more than 240 bytes are made of several commands, with the offset moving on. The pieces
// must join without a gap, which is checked against one long read.
TEST_F(TokenStackTest, ReadsAndRandomBytesInPieces) {
  plug();
  ASSERT_EQ(0x9000, connect());
  ASSERT_EQ(0x9000, VMTokenCommand::c_selectFile(session_, ByteString("P2")));
  ByteString whole;
  // The reference for the shorter reads; it is itself read in five pieces, four of 240 and one of
  // 40.
  ASSERT_EQ(0x9000, VMTokenCommand::c_readBinary(session_, 0, 1000, whole));
  ASSERT_EQ(1000u, whole.length());
  EXPECT_EQ(ByteString("Vemora Token"), whole.sub(127, 12));
  const struct {
    int length;
    // Commands expected for the length: none for 0, one up to 240, two up to 480 and three for
    // 481.
    size_t commands;
  } rows[] = {{0, 0}, {239, 1}, {240, 1}, {241, 2}, {480, 2}, {481, 3}};
  for (const auto &r : rows) {
    size_t before = token_->innerHeaders().size();
    ByteString data("old");
    ASSERT_EQ(0x9000, VMTokenCommand::c_readBinary(session_, 5, r.length, data)) << r.length;
    // Each read starts at offset 5, so a piece that ignored the starting offset would differ.
    EXPECT_EQ(whole.sub(5, static_cast<u32>(r.length)), data) << r.length;
    EXPECT_EQ(r.commands, token_->innerHeaders().size() - before) << r.length;
    ByteString random;
    before = token_->innerHeaders().size();
    // Ten more than the row's length, so that 239 becomes 249 and crosses the border of a piece.
    ASSERT_EQ(0x9000, VMTokenCommand::c_getRandom(session_, r.length + 10, random)) << r.length;
    EXPECT_EQ(static_cast<u32>(r.length + 10), random.length());
  }
  ByteString data("old");
  // An offset behind the end of the file gives 6B00. The output is emptied even so, unlike in
  // transmit, which leaves it alone on a faulty answer.
  EXPECT_EQ(0x6B00, VMTokenCommand::c_readBinary(session_, 5000, 10, data));
  EXPECT_TRUE(data.isEmpty());
}

// Walks through the operations that read and write the files of a token, in one session from
// connect to disconnect.
TEST_F(TokenStackTest, LabelSerialContainersAndCertificates) {
  EmulatedTokenConfig config;
  config.serial = "VM00009123456789";
  // Makes the certificates longer than two pieces, so that reading them has to continue past the
  // first command.
  config.certificateFiller = 600;
  plug(config);
  VMTokenOperations ops;
  u64 handle = 0;
  ASSERT_EQ(0, ops.connect(ByteString("VEMO-A"), &handle));
  EXPECT_EQ(VMSecureTransport::sharedSession()->handle, handle);
  std::string serial;
  EXPECT_EQ(0, ops.getSerialNumber(serial));
  EXPECT_EQ("VM00009123456789", serial);
  // 32 characters at most and the closing zero.
  char label[33];
  EXPECT_EQ(0, ops.readLabel(label));
  EXPECT_STREQ("Vemora Token", label);
  // Must come before the PIN is verified. The token's 6982 has no row of its own in the status map
  // and becomes FFF0.
  EXPECT_EQ(0xFFF0, ops.writeLabel("changed")) << "the token wants the PIN first (6982)";
  EXPECT_EQ(0, ops.verifyPin(ByteString("12345678")));
  // Exactly 32 characters, which leaves no zero in the file; the reader has to add the end itself.
  const char full[] = "0123456789abcdef0123456789ABCDEF";
  EXPECT_EQ(0, ops.writeLabel(full));
  EXPECT_EQ(0, ops.readLabel(label));
  EXPECT_STREQ(full, label) << "32 bytes without a zero in the file";
  // 33 characters are refused with 5001. The next write shows that an empty label is allowed.
  EXPECT_EQ(0x5001, ops.writeLabel("0123456789abcdef0123456789ABCDEFG"));
  EXPECT_EQ(0, ops.writeLabel(""));
  EXPECT_EQ(0, ops.readLabel(label));
  EXPECT_STREQ("", label);

  ByteString record;
  ASSERT_EQ(0, ops.readContainerRecord(0, record));
  EXPECT_EQ(hex("010102"), record.left(3));
  // An unused slot starts with 0, where a used one starts with 1.
  ASSERT_EQ(0, ops.readContainerRecord(7, record));
  EXPECT_EQ(0, record[0]);
  VMKeyPairInfo info;
  ASSERT_EQ(0, ops.getKeyPairInfo(2, info));
  EXPECT_EQ(hex("0c02"), info.certFileId);
  // The token answers 6A88 for a missing key, and the status map turns it into 5001.
  EXPECT_EQ(0x5001, ops.getKeyPairInfo(9, info)) << "6A88";
  for (int key : {1, 2}) {
    ByteString der;
    ASSERT_EQ(0, ops.readCertificate(key, der)) << key;
    EXPECT_GT(der.length(), 480u) << "read in pieces";
    EXPECT_EQ(fromBytes(token_->certificate(key)), der) << key;
  }
  // Disconnecting ends the connection, clearing drops the pointer; after that, operations answer
  // 1001.
  ops.disconnect();
  ops.clearSession();
  EXPECT_EQ(0x1001, ops.readLabel(label));
}

// A failed connect must leave neither a session nor a changed handle.
TEST_F(TokenStackTest, ConnectFailuresLeaveNoSession) {
  plug();
  VMTokenOperations ops;
  // Any value other than 0 serves here, so that a handle reset by a failed connect would be
  // noticed.
  u64 handle = 7;
  EXPECT_EQ(0xFFF0, ops.connect(ByteString(), &handle)) << "an empty list: the monitor client refuses the name";
  EXPECT_EQ(0x1001, ops.checkSession());
  EXPECT_EQ(7u, handle);
  // The second name would work, but the first is not plugged in and the list is not searched
  // further.
  EXPECT_EQ(0xFFF0, ops.connect(list("VEMO-X\0VEMO-A", 13), &handle)) << "only the first name is opened";
  EXPECT_EQ(0x1001, ops.checkSession());
  ASSERT_EQ(0, ops.connect(list("VEMO-A\0VEMO-X", 13), &handle));
  EXPECT_EQ(0, ops.checkSession());
  int kind = 0;
  EXPECT_EQ(0, ops.getKeyKind(&kind));
  EXPECT_EQ(1, kind);
  EXPECT_EQ(0, ops.checkTokenFlag());
  ByteString signature;
  EXPECT_EQ(0x5002, ops.signData(ByteString("data"), 0, 1, 260, signature)) << "an unknown digest type is a bad argument";
  ops.disconnect();
}

// The cell is a pointer that several operations objects may share; it is not tied to the object
// that connected.
TEST_F(TokenStackTest, TheCellIsTheSessionThatConnectSetsAndClearSessionClears) {
  plug();
  VMTokenOperations ops;
  EXPECT_EQ(nullptr, ops.cell());
  // A caller that does not need the handle may pass null.
  ASSERT_EQ(0, ops.connect(ByteString("VEMO-A"), nullptr));
  VMDeviceSession *session = ops.cell();
  EXPECT_EQ(VMSecureTransport::sharedSession(), session);
  // The token methods work in whatever session the cell holds.
  VMTokenOperations borrowed;
  // A second object works in the first one's session without connecting.
  borrowed.setCell(session);
  std::string serial;
  EXPECT_EQ(0, borrowed.getSerialNumber(serial));
  borrowed.setCell(nullptr);
  EXPECT_EQ(0x1001, borrowed.getSerialNumber(serial));
  ops.disconnect();
  EXPECT_EQ(session, ops.cell()) << "disconnect keeps the cell";
  ops.clearSession();
  EXPECT_EQ(nullptr, ops.cell());
  // Puts the disconnected session back, so the cell is not null before the connect that fails.
  // checkSession accepts it although the connection is gone.
  ops.setCell(session);
  EXPECT_EQ(0, ops.checkSession());
  EXPECT_EQ(0xFFF0, ops.connect(ByteString(), nullptr));
  EXPECT_EQ(nullptr, ops.cell()) << "a failed connect clears the cell";
}

// Follows the counter from reading it to locking the PIN. The token counts, and the host
// translates 63Cx into 30Cx.
TEST_F(TokenStackTest, TryCounterAndWrongPins) {
  plug();
  VMTokenOperations ops;
  ASSERT_EQ(0, ops.connect(ByteString("VEMO-A"), nullptr));
  const struct {
    // written is the value expected in the output: with 0 tries the call fails with 3002 and the
    // -5 set before must remain.
    int tries, result, written;
  } counter[] = {{10, 0, 10}, {9, 0, 9}, {1, 0, 1}, {0, 0x3002, -5}};
  for (const auto &c : counter) {
    token_->setTries(c.tries);
    int tries = -5;
    EXPECT_EQ(c.result, ops.getPinRetries(&tries)) << c.tries;
    EXPECT_EQ(c.written, tries) << c.tries;
  }
  token_->setTries(3);
  // Three tries, one used: the token answers 63C2, which becomes 30C2.
  EXPECT_EQ(0x30C2, ops.verifyPin(ByteString("wrong")));
  EXPECT_EQ(0x30C1, ops.verifyPin(ByteString("wrong")));
  EXPECT_EQ(0, ops.verifyPin(ByteString("12345678"))) << "a right PIN restores the tries";
  EXPECT_EQ(10, token_->tries());
  token_->setTries(1);
  // The last try is used up, so the answer is the code for locked instead of 30C0. From here on
  // even the right PIN is refused, and so is a change.
  EXPECT_EQ(0x3002, ops.verifyPin(ByteString("wrong")));
  EXPECT_EQ(0x3002, ops.verifyPin(ByteString("12345678"))) << "locked";
  EXPECT_EQ(0x3002, ops.changePin(ByteString("12345678"), ByteString("abcdefgh")));
  ops.disconnect();
}

// The PIN reset that takes a PIN record: a challenge, then 80 24 01 ref 80 with the structured block (parameter
// bytes ref and attribute 00, the record's PIN); the token takes it after the administrator PIN.
TEST_F(TokenStackTest, PinResetFromARecord) {
  plug();
  ASSERT_EQ(0x9000, connect());
  VMPinRecord newPin, admin, wrong;
  newPin.pin = ByteString("87654321");
  admin.pin = ByteString("88888888");
  wrong.pin = ByteString("00000000");
  // 0x101 has the low byte 1, a valid reference. It must be checked before it is cut to a byte, or
  // the reset would hit the user PIN.
  for (int ref : {0, 3, -1, 0x101}) {
    token_->clearLog();
    EXPECT_EQ(0x0301, VMTokenCommand::c_resetPin(session_, ref, newPin)) << ref;
    EXPECT_TRUE(token_->innerHeaders().empty()) << "nothing is sent for reference " << ref;
  }
  token_->clearLog();
  EXPECT_EQ(0x6982, VMTokenCommand::c_resetPin(session_, 1, newPin)) << "not without the administrator PIN";
  // The challenge is fetched before the token can refuse, so both commands appear.
  EXPECT_EQ((std::vector<Bytes>{{0x00, 0x84, 0x00, 0x00}, {0x80, 0x24, 0x01, 0x01}}), token_->innerHeaders());
  // The administrator PIN has a counter of its own: one wrong attempt leaves nine, and the reset
  // stays refused.
  EXPECT_EQ(0x63C9, VMTokenCommand::c_verifyPin(session_, 2, wrong));
  EXPECT_EQ(0x6982, VMTokenCommand::c_resetPin(session_, 1, newPin));
  EXPECT_EQ("12345678", token_->userPin());

  // Lowered first, so that the return to 10 after the reset is visible.
  token_->setTries(2);
  ASSERT_EQ(0x9000, VMTokenCommand::c_verifyPin(session_, 2, admin));
  EXPECT_EQ(0x9000, VMTokenCommand::c_resetPin(session_, 1, newPin));
  EXPECT_EQ("87654321", token_->userPin());
  EXPECT_EQ(10, token_->tries()) << "the reset PIN has its full tries";
  EXPECT_EQ((std::vector<uint8_t>{0x00}), token_->resetAttributes());
  // The new PIN is tried in a new session, where the administrator's rights no longer help.
  VMTokenCommand::c_disconnect(session_);
  session_ = nullptr;
  VMTokenOperations ops;
  ASSERT_EQ(0, ops.connect(ByteString("VEMO-A"), nullptr));
  EXPECT_EQ(0, ops.verifyPin(ByteString("87654321")));
  ops.disconnect();
}

// The token may hold back its answer until the user confirms, and the host asks again after a
// pause. The pauses go to the function given to the constructor, so the test runs without waiting
// and can count them.
TEST_F(TokenStackTest, ConfirmationPollsAreBoundedAndWaitThroughTheInjectedSleep) {
  plug();
  std::vector<std::chrono::milliseconds> sleeps;
  VMTokenOperations ops([&](std::chrono::milliseconds d) { sleeps.push_back(d); });
  ASSERT_EQ(0, ops.connect(ByteString("VEMO-A"), nullptr));

  // Two polls are answered with "not yet" and the third brings the result.
  token_->setConfirmPolls(2);
  EXPECT_EQ(0, ops.changePin(ByteString("12345678"), ByteString("abcd1234")));
  EXPECT_EQ("abcd1234", token_->userPin());
  EXPECT_EQ((std::vector<std::chrono::milliseconds>{1000ms, 1000ms}), sleeps) << "3 polls, a pause before each later one";

  sleeps.clear();
  token_->setConfirmPolls(0);
  // The PIN was changed above, so the old one is now wrong and costs one of ten tries. The first
  // poll already has the answer, hence no pause.
  EXPECT_EQ(0x30C9, ops.verifyPin(ByteString("12345678"))) << "the poll carries the result";
  EXPECT_TRUE(sleeps.empty());

  token_->setConfirmPolls(-1);  // the user never confirms
  // Giving up after the limit has its own code, 3003, and does not look like a wrong PIN.
  EXPECT_EQ(0x3003, ops.verifyPin(ByteString("abcd1234")));
  // 5000 / 1000 gives five polls, with a pause between two but none after the last.
  EXPECT_EQ(4u, sleeps.size()) << "five polls within the limit";

  token_->setConfirmPolls(0);
  token_->setTries(2);
  token_->answerNextPinWith6988();
  // The PIN is right, yet 6988 makes the host read the counter, and its two tries become 30C2.
  EXPECT_EQ(0x30C2, ops.verifyPin(ByteString("abcd1234"))) << "6988: the try counter answers";
  ops.disconnect();
}

}  // namespace
}  // namespace vemora
