/*
 * Tests secure messaging: two tests call the packaging and padding functions directly, the others
 * send commands through DrvSendApduEx and let an SmCard answer. The test parameter is the mode
 * handed to the driver. The scripted transport passes the driver's commands to the card, which
 * agrees a key, unwraps, and by default answers with the command reversed. The first command of a
 * test sets off the agreement, so tests that damage later traffic send a good one first, then
 * switch on a card fault and compare the result code and the card's counters.
 */
#include <stdlib.h>

#include <filesystem>

#include "common/crypto/qe_symm.h"
#include "tests/common/runtime/fake_clock.h"
#include "tests/token/driver/drv_fixture.h"
#include "tests/token/driver/sm_card.h"
#include "token/driver/secure_messaging.h"

namespace talv::testing {
namespace {

// The fixed session id shows up in the clear ahead of the ciphertext, which lets the layout test
// compare exact head bytes.
BlkSmContextTag Session(u32 algorithm) {
  BlkSmContextTag sm{};
  const u8 sid[4] = {0xA1, 0xA2, 0xA3, 0xA4}, key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(qe::drv::SmStoreSession(&sm, algorithm, sid, key), 0u);
  return sm;
}

// The length field counts what follows it. In mode 4, 5 bytes take 11 of padding, so the data is
// three zeros, the pad count 0B, the 4-byte id and 16 encrypted bytes: 24 (0x18), or 29 with the
// 5-byte header. 250 bytes pad to 256, and 8 + 256 = 264 needs the long form 00 01 08. Mode 6 has
// 12 bytes ahead of the ciphertext and a 4-byte MAC behind it: 12 + 16 + 4 = 32 (0x20).
TEST(DrvSecureMessagingWrap, CommandLayoutByLengthAndMode) {
  struct Case {
    u32 mode, len;
    Bytes head;  // up to and including the session id
    u32 total;
  } cases[] = {
      {4, 5, {0x80, 0x33, 0x53, 0x4D, 0x18, 0x00, 0x00, 0x00, 0x0B, 0xA1, 0xA2, 0xA3, 0xA4}, 29},
      {4, 16, {0x80, 0x33, 0x53, 0x4D, 0x18, 0x00, 0x00, 0x00, 0x00, 0xA1, 0xA2, 0xA3, 0xA4}, 29},
      {4, 250, {0x80, 0x33, 0x53, 0x4D, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x06, 0xA1, 0xA2, 0xA3, 0xA4}, 271},
      {6, 5, {0x80, 0x33, 0x53, 0x4D, 0x20, 0x00}, 37},
  };
  for (const Case &c : cases) {
    BlkSmContextTag sm = Session(SYMM_ALG_SM4);
    // 15 is the 7-byte long header plus 8 bytes ahead of the ciphertext; 23 is 7 + 12 plus the
    // 4-byte MAC. A short command therefore asks for two bytes more than it fills: 31 against 29
    // for 5 bytes in mode 4.
    u32 room = c.len + (16 - c.len % 16) % 16 + (c.mode == 6 ? 23 : 15);
    Bytes apdu(c.len, 0x5A), out(room);
    u32 outLen = room;
    ASSERT_EQ(qe::drv::SmPackage(c.mode, &sm, apdu.data(), c.len, out.data(), &outLen), 0u) << c.len;
    EXPECT_EQ(outLen, c.total) << c.len;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.head.size()), c.head) << c.len;
    // One byte short of the room the mode asks for (the length form's worst case) is refused.
    --room;
    // For 5 bytes in mode 4 this leaves 30 bytes, which would hold the 29 of output, and the call
    // must still refuse.
    Bytes small(room);
    EXPECT_EQ(qe::drv::SmPackage(c.mode, &sm, apdu.data(), c.len, small.data(), &room), DRV_ERR_NO_MEMORY);
  }
}

// The offset is where the payload starts: 2 lead bytes + 8 FF bytes + the separator = 11. Zero
// means refused, here for seven FF bytes, a wrong lead or separator byte, or a block of 100 bytes.
TEST(DrvSecureMessagingWrap, RsaPaddingCheckNeedsEightFfBytes) {
  struct Case {
    u32 len, ffs;
    u8 lead, separator;
    u32 offset;
  } cases[] = {{128, 7, 0x01, 0x00, 0}, {128, 8, 0x01, 0x00, 11}, {128, 9, 0x01, 0x00, 12},
               {256, 8, 0x01, 0x00, 11}, {128, 8, 0x02, 0x00, 0}, {128, 8, 0x01, 0x01, 0}, {100, 8, 0x01, 0x00, 0}};
  for (const Case &c : cases) {
    Bytes block(c.len, 0x33);
    block[0] = 0x00;
    block[1] = c.lead;
    std::fill(block.begin() + 2, block.begin() + 2 + c.ffs, 0xFF);
    block[2 + c.ffs] = c.separator;
    EXPECT_EQ(CheckRsaPkcs01Padding(block.data(), c.len), c.offset) << c.len << " " << c.ffs;
  }
}

class DrvSecureMessagingTest : public DrvTest, public ::testing::WithParamInterface<u32> {
 protected:
  void SetUp() override {
    DrvTest::SetUp();
    keys_ = std::filesystem::temp_directory_path() / ("talv-factory-" + std::to_string(getpid()));
    card_.WriteFactoryKeys(keys_);
    setenv("TALV_FACTORY_KEYS", keys_.c_str(), 1);
    Start();
    // Must follow DrvTest::SetUp, whose Install resets the whole transport, this responder
    // included.
    transport().responder = [this](const Bytes &c) { return card_(c); };
    ASSERT_EQ(PlugAndDetect("vid_3c71&pid_d080"), 1u);
  }
  void TearDown() override {
    unsetenv("TALV_FACTORY_KEYS");
    std::filesystem::remove(keys_);
    DrvTest::TearDown();
  }
  // Sends one wrapped command; every command is stamped one millisecond after the last.
  u32 Send(const Bytes &apdu, Bytes &answer) {
    // Without the step two commands could carry equal time stamps, and the stale stamp test would
    // echo a value that still matches.
    clock_.Advance(1);
    answer.assign(4096, 0);
    u32 len = 0;
    u32 rc = DrvSendApduEx(1, GetParam(), apdu.data(), static_cast<u32>(apdu.size()), answer.data(), 4096, &len);
    answer.resize(len);
    return rc;
  }
  static bool Timed() { return GetParam() == 5 || GetParam() == 6; }
  // With the card's fault on, the agreement is refused; with it off again, the next command agrees afresh.
  void ExpectAgreementRefusedWhile(bool &fault) {
    fault = true;
    Bytes answer;
    EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), SM_ERR_AGREEMENT);
    fault = false;
    EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), 0u);
  }

  qe::testing::FakeClock clock_;
  // Declared after clock_ so that it is destroyed first, while the clock still exists.
  qe::ScopedClock scoped_{clock_};
  SmCard card_;
  std::filesystem::path keys_;
};

TEST_P(DrvSecureMessagingTest, OneAgreementThenManyWrappedCommands) {
  for (u32 i = 0; i < 20; ++i) {
    Bytes apdu = {0x00, 0xB0, 0x00, static_cast<u8>(i), 0x03, 1, 2, static_cast<u8>(i)};
    Bytes answer;
    ASSERT_EQ(Send(apdu, answer), 0u) << i;
    // The reversed bytes show that the card decrypted the command correctly and that its answer
    // was decrypted in turn.
    EXPECT_EQ(answer, Bytes(apdu.rbegin(), apdu.rend())) << i;
  }
  EXPECT_EQ(card_.agreements, 1u);
  EXPECT_EQ(card_.innerCommands.size(), 20u);
  // A long command goes out with the extended length form and comes back whole.
  Bytes big(1000, 0x77), answer;
  big[4] = 0x00;
  ASSERT_EQ(Send(big, answer), 0u);
  EXPECT_EQ(answer.size(), big.size());
}

TEST_P(DrvSecureMessagingTest, LostSessionIsAgreedAgainExactlyOnce) {
  Bytes answer;
  ASSERT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), 0u);
  // The card has wrapped one command so far, so the next one meets 6FFB. The driver must agree a
  // second session and send that command again; the card runs it once, which makes two inner
  // commands in total.
  card_.sessionExpiresAfter = 1;
  ASSERT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), 0u);
  EXPECT_EQ(card_.agreements, 2u);
  EXPECT_EQ(card_.innerCommands.size(), 2u);
}

TEST_P(DrvSecureMessagingTest, CardStatusWordOfTheInnerCommandIsTheResult) {
  card_.inner = [](const Bytes &) { return Bytes{0x63, 0xC2}; };
  Bytes answer;
  EXPECT_EQ(Send({0x00, 0x20, 0x00, 0x01, 0x02, 0x31, 0x32}, answer), 0xE06163C2u);
  EXPECT_TRUE(answer.empty());
}

TEST_P(DrvSecureMessagingTest, DamagedAnswersAreRefused) {
  Bytes answer;
  ASSERT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), 0u);
  card_.truncateNextAnswer = true;
  EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), SM_ERR_UNWRAP);
  // The untimed modes carry neither a MAC nor a time stamp, so these two faults are tried in modes
  // 5 and 6 alone.
  if (Timed()) {
    card_.tamperNextAnswer = true;
    EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), SM_ERR_UNWRAP);
    // The card computes its MAC over the old stamp, so the MAC is right and the stamp comparison
    // alone can refuse the answer.
    card_.staleTimeStamp = true;
    EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), SM_ERR_UNWRAP);
  }
  // A refused answer must not cost the session: no new agreement took place.
  EXPECT_EQ(card_.agreements, 1u);
}

TEST_P(DrvSecureMessagingTest, FailedAgreementIsTriedAfreshByTheNextCommand) {
  card_.badFactorySignature = true;
  Bytes answer;
  EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), SM_ERR_AGREEMENT);
  // Bit 0 must stay clear after a failure, or the next command would go out under a session that
  // was never agreed.
  EXPECT_EQ(g_blkDrvGlobal.slots[0].sm.flags & 1u, 0u);
  card_.badFactorySignature = false;
  EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), 0u);
  EXPECT_EQ(card_.agreements, 2u);
}

TEST_P(DrvSecureMessagingTest, MissingOrUnknownFactoryKeyFailsTheAgreement) {
  // Only timed answers name a key version, and the key file stops at version 2. The other modes
  // lose the file itself, both through its own variable and through the configuration directory.
  if (Timed()) card_.keyVersion_ = 3;
  else unsetenv("TALV_FACTORY_KEYS"), setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
  Bytes answer;
  EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), SM_ERR_AGREEMENT);
  unsetenv("XDG_CONFIG_HOME");
}

TEST_P(DrvSecureMessagingTest, WaitCommandGoesUnwrappedAndIsNotRepeated) {
  Bytes answer;
  ASSERT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), 0u);
  // The token lost the session while the user was to press its button.
  transport().responder = [this](const Bytes &c) {
    return c[0] == 0xFF ? ScriptedTransport::Reply{{}, 0xE0616FFB} : card_(c);
  };
  size_t before = transport().sent.size();
  // 6FFB carries every bit of 6A80, so the wrapped exchange reports it as 6FFF.
  EXPECT_EQ(Send({0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x27, 0x00, 0x00}, answer), 0xE0616FFFu);
  // One more command means neither a new agreement nor a repeat, although 6FFB on a wrapped
  // command sets off both.
  ASSERT_EQ(transport().sent.size(), before + 1);
  EXPECT_EQ(transport().sent.back()[0], 0xFF);
}

using DrvSecureMessagingSm2Test = DrvSecureMessagingTest;

TEST_P(DrvSecureMessagingSm2Test, AgreementAnswerForms) {
  Bytes answer;
  // The right answer is 68 bytes of body, a 64-byte signature, 116 of ciphertext and another
  // 64-byte signature, 312 in all; the prefix adds 4.
  card_.modeSixFormInModeFour = true;  // 316 bytes where 312 belong
  EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), SM_ERR_AGREEMENT);
  card_.modeSixFormInModeFour = false;
  card_.ciphertextC1C2C3 = true;
  EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}, answer), 0u);
  EXPECT_EQ(card_.agreements, 2u);
}

INSTANTIATE_TEST_SUITE_P(Mode4, DrvSecureMessagingSm2Test, ::testing::Values(4u));

using DrvSecureMessagingLegacyTest = DrvSecureMessagingTest;

TEST_P(DrvSecureMessagingLegacyTest, FirstAnswerTooShortForTheModulusIsRefused) {
  ExpectAgreementRefusedWhile(card_.legacyShortFirstAnswer);
}

INSTANTIATE_TEST_SUITE_P(Mode2, DrvSecureMessagingLegacyTest, ::testing::Values(2u));

using DrvSecureMessagingRsaTest = DrvSecureMessagingTest;

// The block is signed with the real factory key and holds the right hash value, so the host has to
// compare the hash identifier as well.
TEST_P(DrvSecureMessagingRsaTest, FactoryBlockNamingAnotherHashIsRefused) {
  ExpectAgreementRefusedWhile(card_.badFactoryDigestInfo);
}

INSTANTIATE_TEST_SUITE_P(Modes3And5, DrvSecureMessagingRsaTest, ::testing::Values(3u, 5u));

// Runs the shared tests in each of the five modes; the suites above add those that fit one kind of
// agreement.
INSTANTIATE_TEST_SUITE_P(Modes, DrvSecureMessagingTest, ::testing::Values(4u, 6u, 3u, 5u, 2u),
                         [](const auto &info) { return "Mode" + std::to_string(info.param); });

}  // namespace
}  // namespace talv::testing
