// Both AES round engines (the processor's instructions and the constant-time portable form) against OpenSSL
// and against each other: every key size, ECB and CBC in both directions, in place, the schedules, the
// single-block primitives and the CBC-MAC.
#include <gtest/gtest.h>

#include "common/crypto/aes_internal.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/crypto_test_util.h"

using namespace cryptotest;

namespace {

struct KeySize {
  u32 alg, bits;
  const char *ecb, *cbc;
};
constexpr KeySize kSizes[] = {{SYMM_ALG_AES128, 128, "AES-128-ECB", "AES-128-CBC"},
                              {SYMM_ALG_AES192, 192, "AES-192-ECB", "AES-192-CBC"},
                              {SYMM_ALG_AES256, 256, "AES-256-ECB", "AES-256-CBC"}};

// Runs the body with the portable engine forced (true) or with the engine the processor chooses (false).
class AesEngine : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam() && !qecrypto::aes::ProcessorHasAesInstructions()) GTEST_SKIP() << "no AES instructions";
    qecrypto::aes::ForcePortableEngineForTesting(GetParam());
  }
  void TearDown() override { qecrypto::aes::ForcePortableEngineForTesting(false); }
};

Bytes CryptInPlace(u32 alg, bool cbc, bool decrypt, const Bytes &key, const Bytes &iv, Bytes data) {
  u32 n = u32(data.size());
  EXPECT_EQ(QE_OK, _QeSymmEncDec(alg, cbc, decrypt, key.data(), iv.data(), data.data(), n, data.data(), &n));
  return data;  // encrypted in place
}

struct Schedules {
  AesKeyTag enc, dec;
};
Schedules Schedule(const Bytes &key, u32 bits) {
  Schedules s{};
  AesSetEncryptKey(key.data(), bits, &s.enc);
  AesSetDecryptKey(key.data(), bits, &s.dec);
  return s;
}

}  // namespace

TEST_P(AesEngine, AgreesWithOpenSslInPlace) {
  for (const auto &size : kSizes)
    // 1 to 9 blocks cover the parallel lanes of decryption and the blocks left over behind them.
    for (u32 blocks : {1u, 3u, 4u, 5u, 8u, 9u}) {
      Bytes key = RandomBytes(size.bits / 8, size.bits + blocks), iv = RandomBytes(16, blocks);
      Bytes plain = RandomBytes(16 * blocks, 7 * blocks + size.bits);
      Bytes ecb = CryptInPlace(size.alg, false, false, key, iv, plain), cbc = CryptInPlace(size.alg, true, false, key, iv, plain);
      EXPECT_EQ(ToHex(EvpCipher(size.ecb, true, key, {}, plain, false)), ToHex(ecb)) << size.ecb << " " << blocks;
      EXPECT_EQ(ToHex(EvpCipher(size.cbc, true, key, iv, plain, false)), ToHex(cbc)) << size.cbc << " " << blocks;
      EXPECT_EQ(ToHex(plain), ToHex(CryptInPlace(size.alg, false, true, key, iv, ecb))) << size.ecb;
      EXPECT_EQ(ToHex(plain), ToHex(CryptInPlace(size.alg, true, true, key, iv, cbc))) << size.cbc;
    }
}

TEST_P(AesEngine, SingleBlockPrimitivesAndMacAgreeWithOpenSsl) {
  for (const auto &size : kSizes) {
    Bytes key = RandomBytes(size.bits / 8, size.bits), block = RandomBytes(16, 2), data = RandomBytes(37, 3);
    Schedules s = Schedule(key, size.bits);
    u8 out[16], back[16];
    AesEncrypt(block.data(), out, &s.enc);
    EXPECT_EQ(ToHex(EvpCipher(size.ecb, true, key, {}, block, false)), ToHex(out, 16)) << size.ecb;
    vAesEncDec(back, out, &s.dec, 1);
    EXPECT_EQ(ToHex(block), ToHex(back, 16)) << size.ecb;

    Bytes padded = data;
    padded.push_back(0x80);
    padded.resize(48, 0);
    Bytes cbc = EvpCipher(size.cbc, true, key, Bytes(16, 0), padded, false);
    u8 chain[16] = {};
    AesMac(chain, data.data(), u32(data.size()), key.data(), 1, size.bits);
    EXPECT_EQ(ToHex(cbc.data() + 32, 16), ToHex(chain, 16)) << size.cbc;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, AesEngine, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Portable" : "Instructions"; });

// The schedule words are the library's exported form: both engines must build the same ones.
TEST(AesEngines, BuildTheSameSchedules) {
  if (!qecrypto::aes::ProcessorHasAesInstructions()) GTEST_SKIP() << "no AES instructions";
  for (const auto &size : kSizes) {
    Bytes key = RandomBytes(size.bits / 8, size.bits * 5);
    Schedules fast = Schedule(key, size.bits);
    qecrypto::aes::ForcePortableEngineForTesting(true);
    Schedules portable = Schedule(key, size.bits);
    qecrypto::aes::ForcePortableEngineForTesting(false);
    EXPECT_EQ(ToHex(reinterpret_cast<u8 *>(&fast), sizeof(fast)),
              ToHex(reinterpret_cast<u8 *>(&portable), sizeof(portable)))
        << size.bits;
  }
}
