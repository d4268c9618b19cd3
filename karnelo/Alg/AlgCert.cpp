/*
 * Turns a DER certificate into display text with OpenSSL. The exported functions at the end parse
 * the bytes afresh on each call and share no state. One path joins a whole subject or issuer name,
 * with prefixes, into a buffer sized by the caller; the other gathers five texts in a CertTexts
 * and copies them into fixed buffers of CERT_TEXT_ROOM bytes. Both read subject values through the
 * same string-type filter, so a value of another type drops out instead of failing the call.
 */
#include "karnelo/Alg/AlgCert.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "karnelo/Bin/krn_result.h"
#include "karnelo/KeyToolPlist.h"
#include "karnelo/TimeConvert.h"
#include "platform/text/utf8.h"

namespace Tokra {

namespace {

constexpr int kValueRoom = 1024;  // values longer than this are skipped

// Lets X509Ptr release the certificate on every early return. Names, serial and times fetched from
// it are borrowed pointers, so the X509Ptr must outlive their use.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null for no input, for a length above the signed 32-bit range, or for DER that does not parse.
X509Ptr LoadCertificate(const u8* der, u32 length) {
  if (der == nullptr || length == 0 || length > 0x7FFFFFFF) return nullptr;
  // d2i_X509 advances the pointer it is given, so it works on a copy.
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
  return cert;
}

// EncodeUtf8 hands over the encoded bytes one at a time, and each is appended to out.
void AppendUtf8(std::string& out, u32 code) {
  talv::text::EncodeUtf8(code, [&](uint8_t byte) { out += static_cast<char>(byte); });
}

// UTF-16 big-endian to UTF-8; nothing for an odd length or a broken surrogate pair.
std::optional<std::string> Utf16BeToUtf8(const unsigned char* data, int length) {
  // Two bytes make one unit, so after this check data[i + 1] is always inside the input.
  if (length % 2 != 0) return std::nullopt;
  std::string out;
  for (int i = 0; i < length; i += 2) {
    u32 unit = (static_cast<u32>(data[i]) << 8) | data[i + 1];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs two more bytes; without them the pair is broken.
      if (i + 3 >= length) return std::nullopt;
      const u32 low = (static_cast<u32>(data[i + 2]) << 8) | data[i + 3];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low surrogate; the loop's own step skips the high one.
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A low surrogate with no high one before it.
      return std::nullopt;
    }
    AppendUtf8(out, unit);
  }
  return out;
}

// The value of a name entry as text: UTF8String and PrintableString as they are, BMPString converted;
// nothing for other string types and for values longer than the work room.
std::optional<std::string> EntryText(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  const int length = ASN1_STRING_length(value);
  const unsigned char* data = ASN1_STRING_get0_data(value);
  if (length < 0 || length > kValueRoom) return std::nullopt;
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
      return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    case V_ASN1_BMPSTRING:
      return Utf16BeToUtf8(data, length);
    default:
      return std::nullopt;
  }
}

// An attribute type outside this list gets an empty prefix, so its value appears bare in the
// joined name.
const char* PrefixOf(const X509_NAME_ENTRY* entry) {
  switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))) {
    case NID_commonName: return "CN=";
    case NID_countryName: return "C=";
    case NID_localityName: return "L=";
    case NID_stateOrProvinceName: return "ST=";
    case NID_organizationName: return "O=";
    case NID_organizationalUnitName: return "OU=";
    default: return "";
  }
}

// The result depends on the time zone of the process; a time that localtime_r cannot convert gives
// an empty text, not a failure.
std::string LocalTimeText(time_t seconds) {
  std::tm local{};
  char text[64] = {};
  if (localtime_r(&seconds, &local) == nullptr) return "";
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The error code is what tells a failure apart, since any returned time value could be a real
// time.
std::optional<std::string> TimeText(const ASN1_TIME* time) {
  int error = 0;
  const time_t seconds = ASN1_TIME_get(time, &error);
  if (error != ASN1_TIME_GET_OK) return std::nullopt;
  return LocalTimeText(seconds);
}

// On input *length is the room including the NUL, on success the text length without it.
// "CN=A,O=B" has 8 characters, so it needs *length of at least 9 and sets it to 8.
u32 NameText(const u8* der, u32 derLength, char* text, u32* length, bool issuer) {
  if (length == nullptr) return TOKRA_ERR_INVALID_PARAM;
  X509Ptr cert = LoadCertificate(der, derLength);
  const X509_NAME* name = cert ? (issuer ? X509_get_issuer_name(cert.get()) : X509_get_subject_name(cert.get()))
                               : nullptr;
  std::string joined;
  for (int i = 0; name != nullptr && i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // An entry whose value cannot be shown is left out whole, so no bare prefix is glued to the next one.
    if (std::optional<std::string> value = EntryText(entry)) joined += PrefixOf(entry) + *value + ",";
  }
  // Tested before the text pointer and the room, so a certificate that does not load and a name
  // without usable entries both answer 0 even with a null text.
  if (joined.empty()) {
    *length = 0xFFFFFFFF;
    return 0;
  }
  joined.pop_back();  // the last separator
  // Here *length keeps the caller's value; the room needed is not reported.
  if (text == nullptr || joined.size() + 1 > *length) return TOKRA_ERR_INVALID_PARAM;
  std::memcpy(text, joined.c_str(), joined.size() + 1);
  *length = static_cast<u32>(joined.size());
  return 0;
}

}  // namespace

// Builds all five texts or none: a validity time that cannot be read discards those already made,
// while a missing issuer commonName just leaves its text empty.
std::optional<CertTexts> ParseCertTexts(const u8* der, u32 length) {
  X509Ptr cert = LoadCertificate(der, length);
  if (!cert) return std::nullopt;
  CertTexts texts;

  const X509_NAME* issuer = X509_get_issuer_name(cert.get());
  // Starting after index -1 searches from the first entry, so with several commonNames the first
  // one is shown.
  if (int at = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1); at >= 0) {
    unsigned char* utf8 = nullptr;
    // Unlike EntryText this converts other string types too. The buffer is allocated by OpenSSL
    // and is ours to free; on failure it stays null, which OPENSSL_free accepts.
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, at)));
    if (n >= 0 && n <= kValueRoom) texts.issuer.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    if (std::optional<std::string> value = EntryText(X509_NAME_get_entry(subject, i))) {
      // Values are joined without prefixes, so the comma depends on text already present: "US" and
      // "Acme" give "US,Acme".
      if (!texts.subject.empty()) texts.subject += ",";
      texts.subject += *value;
    }
  }

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  const unsigned char* bytes = ASN1_STRING_get0_data(serial);
  const int count = ASN1_STRING_length(serial);
  static const char kHex[] = "0123456789abcdef";
  // OpenSSL keeps the number without the leading zero byte that DER adds when the top bit is set.
  // Putting it back makes content 00 8F read "008f", while 7F stays "7f".
  if (count > 0 && (bytes[0] & 0x80)) texts.serial = "00";
  for (int i = 0; i < count; ++i) {
    texts.serial += kHex[bytes[i] >> 4];
    texts.serial += kHex[bytes[i] & 0x0F];
  }

  std::optional<std::string> notBefore = TimeText(X509_get0_notBefore(cert.get()));
  std::optional<std::string> notAfter = TimeText(X509_get0_notAfter(cert.get()));
  if (!notBefore || !notAfter) return std::nullopt;
  texts.notBefore = *notBefore;
  texts.notAfter = *notAfter;
  return texts;
}

}  // namespace Tokra

KRN_API Tokra::u32 Ossl_ParseCertDN(const Tokra::u8* der, Tokra::u32 derLength, char* text, Tokra::u32* length) {
  return Tokra::NameText(der, derLength, text, length, false);
}

KRN_API Tokra::u32 Ossl_ParseCertIssure(const Tokra::u8* der, Tokra::u32 derLength, char* text,
                                        Tokra::u32* length) {
  return Tokra::NameText(der, derLength, text, length, true);
}

KRN_API Tokra::u32 Ossl_ParseCertInfo(const Tokra::u8* der, Tokra::u32 derLength, char* issuer, char* subject,
                                      char* serial, char* notBefore, char* notAfter) {
  std::optional<Tokra::CertTexts> texts = Tokra::ParseCertTexts(der, derLength);
  if (!texts) return 0;
  // The pairs point at the strings inside texts, so nothing is copied before CopyTextCut writes
  // each one within its buffer's room.
  for (auto [out, value] : {std::pair{issuer, &texts->issuer}, std::pair{subject, &texts->subject},
                            std::pair{serial, &texts->serial}, std::pair{notBefore, &texts->notBefore},
                            std::pair{notAfter, &texts->notAfter}})
    Tokra::CopyTextCut(out, Tokra::CERT_TEXT_ROOM, *value);
  return 0;
}
