/*
 * Records why reading a certificate failed, as a code with an optional place in the source and, in
 * ErrorInfo, a name and a text. The setters store the code first and then look it up in one fixed
 * table. lookupErrorText searches the same table without needing a record.
 */
#include "vemora/asn1/error_info.h"

#include <cstdio>
#include <cstring>

namespace vemora {
namespace {

struct ErrorEntry {
  long code;
  const char *name;
  const char *text;
};

// A new code needs a row here as well as its enum value, or its name and text stay empty. Code 0
// has no row, so setting it clears both.
const ErrorEntry kErrors[] = {
    {X509_ERR_NO_BYTES, "X509_ERR_NO_BYTES", "no certificate bytes were given, or the file could not be read whole"},
    {X509_ERR_NOT_DER, "X509_ERR_NOT_DER", "the bytes do not start with one whole DER element"},
    {X509_ERR_PARTS, "X509_ERR_PARTS", "the certificate does not hold exactly three elements"},
    {X509_ERR_SIGNATURE_ALGORITHM, "X509_ERR_SIGNATURE_ALGORITHM", "the signature algorithm cannot be read"},
    {X509_ERR_SIGNATURE_VALUE, "X509_ERR_SIGNATURE_VALUE", "the signature value is not a BIT STRING with content"},
    {X509_ERR_TBS_ELEMENTS, "X509_ERR_TBS_ELEMENTS", "the TBS part does not hold at least seven elements"},
    {X509_ERR_TBS_VERSION, "X509_ERR_TBS_VERSION", "the version field is missing or malformed"},
    {X509_ERR_TBS_SERIAL, "X509_ERR_TBS_SERIAL", "the serial number is not an INTEGER"},
    {X509_ERR_TBS_SIGNATURE, "X509_ERR_TBS_SIGNATURE", "the TBS part's signature algorithm cannot be read"},
    {X509_ERR_TBS_ISSUER, "X509_ERR_TBS_ISSUER", "the issuer name cannot be read"},
    {X509_ERR_TBS_VALIDITY, "X509_ERR_TBS_VALIDITY", "the validity period cannot be read or is empty"},
    {X509_ERR_TBS_SUBJECT, "X509_ERR_TBS_SUBJECT", "the subject name cannot be read"},
    {X509_ERR_TBS_PUBLIC_KEY, "X509_ERR_TBS_PUBLIC_KEY", "the subject public key cannot be read"},
};

const ErrorEntry *find(long code) {
  for (const ErrorEntry &e : kErrors)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

void ErrorHolder::setError(long code) {
  code_ = code;
  // Zeroing the whole area drops the place noted for an earlier error and leaves an empty string.
  std::memset(detail_, 0, sizeof detail_);
}

void ErrorHolder::setError(long code, const char *file, long line) {
  // This call is virtual and clears the detail area, so it has to run before the place is written.
  // In an ErrorInfo it also takes the texts.
  setError(code);
  // With a null file the detail stays empty. A long path is cut to 267 characters plus the
  // terminating NUL.
  if (file) std::snprintf(detail_, sizeof detail_, "%s:%ld", file, line);
}

void ErrorInfo::setError(long code) {
  ErrorHolder::setError(code);
  takeTexts(code);
}

void ErrorInfo::setError(long code, const char *file, long line) {
  ErrorHolder::setError(code, file, line);
  takeTexts(code);
}

void ErrorInfo::takeTexts(long code) {
  // Cleared before the lookup, so a code without a row does not keep the previous error's name and
  // text.
  errorName_.clear();
  errorText_.clear();
  const ErrorEntry *entry = find(code);
  if (!entry) return;
  errorName_.append(entry->name);
  errorText_.append(entry->text);
}

bool ErrorInfo::lookupErrorText(u32 code, ByteString &out) {
  const ErrorEntry *entry = find(static_cast<long>(code));
  if (!entry) return false;
  out = entry->text;
  return true;
}

}  // namespace vemora
