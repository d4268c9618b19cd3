/*
 * Tests HMAC through its two interfaces, the one-shot QeHmac and the context calls, against
 * published vectors and against each other. ContextMac runs the context form from QeHmacInit
 * through QeHmacFinal to QeHmacRelease, and the Wycheproof test gives both forms the same key and
 * message. Both read the length argument as the buffer's capacity and write the MAC's length back
 * to it, so a call that reuses the variable without a reset starts from the previous result.
 */
#include <gtest/gtest.h>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_hmac.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/crypto_test_util.h"

using namespace cryptotest;

namespace {

// The context form, which also takes an empty message.
Bytes ContextMac(u32 alg, const Bytes &key, const Bytes &msg) {
  BlkHmacTag *ctx = nullptr;
  EXPECT_EQ(QE_OK, QeHmacInit(alg, nullptr, key.data(), u32(key.size()), &ctx));
  if (!msg.empty()) { EXPECT_EQ(QE_OK, QeHmacUpdate(ctx, msg.data(), u32(msg.size()))); }
  // 64 bytes hold the longest MAC used here, that of SHA-512; n then cuts the vector to the real
  // length, such as 20 for SHA-1.
  Bytes mac(64);
  u32 n = 64;
  EXPECT_EQ(QE_OK, QeHmacFinal(ctx, mac.data(), &n));
  QeHmacRelease(ctx);
  mac.resize(n);
  return mac;
}

}  // namespace

TEST(Hmac, WycheproofVectors) {
  const std::pair<const char *, u32> files[] = {{"hmac_sha1_test.json", HASH_ALG_SHA1},
                                                {"hmac_sha256_test.json", HASH_ALG_SHA256},
                                                {"hmac_sha512_test.json", HASH_ALG_SHA512},
                                                {"hmac_sm3_test.json", HASH_ALG_SM3}};
  for (auto [file, alg] : files) {
    auto doc = ReadWycheproof(file);
    int cases = 0;
    for (const auto &group : doc["testGroups"]) {
      size_t tagBytes = group["tagSize"].get<size_t>() / 8;
      for (const auto &t : group["tests"]) {
        Bytes key = FromHex(t["key"]), msg = FromHex(t["msg"]), tag = FromHex(t["tag"]);
        Bytes mac = ContextMac(alg, key, msg);
        // QeHmac refuses an empty message, so those vectors go through the context form alone.
        if (!msg.empty()) {
          Bytes oneShot(64);
          u32 n = 64;
          ASSERT_EQ(QE_OK, QeHmac(alg, key.data(), u32(key.size()), msg.data(), u32(msg.size()), oneShot.data(), &n));
          oneShot.resize(n);
          EXPECT_EQ(ToHex(mac), ToHex(oneShot));
        }
        // The tag may be shorter than the MAC: a tagSize of 128 bits keeps the leftmost 16 bytes.
        mac.resize(tagBytes);
        bool equal = mac == tag;
        // Checked both ways: a vector that is not marked valid must fail to match.
        EXPECT_EQ(t["result"] == "valid", equal) << file << " case " << t["tcId"];
        ++cases;
      }
    }
    EXPECT_EQ(doc["numberOfTests"].get<int>(), cases);
  }
}

TEST(Hmac, LongKeyIsHashedFirst) {
  // RFC 4231 test case 6: a 131-byte key and a 54-byte message.
  Bytes key(131, 0xAA);
  Bytes msg = MessageField("\"Test_Using_Larger_Than_Block-Size_Key_-_Hash_Key_First\"");
  for (auto &c : msg)
    if (c == '_') c = ' ';
  Bytes mac(32);
  u32 n = 32;
  // 131 bytes exceed SHA-256's 64-byte block, so HMAC works with the key's 32-byte digest instead.
  ASSERT_EQ(QE_OK, QeHmac(HASH_ALG_SHA256, key.data(), 131, msg.data(), u32(msg.size()), mac.data(), &n));
  EXPECT_EQ("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", ToHex(mac));
}

TEST(Hmac, EmptyKeyEqualsZeroKeyBlock) {
  Bytes msg = MessageField("\"data\"");
  // HMAC pads a short key with zero bytes to the 64-byte block, so both calls work on the same key
  // block.
  Bytes zeros(64, 0);
  Bytes a(32), b(32);
  u32 n = 32;
  ASSERT_EQ(QE_OK, QeHmac(HASH_ALG_SHA256, nullptr, 0, msg.data(), 4, a.data(), &n));
  n = 32;
  ASSERT_EQ(QE_OK, QeHmac(HASH_ALG_SHA256, zeros.data(), 64, msg.data(), 4, b.data(), &n));
  EXPECT_EQ(ToHex(a), ToHex(b));
}

TEST(Hmac, SizeQueriesAndRefusals) {
  const u8 key[4] = {1, 2, 3, 4}, data[3] = {5, 6, 7};
  u32 n = 0;
  EXPECT_EQ(QE_OK, QeHmac(HASH_ALG_SM3, key, 4, data, 3, nullptr, &n));
  EXPECT_EQ(32u, n);
  u8 mac[64];
  n = 20;
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeHmac(HASH_ALG_SHA256, key, 4, data, 3, mac, &n));
  EXPECT_EQ(32u, n);
  // The refused call left 32 in n, which is enough room, so the empty message alone causes this
  // error.
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeHmac(HASH_ALG_SHA256, key, 4, data, 0, mac, &n));
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeHmac(HASH_ALG_MD5_SHA1, key, 4, data, 3, mac, &n));

  BlkHmacTag *ctx = nullptr;
  ASSERT_EQ(QE_OK, QeHmacInit(HASH_ALG_SHA256, nullptr, key, 4, &ctx));
  n = 20;
  // The context form has its own code for a short buffer, where QeHmac returns
  // QE_ERR_INVALID_PARAM.
  EXPECT_EQ(QE_ERR_BUFFER_TOO_SMALL, QeHmacFinal(ctx, mac, &n));
  EXPECT_EQ(32u, n);
  n = 0;
  EXPECT_EQ(QE_OK, QeHmacOperation(ctx, nullptr, 0, nullptr, &n));
  EXPECT_EQ(32u, n);
  // The refused final and the size query must leave the context usable: this MAC has to equal the
  // one-shot result.
  EXPECT_EQ(QE_OK, QeHmacOperation(ctx, data, 3, mac, &n));
  u8 oneShot[32];
  u32 m = 32;
  QeHmac(HASH_ALG_SHA256, key, 4, data, 3, oneShot, &m);
  EXPECT_EQ(ToHex(oneShot, 32), ToHex(mac, 32));
  QeHmacRelease(ctx);
  EXPECT_EQ(QE_OK, QeHmacRelease(nullptr));
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeHmacInit(HASH_ALG_EXTERNAL, nullptr, key, 4, &ctx));
}
