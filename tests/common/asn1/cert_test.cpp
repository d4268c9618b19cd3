/*
 * Checks the certificate reader against OpenSSL's view of the same bytes, and against hand-written
 * DER for edge cases. The main path runs from a fixture through QeCertParse into a BlkCertInfoTag,
 * whose raw spans are then turned into text or numbers by narrower readers such as QeCertParseDn,
 * QeCertParseSn and QeCertParseValidity. Those spans point into the input buffer, so the buffer
 * has to outlive the record. Certificate times come out in the process's local time, so the tests
 * that compare them pin the zone with ScopedTz first.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "common/asn1/qe_cert.h"
#include "common/asn1/qe_der_tree.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/fixtures.h"

using namespace asn1_test;

namespace {

// Pins the process time zone for one test and puts the previous one back.
class ScopedTz {
 public:
  // The old value is copied into a string before setenv, since the pointer from getenv may not
  // survive a change to the environment. tzset is called explicitly because localtime_r isn't
  // required to pick up a new TZ by itself. The zone belongs to the whole process, so two of these
  // must not overlap on different threads.
  explicit ScopedTz(const char *zone) {
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Restores the exact earlier state: a variable that was unset is removed again, as an empty TZ
  // isn't the same as none.
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells an unset TZ from one set to an empty string, which old_ alone can't do.
  bool had_ = false;
  std::string old_;
};

struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The pointer is empty when OpenSSL refuses the bytes, so callers test it before use.
X509Ptr OpenSslCert(const Bytes &der) {
  const unsigned char *p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Builds the reference text for the library's times. The ASN.1 time is read as UTC, turned into
// seconds with timegm, then broken down again in the current zone, so it must run while ScopedTz
// is in force. 2049-12-31 23:59:59Z gives 20500101075959 in Asia/Shanghai.
std::string LocalText(const ASN1_TIME *t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  time_t seconds = timegm(&tm);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y%m%d%H%M%S", &local);
  return text;
}

// Asks for the size with a null buffer, then fills a string of that size. The size counts the
// closing NUL, so one character is cut at the end: "CN=a" needs 5 and comes back as 4.
std::string Dn(const u8 *name, u32 len) {
  u32 size = 0;
  if (QeCertParseDn(name, len, nullptr, &size) != QE_OK) return "<error>";
  std::string text(size, '\0');
  EXPECT_EQ(QeCertParseDn(name, len, text.data(), &size), QE_OK);
  text.resize(size - 1);
  return text;
}

// With a null output pointer i2d_X509_NAME allocates the buffer itself, and it has to go back
// through OPENSSL_free.
Bytes NameDer(X509_NAME *name) {
  unsigned char *der = nullptr;
  int len = i2d_X509_NAME(name, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

struct CertCase {
  const char *file;
  u32 signatureClass;
  u32 hash;
  u32 keyType;
  // 0 means the length isn't compared: an elliptic-curve signature in DER holds two INTEGERs whose
  // lengths vary with their values.
  u32 signatureLength;
  const char *subject;
  const char *issuer;
};

// The comma before "Ltd" belongs to the CN value. The reader prints it without an escape, so this
// text is for comparison only and wouldn't encode back to the same Name.
constexpr char kCa[] = "C=CN,O=TALV Test CA,CN=Caf\xC3\xA9 Root, Ltd";

// signatureClass and hash describe how the issuer signed, keyType describes the subject's key, so
// the two needn't agree. The P-256 leaf has key type 259 but signature class 1 and a 256-octet
// signature, because its CA signs with RSA.
const CertCase kCerts[] = {
    {"ca_rsa.der", 1, 0x80000003, 1, 256, kCa, kCa},
    {"cert_rsa_sha256.der", 1, 0x80000003, 1, 256, "C=CN,S=Beijing,O=TALV,OU=Unit,CN=Evil,O=TALV", kCa},
    {"cert_rsa_md5.der", 1, 0x80000001, 1, 256, "CN=md5 leaf", kCa},
    {"cert_rsa_sha1.der", 1, 0x80000002, 1, 256, "CN=sha1 leaf", kCa},
    {"cert_rsa_sha384.der", 1, 0x80000004, 1, 256, "CN=sha384 leaf", kCa},
    {"cert_rsa_sha512.der", 1, 0x80000005, 1, 256, "CN=sha512 leaf,E=a@b.example,DC=example", kCa},
    {"cert_p256.der", 1, 0x80000003, 259, 256, "CN=p256 leaf", kCa},
    {"cert_p384.der", 1, 0x80000003, 260, 256, "CN=p384 leaf", kCa},
    {"cert_p521.der", 1, 0x80000003, 261, 256, "CN=p521 leaf", kCa},
    {"cert_v1_generalized.der", 1, 0x80000003, 259, 256, "CN=v1 leaf", kCa},
    // Self-signed; without an issuer key the generic elliptic-curve class stays.
    {"cert_printable.der", 3, 0x80000004, 260, 0, "C=CN,O=Multi,CN=Printable Name", "C=CN,O=Multi,CN=Printable Name"},
    {"cert_bmp.der", 3, 0x80000003, 259, 0, "CN=\xE4\xB8\xAD\xE6\x96\x87", "CN=\xE4\xB8\xAD\xE6\x96\x87"},
    {"cert_sm2.der", 2, 0x80000006, 2, 64, "C=CN,O=TALV,CN=SM2 Root", "C=CN,O=TALV,CN=SM2 Root"},
};

TEST(CertParse, FixturesMatchOpenSsl) {
  for (const auto &c : kCerts) {
    Bytes der = Fixture(c.file);
    X509Ptr ref = OpenSslCert(der);
    ASSERT_TRUE(ref) << c.file;
    auto rec = std::make_unique<BlkCertInfoTag>();
    // The signature length compared below is filled in at level 2 but not at level 1.
    rec->level = 2;
    ASSERT_EQ(QeCertParse(der.data(), static_cast<u32>(der.size()), nullptr, 0, rec.get()), QE_OK) << c.file;
    EXPECT_EQ(rec->signatureClass, c.signatureClass) << c.file;
    EXPECT_EQ(rec->hash, c.hash) << c.file;
    EXPECT_EQ(rec->key.type, c.keyType) << c.file;
    if (c.signatureLength != 0) {
      EXPECT_EQ(rec->signatureLength, c.signatureLength) << c.file;
    }
    // Every pointer is into the caller's bytes at the element OpenSSL sees there.
    EXPECT_EQ(Bytes(rec->issuer, rec->issuer + rec->issuerLength), NameDer(X509_get_issuer_name(ref.get())));
    EXPECT_EQ(Bytes(rec->subject, rec->subject + rec->subjectLength), NameDer(X509_get_subject_name(ref.get())));
    EXPECT_EQ(Dn(rec->subject, rec->subjectLength), c.subject) << c.file;
    EXPECT_EQ(Dn(rec->issuer, rec->issuerLength), c.issuer) << c.file;

    u8 serial[32];
    u32 serialLen = sizeof(serial);
    ASSERT_EQ(QeCertParseSn(rec->serial, rec->serialLength, serial, &serialLen), QE_OK);
    const ASN1_INTEGER *refSerial = X509_get0_serialNumber(ref.get());
    Bytes magnitude(ASN1_STRING_get0_data(refSerial), ASN1_STRING_get0_data(refSerial) + ASN1_STRING_length(refSerial));
    Bytes ours(serial, serial + serialLen);
    // DER puts a zero octet before a positive INTEGER whose top bit is set, and QeCertParseSn
    // keeps it, while OpenSSL stores the bare magnitude: 00 9F here is 9F there. The size test
    // keeps a serial that is just 00 from becoming empty.
    if (ours.size() > 1 && ours[0] == 0) ours.erase(ours.begin());
    EXPECT_EQ(ours, magnitude) << c.file;

    // Under UTC alone, a reader that skipped the conversion to local time would pass too.
    for (const char *zone : {"UTC", "Asia/Shanghai"}) {
      ScopedTz tz(zone);
      // Fourteen digits and the closing NUL. The returned length counts that NUL, and the string
      // comparisons below rely on it.
      char nb[15], na[15];
      u32 nbLen = sizeof(nb), naLen = sizeof(na);
      ASSERT_EQ(QeCertParseValidity(rec->validity, rec->validityLength, nb, &nbLen, na, &naLen), QE_OK);
      EXPECT_EQ(nbLen, 15u);
      EXPECT_EQ(std::string(nb), LocalText(X509_get0_notBefore(ref.get()))) << c.file << " " << zone;
      EXPECT_EQ(std::string(na), LocalText(X509_get0_notAfter(ref.get()))) << c.file << " " << zone;
    }
  }
}

struct VerifyCase {
  const char *file;
  const char *issuer;  // NULL: self-signed
  u32 withZa;
};

TEST(CertParse, SignaturesVerifyWithTheIssuerKey) {
  const VerifyCase cases[] = {
      {"ca_rsa.der", nullptr, 0},          {"cert_rsa_sha256.der", "ca_rsa.der", 0},
      {"cert_rsa_md5.der", "ca_rsa.der", 0}, {"cert_rsa_sha1.der", "ca_rsa.der", 0},
      {"cert_rsa_sha384.der", "ca_rsa.der", 0}, {"cert_rsa_sha512.der", "ca_rsa.der", 0},
      {"cert_p256.der", "ca_rsa.der", 0},   {"cert_v1_generalized.der", "ca_rsa.der", 0},
      {"cert_printable.der", nullptr, 0},   {"cert_bmp.der", nullptr, 0},
      {"cert_sm2.der", nullptr, 1},
  };
  for (const auto &c : cases) {
    // A self-signed certificate is its own issuer, so the same file supplies the key.
    Bytes issuerDer = Fixture(c.issuer != nullptr ? c.issuer : c.file);
    auto issuer = std::make_unique<BlkCertInfoTag>();
    // The level stays 0 here: the public key is filled in even at that level, and it is all this
    // record is needed for.
    ASSERT_EQ(QeCertParse(issuerDer.data(), static_cast<u32>(issuerDer.size()), nullptr, 0, issuer.get()), QE_OK);
    Bytes der = Fixture(c.file);
    auto rec = std::make_unique<BlkCertInfoTag>();
    rec->level = 2;
    EXPECT_EQ(QeCertParse(der.data(), static_cast<u32>(der.size()), &issuer->key, c.withZa, rec.get()), QE_OK)
        << c.file;
    // With an issuer key at hand the class becomes specific. Under the RSA CA it is 1; for a
    // self-signed curve certificate it equals the key type, so cert_printable.der, reported as 3
    // without a key, now gives 260.
    if (rec->key.type != 1) {
      EXPECT_EQ(rec->signatureClass, c.issuer != nullptr ? 1u : rec->key.type) << c.file;
    }
    // One changed byte inside tbsCertificate (in the subject) breaks the signature.
    Bytes tampered = der;
    // Pointer difference plus length minus one is the offset of the subject's last octet. Flipping
    // its low bit changes a character but no tag or length, so the certificate still parses and
    // only the signature check can fail.
    tampered[rec->subject - der.data() + rec->subjectLength - 1] ^= 1;
    EXPECT_EQ(QeCertParse(tampered.data(), static_cast<u32>(tampered.size()), &issuer->key, c.withZa, rec.get()),
              QE_ERR_VERIFY)
        << c.file;
  }
  // The SM2 certificate is signed over Za: without it the check fails.
  Bytes sm2 = Fixture("cert_sm2.der");
  auto rec = std::make_unique<BlkCertInfoTag>();
  ASSERT_EQ(QeCertParse(sm2.data(), static_cast<u32>(sm2.size()), nullptr, 0, rec.get()), QE_OK);
  // Copied out because the calls below write into the same record.
  BlkAsymKeyTag key = rec->key;
  EXPECT_EQ(QeCertParse(sm2.data(), static_cast<u32>(sm2.size()), &key, 0, rec.get()), QE_ERR_VERIFY);
  // An issuer key of another algorithm is refused by the dispatch.
  Bytes leaf = Fixture("cert_rsa_sha256.der");
  EXPECT_NE(QeCertParse(leaf.data(), static_cast<u32>(leaf.size()), &key, 0, rec.get()), QE_OK);
}

TEST(CertParse, PublicKeysMatchOpenSsl) {
  // Covers the three places a key can land: body.ecc, body.sm2 and body.rsa.
  for (const char *file : {"cert_p256.der", "cert_p521.der", "cert_sm2.der", "cert_rsa_md5.der"}) {
    Bytes der = Fixture(file);
    X509Ptr ref = OpenSslCert(der);
    EVP_PKEY *pub = X509_get0_pubkey(ref.get());
    auto rec = std::make_unique<BlkCertInfoTag>();
    ASSERT_EQ(QeCertParse(der.data(), static_cast<u32>(der.size()), nullptr, 0, rec.get()), QE_OK) << file;
    if (rec->key.type == 1) {
      EXPECT_EQ(Bytes(rec->key.body.rsa.n, rec->key.body.rsa.n + rec->key.length), KeyParam(pub, "n")) << file;
    } else {
      Bytes point = EncodedPoint(pub);
      // For curve keys the length is that of one coordinate, not of the whole point.
      u32 half = rec->key.length;
      const u8 *x = rec->key.type == 2 ? rec->key.body.sm2.x : rec->key.body.ecc.x;
      // An uncompressed point starts with the octet 04, followed by X and then Y, so X begins at
      // offset 1.
      EXPECT_EQ(Bytes(x, x + half), Bytes(point.begin() + 1, point.begin() + 1 + half)) << file;
    }
  }
}

TEST(CertParse, ExtensionsAndKeyUsage) {
  Bytes der = Fixture("cert_rsa_sha256.der");
  auto rec = std::make_unique<BlkCertInfoTag>();
  // Level 1 is enough to have the extensions located.
  rec->level = 1;
  ASSERT_EQ(QeCertParse(der.data(), static_cast<u32>(der.size()), nullptr, 0, rec.get()), QE_OK);
  ASSERT_NE(rec->extensions, nullptr);
  u32 usage = 0;
  ASSERT_EQ(QeCertParseKeyUsage(rec->extensions, rec->extensionsLength, &usage), QE_OK);
  EXPECT_EQ(usage, 0x61u);  // digitalSignature, keyCertSign, cRLSign
  EXPECT_EQ(rec->signatureLength, 0u);  // level 1 leaves the signature fields alone

  Bytes v1 = Fixture("cert_v1_generalized.der");
  rec = std::make_unique<BlkCertInfoTag>();
  rec->level = 1;
  ASSERT_EQ(QeCertParse(v1.data(), static_cast<u32>(v1.size()), nullptr, 0, rec.get()), QE_OK);
  // A version 1 certificate can't carry extensions, so callers must expect a null pointer even
  // after a successful parse.
  EXPECT_EQ(rec->extensions, nullptr);
}

struct UsageCase {
  const char *name;
  const char *der;
  u32 rc;
  u32 usage;
};

// ASN.1 counts bits from the top of each octet, while the result puts bit n at 1 << n. 0x86 is
// binary 10000110, so bits 0, 5 and 6 are set and give 0x01 + 0x20 + 0x40 = 0x61. In 80 80 they
// are bits 0 and 8, which gives 0x101.
TEST(CertKeyUsage, BitsAreReversedPerByte) {
  const UsageCase cases[] = {
      {"one byte, one unused bit", "A3 0F 30 0D 30 0B 06 03 55 1D 0F 04 04 03 02 01 86", QE_OK, 0x61},
      {"critical", "A3 12 30 10 30 0E 06 03 55 1D 0F 01 01 FF 04 04 03 02 01 86", QE_OK, 0x61},
      {"decipherOnly in the second byte", "A3 10 30 0E 30 0C 06 03 55 1D 0F 04 05 03 03 07 80 80", QE_OK, 0x101},
      {"three content bytes", "A3 11 30 0F 30 0D 06 03 55 1D 0F 04 06 03 04 00 80 80 80", QE_ERR_BUFFER_TOO_SMALL, 7},
      {"other extension only", "A3 0E 30 0C 30 0A 06 03 55 1D 13 04 03 30 01 00", QE_OK, 7},
      {"empty [3]", "A3 00", QE_OK, 7},
      {"extension of one element", "A3 09 30 07 30 05 06 03 55 1D 0F", QE_ERR_INVALID_DATA, 7},
      {"unused bits above 7", "A3 0F 30 0D 30 0B 06 03 55 1D 0F 04 04 03 02 08 86", QE_ERR_INVALID_DATA, 7},
  };
  for (const auto &c : cases) {
    Bytes der = Hex(c.der);
    // A marker rather than a default: rows expecting 7 show that the output is left untouched.
    // That includes the successful calls that find no key usage extension, so a caller must preset
    // the value to tell that case apart.
    u32 usage = 7;
    EXPECT_EQ(QeCertParseKeyUsage(der.data(), static_cast<u32>(der.size()), &usage), c.rc) << c.name;
    EXPECT_EQ(usage, c.usage) << c.name;
  }
}

struct TimeCase {
  const char *name;
  const char *der;
  u32 rc;
  const char *utc;
  const char *shanghai;
};

// A two-digit year from 50 up belongs to the 1900s and one below 50 to the 2000s: 49 reads as
// 2049, 50 as 1950. Shanghai is eight hours ahead, so 23:59:59 on 31 December moves into the next
// year.
TEST(CertTime, UtcAndGeneralizedTimes) {
  const TimeCase cases[] = {
      {"year 49", "17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A", QE_OK, "20491231235959", "20500101075959"},
      {"year 50", "17 0D 35 30 30 31 30 31 30 30 30 30 30 30 5A", QE_OK, "19500101000000", "19500101080000"},
      {"no seconds", "17 0B 34 39 31 32 33 31 32 33 35 39 5A", QE_OK, "20491231235900", "20500101075900"},
      {"generalized", "18 0F 32 30 35 30 30 32 32 38 31 32 30 30 30 30 5A", QE_OK, "20500228120000",
       "20500228200000"},
      {"generalized with fraction", "18 11 32 30 35 30 30 31 30 31 30 30 30 30 30 30 2E 35 5A", QE_ERR_INVALID_DATA,
       nullptr, nullptr},
      {"generalized with offset", "18 13 32 30 35 30 30 31 30 31 30 30 30 30 30 30 2B 30 38 30 30",
       QE_ERR_INVALID_DATA, nullptr, nullptr},
      // No local time exists for an impossible date: its UTC digits stand as they are, in every zone.
      {"month 13", "17 0D 34 39 31 33 33 31 32 33 35 39 35 39 5A", QE_OK, "20491331235959", "20491331235959"},
      {"30 February", "17 0D 34 39 30 32 33 30 32 33 35 39 35 39 5A", QE_OK, "20490230235959", "20490230235959"},
      {"no Z", "17 0D 34 39 31 32 33 31 32 33 35 39 35 39 30", QE_ERR_INVALID_DATA, nullptr, nullptr},
      {"letter", "17 0D 34 39 31 32 33 31 32 33 35 39 35 41 5A", QE_ERR_INVALID_DATA, nullptr, nullptr},
      {"twelve characters", "17 0C 34 39 31 32 33 31 32 33 35 39 35 5A", QE_ERR_INVALID_DATA, nullptr, nullptr},
      {"octet string", "04 01 30", QE_ERR_INVALID_DATA, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    Bytes der = Hex(c.der);
    BlkBerNodeTag *node = nullptr;
    // Every row has to be a well-formed element, even those with a bad time, so that the refusal
    // comes from X509ParseTime and not from the tree builder.
    ASSERT_EQ(QeBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &node), QE_OK) << c.name;
    for (auto [zone, expected] : {std::pair{"UTC", c.utc}, std::pair{"Asia/Shanghai", c.shanghai}}) {
      ScopedTz tz(zone);
      char text[15];
      u32 len = sizeof(text);
      EXPECT_EQ(X509ParseTime(node, text, &len), c.rc) << c.name;
      // Refused rows carry null expectations, so there is no text to compare.
      if (c.rc == QE_OK) {
        EXPECT_STREQ(text, expected) << c.name << " " << zone;
      }
    }
    // The node belongs to this test and serves both zones, so it is released only after the inner
    // loop.
    QeBerTreeFree(node);
  }
}

TEST(CertParse, MalformedCertificates) {
  Bytes cert = Fixture("cert_rsa_md5.der");
  auto rec = std::make_unique<BlkCertInfoTag>();
  // The outer header still announces the full length, so each cut leaves an element that runs past
  // the data, be it inside the header or one octet before the end.
  for (u32 cut : {1u, 10u, 200u, static_cast<u32>(cert.size()) - 1}) {
    EXPECT_NE(QeCertParse(cert.data(), cut, nullptr, 0, rec.get()), QE_OK) << cut;
  }
  Bytes longer = cert;
  // The certificate must fill the input exactly; a single octet after it is enough for a refusal.
  longer.push_back(0);
  EXPECT_EQ(QeCertParse(longer.data(), static_cast<u32>(longer.size()), nullptr, 0, rec.get()), QE_ERR_INVALID_DATA);
  // A [0] version that is the last element of tbsCertificate.
  Bytes versionOnly = Hex("30 1A 30 05 A0 03 02 01 02 30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00 03 02 00 AA");
  // The outer lengths add up (7 + 15 + 4 = 26, or 0x1A), so truncation isn't what gets this input
  // refused.
  EXPECT_EQ(QeCertParse(versionOnly.data(), static_cast<u32>(versionOnly.size()), nullptr, 0, rec.get()),
            QE_ERR_INVALID_DATA);
  // RSA-PSS signatures have no row in the algorithm table.
  Bytes pss = Hex("30 1A 30 05 A0 03 02 01 02 30 0D 06 09 2A 86 48 86 F7 0D 01 01 0A 05 00 03 02 00 AA");
  EXPECT_EQ(QeCertParse(pss.data(), static_cast<u32>(pss.size()), nullptr, 0, rec.get()), QE_ERR_INVALID_DATA);
  // A null pointer with a non-zero length counts as a caller's mistake, with its own code apart
  // from bad data.
  EXPECT_EQ(QeCertParse(nullptr, 10, nullptr, 0, rec.get()), QE_ERR_INVALID_PARAM);
}

TEST(CertParse, WideLengthFieldsKeepPointersRight) {
  // The outer header rewritten with a 17-octet length field, wider than the tree keeps.
  Bytes cert = Fixture("cert_rsa_md5.der");
  BlkBerElementTag outer{};
  ASSERT_EQ(QeBerParse(cert.data(), static_cast<u32>(cert.size()), &outer), QE_OK);
  // 0x91 is the long form announcing 17 length octets: the 13 zeros pushed next and the four
  // big-endian octets of the real length.
  Bytes wide = {0x30, 0x91};
  wide.insert(wide.end(), 13, 0);
  for (int shift = 24; shift >= 0; shift -= 8) wide.push_back(static_cast<u8>(outer.length >> shift));
  wide.insert(wide.end(), cert.begin() + outer.headerLength, cert.end());
  auto a = std::make_unique<BlkCertInfoTag>();
  auto b = std::make_unique<BlkCertInfoTag>();
  ASSERT_EQ(QeCertParse(cert.data(), static_cast<u32>(cert.size()), nullptr, 0, a.get()), QE_OK);
  ASSERT_EQ(QeCertParse(wide.data(), static_cast<u32>(wide.size()), nullptr, 0, b.get()), QE_OK);
  EXPECT_EQ(Bytes(a->subject, a->subject + a->subjectLength), Bytes(b->subject, b->subject + b->subjectLength));
  // The new header takes 2 + 17 = 19 octets against 4 in the fixture (tag, 82 and two length
  // octets), so everything inside moves by 15.
  EXPECT_EQ(b->subject - wide.data(), a->subject - cert.data() + 15);
}

TEST(CertGetParam, TimesAndSignatureClass) {
  Bytes cert = Fixture("cert_sm2.der");
  ScopedTz tz("UTC");
  char text[15];
  u32 len = sizeof(text);
  // No certificate length is passed, so its extent can only come from the DER header; the buffer
  // must hold a complete certificate.
  ASSERT_EQ(QeCertGetParam(cert.data(), CERT_PARAM_NOT_AFTER, reinterpret_cast<u8 *>(text), &len), QE_OK);
  X509Ptr ref = OpenSslCert(cert);
  EXPECT_EQ(std::string(text), LocalText(X509_get0_notAfter(ref.get())));
  u32 algClass = 0;
  // The length is reused for a different output, so it must state the new capacity before the
  // call.
  len = sizeof(algClass);
  ASSERT_EQ(QeCertGetParam(cert.data(), CERT_PARAM_SIGN_ALG, reinterpret_cast<u8 *>(&algClass), &len), QE_OK);
  EXPECT_EQ(algClass, 2u);
  EXPECT_EQ(QeCertGetParam(cert.data(), 3, nullptr, &len), QE_ERR_INVALID_PARAM);
  len = 0;
  // A null buffer with length 0 is a size query: it succeeds and reports 15, the digits plus the
  // NUL.
  EXPECT_EQ(QeCertGetParam(cert.data(), CERT_PARAM_NOT_BEFORE, nullptr, &len), QE_OK);
  EXPECT_EQ(len, 15u);
}

}  // namespace
