// The RezaZad key functions with the token layer and the fake daemon's emulated token: a host key imported
// in the ME 9 form (larger prime first) works on the token, a request carries the token's own key, and
// requests and messages around signatures the token made verify on the host.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include "karnelo/Bin/Pkcs10.h"
#include "karnelo/OsslRsa.h"
#include "karnelo/Bin/PKCS7_sign.h"
#include "karnelo/KrnSettings.h"
#include "karnelo/TokraKeyPair.h"
#include "karnelo/TokraSign.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/rezazad_fixtures.h"
#include "tests/karnelo/signed_data.h"

namespace {

using namespace karnelo_test;
using talv::sim::FakeTokraToken;
using Tokra::u32;

constexpr u32 kSlot = 6;

class RezaZadToken : public TokenTest<kSlot> {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    setenv("KRN_TALV_SIGN_LOG_DIR", (folder + "/signlog").c_str(), 1);
    Tokra::RefreshSettings();
  }
  void TearDown() override {
    unsetenv("KRN_TALV_SIGN_LOG_DIR");
    TokenTest::TearDown();
  }

  // Imports the host key through its ME 9 block, as the library hands private keys to the token.
  u32 Import(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int derLength = i2d_PrivateKey(key, &der);
    u32 length = 9 * 256;
    Bytes block(length);
    EXPECT_EQ(Ossl_RsaPrivate_d2me(der, static_cast<u32>(derLength), block.data(), &length), 1);
    OPENSSL_free(der);
    EXPECT_EQ(Ossl_CriterionPrivateKey(block.data(), length), 1);
    u32 keyNo = 0;
    EXPECT_EQ(TokraT_ImportPairKey(kSlot, &keyNo, Tokra::KEY_FLAG_PRIVATE, block.data(), length), 0u);
    return keyNo;
  }

  // The token's PKCS#1 v1.5 signature over the SHA-256 digest of the data.
  Bytes TokenSign(u32 keyNo, const Bytes& data) {
    const Bytes digest = HostDigest(EVP_sha256(), data);
    unsigned char signature[256];
    u32 length = sizeof signature;
    EXPECT_EQ(TokraT_RsaSign(kSlot, keyNo, Tokra::HASH_SHA256, digest.data(), 32, signature, &length), 0u);
    return Bytes(signature, signature + length);
  }
};

TEST_F(RezaZadToken, Me9BlockImportsAndTheTokenDecryptsWithIt) {
  Pkey key = RsaKey(2048);
  const u32 keyNo = Import(key.get());
  bool same = false;
  Token([&](FakeTokraToken& t) { same = EVP_PKEY_eq(static_cast<const EVP_PKEY*>(t.KeyAt(keyNo)), key.get()) == 1; });
  EXPECT_TRUE(same);

  // The host encrypts to the key; the token opens it.
  const Bytes secret{'p', 'i', 'n', 'b', 'l', 'o', 'c', 'k'};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes cipher(256);
  size_t cipherLength = cipher.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &cipherLength, secret.data(), secret.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  unsigned char out[256];
  u32 outLength = sizeof out;
  ASSERT_EQ(TokraT_RsaDecrypt(kSlot, keyNo, cipher.data(), 256, out, &outLength), 0u);
  EXPECT_EQ(Bytes(out, out + outLength), secret);
}

TEST_F(RezaZadToken, RequestInfoCarriesTheTokensGeneratedKey) {
  Token([](FakeTokraToken& t) { t.GenerateKey(2, 1024); });
  u32 length = Tokra::KEY_BLOB_PUBLIC_SIZE;
  Bytes blob(length);
  ASSERT_EQ(TokraT_ExportPairKey(kSlot, 2, Tokra::KEY_FLAG_PUBLIC, blob.data(), &length), 0u);
  // The public blob: the modulus in its area at a third of the blob, its length first among the lengths.
  const u32 modulusLength = blob[4] | blob[5] << 8;
  const Bytes modulus(blob.begin() + 256, blob.begin() + 256 + modulusLength);

  u32 infoLength = 1024;
  Bytes info(infoLength);
  ASSERT_EQ(Ossl_PackageP10("Token User", 10, modulus.data(), modulusLength, nullptr, 0, Tokra::HASH_FLAG_SHA256,
                            info.data(), &infoLength),
            1);
  const unsigned char* p = info.data();
  X509_REQ_INFO* parsed = d2i_X509_REQ_INFO(nullptr, &p, static_cast<long>(infoLength));
  ASSERT_NE(parsed, nullptr);
  X509_REQ_INFO_free(parsed);
  // The key in the request is the token's key, in the host's encoding.
  unsigned char* spki = nullptr;
  bool same = false;
  Token([&](FakeTokraToken& t) {
    const int n = i2d_PUBKEY(static_cast<const EVP_PKEY*>(t.KeyAt(2)), &spki);
    same = n > 0 && Contains(info, Bytes(spki, spki + n));
  });
  OPENSSL_free(spki);
  EXPECT_TRUE(same);
}

TEST_F(RezaZadToken, RequestAndMessageAroundTheTokensSignaturesVerifyOnTheHost) {
  Pkey key = RsaKey(2048);
  const u32 keyNo = Import(key.get());
  const Bytes modulus = RsaModulus(key.get());

  u32 length = 1024;
  Bytes info(length);
  ASSERT_EQ(Ossl_PackageP10("Token User", 10, modulus.data(), 256, nullptr, 0, Tokra::HASH_FLAG_SHA256,
                            info.data(), &length),
            1);
  info.resize(length);
  const Bytes signature = TokenSign(keyNo, info);
  ASSERT_EQ(signature.size(), 256u);
  length = 1024;
  Bytes request(length);
  ASSERT_EQ(Ossl_PackageP10("Token User", 10, modulus.data(), 256, signature.data(), 256, Tokra::HASH_FLAG_SHA256,
                            request.data(), &length),
            1);
  const unsigned char* p = request.data();
  X509_REQ* parsed = d2i_X509_REQ(nullptr, &p, static_cast<long>(length));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(X509_REQ_verify(parsed, key.get()), 1);
  X509_REQ_free(parsed);

  // A message around the token's signature of its content; the host's CMS code verifies it.
  const Bytes content{'t', 'r', 'a', 'n', 's', 'f', 'e', 'r', ' ', '1', '0', '0'};
  const Bytes message = BuildSignedData(4, content, TokenSign(keyNo, content), Der(MakeCert(key.get(), "Token").get()));
  const unsigned char* m = message.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &m, static_cast<long>(message.size()));
  ASSERT_NE(cms, nullptr);
  EXPECT_EQ(CMS_verify(cms, nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY), 1);
  CMS_ContentInfo_free(cms);
}

}  // namespace
