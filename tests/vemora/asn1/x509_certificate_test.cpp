/*
 * Checks the certificate reader against certificates generated with OpenSSL, and against copies
 * damaged on purpose. The first tests read texts, parts and serial numbers from well-formed input,
 * given whole, in pieces or from a file. The error tests rebuild a certificate with one element
 * changed and expect the code that belongs to that element. The last tests cover the error record
 * on its own and the building of a public key structure.
 */
#include "vemora/asn1/x509_certificate.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/vemora/test_certificates.h"
#include "tests/vemora/asn1/hex.h"
#include "vemora/facade/token_operations.h"
#include "vemora/facade/ukey_manager.h"

namespace vemora {
namespace {

using talv::sim::vemora::CertificateSpec;
using talv::sim::vemora::makeCertificate;
using testing::toHex;

ByteString bytesOf(const std::vector<uint8_t> &v) { return ByteString(v.data(), static_cast<u32>(v.size())); }

std::string repeated(const std::string &unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

struct Texts {
  std::string subject, issuer, notBefore, notAfter, serial;
};

// GetCertInfo's texts of a certificate, or nothing when it gives the parse error.
bool textsOf(const std::vector<uint8_t> &der, Texts &t) {
  // Fills the texts only for the caller to compare after success; the result becomes the
  // `readable` column of the case table.
  return VMUkeyManager::parseCert(bytesOf(der), t.subject, t.issuer, t.notBefore, t.notAfter, t.serial) == VM_OK;
}

// The issuer stays empty here, and the generated certificate then repeats the subject as issuer.
// The cases without an issuer of their own expect the same text twice.
CertificateSpec spec(std::vector<talv::sim::vemora::NameAttribute> subject) {
  CertificateSpec s;
  s.subject = std::move(subject);
  return s;
}

struct CertificateCase {
  const char *what;
  CertificateSpec spec;
  bool readable;
  Texts texts;
};

TEST(X509CertificateTest, GetCertInfoTextsOfOpenSslCertificates) {
  std::string longName;
  // Each character takes three bytes in UTF-8. A name this long needs a two-byte length field and
  // must come back uncut.
  for (int i = 0; i < 100; ++i) longName += "银";  // 300 bytes of UTF-8
  CertificateSpec rsa = spec({{"C", "CN", V_ASN1_PRINTABLESTRING}, {"CN", "张三", V_ASN1_UTF8STRING}});
  rsa.issuer = {{"O", "TALV", V_ASN1_UTF8STRING}, {"CN", "TALV 根证书", V_ASN1_UTF8STRING}};
  // The top bit of 9A is set, so the encoded INTEGER begins with 00. The text shows the content
  // bytes as encoded, hence 009a3f.
  rsa.serial = {0x9A, 0x3F};
  CertificateSpec printable = spec({{"CN", "Printable Holder", V_ASN1_PRINTABLESTRING}});
  // There is no CN in this issuer, so its O is expected as the text.
  printable.issuer = {{"C", "CN", V_ASN1_PRINTABLESTRING}, {"O", "Issuing Org", V_ASN1_PRINTABLESTRING}};
  printable.serial = std::vector<uint8_t>(20, 0xAB);
  // These two times lie on either side of the switch of formats: UTCTime ends with 2049, and
  // GeneralizedTime is used from 2050.
  printable.notBefore = "491231235959Z";
  printable.notAfter = "20500101000000Z";
  CertificateSpec bmp = spec({{"CN", "李四", V_ASN1_BMPSTRING}});
  bmp.notBefore = "500101000000Z";
  bmp.notAfter = "99991231235959Z";
  CertificateSpec longSubject = spec({{"CN", longName, V_ASN1_UTF8STRING}});
  CertificateSpec noNames = spec({{"C", "CN", V_ASN1_PRINTABLESTRING}});
  // E9 is é in Latin-1, but alone at the end of a text it is an incomplete UTF-8 sequence.
  CertificateSpec notUtf8 = spec({{"CN", "caf\xE9", V_ASN1_T61STRING}});
  CertificateSpec versionOne = spec({{"CN", "Old", V_ASN1_UTF8STRING}});
  // Version 1 is encoded as 0, the default value, which DER leaves out, so the field is missing
  // altogether. Extensions exist only from version 3 on, so they are switched off as well.
  versionOne.version = 0;
  versionOne.extension = false;
  CertificateSpec sm2 = spec({{"CN", "SM2 持有人", V_ASN1_UTF8STRING}});
  sm2.key = CertificateSpec::Key::Sm2;
  CertificateSpec ec = spec({{"CN", "EC", V_ASN1_UTF8STRING}});
  ec.key = CertificateSpec::Key::EcP256;
  // The flag on the second attribute puts O into the same RDN as CN instead of starting a new one.
  CertificateSpec multi = spec({{"CN", "A", V_ASN1_UTF8STRING}, {"O", "B", V_ASN1_UTF8STRING, true}});

  const CertificateCase cases[] = {
      {"RSA, UTF8 names, serial with a sign byte", rsa, true, {"张三", "TALV 根证书", "2024-01-01", "2034-01-01", "009a3f"}},
      {"PrintableString, issuer without CN, long serial, time limits", printable, true,
       {"Printable Holder", "Issuing Org", "2049-12-31", "2050-01-01", "00" + repeated("ab", 20)}},
      {"BMPString, earliest UTCTime, latest GeneralizedTime", bmp, true, {"李四", "李四", "1950-01-01", "9999-12-31", "01"}},
      {"a long name", longSubject, true, {longName, longName, "2024-01-01", "2034-01-01", "01"}},
      {"neither CN nor O", noNames, false, {}},
      {"a CN that is not UTF-8", notUtf8, false, {}},
      // Signature algorithm identifiers without parameters.
      {"SM2 with SM3", sm2, true, {"SM2 持有人", "SM2 持有人", "2024-01-01", "2034-01-01", "01"}},
      {"ECDSA with SHA-256", ec, true, {"EC", "EC", "2024-01-01", "2034-01-01", "01"}},
      // Refused as the reader stands: no version field, multi-valued RDNs.
      {"version 1", versionOne, false, {}},
      {"a multi-valued RDN", multi, false, {}},
  };
  for (const CertificateCase &c : cases) {
    Texts t;
    ASSERT_EQ(c.readable, textsOf(makeCertificate(c.spec), t)) << c.what;
    if (!c.readable) continue;
    EXPECT_EQ(c.texts.subject, t.subject) << c.what;
    EXPECT_EQ(c.texts.issuer, t.issuer) << c.what;
    EXPECT_EQ(c.texts.notBefore, t.notBefore) << c.what;
    EXPECT_EQ(c.texts.notAfter, t.notAfter) << c.what;
    EXPECT_EQ(c.texts.serial, t.serial) << c.what;
  }
}

TEST(X509CertificateTest, PartsOfACertificate) {
  CertificateSpec s = spec({{"CN", "Parts", V_ASN1_UTF8STRING}});
  std::vector<uint8_t> der = makeCertificate(s);
  X509Certificate cert;
  ByteString bytes = bytesOf(der);
  // The length comes from the outer SEQUENCE, so these four bytes must count neither as an error
  // nor towards length().
  bytes.append(reinterpret_cast<const u8 *>("tail"), 4);
  ASSERT_EQ(1, cert.parse(bytes)) << "bytes behind the certificate are ignored";
  EXPECT_EQ(der.size(), cert.length());
  // The version is given as people count it: version 3 is encoded as the number 2.
  EXPECT_EQ(3u, cert.getVersion());
  EXPECT_EQ("2a864886f70d01010b", toHex(cert.getSignatureAlgorithm()));
  EXPECT_EQ(cert.getSignatureAlgorithm(), cert.getTbsSignatureAlgorithm());
  // A 2048-bit signature has 256 bytes, and the unused-bits byte of the BIT STRING stays in front:
  // 1 + 256 = 257.
  EXPECT_EQ(257u, cert.getSignature().length()) << "unused-bits byte and a 2048-bit signature";
  EXPECT_EQ("2a864886f70d010101", toHex(cert.getPublicKeyInfo().getAlgorithm().getAlgorithmOID()));
}

TEST(X509CertificateTest, PiecesAndFiles) {
  std::vector<uint8_t> first = makeCertificate(spec({{"CN", "First", V_ASN1_UTF8STRING}}));
  std::vector<uint8_t> second = makeCertificate(spec({{"CN", "Second", V_ASN1_UTF8STRING}}));
  X509Certificate cert;
  EXPECT_EQ(0, cert.parse(nullptr, 5));
  EXPECT_EQ(0, cert.parse(first.data(), 0));
  u32 half = static_cast<u32>(first.size() / 2);
  // An incomplete certificate gives 0, but its bytes are kept, so the next call can supply the
  // rest. A 0 here means either failure or not yet complete.
  EXPECT_EQ(0, cert.parse(first.data(), half));
  ASSERT_EQ(1, cert.parse(first.data() + half, static_cast<u32>(first.size()) - half));
  EXPECT_EQ("First", std::string(reinterpret_cast<const char *>(cert.getSubject().getCommonName().data()), 5));
  // After a success the next bytes start over; joined to the first certificate they would be
  // ignored as a tail.
  ASSERT_EQ(1, cert.parse(second.data(), static_cast<u32>(second.size()))) << "a new certificate, not a tail";
  EXPECT_EQ(ByteString("Second"), cert.getSubject().getCommonName());

  char path[] = "/tmp/vemora-cert-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  X509Certificate fromFile;
  EXPECT_EQ(0, fromFile.loadFromFile("/nonexistent/cert.der"));
  // The object holds a valid certificate before the empty file is tried, so the 0 below cannot
  // come from its being unused.
  ASSERT_EQ(1, fromFile.parse(bytesOf(first)));
  EXPECT_EQ(0, fromFile.loadFromFile(path)) << "an empty file is no certificate";
  FILE *f = std::fopen(path, "wb");
  std::fwrite(second.data(), 1, second.size(), f);
  std::fclose(f);
  ASSERT_EQ(1, fromFile.loadFromFile(path));
  EXPECT_EQ(ByteString("Second"), fromFile.getSubject().getCommonName());
  unlink(path);
}

TEST(X509CertificateTest, MalformedCertificatesFail) {
  std::vector<uint8_t> der = makeCertificate(spec({{"CN", "Cut", V_ASN1_UTF8STRING}}));
  X509Certificate cert;
  // The cuts fall right after the first tag byte, at the end of the outer header, in the middle,
  // and one byte short of the end.
  for (size_t n : {size_t{1}, size_t{4}, der.size() / 2, der.size() - 1})
    EXPECT_EQ(0, cert.parse(bytesOf(std::vector<uint8_t>(der.begin(), der.begin() + static_cast<long>(n))))) << n;
  // The outer SEQUENCE with a fourth element.
  Asn1Object outer;
  ASSERT_EQ(1, outer.decode(bytesOf(der)));
  Asn1Object four(16);
  // The outer length is computed anew, so the encoding is sound and only the number of elements is
  // wrong.
  four.setValue(outer.getValue() + testing::hex("0500"));
  EXPECT_EQ(0, cert.parse(four.getEncoding()));
}

// The first `keep` elements of a SEQUENCE's content with element i replaced by the given encoding, as a
// SEQUENCE again.
ByteString withElement(const ByteString &sequence, u32 i, const ByteString &replacement, u32 keep = ~0u) {
  Asn1Object outer;
  Asn1ItemList items;
  // Input that cannot be split gives an empty string. The caller would then see the no-bytes code
  // instead of the one it expects.
  if (!outer.decode(sequence) || !items.decode(outer)) return ByteString();
  ByteString content;
  // An empty replacement appends nothing and so removes the element. The default `keep` is the
  // largest u32, which keeps them all.
  for (u32 n = 0; n < items.count() && n < keep; ++n) content.append(n == i ? replacement : items[n].getEncoding());
  // Rebuilding recomputes the length, so each altered certificate is still well-formed DER and
  // fails at the check aimed for. The signature is not made again.
  Asn1Object rebuilt(16);
  rebuilt.setValue(content);
  return rebuilt.getEncoding();
}

// A certificate whose TBS part has element i replaced, and only its first `keep` elements.
ByteString withTbsElement(const ByteString &der, u32 i, const ByteString &replacement, u32 keep = ~0u) {
  Asn1Object outer;
  Asn1ItemList parts;
  if (!outer.decode(der) || !parts.decode(outer)) return ByteString();
  // The TBS part is element 0 of the certificate. It is rebuilt first and then put back, so the
  // lengths of both levels agree.
  return withElement(der, 0, withElement(parts[0].getEncoding(), i, replacement, keep));
}

// A failed parse leaves its code and text in the certificate's error record; the next success clears it.
TEST(X509CertificateTest, ParseFailuresLeaveTheirCodeAndText) {
  ByteString der = bytesOf(makeCertificate(spec({{"CN", "Errors", V_ASN1_UTF8STRING}})));
  const ByteString null = testing::hex("0500");
  // The TBS elements count from 0: version, serial, algorithm, issuer, validity, subject and
  // public key. In the last case the copy stops after six, before element 6 is reached, so its
  // empty replacement is never used; the key and whatever follows it are simply gone.
  const struct {
    const char *what;
    ByteString bytes;
    long code;
  } cases[] = {
      {"no bytes", ByteString(), X509_ERR_NO_BYTES},
      {"cut", der.left(der.length() / 2), X509_ERR_NOT_DER},
      {"two elements", withElement(der, 2, ByteString()), X509_ERR_PARTS},
      {"an outer algorithm that is no SEQUENCE", withElement(der, 1, null), X509_ERR_SIGNATURE_ALGORITHM},
      {"a signature of the unused-bits byte only", withElement(der, 2, testing::hex("030100")),
       X509_ERR_SIGNATURE_VALUE},
      {"a version field that is an INTEGER", withTbsElement(der, 0, testing::hex("020102")), X509_ERR_TBS_VERSION},
      {"a serial that is NULL", withTbsElement(der, 1, null), X509_ERR_TBS_SERIAL},
      {"a TBS algorithm that is NULL", withTbsElement(der, 2, null), X509_ERR_TBS_SIGNATURE},
      {"an issuer that is NULL", withTbsElement(der, 3, null), X509_ERR_TBS_ISSUER},
      {"a validity that is NULL", withTbsElement(der, 4, null), X509_ERR_TBS_VALIDITY},
      {"a subject that is NULL", withTbsElement(der, 5, null), X509_ERR_TBS_SUBJECT},
      {"a public key that is NULL", withTbsElement(der, 6, null), X509_ERR_TBS_PUBLIC_KEY},
      {"a TBS part of six elements", withTbsElement(der, 6, ByteString(), 6), X509_ERR_TBS_ELEMENTS},
  };
  for (const auto &c : cases) {
    X509Certificate cert;
    EXPECT_EQ(0, cert.parse(c.bytes)) << c.what;
    EXPECT_EQ(c.code, cert.getError().getErrorCode()) << c.what;
    ByteString text;
    ASSERT_TRUE(ErrorInfo::lookupErrorText(static_cast<u32>(c.code), text)) << c.what;
    // The text kept by the certificate must be the one the lookup gives for the code.
    EXPECT_STREQ(reinterpret_cast<const char *>(text.data()), reinterpret_cast<const char *>(cert.getErrorText()))
        << c.what;
    EXPECT_FALSE(text.isEmpty()) << c.what;
    // After a failure there is no serial to point at, so callers have to check for null.
    EXPECT_EQ(nullptr, cert.getSerialNumberBytes()) << c.what;
    // The same object must recover. For the cut case this also demands that the half from before
    // is not joined to the whole certificate given now.
    ASSERT_EQ(1, cert.parse(der)) << c.what;
    EXPECT_EQ(0, cert.getError().getErrorCode()) << c.what;
    EXPECT_STREQ("", reinterpret_cast<const char *>(cert.getErrorText())) << c.what;
  }
  X509Certificate pieces;
  EXPECT_EQ(0, pieces.parse(nullptr, 5));
  EXPECT_EQ(X509_ERR_NO_BYTES, pieces.getError().getErrorCode());
  // A file that cannot be opened is reported like empty input, with the same code as a null
  // pointer.
  EXPECT_EQ(0, pieces.loadFromFile("/nonexistent/cert.der"));
  EXPECT_EQ(X509_ERR_NO_BYTES, pieces.getError().getErrorCode());
}

TEST(X509CertificateTest, SerialNumberBytesWithoutACopy) {
  CertificateSpec s = spec({{"CN", "Serial", V_ASN1_UTF8STRING}});
  X509Certificate cert;
  ASSERT_EQ(1, cert.parse(bytesOf(makeCertificate(s))));
  ByteString serial = cert.getSerialNumber();
  ASSERT_NE(nullptr, cert.getSerialNumberBytes());
  // Only a pointer is returned, so the length has to come from getSerialNumber().
  EXPECT_EQ(serial, ByteString(cert.getSerialNumberBytes(), serial.length()));
}

TEST(ErrorInfoTest, BothFormsAndTheAssignment) {
  ErrorInfo info;
  EXPECT_EQ(0, info.getErrorCode());
  EXPECT_STREQ("", reinterpret_cast<const char *>(info.getErrorText()));
  // File and line are joined with a colon into the detail text.
  info.setError(X509_ERR_TBS_SERIAL, "x509_certificate.cpp", 42);
  EXPECT_EQ(X509_ERR_TBS_SERIAL, info.getErrorCode());
  EXPECT_STREQ("x509_certificate.cpp:42", info.getErrorDetail());
  EXPECT_EQ(ByteString("X509_ERR_TBS_SERIAL"), info.getErrorName());
  info = X509_ERR_PARTS;  // the one-argument form, which clears the detail
  EXPECT_EQ(X509_ERR_PARTS, info.getErrorCode());
  EXPECT_STREQ("", info.getErrorDetail());
  EXPECT_STREQ("the certificate does not hold exactly three elements",
               reinterpret_cast<const char *>(info.getErrorText()));
  // Assigning through the base class must work the same way. An unknown code is still stored and
  // merely has an empty text.
  ErrorHolder &holder = info;
  holder = 0x7777;  // a code without a text
  EXPECT_EQ(0x7777, holder.getErrorCode());
  EXPECT_STREQ("", reinterpret_cast<const char *>(holder.getErrorText()));
  // A failed lookup must leave the output as it was, which the preset value makes visible.
  ByteString out("kept");
  EXPECT_FALSE(ErrorInfo::lookupErrorText(0x7777, out));
  EXPECT_EQ(ByteString("kept"), out);
  std::string longName(400, 'f');
  // The name alone is longer than the detail area. One byte is left for the terminator, so the
  // line number is cut off as well.
  info.setError(1, longName.c_str(), 7);
  EXPECT_EQ(ErrorHolder::kDetailSize - 1, std::strlen(info.getErrorDetail())) << "cut to the detail area";
}

TEST(SubjectPublicKeyInfoTest, RsaKeyIsBuilt) {
  SubjectPublicKeyInfo info;
  AlgorithmIdentifier rsa;
  rsa.setKnownAlgorithm(kRsaEncryption);
  info.setAlgorithm(rsa);
  // An algorithm alone does not make a structure; without a key the result is empty rather than
  // partial.
  EXPECT_TRUE(info.make().isEmpty()) << "no key yet";
  info.setRsaPublicKey(testing::hex("C1"));
  // From the inside out: the modulus C1 gets a 00 because its top bit is set, and the exponent is
  // 65537 although the test sets none. These take 4 + 5 = 9 bytes (3009). The BIT STRING holds the
  // unused-bits byte and those 11, so 0c. With the 15 bytes of the algorithm the total is 15 + 14
  // = 29, or 1d.
  EXPECT_EQ("301d" "300d06092a864886f70d0101010500" "030c00" "3009" "020200c1" "0203010001", toHex(info.make()));
}

}  // namespace
}  // namespace vemora
