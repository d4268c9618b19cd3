/*
 * Parses one DER certificate at construction, owns it until destruction, and re-encodes single
 * fields from it as DER on request.
 */
#include "karnelo/Alg/AlgCertField.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>

namespace Tokra {

CAlgCert::CAlgCert(const u8* der, u32 length) {
  if (der == nullptr || length == 0) return;
  const unsigned char* p = der;
  m_cert = d2i_X509(nullptr, &p, static_cast<long>(length));
}

CAlgCert::~CAlgCert() { X509_free(m_cert); }

// With a null target the i2d functions allocate the output themselves, so it is copied into out
// and then freed. On false, out keeps its old content.
bool CAlgCert::GetField(int type, std::vector<u8>& out) const {
  if (m_cert == nullptr) return false;
  unsigned char* der = nullptr;
  int length = -1;
  switch (type) {
    case SERIAL_NUMBER: length = i2d_ASN1_INTEGER(X509_get0_serialNumber(m_cert), &der); break;
    case ISSUER_NAME: length = i2d_X509_NAME(X509_get_issuer_name(m_cert), &der); break;
    case SUBJECT_NAME: length = i2d_X509_NAME(X509_get_subject_name(m_cert), &der); break;
    default: return false;
  }
  if (length <= 0) return false;
  out.assign(der, der + length);
  OPENSSL_free(der);
  return true;
}

// One-off form: the temporary certificate lives until the call returns, and out holds its own
// copy.
bool CAlgCert::GetField(const u8* der, u32 length, int type, std::vector<u8>& out) {
  return CAlgCert(der, length).GetField(type, out);
}

}  // namespace Tokra
