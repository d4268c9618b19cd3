// Validity times: UTCTime and GeneralizedTime to 14-digit local time text.
#include <cstdio>
#include <cstring>

#include "common/asn1/qe_cert.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/qe_time.h"
#include "common/runtime/size_query.h"

namespace {

// Arrays of this size hold bare digits with no terminating zero, so they are passed on together
// with the length.
constexpr u32 kTimeText = 14;

// Does no checking of its own: p must already hold decimal digits, which UtcDigits has made sure
// of by the time X509ParseTime calls this.
u32 Digits(const char *p, u32 n) {
  u32 v = 0;
  for (u32 i = 0; i < n; ++i) v = v * 10 + static_cast<u32>(p[i] - '0');
  return v;
}

// The 14 UTC digits YYYYMMDDhhmmss of a time element.
u32 UtcDigits(const BlkBerNodeTag *element, char digits[kTimeText]) {
  const char *v = reinterpret_cast<const char *>(element->value);
  u32 n = element->length;
  if (element->tag == 23) {
    // Thirteen characters are YYMMDDhhmmssZ, eleven the form without seconds. A numeric offset in
    // place of the final Z is refused.
    if ((n != 13 && n != 11) || v[n - 1] != 'Z') return QE_ERR_INVALID_DATA;
    // Two-digit years: below 50 in this century, otherwise the last.
    bool early = v[0] < '5';
    std::memcpy(digits, early ? "20" : "19", 2);
    // Copying n - 1 bytes leaves the Z out: 4912312359Z becomes 20, then 4912312359, then 00 for
    // the seconds, giving 20491231235900.
    std::memcpy(digits + 2, v, n - 1);
    if (n == 11) std::memcpy(digits + 12, "00", 2);
  } else if (element->tag == 24) {
    if (n != 15 || v[14] != 'Z') return QE_ERR_INVALID_DATA;
    std::memcpy(digits, v, kTimeText);
  } else {
    return QE_ERR_INVALID_DATA;
  }
  // The branches above copy bytes without looking at them, so this single pass is what keeps
  // letters and signs out of the arithmetic in Digits.
  for (u32 i = 0; i < kTimeText; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return QE_ERR_INVALID_DATA;
  }
  return QE_OK;
}

u32 ConvertChild(const BlkBerNodeTag *element, char *out, u32 *outLen) {
  if (element == nullptr) return QE_ERR_INVALID_PARAM;
  return X509ParseTime(element, out, outLen);
}

}  // namespace

QE_API u32 X509ParseTime(const BlkBerNodeTag *element, char *out, u32 *outLen) {
  if (element == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (element->value == nullptr || element->length == 0) return QE_ERR_INVALID_DATA;
  char digits[kTimeText];
  u32 rc = UtcDigits(element, digits);
  if (rc != QE_OK) return rc;
  BlkSysTimeTag time{};
  time.year = static_cast<u16>(Digits(digits, 4));
  time.month = static_cast<u16>(Digits(digits + 4, 2));
  time.day = static_cast<u16>(Digits(digits + 6, 2));
  time.hour = static_cast<u16>(Digits(digits + 8, 2));
  time.minute = static_cast<u16>(Digits(digits + 10, 2));
  time.second = static_cast<u16>(Digits(digits + 12, 2));
  // An impossible date (month 13, 31 April ...) has no local time: its UTC digits are shown as they stand, so
  // the certificate that carries it stays readable.
  if (QeSysTimeToLocal(&time) != QE_OK) return QeGetReturnString(digits, kTimeText, out, outLen);
  char text[32];
  // The zero padding keeps each field at its fixed position. Where local time is eight hours ahead
  // of UTC, 20231231200000 comes out as 20240101040000.
  std::snprintf(text, sizeof(text), "%04u%02u%02u%02u%02u%02u", time.year, time.month, time.day, time.hour,
                time.minute, time.second);
  return QeGetReturnString(text, static_cast<u32>(std::strlen(text)), out, outLen);
}

// Either time can be left out by passing a null length pointer for it. The times are converted in
// order, so a failure on the first leaves the second untouched.
QE_API u32 QeCertParseValidity(const u8 *validity, u32 len, char *notBefore, u32 *nbLen, char *notAfter,
                               u32 *naLen) {
  if (validity == nullptr || len == 0) return QE_ERR_INVALID_PARAM;
  BlkBerNodeTag *tree = nullptr;
  u32 rc = QeBerTreeDeflat(validity, len, &tree);
  if (rc != QE_OK) return rc;
  if (tree->tag != 0x30) {
    QeBerTreeFree(tree);
    return QE_ERR_INVALID_DATA;
  }
  const BlkBerNodeTag *first = tree->child;
  if (nbLen != nullptr) rc = ConvertChild(first, notBefore, nbLen);
  // Only reached with a null first when nbLen is null, since ConvertChild refuses a null element
  // itself. It protects first->next on the next line.
  if (rc == QE_OK && first == nullptr) rc = QE_ERR_INVALID_DATA;
  if (rc == QE_OK && naLen != nullptr) rc = ConvertChild(first->next, notAfter, naLen);
  QeBerTreeFree(tree);
  return rc;
}
