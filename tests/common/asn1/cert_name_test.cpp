#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string>

#include "common/asn1/qe_cert.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/fixtures.h"

using namespace asn1_test;

namespace {

Bytes Encode(const char *text, u32 *rc) {
  u32 len = 0;
  *rc = QeCertEncodeDn(text, nullptr, &len);
  if (*rc != QE_OK) return {};
  Bytes out(len);
  *rc = QeCertEncodeDn(text, out.data(), &len);
  return out;
}

std::string Text(const Bytes &der) {
  u32 size = 0;
  if (QeCertParseDn(der.data(), static_cast<u32>(der.size()), nullptr, &size) != QE_OK) return "<error>";
  std::string text(size, '\0');
  QeCertParseDn(der.data(), static_cast<u32>(der.size()), text.data(), &size);
  text.resize(size - 1);
  return text;
}

// OpenSSL's reading of a Name: one "sn=value" line per attribute, in order.
std::string OpenSslView(const Bytes &der) {
  const unsigned char *p = der.data();
  X509_NAME *name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  if (name == nullptr) return "<refused>";
  std::string view;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    view += OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    view += "=" + std::string(reinterpret_cast<char *>(utf8), n) + ";";
    OPENSSL_free(utf8);
  }
  X509_NAME_free(name);
  return view;
}

struct EncodeCase {
  const char *text;
  u32 rc;
  const char *openssl;  // how OpenSSL reads our DER
  const char *back;     // our text of it
};

TEST(CertName, TextToDerAndBack) {
  const EncodeCase cases[] = {
      {"CN=Alice,O=TALV,C=CN", QE_OK, "CN=Alice;O=TALV;C=CN;", "CN=Alice,O=TALV,C=CN"},
      {"CN=a, O=b", QE_OK, "CN=a;O=b;", "CN=a,O=b"},
      {"commonName=a,ST=Beijing,stateOrProvinceName=Hebei", QE_OK, "CN=a;ST=Beijing;ST=Hebei;",
       "CN=a,S=Beijing,S=Hebei"},
      {"e=x@y.example,dc=example", QE_OK, "emailAddress=x@y.example;DC=example;", "E=x@y.example,DC=example"},
      {"OID.2.5.4.3=via oid,OID.1.2.3.4=other", QE_OK, "CN=via oid;UNDEF=other;", "CN=via oid,OID.1.2.3.4=other"},
      // A value runs to the next comma as it stands: a backslash is one of its characters, not an escape.
      {"CN=Evil\\,O=TALV", QE_OK, "CN=Evil\\;O=TALV;", "CN=Evil\\,O=TALV"},
      {"CN=hex\\41\\42", QE_OK, "CN=hex\\41\\42;", "CN=hex\\41\\42"},
      {"", QE_OK, "", ""},
      {"cn=lower", QE_ERR_INVALID_DATA, nullptr, nullptr},
      {"XX=unknown", QE_ERR_INVALID_DATA, nullptr, nullptr},
      {"CN=a,garbage", QE_ERR_INVALID_DATA, nullptr, nullptr},
      // Values are UTF8Strings: text that is not UTF-8 (Latin-1, an overlong form, a surrogate, a cut
      // sequence) is refused, since no reader, this library's own included, could read the name back.
      {"CN=caf\xC3\xA9", QE_OK, "CN=caf\xC3\xA9;", "CN=caf\xC3\xA9"},
      // Three-byte CJK and a four-byte character outside the basic plane.
      {"CN=\xE4\xB8\xAD\xE6\x96\x87,O=\xE9\x93\xB6\xE8\xA1\x8C", QE_OK,
       "CN=\xE4\xB8\xAD\xE6\x96\x87;O=\xE9\x93\xB6\xE8\xA1\x8C;",
       "CN=\xE4\xB8\xAD\xE6\x96\x87,O=\xE9\x93\xB6\xE8\xA1\x8C"},
      {"CN=key \xF0\x9F\x94\x91", QE_OK, "CN=key \xF0\x9F\x94\x91;", "CN=key \xF0\x9F\x94\x91"},
      {"CN=\xF4\x90\x80\x80", QE_ERR_INVALID_DATA, nullptr, nullptr},  // beyond U+10FFFF
      {"CN=caf\xE9", QE_ERR_INVALID_DATA, nullptr, nullptr},
      {"CN=a\xC0\xAF", QE_ERR_INVALID_DATA, nullptr, nullptr},
      {"CN=\xED\xA0\x80", QE_ERR_INVALID_DATA, nullptr, nullptr},
      {"O=TALV,CN=cut\xE6\x9D", QE_ERR_INVALID_DATA, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    u32 rc = 0;
    Bytes der = Encode(c.text, &rc);
    EXPECT_EQ(rc, c.rc) << c.text;
    if (rc != QE_OK) continue;
    EXPECT_EQ(OpenSslView(der), c.openssl) << c.text;
    if (der.size() > 2) {
      EXPECT_EQ(Text(der), c.back) << c.text;
    } else {
      EXPECT_EQ(ToHex(der), "30 00");
    }
  }
}

TEST(CertName, ShortBufferReportsTheNeededSize) {
  u32 len = 0;
  ASSERT_EQ(QeCertEncodeDn("CN=Alice", nullptr, &len), QE_OK);
  EXPECT_EQ(len, 2u + 2u + 2u + 5u + 2u + 5u);
  u8 out[32];
  u32 small = 4;
  EXPECT_EQ(QeCertEncodeDn("CN=Alice", out, &small), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, len);
}

TEST(CertName, ValuesSurviveTextToDerAndBackAsTheyStand) {
  // Every value without a comma goes into DER byte for byte and comes back as the same text: nothing is
  // trimmed, quoted or escaped.
  for (const char *value : {"a\\b", "C:\\Users\\AB", "trailing\\", "\\", "\\00", "a+b", "a=b", "a\"b", "<a>",
                            "a;b", "#a", " a", "a ", "王五"}) {
    const std::string text = std::string("CN=") + value;
    u32 rc = 0;
    Bytes der = Encode(text.c_str(), &rc);
    ASSERT_EQ(rc, QE_OK) << value;
    EXPECT_EQ(OpenSslView(der), std::string("CN=") + value + ";") << value;
    EXPECT_EQ(Text(der), text) << value;
  }
}

TEST(CertName, NulInAValueDoesNotEndTheText) {
  // CN "a\0b", O "c": a NUL written as it stands would hide the rest of the name.
  Bytes der = Hex("30 1A 31 0C 30 0A 06 03 55 04 03 0C 03 61 00 62 31 0A 30 08 06 03 55 04 0A 0C 01 63");
  EXPECT_EQ(Text(der), "CN=a\\00b,O=c");
}

TEST(CertName, MalformedNamesAreRefused) {
  const char *bad[] = {
      "30 03 31 01 05",                       // RDN member that is not a SEQUENCE
      "30 02 31 00",                          // empty RDN
      "30 0B 31 09 30 07 06 03 55 04 03 04 00",  // value of a non-string type
      "30 0A 31 08 30 06 04 02 55 04 0C 00",     // attribute type that is not an OID
      "30 00",                                // no RDN
      "30 06 31 04 30 02 06 00",              // one-element attribute
  };
  for (const char *hex : bad) {
    Bytes der = Hex(hex);
    u32 size = 0;
    EXPECT_EQ(QeCertParseDn(der.data(), static_cast<u32>(der.size()), nullptr, &size), QE_ERR_INVALID_DATA) << hex;
  }
}

}  // namespace
