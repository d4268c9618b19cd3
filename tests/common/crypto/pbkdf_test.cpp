// PBKDF2-HMAC and the PKCS #12 key derivation: RFC 6070 vectors, OpenSSL as the oracle for other hashes and
// lengths, the BMP password form and the iteration cap.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <cstring>
#include <string>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_pbkdf.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/crypto_test_util.h"

using namespace cryptotest;

namespace {

// Password and salt are std::string so that they can hold zero bytes; the length of the hex in dk
// also sets how many bytes are derived.
struct Rfc6070Case {
  std::string password;
  std::string salt;
  u32 iterations;
  const char *dk;
};

// The last row gives its lengths, 9 and 5, because construction from the bare literals would stop
// at the embedded zero and leave "pass" and "sa".
TEST(Pbkdf2Test, Rfc6070Vectors) {
  const Rfc6070Case cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto &c : cases) {
    // The output length follows the vector: 20 bytes are exactly one SHA-1 block, 25 need a second
    // block cut to 5 bytes, and 16 cut the first one short.
    Bytes expected = FromHex(c.dk);
    Bytes out(expected.size());
    ASSERT_EQ(qecrypto::Pbkdf2Hmac(HASH_ALG_SHA1, reinterpret_cast<const u8 *>(c.password.data()),
                                   u32(c.password.size()), reinterpret_cast<const u8 *>(c.salt.data()),
                                   u32(c.salt.size()), c.iterations, out.data(), u32(out.size())),
              QE_OK);
    EXPECT_EQ(ToHex(out), ToHex(expected)) << c.password << " " << c.iterations;
  }
}

// Output longer than one HMAC block (T1 || T2 ...) for every prf hash, against OpenSSL.
TEST(Pbkdf2Test, MatchesOpenSslForLongKeys) {
  // Pairs the library's hash id with the OpenSSL digest that must give the same bytes.
  struct Row {
    u32 alg;
    const EVP_MD *md;
  };
  const Row rows[] = {{HASH_ALG_MD5, EVP_md5()},       {HASH_ALG_SHA1, EVP_sha1()},
                      {HASH_ALG_SHA256, EVP_sha256()}, {HASH_ALG_SHA384, EVP_sha384()},
                      {HASH_ALG_SHA512, EVP_sha512()}};
  // These 82 bytes exceed the 64-byte block of MD5, SHA-1 and SHA-256, so HMAC hashes the password
  // first there, while it still fits the 128-byte block of SHA-384 and SHA-512.
  const std::string password = "correct horse battery staple, and then some more words to pass a block: 0123456789";
  const Bytes salt = RandomBytes(16, 7);
  for (const Row &row : rows) {
    // The lengths fall on and between block ends: 16 is one whole MD5 block, 70 is three SHA-1
    // blocks and 10 bytes, and 129 is two SHA-512 blocks and a single byte.
    for (u32 len : {16u, 24u, 32u, 70u, 129u}) {
      Bytes ours(len), theirs(len);
      ASSERT_EQ(qecrypto::Pbkdf2Hmac(row.alg, reinterpret_cast<const u8 *>(password.data()), u32(password.size()),
                                     salt.data(), u32(salt.size()), 1000, ours.data(), len),
                QE_OK);
      ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()), 1000, row.md,
                                  int(len), theirs.data()),
                1);
      EXPECT_EQ(ToHex(ours), ToHex(theirs)) << row.alg << " " << len;
    }
  }
}

// One iteration above the cap must be refused by both derivations, with the same code; the other
// arguments are small, so the count is what decides.
TEST(Pbkdf2Test, IterationCountAboveCapIsRefused) {
  u8 out[32];
  EXPECT_EQ(qecrypto::Pbkdf2Hmac(HASH_ALG_SHA256, reinterpret_cast<const u8 *>("pw"), 2,
                                 reinterpret_cast<const u8 *>("salt"), 4, qecrypto::kKdfIterationsMax + 1, out, 32),
            QE_ERR_INVALID_DATA);
  EXPECT_EQ(qecrypto::Pkcs12Kdf(HASH_ALG_SHA1, nullptr, 0, reinterpret_cast<const u8 *>("salt"), 4, 1,
                                qecrypto::kKdfIterationsMax + 1, out, 32),
            QE_ERR_INVALID_DATA);
}

// Each character becomes two bytes, high byte first, and a two-byte zero terminator follows, so
// "abc" gives 8 bytes. With 0xFFFFFFFF as the length, the end is found from the string itself.
TEST(Pkcs12KdfTest, BmpPasswordForm) {
  u8 bmp[16];
  u32 len = 0;
  qecrypto::Pkcs12BmpPassword("abc", 0xFFFFFFFFu, bmp, &len);
  EXPECT_EQ(ToHex(bmp, len), ToHex(FromHex("0061006200630000")));
  // An empty password gives no bytes at all, not a lone terminator.
  qecrypto::Pkcs12BmpPassword("", 0xFFFFFFFFu, bmp, &len);
  EXPECT_EQ(len, 0u);
}

// Key, IV and MAC ids with SHA-1 and SHA-256 against OpenSSL's PKCS12_key_gen_uni over the same BMP bytes.
TEST(Pkcs12KdfTest, MatchesOpenSsl) {
  const Bytes salt = FromHex("0a58cf64530d823f");
  for (const char *password : {"smeg", "queeg", "a much longer password that spans more than one block of the hash"}) {
    for (u32 id : {1u, 2u, 3u}) {
      for (auto [alg, md] : {std::pair{u32(HASH_ALG_SHA1), EVP_sha1()}, std::pair{u32(HASH_ALG_SHA256), EVP_sha256()}}) {
        // 8 bytes fit in one digest of either hash, 24 need a second SHA-1 digest of 20 bytes, and
        // 40 need a second one from SHA-256 too.
        for (u32 n : {8u, 24u, 40u}) {
          Bytes ours(n), theirs(n);
          ASSERT_EQ(qecrypto::PKCS12_gen_key(password, 0xFFFFFFFFu, salt.data(), u32(salt.size()), id, 1000, alg,
                                             ours.data(), n),
                    QE_OK);
          // The longest password has 65 characters, which take (65 + 1) * 2 = 132 bytes with the
          // terminator.
          u8 bmp[256];
          u32 bmpLen = 0;
          // PKCS12_gen_key takes the text, but OpenSSL's function expects the BMP bytes, so the
          // conversion is done here for OpenSSL's side.
          qecrypto::Pkcs12BmpPassword(password, 0xFFFFFFFFu, bmp, &bmpLen);
          ASSERT_EQ(PKCS12_key_gen_uni(bmp, int(bmpLen), const_cast<u8 *>(salt.data()), int(salt.size()), int(id), 1000,
                                       int(n), theirs.data(), md),
                    1);
          EXPECT_EQ(ToHex(ours), ToHex(theirs)) << password << " id " << id << " n " << n;
        }
      }
    }
  }
}

// RFC 7292 has no vectors; this one is the classic "smeg" key derivation with 1 iteration.
TEST(Pkcs12KdfTest, KnownAnswer) {
  // 24 bytes are more than one SHA-1 digest, so the answer also covers the step from the first
  // 20-byte block to the second.
  Bytes out(24);
  ASSERT_EQ(qecrypto::PKCS12_gen_key("smeg", 0xFFFFFFFFu, FromHex("0a58cf64530d823f").data(), 8, 1, 1, HASH_ALG_SHA1,
                                     out.data(), 24),
            QE_OK);
  EXPECT_EQ(ToHex(out), ToHex(FromHex("8aaae6297b6cb04642ab5b077851284eb7128f1a2a7fbca3")));
}

}  // namespace
