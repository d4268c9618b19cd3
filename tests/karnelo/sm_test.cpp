// SM3, SM4 and SM2 against the standards' vectors and against the crypto library's own SM code.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <string>
#include <vector>

#include "karnelo/sm/openssl_krn.h"
#include "karnelo/sm/sm2_alg.h"
#include "karnelo/sm/sm3.h"
#include "karnelo/sm/sm4.h"
#include "tests/karnelo/hex.h"

namespace {

using Tokra::u8;
using karnelo_test::FromHex;
using karnelo_test::ToHex;

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct Sm3Case {
  const char* name;
  std::string message;
  const char* digest;
};

void PrintTo(const Sm3Case& c, std::ostream* os) { *os << c.name; }

class Sm3Vector : public ::testing::TestWithParam<Sm3Case> {};

// GM/T 0004 examples 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Standard, Sm3Vector,
    ::testing::Values(Sm3Case{"abc", "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
                      Sm3Case{"abcd_x16", std::string(64, ' ').replace(0, 64, [] {
                                std::string s;
                                // Sixteen times abcd gives 64 bytes, exactly one SM3 block, so the
                                // padding needs a second block of its own.
                                for (int i = 0; i < 16; ++i) s += "abcd";
                                return s;
                              }()),
                              "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Sm3Vector, OneShotStreamingAndCompression) {
  const Sm3Case& c = GetParam();
  const auto* data = reinterpret_cast<const u8*>(c.message.data());
  u8 digest[32];
  ASSERT_TRUE(Tokra::SM3(data, c.message.size(), digest));
  EXPECT_EQ(ToHex(digest, 32), c.digest);

  Tokra::SM3_CTX ctx;
  ASSERT_TRUE(Tokra::SM3_Init(ctx));
  // One byte per call makes the context collect partial blocks across many calls, unlike the
  // one-shot form above.
  for (size_t i = 0; i < c.message.size(); ++i) ASSERT_TRUE(Tokra::SM3_Update(ctx, data + i, 1));
  ASSERT_TRUE(Tokra::SM3_Final(ctx, digest));
  EXPECT_EQ(ToHex(digest, 32), c.digest);

  // The own compression over the padded message gives the same digest.
  std::vector<u8> padded(data, data + c.message.size());
  padded.push_back(0x80);
  while (padded.size() % 64 != 56) padded.push_back(0);
  // The last eight bytes of the padding hold the length in bits, highest byte first. For abc that
  // is 24, giving 3 + 1 + 52 + 8 = 64 bytes and one call of sm3_process; the 64-byte message
  // becomes 128 bytes and needs two.
  const uint64_t bits = c.message.size() * 8;
  for (int i = 7; i >= 0; --i) padded.push_back(static_cast<u8>(bits >> (8 * i)));
  std::array<Tokra::u32, 8> state = Tokra::Sm3InitialState();
  for (size_t at = 0; at < padded.size(); at += 64) Tokra::sm3_process(state, padded.data() + at);
  std::string fromState;
  for (Tokra::u32 word : state) {
    const u8 bytes[4] = {static_cast<u8>(word >> 24), static_cast<u8>(word >> 16), static_cast<u8>(word >> 8),
                         static_cast<u8>(word)};
    fromState += ToHex(bytes, 4);
  }
  EXPECT_EQ(fromState, c.digest);
}

std::vector<u8> OpensslHmacSm3(const std::vector<u8>& key, const std::vector<u8>& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SM3";
  // A length of 0 lets the library measure the string, and the array is writable because the
  // parameter takes a char pointer without const.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  std::vector<u8> out(32);
  size_t length = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &length, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

TEST(Sm3Hmac, AgreesWithTheCryptoLibraryForShortAndLongKeys) {
  const std::vector<u8> data(150, 0x5A);
  // 64 bytes is the longest key that HMAC uses as it stands; 65 is the first length that is hashed
  // down to 32 bytes.
  for (size_t keyLength : {1u, 16u, 64u, 65u, 100u}) {
    std::vector<u8> key(keyLength);
    for (size_t i = 0; i < keyLength; ++i) key[i] = static_cast<u8>(i * 7 + 1);
    u8 mac[32];
    ASSERT_TRUE(Tokra::SM3_HMAC(key.data(), key.size(), data.data(), data.size(), mac)) << keyLength;
    EXPECT_EQ(std::vector<u8>(mac, mac + 32), OpensslHmacSm3(key, data)) << keyLength;
  }
  // A key over 64 bytes is the same key as its SM3 digest.
  std::vector<u8> longKey(100, 0x33);
  u8 hashed[32], a[32], b[32];
  ASSERT_TRUE(Tokra::SM3(longKey.data(), longKey.size(), hashed));
  ASSERT_TRUE(Tokra::SM3_HMAC(longKey.data(), longKey.size(), data.data(), data.size(), a));
  ASSERT_TRUE(Tokra::SM3_HMAC(hashed, sizeof hashed, data.data(), data.size(), b));
  EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));
  EXPECT_EQ(Tokra::SM3_File("/etc/hostname", a), 0);
}

TEST(Sm4, StandardVectorBothWays) {
  // GM/T 0002 example 1: key and plain text 0123456789abcdeffedcba9876543210.
  const std::vector<u8> key = FromHex("0123456789abcdeffedcba9876543210");
  Tokra::SM4_KEY schedule;
  ASSERT_EQ(Tokra::SM4_set_key(key.data(), 128, &schedule), 0);
  u8 cipher[16], plain[16];
  // The key also serves as the plain text. One schedule works both ways, with the last argument
  // choosing between encrypting and decrypting.
  ASSERT_TRUE(Tokra::SM4_ecb_encrypt(key.data(), cipher, schedule, true));
  EXPECT_EQ(ToHex(cipher, 16), "681edf34d206965e86b3e94f536e4246");
  ASSERT_TRUE(Tokra::SM4_ecb_encrypt(cipher, plain, schedule, false));
  EXPECT_EQ(ToHex(plain, 16), "0123456789abcdeffedcba9876543210");

  // SM4_set_key answers 0 for success, while the cipher functions answer true. Here a size of 192
  // bits gives -2 and a missing key -1.
  EXPECT_EQ(Tokra::SM4_set_key(key.data(), 192, &schedule), -2);
  EXPECT_EQ(Tokra::SM4_set_key(nullptr, 128, &schedule), -1);
}

TEST(Sm4, CbcChainsLikeTheCryptoLibraryAndPadsAPartialBlockWithZeros) {
  const std::vector<u8> key = FromHex("0123456789abcdeffedcba9876543210");
  Tokra::SM4_KEY schedule;
  ASSERT_EQ(Tokra::SM4_set_key(key.data(), 128, &schedule), 0);
  std::vector<u8> plain(40);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<u8>(i);
  std::vector<u8> padded = plain;
  // 40 bytes are two blocks and a half, so eight zeros complete the third. The crypto library gets
  // them from here, with its own padding turned off.
  padded.resize(48, 0);

  std::vector<u8> expected(48 + 16);
  int n = 0, m = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const u8 zeroIv[16] = {};
  EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), zeroIv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, expected.data(), &n, padded.data(), 48);
  EVP_EncryptFinal_ex(ctx, expected.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  expected.resize(48);

  u8 iv[16] = {};
  std::vector<u8> cipher(48);
  // The length is 40 but 48 bytes are written, so the output needs room up to the next multiple of
  // 16.
  ASSERT_TRUE(Tokra::SM4_cbc_encrypt(plain.data(), cipher.data(), plain.size(), schedule, iv, true));
  EXPECT_EQ(cipher, expected);
  // The call leaves the last cipher block in iv, so that a following call can go on with the
  // chain. Decryption therefore has to start with a fresh zero IV and not with this one.
  EXPECT_EQ(std::vector<u8>(iv, iv + 16), std::vector<u8>(cipher.end() - 16, cipher.end()));

  u8 iv2[16] = {};
  std::vector<u8> back(48);
  ASSERT_TRUE(Tokra::SM4_cbc_encrypt(cipher.data(), back.data(), back.size(), schedule, iv2, false));
  // The added zeros come back with the plain text. Nothing in the result tells them from data, so
  // the caller must know the real length.
  EXPECT_EQ(back, padded);
}

TEST(Sm2Kdf, AgreesWithX963KdfOverSm3) {
  std::vector<u8> z(64);
  for (size_t i = 0; i < z.size(); ++i) z[i] = static_cast<u8>(255 - i);
  // One SM3 digest gives 32 bytes, so 1 cuts it short, 33 needs a second round and 100 needs four.
  // The length goes to KDF in bits.
  for (size_t bytes : {1u, 32u, 33u, 100u}) {
    std::vector<u8> ours(bytes), theirs(bytes);
    ASSERT_TRUE(Tokra::KDF(z.data(), z.size(), ours.data(), bytes * 8));
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SM3";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, z.data(), z.size()), OSSL_PARAM_END};
    ASSERT_EQ(EVP_KDF_derive(ctx, theirs.data(), bytes, params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    EXPECT_EQ(ours, theirs) << bytes;
  }
}

class Sm2 : public ::testing::Test {
 protected:
  void SetUp() override {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(key);
    const std::vector<u8> point = Tokra::Sm2PublicPoint(key.get());
    ASSERT_EQ(point.size(), 65u);
    // The second key is rebuilt from the point alone, so verification with it cannot lean on the
    // private part. The 65 bytes are a prefix byte and two coordinates of 32 bytes each.
    publicKey = Tokra::Sm2PublicKeyFromPoint(point.data(), point.size());
    ASSERT_TRUE(publicKey);
  }

  // The crypto library's own SM2 signature with SM3 and the default signer id.
  std::vector<u8> OpensslSign(const std::vector<u8>& message) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    // The signer id goes into the digest, so it has to be set before the signing starts and be the
    // same in OpensslVerify.
    EVP_PKEY_CTX_set1_id(pctx, Tokra::SM2_DEFAULT_USER_ID, sizeof Tokra::SM2_DEFAULT_USER_ID);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    size_t length = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key.get());
    EVP_DigestSign(md, nullptr, &length, message.data(), message.size());
    std::vector<u8> signature(length);
    EXPECT_EQ(EVP_DigestSign(md, signature.data(), &length, message.data(), message.size()), 1);
    // The first call gave only the largest possible size. A DER signature can be shorter, and the
    // second call sets the real length.
    signature.resize(length);
    // The digest context uses pctx without owning it, so both are freed, the digest context first.
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return signature;
  }

  int OpensslVerify(const std::vector<u8>& message, const std::vector<u8>& signature) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(publicKey.get(), nullptr);
    EVP_PKEY_CTX_set1_id(pctx, Tokra::SM2_DEFAULT_USER_ID, sizeof Tokra::SM2_DEFAULT_USER_ID);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, publicKey.get());
    const int result = EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return result;
  }

  Tokra::EvpPkeyPtr key;
  Tokra::EvpPkeyPtr publicKey;
  const std::vector<u8> message = FromHex("6d65737361676520646967657374");  // "message digest"
};

TEST_F(Sm2, SignaturesCrossBetweenThisLibraryAndTheCryptoLibrary) {
  std::vector<u8> ours;
  ASSERT_EQ(Tokra::EVP_sign_krn(EVP_sm3(), message.data(), message.size(), ours, key.get()), 1);
  EXPECT_EQ(OpensslVerify(message, ours), 1);

  const std::vector<u8> theirs = OpensslSign(message);
  EXPECT_EQ(Tokra::EVP_verify_krn(EVP_sm3(), message.data(), message.size(), theirs.data(), theirs.size(),
                                  publicKey.get()),
            1);

  std::vector<u8> other = message;
  other[0] ^= 1;
  EXPECT_EQ(Tokra::EVP_verify_krn(EVP_sm3(), other.data(), other.size(), theirs.data(), theirs.size(),
                                  publicKey.get()),
            0);
  EXPECT_EQ(OpensslVerify(other, ours), 0);
}

TEST_F(Sm2, DigestSignAndVerifyAnswerTheirCodes) {
  u8 e[32];
  // The digest covers the signer id, the public key and the message, and the answer is its length,
  // 32. SM2_sign and SM2_verify work on this value and not on the message.
  ASSERT_EQ(Tokra::SM2_do_sm3(Tokra::SM2_DEFAULT_USER_ID, 16, message.data(), message.size(), e, publicKey.get()),
            32);
  u8 signature[80];
  size_t length = 0;
  ASSERT_EQ(Tokra::SM2_sign(e, 32, signature, &length, key.get()), 1);
  EXPECT_EQ(Tokra::SM2_verify(e, 32, signature, length, publicKey.get()), 1);
  e[5] ^= 0x10;
  EXPECT_EQ(Tokra::SM2_verify(e, 32, signature, length, publicKey.get()), 0);
  u8 longDigest[33] = {};
  // A digest of 33 bytes is an error of the caller and gives -1, while a signature that does not
  // match gives 0.
  EXPECT_EQ(Tokra::SM2_verify(longDigest, 33, signature, length, publicKey.get()), -1);
  EXPECT_EQ(Tokra::SM2_verify(e, 32, signature, 3, publicKey.get()), 0);
}

TEST_F(Sm2, EncryptionRoundTripsAndRefusesATamperedCipherText) {
  const std::vector<u8> plain = FromHex("656e6372797074696f6e207374616e64617264");
  std::vector<u8> der = Tokra::SM2_encrypt(plain.data(), plain.size(), publicKey.get());
  ASSERT_FALSE(der.empty());
  u8 out[64];
  size_t length = sizeof out;
  ASSERT_EQ(Tokra::SM2_decrypt(der.data(), der.size(), out, &length, key.get()), 1);
  EXPECT_EQ(std::vector<u8>(out, out + length), plain);

  // The crypto library decrypts our cipher text too (same DER layout).
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_decrypt_init(ctx);
  size_t theirLength = sizeof out;
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, out, &theirLength, der.data(), der.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(std::vector<u8>(out, out + theirLength), plain);

  std::vector<u8> tampered = der;
  // C2 is the plain text masked by a key stream, so a flipped bit there only flips the same bit of
  // the plain text. The digest C3 has to reveal it.
  tampered[tampered.size() - 1] ^= 0x01;  // a byte of C2
  // length goes in as the room and comes back as the 19 bytes written, so the room is set again to
  // keep it out of this refusal.
  length = sizeof out;
  EXPECT_EQ(Tokra::SM2_decrypt(tampered.data(), tampered.size(), out, &length, key.get()), 0);
  // Too little room: refused, nothing written past it.
  length = 4;
  EXPECT_EQ(Tokra::SM2_decrypt(der.data(), der.size(), out, &length, key.get()), 0);
  EXPECT_EQ(Tokra::SM2_decrypt(der.data(), 10, out, &length, key.get()), 0);
}

TEST(Sm2Curve, AP256KeyIsNotTakenForAnSm2Key) {
  Tokra::EvpPkeyPtr p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1"));
  ASSERT_TRUE(p256);
  EXPECT_FALSE(Tokra::IsSm2Key(p256.get()));
  const u8 e[32] = {};
  // A well-formed DER signature with r = 1 and s = 1, so the -1 below comes from the key's curve
  // and not from unreadable input.
  const u8 signature[8] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
  EXPECT_EQ(Tokra::SM2_verify(e, 32, signature, sizeof signature, p256.get()), -1);
  // Signing with it through the generic path is plain ECDSA, which the crypto library verifies as such.
  std::vector<u8> signatureOut;
  const u8 data[3] = {1, 2, 3};
  ASSERT_EQ(Tokra::EVP_sign_krn(EVP_sha256(), data, 3, signatureOut, p256.get()), 1);
  EXPECT_EQ(Tokra::EVP_verify_krn(EVP_sha256(), data, 3, signatureOut.data(), signatureOut.size(), p256.get()), 1);
  // 32 bytes are too few for a point, which takes 65 in the form used here, so no key is returned.
  EXPECT_FALSE(Tokra::Sm2PublicKeyFromPoint(e, 32));
}

}  // namespace
