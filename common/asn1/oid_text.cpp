// OID dotted text <-> DER value bytes, following X.690: the first two arcs form one sub-identifier that may
// take several bytes, and arcs of any size are printed exactly.
#include <cstdio>
#include <cstring>

#include "common/asn1/qe_oid.h"
#include "common/runtime/qe_result.h"

namespace {

// Longest sub-identifier printed: 20 groups of 7 bits (enough for the 128-bit arcs under 2.25).
constexpr u32 kMaxGroups = 20;
// Keeps the length in a single DER length byte, which QeDerOidStr2Hex depends on. Callers of
// OidTextToValue must supply this much room.
constexpr u32 kMaxOidValue = 127;

// Reads one decimal arc and leaves p on the first character that is not a digit. At least one
// digit is required, which is what refuses an empty arc or a trailing dot.
bool ParseArc(const char *&p, u64 *arc) {
  if (*p < '0' || *p > '9') return false;
  u64 v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    u32 digit = static_cast<u32>(*p - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of 5 still
    // fits in 64 bits, while 6 is refused.
    if (v > (~0ull - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *arc = v;
  return true;
}

bool PutBase128(u64 v, u8 *out, u32 *pos) {
  // Ten groups of 7 bits cover any 64-bit value.
  u8 groups[10];
  u32 n = 0;
  // The loop body runs once even for 0, which therefore takes one byte. 840 is split into 48 and
  // 06, lowest group first, and is written below as 86 48.
  do {
    groups[n++] = static_cast<u8>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  // *pos does not exceed the limit, so the subtraction cannot wrap.
  if (n > kMaxOidValue - *pos) return false;
  while (n > 0) {
    --n;
    out[(*pos)++] = static_cast<u8>(groups[n] | (n > 0 ? 0x80 : 0));
  }
  return true;
}

// Text written into a caller's buffer of fixed size; anything that does not fit fails the whole text.
struct TextOut {
  char *out;
  u32 size;
  u32 used = 0;
  bool Put(const char *s, u32 n) {
    // An exact fit is refused too, because the terminator needs a byte. used stays below size,
    // provided size is at least 1 at the start.
    if (n >= size - used) return false;
    std::memcpy(out + used, s, n);
    used += n;
    out[used] = '\0';
    return true;
  }
};

// Prints a base-128 number (digits most significant first) in decimal.
bool PutDecimal(u8 *digits, u32 n, TextOut *text) {
  char reversed[64];
  u32 count = 0;
  bool nonZero = true;
  while (nonZero) {
    u32 rem = 0;
    nonZero = false;
    for (u32 i = 0; i < n; ++i) {
      u32 cur = rem * 128 + digits[i];
      digits[i] = static_cast<u8>(cur / 10);
      rem = cur % 10;
      if (digits[i] != 0) nonZero = true;
    }
    reversed[count++] = static_cast<char>('0' + rem);
  }
  char forward[64];
  for (u32 i = 0; i < count; ++i) forward[i] = reversed[count - 1 - i];
  return text->Put(forward, count);
}

}  // namespace

namespace asn1 {

// *valueLen is set on success alone, though out may already hold some bytes when a later arc
// fails.
u32 OidTextToValue(const char *text, u8 *out, u32 *valueLen) {
  if (text == nullptr || out == nullptr || valueLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (strnlen(text, kOidTextMax + 1) > kOidTextMax) return QE_ERR_INVALID_DATA;
  const char *p = text;
  u64 first = 0, second = 0;
  if (!ParseArc(p, &first) || *p++ != '.' || !ParseArc(p, &second)) return QE_ERR_INVALID_DATA;
  // Under arcs 0 and 1 the second arc must stay below 40, or the combined number would read back
  // as another OID. The last test keeps 2 * 40 + second within 64 bits.
  if (first > 2 || (first < 2 && second >= 40) || second > ~0ull - 80) return QE_ERR_INVALID_DATA;
  u32 pos = 0;
  // The result can be ignored, since at most 10 bytes go into an empty buffer. 1.2 becomes 42, or
  // 2A, and 2.999 becomes 1079, or 88 37.
  PutBase128(first * 40 + second, out, &pos);
  while (*p != '\0') {
    u64 arc = 0;
    if (*p++ != '.' || !ParseArc(p, &arc) || !PutBase128(arc, out, &pos)) return QE_ERR_INVALID_DATA;
  }
  *valueLen = pos;
  return QE_OK;
}

// outSize must be at least 1, because a text that does not fit still writes an empty string.
u32 CopyText(const char *text, char *out, u32 outSize) {
  size_t n = std::strlen(text);
  if (n >= outSize) {
    out[0] = '\0';
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, text, n + 1);
  return QE_OK;
}

// Compares encoded bytes, so a node with a padded sub-identifier does not match. A malformed text
// gives false, not an error.
bool OidIs(const BlkBerNodeTag *node, const char *text) {
  u8 value[kMaxOidValue];
  u32 len = 0;
  if (node == nullptr || node->tag != 6 || OidTextToValue(text, value, &len) != QE_OK) return false;
  return node->length == len && node->value != nullptr && std::memcmp(node->value, value, len) == 0;
}

}  // namespace asn1

// *len is an output and is not read as a capacity, so out needs room for up to 129 bytes. A null
// out yields just the size.
QE_API u32 QeDerOidStr2Hex(const char *text, u8 *out, u32 *len) {
  if (text == nullptr || len == nullptr) return QE_ERR_INVALID_PARAM;
  u8 value[kMaxOidValue];
  u32 valueLen = 0;
  u32 rc = asn1::OidTextToValue(text, value, &valueLen);
  if (rc != QE_OK) return rc;
  if (out != nullptr) {
    out[0] = 0x06;
    out[1] = static_cast<u8>(valueLen);
    std::memcpy(out + 2, value, valueLen);
  }
  *len = valueLen + 2;
  return QE_OK;
}

QE_API u32 QeDerOidHexValue2Str(const u8 *value, u32 valueLen, char *out, u32 outSize) {
  if (value == nullptr || valueLen == 0 || out == nullptr || outSize == 0) return QE_ERR_INVALID_PARAM;
  out[0] = '\0';
  TextOut text{out, outSize};
  bool firstGroup = true;
  for (u32 pos = 0; pos < valueLen;) {
    u8 digits[kMaxGroups];
    u32 n = 0;
    for (;;) {
      if (pos >= valueLen) {
        out[0] = '\0';
        return QE_ERR_INVALID_DATA;  // the last sub-identifier is not terminated
      }
      u8 b = value[pos++];
      // Dropping these also keeps n right for the first group: a padded small value would
      // otherwise count as two digits and be taken for arc 2.
      if (n == 0 && b == 0x80) continue;  // leading zero groups add nothing
      if (n == kMaxGroups) {
        out[0] = '\0';
        return QE_ERR_INVALID_DATA;
      }
      digits[n++] = b & 0x7F;
      if ((b & 0x80) == 0) break;
    }
    bool ok;
    if (firstGroup) {
      // X.690: values below 40 belong to arc 0, below 80 to arc 1, everything else to arc 2.
      u32 small = n == 1 ? digits[0] : 0xFFFFFFFFu;
      const char *arc = small < 40 ? "0." : small < 80 ? "1." : "2.";
      u32 sub = small < 40 ? 0 : small < 80 ? 40 : 80;
      // For 88 37 the digits are {8, 55}. 55 is less than 80, so it becomes 103 with a borrow, and
      // 8 becomes 7: 7 * 128 + 103 = 999, printed as 2.999. A value of several digits is at least
      // 128, so the borrow always finds a digit to take from.
      for (u32 i = n; i-- > 0 && sub != 0;) {  // subtract in base 128 with borrow
        if (digits[i] >= sub) {
          digits[i] = static_cast<u8>(digits[i] - sub);
          sub = 0;
        } else {
          digits[i] = static_cast<u8>(digits[i] + 128 - sub);
          sub = 1;
        }
      }
      ok = text.Put(arc, 2) && PutDecimal(digits, n, &text);
      firstGroup = false;
    } else {
      ok = text.Put(".", 1) && PutDecimal(digits, n, &text);
    }
    if (!ok) {
      out[0] = '\0';
      return QE_ERR_BUFFER_TOO_SMALL;
    }
  }
  return QE_OK;
}

// No buffer length is passed, so element must hold the two header bytes and as many value bytes as
// the second one states. Long-form lengths are refused.
QE_API u32 QeDerOidHex2Str(const u8 *element, char *out, u32 outSize) {
  if (element == nullptr) return QE_ERR_INVALID_PARAM;
  if (element[0] != 0x06 || element[1] >= 0x80) return QE_ERR_INVALID_DATA;
  if (element[1] == 0) return QE_ERR_INVALID_DATA;
  return QeDerOidHexValue2Str(element + 2, element[1], out, outSize);
}

QE_API u32 QeDerOid2Str(const BlkBerNodeTag *node, char *out, u32 outSize) {
  if (node == nullptr) return QE_ERR_INVALID_PARAM;
  if (node->tag != 6 || node->value == nullptr || node->length == 0) return QE_ERR_INVALID_DATA;
  return QeDerOidHexValue2Str(node->value, node->length, out, outSize);
}

// out needs 4 * n + 1 characters. Each byte gives four, such as \x0A, and the next write replaces
// the previous terminator.
QE_API u32 QeHex2Code(const u8 *bytes, u32 n, char *out) {
  if (bytes == nullptr || out == nullptr) return 0;
  for (u32 i = 0; i < n; ++i) std::snprintf(out + 4 * i, 5, "\\x%02X", bytes[i]);
  out[4 * n] = '\0';
  return 4 * n;
}
