// Certificates issued by the software CA: parsed by OpenSSL and by the library, leaves verified as a chain under
// the self-signed CA certificate by `openssl verify`, validity edges on a fake clock.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

#include "common/asn1/der_io.h"
#include "common/asn1/qe_cert.h"
#include "common/asn1/qe_cert_authority.h"
#include "common/crypto/qe_asym.h"
#include "common/runtime/clock.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/openssl_cli.h"
#include "tests/common/runtime/fake_clock.h"

using namespace asn1_test;

namespace {

// Reads the date as UTC through timegm, so the result doesn't depend on the machine's time zone,
// and scales seconds to microseconds. UnixUs(2020, 2, 29) takes the default noon: 1582977600
// seconds, returned as 1582977600000000.
i64 UnixUs(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return i64(timegm(&t)) * 1000000;
}

// RSA is the one type here that has to be given a size: 256 octets, a 2048-bit modulus. The check
// doesn't stop the test, so a failed generation still returns the key as it stands.
BlkAsymKeyTag NewKey(u32 type) {
  BlkAsymKeyTag k{};
  k.type = type;
  if (type == ASYM_ALG_RSA) k.length = 256;
  EXPECT_EQ(QeAsymGenKeyPair(&k), QE_OK);
  return k;
}

// The length goes in as the buffer's capacity and comes back as the octets written, so the vector
// is cut to the encoded Name afterwards.
Bytes Name(const char *text) {
  Bytes der(4096);
  u32 len = u32(der.size());
  EXPECT_EQ(QeCertEncodeDn(text, der.data(), &len), QE_OK);
  der.resize(len);
  return der;
}

// Issues one certificate. A null `ca` with an empty `caCert` asks for a self-signed one, where the
// subject's own key signs; otherwise both must describe the same CA. An empty vector is turned
// into a null pointer explicitly, because data() of an empty vector need not be null.
Bytes Issue(const BlkAsymKeyTag *ca, const Bytes &caCert, const BlkAsymKeyTag &subject, const char *name, u32 usage) {
  Bytes n = Name(name);
  const u8 *cc = caCert.empty() ? nullptr : caCert.data();
  Bytes out(8192);
  u32 len = u32(out.size());
  EXPECT_EQ(QeCertConstructEx(ca, cc, u32(caCert.size()), &subject, n.data(), u32(n.size()), usage, out.data(), &len),
            QE_OK);
  out.resize(len);
  return out;
}

// d2i_X509 advances the pointer it is given, hence the local copy. Returns null if OpenSSL can't
// parse the bytes; otherwise the caller must release the result with X509_free.
X509 *ToX509(const Bytes &der) {
  const u8 *p = der.data();
  return d2i_X509(nullptr, &p, long(der.size()));
}

TEST(CertAuthorityTest, CertificatesPassOpenSsl) {
  struct Case {
    const char *name;
    u32 type;
    // Pasted directly after "verify", so a non-empty option needs its leading space.
    const char *vfyopt;
  };
  // Only SM2 needs an option: its signature covers a digest that includes the signer's
  // distinguishing identifier, so OpenSSL has to be told the same identifier the CA used.
  const Case cases[] = {{"rsa", ASYM_ALG_RSA, ""},
                        {"p256", ECC_CURVE_SECP256R1, ""},
                        {"sm2", ASYM_ALG_SM2, " -vfyopt distid:1234567812345678"}};
  for (const Case &c : cases) {
    OpenSslDir dir;
    BlkAsymKeyTag caKey = NewKey(c.type), leafKey = NewKey(c.type);
    Bytes ca = Issue(nullptr, {}, caKey, (std::string("CN=CA ") + c.name + ",O=Test").c_str(), CERT_USAGE_BOTH);
    Bytes leaf = Issue(&caKey, ca, leafKey, (std::string("CN=leaf ") + c.name).c_str(), CERT_USAGE_SIGNATURE);
    dir.Write("ca.der", ca);
    dir.Write("leaf.der", leaf);
    // The conversion to PEM comes first because the verify commands below read ca.pem and
    // leaf.pem.
    ASSERT_TRUE(dir.Run("x509 -inform DER -in ca.der -out ca.pem")) << c.name << dir.Log();
    ASSERT_TRUE(dir.Run("x509 -inform DER -in leaf.der -noout -text")) << c.name << dir.Log();
    ASSERT_TRUE(dir.Run("x509 -inform DER -in leaf.der -out leaf.pem")) << c.name << dir.Log();
    EXPECT_TRUE(dir.Run(std::string("verify") + c.vfyopt + " -CAfile ca.pem ca.pem")) << c.name << dir.Log();
    // The chain leaf -> CA, with the CA certificate as the only trust anchor.
    EXPECT_TRUE(dir.Run(std::string("verify") + c.vfyopt + " -CAfile ca.pem leaf.pem")) << c.name << dir.Log();
    // The same check through the API: the leaf's signature is the CA key's.
    X509 *caX = ToX509(ca), *leafX = ToX509(leaf);
    ASSERT_NE(caX, nullptr);
    ASSERT_NE(leafX, nullptr);
    if (c.type == ASYM_ALG_SM2) {
      EXPECT_EQ(X509_get_signature_nid(leafX), NID_SM2_with_SM3);
      // X509_verify takes the SM2 identifier from the certificate object, so it must be set before
      // the call. The set0 function takes ownership of the string, which is why it isn't freed
      // here.
      ASN1_OCTET_STRING *distid = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(distid, reinterpret_cast<const unsigned char *>("1234567812345678"), 16);
      X509_set0_distinguishing_id(leafX, distid);
    }
    EXPECT_EQ(X509_verify(leafX, X509_get0_pubkey(caX)), 1) << c.name;
    // Both bits together are 0xC0, the signature preset with no certificate-signing right.
    EXPECT_EQ(X509_get_key_usage(leafX), u32(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION));
    EXPECT_EQ(X509_check_ca(leafX), 0) << c.name;
    // 1 is OpenSSL's answer for a version 3 certificate whose basicConstraints say CA. Its other
    // non-zero answers cover weaker evidence, such as keyCertSign alone, so comparing with 1 is
    // stricter than testing for non-zero.
    EXPECT_EQ(X509_check_ca(caX), 1) << c.name;
    EXPECT_EQ(X509_get_extension_flags(caX) & EXFLAG_CRITICAL, 0u) << c.name;  // no unknown critical extension
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leafX), X509_get_subject_name(caX)), 0) << c.name;
    X509_free(caX);
    X509_free(leafX);
    // The library parses both and verifies the leaf with the CA key (Za for SM2).
    BlkCertInfoTag info{};
    info.level = 2;
    // The fourth argument asks for Za. It is set for RSA and P-256 as well, so those algorithms
    // must still verify with it on.
    EXPECT_EQ(QeCertParse(leaf.data(), u32(leaf.size()), &caKey, 1, &info), QE_OK) << c.name;
    BlkCertInfoTag self{};
    self.level = 2;
    EXPECT_EQ(QeCertParse(ca.data(), u32(ca.size()), &caKey, 1, &self), QE_OK) << c.name;
  }
}

TEST(CertAuthorityTest, KeyUsageIsMinimalDerAndSerialsDiffer) {
  BlkAsymKeyTag key = NewKey(ECC_CURVE_SECP256R1);
  // Leaves carry the presets as they are; the self-signed CA certificate adds keyCertSign and basicConstraints.
  const Bytes expected[] = {Hex("030203 38"), Hex("030206 C0"), Hex("030203 F8"), Hex("030203 F8")};
  // keyCertSign is 0x04 in this octet: 0x38 becomes 0x3C, 0xC0 becomes 0xC4 and 0xF8 becomes 0xFC.
  // It is now the lowest bit set, so the unused count is 2 in every row.
  const Bytes expectedCa[] = {Hex("030202 3C"), Hex("030202 C4"), Hex("030202 FC"), Hex("030202 FC")};
  const Bytes basicConstraints = Hex("300F0603551D130101FF040530030101FF");
  const u32 usages[] = {1, 2, 3, 7};
  Bytes caCert = Issue(nullptr, {}, key, "CN=CA", 2);
  for (int i = 0; i < 4; ++i) {
    // Subject and CA share one key here, yet the result must be a leaf: passing a CA is what
    // decides, not whether the keys differ.
    Bytes cert = Issue(&key, caCert, key, "CN=same", usages[i]);
    EXPECT_NE(std::search(cert.begin(), cert.end(), expected[i].begin(), expected[i].end()), cert.end()) << usages[i];
    EXPECT_EQ(std::search(cert.begin(), cert.end(), basicConstraints.begin(), basicConstraints.end()), cert.end());
    Bytes self = Issue(nullptr, {}, key, "CN=same", usages[i]);
    EXPECT_NE(std::search(self.begin(), self.end(), expectedCa[i].begin(), expectedCa[i].end()), self.end())
        << usages[i];
    EXPECT_NE(std::search(self.begin(), self.end(), basicConstraints.begin(), basicConstraints.end()), self.end());
    // ecdsa-with-SHA256 without NULL parameters
    const Bytes ecdsaAlg = Hex("300A06082A8648CE3D040302");
    // The SEQUENCE length 0x0A covers just the ten octets of the OID element; a NULL after it
    // would make the length 0x0C and the search would fail.
    EXPECT_NE(std::search(cert.begin(), cert.end(), ecdsaAlg.begin(), ecdsaAlg.end()), cert.end());
  }
  // Same key, name and usage twice, so the serial number can't be derived from these inputs alone.
  Bytes a = Issue(nullptr, {}, key, "CN=same", 1), b = Issue(nullptr, {}, key, "CN=same", 1);
  X509 *xa = ToX509(a), *xb = ToX509(b);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa), X509_get0_serialNumber(xb)), 0);
  EXPECT_GE(ASN1_STRING_length(X509_get0_serialNumber(xa)), 8);
  X509_free(xa);
  X509_free(xb);
}

TEST(CertAuthorityTest, ValidityEdgesOnTheClock) {
  struct Case {
    i64 now;
    const char *notBefore;
    const char *notAfter;
  };
  // notAfter lies thirty years after notBefore, and 29 February becomes 1 March when the target
  // year isn't a leap year. Dates through 2049 are UTCTime (tag 17), later ones GeneralizedTime
  // (tag 18). So 2020-02-29 pairs a UTCTime with 2050-03-01 as GeneralizedTime, while 2019-12-31
  // still ends in 2049 and keeps UTCTime on both sides.
  const Case cases[] = {
      {UnixUs(2024, 2, 29, 8, 30, 5), "170D3234303232393038333030355A", "180F32303534303330313038333030355A"},
      {UnixUs(2020, 2, 29), "170D3230303232393132303030305A", "180F32303530303330313132303030305A"},
      {UnixUs(2019, 12, 31, 23, 59, 59), "170D3139313233313233353935395A", "170D3439313233313233353935395A"},
      {UnixUs(2050, 1, 1, 0, 0, 0), "180F32303530303130313030303030305A", "180F32303830303130313030303030305A"},
  };
  BlkAsymKeyTag key = NewKey(ASYM_ALG_SM2);
  for (const Case &c : cases) {
    qe::testing::FakeClock clock(3600000, c.now);
    // Declared after the clock, so it is destroyed first and the fake clock outlives its
    // installation in each pass.
    qe::ScopedClock installed(clock);
    Bytes cert = Issue(nullptr, {}, key, "CN=clock", 2);
    Bytes nb = Hex(c.notBefore), na = Hex(c.notAfter);
    // Searching for the two times joined together also proves that they are adjacent and in this
    // order.
    Bytes validity = nb;
    validity.insert(validity.end(), na.begin(), na.end());
    EXPECT_NE(std::search(cert.begin(), cert.end(), validity.begin(), validity.end()), cert.end()) << c.notBefore;
    BlkCertInfoTag info{};
    EXPECT_EQ(QeCertParse(cert.data(), u32(cert.size()), nullptr, 0, &info), QE_OK);
  }
}

TEST(CertAuthorityTest, StoredCaParameters) {
  BlkAsymKeyTag key = NewKey(ASYM_ALG_SM2);
  std::string longName(256, 'a');
  EXPECT_EQ(QeCaSetParam(&key, longName.c_str(), 1000), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeCaSetParam(nullptr, "CN=x", 10), QE_ERR_INVALID_PARAM);
  // QeCertConstruct below is given no CA, so this call supplies the key and the issuer name it
  // signs with.
  ASSERT_EQ(QeCaSetParam(&key, "CN=Stored CA,O=Test", 256), QE_OK);
  BlkAsymKeyTag subject = NewKey(ECC_CURVE_SECP256R1);
  Bytes cert(8192);
  u32 shortLen = 20;
  // A short buffer fails but reports the size needed through the length, which is why it must now
  // exceed 20.
  EXPECT_EQ(QeCertConstruct(&subject, "CN=user", nullptr, 3, cert.data(), &shortLen), QE_ERR_BUFFER_TOO_SMALL);
  u32 len = shortLen;
  EXPECT_GT(len, 20u);
  EXPECT_EQ(QeCertConstruct(&subject, "CN=user", nullptr, 3, nullptr, &len), QE_ERR_INVALID_PARAM);
  // The whole buffer is offered rather than the size reported before: the INTEGERs in a DER
  // signature can vary in length from one signing to the next.
  len = u32(cert.size());
  ASSERT_EQ(QeCertConstruct(&subject, "CN=user", nullptr, 3, cert.data(), &len), QE_OK);
  cert.resize(len);
  BlkCertInfoTag info{};
  info.level = 2;
  // Verifying with the key handed to QeCaSetParam proves that the stored key signed, not the
  // subject's.
  ASSERT_EQ(QeCertParse(cert.data(), u32(cert.size()), &key, 1, &info), QE_OK);
  char issuer[256];
  u32 issuerLen = sizeof(issuer);
  ASSERT_EQ(QeCertParseDn(info.issuer, info.issuerLength, issuer, &issuerLen), QE_OK);
  EXPECT_STREQ(issuer, "CN=Stored CA,O=Test");
  EXPECT_EQ(QeCertConstruct(&subject, nullptr, nullptr, 3, cert.data(), &len), QE_ERR_INVALID_PARAM);
}

// A subject Name that the library's own name reader refuses (a UTF8String that is not UTF-8) is refused before
// anything is issued, self-signed or under a CA; the same Name in valid UTF-8 is issued and reads back.
TEST(CertAuthorityTest, SubjectThatTheNameReaderRefusesIsNotIssued) {
  BlkAsymKeyTag ca = NewKey(ASYM_ALG_SM2), subject = NewKey(ASYM_ALG_SM2);
  Bytes caCert = Issue(nullptr, {}, ca, "CN=Test CA", CERT_USAGE_BOTH);
  // SEQUENCE { SET { SEQUENCE { OID 2.5.4.3, UTF8String } } } around the given text bytes.
  auto name = [](const Bytes &text) {
    // Lengths are written as one octet, which holds only below 128. For a three-octet text the
    // attribute is 10 octets, and each wrapper adds 2, so the whole Name comes to 16.
    Bytes atv = {0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, u8(text.size())};
    atv.insert(atv.end(), text.begin(), text.end());
    Bytes seq = {0x30, u8(atv.size())};
    seq.insert(seq.end(), atv.begin(), atv.end());
    Bytes set = {0x31, u8(seq.size())};
    set.insert(set.end(), seq.begin(), seq.end());
    Bytes dn = {0x30, u8(set.size())};
    dn.insert(dn.end(), set.begin(), set.end());
    return dn;
  };
  // 0xFF can't occur in UTF-8 at all, while E4 B8 AD is one complete three-octet character.
  const Bytes bad = name({'a', 0xFF, 'b'}), good = name({0xE4, 0xB8, 0xAD, 'b'});
  Bytes out(8192);
  for (bool selfSigned : {true, false}) {
    const BlkAsymKeyTag *caKey = selfSigned ? nullptr : &ca;
    const u8 *cc = selfSigned ? nullptr : caCert.data();
    const u32 ccLen = selfSigned ? 0 : u32(caCert.size());
    u32 len = u32(out.size());
    EXPECT_EQ(QeCertConstructEx(caKey, cc, ccLen, &subject, bad.data(), u32(bad.size()), 3, out.data(), &len),
              QE_ERR_INVALID_DATA)
        << selfSigned;
    // The length is both input and output, so the capacity must be restored after the refused
    // call.
    len = u32(out.size());
    ASSERT_EQ(QeCertConstructEx(caKey, cc, ccLen, &subject, good.data(), u32(good.size()), 3, out.data(), &len),
              QE_OK)
        << selfSigned;
    BlkCertInfoTag info{};
    info.level = 2;
    ASSERT_EQ(QeCertParse(out.data(), len, nullptr, 0, &info), QE_OK);
    char text[64];
    u32 textLen = sizeof text;
    ASSERT_EQ(QeCertParseDn(info.subject, info.subjectLength, text, &textLen), QE_OK);
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_STREQ(text, "CN=\xe4\xb8\xad" "b");
  }
}

// Every key-library call starts and stops the runtime around itself: the CA set before lasts through them.
TEST(CertAuthorityTest, CaParametersOutliveRuntimeStops) {
  BlkAsymKeyTag key = NewKey(ASYM_ALG_SM2), subject = NewKey(ASYM_ALG_SM2);
  ASSERT_EQ(QeCaSetParam(&key, "CN=Lasting CA", 256), QE_OK);
  // The test environment's start is handed back meanwhile, so that each stop below is a last one.
  ASSERT_EQ(QeCommonLibRelease(), QE_OK);
  // The second pass is the one that shows the stored CA surviving a full stop and restart.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(QeCommonLibInit(), QE_OK);
    Bytes cert(8192);
    u32 len = u32(cert.size());
    EXPECT_EQ(QeCertConstruct(&subject, "CN=user", nullptr, 3, cert.data(), &len), QE_OK) << run;
    ASSERT_EQ(QeCommonLibRelease(), QE_OK);
  }
  // Takes the environment's start again, so that its own release at the end stays balanced.
  ASSERT_EQ(QeCommonLibInit(), QE_OK);
}

}  // namespace
