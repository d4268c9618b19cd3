// Element values: small integers and character strings.
#include "common/asn1/qe_ber.h"
#include "common/runtime/qe_result.h"

namespace {

// Turns the values of BER nodes into numbers and text. The tag selects how the stored octets form
// characters, a reader takes one code point at a time, and a writer emits it as UTF-8, UTF-16 or
// UTF-32, the wide forms in big-endian order. The string copy runs over the value twice, first to
// validate and measure, then to write, so malformed text is refused before any output is touched.
enum class StringForm { Utf8, Octet, Ucs4, Bmp };

// Maps universal tag numbers to a character layout. The one-octet group includes the two time
// types, 23 and 24, whose values are plain characters as well.
bool FormOfTag(u16 tag, StringForm *form) {
  switch (tag) {
    case 12: *form = StringForm::Utf8; return true;
    case 18: case 19: case 20: case 22: case 23: case 24: case 26: *form = StringForm::Octet; return true;
    case 28: *form = StringForm::Ucs4; return true;
    case 30: *form = StringForm::Bmp; return true;
    default: return false;
  }
}

bool IsSurrogate(u32 c) { return c >= 0xD800 && c <= 0xDFFF; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool NextUtf8(const u8 *p, u32 len, u32 *pos, u32 *cp) {
  u8 b = p[*pos];
  u32 n;
  u32 c;
  // Smallest code point that really needs this many octets; it exposes overlong forms such as C0
  // 80, which would decode to 0.
  u32 min;
  if (b < 0x80) {
    *cp = b;
    *pos += 1;
    return true;
  } else if ((b & 0xE0) == 0xC0) {
    n = 1; c = b & 0x1F; min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 2; c = b & 0x0F; min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 3; c = b & 0x07; min = 0x10000;
  } else {
    return false;
  }
  // The position is below len on entry, so the subtraction cannot wrap.
  if (n > len - *pos - 1) return false;
  for (u32 i = 1; i <= n; ++i) {
    u8 cont = p[*pos + i];
    if ((cont & 0xC0) != 0x80) return false;
    c = c << 6 | (cont & 0x3F);
  }
  if (c < min || c > 0x10FFFF || IsSurrogate(c)) return false;
  *cp = c;
  *pos += n + 1;
  return true;
}

// Reads the next character of the value; false for a malformed one.
bool NextChar(StringForm form, const u8 *p, u32 len, u32 *pos, u32 *cp) {
  switch (form) {
    case StringForm::Utf8:
      return NextUtf8(p, len, pos, cp);
    case StringForm::Octet:
      *cp = p[(*pos)++];
      return true;
    case StringForm::Ucs4: {
      // Reads four octets without a length check; the caller has already made sure that the value
      // is a multiple of four long.
      u32 c = static_cast<u32>(p[*pos]) << 24 | p[*pos + 1] << 16 | p[*pos + 2] << 8 | p[*pos + 3];
      *pos += 4;
      if (c > 0x10FFFF || IsSurrogate(c)) return false;
      *cp = c;
      return true;
    }
    case StringForm::Bmp: {
      u32 c = static_cast<u32>(p[*pos]) << 8 | p[*pos + 1];
      *pos += 2;
      // A low surrogate must come after a high one, so it is malformed as the start of a
      // character.
      if (c >= 0xDC00 && c <= 0xDFFF) return false;
      if (c >= 0xD800 && c <= 0xDBFF) {
        // A UTF-16 pair inside a BMPString is read as the one character it stands for.
        if (len - *pos < 2) return false;
        u32 low = static_cast<u32>(p[*pos]) << 8 | p[*pos + 1];
        if (low < 0xDC00 || low > 0xDFFF) return false;
        *pos += 2;
        // Each half contributes 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      }
      *cp = c;
      return true;
    }
  }
  return false;
}

// Has to agree with Encode for every code point, because the output buffer is checked against the
// sum of these widths.
u32 EncodedWidth(u32 width, u32 c) {
  if (width == 4) return 4;
  if (width == 2) return c > 0xFFFF ? 4 : 2;
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

void PutBigEndian(u8 *out, u32 value, u32 octets) {
  for (u32 i = 0; i < octets; ++i) out[i] = static_cast<u8>(value >> (8 * (octets - 1 - i)));
}

u8 *Encode(u32 width, u32 c, u8 *out) {
  if (width == 4) {
    PutBigEndian(out, c, 4);
    return out + 4;
  }
  if (width == 2) {
    if (c > 0xFFFF) {
      // Reverses the joining in NextChar: U+1F600 leaves 0xF600, whose upper bits 0x3D and lower
      // bits 0x200 give D83D DE00.
      c -= 0x10000;
      PutBigEndian(out, 0xD800 + (c >> 10), 2);
      PutBigEndian(out + 2, 0xDC00 + (c & 0x3FF), 2);
      return out + 4;
    }
    PutBigEndian(out, c, 2);
    return out + 2;
  }
  if (c < 0x80) {
    *out++ = static_cast<u8>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<u8>(0xC0 | c >> 6);
    *out++ = static_cast<u8>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<u8>(0xE0 | c >> 12);
    *out++ = static_cast<u8>(0x80 | (c >> 6 & 0x3F));
    *out++ = static_cast<u8>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<u8>(0xF0 | c >> 18);
    *out++ = static_cast<u8>(0x80 | (c >> 12 & 0x3F));
    *out++ = static_cast<u8>(0x80 | (c >> 6 & 0x3F));
    *out++ = static_cast<u8>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

// Empty text counts as valid, and its pointer is not read.
bool asn1::IsUtf8(const u8 *text, u32 len) {
  u32 pos = 0, c = 0;
  while (pos < len)
    if (!NextUtf8(text, len, &pos, &c)) return false;
  return true;
}

QE_API u32 QeBerGetInteger(const BlkBerNodeTag *node, u32 *value) {
  if (node == nullptr || value == nullptr || node->tag != 2) return QE_ERR_INVALID_DATA;
  if (node->value == nullptr || node->length == 0) {
    *value = 0;
    return QE_OK;
  }
  // Longer values are refused by octet count, even if the extra octets are only leading zeros;
  // *value is left unchanged.
  if (node->length > 4) return 0xFFFFFFFFu;
  // Starts with all ones for a negative number, so the shifts extend the sign: the octet 80
  // becomes 0xFFFFFF80, while 00 80 becomes 128.
  u32 v = (node->value[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0;
  for (u32 i = 0; i < node->length; ++i) v = v << 8 | node->value[i];
  *value = v;
  return QE_OK;
}

// The width is the output unit in octets: 2 for UTF-16, 4 for UTF-32, and anything else is treated
// as 1 for UTF-8. Sizes in *outLen are octets and include the terminator.
QE_API u32 QeBerCopySTRING(const BlkBerNodeTag *node, u32 width, u8 *out, u32 *outLen) {
  if (node == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (width != 2 && width != 4) width = 1;
  StringForm form;
  if (!FormOfTag(node->tag, &form)) return QE_ERR_INVALID_DATA;
  const u8 *p = node->value;
  u32 len = p == nullptr ? 0 : node->length;
  if (form == StringForm::Ucs4 && len % 4 != 0) return QE_ERR_INVALID_DATA;
  if (form == StringForm::Bmp && len % 2 != 0) return QE_ERR_INVALID_DATA;
  // Starts with the terminator, which is one unit wide. "AB" at width 2 therefore needs 2 + 2 + 2
  // = 6 octets.
  u64 size = width;
  for (u32 pos = 0; pos < len;) {
    u32 c;
    if (!NextChar(form, p, len, &pos, &c)) return QE_ERR_INVALID_DATA;
    size += EncodedWidth(width, c);
  }
  if (size > 0xFFFFFFFFu) return QE_ERR_INVALID_DATA;
  if (out == nullptr) {
    *outLen = static_cast<u32>(size);
    return QE_OK;
  }
  if (*outLen < size) {
    *outLen = static_cast<u32>(size);
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  u8 *w = out;
  for (u32 pos = 0; pos < len;) {
    u32 c = 0;
    // The result needs no check, since the first pass accepted the same octets.
    NextChar(form, p, len, &pos, &c);
    w = Encode(width, c, w);
  }
  for (u32 i = 0; i < width; ++i) *w++ = 0;
  *outLen = static_cast<u32>(size);
  return QE_OK;
}
