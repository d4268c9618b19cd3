/*
 * Scripts the replies of a token and checks which APDUs DrvSendApduEx and DrvSendApdu send for
 * them and what reaches the caller. A test queues replies on the shared transport(), sends through
 * the slot that SetUp connected, then compares the log in sent(). Replies must be queued before
 * the send, and the log is cleared between steps because it accumulates. A status word that ends
 * an exchange as an error comes back in the low half of the result: 63C2 gives 0xE06163C2.
 */
#include <vector>

#include "tests/token/driver/drv_fixture.h"
#include "token/driver/apdu_exchange.h"

namespace talv::testing {
namespace {

class ApduExchangeTest : public DrvTest {
 protected:
  void SetUp() override {
    DrvTest::SetUp();
    Start();
    slot_ = PlugAndDetect("vid_3c71&pid_d080");
    ASSERT_EQ(slot_, 1u);
  }
  // The answer buffer is exactly as large as the declared room, then cut to the length the driver
  // reports, so answer.size() in the tests is that reported length.
  u32 Send(const Bytes &apdu, Bytes &answer, u32 room = 4096, u32 mode = 0) {
    answer.assign(room, 0);
    u32 len = 0;
    u32 rc = DrvSendApduEx(slot_, mode, apdu.data(), static_cast<u32>(apdu.size()), answer.data(), room, &len);
    answer.resize(len);
    return rc;
  }
  std::vector<Bytes> &sent() { return transport().sent; }
  u32 slot_ = 0;
};

// Counting bytes make a lost, repeated or swapped piece visible; they wrap after 255.
Bytes Filled(size_t n, u8 first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(first + i);
  return b;
}

Bytes Concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ApduExchangeTest, ExtendedApduGoesOutInEnvelopesOnlyWhenChainingIsOn) {
  Bytes apdu = Concat({0x80, 0x10, 0x00, 0x00, 0x00, 0x01, 0x27}, Filled(293));
  ASSERT_EQ(apdu.size(), 300u);
  Bytes answer;
  transport().Status(0x9000);
  EXPECT_EQ(Send(apdu, answer), 0u);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0], apdu);

  sent().clear();
  // With chaining on, the 300 bytes go out as 255 (0xFF) and 45 (0x2D) bytes, and an empty third
  // envelope fetches the answer. That is why three replies are queued for one Send.
  u32 on = 1;
  ASSERT_EQ(DrvSet(slot_, DRV_PARAM_EXT_APDU, &on, 4), 0u);
  transport().Status(0x9000);
  transport().Status(0x9000);
  transport().Answer({0xCA, 0xFE});
  EXPECT_EQ(Send(apdu, answer), 0u);
  EXPECT_EQ(answer, (Bytes{0xCA, 0xFE}));
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[0], Concat({0x00, 0xC2, 0x00, 0x00, 0xFF}, Bytes(apdu.begin(), apdu.begin() + 255)));
  EXPECT_EQ(sent()[1], Concat({0x00, 0xC2, 0x00, 0x00, 0x2D}, Bytes(apdu.begin() + 255, apdu.end())));
  EXPECT_EQ(sent()[2], (Bytes{0x00, 0xC2, 0x00, 0x00, 0x00}));

  // Six bytes are never chained, whatever byte 4 holds.
  sent().clear();
  transport().Status(0x9000);
  EXPECT_EQ(Send({0x00, 0xB0, 0x00, 0x00, 0x00, 0x10}, answer), 0u);
  EXPECT_EQ(sent().size(), 1u);
}

// The low byte of 61xx becomes the length asked for: 6110 leads to a GET RESPONSE for 0x10 bytes,
// so 4 + 16 = 20 arrive. 6AA6 leads to the A6 command instead, and the two may follow each other
// within one answer. The pieces are joined in order.
TEST_F(ApduExchangeTest, LongAnswersAreCollectedThroughContinuationAndGetResponse) {
  struct Case {
    const char *name;
    std::vector<ScriptedTransport::Reply> replies;
    std::vector<Bytes> follow;
    Bytes data;
  } cases[] = {
      {"61xx",
       {{Filled(4), 0xE0616110}, {Filled(16, 4), 0}},
       {{0x00, 0xC0, 0x00, 0x00, 0x10}},
       Filled(20)},
      {"6AA6 twice",
       {{Filled(3), 0xE0616AA6}, {Filled(3, 3), 0xE0616AA6}, {Filled(2, 6), 0}},
       {{0x00, 0xA6, 0x00, 0x00, 0x08}, {0x00, 0xA6, 0x00, 0x00, 0x08}},
       Filled(8)},
      {"6AA6 then 61xx",
       {{Filled(2), 0xE0616AA6}, {Filled(2, 2), 0xE0616100}, {Filled(2, 4), 0}},
       {{0x00, 0xA6, 0x00, 0x00, 0x08}, {0x00, 0xC0, 0x00, 0x00, 0x00}},
       Filled(6)},
  };
  for (const Case &c : cases) {
    sent().clear();
    transport().answers.assign(c.replies.begin(), c.replies.end());
    Bytes answer;
    EXPECT_EQ(Send({0x80, 0xB0, 0x00, 0x00, 0x00}, answer), 0u) << c.name;
    EXPECT_EQ(answer, c.data) << c.name;
    ASSERT_EQ(sent().size(), c.follow.size() + 1) << c.name;
    for (size_t i = 0; i < c.follow.size(); ++i) EXPECT_EQ(sent()[i + 1], c.follow[i]) << c.name;
  }
}

TEST_F(ApduExchangeTest, EndlessContinuationIsBoundedAndNeverWritesPastTheRoom) {
  // One byte per reply cannot fill the room of 200, so only the limit on continuations ends this
  // exchange; the extra send is the command itself.
  for (int i = 0; i < 100; ++i) transport().Answer(Filled(1), 0xE0616AA6);
  Bytes answer;
  EXPECT_EQ(Send({0x80, 0xB0, 0x00, 0x00, 0x00}, answer, 200), DRV_ERR_READ);
  EXPECT_EQ(sent().size(), qe::drv::kMaxContinuations + 1);

  transport().answers.clear();
  sent().clear();
  // Two pieces of 100 bytes fit into 250, the third would make 300: the exchange stops after three
  // sends, with the reported length at the full room.
  for (int i = 0; i < 10; ++i) transport().Answer(Filled(100), 0xE0616AA6);
  // The answer vector has exactly the declared room: ASan sees any write past it.
  EXPECT_EQ(Send({0x80, 0xB0, 0x00, 0x00, 0x00}, answer, 250), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(answer.size(), 250u);
  EXPECT_EQ(sent().size(), 3u);

  transport().answers.clear();
  transport().Answer(Filled(64));
  EXPECT_EQ(Send({0x80, 0xB0, 0x00, 0x00, 0x00}, answer, 16), QE_ERR_BUFFER_TOO_SMALL);
}

// 6FFA is sent again once, and a second 6FFA goes to the caller. 63C2 must go out a single time,
// since a repeat of a wrong PIN would use up another try.
TEST_F(ApduExchangeTest, RetryRuleOfStatusWords) {
  struct Case {
    const char *name;
    std::vector<u16> sws;
    u32 rc;
    size_t sends;
  } cases[] = {
      {"6FFA twice: sent twice", {0x6FFA, 0x6FFA}, 0xE0616FFA, 2},
      {"6FFA then 9000", {0x6FFA, 0x9000}, 0, 2},
      {"6FFB in plain mode: retried", {0x6FFB, 0x9000}, 0, 2},
      {"63C2 is an answer", {0x63C2}, 0xE06163C2, 1},
  };
  for (const Case &c : cases) {
    sent().clear();
    transport().answers.clear();
    for (u16 sw : c.sws) transport().Status(sw);
    Bytes answer;
    // A VERIFY PIN: the retry rule decides how often the token counts it.
    EXPECT_EQ(Send({0x00, 0x20, 0x00, 0x01, 0x04, 1, 2, 3, 4}, answer), c.rc) << c.name;
    EXPECT_EQ(sent().size(), c.sends) << c.name;
  }
}

// A connected slot has both low flag bits set; after 6FF2 only bit 0 is left.
TEST_F(ApduExchangeTest, ConnectedBitDropsOn6FF2InPlainMode) {
  transport().Status(0x6FF2);
  Bytes answer;
  EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), 0xE0616FF2);
  u32 flags = 0, len = 4;
  ASSERT_EQ(DrvGet(slot_, DRV_PARAM_FLAGS, &flags, &len), 0u);
  EXPECT_EQ(flags & 3u, 1u);
}

// Slot 0 is outside the range, while slot 2 is a valid number with no device, hence the two
// different errors. The length starts at 99 to show that a refusal resets it.
TEST_F(ApduExchangeTest, RefusedBeforeAnythingIsSent) {
  const u8 apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  u8 resp[16];
  u32 len = 99;
  EXPECT_EQ(DrvSendApdu(slot_, 7, apdu, 5, resp, &len), DRV_ERR_PARAM);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(DrvSendApdu(0, 0, apdu, 5, resp, &len), DRV_ERR_BAD_SLOT);
  EXPECT_EQ(DrvSendApdu(2, 0, apdu, 5, resp, &len), DRV_ERR_DEVICE_GONE);
  EXPECT_TRUE(sent().empty());
}

// With null for both buffer and length the call still succeeds, and the 6AA6 is still followed by
// its second command.
TEST_F(ApduExchangeTest, AnswerWithoutRoomIsDroppedButContinuationStillRuns) {
  transport().Answer(Filled(3), 0xE0616AA6);
  transport().Answer(Filled(3));
  const u8 apdu[] = {0x80, 0xB0, 0x00, 0x00, 0x00};
  EXPECT_EQ(DrvSendApdu(slot_, 0, apdu, 5, nullptr, nullptr), 0u);
  EXPECT_EQ(sent().size(), 2u);
}

}  // namespace
}  // namespace talv::testing
