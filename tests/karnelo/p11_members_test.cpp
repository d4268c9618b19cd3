// The PKCS#11 client's members for PINs, objects, keys and cryptography: against SoftHSM2 (a real module)
// where standard calls do, and against the fake module where the vendor's attributes and functions are needed.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "karnelo/P11Inter.h"
#include "karnelo/TokraToken.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/p11_module_test.h"
#include "tests/karnelo/rsa_blob.h"
#include "tests/karnelo/test_certificates.h"

namespace {

namespace fs = std::filesystem;
using namespace Tokra;
using Bytes = std::vector<u8>;

// Runs the PKCS#11 client against two modules and checks its answers through return codes, lengths
// and bytes. The fixtures load a module in SetUp or through Open, the test body drives one shared
// client, and TearDown unloads the module for the whole process. A fixture text file steers the
// fake module's token, faults and events, and a call log shows which functions were reached. Where
// a result can be worked out independently, OpenSSL computes it with the same key, so the client
// is not measured only against itself. Container tests mostly follow one path: create, replace,
// read back, then delete and expect kNotFound.
constexpr u32 kGeneralError = CKR_GENERAL_ERROR;
// The client's answer when a container holds nothing of the requested sort. A PKCS#12 file opened
// with a wrong password gives the same code, so the code alone does not tell the two apart.
constexpr u32 kNotFound = CKR_DATA_INVALID;
// A container is addressed by name and number together: {"c1", 2} is a different place from this
// one and finds no key here.
const P11Container kC1{"c1", 1};

// The bit count goes through a variadic call that reads a size_t for RSA, so the type of the
// literal matters: a plain int could be read wrongly. 1024 bits make a 128-byte modulus, which is
// why the cipher and signature buffers in these tests hold 128 bytes. The pointer is null when
// generation fails.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> NewRsaKey() {
  return {EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}), EVP_PKEY_free};
}

class FakeModule : public karnelo_test::FakeP11Test {
 protected:
  // Reads the log afresh on each call and compares whole lines, so it tells that a function was
  // reached at some time in this test, but not how often or in what order.
  bool Called(const std::string& name) {
    const std::vector<std::string> calls = Calls();
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }
};

// Without a module every member answers the general error and touches nothing.
TEST_F(FakeModule, EveryMemberAnswersTheGeneralErrorWithoutAModule) {
  u8 out[64];
  // One length serves as both input and output for many rows below. That works only as long as the
  // calls fail before using it.
  u32 length = sizeof out;
  CK_SLOT_ID slot = 0;
  CK_OBJECT_HANDLE key = 0;
  CK_MECHANISM mechanism = {CKM_AES_ECB, nullptr, 0};
  CK_TOKEN_INFO info;
  S_DEV_CONFIG config;
  // The rows capture the locals by reference and run later in the loop, so the buffers and handles
  // must stay in this scope. Client.Init is deliberately absent here: the fixture's SetUp only
  // writes files and loads nothing.
  const std::vector<std::pair<const char*, std::function<u32()>>> members = {
      {"GetSlotList", [&] { return client.GetSlotList(&slot, &length); }},
      {"Login", [&] { return client.Login("1234"); }},
      {"Logout", [&] { return client.Logout(); }},
      {"SetPIN", [&] { return client.SetPIN("1", "2"); }},
      {"CreateObject", [&] { return client.CreateObject(kC1, out, 1, out, 1); }},
      {"DeleteObject", [&] { return client.DeleteObject(kC1); }},
      {"ReadObject", [&] { return client.ReadObject(kC1, out, &length, out, &length); }},
      {"EnumObjects", [&] { return client.EnumObjects(1, out, &length); }},
      {"GenerateKey", [&] { return client.GenerateKey(CKM_AES_KEY_GEN, 16, &key); }},
      {"ExportSessionKey", [&] { return client.ExportSessionKey(1, out, &length); }},
      {"ImportSessionKey", [&] { return client.ImportSessionKey(CKK_AES, out, 16, &key); }},
      {"DevCipherEncrypt", [&] { return client.DevCipherEncrypt(1, mechanism, out, 16, out, &length); }},
      {"DevCipherDecrypt", [&] { return client.DevCipherDecrypt(1, mechanism, out, 16, out, &length, 8); }},
      {"GenerateKeyPair", [&] { return client.GenerateKeyPair(kC1, 1024); }},
      {"DeleteKeyPair", [&] { return client.DeleteKeyPair(kC1); }},
      {"ImportPriKey", [&] { return client.ImportPriKey(kC1, P11RsaKey{}); }},
      {"ImportPubKey", [&] { return client.ImportPubKey(kC1, out, 1, out, 1); }},
      {"GetPubKeyInfo", [&] { return client.GetPubKeyInfo(kC1, out, &length, out, &length); }},
      {"Encrypt", [&] { return client.Encrypt(kC1, CKM_RSA_PKCS, out, 1, out, &length); }},
      {"Decrypt", [&] { return client.Decrypt(kC1, CKM_RSA_PKCS, out, 1, out, &length); }},
      {"Sign", [&] { return client.Sign(kC1, CKM_RSA_PKCS, out, 1, out, &length); }},
      {"Verify", [&] { return client.Verify(kC1, CKM_RSA_PKCS, out, 1, out, 1); }},
      {"ImportCert", [&] { return client.ImportCert(kC1, out, 1); }},
      {"DeleteCert", [&] { return client.DeleteCert(kC1); }},
      {"ExportCert", [&] { return client.ExportCert(kC1, out, &length); }},
      {"ImportP12Cert", [&] { return client.ImportP12Cert(kC1, out, 1, "x"); }},
      {"GetKeyPairId", [&] { return client.GetKeyPairId(kC1, out, &length); }},
      {"GetTokraCerts", [&] { return client.GetTokraCerts(out, &length); }},
      {"Digest", [&] { return client.Digest(CKM_SHA256, out, 1, out, &length); }},
      {"WaitforSlotEvent", [&] { return client.WaitforSlotEvent(CKF_DONT_BLOCK, &slot); }},
      {"PackageP7", [&] { return client.PackageP7(out, 1, out, &length); }},
      {"GetTokenInfo", [&] { return client.GetTokenInfo(4, &info); }},
      {"GetDeviceInfo", [&] { return client.GetDeviceInfo(4, &config); }},
      {"GetEncodeType", [&] { return client.GetEncodeType(4, &length); }},
      {"HipVerifyPin", [&] { return client.HipVerifyPin(4); }},
  };
  for (const auto& [name, call] : members) EXPECT_EQ(call(), kGeneralError) << name;
  // IsLogin answers a bool rather than a code, so it cannot be a row of the table.
  EXPECT_FALSE(client.IsLogin());
  // A client on a slot before the module is loaded has nothing either.
  CP11Inter early(4);
  EXPECT_EQ(early.EnumNames(nullptr, &length), kGeneralError);
}

TEST_F(FakeModule, ClientOnASlotOpensItsOwnSession) {
  // Write replaces the whole fixture file, so the token line has to be given again with the
  // container.
  Write("token 4\ncontainer 4 c1\n");
  ASSERT_EQ(client.Init(FAKE_P11_MODULE_PATH), 0u);
  CP11Inter onSlot(4);
  u32 length = 0;
  // A null buffer makes this a size query: it succeeds and answers the bytes needed for the single
  // name c1.
  ASSERT_EQ(onSlot.EnumNames(nullptr, &length), 0u);
  EXPECT_EQ(length, 4u);
  // A constructor has no return code, so a slot that cannot be opened shows up only at the first
  // use, as an invalid session handle.
  CP11Inter unknownSlot(9);  // the session could not be opened
  EXPECT_EQ(unknownSlot.EnumNames(nullptr, &length), static_cast<u32>(CKR_SESSION_HANDLE_INVALID));
  // Slot 0 stands apart from an unknown slot: even with the module loaded, this client answers the
  // general error, as if there were no module.
  CP11Inter none(0);
  EXPECT_EQ(none.EnumNames(nullptr, &length), kGeneralError);
}

TEST_F(FakeModule, DataObjectsOfAContainer) {
  Open();
  const Bytes subject = {'s', 'u', 'b'}, value = {1, 2, 3, 4}, second = {9};
  ASSERT_EQ(client.CreateObject(kC1, subject.data(), 3, value.data(), 4), 0u);
  ASSERT_EQ(client.CreateObject(kC1, subject.data(), 3, second.data(), 1), 0u);  // replaces the first
  ASSERT_EQ(client.CreateObject({"c2", 1}, subject.data(), 3, value.data(), 4), 0u);
  // Stored under number 2, so the listing for number 1 further down must leave it out.
  ASSERT_EQ(client.CreateObject({"c3", 2}, subject.data(), 3, value.data(), 4), 0u);

  u8 readSubject[16], readValue[16];
  u32 subjectLength = sizeof readSubject, valueLength = sizeof readValue;
  ASSERT_EQ(client.ReadObject(kC1, readSubject, &subjectLength, readValue, &valueLength), 0u);
  EXPECT_EQ(Bytes(readSubject, readSubject + subjectLength), subject);
  EXPECT_EQ(Bytes(readValue, readValue + valueLength), second);
  // Two bytes of room for a three-byte subject: the call must fail and still put the needed
  // length, 3, in the variable, so that a caller can enlarge the buffer and try again.
  subjectLength = 2;
  EXPECT_EQ(client.ReadObject(kC1, readSubject, &subjectLength, readValue, &valueLength),
            static_cast<u32>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(subjectLength, 3u);

  u8 list[64];
  u32 length = sizeof list;
  ASSERT_EQ(client.EnumObjects(1, list, &length), 0u);
  // Each name is a two-byte length and its characters, so c1 and c2 take 4 bytes each and Records
  // reads at offsets 0 and 4, stopping at 8. c1 appears once although it was created twice, and
  // the comparison also fixes the order.
  EXPECT_EQ(Records(list, length), (std::vector<std::string>{"c1", "c2"}));

  ASSERT_EQ(client.DeleteObject(kC1), 0u);
  EXPECT_EQ(client.ReadObject(kC1, readSubject, &subjectLength, readValue, &valueLength), kNotFound);
  // The log covers the whole test, so this only shows that the module's destroy function was
  // reached; the failed read above is what shows that c1's object is gone.
  EXPECT_TRUE(Called("C_DestroyObject"));
}

TEST_F(FakeModule, KeyPairsEncryptDecryptSignAndVerify) {
  Open();
  ASSERT_EQ(client.GenerateKeyPair(kC1, 1024), 0u);
  ASSERT_EQ(client.GenerateKeyPair(kC1, 1024), 0u);  // the first pair is removed, so exactly one is found
  u8 modulus[256], exponent[8];
  u32 modulusLength = sizeof modulus, exponentLength = sizeof exponent;
  ASSERT_EQ(client.GetPubKeyInfo(kC1, modulus, &modulusLength, exponent, &exponentLength), 0u);
  EXPECT_EQ(modulusLength, 128u);
  // The exponent 65537 is 0x010001, which gives the bytes 1, 0, 1 in big-endian order without
  // leading zeros.
  EXPECT_EQ(Bytes(exponent, exponent + exponentLength), (Bytes{1, 0, 1}));
  // The pair's id is the module's (SHA-1 of the modulus).
  u8 id[32], expected[SHA_DIGEST_LENGTH];
  u32 idLength = sizeof id;
  // The hash runs over exactly the 128 bytes that GetPubKeyInfo returned. An extra leading zero
  // byte in the modulus would change the digest and the comparison would fail.
  SHA1(modulus, modulusLength, expected);
  ASSERT_EQ(client.GetKeyPairId(kC1, id, &idLength), 0u);
  EXPECT_EQ(Bytes(id, id + idLength), Bytes(expected, expected + sizeof expected));

  const Bytes message = {'p', 'a', 'y'};
  u8 cipher[128], plain[128], signature[128];
  u32 cipherLength = sizeof cipher, plainLength = sizeof plain, signatureLength = sizeof signature;
  ASSERT_EQ(client.Encrypt(kC1, CKM_RSA_PKCS, message.data(), 3, cipher, &cipherLength), 0u);
  // The PKCS#1 padding for encryption is random, so the ciphertext cannot be compared with a fixed
  // value; only the way back through Decrypt shows that it is right.
  ASSERT_EQ(client.Decrypt(kC1, CKM_RSA_PKCS, cipher, cipherLength, plain, &plainLength), 0u);
  EXPECT_EQ(Bytes(plain, plain + plainLength), message);
  ASSERT_EQ(client.Sign(kC1, CKM_RSA_PKCS, message.data(), 3, signature, &signatureLength), 0u);
  EXPECT_EQ(client.Verify(kC1, CKM_RSA_PKCS, message.data(), 3, signature, signatureLength), 0u);
  // Flips one bit and leaves the length at 128, so the refusal comes from the signature's content
  // and not from its size.
  signature[5] ^= 1;
  EXPECT_EQ(client.Verify(kC1, CKM_RSA_PKCS, message.data(), 3, signature, signatureLength),
            static_cast<u32>(CKR_SIGNATURE_INVALID));
  // Other containers and key specs have no key.
  EXPECT_EQ(client.Encrypt({"c1", 2}, CKM_RSA_PKCS, message.data(), 3, cipher, &cipherLength), kNotFound);

  ASSERT_EQ(client.DeleteKeyPair(kC1), 0u);
  // Sign needs the private key and GetPubKeyInfo the public one, so the two checks together show
  // that both halves of the pair were removed.
  EXPECT_EQ(client.Sign(kC1, CKM_RSA_PKCS, message.data(), 3, signature, &signatureLength), kNotFound);
  EXPECT_EQ(client.GetPubKeyInfo(kC1, modulus, &modulusLength, exponent, &exponentLength), kNotFound);
}

// The container's key operations after a size query: the module's operation was ended, so each call works.
TEST_F(FakeModule, KeyOperationsWorkAfterSizeQueries) {
  Open();
  ASSERT_EQ(client.GenerateKeyPair(kC1, 1024), 0u);
  const Bytes message = {'p', 'a', 'y'};
  u8 cipher[128];
  u32 cipherLength = sizeof cipher;
  // Made once, before the rows, as the input of the Decrypt row. The rows write to a buffer of
  // their own, so this ciphertext stays intact through both rounds.
  ASSERT_EQ(client.Encrypt(kC1, CKM_RSA_PKCS, message.data(), 3, cipher, &cipherLength), 0u);
  struct Row {
    const char* member;
    std::function<u32(u8*, u32*)> call;
  };
  const std::vector<Row> rows = {
      {"Encrypt", [&](u8* out, u32* n) { return client.Encrypt(kC1, CKM_RSA_PKCS, message.data(), 3, out, n); }},
      {"Decrypt", [&](u8* out, u32* n) { return client.Decrypt(kC1, CKM_RSA_PKCS, cipher, cipherLength, out, n); }},
      {"Sign", [&](u8* out, u32* n) { return client.Sign(kC1, CKM_RSA_PKCS, message.data(), 3, out, n); }},
  };
  for (const Row& row : rows) {
    // Each round runs a size query, a call with too little room and a full call on the same
    // session. The second round starts straight after a finished operation, so it also shows that
    // success leaves nothing active.
    for (int round = 0; round < 2; ++round) {
      u32 length = 0;
      ASSERT_EQ(row.call(nullptr, &length), 0u) << row.member;
      // Only more than zero is asked for, because PKCS#11 lets a size query answer somewhat more
      // than the final output needs, as for a decryption whose padding is not yet removed.
      EXPECT_GT(length, 0u) << row.member;
      u8 out[128];
      // One byte is too little for all three rows: the shortest output is the three-byte message
      // from Decrypt, and the others are 128 bytes.
      u32 small = 1;
      ASSERT_EQ(row.call(out, &small), static_cast<u32>(CKR_BUFFER_TOO_SMALL)) << row.member;
      length = sizeof out;
      ASSERT_EQ(row.call(out, &length), 0u) << row.member << " round " << round;
      // Decrypt is the one row with an output known in advance; encryption gives different bytes
      // on each call, and the signature is not recomputed here.
      if (std::string(row.member) == "Decrypt") {
        EXPECT_EQ(Bytes(out, out + length), message);
      }
    }
  }
}

TEST_F(FakeModule, ImportedKeysWorkWithOpenSsl) {
  Open();
  auto key = NewRsaKey();
  ASSERT_TRUE(key);
  using karnelo_test::Component;
  // The parts are given by position: modulus, public exponent, private exponent, the two primes,
  // their two exponents and the coefficient. Swapping two of them could still compile and would
  // show only when the key is used.
  P11RsaKey parts{
      Component(key.get(), OSSL_PKEY_PARAM_RSA_N),         Component(key.get(), OSSL_PKEY_PARAM_RSA_E),
      Component(key.get(), OSSL_PKEY_PARAM_RSA_D),         Component(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
      Component(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),   Component(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1),
      Component(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2), Component(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
  ASSERT_EQ(client.ImportPriKey(kC1, parts), 0u);
  ASSERT_EQ(client.ImportPubKey(kC1, parts.modulus.data(), static_cast<u32>(parts.modulus.size()),
                                parts.publicExponent.data(), static_cast<u32>(parts.publicExponent.size())),
            0u);
  // OpenSSL encrypts to the key, the module decrypts.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  const Bytes message = {'k', 'e', 'y'};
  u8 cipher[128];
  size_t cipherLength = sizeof cipher;
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  // Must match CKM_RSA_PKCS, the mechanism the module is given below, or the decryption fails.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), cipher, &cipherLength, message.data(), message.size()), 1);
  u8 plain[128];
  u32 plainLength = sizeof plain;
  ASSERT_EQ(client.Decrypt(kC1, CKM_RSA_PKCS, cipher, static_cast<u32>(cipherLength), plain, &plainLength), 0u);
  EXPECT_EQ(Bytes(plain, plain + plainLength), message);
  // The module signs, OpenSSL verifies.
  u8 signature[128];
  u32 signatureLength = sizeof signature;
  ASSERT_EQ(client.Sign(kC1, CKM_RSA_PKCS, message.data(), 3, signature, &signatureLength), 0u);
  // The same context changes from encrypting to verifying, so the padding is set again after the
  // new init.
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  // No digest is set on the context, so OpenSSL compares the recovered bytes with the message
  // itself. That matches CKM_RSA_PKCS, which pads and signs the given bytes without hashing them.
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature, signatureLength, message.data(), message.size()), 1);
}

// A PKCS#12 file of a fresh key and its certificate, made with OpenSSL, and the key's private exponent.
struct P12File {
  // The cert is compared with what the client exports after an import, and the private exponent is
  // the byte pattern that FreedMemoryWatch looks for.
  Bytes der, cert, privateExponent;
};
// One key goes into the certificate, the exponent and the PKCS#12 file, so the three parts of the
// result belong together.
P12File MakeP12(const char* password) {
  auto key = NewRsaKey();
  karnelo_test::CertSpec spec;
  spec.subject = {{NID_commonName, V_ASN1_UTF8STRING, "p12"}};
  P12File file;
  file.privateExponent = karnelo_test::Component(key.get(), OSSL_PKEY_PARAM_RSA_D);
  file.cert = karnelo_test::MakeCertificateWithKey(spec, key.get());
  file.der = karnelo_test::MakePkcs12(key.get(), file.cert, password);
  return file;
}

TEST_F(FakeModule, CertificatesOfAContainer) {
  Open();
  // The values differ only in their last byte, which is enough to tell which one is stored.
  // Neither is a complete certificate, so these members have to carry the bytes through unchanged.
  const Bytes first = {0x30, 0x03, 0x02, 0x01, 0x01}, second = {0x30, 0x03, 0x02, 0x01, 0x02};
  ASSERT_EQ(client.ImportCert(kC1, first.data(), 5), 0u);
  ASSERT_EQ(client.ImportCert(kC1, second.data(), 5), 0u);  // replaces the first
  ASSERT_EQ(client.ImportCert({"c2", 2}, first.data(), 5), 0u);
  u8 der[16];
  u32 length = sizeof der;
  ASSERT_EQ(client.ExportCert(kC1, der, &length), 0u);
  EXPECT_EQ(Bytes(der, der + length), second);

  u8 all[64];
  length = sizeof all;
  ASSERT_EQ(client.GetTokraCerts(all, &length), 0u);
  // Each record is a byte equal to the container's number here, a two-byte big-endian name length,
  // the name, a two-byte data length and the data: 1 + 2 + 2 + 2 + 5 = 12 bytes, so 24 for both.
  // Unlike EnumObjects, one call returns the containers of both numbers.
  const Bytes expected = {1, 0, 2, 'c', '1', 0, 5, 0x30, 0x03, 0x02, 0x01, 0x02,
                          2, 0, 2, 'c', '2', 0, 5, 0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(Bytes(all, all + length), expected);
  length = 3;
  EXPECT_EQ(client.GetTokraCerts(all, &length), static_cast<u32>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(length, expected.size());

  ASSERT_EQ(client.DeleteCert(kC1), 0u);
  EXPECT_EQ(client.ExportCert(kC1, der, &length), kNotFound);
}

TEST_F(FakeModule, Pkcs12ImportsTheCertificateThenTheKey) {
  const P12File file = MakeP12("secret");
  ASSERT_FALSE(file.der.empty());
  Open();
  EXPECT_EQ(client.ImportP12Cert(kC1, file.der.data(), static_cast<u32>(file.der.size()), "wrong"), kNotFound);
  ASSERT_EQ(client.ImportP12Cert(kC1, file.der.data(), static_cast<u32>(file.der.size()), "secret"), 0u);
  // The buffer is larger than the certificate, so the comparison depends on the length the client
  // reports and not on the buffer's size.
  Bytes der(file.cert.size() + 16);
  u32 length = static_cast<u32>(der.size());
  ASSERT_EQ(client.ExportCert(kC1, der.data(), &length), 0u);
  EXPECT_EQ(Bytes(der.begin(), der.begin() + length), file.cert);
  u8 signature[128];
  u32 signatureLength = sizeof signature;
  // Signing shows that the private key arrived in the same container as the certificate. Any short
  // input would do: with 128-byte RSA and 11 bytes of padding, up to 117 bytes fit.
  EXPECT_EQ(client.Sign(kC1, CKM_RSA_PKCS, der.data(), 20, signature, &signatureLength), 0u);

  // A key the module refuses takes the certificate with it.
  Write("token 4\np11fault createprivatekey 6\n");
  ASSERT_EQ(client.OpenSession(4), 0u);
  // A container not used before, so a certificate found in it afterwards could only come from the
  // failed import.
  const P11Container c2{"c2", 2};
  EXPECT_EQ(client.ImportP12Cert(c2, file.der.data(), static_cast<u32>(file.der.size()), "secret"),
            static_cast<u32>(CKR_FUNCTION_FAILED));
  EXPECT_EQ(client.ExportCert(c2, der.data(), &length), kNotFound);
}

// Counts the blocks freed while armed that hold exactly the watched bytes (the library's own copies of a key
// part; the crypto library's decoding leaves its own, longer blocks), through the sanitizer's free hook, so
// only in a build with AddressSanitizer, as CI's.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));
// Weak, so the program links without the sanitizer; the address is then null and Install tests for
// that before anything is called.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));
// The members are static because the hooks are plain function pointers with no argument for a
// context. A user sets watched and found first, then arms the watch just around the code of
// interest and disarms it right after.
struct FreedMemoryWatch {
  static inline Bytes watched;
  static inline bool armed = false;
  static inline size_t found = 0;
  // Runs before the block is released, so its content can still be read. It is called from within
  // free itself and therefore only reads and counts, without allocating.
  static void OnFree(const volatile void* p) {
    if (!armed || p == nullptr) return;
    const auto* bytes = const_cast<const u8*>(static_cast<const volatile u8*>(p));
    // The size is compared first, so std::equal reads no further than the block's end: a 128-byte
    // pattern is only held against blocks of exactly 128 bytes.
    if (__sanitizer_get_allocated_size(p) == watched.size() && std::equal(watched.begin(), watched.end(), bytes))
      ++found;
  }
  static void OnMalloc(const volatile void*, size_t) {}
  static bool Install() {
    // The static local installs the hooks once per process, and the null checks come first so that
    // an absent weak function is not called. The hooks stay in place afterwards, which is why
    // OnFree depends on the armed flag.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                  __sanitizer_get_allocated_size != nullptr &&
                                  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    return installed;
  }
};

// Cases that watch the freed blocks through AddressSanitizer's free hook: they run only in a build with the
// sanitizer (scripts/test's) and are skipped in others, as their suite's name says.
class FakeModuleUnderAddressSanitizer : public FakeModule {};

// The key's private parts are wiped on every way out, also when the certificate cannot be imported and the
// key is never used: no block freed during the import holds the private exponent.
TEST_F(FakeModuleUnderAddressSanitizer, Pkcs12KeyPartsAreWipedWhenTheCertificateFails) {
  if (!FreedMemoryWatch::Install()) {
    GTEST_SKIP() << "runs only in a build with AddressSanitizer (scripts/test makes one): it needs the "
                    "sanitizer's free hook";
  }
  const P12File file = MakeP12("secret");
  // Rules out an empty or very short pattern, which could match unrelated blocks by chance and
  // make the count meaningless.
  ASSERT_GE(file.privateExponent.size(), 64u);
  Write("token 4\np11fault findinit 6\n");  // the certificate's import fails at its first search
  Open();
  // Copied before arming, so the allocations of this assignment are not watched. The test's own
  // copy in file lives until the end of the test and is not freed while the watch is on.
  FreedMemoryWatch::watched = file.privateExponent;
  FreedMemoryWatch::found = 0;
  FreedMemoryWatch::armed = true;
  const u32 rv = client.ImportP12Cert(kC1, file.der.data(), static_cast<u32>(file.der.size()), "secret");
  // Disarmed before the checks and before file is destroyed, since freeing the test's own exponent
  // would otherwise be counted.
  FreedMemoryWatch::armed = false;
  // A wrong password would answer kNotFound, so this code shows that the import got as far as the
  // failing search, and a count of zero is not simply the result of an early exit.
  EXPECT_EQ(rv, static_cast<u32>(CKR_FUNCTION_FAILED));
  EXPECT_EQ(FreedMemoryWatch::found, 0u) << "blocks freed with the private exponent in them";
}

TEST_F(FakeModule, SlotEventsAndPkcs7Packaging) {
  // The fixture holds one event for slot 4: the first wait takes it and the second finds none.
  // CKF_DONT_BLOCK makes that second call return at once instead of waiting.
  Write("token 4\nslotevent 4\n");
  Open();
  CK_SLOT_ID slot = 0;
  ASSERT_EQ(client.WaitforSlotEvent(CKF_DONT_BLOCK, &slot), 0u);
  EXPECT_EQ(slot, 4u);
  EXPECT_EQ(client.WaitforSlotEvent(CKF_DONT_BLOCK, &slot), static_cast<u32>(CKR_NO_EVENT));

  const Bytes data = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  u8 out[256];
  u32 length = sizeof out;
  ASSERT_EQ(client.PackageP7(data.data(), static_cast<u32>(data.size()), out, &length), 0u);
  EXPECT_TRUE(Called("PackageP7"));
  EXPECT_TRUE(Called("ConvertP7"));
  // The vendor's second function hands back Base64 of a PKCS#7 data content.
  u8 decoded[256];
  // EVP_DecodeBlock counts padding as decoded zero bytes, so n can be up to two too large. That
  // does no harm here, because d2i_PKCS7 stops where the DER structure's own length ends.
  const int n = EVP_DecodeBlock(decoded, out, static_cast<int>(length));
  ASSERT_GT(n, 0);
  // d2i_PKCS7 moves the pointer it is given, so it gets a separate one and not the array.
  const unsigned char* at = decoded;
  PKCS7* p7 = d2i_PKCS7(nullptr, &at, n);
  ASSERT_NE(p7, nullptr);
  // The type has to be checked before d.data is read, because d is a union whose valid member
  // depends on it.
  ASSERT_EQ(OBJ_obj2nid(p7->type), NID_pkcs7_data);
  EXPECT_EQ(Bytes(p7->d.data->data, p7->d.data->data + p7->d.data->length), data);
  PKCS7_free(p7);
  length = 4;
  EXPECT_EQ(client.PackageP7(data.data(), static_cast<u32>(data.size()), out, &length),
            static_cast<u32>(CKR_BUFFER_TOO_SMALL));
}

// The members that ask the key library's own provider about a device, against the fake daemon.
class DeviceMembers : public karnelo_test::TokenTest<6> {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    // The environment is set before the settings are refreshed and the module is loaded. The
    // folder comes from the base SetUp, which therefore has to run first.
    setenv("FAKE_KARNELO_FIXTURE", (folder + "/none.txt").c_str(), 1);
    setenv("KRN_TALV_PINPAD_LIBRARY", FAKE_PINPAD_PATH, 1);
    RefreshSettings();
    ASSERT_EQ(client.Init(FAKE_P11_MODULE_PATH), 0u);
  }
  void TearDown() override {
    CInsideP11Load::Unload();
    unsetenv("KRN_TALV_PINPAD_LIBRARY");
    TokenTest::TearDown();
  }
  // GoogleTest destroys the fixture after TearDown, so the client is destroyed when the module is
  // already unloaded. The same holds for the other fixtures.
  CP11Inter client;
};

TEST_F(DeviceMembers, ConfigurationEncodingAndPinEntryOnTheToken) {
  S_DEV_CONFIG config;
  config.Clear();
  ASSERT_EQ(client.GetDeviceInfo(6, &config), 0u);
  EXPECT_EQ(config.bytes[devcfg::LABEL], 'K');
  // Starts with all bits set, so the check below fails unless the whole variable is written:
  // storing just the low byte would leave a value above 0xFF.
  u32 type = 0xFFFFFFFF;
  ASSERT_EQ(client.GetEncodeType(6, &type), 0u);
  EXPECT_LE(type, 0xFFu);  // one byte
  // The fixture's device is on slot 6, so another slot must give an error.
  EXPECT_NE(client.GetDeviceInfo(7, &config), 0u);

  Token([](talv::sim::FakeTokraToken& t) { t.SetModel("4861"); });
  EXPECT_EQ(client.HipVerifyPin(6), P11_HIP_NOT_SUPPORTED);
  Token([](talv::sim::FakeTokraToken& t) {
    t.SetModel("4725");
    t.SetKeypadEntries({"12345678"});
  });
  EXPECT_EQ(client.HipVerifyPin(6), 0u);
  Token([](talv::sim::FakeTokraToken& t) { t.SetKeypadEntries({"99999999"}); });  // a wrong PIN typed
  // The code must differ from both success and P11_HIP_NOT_SUPPORTED, so a caller can tell a
  // refused PIN from a model without PIN entry.
  const u32 refused = client.HipVerifyPin(6);
  EXPECT_NE(refused, 0u);
  EXPECT_NE(refused, P11_HIP_NOT_SUPPORTED);
}

// SoftHSM2 in a private folder, with one initialised token.
class SoftHsm : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = karnelo_test::MakeSoftHsmToken("members");
    // TearDown still runs after a skip, with no module loaded and an empty folder name, hence its
    // check before deleting.
    if (folder.empty()) GTEST_SKIP() << "SoftHSM2 not installed";
    ASSERT_EQ(client.Init(karnelo_test::kSoftHsmModule), 0u);
    CK_SLOT_ID slots[8];
    u32 count = 8;
    ASSERT_EQ(client.GetSlotList(slots, &count), 0u);
    // SoftHSM2 picks the slot number of a new token itself and also lists a spare uninitialised
    // slot, so the token is found by its flag. The -1 start value shows when none matched.
    for (u32 i = 0; i < count; ++i) {
      CK_TOKEN_INFO info;
      if (client.GetTokenInfo(slots[i], &info) == 0 && (info.flags & CKF_TOKEN_INITIALIZED)) slot = slots[i];
    }
    ASSERT_NE(slot, CK_SLOT_ID(-1));
    ASSERT_EQ(client.OpenSession(slot), 0u);
  }
  void TearDown() override {
    CInsideP11Load::Unload();
    if (!folder.empty()) fs::remove_all(folder);
  }
  // Logs the user in and has the module make an AES-128 session key: its handle, and its value read out.
  CK_OBJECT_HANDLE SessionKey(u8 (&value)[16]) {
    // The checks are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns one. The parameter is a reference to an array, so sizeof value is 16
    // and not the size of a pointer.
    EXPECT_EQ(client.Login("123456"), 0u);
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(client.GenerateKey(CKM_AES_KEY_GEN, 16, &key), 0u);
    u32 length = sizeof value;
    EXPECT_EQ(client.ExportSessionKey(key, value, &length), 0u);
    EXPECT_EQ(length, 16u);
    return key;
  }
  std::string folder;
  CK_SLOT_ID slot = CK_SLOT_ID(-1);
  CP11Inter client;
};

TEST_F(SoftHsm, SlotsTokenInformationAndPins) {
  CK_SLOT_ID slots[8];
  u32 count = 1;  // less room than slots: the module says how many
  const u32 listed = client.GetSlotList(slots, &count);
  EXPECT_TRUE(listed == 0 || listed == CKR_BUFFER_TOO_SMALL) << listed;
  CK_TOKEN_INFO info;
  ASSERT_EQ(client.GetTokenInfo(slot, &info), 0u);
  // The label field is padded with blanks and has no terminating null, so exactly the seven
  // characters of the name are taken.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 7), "members");

  EXPECT_FALSE(client.IsLogin());
  EXPECT_EQ(client.Login("000000"), static_cast<u32>(CKR_PIN_INCORRECT));
  ASSERT_EQ(client.Login("123456"), 0u);
  EXPECT_EQ(client.Login("123456"), 0u);  // already logged in counts as success
  EXPECT_TRUE(client.IsLogin());
  ASSERT_EQ(client.SetPIN("123456", "654321"), 0u);
  // Logging out makes the next logins check the PIN again; while logged in, a repeated login
  // counts as success, as seen above.
  ASSERT_EQ(client.Logout(), 0u);
  EXPECT_FALSE(client.IsLogin());
  EXPECT_EQ(client.Login("123456"), static_cast<u32>(CKR_PIN_INCORRECT));
  EXPECT_EQ(client.Login("654321"), 0u);
}

TEST_F(SoftHsm, DigestMatchesOpenSsl) {
  const Bytes data = {'a', 'b', 'c'};
  u8 digest[32], expected[32];
  u32 length = sizeof digest;
  ASSERT_EQ(client.Digest(CKM_SHA256, data.data(), 3, digest, &length), 0u);
  unsigned int expectedLength = 0;
  EVP_Digest(data.data(), data.size(), expected, &expectedLength, EVP_sha256(), nullptr);
  EXPECT_EQ(Bytes(digest, digest + length), Bytes(expected, expected + expectedLength));
  length = 8;
  EXPECT_EQ(client.Digest(CKM_SHA256, data.data(), 3, digest, &length), static_cast<u32>(CKR_BUFFER_TOO_SMALL));
}

// Under PKCS#11 a size query (no output, or a room too small) leaves the operation active; the one-call
// members end it, so the same member works again right after.
TEST_F(SoftHsm, SizeQueriesLeaveNoOperationRunning) {
  u8 value[16];
  const CK_OBJECT_HANDLE key = SessionKey(value);
  // Exactly one AES block, so ECB without padding gives 16 bytes out for 16 in and the expected
  // lengths below can be exact.
  const Bytes data = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
  Bytes digest(32), cipher(16);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int made = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, value, nullptr);
  // With padding off, the update returns the whole block and nothing remains for a final call, so
  // none is made.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, cipher.data(), &made, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
  struct Row {
    const char* member;
    std::function<u32(u8*, u32*)> call;
    Bytes expected;
  };
  const std::vector<Row> rows = {
      {"Digest", [&](u8* out, u32* length) { return client.Digest(CKM_SHA256, data.data(), 16, out, length); },
       digest},
      {"DevCipherEncrypt",
       [&](u8* out, u32* length) { return client.DevCipherEncrypt(key, ecb, data.data(), 16, out, length); },
       cipher},
      {"DevCipherDecrypt",
       [&](u8* out, u32* length) { return client.DevCipherDecrypt(key, ecb, cipher.data(), 16, out, length); },
       data},
  };
  for (const Row& row : rows) {
    for (int round = 0; round < 2; ++round) {
      u32 length = 0;
      ASSERT_EQ(row.call(nullptr, &length), 0u) << row.member;
      EXPECT_EQ(length, row.expected.size()) << row.member;
      u8 out[64];
      // Four bytes is less than any row's output (32 or 16), so each row must refuse and answer
      // its full length.
      length = 4;
      ASSERT_EQ(row.call(out, &length), static_cast<u32>(CKR_BUFFER_TOO_SMALL)) << row.member;
      EXPECT_EQ(length, row.expected.size()) << row.member;
      length = sizeof out;
      ASSERT_EQ(row.call(out, &length), 0u) << row.member << " round " << round;
      EXPECT_EQ(Bytes(out, out + length), row.expected) << row.member;
    }
  }
  // In parts: a room that runs out part-way answers the whole length and ends the operation too.
  for (int round = 0; round < 2; ++round) {
    u8 out[64];
    u32 length = 4;
    // In parts of 5 the input goes in as 5, 5, 5 and 1 bytes, and the block is complete only with
    // the last part. The answer must still be the full 16 bytes and not what was produced before
    // the room ran out.
    ASSERT_EQ(client.DevCipherEncrypt(key, ecb, data.data(), 16, out, &length, 5),
              static_cast<u32>(CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(length, cipher.size());
    length = sizeof out;
    ASSERT_EQ(client.DevCipherEncrypt(key, ecb, data.data(), 16, out, &length, 5), 0u) << round;
    EXPECT_EQ(Bytes(out, out + length), cipher);
  }
}

// A standard module has no vendor functions behind its list.
TEST_F(SoftHsm, Pkcs7PackagingIsNotSupported) {
  u8 out[64];
  u32 length = sizeof out;
  EXPECT_EQ(client.PackageP7(reinterpret_cast<const u8*>("abc"), 3, out, &length),
            static_cast<u32>(CKR_FUNCTION_NOT_SUPPORTED));
  // The unsupported call must leave the caller's length as it was.
  EXPECT_EQ(length, sizeof out);
}

// A session key made by the module, read out, and used in one call and in parts: every result is what OpenSSL
// makes with the same key; an imported copy of the key decrypts.
TEST_F(SoftHsm, SessionKeysCipherLikeOpenSsl) {
  u8 value[16];
  const u32 valueLength = sizeof value;
  const CK_OBJECT_HANDLE key = SessionKey(value);

  u8 iv[16] = {1, 2, 3};
  // The mechanism only points to iv, so the array must outlive each call below. Encryption and
  // decryption both start from this same vector.
  CK_MECHANISM cbc = {CKM_AES_CBC_PAD, iv, sizeof iv};
  // 45 bytes are two full blocks and 13 more, so the padding adds 3 and the ciphertext is 48
  // bytes. A length that is no multiple of 16 makes the last block's handling count.
  Bytes plain(45);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<u8>(i * 7);
  Bytes expected(plain.size() + 16);
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, value, iv);
  EVP_EncryptUpdate(ctx, expected.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, expected.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  // The update gives n = 32 and the final call tail = 16, so the buffer of 61 is cut to the 48
  // bytes actually made.
  expected.resize(n + tail);

  // 0 means a single call, 7 gives parts that cross block borders (six of 7 and one of 3), and 16
  // gives whole blocks with a rest of 13. The output must not depend on the split.
  for (u32 part : {0u, 7u, 16u}) {
    Bytes out(64);
    u32 length = static_cast<u32>(out.size());
    ASSERT_EQ(
        client.DevCipherEncrypt(key, cbc, plain.data(), static_cast<u32>(plain.size()), out.data(), &length, part), 0u)
        << part;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), expected) << part;
  }

  CK_OBJECT_HANDLE copy = 0;
  ASSERT_EQ(client.ImportSessionKey(CKK_AES, value, valueLength, &copy), 0u);
  // The 48 bytes of ciphertext go in whole, then as nine parts of 5 and one of 3. Removing the
  // padding brings the length back to 45.
  for (u32 part : {0u, 5u}) {
    Bytes out(64);
    u32 length = static_cast<u32>(out.size());
    ASSERT_EQ(client.DevCipherDecrypt(copy, cbc, expected.data(), static_cast<u32>(expected.size()), out.data(),
                                      &length, part),
              0u)
        << part;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), plain) << part;
  }
}

}  // namespace
