// Tokra::CAlgCert: one DER certificate parsed with OpenSSL, giving the DER of its serial number, issuer and
// subject (the attributes a certificate object derives from its value).
#pragma once

#include <openssl/x509.h>

#include <vector>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

class CAlgCert {
 public:
  enum FieldType { SERIAL_NUMBER = 1, ISSUER_NAME = 2, SUBJECT_NAME = 3 };

  // A parse failure leaves the object empty.
  CAlgCert(const u8* der, u32 length);
  ~CAlgCert();
  CAlgCert(const CAlgCert&) = delete;
  CAlgCert& operator=(const CAlgCert&) = delete;

  // The DER of the field; false when the certificate did not parse or the type is another value.
  bool GetField(int type, std::vector<u8>& out) const;
  static bool GetField(const u8* der, u32 length, int type, std::vector<u8>& out);

 private:
  X509* m_cert = nullptr;
};

}  // namespace Tokra
