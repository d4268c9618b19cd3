// Certificate texts: names as text, and the five texts the key-library export GetCertInfo shows.
#pragma once

#include <optional>
#include <string>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

inline constexpr size_t CERT_TEXT_ROOM = 256;  // each text of GetCertInfo: 255 bytes and NUL

struct CertTexts {
  std::string issuer;     // the issuer's commonName
  std::string subject;    // the subject's values joined by ","
  std::string serial;     // lower-case hexadecimal, "00" first when the top bit is set
  std::string notBefore;  // local time, "%Y-%m-%d %H:%M:%S"
  std::string notAfter;
};

// Nothing when the DER is not a certificate or a validity time cannot be read.
std::optional<CertTexts> ParseCertTexts(const u8* der, u32 length);

}  // namespace Tokra

// Subject (issuer) name as "CN=..,O=..": 0 with the text and *length (its length without NUL); 0xE0110001
// when the text does not fit *length bytes (capacity with NUL, in); a name without usable entries or a DER
// that is not a certificate: *length = 0xFFFFFFFF, result 0, output untouched.
KRN_API Tokra::u32 Ossl_ParseCertDN(const Tokra::u8* der, Tokra::u32 derLength, char* text, Tokra::u32* length);
KRN_API Tokra::u32 Ossl_ParseCertIssure(const Tokra::u8* der, Tokra::u32 derLength, char* text,
                                        Tokra::u32* length);
// The five texts into buffers of 256 bytes each; answers 0 (outputs untouched when the DER does not load).
KRN_API Tokra::u32 Ossl_ParseCertInfo(const Tokra::u8* der, Tokra::u32 derLength, char* issuer, char* subject,
                                      char* serial, char* notBefore, char* notAfter);
