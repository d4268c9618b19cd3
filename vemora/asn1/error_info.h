// The error record of the certificate classes: a code (0 = no error) with a detail area, and in ErrorInfo the
// code's name and text. A decode that fails leaves in the record why, so that a caller can tell a truncated
// certificate from one with a field the reader refuses.
#pragma once

#include "vemora/foundation/byte_string.h"

namespace vemora {

// Codes of the certificate reader.
enum : long {
  X509_ERR_NONE = 0,
  X509_ERR_NO_BYTES = 0x0101,           // no bytes were given, or the file could not be read whole
  X509_ERR_NOT_DER = 0x0102,            // the bytes do not start with one whole DER element
  X509_ERR_PARTS = 0x0103,              // the certificate does not hold exactly three elements
  X509_ERR_SIGNATURE_ALGORITHM = 0x0104,
  X509_ERR_SIGNATURE_VALUE = 0x0105,
  X509_ERR_TBS_ELEMENTS = 0x0201,       // the TBS part does not hold at least seven elements
  X509_ERR_TBS_VERSION = 0x0202,
  X509_ERR_TBS_SERIAL = 0x0203,
  X509_ERR_TBS_SIGNATURE = 0x0204,
  X509_ERR_TBS_ISSUER = 0x0205,
  X509_ERR_TBS_VALIDITY = 0x0206,
  X509_ERR_TBS_SUBJECT = 0x0207,
  X509_ERR_TBS_PUBLIC_KEY = 0x0208,
};

class ErrorHolder {
 public:
  static constexpr u32 kDetailSize = 268;

  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder &) = default;
  ErrorHolder &operator=(const ErrorHolder &) = default;
  virtual ~ErrorHolder() = default;

  // Stores the code and clears the detail area.
  virtual void setError(long code);
  // Stores the code and, in the detail area, where it was set ("file:line", cut to fit).
  virtual void setError(long code, const char *file, long line);
  virtual const u8 *getErrorText() const = 0;

  long getErrorCode() const { return code_; }
  const char *getErrorDetail() const { return detail_; }
  ErrorHolder &operator=(long code) {
    setError(code);
    return *this;
  }

 private:
  long code_ = 0;
  char detail_[kDetailSize] = {};
};

class ErrorInfo : public ErrorHolder {
 public:
  using ErrorHolder::operator=;

  // Both forms also take the code's name and text (both empty for code 0 or a code without a text).
  void setError(long code) override;
  void setError(long code, const char *file, long line) override;
  // The code's text, NUL-terminated ("" without an error).
  const u8 *getErrorText() const override { return errorText_.data(); }
  const ByteString &getErrorName() const { return errorName_; }

  // The text of a code of the certificate reader: true with the text in out; false, out untouched, for
  // another code.
  static bool lookupErrorText(u32 code, ByteString &out);

 private:
  void takeTexts(long code);

  ByteString errorName_;
  ByteString errorText_;
};

}  // namespace vemora
