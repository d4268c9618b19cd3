// The subkeys each thread keeps for its last DES keys: calls that reuse a key, alternate between more keys
// than are kept, change the key in place, clear the kept subkeys or run on another thread all give
// OpenSSL's answers.
#include <gtest/gtest.h>

#include <thread>

#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/crypto_test_util.h"

using namespace cryptotest;

namespace {

struct Variant {
  u32 alg;
  size_t keyLen;
  const char *ecb, *cbc;
};
constexpr Variant kVariants[] = {{SYMM_ALG_DES, 8, "DES-ECB", "DES-CBC"},
                                 {SYMM_ALG_3DES_2KEY, 16, "DES-EDE-ECB", "DES-EDE-CBC"},
                                 {SYMM_ALG_3DES_3KEY, 24, "DES-EDE3-ECB", "DES-EDE3-CBC"}};

// One key through ECB and CBC both ways, each compared with OpenSSL; the number of mismatches.
int Mismatches(const Variant &v, const Bytes &key, unsigned seed) {
  Bytes iv = RandomBytes(8, seed), plain = RandomBytes(16, seed + 1);
  int wrong = 0;
  for (bool cbc : {false, true}) {
    Bytes expected = EvpCipher(cbc ? v.cbc : v.ecb, true, key, cbc ? iv : Bytes{}, plain, false);
    Bytes out(16), back(16);
    u32 n = 16;
    _QeSymmEncDec(v.alg, cbc, 0, key.data(), iv.data(), plain.data(), 16, out.data(), &n);
    _QeSymmEncDec(v.alg, cbc, 1, key.data(), iv.data(), out.data(), 16, back.data(), &n);
    wrong += int(out != expected) + int(back != plain);
  }
  return wrong;
}

}  // namespace

TEST(DesSchedule, ReusedAlternatedChangedAndClearedKeysAgreeWithOpenSsl) {
  for (const auto &v : kVariants) {
    // Three keys in turn: more than a thread keeps, so kept subkeys are replaced as well as reused.
    Bytes keys[3] = {RandomBytes(v.keyLen, 1), RandomBytes(v.keyLen, 2), RandomBytes(v.keyLen, 3)};
    for (unsigned round = 0; round < 4; ++round)
      for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(0, Mismatches(v, keys[i], 10 * round + i)) << v.ecb << " " << i;
    // The same buffer with one bit of the last key changed.
    keys[0][v.keyLen - 1] ^= 0x02;
    EXPECT_EQ(0, Mismatches(v, keys[0], 77)) << v.ecb;
    qecrypto::ClearDesScheduleCache();
    EXPECT_EQ(0, Mismatches(v, keys[0], 78)) << v.ecb;
  }
}

TEST(DesSchedule, EachThreadKeepsItsOwnSubkeys) {
  const auto &v = kVariants[2];
  Bytes a = RandomBytes(24, 5), b = RandomBytes(24, 6);
  EXPECT_EQ(0, Mismatches(v, a, 1));
  int wrong = -1;
  std::thread other([&] { wrong = Mismatches(v, b, 2) + Mismatches(v, a, 3); });
  other.join();
  EXPECT_EQ(0, wrong);
  EXPECT_EQ(0, Mismatches(v, a, 4));
}
