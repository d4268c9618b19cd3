/*
 * Tests the digest functions against known answers, OpenSSL and one another. A handle goes through
 * init, updates, final and release, and after the final call it refuses further input. The split
 * test moves a running hash from one handle to another through its exported mid value and byte
 * count, and the SM3 length test rebuilds the last block by hand to check a count beyond 32 bits.
 * The Keccak test bypasses handles and compares two implementations lane by lane.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "common/crypto/keccak.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/sm3.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/crypto_test_util.h"

using namespace cryptotest;

namespace {

const std::map<std::string, u32> kAlgByName = {
    {"MD5", HASH_ALG_MD5},           {"SHA1", HASH_ALG_SHA1},         {"SHA256", HASH_ALG_SHA256},
    {"SHA384", HASH_ALG_SHA384},     {"SHA512", HASH_ALG_SHA512},     {"SM3", HASH_ALG_SM3},
    {"RIPEMD160", HASH_ALG_RIPEMD160}, {"SHA3_224", HASH_ALG_SHA3_224}, {"SHA3_256", HASH_ALG_SHA3_256},
    {"SHA3_384", HASH_ALG_SHA3_384}, {"SHA3_512", HASH_ALG_SHA3_512}, {"KECCAK_256", HASH_ALG_KECCAK_256},
};

// Every computed id with its EVP name where OpenSSL has the same digest.
struct Oracle {
  u32 alg;
  const char *evp;
};
const Oracle kOracles[] = {
    {HASH_ALG_MD5, "MD5"},         {HASH_ALG_SHA1, "SHA1"},         {HASH_ALG_SHA256, "SHA256"},
    {HASH_ALG_SHA384, "SHA384"},   {HASH_ALG_SHA512, "SHA512"},     {HASH_ALG_SM3, "SM3"},
    {HASH_ALG_RIPEMD160, "RIPEMD160"}, {HASH_ALG_SHA3_224, "SHA3-224"}, {HASH_ALG_SHA3_256, "SHA3-256"},
    {HASH_ALG_SHA3_384, "SHA3-384"}, {HASH_ALG_SHA3_512, "SHA3-512"},
};

Bytes HandleDigest(u32 alg, const Bytes &msg) {
  tinyHash_st *h = nullptr;
  EXPECT_EQ(QE_OK, QeHashInit(&h, nullptr, alg));
  // An empty message skips the update: the vector's pointer may be null, which tinyHashUpdate
  // refuses even with length 0, as ArgumentErrorsAndSecondFinal expects.
  if (!msg.empty()) { EXPECT_EQ(QE_OK, QeHashUpdate(h, msg.data(), u32(msg.size()))); }
  u32 digestLen = 0;
  QeHashGetInfo(h, nullptr, nullptr, &digestLen);
  Bytes out(digestLen);
  EXPECT_EQ(QE_OK, QeHashFinal(h, out.data()));
  QeHashRelease(h);
  return out;
}

}  // namespace

TEST(Hash, KnownAnswers) {
  for (const auto &row : ReadTable("crypto/hash_kat.txt")) {
    ASSERT_EQ(3u, row.size());
    u32 alg = kAlgByName.at(row[0]);
    Bytes msg = MessageField(row[1]);
    EXPECT_EQ(row[2], ToHex(HandleDigest(alg, msg))) << row[0] << " " << row[1];
    // The one-shot form is compared only for messages with bytes; tinyHashData, tested further
    // down, returns 0 for length 0.
    if (!msg.empty()) {
      Bytes oneShot(64);
      u32 n = QeHashData(alg, msg.data(), u32(msg.size()), oneShot.data());
      oneShot.resize(n);
      EXPECT_EQ(row[2], ToHex(oneShot)) << row[0];
    }
  }
}

TEST(Hash, AgreesWithOpenSslOnManyLengths) {
  // The lengths sit on padding edges. With 64-byte blocks, 55 bytes plus the 0x80 byte and the
  // 8-byte length fill one block and 56 need a second; 111 and 112 do the same for 128-byte blocks
  // with a 16-byte length, and 135 to 137 surround the 136-byte rate of SHA3-256.
  for (const auto &o : kOracles)
    for (size_t len : {1u, 55u, 56u, 63u, 64u, 65u, 111u, 112u, 127u, 128u, 135u, 136u, 137u, 1000u, 4099u}) {
      Bytes msg = RandomBytes(len, unsigned(len));
      // Fed in uneven pieces, so buffering across block edges is exercised.
      tinyHash_st *h = nullptr;
      ASSERT_EQ(QE_OK, tinyHashInit(&h, nullptr, o.alg));
      for (size_t off = 0; off < len;) {
        // Piece sizes run 1, 8, 64, 22 and so on, between 1 and 70, so a piece may leave a block
        // open, close it or cross into the next.
        size_t piece = std::min<size_t>(len - off, 1 + (off * 7) % 70);
        ASSERT_EQ(QE_OK, tinyHashUpdate(h, msg.data() + off, u32(piece)));
        off += piece;
      }
      Bytes digest(64);
      ASSERT_EQ(QE_OK, tinyHashFinal(h, digest.data()));
      tinyHashRelease(h);
      Bytes expected = EvpDigest(o.evp, msg);
      digest.resize(expected.size());
      EXPECT_EQ(ToHex(expected), ToHex(digest)) << o.evp << " length " << len;
    }
}

// A hash begun here and finished by another party (the token) from the exported mid value and count.
TEST(Hash, SplitThroughMidValueEqualsOneShot) {
  const u32 ids[] = {HASH_ALG_MD5,       HASH_ALG_SHA1,       HASH_ALG_SHA256,     HASH_ALG_SHA384,
                     HASH_ALG_SHA512,    HASH_ALG_SM3,        HASH_ALG_RIPEMD160,  HASH_ALG_SHA3_224,
                     HASH_ALG_SHA3_256,  HASH_ALG_SHA3_384,   HASH_ALG_SHA3_512,   HASH_ALG_KECCAK_224,
                     HASH_ALG_KECCAK_256, HASH_ALG_KECCAK_384, HASH_ALG_KECCAK_512};
  for (u32 alg : ids) {
    u32 block, mid, digestLen;
    ASSERT_EQ(QE_OK, QeHashGetParam(alg, &block, &mid, &digestLen));
    // Two whole blocks go to the host and one block plus 17 bytes remain, so the finishing side
    // has both a full block and padding to do.
    Bytes msg = RandomBytes(3 * block + 17, alg);
    Bytes whole = HandleDigest(alg, msg);

    tinyHash_st *host = nullptr, *token = nullptr;
    ASSERT_EQ(QE_OK, tinyHashInit(&host, nullptr, alg));
    ASSERT_EQ(QE_OK, tinyHashUpdate(host, msg.data(), 2 * block));
    Bytes value(mid);
    u32 count = 0;
    ASSERT_EQ(QE_OK, tinyHashGetMidValue(host, value.data(), &count));
    EXPECT_EQ(2 * block, count);
    ASSERT_EQ(QE_OK, tinyHashInit(&token, nullptr, alg));
    // The second handle learns only the mid value and the count; without the count, digests that
    // pad with a length would write the wrong one.
    ASSERT_EQ(QE_OK, tinyHashSetMidValue(token, value.data(), count));
    ASSERT_EQ(QE_OK, tinyHashUpdate(token, msg.data() + 2 * block, u32(msg.size() - 2 * block)));
    Bytes resumed(digestLen);
    ASSERT_EQ(QE_OK, tinyHashFinal(token, resumed.data()));
    EXPECT_EQ(ToHex(whole), ToHex(resumed)) << std::hex << alg;

    // The export left the host's hash running: it still finishes with the digest of all its input.
    ASSERT_EQ(QE_OK, tinyHashUpdate(host, msg.data() + 2 * block, u32(msg.size() - 2 * block)));
    Bytes hostDigest(digestLen);
    ASSERT_EQ(QE_OK, tinyHashFinal(host, hostDigest.data()));
    EXPECT_EQ(ToHex(whole), ToHex(hostDigest));
    tinyHashRelease(host);
    tinyHashRelease(token);
  }
}

TEST(Hash, ExportCountsHeldBytesExceptForSm3) {
  Bytes msg = RandomBytes(70, 1);
  // 70 bytes are one 64-byte block and 6 held bytes: SHA-256 reports 70, SM3 just the 64 already
  // compressed.
  for (auto [alg, expected] : {std::pair{HASH_ALG_SHA256, 70u}, std::pair{HASH_ALG_SM3, 64u}}) {
    tinyHash_st *h = nullptr;
    ASSERT_EQ(QE_OK, tinyHashInit(&h, nullptr, alg));
    tinyHashUpdate(h, msg.data(), 70);
    u8 value[32];
    u32 count = 0;
    ASSERT_EQ(QE_OK, tinyHashGetMidValue(h, value, &count));
    EXPECT_EQ(expected, count);
    tinyHashRelease(h);
  }
}

// A hash resumed at 4 GiB or more must write the whole 64-bit length in its last block.
TEST(Hash, Sm3LengthFieldCoversFourGibAndMore) {
  // A multiple of 64, so no partial block is implied. With the 5 tail bytes the bit length is
  // (2^32 + 197) * 8 = 0x800000628, which needs more than 32 bits.
  const u64 resumedAt = (u64(1) << 32) + 64 * 3;
  SM3state_st c;
  qecrypto::SM3_Init(&c);
  u8 chain[32];
  for (int i = 0; i < 32; ++i) chain[i] = u8(i * 11);
  qecrypto::SM3_SetIv(&c, chain, resumedAt);
  const u8 tail[5] = {1, 2, 3, 4, 5};
  qecrypto::SM3_Update(&c, tail, sizeof(tail));
  u8 digest[32];
  qecrypto::SM3_Final(&c, digest);

  // The same last block built by hand, compressed from the same chaining value.
  SM3state_st ref;
  qecrypto::SM3_Init(&ref);
  // The count can be 0 here, because the hand-built block already carries the length.
  qecrypto::SM3_SetIv(&ref, chain, 0);
  u8 block[64] = {};
  std::memcpy(block, tail, 5);
  // 5 data bytes, the 0x80 mark, zeros up to offset 56 and the length, highest byte first, make up
  // a single block.
  block[5] = 0x80;
  u64 bits = (resumedAt + 5) * 8;
  for (int i = 0; i < 8; ++i) block[56 + i] = u8(bits >> (56 - 8 * i));
  qecrypto::SM3_Transform(&ref, block);
  u8 expected[32];
  qecrypto::SM3_ReadChain(&ref, expected);
  EXPECT_EQ(ToHex(expected, 32), ToHex(digest, 32));
}

TEST(Hash, InitWithIvCountsOnlyLaterBytes) {
  // The standard SHA-256 initial value as iv gives the ordinary digest.
  const Bytes iv = FromHex("6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19");
  tinyHash_st *h = nullptr;
  // If the iv counted as a processed block, the padding would state 536 bits instead of 24 and the
  // digest would differ.
  ASSERT_EQ(QE_OK, tinyHashInit(&h, iv.data(), HASH_ALG_SHA256));
  tinyHashUpdate(h, "abc", 3);
  u8 digest[32];
  tinyHashFinal(h, digest);
  tinyHashRelease(h);
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ToHex(digest, 32));
}

TEST(Hash, SizesOnlyAndExternalIds) {
  u32 block, mid, digest;
  ASSERT_EQ(QE_OK, QeHashGetParam(HASH_ALG_MD5_SHA1, &block, &mid, &digest));
  EXPECT_EQ(64u, block);
  // 16 bytes of MD5 and 20 of SHA-1. The id has sizes but no computation: init without an iv
  // succeeds, while update, final and the one-shot call are refused.
  EXPECT_EQ(36u, mid);
  EXPECT_EQ(36u, digest);
  tinyHash_st *h = nullptr;
  ASSERT_EQ(QE_OK, tinyHashInit(&h, nullptr, HASH_ALG_MD5_SHA1));
  EXPECT_EQ(QE_ERR_INVALID_PARAM, tinyHashUpdate(h, "x", 1));
  EXPECT_EQ(QE_ERR_INVALID_PARAM, tinyHashFinal(h, nullptr));
  tinyHashRelease(h);
  u8 out[64];
  EXPECT_EQ(0u, tinyHashData(HASH_ALG_MD5_SHA1, "x", 1, out));
  const u8 iv[36] = {};
  EXPECT_EQ(QE_ERR_INVALID_PARAM, tinyHashInit(&h, iv, HASH_ALG_MD5_SHA1));

  Bytes value = RandomBytes(509, 7);
  ASSERT_EQ(QE_OK, tinyHashInit(&h, nullptr, HASH_ALG_EXTERNAL));
  // 508 bytes are accepted and 509 are not; the length that was stored then becomes both the mid
  // and the digest size.
  EXPECT_EQ(QE_ERR_DATA_LENGTH, tinyHashSetMidValue(h, value.data(), 509));
  ASSERT_EQ(QE_OK, tinyHashSetMidValue(h, value.data(), 508));
  ASSERT_EQ(QE_OK, tinyHashGetInfo(h, &block, &mid, &digest));
  EXPECT_EQ(64u, block);
  EXPECT_EQ(508u, mid);
  EXPECT_EQ(508u, digest);
  // A short buffer is refused with the needed length, never reported as success.
  Bytes small(10, 0xAA);
  // For an external value the count is the buffer size on the way in and the needed length on the
  // way out.
  u32 count = 10;
  EXPECT_EQ(QE_ERR_BUFFER_TOO_SMALL, tinyHashGetMidValue(h, small.data(), &count));
  EXPECT_EQ(508u, count);
  Bytes back(508);
  count = 508;
  ASSERT_EQ(QE_OK, tinyHashGetMidValue(h, back.data(), &count));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), value.begin()));
  EXPECT_EQ(QE_ERR_INVALID_PARAM, tinyHashUpdate(h, "x", 1));
  tinyHashRelease(h);
}

TEST(Hash, ArgumentErrorsAndSecondFinal) {
  tinyHash_st *h = nullptr;
  EXPECT_EQ(QE_ERR_INVALID_PARAM, tinyHashInit(nullptr, nullptr, HASH_ALG_SHA1));
  EXPECT_EQ(QE_ERR_INVALID_PARAM, tinyHashInit(&h, nullptr, 0x80000011));
  EXPECT_EQ(nullptr, h);
  ASSERT_EQ(QE_OK, tinyHashInit(&h, nullptr, HASH_ALG_SHA256));
  // Length 0 is fine with a real pointer, but a null pointer is refused even then.
  EXPECT_EQ(QE_OK, tinyHashUpdate(h, "x", 0));
  EXPECT_EQ(QE_ERR_INVALID_PARAM, tinyHashUpdate(h, nullptr, 0));
  u8 digest[32];
  EXPECT_EQ(QE_OK, tinyHashFinal(h, digest));
  EXPECT_EQ(QE_ERR_INVALID_DATA, tinyHashFinal(h, digest));
  EXPECT_EQ(QE_ERR_INVALID_DATA, tinyHashUpdate(h, "x", 1));
  tinyHashRelease(h);
  EXPECT_EQ(QE_ERR_INVALID_PARAM, tinyHashRelease(nullptr));
  // Unlike a handle, which can finish without input, the one-shot call answers 0 for empty data as
  // well as for an unknown id.
  EXPECT_EQ(0u, tinyHashData(HASH_ALG_SHA256, "x", 0, digest));
  EXPECT_EQ(0u, tinyHashData(0x80000011, "x", 1, digest));
}

TEST(Hash, DigestInfoPrefixes) {
  EXPECT_EQ(15u, QeHashGetOid(HASH_ALG_SHA1, nullptr));
  EXPECT_EQ(0u, QeHashGetOid(HASH_ALG_RIPEMD160, nullptr));
  EXPECT_EQ(0u, QeHashGetOid(HASH_ALG_KECCAK_256, nullptr));
  // Each prefix is a DER SEQUENCE whose length covers the digest and whose OCTET STRING header gives its size.
  for (u32 alg : {HASH_ALG_MD5, HASH_ALG_SHA1, HASH_ALG_SHA256, HASH_ALG_SHA384, HASH_ALG_SHA512, HASH_ALG_SM3,
                  HASH_ALG_SHA3_224, HASH_ALG_SHA3_256, HASH_ALG_SHA3_384, HASH_ALG_SHA3_512}) {
    u8 prefix[32];
    u32 n = QeHashGetOid(alg, prefix);
    u32 block, mid, digest;
    QeHashGetParam(alg, &block, &mid, &digest);
    ASSERT_GE(n, 15u);
    EXPECT_EQ(0x30, prefix[0]);
    // The length byte counts all that follows it, digest included. For SHA-1 that is 15 - 2 + 20 =
    // 33.
    EXPECT_EQ(n - 2 + digest, prefix[1]);
    EXPECT_EQ(0x04, prefix[n - 2]);
    EXPECT_EQ(digest, prefix[n - 1]);
  }
}

// The forms with the 512-bit instruction set (chosen on processors that have it) against the portable ones:
// the permutation alone, and absorbing blocks at every rate in use.
TEST(Keccak, VectorFormsEqualThePortableOnes) {
  if (!qecrypto::ProcessorHasAvx512()) GTEST_SKIP() << "no 512-bit vector instructions on this processor";
  u64 seed = 0x0123456789ABCDEFULL;
  // A linear congruential step modulo 2^64; the lambda updates seed, so each call gives the next
  // value and the runs repeat exactly.
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (int trial = 0; trial < 64; ++trial) {
    u64 portable[25], vector[25];
    for (u64 &lane : portable) lane = next();
    std::copy(portable, portable + 25, vector);
    qecrypto::KeccakF1600Portable(portable);
    qecrypto::KeccakF1600Avx512(vector);
    ASSERT_TRUE(std::equal(portable, portable + 25, vector)) << trial;
  }
  // Room for three blocks at the largest rate, 21 lanes of 8 bytes; smaller rates need only the
  // start.
  std::vector<u8> data(3 * 168);
  for (u8 &byte : data) byte = u8(next());
  for (size_t rateLanes : {9, 13, 17, 18, 21}) {
    // Starting from a filled state and not from zero shows whether input is XORed into the lanes
    // or overwrites them.
    u64 portable[25], vector[25];
    for (u64 &lane : portable) lane = next();
    std::copy(portable, portable + 25, vector);
    qecrypto::KeccakAbsorbPortable(portable, data.data(), 3, rateLanes);
    qecrypto::KeccakAbsorbAvx512(vector, data.data(), 3, rateLanes);
    EXPECT_TRUE(std::equal(portable, portable + 25, vector)) << rateLanes;
  }
}
