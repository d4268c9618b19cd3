// PKCS #12 files made by the openssl command at test time: every encryption and MAC choice opens to the
// right key and certificate, and wrong passwords, missing MACs and mismatched identities fail cleanly.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <string>

#include "common/asn1/qe_pfx.h"
#include "common/runtime/qe_memory.h"
#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/fixtures.h"
#include "tests/common/asn1/openssl_cli.h"

using namespace asn1_test;

namespace {

// Loads a PEM private key through OpenSSL; the caller owns the result and must release it with
// EVP_PKEY_free. The null callback and password mean the key file has to be unencrypted.
EVP_PKEY *ReadKey(const OpenSslDir &dir, const std::string &name) {
  FILE *f = std::fopen(dir.Path(name).c_str(), "r");
  EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return k;
}

// The private scalar or modulus of the record equals OpenSSL's view of the key file.
void ExpectSameKey(const BlkAsymKeyTag &key, EVP_PKEY *pkey, const std::string &what) {
  // key.type holds an algorithm id for RSA and SM2 but a curve id for other elliptic keys, so the
  // last branch serves P-256, secp224k1 and the other curves alike.
  if (key.type == ASYM_ALG_RSA) {
    EXPECT_EQ(Bytes(key.body.rsa.n, key.body.rsa.n + key.length), KeyParam(pkey, "n")) << what;
    // d can be numerically shorter than the modulus, while the record is compared over the full
    // key.length bytes. The expected value therefore has to be asked for at that width, leading
    // zeros included.
    EXPECT_EQ(Bytes(key.body.rsa.d, key.body.rsa.d + key.length), KeyParam(pkey, "d", key.length)) << what;
  } else if (key.type == ASYM_ALG_SM2) {
    EXPECT_EQ(Bytes(key.body.sm2.d, key.body.sm2.d + 32), KeyParam(pkey, "priv", 32)) << what;
    Bytes point = EncodedPoint(pkey);
    // The encoded point is a format byte, then x, then y. For SM2 bytes 1 to 32 are x, so the
    // range starts one past the beginning.
    EXPECT_EQ(Bytes(key.body.sm2.x, key.body.sm2.x + 32), Bytes(point.begin() + 1, point.begin() + 33)) << what;
  } else {
    EXPECT_EQ(Bytes(key.body.ecc.d, key.body.ecc.d + key.length), KeyParam(pkey, "priv", key.length)) << what;
    // The record's coordinates are as long as the order, which may be a byte longer than the field.
    Bytes point = EncodedPoint(pkey);
    // Without the format byte the point splits into two equal halves: a 65-byte P-256 encoding
    // gives a field of 32 bytes.
    const size_t field = (point.size() - 1) / 2;
    // Zero bytes in front bring y up to the record's width. For secp224k1 the field is 28 bytes
    // and the order 29, so one zero is put first; for P-256 both are 32 and none is. The
    // subtraction is unsigned, so key.length must not be below the field size.
    Bytes y(key.length - field, 0);
    y.insert(y.end(), point.begin() + 1 + field, point.end());
    EXPECT_EQ(Bytes(key.body.ecc.y, key.body.ecc.y + key.length), y) << what;
  }
}

// One kind of key to test with: gen is handed to the openssl command to generate it, name labels
// the certificate and the failure messages, and type is what the parsed record must report.
struct Identity {
  const char *name;
  const char *gen;
  u32 type;
};
// Other tests take kIdentities[1] and expect a P-256 key from it, so the order of the entries
// matters.
const Identity kIdentities[] = {
    {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", ASYM_ALG_RSA},
    {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", ECC_CURVE_SECP256R1},
    {"sm2", "-algorithm SM2", ASYM_ALG_SM2},
};

// Each identity is exported in four ways, and each file is parsed three times: for the certificate
// size, for the contents, and with a wrong password. The certificate and key that openssl produced
// serve as the reference for all four exports.
TEST(PfxReaderTest, OpensFilesOfEveryEncryptionChoice) {
  // These strings are pasted into the pkcs12 command line, so the empty one leaves openssl's
  // defaults in force. The last entry leaves the certificate unencrypted and uses a single
  // iteration, with the key still encrypted and a MAC still present.
  const char *exports[] = {
      "",                                                     // AES-256-CBC, PBKDF2-SHA256, SHA-256 MAC
      "-legacy",                                              // 3DES key, RC2-40 certificates, SHA-1 MAC
      "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1",
      "-keypbe aes-128-cbc -certpbe NONE -macalg sha512 -iter 1",
  };
  for (const Identity &id : kIdentities) {
    OpenSslDir dir;
    ASSERT_TRUE(dir.MakeIdentity(id.gen, "key", "cert", id.name)) << dir.Log();
    EVP_PKEY *pkey = ReadKey(dir, "key.pem");
    Bytes cert = dir.Read("cert.der");
    for (const char *args : exports) {
      std::string what = std::string(id.name) + " [" + args + "]";
      ASSERT_TRUE(dir.Run(std::string("pkcs12 -export ") + args +
                          " -inkey key.pem -in cert.pem -passout pass:s3cret -out f.p12"))
          << what << dir.Log();
      // A fresh zeroed record for each export, so that a match cannot come from values left by the
      // previous one.
      BlkAsymKeyTag key{};
      u32 certLen = 0;
      // A NULL certificate asks for its size.
      ASSERT_EQ(QePfxParse(dir.Path("f.p12").c_str(), "s3cret", &key, nullptr, &certLen), QE_OK) << what;
      EXPECT_EQ(certLen, cert.size());
      // The buffer has exactly the size the first call reported, and certLen goes back in as its
      // capacity. This checks that the reported size is enough for the second call.
      Bytes got(certLen);
      ASSERT_EQ(QePfxParse(dir.Path("f.p12").c_str(), "s3cret", &key, got.data(), &certLen), QE_OK) << what;
      EXPECT_EQ(got, cert) << what;
      EXPECT_EQ(key.type, id.type) << what;
      ExpectSameKey(key, pkey, what);
      // The buffer still fits the certificate, so the refusal comes from the password and not from
      // a short buffer.
      EXPECT_EQ(QePfxParse(dir.Path("f.p12").c_str(), "wrong", &key, got.data(), &certLen), QE_ERR_INVALID_DATA);
    }
    EVP_PKEY_free(pkey);
  }
}

TEST(PfxReaderTest, EmptyPasswordAndMissingMac) {
  OpenSslDir dir;
  ASSERT_TRUE(dir.MakeIdentity(kIdentities[1].gen, "key", "cert", "p"));
  BlkAsymKeyTag key{};
  Bytes cert(4096);
  u32 certLen = u32(cert.size());
  // "pass:" with nothing after it gives openssl an empty password, which the reader has to accept
  // as "" and not confuse with an absent one.
  ASSERT_TRUE(dir.Run("pkcs12 -export -inkey key.pem -in cert.pem -passout pass: -out empty.p12")) << dir.Log();
  EXPECT_EQ(QePfxParse(dir.Path("empty.p12").c_str(), "", &key, cert.data(), &certLen), QE_OK);
  EXPECT_EQ(key.type, u32(ECC_CURVE_SECP256R1));
  // The password given below is the right one, so the missing MAC is what makes this file
  // unacceptable.
  ASSERT_TRUE(dir.Run("pkcs12 -export -nomac -inkey key.pem -in cert.pem -passout pass:pw -out nomac.p12"));
  // certLen is both input and output: the successful call above left the certificate's length in
  // it, so the full capacity is restored before the next parse.
  certLen = u32(cert.size());
  EXPECT_EQ(QePfxParse(dir.Path("nomac.p12").c_str(), "pw", &key, cert.data(), &certLen), QE_ERR_INVALID_DATA);
  // missing.p12 is not created by this test. Any error code will do here, as long as the result is
  // not QE_OK.
  EXPECT_EQ(QePfxParse(dir.Path("missing.p12").c_str(), "pw", &key, cert.data(), &certLen) == QE_OK, false);
  // Absent input counts as bad data, whereas the absent password in the next call counts as a bad
  // parameter. That next call passes non-null pointers for everything else, so the null password
  // alone explains the different code.
  EXPECT_EQ(QePfxParse2(nullptr, 0, "pw", &key, cert.data(), &certLen), QE_ERR_INVALID_DATA);
  EXPECT_EQ(QePfxParse2(cert.data(), 10, nullptr, &key, cert.data(), &certLen), QE_ERR_INVALID_PARAM);
}

// PKCS8_parse_prikey takes the PrivateKeyInfo as a tree: OpenSSL's PKCS #8 form of an RSA, P-256 and SM2 key.
TEST(PfxReaderTest, PrivateKeyInfoTreeGivesTheKeyRecord) {
  struct Case {
    const char *type;
    const char *curve;
    u32 alg;
  } cases[] = {{"RSA", nullptr, ASYM_ALG_RSA}, {"EC", "P-256", ECC_CURVE_SECP256R1}, {"SM2", nullptr, ASYM_ALG_SM2}};
  for (const Case &c : cases) {
    // EVP_PKEY_Q_keygen is variadic and reads its last argument by key type: a curve name for EC,
    // a size_t bit count for RSA, nothing for SM2. The count must be written as size_t{1024},
    // because a plain int would be passed with the wrong type.
    EVP_PKEY *pkey = c.curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.type, c.curve)
                     : c.alg == ASYM_ALG_RSA ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.type, size_t{1024})
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, c.type);
    ASSERT_NE(pkey, nullptr) << c.type;
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(pkey);
    // A null pointer makes i2d allocate the output itself, which is why der is released with
    // OPENSSL_free.
    unsigned char *der = nullptr;
    int derLen = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    ASSERT_GT(derLen, 0);
    BlkBerNodeTag *node = nullptr;
    ASSERT_EQ(QeBerTreeDeflat(der, u32(derLen), &node), QE_OK);
    BlkAsymKeyTag key{};
    EXPECT_EQ(asn1::PKCS8_parse_prikey(node, &key), QE_OK) << c.type;
    EXPECT_EQ(key.type, c.alg) << c.type;
    ExpectSameKey(key, pkey, c.type);
    QeBerTreeFree(node);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(pkey);
  }
  // An INTEGER with value 5: well-formed BER that deflates into a tree, but not the SEQUENCE a
  // PrivateKeyInfo must be. The failure thus comes from PKCS8_parse_prikey and not from the BER
  // reader.
  const u8 integer[] = {0x02, 0x01, 0x05};
  BlkBerNodeTag *node = nullptr;
  ASSERT_EQ(QeBerTreeDeflat(integer, sizeof integer, &node), QE_OK);
  BlkAsymKeyTag key{};
  EXPECT_EQ(asn1::PKCS8_parse_prikey(node, &key), QE_ERR_INVALID_DATA);
  EXPECT_EQ(asn1::PKCS8_parse_prikey(nullptr, &key), QE_ERR_INVALID_PARAM);
  QeBerTreeFree(node);
}

// Keys whose PKCS #8 form carries the curve's explicit parameters (as "openssl ec -param_enc explicit"
// writes them): a curve of the library is recognised from its values; any other curve is refused.
TEST(PfxReaderTest, ExplicitCurveParametersNameTheCurve) {
  // rc is the expected result of the whole parse; type is compared just for the curves that are
  // accepted, so the refused ones carry 0.
  struct Case {
    const char *curve;
    u32 rc;
    u32 type;
  } cases[] = {
      {"P-256", QE_OK, ECC_CURVE_SECP256R1},
      {"P-384", QE_OK, ECC_CURVE_SECP384R1},
      {"P-521", QE_OK, ECC_CURVE_SECP521R1},
      {"secp256k1", QE_OK, ECC_CURVE_SECP256K1},
      {"secp224k1", QE_OK, ECC_CURVE_SECP224K1},  // order one byte longer than the field
      {"SM2", QE_OK, ASYM_ALG_SM2},
      {"brainpoolP256r1", QE_ERR_NOT_SUPPORTED, 0},
      {"sect163k1", QE_ERR_NOT_SUPPORTED, 0},  // a binary field
  };
  for (const Case &c : cases) {
    OpenSslDir dir;
    ASSERT_TRUE(dir.MakeIdentity(std::string("-algorithm EC -pkeyopt ec_paramgen_curve:") + c.curve, "key", "cert",
                                 c.curve))
        << dir.Log();
    // Rewrites the same key with the curve's parameters spelled out in place of its name. The
    // certificate was made earlier from key.pem and is used unchanged.
    ASSERT_TRUE(dir.Run("ec -in key.pem -param_enc explicit -out explicit.pem")) << dir.Log();
    ASSERT_TRUE(dir.Run("pkcs12 -export -inkey explicit.pem -in cert.pem -passout pass:pw -out f.p12")) << dir.Log();
    BlkAsymKeyTag key{};
    Bytes cert(4096);
    u32 certLen = u32(cert.size());
    ASSERT_EQ(QePfxParse(dir.Path("f.p12").c_str(), "pw", &key, cert.data(), &certLen), c.rc) << c.curve;
    // For a refused curve the return code is the whole test, as no key record can be expected.
    if (c.rc != QE_OK) continue;
    EXPECT_EQ(key.type, c.type) << c.curve;
    // key.pem and explicit.pem hold the same scalar and point, so the named form can serve as the
    // reference. SM2 is generated here as an EC key, yet has to come out as ASYM_ALG_SM2.
    EVP_PKEY *pkey = ReadKey(dir, "key.pem");
    ExpectSameKey(key, pkey, c.curve);
    EVP_PKEY_free(pkey);
  }
}

// Counterpart of ReadKey for certificates; the caller releases the result with X509_free.
X509 *ReadCert(const OpenSslDir &dir, const std::string &name) {
  FILE *f = std::fopen(dir.Path(name).c_str(), "r");
  X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return x;
}

// Two P-256 identities: the key of the first, both certificates, and a localKeyId for each.
struct TwoIdentities {
  OpenSslDir dir;
  EVP_PKEY *pkey = nullptr;
  X509 *x1 = nullptr, *x2 = nullptr;
  unsigned char id1[4] = {1, 1, 1, 1}, id2[4] = {2, 2, 2, 2};
  // Must succeed before the members are used. The second private key is not loaded, since the
  // tests need just its certificate. On failure some pointers may be set and others null.
  bool Make() {
    if (!dir.MakeIdentity(kIdentities[1].gen, "key", "cert", "one") ||
        !dir.MakeIdentity(kIdentities[1].gen, "key2", "cert2", "two"))
      return false;
    pkey = ReadKey(dir, "key.pem");
    x1 = ReadCert(dir, "cert.pem");
    x2 = ReadCert(dir, "cert2.pem");
    return pkey != nullptr && x1 != nullptr && x2 != nullptr;
  }
  // OpenSSL's free functions accept null, so this also works when Make was not called or stopped
  // halfway.
  ~TwoIdentities() {
    X509_free(x1);
    X509_free(x2);
    EVP_PKEY_free(pkey);
  }
};

// Two identities in one file, each certificate with its own localKeyId, the key's certificate first: the
// certificate returned is the key's, not the last one read.
TEST(PfxReaderTest, CertificateMatchesTheKey) {
  TwoIdentities two;
  ASSERT_TRUE(two.Make());
  const OpenSslDir &dir = two.dir;
  EVP_PKEY *pkey = two.pkey;
  X509 *x1 = two.x1, *x2 = two.x2;
  unsigned char *id1 = two.id1, *id2 = two.id2;
  STACK_OF(PKCS12_SAFEBAG) *certBags = nullptr, *keyBags = nullptr;
  // PKCS12_add_cert creates the stack on first use and returns the new bag, which is then given
  // its localKeyId. The bag holds an encoding of the certificate, so x1 and x2 stay owned by
  // TwoIdentities.
  PKCS12_add_localkeyid(PKCS12_add_cert(&certBags, x1), id1, 4);
  PKCS12_add_localkeyid(PKCS12_add_cert(&certBags, x2), id2, 4);
  PKCS12_SAFEBAG *kb = PKCS12_add_key(&keyBags, pkey, 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "pw");
  // The key carries id1, the same id as x1. This is the link by which the first certificate has to
  // be chosen, although x2 follows it.
  PKCS12_add_localkeyid(kb, id1, 4);
  STACK_OF(PKCS7) *safes = nullptr;
  // The value -1 stores the SafeContents unencrypted; the key is still protected by its own bag.
  ASSERT_TRUE(PKCS12_add_safe(&safes, certBags, -1, 0, "pw"));
  ASSERT_TRUE(PKCS12_add_safe(&safes, keyBags, -1, 0, "pw"));
  PKCS12 *p12 = PKCS12_add_safes(safes, 0);
  ASSERT_NE(p12, nullptr);
  // The MAC covers the contents, so it is set after the safes are packed. Without it the reader
  // refuses the file, as the -nomac case shows.
  ASSERT_EQ(PKCS12_set_mac(p12, "pw", -1, nullptr, 0, 2048, nullptr), 1);
  unsigned char *der = nullptr;
  int derLen = i2d_PKCS12(p12, &der);
  Bytes file(der, der + derLen);
  OPENSSL_free(der);
  PKCS12_free(p12);
  // Packing encoded the bags and safes into new objects, so these stacks still belong to the test
  // and are freed separately from p12.
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  BlkAsymKeyTag key{};
  Bytes got(4096);
  u32 certLen = u32(got.size());
  ASSERT_EQ(QePfxParse2(file.data(), u32(file.size()), "pw", &key, got.data(), &certLen), QE_OK);
  got.resize(certLen);
  EXPECT_EQ(got, dir.Read("cert.der"));
  ExpectSameKey(key, pkey, "two identities");
}

// The SafeContents of a stack of bags as a BER tree.
BlkBerNodeTag *SafeContentsTree(STACK_OF(PKCS12_SAFEBAG) *bags) {
  unsigned char *der = nullptr;
  // The PKCS12_SAFEBAGS template encodes the stack as one SEQUENCE of bags in stack order; the
  // cast is needed because the generic encoder takes an ASN1_VALUE.
  int derLen = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(bags), &der, ASN1_ITEM_rptr(PKCS12_SAFEBAGS));
  BlkBerNodeTag *node = nullptr;
  // The length is checked first, since a negative one would turn into a huge u32. Null tells the
  // caller that encoding or parsing failed.
  if (derLen <= 0 || QeBerTreeDeflat(der, u32(derLen), &node) != QE_OK) node = nullptr;
  // der goes away before the tree is used, so the tree must not depend on these bytes.
  OPENSSL_free(der);
  return node;
}

// Calls PKCS12_parse_bags directly, where key, cert and found carry the state from one
// SafeContents to the next. found reads 2 once a certificate is held and 3 once the key is there
// too, and its value on entry decides what a call still takes.
TEST(PfxReaderTest, SafeBagsAddWhatEarlierCallsLeftOpen) {
  TwoIdentities two;
  ASSERT_TRUE(two.Make());
  STACK_OF(PKCS12_SAFEBAG) *certBags = nullptr, *keyBags = nullptr, *allBags = nullptr;
  PKCS12_add_localkeyid(PKCS12_add_cert(&certBags, two.x1), two.id1, 4);
  PKCS12_add_localkeyid(PKCS12_add_cert(&certBags, two.x2), two.id2, 4);
  PKCS12_add_localkeyid(PKCS12_add_cert(&allBags, two.x2), two.id2, 4);
  PKCS12_add_localkeyid(PKCS12_add_cert(&allBags, two.x1), two.id1, 4);
  // Puts the same key into a stack of its own and behind the two certificates in allBags, both
  // times with the id of the first certificate.
  for (STACK_OF(PKCS12_SAFEBAG) **bags : {&keyBags, &allBags})
    PKCS12_add_localkeyid(PKCS12_add_key(bags, two.pkey, 0, 2048, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "pw"),
                          two.id1, 4);
  BlkBerNodeTag *certs = SafeContentsTree(certBags), *keys = SafeContentsTree(keyBags);
  BlkBerNodeTag *all = SafeContentsTree(allBags);
  ASSERT_TRUE(certs != nullptr && keys != nullptr && all != nullptr);

  // One SafeContents with key and certificates: the key's certificate, though another one comes after it.
  BlkAsymKeyTag key{};
  u8 *cert = nullptr;
  u32 certLen = 0, found = 0;
  ASSERT_EQ(PKCS12_parse_bags(all, "pw", &key, &cert, &certLen, &found), QE_OK);
  EXPECT_EQ(found, 3u);
  EXPECT_EQ(Bytes(cert, cert + certLen), two.dir.Read("cert.der"));
  ExpectSameKey(key, two.pkey, "one SafeContents");
  // The parser hands out the certificate in memory the caller must release with QeMemFree.
  QeMemFree(reinterpret_cast<void **>(&cert));

  // Certificates first (the last one is kept), then the key; a key already found is not taken again.
  BlkAsymKeyTag later{};
  // Resetting found makes the next call start over; with 3 left in it, the bags would count as
  // already supplied.
  found = 0;
  ASSERT_EQ(PKCS12_parse_bags(certs, "pw", &later, &cert, &certLen, &found), QE_OK);
  EXPECT_EQ(found, 2u);
  // No key is known yet, so there is no id to match and the last certificate stays.
  EXPECT_EQ(Bytes(cert, cert + certLen), two.dir.Read("cert2.der"));
  ASSERT_EQ(PKCS12_parse_bags(keys, "pw", &later, &cert, &certLen, &found), QE_OK);
  EXPECT_EQ(found, 3u);
  EXPECT_EQ(Bytes(cert, cert + certLen), two.dir.Read("cert2.der"));
  ExpectSameKey(later, two.pkey, "two SafeContents");
  // found is still 3, so the key bag is passed over: the call succeeds and the record keeps its
  // zeroed type.
  BlkAsymKeyTag untouched{};
  ASSERT_EQ(PKCS12_parse_bags(keys, "pw", &untouched, &cert, &certLen, &found), QE_OK);
  EXPECT_EQ(untouched.type, 0u);
  QeMemFree(reinterpret_cast<void **>(&cert));

  // Needed for the wrong password to matter: with found at 3 the key bag would be skipped without
  // being decrypted.
  found = 0;
  EXPECT_NE(PKCS12_parse_bags(keys, "wrong", &untouched, &cert, &certLen, &found), QE_OK);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(PKCS12_parse_bags(nullptr, "pw", &key, &cert, &certLen, &found), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(PKCS12_parse_bags(keys, "pw", &key, nullptr, &certLen, &found), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(PKCS12_parse_bags(keys, "pw", &key, &cert, &certLen, nullptr), QE_ERR_INVALID_PARAM);

  QeBerTreeFree(certs);
  QeBerTreeFree(keys);
  QeBerTreeFree(all);
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(allBags, PKCS12_SAFEBAG_free);
}

TEST(PfxReaderTest, TruncatedAndCorruptFilesFailCleanly) {
  OpenSslDir dir;
  ASSERT_TRUE(dir.MakeIdentity(kIdentities[1].gen, "key", "cert", "t"));
  ASSERT_TRUE(dir.Run("pkcs12 -export -inkey key.pem -in cert.pem -passout pass:pw -out f.p12"));
  Bytes p12 = dir.Read("f.p12");
  BlkAsymKeyTag key{};
  Bytes cert(4096);
  // Tries lengths 1, 38, 75 and so on, stopping below the full size so that the intact file is not
  // among them.
  for (size_t cut = 1; cut < p12.size(); cut += 37) {
    u32 certLen = u32(cert.size());
    EXPECT_NE(QePfxParse2(p12.data(), u32(cut), "pw", &key, cert.data(), &certLen), QE_OK) << cut;
  }
  for (size_t at = 0; at < p12.size(); at += 53) {
    // A new copy for each offset keeps the damage to a single flipped bit, at byte 0, 53, 106 and
    // so on.
    Bytes bad = p12;
    bad[at] ^= 0x01;
    u32 certLen = u32(cert.size());
    EXPECT_NE(QePfxParse2(bad.data(), u32(bad.size()), "pw", &key, cert.data(), &certLen), QE_OK) << at;
  }
}

}  // namespace
