/*
 * Tests the random generator and the padding functions, one of whose modes draws its filler from
 * that generator. The generator keeps its state between calls and takes its seed from a
 * replaceable source, so the random tests run in RandFixture, which resets it around each of them.
 * They follow a failing seed through the functions that draw bytes, then check the bytes and
 * permutations of a working one. The padding tests run tables of hex frames through QePadding and
 * QePaddingRemove, then check random filler and short buffers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "common/crypto/qe_rand.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/random_source.h"
#include "tests/common/crypto/crypto_test_util.h"

using namespace cryptotest;

namespace {

// Reports failure and writes nothing, like a system source that cannot deliver.
bool FailingSource(u8 *, size_t) { return false; }

// Starts every test from a fresh generator and restores the system seed source afterwards.
class RandFixture : public ::testing::Test {
 protected:
  void SetUp() override { qecrypto::RandResetForTesting(); }
  void TearDown() override {
    // The source goes back first, so that whatever seeds the generator after the reset uses the
    // system source again.
    qecrypto::RandSetSeedSourceForTesting(nullptr);
    qecrypto::RandResetForTesting();
  }
};

}  // namespace

TEST_F(RandFixture, StatusTurnsOnAtFirstOutput) {
  // A reset generator is unseeded; seeding happens on the first draw, not at start-up.
  EXPECT_EQ(0, qecrypto::RAND_status());
  u8 buf[16];
  ASSERT_EQ(QE_OK, tinyRandBytes(buf, sizeof(buf)));
  EXPECT_EQ(1, qecrypto::RAND_status());
}

TEST_F(RandFixture, FailingSeedSourceIsAnErrorNeverZeroBytes) {
  // The fixture has just reset the generator, so the first draw has to ask this source for a seed.
  qecrypto::RandSetSeedSourceForTesting(FailingSource);
  u8 buf[32];
  std::memset(buf, 0x5A, sizeof(buf));
  EXPECT_EQ(QE_ERR_RANDOM, tinyRandBytes(buf, sizeof(buf)));
  EXPECT_EQ(QE_ERR_RANDOM, tinyRandBytesEx(buf, sizeof(buf)));
  EXPECT_EQ(QE_ERR_RANDOM, QeGetRand(buf, sizeof(buf)));
  // Terminates instead of redrawing zero bytes forever.
  EXPECT_EQ(QE_ERR_RANDOM, QeGetRandNoZero(buf, sizeof(buf)));
  EXPECT_EQ(QE_ERR_RANDOM, QeGetRandCount(buf, 5));
  u8 frame[64];
  u32 n = sizeof(frame);
  // A type 2 frame of 64 bytes around 8 bytes of data needs 64 - 3 - 8 = 53 random filler bytes,
  // so the failure must come out here as well.
  EXPECT_EQ(QE_ERR_RANDOM, QePadding(buf, 8, PADDING_PKCS1_TYPE2, 64, frame, &n));
  EXPECT_EQ(0, qecrypto::RAND_status());
}

// The runtime's ids and UUIDs are drawn from this generator once it is linked in: its failure shows there.
TEST_F(RandFixture, RuntimeDrawsFromTheLibraryGenerator) {
  qecrypto::RandSetSeedSourceForTesting(FailingSource);
  u8 buf[8];
  EXPECT_EQ(QE_ERR_RANDOM, qe::DrawRandomBytes(buf, sizeof(buf)));
  qecrypto::RandSetSeedSourceForTesting(nullptr);
  // Restoring the source is followed by a reset so that the next draw seeds afresh; the status of
  // 1 below then shows that the runtime's draw went through this generator.
  qecrypto::RandResetForTesting();
  EXPECT_EQ(QE_OK, qe::DrawRandomBytes(buf, sizeof(buf)));
  EXPECT_EQ(1, qecrypto::RAND_status());
}

TEST_F(RandFixture, OutputsDifferAndArgumentsAreChecked) {
  u8 a[32], b[32];
  ASSERT_EQ(QE_OK, QeGetRand(a, 32));
  ASSERT_EQ(QE_OK, QeGetRand(b, 32));
  EXPECT_NE(ToHex(a, 32), ToHex(b, 32));
  u8 untouched[4] = {9, 9, 9, 9};
  EXPECT_EQ(QE_ERR_INVALID_PARAM, tinyRandBytes(untouched, 0));
  EXPECT_EQ(9, untouched[0]);
  EXPECT_EQ(QE_ERR_INVALID_PARAM, tinyRandSeed(nullptr, 4));
  // Plain random bytes would hold about 16 zeros in 4096, so a draw that let zeros through would
  // almost surely be caught.
  Bytes noZero(4096);
  ASSERT_EQ(QE_OK, QeGetRandNoZero(noZero.data(), u32(noZero.size())));
  EXPECT_EQ(noZero.end(), std::find(noZero.begin(), noZero.end(), 0));
}

TEST_F(RandFixture, PermutationsAreValidAndCoverEveryOrder) {
  u8 out[256];
  // QeGetRandCount writes the values 1 to n in random order, one byte each, so 255 is the largest
  // count whose values fit. Sorted, they must read 1, 2, 3 and so on, with no gap or duplicate.
  for (u32 n : {1u, 5u, 17u, 255u}) {
    ASSERT_EQ(QE_OK, QeGetRandCount(out, n));
    std::vector<u8> sorted(out, out + n);
    std::sort(sorted.begin(), sorted.end());
    for (u32 i = 0; i < n; ++i) ASSERT_EQ(i + 1, sorted[i]);
  }
  std::memset(out, 0xEE, 8);
  // Only the low byte of the count is used: 0x105 acts as 5 and leaves out[5] alone, and 0x100
  // acts as 0, which succeeds without writing.
  ASSERT_EQ(QE_OK, QeGetRandCount(out, 0x105));
  std::vector<u8> five(out, out + 5);
  std::sort(five.begin(), five.end());
  EXPECT_EQ((std::vector<u8>{1, 2, 3, 4, 5}), five);
  EXPECT_EQ(0xEE, out[5]);
  std::memset(out, 0xEE, 8);
  ASSERT_EQ(QE_OK, QeGetRandCount(out, 0x100));
  EXPECT_EQ(0xEE, out[0]);
  // All six orders of three values turn up.
  std::set<std::string> seen;
  // Stops as soon as all six orders have been seen. With even odds, the chance that one is still
  // missing after 300 draws is about 6 * (5/6)^300, or 1e-23.
  for (int i = 0; i < 300 && seen.size() < 6; ++i) {
    QeGetRandCount(out, 3);
    seen.insert(ToHex(out, 3));
  }
  EXPECT_EQ(6u, seen.size());
}

namespace {

// One row for either direction, with in and out as hex; out is compared only when rc is QE_OK.
struct FrameCase {
  const char *name;
  u32 mode, size;
  const char *in;
  u32 rc;
  const char *out;  // expected frame; "*" keeps only the length check (random filler)
};

}  // namespace

// For zero fill and types 1 and 9 the size is that of the whole frame: 8 bytes with 1 byte of data
// leave 8 - 3 - 1 = 4 filler bytes. For PKCS5 and ISO 7816 it is the block size. Aligned data
// gains a full block under PKCS5 but nothing under ISO 7816, where empty data still gives one
// block. PKCS5 refuses 256, a count that one padding byte cannot hold.
TEST(Padding, Framing) {
  const FrameCase cases[] = {
      {"zero fill", PADDING_ZERO, 6, "abcd", QE_OK, "00000000abcd"},
      {"zero fill too long", PADDING_ZERO, 1, "abcd", QE_ERR_INVALID_PARAM, ""},
      {"type 1", PADDING_PKCS1_TYPE1, 8, "ab", QE_OK, "0001ffffffff00ab"},
      {"type 9", PADDING_TYPE9, 8, "ab", QE_OK, "0009ffffffff00ab"},
      {"type 1 too long", PADDING_PKCS1_TYPE1, 8, "aabbccddee00", QE_ERR_INVALID_PARAM, ""},
      {"type 1 empty", PADDING_PKCS1_TYPE1, 8, "", QE_ERR_INVALID_PARAM, ""},
      {"pkcs5 aligned", PADDING_PKCS5, 8, "0102030405060708", QE_OK, "01020304050607080808080808080808"},
      {"pkcs5 partial", PADDING_PKCS5, 8, "0102030405", QE_OK, "0102030405030303"},
      {"pkcs5 size 256", PADDING_PKCS5, 256, "01", QE_ERR_INVALID_PARAM, ""},
      {"iso aligned", PADDING_ISO7816, 8, "0102030405060708", QE_OK, "0102030405060708"},
      {"iso empty", PADDING_ISO7816, 8, "", QE_OK, "8000000000000000"},
      {"iso partial", PADDING_ISO7816, 8, "0102030405", QE_OK, "0102030405800000"},
      {"mode 3", 3, 8, "01", QE_ERR_INVALID_PARAM, ""},
      {"size 0", PADDING_PKCS5, 0, "01", QE_ERR_INVALID_PARAM, ""},
  };
  for (const auto &c : cases) {
    Bytes in = FromHex(c.in), out(300);
    u32 n = u32(out.size());
    EXPECT_EQ(c.rc, QePadding(in.data(), u32(in.size()), c.mode, c.size, out.data(), &n)) << c.name;
    if (c.rc == QE_OK) { EXPECT_EQ(c.out, ToHex(out.data(), n)) << c.name; }
  }
}

TEST(Padding, TypeTwoFillerIsRandomNonZero) {
  // 125 bytes and the 3 framing bytes fill the frame exactly, so no filler is left and the
  // separator follows the type byte; one byte more is refused.
  Bytes data(125, 0x11), out(128);
  u32 n = 128;
  ASSERT_EQ(QE_OK, QePadding(data.data(), 125, PADDING_PKCS1_TYPE2, 128, out.data(), &n));
  EXPECT_EQ("000200", ToHex(out.data(), 3));
  ASSERT_EQ(QE_ERR_INVALID_PARAM, QePadding(data.data(), 126, PADDING_PKCS1_TYPE2, 128, out.data(), &n));
  Bytes shortData(100, 0x22);
  n = 128;
  ASSERT_EQ(QE_OK, QePadding(shortData.data(), 100, PADDING_PKCS1_TYPE2, 128, out.data(), &n));
  // 100 bytes of data leave 128 - 3 - 100 = 25 filler bytes at 2 to 26, so the first zero after
  // the type byte must be the separator at 27. The search starts at 2 to pass the frame's leading
  // zero.
  EXPECT_EQ(out.begin() + 27, std::find(out.begin() + 2, out.end(), 0));
  Bytes back(128);
  u32 m = 128;
  ASSERT_EQ(QE_OK, QePaddingRemove(out.data(), 128, PADDING_PKCS1_TYPE2, 128, back.data(), &m));
  EXPECT_EQ(100u, m);
}

// A size that disagrees with the input length is a parameter error, while a malformed frame is a
// data error. PKCS5 checks every padding byte: aa030203 ends in 3, but one of its last three bytes
// is 02. Zero fill strips leading zeros only, so 00001200 keeps its last byte. ISO 7816 returns a
// block without padding whole, matching what framing does with aligned data, but refuses one of
// zeros alone, which has no 80 marker.
TEST(Padding, Unframing) {
  const FrameCase cases[] = {
      {"type 1", PADDING_PKCS1_TYPE1, 6, "0001ffff00ab", QE_OK, "ab"},
      {"type 1 bad filler", PADDING_PKCS1_TYPE1, 6, "0001fffe00ab", QE_ERR_INVALID_DATA, ""},
      {"type 1 no separator", PADDING_PKCS1_TYPE1, 6, "0001ffffffab", QE_ERR_INVALID_DATA, ""},
      {"type 1 wrong type", PADDING_PKCS1_TYPE1, 6, "0002ffff00ab", QE_ERR_INVALID_DATA, ""},
      {"type 1 no data", PADDING_PKCS1_TYPE1, 6, "0001ffffff00", QE_ERR_INVALID_DATA, ""},
      {"type 1 size", PADDING_PKCS1_TYPE1, 7, "0001ffff00ab", QE_ERR_INVALID_PARAM, ""},
      {"pkcs5", PADDING_PKCS5, 4, "aabb0202", QE_OK, "aabb"},
      {"pkcs5 zero", PADDING_PKCS5, 4, "aabbcc00", QE_ERR_INVALID_DATA, ""},
      {"pkcs5 mixed", PADDING_PKCS5, 4, "aa030203", QE_ERR_INVALID_DATA, ""},
      {"pkcs5 too big", PADDING_PKCS5, 4, "aabbcc05", QE_ERR_INVALID_DATA, ""},
      {"zero", PADDING_ZERO, 4, "00001200", QE_OK, "1200"},
      {"all zero", PADDING_ZERO, 4, "00000000", QE_OK, ""},
      {"iso", PADDING_ISO7816, 8, "1122338000000000", QE_OK, "112233"},
      {"iso unpadded", PADDING_ISO7816, 8, "1122334455667755", QE_OK, "1122334455667755"},
      {"iso all zero", PADDING_ISO7816, 8, "0000000000000000", QE_ERR_INVALID_DATA, ""},
  };
  for (const auto &c : cases) {
    Bytes in = FromHex(c.in), out(64);
    u32 n = u32(out.size());
    EXPECT_EQ(c.rc, QePaddingRemove(in.data(), u32(in.size()), c.mode, c.size, out.data(), &n)) << c.name;
    if (c.rc == QE_OK) { EXPECT_EQ(c.out, ToHex(out.data(), n)) << c.name; }
  }
}

// A given *outLen is the capacity: a short buffer is refused with the needed length and left untouched.
TEST(Padding, ShortBuffersAreRefused) {
  u8 out[8] = {};
  const Bytes data = FromHex("0102030405");
  for (u32 mode : {PADDING_ZERO, PADDING_PKCS1_TYPE1, PADDING_PKCS5, PADDING_ISO7816}) {
    // Set again for each mode, because the refusal overwrites it with the needed 8.
    u32 n = 4;
    EXPECT_EQ(QE_ERR_BUFFER_TOO_SMALL, QePadding(data.data(), 5, mode, 8, out, &n)) << mode;
    EXPECT_EQ(8u, n);
  }
  const Bytes framed = FromHex("1122338000000000");
  u32 n = 2;
  EXPECT_EQ(QE_ERR_BUFFER_TOO_SMALL, QePaddingRemove(framed.data(), 8, PADDING_ISO7816, 8, out, &n));
  EXPECT_EQ(3u, n);
  const Bytes type1 = FromHex("0001ffffffffffffffffffff00aabbcc");
  n = 2;
  EXPECT_EQ(QE_ERR_BUFFER_TOO_SMALL, QePaddingRemove(type1.data(), 16, PADDING_PKCS1_TYPE1, 16, out, &n));
  EXPECT_EQ(3u, n);
  // The refused calls must not have written part of the data: the first byte would be 11 or aa.
  EXPECT_EQ(0, out[0]);
  // A null output with length 0 is a size query, which succeeds and reports the 3 data bytes.
  n = 0;
  EXPECT_EQ(QE_OK, QePaddingRemove(type1.data(), 16, PADDING_PKCS1_TYPE1, 16, nullptr, &n));
  EXPECT_EQ(3u, n);
}
