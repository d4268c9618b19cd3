/*
 * Converts between bytes and hexadecimal text, for 8-bit and wide characters. The checked
 * conversions share one template per direction: they validate the arguments, answer the needed
 * size when the output is null, and convert only when the caller's capacity suffices. The older
 * pair without a capacity argument relies on the caller for room, and its text-to-bytes side reads
 * bad digits as zero instead of failing. Output digits are upper case, while input may be in
 * either case.
 */
#include <cstring>

#include "common/runtime/hex_digit.h"
#include "common/runtime/qe_hex.h"
#include "common/runtime/qe_result.h"

namespace {

constexpr u32 kToTerminator = 0xFFFFFFFFu;
constexpr char kHexDigits[] = "0123456789ABCDEF";

using qe::HexDigitValue;

template <typename C>
u64 TextLength(const C *text) {
  u64 n = 0;
  while (text[n] != 0) n++;
  return n;
}

// *outLen is the capacity in bytes on entry and the count on return. A size query does not look at
// the digits, so only the real conversion finds a bad one.
template <typename C>
u32 AscToHex(const C *text, u32 len, u8 *out, u32 *outLen) {
  if (text == nullptr || len == 0 || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  u64 chars = len == kToTerminator ? TextLength(text) : len;
  if (chars == 0 || chars >= kToTerminator) return QE_ERR_INVALID_PARAM;
  if (chars % 2 != 0) {
    *outLen = 0;
    return QE_ERR_INVALID_DATA;
  }
  u32 needed = static_cast<u32>(chars / 2);
  if (out == nullptr) {
    *outLen = needed;
    return QE_OK;
  }
  if (*outLen < needed) {
    *outLen = needed;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  for (u32 i = 0; i < needed; i++) {
    int high = HexDigitValue(text[2 * i]);
    int low = HexDigitValue(text[2 * i + 1]);
    // Reports how many bytes were stored before the bad pair: "12G4" stores 0x12 and sets *outLen
    // to 1.
    if (high < 0 || low < 0) {
      *outLen = i;
      return QE_ERR_INVALID_DATA;
    }
    out[i] = static_cast<u8>(high << 4 | low);
  }
  *outLen = needed;
  return QE_OK;
}

template <typename C>
void WriteHex(const u8 *bytes, u32 len, C *out) {
  for (u32 i = 0; i < len; i++) {
    out[2 * i] = static_cast<C>(kHexDigits[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<C>(kHexDigits[bytes[i] & 15]);
  }
  // Widened before doubling, because 2 * len would wrap in 32 bits from len 0x80000000 on.
  out[2 * static_cast<u64>(len)] = 0;
}

template <typename C>
u32 HexToAsc(const u8 *bytes, u32 len, C *out, u32 *outLen) {
  // The limit is 0x7FFFFFFF bytes, for which 2 * len + 1 is 0xFFFFFFFF and still fits a u32. Sizes
  // count characters including the terminator, so 3 bytes need 7.
  if (bytes == nullptr || len == 0 || outLen == nullptr || len > (kToTerminator - 1) / 2) return QE_ERR_INVALID_PARAM;
  u32 needed = 2 * len + 1;
  if (out == nullptr) {
    *outLen = needed;
    return QE_OK;
  }
  if (*outLen < needed) {
    *outLen = needed;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  WriteHex(bytes, len, out);
  *outLen = needed;
  return QE_OK;
}

// A len of -1 reads to the terminator, and empty text then answers 1, whereas len 0 answers 0. An
// odd number of digits is accepted.
template <typename C>
u32 IsHexString(const C *text, int len) {
  if (text == nullptr || len == 0 || len < -1) return 0;
  for (u64 i = 0; len == -1 ? text[i] != 0 : i < static_cast<u64>(len); i++) {
    if (HexDigitValue(text[i]) < 0) return 0;
  }
  return 1;
}

}  // namespace

// A missing last digit counts as zero, like a bad one: "1G2" gives 0x10, 0x20 and the answer 2.
// out needs half the text length, rounded up.
QE_API u32 QeAsc2Hex(const char *text, u8 *out) {
  if (text == nullptr || out == nullptr) return 0;
  u32 written = 0;
  for (u64 i = 0; text[i] != 0; i += 2) {
    int high = HexDigitValue(text[i]);
    int low = text[i + 1] != 0 ? HexDigitValue(text[i + 1]) : 0;
    out[written++] = static_cast<u8>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low));
    if (text[i + 1] == 0) break;
  }
  return written;
}

QE_API void QeHex2Asc(const u8 *bytes, u32 len, char *out) {
  if (out == nullptr) return;
  if (bytes == nullptr) len = 0;
  WriteHex(bytes, len, out);
}

// Drops whole zero bytes, not single digits: 00 00 0A becomes "0A" with the answer 2, and all
// zeros give an empty string and 0. The answer leaves out the terminator.
QE_API u32 QeHex2AscNoZeroLeading(const u8 *bytes, u32 len, char *out) {
  if (out == nullptr) return 0;
  u32 skip = 0;
  if (bytes == nullptr) len = 0;
  while (skip < len && bytes[skip] == 0) skip++;
  WriteHex(bytes + skip, len - skip, out);
  return 2 * (len - skip);
}

QE_API u32 QeAscToHexA(const char *text, u32 len, u8 *out, u32 *outLen) { return AscToHex(text, len, out, outLen); }
QE_API u32 QeAscToHexW(const wchar_t *text, u32 len, u8 *out, u32 *outLen) {
  return AscToHex(text, len, out, outLen);
}
QE_API u32 QeHexToAscA(const u8 *bytes, u32 len, char *out, u32 *outLen) { return HexToAsc(bytes, len, out, outLen); }
QE_API u32 QeHexToAscW(const u8 *bytes, u32 len, wchar_t *out, u32 *outChars) {
  return HexToAsc(bytes, len, out, outChars);
}
QE_API u32 QeIsHexrStringA(const char *text, int len) { return IsHexString(text, len); }
QE_API u32 QeIsHexStringW(const wchar_t *text, int len) { return IsHexString(text, len); }
