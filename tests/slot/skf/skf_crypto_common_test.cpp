// The recognition of what data to be signed says it is: a DigestInfo prefix counts only with exactly its
// digest behind it; without one the length decides.
#include <gtest/gtest.h>

#include <vector>

#include "common/crypto/qe_hash.h"
#include "slot/skf/skf_crypto_common.h"

namespace {

using qe::skf::SkfGetHashAlgFromSignData;

std::vector<u8> WithPrefix(u32 alg, size_t digestLen, u8 fill) {
  std::vector<u8> data(64);
  data.resize(QeHashGetOid(alg, data.data()));
  data.insert(data.end(), digestLen, fill);
  return data;
}

TEST(SkfSignData, DigestInfoPrefixesAreRemovedOnlyBeforeAWholeDigest) {
  struct Case {
    const char *name;
    std::vector<u8> data;
    u32 alg, len;
  } cases[] = {
      {"MD5", WithPrefix(0x80000001, 16, 1), 0x80000001, 16},
      {"SHA-1", WithPrefix(0x80000002, 20, 2), 0x80000002, 20},
      {"SHA-256", WithPrefix(0x80000003, 32, 3), 0x80000003, 32},
      {"SHA-384", WithPrefix(0x80000004, 48, 4), 0x80000004, 48},
      {"SHA-512", WithPrefix(0x80000005, 64, 5), 0x80000005, 64},
      {"SM3", WithPrefix(0x80000006, 32, 6), 0x80000006, 32},
      {"SHA-1 prefix and 5 bytes", WithPrefix(0x80000002, 5, 7), 0x800000FF, 20},
      {"SHA-1 prefix and 21 bytes", WithPrefix(0x80000002, 21, 8), 0x80000007, 36},
      {"36 raw bytes", std::vector<u8>(36, 9), 0x80000007, 36},
      {"32 raw bytes", std::vector<u8>(32, 10), 0x80000006, 32},
      {"20 raw bytes", std::vector<u8>(20, 11), 0x800000FF, 20},
  };
  for (Case &c : cases) {
    std::vector<u8> data = c.data;
    u32 len = static_cast<u32>(data.size());
    EXPECT_EQ(SkfGetHashAlgFromSignData(data.data(), &len), c.alg) << c.name;
    EXPECT_EQ(len, c.len) << c.name;
    if (c.len == c.data.size()) {
      EXPECT_EQ(data, c.data) << c.name;  // nothing removed
    }
  }
  // A digest behind its prefix moves to the front.
  std::vector<u8> data = WithPrefix(0x80000003, 32, 0xAB);
  u32 len = static_cast<u32>(data.size());
  SkfGetHashAlgFromSignData(data.data(), &len);
  EXPECT_EQ(std::vector<u8>(data.begin(), data.begin() + len), std::vector<u8>(32, 0xAB));
}

}  // namespace
