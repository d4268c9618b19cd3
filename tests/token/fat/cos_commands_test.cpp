// Byte-exact checks of the Fat card command builders against a scripted card.
#include "token/fat/cos_commands.h"

#include "common/runtime/lib_init.h"

#include <gtest/gtest.h>

#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_context.h"
#include "token/fat/fat_platform_seam.h"
#include "token/fat/fat_token_cfg.h"
#include "tests/token/fat/scripted_card.h"

using namespace talv::fat_testing;

namespace {

constexpr u32 kSlot = 3;

// Fixture around a scripted card. Queued answers are handed out in order, one per exchange, and
// sent commands are logged, so a test queues answers first, then calls, then compares the log.
// With the queue empty, an exchange ends in DRV_ERR_DEVICE_GONE, which exposes a command the test
// did not plan for.
class CosTest : public ::testing::Test {
 protected:
  void SetUp() override { card().Install(); }
  void TearDown() override {
    ScriptedCard::Uninstall();
    // Both records are kept per slot outside the fixture. A version left in the cache would let
    // the next test's CosGetVersion succeed without sending, which would shift its log indexes and
    // exchange counts.
    for (u32 id : {DRV_PARAM_COS_CACHE, DRV_PARAM_TOKEN_CFG}) DrvSet(kSlot, id, nullptr, 0);
  }
  static ScriptedCard &card() { return ScriptedCard::Get(); }

  // Version and global information loaded, the exchange log cleared.
  void Prime(u16 version, u16 maxAnswer, u16 maxCommand) {
    // The version travels high byte first: 0x0205 becomes BD 02 02 05.
    card().Answer({0xBD, 0x02, static_cast<u8>(version >> 8), static_cast<u8>(version)});
    card().Answer(GlobalInfo1(maxAnswer, maxCommand));
    card().Answer(GlobalInfo2());
    u16 v = 0;
    // These calls must follow the order of the queued answers. The version has to be known first,
    // since it decides the form of the global information command.
    ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &v), 0u);
    ASSERT_EQ(CosGetGlobalInfo(kSlot, nullptr), 0u);
    // Otherwise Sent(0) in a primed test would be the version command.
    card().sent.clear();
  }
  // at() throws when fewer commands were sent than the test expects, so a missing exchange fails
  // the test instead of reading past the log.
  static Bytes Sent(size_t i) { return card().sent.at(i).apdu; }
};

TEST_F(CosTest, VersionIsAskedWithItsParameterAndRetriedOnBusyStatuses) {
  // Both statuses make CosGetVersion send again, so this one call uses three exchanges and takes
  // its value from the last.
  card().Status(0x9FFB);
  card().Status(0x6FFA);
  card().Answer(Hex("BD 02 02 05"));
  u16 v = 0;
  ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &v), 0u);
  EXPECT_EQ(v, 0x0205);
  ASSERT_EQ(card().sent.size(), 3u);
  // Lc is 04: tag BD, length 02, then the parameter 0x0201 high byte first.
  EXPECT_EQ(Sent(0), Hex("80 33 00 00 04 BD 02 02 01"));
  EXPECT_EQ(CosGetVersion(kSlot, 0x0201, &v), 0u);  // cached
  EXPECT_EQ(card().sent.size(), 3u);
}

TEST_F(CosTest, FailedVersionLeavesNoCacheBehind) {
  card().Status(0x6D00);
  u16 v = 0;
  // The status word is combined into the result, so a caller can still see which status the card
  // gave.
  EXPECT_EQ(CosGetVersion(kSlot, 0x0201, &v), DRV_CARD_SW | 0x6D00);
  BlkCosCacheTag *cache = nullptr;
  EXPECT_NE(qe::fat::CosCache(kSlot, &cache), 0u);
}

// The form changes between 0x0204 and 0x0205: the older one carries ten zero bytes (Lc 0C = 2 +
// 10), the newer eleven (Lc 0D = 2 + 11). The second command is the same for both.
TEST_F(CosTest, GlobalInformationFormDependsOnTheCardVersion) {
  struct Case {
    u16 version;
    const char *first;
  } cases[] = {
      {0x0205, "80 33 00 00 0D BB 0B 00 00 00 00 00 00 00 00 00 00 00"},
      {0x0204, "80 33 00 00 0C BB 0A 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    // The cases share one slot, so without this the second case would run with the cached version
    // of the first.
    DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
    // Installing again also restarts the log, which keeps Sent(1) and Sent(2) valid in each pass.
    card().Install();
    card().Answer({0xBD, 0x02, static_cast<u8>(c.version >> 8), static_cast<u8>(c.version)});
    // capability[3] ends up as 0x02 plus bit 7 of 0x81, that is 0x82; bit 0 of 0x81 does not reach
    // that byte.
    card().Answer(GlobalInfo1(256, 512, 0x02, 0x81));
    // 40000 is 0x9C40, with bit 15 set, so a signed 16-bit read of the field would fail the
    // comparison below.
    card().Answer(GlobalInfo2(40000));
    u16 v;
    ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &v), 0u);
    BlkCosCacheTag *cache = nullptr;
    ASSERT_EQ(CosGetGlobalInfo(kSlot, &cache), 0u);
    EXPECT_EQ(Sent(1), Hex(c.first));
    EXPECT_EQ(Sent(2), Hex("80 33 00 00 0A B3 08 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(cache->maxAnswer, 256);
    EXPECT_EQ(cache->maxCommand, 512);
    EXPECT_EQ(cache->ability.capability[3], 0x82);  // flag bit 7 copied
    EXPECT_EQ(cache->ability.sm2OrderC1C3C2, 1u);
    EXPECT_EQ(cache->ability.cardClass, 5u);
    EXPECT_EQ(cache->ability.b3Word2, 40000u);
  }
}

TEST_F(CosTest, ZeroMaximumLengthIsRefusedAndNothingIsCached) {
  card().Answer(Hex("BD 02 02 05"));
  // Only the first global answer is queued, so the zero must be refused before the second command;
  // going on would give DRV_ERR_DEVICE_GONE instead of COS_ERR_ANSWER. Taken as a chunk size, zero
  // would never advance a read.
  card().Answer(GlobalInfo1(0, 1024));
  u16 v;
  ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &v), 0u);
  EXPECT_EQ(CosGetGlobalInfo(kSlot, nullptr), COS_ERR_ANSWER);
  u8 out[4];
  EXPECT_EQ(CosReadFile(kSlot, 0, 4, out), DRV_ERR_DEVICE_GONE);  // asks again, never loops
}

TEST_F(CosTest, ReadsAreChunkedByTheMaximumAnswerLength) {
  Prime(0x0205, 256, 256);
  // Each answer is filled with the low byte of its own length, 0 for 256 and 188 for the last.
  // Finding 188 in out[699] shows that the third chunk was placed behind the other two.
  for (u32 n : {256u, 256u, 188u}) card().Answer(Bytes(n, static_cast<u8>(n)));
  Bytes out(700);
  ASSERT_EQ(CosReadFile(kSlot, 0, 700, out.data()), 0u);
  ASSERT_EQ(card().sent.size(), 3u);
  // P1 and P2 hold the file offset, and the length follows in extended form: 00 01 00 asks for 256
  // bytes. The last command asks for the remaining 700 - 512 = 188, or 0xBC.
  EXPECT_EQ(Sent(0), Hex("80 B0 00 00 00 01 00"));
  EXPECT_EQ(Sent(1), Hex("80 B0 01 00 00 01 00"));
  EXPECT_EQ(Sent(2), Hex("80 B0 02 00 00 00 BC"));
  EXPECT_EQ(out[699], 188);
}

TEST_F(CosTest, ReadAnswersOfTheWrongLengthAreErrors) {
  Prime(0x0205, 256, 256);
  for (size_t answer : {9u, 11u}) {  // a short answer would leave stale bytes, a long one overrun
    card().Answer(Bytes(answer, 0xAA));
    Bytes out(10, 0);
    EXPECT_EQ(CosReadFile(kSlot, 0, 10, out.data()), COS_ERR_ANSWER) << answer;
  }
}

// Offsets have 16 bits, so 0x10000 cannot be expressed, and 0xFFFE + 4 runs past the end although
// its start fits. A zero length succeeds without an exchange. Priming first means that no limits
// need loading, so the log must stay empty.
TEST_F(CosTest, ReadRangeChecksSendNothing) {
  Prime(0x0205, 256, 256);
  u8 out[4];
  EXPECT_EQ(CosReadFile(kSlot, 0, 0, out), 0u);
  EXPECT_EQ(CosReadFile(kSlot, 0x10000, 1, out), COS_ERR_RANGE);
  EXPECT_EQ(CosReadFile(kSlot, 0xFFFE, 4, out), COS_ERR_RANGE);
  EXPECT_TRUE(card().sent.empty());
}

TEST_F(CosTest, WritesCarryOffsetAndExtendedLength) {
  // With a command limit of 4, six bytes go out as 4 + 2, and the second offset moves from 0x1234
  // to 0x1238. The length stays in its three-byte extended form even for such small chunks.
  Prime(0x0205, 256, 4);
  card().Answer({});
  card().Answer({});
  const Bytes data = Hex("01 02 03 04 05 06");
  ASSERT_EQ(CosWriteFile(kSlot, data.data(), 0x1234, 6), 0u);
  EXPECT_EQ(Sent(0), Hex("80 D6 12 34 00 00 04 01 02 03 04"));
  EXPECT_EQ(Sent(1), Hex("80 D6 12 38 00 00 02 05 06"));
}

// The first length depends on the version: 0x1C from 0x0200 on, 0x14 for 0x0105. On 6A80 the tag's
// length and Lc both drop by 8, for example 1C to 14 and 1E to 16.
TEST_F(CosTest, IdentityRetriesEightBytesShorterOn6A80) {
  struct Case {
    u16 version;
    const char *first, *second;
  } cases[] = {
      {0x0205, "80 33 00 00 1E B6 1C", "80 33 00 00 16 B6 14"},
      {0x0200, "80 33 00 00 1E B6 1C", "80 33 00 00 16 B6 14"},
      {0x0105, "80 33 00 00 16 B6 14", "80 33 00 00 0E B6 0C"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
    card().Install();
    card().Answer({0xBD, 0x02, static_cast<u8>(c.version >> 8), static_cast<u8>(c.version)});
    u16 v;
    ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &v), 0u);
    card().Status(0x6A80);
    // Twelve bytes follow the tag and length: vendor id 3C71, product id D080, then the eight-byte
    // serial number.
    card().Answer(Hex("B6 0C 3C 71 D0 80 51 4C 00 00 00 00 00 07"));
    u8 serial[32];
    u32 len = sizeof serial;
    ASSERT_EQ(CosGetSn(kSlot, serial, &len), 0u);
    EXPECT_EQ(Bytes(serial, serial + len), Hex("51 4C 00 00 00 00 00 07"));
    const Bytes first = Sent(1), second = Sent(2);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 7), Hex(c.first));
    EXPECT_EQ(first.size() - second.size(), 8u);
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 7), Hex(c.second));
    u16 vid, pid;
    // No answer is left in the queue, so both ids must come from the identity that CosGetSn
    // already fetched.
    ASSERT_EQ(CosGetVidPid(kSlot, &vid, &pid), 0u);
    EXPECT_EQ(vid, 0x3C71);
    EXPECT_EQ(pid, 0xD080);
  }
}

TEST_F(CosTest, PinInformationLongShortAndBlocked) {
  Prime(0x0205, 256, 256);
  // Starting at 9, a value no case expects, shows that each output is really written.
  u32 remaining = 9, maximum = 9, state = 9;
  // The byte A7 holds two counters: the high nibble gives the maximum, 10, and the low nibble the
  // remaining tries, 7.
  card().Answer(Hex("B9 06 01 00 00 A7 02 00"));
  ASSERT_EQ(CosGetPinInfo(kSlot, 1, &remaining, &maximum, &state), 0u);
  EXPECT_EQ(Sent(0), Hex("80 33 00 00 08 B9 06 01 00 00 00 00 00"));
  EXPECT_EQ(std::tie(remaining, maximum, state), std::make_tuple(7u, 10u, 2u));

  // 6A86 makes the call repeat itself in the short form, with four value bytes instead of six. The
  // 6983 that follows is not an error to the caller but a blocked PIN: no tries left and state 1.
  card().Status(0x6A86);
  card().Status(0x6983);
  ASSERT_EQ(CosGetPinInfo(kSlot, 4, &remaining, &maximum, &state), 0u);
  EXPECT_EQ(Sent(1), Hex("80 33 00 00 08 B9 06 84 1A 00 00 00 00"));
  EXPECT_EQ(Sent(2), Hex("80 33 00 00 06 B9 04 84 1A 00 00"));
  EXPECT_EQ(std::tie(remaining, maximum, state), std::make_tuple(0u, 0u, 1u));

  // The tag claims six bytes but only three follow.
  card().Answer(Hex("B9 06 01 00 00"));
  EXPECT_EQ(CosGetPinInfo(kSlot, 1, &remaining, &maximum, &state), COS_ERR_ANSWER);
}

// A card status means that there is no data, reported as success with found = 0. A transport error
// or an answer of the wrong length is still returned as an error, so neither can pass for a card
// without data.
TEST_F(CosTest, ApplicationDataHidesOnlyCardStatuses) {
  u32 found = 7;
  u8 out[128];
  card().Status(0x6A88);
  EXPECT_EQ(CosGetAppData(kSlot, 0x868E, 128, &found, out), 0u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(Sent(0), Hex("80 33 00 00 08 D7 06 86 8E 00 00 00 80"));
  card().Answer({}, DRV_ERR_DEVICE_GONE);
  EXPECT_EQ(CosGetAppData(kSlot, 0x868E, 128, &found, out), DRV_ERR_DEVICE_GONE);
  card().Answer(Bytes(20, 1));
  EXPECT_EQ(CosGetAppData(kSlot, 0x868E, 128, &found, out), COS_ERR_ANSWER);
  EXPECT_EQ(found, 0u);
  // PlatformGetTokenCfgFromCos has to turn the success with nothing found into an error of its
  // own.
  card().Status(0x6A88);
  EXPECT_EQ(PlatformGetTokenCfgFromCos(kSlot, out, 128), FAT_ERR_NO_TOKEN_CFG);
}

TEST_F(CosTest, MediaIdIsBoundedByTheAnswerAndALongIdIsNotCachedEmpty) {
  Prime(0x0205, 256, 256);
  u8 id[64];
  u32 len = sizeof id;
  card().Answer(Hex("D1 2E 41 42"));  // claims 46 bytes, carries 2
  EXPECT_EQ(CosGetMediaId(kSlot, id, &len), COS_ERR_ANSWER);
  EXPECT_EQ(Sent(0), Hex("80 33 00 00 0E D1 0C 00 00 00 00 00 00 00 00 00 00 00 00"));
  Bytes longId = {0xD1, 40};
  longId.resize(42, 'M');
  card().Answer(longId);
  // The length is room on entry and size on return, so it is reset before each call.
  len = sizeof id;
  ASSERT_EQ(CosGetMediaId(kSlot, id, &len), 0u);
  EXPECT_EQ(len, 40u);
  card().Answer(longId);
  len = sizeof id;
  ASSERT_EQ(CosGetMediaId(kSlot, id, &len), 0u);  // asked again, not answered empty from the cache
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(card().sent.size(), 3u);
}

// With a mode argument of 0, requests are capped at 32 bytes and the last one is rounded up to a
// multiple of 8: 100 gives 32 + 32 + 32 + 8, 5 gives 8 and 12 gives 16. The surplus bytes must be
// dropped, since the output has only the requested size.
TEST_F(CosTest, CardRandomChunking) {
  struct Case {
    u32 length;
    std::vector<std::string> les;  // header of each command
  } cases[] = {
      {100, {"00 84 00 00 20", "00 84 00 00 20", "00 84 00 00 20", "00 84 00 00 08"}},
      {5, {"00 84 00 00 08"}},
      {12, {"00 84 00 00 10"}},
  };
  for (const Case &c : cases) {
    card().Install();
    for (const auto &le : c.les) {
      Bytes h = Hex(le);
      // The last header byte is the requested length, so the answer is exactly as long as the
      // command asks.
      card().Answer(Bytes(h.back(), 0x5A), 0);
    }
    Bytes out(c.length);
    ASSERT_EQ(PlatformCosGetRand(kSlot, 0, out.data(), c.length), 0u) << c.length;
    ASSERT_EQ(card().sent.size(), c.les.size());
    for (size_t i = 0; i < c.les.size(); ++i) EXPECT_EQ(Sent(i), Hex(c.les[i]));
  }
  card().Install();
  // With a mode argument of 1, blocks of 2048 come first: 5000 - 2 * 2048 leaves 904, which is 28
  // * 32 + 8. That makes 2 + 28 + 1 = 31 commands.
  for (int i = 0; i < 2; ++i) card().Answer(Bytes(2048, 1));
  for (int i = 0; i < 28; ++i) card().Answer(Bytes(32, 2));
  card().Answer(Bytes(8, 3));
  Bytes big(5000);
  ASSERT_EQ(PlatformCosGetRand(kSlot, 1, big.data(), 5000), 0u);
  ASSERT_EQ(card().sent.size(), 31u);
  EXPECT_EQ(Sent(0), Hex("00 84 00 00 00 08 00"));
  EXPECT_EQ(card().sent[0].mode, 4u);
  EXPECT_EQ(Sent(30), Hex("00 84 00 00 08"));
}

TEST_F(CosTest, ShortRandomAnswerIsNeverUsed) {
  card().Answer(Bytes(4, 1));
  u8 out[8];
  EXPECT_EQ(PlatformCosGetRand(kSlot, 0, out, 8), COS_ERR_ANSWER);
  // Unlike CosReadFile, a request for zero bytes is a parameter error here.
  EXPECT_EQ(PlatformCosGetRand(kSlot, 0, out, 0), FAT_ERR_PARAM);
}

TEST_F(CosTest, SigningCommands) {
  u8 out[256];
  u32 len = sizeof out;
  card().Answer(Bytes(64, 9));
  const Bytes hash(32, 0x11);
  ASSERT_EQ(CosSign1G(kSlot, 0x9001, 0x02, hash.data(), 32, out, &len), 0u);
  // Lc 26 is 38: four bytes for the key file id under C0, two for the C1 header and 32 of hash.
  EXPECT_EQ(Sent(0), Concat(Hex("80 38 01 02 26 C0 02 90 01 C1 20"), hash));
  EXPECT_EQ(card().sent[0].mode, 4u);
  EXPECT_EQ(len, 64u);

  const Bytes state(32, 0x22), data = Hex("AA BB");
  card().Answer({});
  len = sizeof out;
  ASSERT_EQ(CosSign2G(kSlot, 0x9001, 0x06, 0x01, state.data(), 32, 64, 0x80, data.data(), 2, out, &len), 0u);
  // Lc 30 is 48. C2 holds seven bytes: 64 as a four-byte number, the flag 80 and the two data
  // bytes.
  EXPECT_EQ(Sent(1), Concat(Concat(Hex("80 38 01 06 00 00 30 C0 02 90 01 C1 20"), state),
                            Hex("C2 00 07 00 00 00 40 80 AA BB")));
  card().Answer({});
  len = sizeof out;
  ASSERT_EQ(CosSign2G(kSlot, 0x9001, 0x06, 0x01, nullptr, 0, 0xFFFFFFFF, 0, data.data(), 2, out, &len), 0u);
  // With no state and 0xFFFFFFFF in place of 64, C1 stays present with length 0, while C2 drops
  // the number and the flag and holds only the data.
  EXPECT_EQ(Sent(2), Hex("80 38 01 06 00 00 0B C0 02 90 01 C1 00 C2 00 02 AA BB"));
  card().Answer({});
  len = sizeof out;
  ASSERT_EQ(CosSign2G(kSlot, 0x9001, 0x06, 0x06, nullptr, 0, 0, 0, data.data(), 2, out, &len), 0u);
  // For 0x06 in P1 the data goes out bare, without tags, and P2 is 0.
  EXPECT_EQ(Sent(3), Hex("80 38 06 00 00 00 02 AA BB"));

  // Cancelling reports success even on 6FFA, a status on which CosGetVersion sends again.
  card().Status(0x6FFA);
  EXPECT_EQ(CosOperationCancel(kSlot), 0u);
  EXPECT_EQ(Sent(4), Hex("80 38 02 00 00"));
  EXPECT_EQ(card().sent[4].mode, 0u);
}

// Up to 127, P2 holds the seconds themselves. 300 does not fit in seven bits and is sent as 0x80
// plus whole minutes: 300 / 60 = 5 gives 0x85.
TEST_F(CosTest, PollTimeOutEncoding) {
  struct Case {
    u32 seconds;
    u8 p2;
  } cases[] = {{127, 0x7F}, {90, 0x5A}, {300, 0x85}, {0, 0x00}};
  for (const Case &c : cases) {
    card().Install();
    card().Answer({});
    ASSERT_EQ(CosSign2GPoll(kSlot, c.seconds), 0u);
    EXPECT_EQ(Sent(0), Bytes({0x80, 0x38, 0x02, c.p2, 0x00})) << c.seconds;
  }
}

TEST_F(CosTest, KeyGeneration) {
  Prime(0x0205, 1024, 1024);
  BlkFatInfoTag ctx{};
  ctx.slot = kSlot;
  ctx.ability.capability[3] = 0x82;
  // The stub succeeds without filling in the record, so the merge does not depend on a product
  // configuration. The source is reset right after the merge so that later tests do not inherit
  // the stub.
  qe::fat::SetProductConfigSource([](BlkFatProductCfgTag *) -> u32 { return 0; });
  ASSERT_EQ(FatTokenMergeCfg(&ctx, 0, nullptr), 0u);
  qe::fat::SetProductConfigSource(nullptr);
  Bytes pub = Hex("00 01 00 01");
  pub.resize(4 + 64, 0x33);
  Bytes pri = Hex("80 01 00 01");
  pri.resize(4 + 32, 0x44);
  // The answer is the public block of 4 + 64 bytes followed directly by the private one of 4 + 32.
  // Checking the last byte of y and the first of d covers the border between them.
  card().Answer(Concat(pub, pri));
  BlkAsymKeyTag key{};
  ASSERT_EQ(CosGenKey(kSlot, 0x8001, 0x9001, 0x01, 7, &key), 0u);
  EXPECT_EQ(Sent(0), Hex("80 46 00 01 06 80 01 90 01 00 07"));
  EXPECT_EQ(key.type, u32{ASYM_ALG_SM2});
  EXPECT_EQ(key.body.sm2.y[31], 0x33);
  EXPECT_EQ(key.body.sm2.d[0], 0x44);

  card().Answer({});
  // With both file ids zero and no key to fill, P1 becomes 03 and the command carries no data.
  ASSERT_EQ(CosGenKey(kSlot, 0, 0, 0x01, 0, nullptr), 0u);
  EXPECT_EQ(Sent(1), Hex("80 46 03 01 00"));
}

// Lengths stated inside a block are checked against the bytes that are present. In the ECC header
// 01 00 means 256 bits, so 64 bytes must follow and 40 are too few; in the RSA header 00 80 means
// a modulus of 128 bytes.
TEST_F(CosTest, CardKeyBlocksAreBoundedByTheirAnswer) {
  struct Case {
    const char *name;
    Bytes block;
    u32 rc;
  } cases[] = {
      {"ECC length 0xFFFF", Hex("00 FF FF 01"), COS_ERR_ANSWER},
      {"ECC block cut short", Concat(Hex("00 01 00 01"), Bytes(40, 1)), COS_ERR_ANSWER},
      {"RSA modulus too small", Hex("02 00 40 00"), QE_ERR_GENERAL},
      {"RSA cut short", Concat(Hex("02 00 80 00"), Bytes(100, 1)), COS_ERR_ANSWER},
      {"RSA 1024", Concat(Concat(Hex("02 00 80 00"), Bytes(128, 0xC1)), Hex("00 01 00 01")), 0},
  };
  for (const Case &c : cases) {
    BlkAsymKeyTag key{};
    EXPECT_EQ(PubKeyFromCos(c.block.data(), static_cast<u32>(c.block.size()), &key), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(key.length, 128u);
      // The exponent arrives as 00 01 00 01 and loses its leading zero, leaving three bytes that
      // start with 01.
      EXPECT_EQ(key.body.rsa.eLen, 3u);
      EXPECT_EQ(key.body.rsa.e[0], 0x01);
    }
  }
}

}  // namespace

namespace {

TEST(FatProductConfig, ConfirmationTimeOutsComeFromTheProductRecord) {
  QeCommonLibInit();
  struct Case {
    u32 kind, timeout;
  } cases[] = {{1, 300}, {2, 180}, {4, 180}, {12, 180}, {7, 0}};
  for (const Case &c : cases) {
    // Starting at 1 shows that the timeout of 0 for kind 7 is really written.
    u32 timeout = 1, enabled = 9;
    ASSERT_EQ(PlatformGetConfirmUiParamCfg(c.kind, &timeout, &enabled), 0u) << c.kind;
    EXPECT_EQ(timeout, c.timeout) << c.kind;
  }
  u32 spec = 1;
  ASSERT_EQ(PlatformAdjustKeySpecBeforeGenKey(kSlot, 0, 0, 0, 0, &spec), 0u);
  EXPECT_EQ(spec, 2u);
  QeCommonLibRelease();
}

}  // namespace
