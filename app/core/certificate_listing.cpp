#include "app/core/certificate_listing.h"

#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/core/diagnostics.h"

namespace orvessa {
namespace {

// A certificate larger than this is not read.
constexpr CK_ULONG kLargestCertificate = 1u << 20;
// Handles asked for in one C_FindObjects call.
constexpr CK_ULONG kSearchBatch = 32;
// A token's search ends after this many certificates, and a module with more slots than this is passed over: a
// module that keeps answering cannot hold the listing or fill memory.
constexpr size_t kMostCertificatesPerToken = 10000;
constexpr CK_ULONG kMostSlots = 1024;
// A common name is at most 64 characters, each at most four bytes of UTF-8.
constexpr size_t kLongestCommonName = 256;

// The DER bytes of the object's CKA_VALUE.
CK_RV readValue(CK_FUNCTION_LIST* module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                std::vector<unsigned char>& value) {
  CK_ATTRIBUTE attribute{CKA_VALUE, nullptr, 0};
  CK_RV rv = module->C_GetAttributeValue(session, object, &attribute, 1);
  if (rv != CKR_OK) return rv;
  if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen > kLargestCertificate) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  value.resize(attribute.ulValueLen);
  attribute.pValue = value.data();
  rv = module->C_GetAttributeValue(session, object, &attribute, 1);
  if (rv != CKR_OK) return rv;
  // The read answers at most the room it was given.
  if (attribute.ulValueLen > value.size()) return CKR_GENERAL_ERROR;
  value.resize(attribute.ulValueLen);
  return CKR_OK;
}

// The first common name of the subject as UTF-8; empty when there is none.
std::string commonNameOf(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return "";
  unsigned char* text = nullptr;
  int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (length < 0) return "";
  std::string name(reinterpret_cast<char*>(text), static_cast<size_t>(length));
  OPENSSL_free(text);
  return name;
}

void logCertificate(CK_FUNCTION_LIST* module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  std::vector<unsigned char> der;
  if (CK_RV rv = readValue(module, session, object, der); rv != CKR_OK) {
    logMessageForStatus(static_cast<uint32_t>(rv), "C_GetAttributeValue()");
    return;
  }
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, void (*)(X509*)> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                     X509_free);
  if (!certificate) {
    logMessageForStatus(CKR_ATTRIBUTE_VALUE_INVALID, "d2i_X509()");
    return;
  }
  // The name comes from the certificate: escaped, it cannot write a line of its own into the log.
  logLine("common name = " + shownInLog(commonNameOf(certificate.get()), kLongestCommonName));
}

// Searches one token for X.509 certificate objects, in batches, until none is left.
void listToken(CK_FUNCTION_LIST* module, CK_SLOT_ID slot) {
  CK_SESSION_HANDLE session = 0;
  if (CK_RV rv = module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session); rv != CKR_OK) {
    logMessageForStatus(static_cast<uint32_t>(rv), "C_OpenSession()");
    return;
  }
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_ATTRIBUTE match[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                          {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}};
  if (CK_RV rv = module->C_FindObjectsInit(session, match, 2); rv != CKR_OK) {
    logMessageForStatus(static_cast<uint32_t>(rv), "C_FindObjectsInit()");
    module->C_CloseSession(session);
    return;
  }
  // All handles first: a module need not allow other calls on the session while a search is open.
  std::vector<CK_OBJECT_HANDLE> found;
  while (found.size() < kMostCertificatesPerToken) {
    CK_OBJECT_HANDLE batch[kSearchBatch];
    CK_ULONG count = 0;
    CK_RV rv = module->C_FindObjects(session, batch, kSearchBatch, &count);
    if (rv == CKR_OK && count > kSearchBatch) rv = CKR_GENERAL_ERROR;  // more than there was room for
    if (rv != CKR_OK) {
      logMessageForStatus(static_cast<uint32_t>(rv), "C_FindObjects()");
      break;
    }
    if (count == 0) break;
    found.insert(found.end(), batch, batch + std::min<size_t>(count, kMostCertificatesPerToken - found.size()));
  }
  if (found.size() == kMostCertificatesPerToken) {
    logLine("certificate listing: the search stopped after " + std::to_string(kMostCertificatesPerToken) +
            " certificates of one token");
  }
  module->C_FindObjectsFinal(session);
  for (CK_OBJECT_HANDLE object : found) logCertificate(module, session, object);
  module->C_CloseSession(session);
}

}  // namespace

void logMessageForStatus(uint32_t status, const std::string& functionName) {
  logLine("error after " + functionName + ": " + p11_kit_strerror(status));
}

void listCertificates() {
  CK_FUNCTION_LIST** modules = p11_kit_modules_load_and_initialize(0);
  if (!modules) {
    logMessageForStatus(CKR_GENERAL_ERROR, "p11_kit_modules_load_and_initialize()");
    return;
  }
  listCertificatesIn(modules);
  p11_kit_modules_finalize_and_release(modules);
}

void listCertificatesIn(CK_FUNCTION_LIST* const* modules) {
  for (CK_FUNCTION_LIST* const* module = modules; *module; ++module) {
    CK_ULONG count = 0;
    CK_RV rv = (*module)->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv == CKR_OK && count > kMostSlots) rv = CKR_GENERAL_ERROR;
    std::vector<CK_SLOT_ID> slots(rv == CKR_OK ? count : 0);
    if (rv == CKR_OK && count > 0) rv = (*module)->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv == CKR_OK && count > slots.size()) rv = CKR_GENERAL_ERROR;  // more than there was room for
    if (rv != CKR_OK) {
      logMessageForStatus(static_cast<uint32_t>(rv), "C_GetSlotList()");
      continue;
    }
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) listToken(*module, slot);
  }
}

}  // namespace orvessa
