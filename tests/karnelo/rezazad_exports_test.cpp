// The RezaZad exports of KRN_TALV_Dll loaded with dlopen into a process that uses the crypto library itself:
// they work by name, and the legacy ciphers they use leave the process's own library context as it was.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "tests/karnelo/loaded_library.h"
#include "tests/karnelo/rezazad_fixtures.h"

namespace {

using namespace karnelo_test;

using AlgCryptFn = int (*)(unsigned char*, int, const unsigned char*, unsigned);
using PackageP10Fn = int (*)(const char*, unsigned, const unsigned char*, unsigned, const unsigned char*, unsigned,
                             unsigned, unsigned char*, unsigned*);
using MacFn = int (*)(const unsigned char*, const unsigned char*, unsigned, unsigned char*, unsigned*, unsigned);

using RezaZadExports = LoadedLibrary;

TEST_F(RezaZadExports, LegacyCiphersStayInTheLibrarysOwnContext) {
  auto encrypt = Export<AlgCryptFn>("ALG_Encrypt");
  auto decrypt = Export<AlgCryptFn>("ALG_Decrypt");
  ASSERT_TRUE(encrypt && decrypt);
  const unsigned char key[24] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  for (unsigned id : {1u, 5u, 9u, 17u, 22u}) {
    unsigned char buffer[48] = "twenty-one bytes here";
    const int n = encrypt(buffer, 21, key, id);
    ASSERT_GT(n, 0) << id;
    ASSERT_EQ(decrypt(buffer, n, key, id), 21) << id;
    EXPECT_EQ(std::memcmp(buffer, "twenty-one bytes here", 21), 0) << id;
  }
  // The process's default context still has no single DES.
  EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
  EXPECT_EQ(des, nullptr);
  EVP_CIPHER_free(des);
}

TEST_F(RezaZadExports, RequestAndMacByName) {
  auto package = Export<PackageP10Fn>("Ossl_PackageP10");
  auto mac = Export<MacFn>("NMBQ_Mac");
  ASSERT_TRUE(package && mac);
  Pkey key = RsaKey(1024);
  const Bytes modulus = RsaModulus(key.get());
  unsigned length = 1024;
  Bytes info(length);
  ASSERT_EQ(package("Loaded", 6, modulus.data(), 128, nullptr, 0, 0x40000, info.data(), &length), 1);
  info.resize(length);
  const Bytes signature = Sign(key.get(), EVP_sha256(), info);
  length = 1024;
  Bytes request(length);
  ASSERT_EQ(package("Loaded", 6, modulus.data(), 128, signature.data(), 128, 0x40000, request.data(), &length), 1);
  const unsigned char* p = request.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(length));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);
  X509_REQ_free(req);

  const unsigned char sm4Key[16] = {1};
  unsigned char out[4];
  unsigned outLength = 0;
  EXPECT_EQ(mac(sm4Key, request.data(), 15, out, &outLength, 26), 0);
  EXPECT_EQ(outLength, 4u);
}

}  // namespace
