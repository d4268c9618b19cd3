/*
 * Exercises the DrvHid entry points over a virtual USB bus in both framings: one variable-length
 * report per message, and messages cut into 64-byte reports. The token type given at connect picks
 * the framing, so the interface plugged in has to speak the same one. Commands go out as feature
 * reports that are set and answers come back as feature reports that are fetched. Tests compare
 * what the caller received with the host's transfer log and the card's list of commands, which
 * tells a repeated report from a command that was run twice. Raw interfaces supply hand-written
 * frames for the malformed and busy cases.
 */
#include "tests/token/usb/virtual_bus_fixture.h"
#include "token/usb/usb_result.h"

namespace talv::testing {
namespace {

using namespace talv::usbhost;

// A test pattern with a fixed first byte of 0x80. n must be at least 1, since that byte is written
// in any case.
Bytes Apdu(size_t n) {
  Bytes apdu = Pattern(n, 3);
  apdu[0] = 0x80;
  return apdu;
}

class HidTransportTest : public VirtualBusTest {
 protected:
  // The handle uses the variable-length framing unless a test passes TOKEN_TYPE_GM.
  u64 PlugAndConnect(std::shared_ptr<VirtualInterface> interface, u32 tokenType = TOKEN_TYPE_FAT) {
    Plug({{HidInterfaceDescriptor(0), std::move(interface)}});
    EXPECT_EQ(DrvHidInit(), 0u);
    return Connect(DrvHidList, DrvHidConnect, tokenType);
  }
  // Mode 0 leaves out the key exchange, so the first report in the log is the command itself.
  u32 Send(u64 handle, const Bytes &apdu, Bytes &resp, u32 mode = 0) {
    resp.assign(4112, 0);
    u32 len = 0;
    u32 rc = DrvHidSendApdu(handle, mode, apdu.data(), u32(apdu.size()), resp.data(), &len);
    resp.resize(len);
    return rc;
  }
  // Reports in the order they were tried, including those that failed on the way.
  std::vector<Bytes> SentReports() {
    std::vector<Bytes> out;
    for (const auto &r : host_.Log())
      if (r.kind == TransferKind::ControlOut) out.push_back(r.data);
    return out;
  }
};

// The framing text only serves the test's name; tokenType decides which interface is plugged in
// and how the driver speaks.
struct EchoCase {
  const char *framing;
  u32 tokenType;
  size_t size;
};

class HidEchoTest : public HidTransportTest, public ::testing::WithParamInterface<EchoCase> {};

// The answer of the variable-length framing is read in one 3,344-byte report, so long echoes are cut there.
TEST_P(HidEchoTest, ApduRoundTrips) {
  const EchoCase &c = GetParam();
  auto card = std::make_shared<ScriptedCard>();
  // The echo stops at 3,000 bytes, which with the status word and the 3 header bytes still fits
  // one answer report.
  card->AddEcho({}, 3000);
  bool fat = c.tokenType == TOKEN_TYPE_FAT;
  // The emulated interface is chosen together with the token type. A mismatch would make the two
  // sides speak different framings.
  u64 handle = PlugAndConnect(fat ? MakeZOzuvHidInterface(card) : MakeGmHidInterface(card), c.tokenType);
  Bytes apdu = Apdu(c.size), resp;
  ASSERT_EQ(Send(handle, apdu, resp), 0u);
  ASSERT_EQ(card->Commands().size(), 1u);
  EXPECT_EQ(card->Commands()[0], apdu);
  EXPECT_EQ(resp, Bytes(apdu.begin(), apdu.begin() + std::min<size_t>(apdu.size(), 3000)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HidEchoTest,
                         ::testing::Values(EchoCase{"zozuv", TOKEN_TYPE_FAT, 5}, EchoCase{"zozuv", TOKEN_TYPE_FAT, 255},
                                           EchoCase{"zozuv", TOKEN_TYPE_FAT, 270}, EchoCase{"zozuv", TOKEN_TYPE_FAT, 4000},
                                           EchoCase{"gm", TOKEN_TYPE_GM, 5}, EchoCase{"gm", TOKEN_TYPE_GM, 255},
                                           EchoCase{"gm", TOKEN_TYPE_GM, 270}, EchoCase{"gm", TOKEN_TYPE_GM, 4000}),
                         [](const auto &info) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and wants each one unique, as in gm_270.
                           return std::string(info.param.framing) + "_" + std::to_string(info.param.size);
                         });

TEST_F(HidTransportTest, FrameClassAndPaddingFollowTheSenderRule) {
  auto card = std::make_shared<ScriptedCard>();
  // A short echo keeps the answer small, as only the frame sent matters here.
  card->AddEcho({}, 16);
  u64 handle = PlugAndConnect(MakeZOzuvHidInterface(card));
  Bytes resp;
  // A frame is 3 header bytes, the APDU and the padding: 3 + 5 + 0 = 8, 3 + 270 + 63 = 336 and 3 +
  // 4,000 + 109 = 4,112. An APDU of 4,110 would need 4,113 bytes and is refused.
  struct {
    size_t apdu;
    size_t frame;
    uint8_t cls, padding;
  } cases[] = {{5, 8, 0x01, 0}, {270, 336, 0x23, 63}, {4000, 4112, 0x36, 109}};
  for (const auto &c : cases) {
    host_.ClearLog();
    ASSERT_EQ(Send(handle, Apdu(c.apdu), resp), 0u);
    auto sent = SentReports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), c.frame);
    EXPECT_EQ(sent[0][0], c.cls);
    EXPECT_EQ(sent[0][1], c.padding);
    EXPECT_EQ(sent[0][2], 0x04);
  }
  EXPECT_EQ(Send(handle, Apdu(4110), resp), DRV_ERR_PARAM) << "larger than the 4,112-byte command buffer";
}

TEST_F(HidTransportTest, AnswerFramesUnpack) {
  // The payload is what remains after 3 header bytes and the padding, and its last two bytes are
  // the status word. In 01 01 04 12 34 6A 82 00 that leaves 8 - 3 - 1 = 4 bytes: the data 12 34
  // and the status 6A82, which is returned as 0xE0616A82. The data is handed over with an error
  // status too.
  struct Case {
    const char *answer;
    u32 rc;
    const char *data;
  } cases[] = {
      {"01 03 04 90 00 00 00 00", 0, ""},
      {"01 02 04 90 00 00 00 00", 0xE0610000, "90"},
      {"01 01 04 12 34 6A 82 00", 0xE0616A82, "1234"},
      {"01 05 04 90 00 00 00 00", DRV_ERR_MALFORMED, ""},      // one byte of payload: no status word
      {"01 08 04 90 00 00 00 00", DRV_ERR_MALFORMED, ""},      // more padding than the class allows
      {"02 00 04 90 00 00 00 00", DRV_ERR_MALFORMED, ""},      // class says 16 bytes, 8 arrived
      {"40 00 04 90 00 00 00 00", DRV_ERR_MALFORMED, ""},      // class far beyond what arrived
      {"01 03 55 90 00 00 00 00", DRV_ERR_UNKNOWN_FRAME, ""},  // unknown frame type
      {"01 00 00 00 00 00 12 00", 0xE0619012, ""},             // finished with a code
  };
  for (const auto &c : cases) {
    auto raw = std::make_shared<RawInterface>();
    // The previous token is removed first, so Connect can only find the new one.
    ResetBus();
    u64 handle = PlugAndConnect(raw);
    raw->QueueIn(Hex(c.answer));
    Bytes resp;
    EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), c.rc) << c.answer;
    if (c.rc != DRV_ERR_UNKNOWN_FRAME) {
      EXPECT_EQ(resp, Hex(c.data)) << c.answer;
    }
    DrvHidDisconnect(handle);
  }
}

TEST_F(HidTransportTest, BusyTokenIsPolledThenAskedForItsAnswer) {
  auto card = std::make_shared<ScriptedCard>();
  // Busy for three rounds before the answer is ready.
  card->AddRule({Hex("0020"), Hex("AA 9000"), 3});
  u64 handle = PlugAndConnect(MakeZOzuvHidInterface(card));
  u64 before = clock_.TickMilliseconds();
  Bytes resp;
  ASSERT_EQ(Send(handle, Hex("0020000100"), resp), 0u);
  EXPECT_EQ(resp, Hex("AA"));
  EXPECT_GE(clock_.TickMilliseconds() - before, 15u) << "three busy frames of 5 ms";
  auto sent = SentReports();
  // Two reports in all: the command and one GET RESPONSE. While the token is busy the driver only
  // reads, so polling adds nothing to this log.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], Hex("01 00 04 00 C0 00 00 00")) << "GET RESPONSE after 'answer waiting'";
  EXPECT_EQ(card->Commands().size(), 1u) << "the command itself went out once";
}

TEST_F(HidTransportTest, BusyInSecondsSleepsTheAskedTime) {
  auto raw = std::make_shared<RawInterface>();
  u64 handle = PlugAndConnect(raw);
  // A status frame that asks for time, then the ordinary answer. The driver must sleep between the
  // two reads instead of giving up or sending again.
  raw->QueueIn(Hex("01 00 00 00 00 02 01 60"));
  raw->QueueIn(Hex("01 03 04 90 00 00 00 00"));
  u64 before = clock_.TickMilliseconds();
  Bytes resp;
  ASSERT_EQ(Send(handle, Hex("00A4000000"), resp), 0u);
  EXPECT_GE(clock_.TickMilliseconds() - before, 1100u);
}

// A token that accepts each report and answers each read with the same frame, so only the driver's
// own limit can end an exchange.
class EndlessStatus : public VirtualInterface {
 public:
  explicit EndlessStatus(Bytes frame) : frame_(std::move(frame)) {}
  TransferStatus SetFeatureReport(uint8_t, std::span<const uint8_t>) override {
    ++sets;
    return TransferStatus::Ok;
  }
  TransferStatus GetFeatureReport(uint8_t, uint16_t, Bytes &report) override {
    report = frame_;
    return TransferStatus::Ok;
  }
  // Counts the reports received, which tells pure polling from sending.
  std::atomic<int> sets{0};

 private:
  Bytes frame_;
};

TEST_F(HidTransportTest, WaitCommandEndsAtItsLimitWithoutSendingAnything) {
  auto token = std::make_shared<EndlessStatus>(Hex("01 00 00 00 00 03 01 60"));
  u64 handle = PlugAndConnect(token);
  // The limit is in the last four bytes, low byte first: 0x0514 is 1,300.
  Bytes wait = Hex("FFFFFFFF 14050000"), resp;  // 1,300 ms
  u64 before = clock_.TickMilliseconds();
  EXPECT_EQ(Send(handle, wait, resp), DRV_ERR_BUSY_TOO_LONG);
  EXPECT_GE(clock_.TickMilliseconds() - before, 1300u);
  // The upper bound matters as well: a sleep the token asks for must not carry the wait far past
  // its limit.
  EXPECT_LT(clock_.TickMilliseconds() - before, 1400u);
  // The driver carries out the wait command itself. It is never put on the wire and only status
  // frames are read.
  EXPECT_EQ(token->sets, 0);
}

// A token that never stops answering status frames ends the exchange at the ordinary limit, not never.
TEST_F(HidTransportTest, EndlessStatusFramesAreBounded) {
  // Three different status frames, each of which would keep a driver without a total limit polling
  // for good.
  for (const char *frame : {"01 00 00 00 00 03 FF 60", "01 00 00 00 00 00 86 00", "01 00 00 00 00 00 00 77"}) {
    auto token = std::make_shared<EndlessStatus>(Hex(frame));
    ResetBus();
    u64 handle = PlugAndConnect(token);
    Bytes resp;
    EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), DRV_ERR_BUSY_TOO_LONG) << frame;
    // The command went out once; running into the limit does not cause a resend.
    EXPECT_EQ(token->sets, 1) << frame;
    DrvHidDisconnect(handle);
  }
}

TEST_F(HidTransportTest, ResetReturnsTheResetBytes) {
  auto card = std::make_shared<ScriptedCard>(Hex("3B 02 14 50"));
  u64 handle = PlugAndConnect(MakeZOzuvHidInterface(card));
  u8 atr[64];
  // The length is the room in atr on entry and the number of reset bytes on return.
  u32 atrLen = sizeof atr;
  ASSERT_EQ(DrvHidReset(handle, atr, &atrLen), 0u);
  EXPECT_EQ(Bytes(atr, atr + atrLen), Hex("3B 02 14 50"));
}

TEST_F(HidTransportTest, FailedReportIsSentAgain) {
  auto card = std::make_shared<ScriptedCard>();
  card->AddEcho();
  u64 handle = PlugAndConnect(MakeZOzuvHidInterface(card));
  // Two stalls, then success: three reports in the log but one command on the card, because a
  // stalled report does not reach it.
  host_.InjectFault({Fault::Effect::Stall, TransferKind::ControlOut, 0, 0, 2});
  Bytes resp;
  ASSERT_EQ(Send(handle, Hex("00A4000000"), resp), 0u);
  EXPECT_EQ(SentReports().size(), 3u);
  EXPECT_EQ(card->Commands().size(), 1u);
}

TEST_F(HidTransportTest, TokenPulledDuringTheExchange) {
  auto card = std::make_shared<ScriptedCard>();
  card->AddEcho();
  u64 handle = PlugAndConnect(MakeZOzuvHidInterface(card));
  // The token goes away while the answer is being read, after the command was sent. The caller is
  // told that the device is gone, not that a read failed.
  host_.InjectFault({Fault::Effect::PullDuring, TransferKind::ControlIn});
  Bytes resp;
  EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), DRV_ERR_DEVICE_GONE);
  // The list has to become empty first; then the old handle must also report the loss.
  ASSERT_TRUE(WaitForListed(DrvHidList, 0));
  EXPECT_EQ(DrvHidCheckDev(handle), DRV_ERR_DEVICE_GONE);
}

// ---- 64-byte framing ----

TEST_F(HidTransportTest, GmMessageIsCutIntoSequencedReports) {
  auto card = std::make_shared<ScriptedCard>();
  card->AddRule({{}, Hex("9000")});
  u64 handle = PlugAndConnect(MakeGmHidInterface(card), TOKEN_TYPE_GM);
  Bytes resp;
  ASSERT_EQ(Send(handle, Apdu(130), resp), 0u);
  auto sent = SentReports();
  ASSERT_EQ(sent.size(), 3u);
  // The high nibble of the control byte is 2 while more reports follow and 0 in the last one; the
  // low nibble counts from 0. A report holds 64 - 3 = 61 data bytes, so 130 is cut into 61, 61 and
  // 8, and the short one is still sent at full size.
  EXPECT_EQ((std::vector<int>{sent[0][1], sent[1][1], sent[2][1]}), (std::vector<int>{0x20, 0x21, 0x02}));
  EXPECT_EQ((std::vector<int>{sent[0][2], sent[1][2], sent[2][2]}), (std::vector<int>{61, 61, 8}));
  for (const auto &r : sent) EXPECT_EQ(r.size(), 64u);
}

// A failed report restarts the message from its first report, so the token rebuilds it whole.
TEST_F(HidTransportTest, GmFailedReportResendsTheWholeMessage) {
  auto card = std::make_shared<ScriptedCard>();
  card->AddEcho();
  u64 handle = PlugAndConnect(MakeGmHidInterface(card), TOKEN_TYPE_GM);
  host_.InjectFault({Fault::Effect::Stall, TransferKind::ControlOut, 0, 1, 1});
  Bytes apdu = Apdu(130), resp;
  ASSERT_EQ(Send(handle, apdu, resp), 0u);
  // The card must get the APDU once and whole. Pieces of the broken try joined to the repeated
  // reports would fail the comparison.
  ASSERT_EQ(card->Commands().size(), 1u);
  EXPECT_EQ(card->Commands()[0], apdu);
  EXPECT_EQ(resp, apdu);
}

// One 64-byte answer report: id 0x21, control byte, data length, data, and zeros to the end. data
// may hold at most 61 bytes.
Bytes GmReport(uint8_t control, const Bytes &data) {
  Bytes r(64, 0);
  r[0] = 0x21;
  r[1] = control;
  r[2] = uint8_t(data.size());
  std::copy(data.begin(), data.end(), r.begin() + 3);
  return r;
}

TEST_F(HidTransportTest, GmControlReportsAndMalformedAnswers) {
  // Control 0xC3 without data means poll again; with the byte 42 it ends the command as
  // 0xE0619042. In the sequence gap the number jumps from 0 to 2. dataLength counts the answer
  // without its status word, so AB 90 00 gives 1.
  struct Case {
    const char *name;
    std::vector<Bytes> reports;
    u32 rc;
    size_t dataLength;
  } cases[] = {
      {"poll then answer", {GmReport(0xC3, {}), GmReport(0xC3, {}), GmReport(0x00, Hex("AB 9000"))}, 0, 1},
      {"long busy then answer", {GmReport(0xC4, {}), GmReport(0x00, Hex("9000"))}, 0, 0},
      {"finished with a code", {GmReport(0xC3, Hex("42"))}, 0xE0619042, 0},
      {"wrong report id", {Hex("22 00 02 90 00")}, DRV_ERR_MALFORMED, 0},
      {"length above 61", {[] { Bytes r = GmReport(0x00, Hex("9000")); r[2] = 62; return r; }()}, DRV_ERR_MALFORMED, 0},
      {"sequence gap", {GmReport(0x20, Pattern(61)), GmReport(0x02, Hex("9000"))}, DRV_ERR_MALFORMED, 0},
      {"bad last nibble", {GmReport(0x30, Hex("9000"))}, DRV_ERR_MALFORMED, 0},
      {"too short", {GmReport(0x00, Hex("90"))}, DRV_ERR_MALFORMED, 0},
  };
  for (const auto &c : cases) {
    auto raw = std::make_shared<RawInterface>();
    ResetBus();
    // Without TOKEN_TYPE_GM the driver would read these reports as variable-length frames.
    u64 handle = PlugAndConnect(raw, TOKEN_TYPE_GM);
    for (const auto &r : c.reports) raw->QueueIn(r);
    Bytes resp;
    EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), c.rc) << c.name;
    EXPECT_EQ(resp.size(), c.dataLength) << c.name;
    DrvHidDisconnect(handle);
  }
}

TEST_F(HidTransportTest, GmAnswerLongerThanItsBufferIsRefused) {
  auto raw = std::make_shared<RawInterface>();
  u64 handle = PlugAndConnect(raw, TOKEN_TYPE_GM);
  // The sequence number has four bits, so it starts at 0 again after 15 and the numbering stays
  // valid throughout. No report is marked as the last, and 70 times 61 is 4,270 bytes, more than
  // the 4,112 that Send provides. The length must therefore be what stops the assembly.
  for (int i = 0; i < 70; ++i) raw->QueueIn(GmReport(uint8_t(0x20 | (i & 0x0F)), Pattern(61)));
  Bytes resp;
  EXPECT_EQ(Send(handle, Hex("00A4000000"), resp), DRV_ERR_MALFORMED);
  EXPECT_TRUE(resp.empty());
}

}  // namespace
}  // namespace talv::testing
