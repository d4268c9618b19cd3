// Cipher, hash and SM2-decryption streams, key files and settings against a scripted card.
#include <gtest/gtest.h>

#include "tests/token/fat/scripted_card.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_result.h"

using namespace talv::fat_testing;

namespace {

constexpr u32 kSlot = 4;

// Fixture with the version and limits already loaded and a command limit of only 4 bytes, so that
// inputs of nine or ten bytes are already split into several commands.
class CosStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card().Install();
    card().Answer({0xBD, 0x02, 0x02, 0x05});
    card().Answer(GlobalInfo1(1024, 4));
    card().Answer(GlobalInfo2());
    u16 v;
    ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &v), 0u);
    ASSERT_EQ(CosGetGlobalInfo(kSlot, nullptr), 0u);
    card().sent.clear();
  }
  void TearDown() override {
    ScriptedCard::Uninstall();
    // The cached limits outlive the test. CosSm2Test uses the same slot with a different command
    // limit and would otherwise start from these.
    DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
  }
  static ScriptedCard &card() { return ScriptedCard::Get(); }
  static Bytes Sent(size_t i) { return card().sent.at(i).apdu; }
  static Bytes Head(size_t i, size_t n) {
    const Bytes &b = card().sent.at(i).apdu;
    // Clamping to the command's size makes a command that is too short compare unequal instead of
    // being read past its end.
    return Bytes(b.begin(), b.begin() + std::min(n, b.size()));
  }
  static Bytes Tail(size_t i, size_t n) {
    const Bytes &b = card().sent.at(i).apdu;
    return Bytes(b.end() - std::min(n, b.size()), b.end());
  }
};

TEST_F(CosStreamTest, CipherStreamIsChunkedAndBoundedByTheCallersRoom) {
  const Bytes in = Hex("00 01 02 03 04 05 06 07 08 09");
  card().Answer(Bytes(4, 1));
  card().Answer(Bytes(4, 2));
  card().Answer(Bytes(2, 3));
  u8 out[16];
  u32 len = sizeof out;
  // Ten bytes under a limit of 4 become 4 + 4 + 2. The first and last commands both carry 03 in P1
  // and 07 in P2, so the final call does not mark its last chunk differently.
  ASSERT_EQ(CosSymmFinal(kSlot, 7, in.data(), 10, out, &len), 0u);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(Sent(0), Hex("80 CC 03 07 00 00 04 00 01 02 03"));
  EXPECT_EQ(Sent(2), Hex("80 CC 03 07 00 00 02 08 09"));
  // A card that answers more than the room left: an error, and only what fitted counts.
  card().Answer(Bytes(4, 1));
  card().Answer(Bytes(8, 2));
  // The first answer uses 4 of the 6 bytes of room, so only 2 are left for the 8 that come next.
  len = 6;
  EXPECT_EQ(CosSymmUpdate(kSlot, 7, in.data(), 8, out, &len), COS_ERR_BUFFER);
  EXPECT_EQ(len, 6u);
}

TEST_F(CosStreamTest, SessionKeysTravelOnlyWrapped) {
  const Bytes key(16, 0x4B), iv(16, 0x49);
  card().Answer({});
  // A key passed by value makes the command go out in mode 4. Lc 21 is 33: one byte 08, then 16
  // for the key and 16 for the IV. Only the start is compared, not the key bytes.
  ASSERT_EQ(CosSymmInit(kSlot, 2, 0, key.data(), 16, 8, iv.data(), 16), 0u);
  EXPECT_EQ(card().sent[0].mode, 4u);
  EXPECT_EQ(Head(0, 6), Hex("80 CC 01 02 21 08"));
  card().Answer({});
  // Naming the key by index 5 puts no key material in the command, so mode 0 is enough and P1
  // changes from 01 to 04.
  ASSERT_EQ(CosSymmInit(kSlot, 2, 5, nullptr, 0, 8, nullptr, 0), 0u);
  EXPECT_EQ(card().sent[1].mode, 0u);
  EXPECT_EQ(Sent(1), Hex("80 CC 04 02 02 08 05"));
}

TEST_F(CosStreamTest, HashStream) {
  const Bytes in = Hex("01 02 03 04 05 06 07 08 09");
  card().Answer({});
  card().Answer({});
  card().Answer(Bytes(32, 0xD1));
  u8 digest[32];
  u32 len = sizeof digest;
  // Nine bytes are sent as 4 + 4 + 1. Here, unlike in the cipher stream, the last chunk is marked:
  // P1 is 07 while data continues and 08 for the chunk that returns the digest.
  ASSERT_EQ(CosHashFinal(kSlot, 0xC5, in.data(), 9, digest, &len), 0u);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(Head(0, 4), Hex("80 CC 07 C5"));
  EXPECT_EQ(Head(2, 4), Hex("80 CC 08 C5"));
  len = sizeof digest;
  // An empty update sends nothing, but an empty final call must still send its command, because
  // the digest comes only from the card.
  ASSERT_EQ(CosHashUpdate(kSlot, 0xC5, nullptr, 0, digest, &len), 0u);
  EXPECT_EQ(card().sent.size(), 3u);
  card().Answer(Bytes(32, 0xD2));
  len = sizeof digest;
  ASSERT_EQ(CosHashFinal(kSlot, 0xC5, nullptr, 0, digest, &len), 0u);
  EXPECT_EQ(Sent(3), Hex("80 CC 08 C5 00"));
}

// Phases above 3 and lengths that do not suit their phase are refused before anything is sent, and
// the output length is set to 0 so that a caller cannot take old buffer contents for plain text.
TEST_F(CosStreamTest, Sm2PhaseRules) {
  u8 out[64];
  struct Case {
    u32 phase, length, rc;
  } cases[] = {{4, 64, COS_ERR_RANGE}, {0, 63, COS_ERR_ANSWER}, {1, 64, COS_ERR_ANSWER}, {2, 31, COS_ERR_ANSWER}};
  const Bytes in(200, 1);
  for (const Case &c : cases) {
    u32 len = sizeof out;
    EXPECT_EQ(Sm2Dec(kSlot, 1, c.phase, in.data(), c.length, out, &len), c.rc) << c.phase << " " << c.length;
    EXPECT_EQ(len, 0u);
  }
  // A maximum command length below one 64-byte block leaves no chunk to send: an error, not a loop.
  u32 len = sizeof out;
  EXPECT_EQ(Sm2Dec(kSlot, 1, 0, in.data(), 64, out, &len), COS_ERR_ANSWER);
  BlkCosSm2DecStateTag state{};
  len = sizeof out;
  EXPECT_EQ(CosSm2Dec(kSlot, 1, 1, &state, in.data(), 96, out, &len), COS_ERR_ANSWER);
  EXPECT_TRUE(card().sent.empty());
}

// Same checks with a command limit of 1024, enough for a whole message in one command. SetUp
// replaces the base version rather than calling it, so only one set of start-up answers is queued;
// TearDown is inherited.
class CosSm2Test : public CosStreamTest {
 protected:
  void SetUp() override {
    card().Install();
    card().Answer({0xBD, 0x02, 0x02, 0x05});
    card().Answer(GlobalInfo1(1024, 1024));
    card().Answer(GlobalInfo2());
    u16 v;
    ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &v), 0u);
    ASSERT_EQ(CosGetGlobalInfo(kSlot, nullptr), 0u);
    card().sent.clear();
  }
};

TEST_F(CosSm2Test, WholeMessageInOnePhaseThreeCommand) {
  const Bytes in(200, 7);
  BlkCosSm2DecStateTag state{};
  u32 len = 0;
  // A null output asks only for the size: 200 - 96 = 104. Nothing is sent for it.
  ASSERT_EQ(CosSm2Dec(kSlot, 0x9001, 1, &state, in.data(), 200, nullptr, &len), 0u);
  EXPECT_EQ(len, 104u);
  card().Answer(Bytes(104, 0x50));
  u8 out[104];
  len = 50;
  // The buffer is checked before the command goes out, so the queued answer is still there for the
  // next call and the log ends with a single entry.
  EXPECT_EQ(CosSm2Dec(kSlot, 0x9001, 1, &state, in.data(), 200, out, &len), COS_ERR_BUFFER);
  EXPECT_EQ(len, 104u);
  len = sizeof out;
  ASSERT_EQ(CosSm2Dec(kSlot, 0x9001, 1, &state, in.data(), 200, out, &len), 0u);
  EXPECT_EQ(len, 104u);
  ASSERT_EQ(card().sent.size(), 1u);
  EXPECT_EQ(card().sent[0].mode, 4u);
  // Lc CA is 202: the 200 message bytes and the key file id, which comes last.
  EXPECT_EQ(Head(0, 5), Hex("80 34 03 00 CA"));
  EXPECT_EQ(Tail(0, 2), Hex("90 01"));
}

// The final command needs at least 32 bytes, and a part does not tell how much will follow, so the
// last 32 bytes of a part are kept in the state. Of the first 192 bytes, 96 go out in phase 1 and
// 64 in phase 0; the held 32 then join the final 40.
TEST_F(CosSm2Test, PartsHoldBackTheLast32Bytes) {
  const Bytes first(96 + 64 + 32, 1), last(40, 2);
  BlkCosSm2DecStateTag state{};
  card().Answer(Bytes(32, 0xA1));  // phase 1
  card().Answer(Bytes(64, 0xA2));  // phase 0
  u8 out[512];
  u32 len = sizeof out;
  ASSERT_EQ(CosSm2Dec(kSlot, 0x9001, 0, &state, first.data(), static_cast<u32>(first.size()), out, &len), 0u);
  EXPECT_EQ(len, 96u);
  EXPECT_EQ(state.started, 1u);
  // Lc 62 is 98, the 96 bytes plus the key file id. The phase 0 command carries just its 64 bytes.
  EXPECT_EQ(Head(0, 5), Hex("80 34 01 00 62"));
  EXPECT_EQ(Head(1, 5), Hex("80 34 00 00 40"));
  card().Answer(Bytes(72, 0xA3));  // phase 2: held 32 and the 40 final bytes
  len = sizeof out;
  ASSERT_EQ(CosSm2Dec(kSlot, 0x9001, 1, &state, last.data(), 40, out, &len), 0u);
  EXPECT_EQ(Head(2, 5), Hex("80 34 02 00 48"));
  // Finishing resets the state, so the record can start another message.
  EXPECT_EQ(state.started, 0u);
}

TEST_F(CosSm2Test, KeyFilesAndSettings) {
  BlkAsymKeyTag key{};
  key.type = ASYM_ALG_SM2;
  key.length = 32;
  std::fill(std::begin(key.body.sm2.x), std::end(key.body.sm2.x), 0x11);
  std::fill(std::begin(key.body.sm2.d), std::end(key.body.sm2.d), 0x22);
  card().Answer({});
  card().Answer({});
  // Writing takes two exchanges: select the file, then write at offset 0. The private block is 4 +
  // 32 = 0x24 bytes, the public one below 4 + 64 = 0x44.
  ASSERT_EQ(CosWritePriKey(kSlot, 0x9003, &key), 0u);
  EXPECT_EQ(card().sent[0].mode, 4u);  // private key material only through the protected path
  EXPECT_EQ(card().sent[1].mode, 4u);
  EXPECT_EQ(Sent(0), Hex("00 A4 00 00 02 90 03"));
  EXPECT_EQ(Head(1, 11), Hex("80 D6 00 00 00 00 24 80 01 00 01"));
  card().Answer({});
  card().Answer({});
  ASSERT_EQ(CosWritePubKey(kSlot, 0x8003, &key), 0u);
  EXPECT_EQ(card().sent[3].mode, 0u);
  EXPECT_EQ(Head(3, 11), Hex("80 D6 00 00 00 00 44 00 01 00 01"));

  // count is the room in list on entry and the number of entries on return.
  u32 list[4], count = 4;
  card().Answer(Hex("01 02"));
  ASSERT_EQ(CosGetCharSetList(kSlot, list, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Sent(4), Hex("80 36 03 01 00"));
  card().Answer(Hex("E1 01 05"));
  u32 setting = 0;
  ASSERT_EQ(CosGetSoftwareSetting(kSlot, &setting), 0u);
  EXPECT_EQ(setting, 5u);
  ASSERT_EQ(CosGetSoftwareSetting(kSlot, &setting), 0u);  // cached
  EXPECT_EQ(card().sent.size(), 6u);
  card().Answer({});
  ASSERT_EQ(CosCreateFile(kSlot, 0x8004, 6, 0x0208, 0, 0, 1), 0u);
  // Among the 13 data bytes are the file id 80 04, the 06 and the size 02 08, with numbers high
  // byte first.
  EXPECT_EQ(Sent(6), Hex("80 E0 00 00 0D 00 80 04 06 01 00 02 08 00 00 00 00 01"));
}

TEST_F(CosSm2Test, EncryptedPublicKeyAnswerSizeQuery) {
  const u16 fids[] = {0x8001, 0x8002};
  card().Answer(Bytes(200, 5));
  u8 out[100];
  u32 len = sizeof out;
  // Here the size is known only from the answer, so the command is sent even though the buffer is
  // too small, and len reports the 200 bytes needed.
  EXPECT_EQ(CosReadEncryptedPubKey(kSlot, 2, fids, nullptr, 0, out, &len), COS_ERR_BUFFER);
  EXPECT_EQ(len, 200u);
  EXPECT_EQ(Sent(0), Hex("80 37 00 00 04 80 01 80 02"));
}

}  // namespace

namespace {

// Each value has a one-byte tag and a two-byte length. Unknown tags are skipped by their length,
// and fewer than three bytes at the end stop the parse without an error. A tag that does not occur
// leaves its length at the room passed in; a value too long for its buffer sets the length to the
// size needed, 9 for a room of 8.
TEST(DeviceSignatureAnswer, TlvsFillTheOutputsWithinTheirRoom) {
  struct Case {
    const char *name;
    Bytes answer;
    u32 rc;
    u32 c0Len, c2Len;
  } cases[] = {
      {"three values and an unknown tag", Hex("C0 00 02 01 02 C9 00 01 FF C2 00 01 07"), 0, 2, 1},
      {"length past the answer", Hex("C0 00 09 01 02"), COS_ERR_ANSWER, 8, 4},
      {"value longer than its buffer", Concat(Hex("C0 00 09"), Bytes(9, 1)), COS_ERR_BUFFER, 9, 4},
      {"two trailing bytes end the parse", Hex("C2 00 01 05 C0 00"), 0, 8, 1},
      {"empty", {}, 0, 8, 4},
  };
  for (const Case &c : cases) {
    u8 c0[8], c1[8], c2[4];
    u32 l0 = sizeof c0, l1 = sizeof c1, l2 = sizeof c2;
    BlkCosDevSigOutTag out{{c0, c1, c2}, {&l0, &l1, &l2}};
    EXPECT_EQ(qe::fat::ParseDeviceSignatureAnswer(c.answer.data(), static_cast<u32>(c.answer.size()), &out), c.rc)
        << c.name;
    EXPECT_EQ(l0, c.c0Len) << c.name;
    EXPECT_EQ(l2, c.c2Len) << c.name;
  }
}

}  // namespace

namespace {

TEST_F(CosSm2Test, EnvelopeImportForms) {
  const Bytes wrapped(3, 0x77), encrypted(32, 0xEE);
  BlkAsymKeyTag pub{};
  pub.type = ASYM_ALG_SM2;
  BlkCosEnvelopeTag envelope{8, 128, wrapped.data(), 3, encrypted.data(), 32};
  card().Answer({});
  ASSERT_EQ(CosEnvImportAsymKey(kSlot, 0x9001, 0x8002, 0x9002, &envelope, &pub), 0u);
  EXPECT_EQ(card().sent[0].mode, 4u);
  EXPECT_EQ(Head(0, 24), Hex("80 FA 00 02 00 00 78 02 00 00 00 08 80 90 01 80 02 90 02 C0 00 03 77 77"));
  // 7 header bytes and 0x78 = 120 of data: 12 fixed bytes, 3 + 3 for the wrapped key, 3 + 32 for
  // the encrypted key and 3 + 64 for the public key.
  EXPECT_EQ(Sent(0).size(), 7u + 0x78u);

  const Bytes longKey(1300, 0x11);
  BlkCosEnvelopeTag rsa{2, 2, wrapped.data(), 3, longKey.data(), 1300};
  for (int i = 0; i < 3; ++i) card().Answer({});
  ASSERT_EQ(CosEnvImportAsymKey(kSlot, 0x9001, 0x8002, 0x9002, &rsa, nullptr), 0u);
  // The RSA form takes three commands, numbered 01 to 03 in P1. The first has 12 + 6 = 18 bytes
  // and no key data; the others split the 1300 key bytes into 1280 (05 00) and 20 (00 14), each
  // behind a three-byte header.
  EXPECT_EQ(Head(1, 17), Hex("80 FA 01 02 00 00 12 03 00 00 00 02 02 90 01 80 02"));
  EXPECT_EQ(Head(2, 10), Hex("80 FA 02 02 00 05 03 C1 05 00"));
  EXPECT_EQ(Head(3, 10), Hex("80 FA 03 02 00 00 17 C1 00 14"));
  // 1279 bytes would not even fill the 1280-byte second command.
  BlkCosEnvelopeTag shortKey{2, 2, wrapped.data(), 3, longKey.data(), 1279};
  EXPECT_EQ(CosEnvImportAsymKey(kSlot, 1, 2, 3, &shortKey, nullptr), FAT_ERR_PARAM);
}

}  // namespace

namespace {

TEST_F(CosSm2Test, ProtectKeyInformation) {
  BlkCosProtectKeyInfoTag info{};
  info.word0 = 0xABCD;
  // The header announces 24 bytes and none follow; the call still succeeds.
  card().Answer(Hex("D6 18"));
  ASSERT_EQ(CosGetProtectKeyInfo(kSlot, &info), 0u);
  EXPECT_EQ(info.word0, 0xABCD);  // a short answer leaves the record alone
  EXPECT_EQ(Sent(0).size(), 31u);
  card().Answer(Concat(Hex("D6 18 00 05 00 07"), Bytes(20, 0x33)));
  ASSERT_EQ(CosGetProtectKeyInfo(kSlot, &info), 0u);
  EXPECT_EQ(info.word0, 5);
  EXPECT_EQ(info.word1, 7);
  EXPECT_EQ(info.restLen, 14u);
  const Bytes key(16, 0x4B), extra = Concat(Hex("01 02"), Bytes(18, 0x45));
  card().Answer({});
  ASSERT_EQ(CosUpdateProtectKey(kSlot, key.data(), 16, extra.data(), 20), 0u);
  EXPECT_EQ(card().sent[2].mode, 4u);
  EXPECT_EQ(Head(2, 7), Hex("80 33 00 00 28 D2 26"));
  const Bytes update = Sent(2);
  // Index 23 is past five header bytes, the tag and length, and the 16-byte key. The first two
  // bytes of extra are followed by an inserted 30 30 before its other 18, which gives 16 + 2 + 2 +
  // 18 = 38, the 26 in the header.
  EXPECT_EQ(Bytes(update.begin() + 23, update.begin() + 27), Hex("01 02 30 30"));
}

}  // namespace
