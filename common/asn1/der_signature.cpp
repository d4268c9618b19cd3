// BIT STRING contents, signature values of certificates, and DER ECDSA/SM2 signatures <-> raw r || s.
#include <cstdlib>
#include <cstring>

#include "common/asn1/alg_numbers.h"
#include "common/asn1/qe_der.h"
#include "common/asn1/qe_der_tree.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

namespace {

using namespace asn1;

// Largest INTEGER value of r or s accepted (a 2,048-bit number and its sign byte).
constexpr u32 kMaxSignatureInteger = 257;
// Room for two 256-byte halves, the width of a 2,048-bit number without its sign byte.
constexpr u32 kRawSignatureArea = 512;

// Reads INTEGER value bytes at data[*pos], one leading zero dropped.
u32 ReadHalf(const u8 *data, u32 len, u32 *pos, const u8 **value, u32 *valueLen) {
  // On success *value points into data, with no copy made, and *pos moves past the whole element
  // so that a second call reads s. On failure *pos stays where it was. For 02 02 00 80 the result
  // is the single byte 80 and *pos advances by 4.
  BlkBerElementTag element;
  if (*pos >= len || QeBerParse(data + *pos, len - *pos, &element) != QE_OK || element.tag != 2) {
    return QE_ERR_INVALID_DATA;
  }
  u32 n = element.length;
  if (n == 0 || n > kMaxSignatureInteger) return QE_ERR_INVALID_DATA;
  const u8 *v = data + *pos + element.headerLength;
  // The n > 1 test keeps the one byte of an INTEGER 0, so a half has at least one byte.
  if (v[0] == 0 && n > 1) {
    ++v;
    --n;
  }
  *pos += element.headerLength + element.length;
  *value = v;
  *valueLen = n;
  return QE_OK;
}

}  // namespace

// The first content byte counts the unused low bits of the last data byte, so it must be 0 to 7.
// The data behind it is copied through QeGetReturnData.
QE_API u32 DerBitStringRemovePadding(const u8 *content, u32 len, u8 *out, u32 *outLen) {
  if (outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (content == nullptr || len == 0 || content[0] > 7) return QE_ERR_INVALID_DATA;
  // A lone count byte is an empty bit string. It has no last byte that could hold unused bits, so
  // a count other than 0 is refused.
  if (len == 1) {
    if (content[0] != 0) return QE_ERR_INVALID_DATA;
    *outLen = 0;
    return QE_OK;
  }
  u32 rc = QeGetReturnData(content + 1, len - 1, out, outLen);
  // The output has len - 1 bytes, which puts its last one at len - 2. A count of 3 gives the mask
  // F8 and clears the low three bits, so equal bit strings give equal bytes whatever their padding
  // held.
  if (rc == QE_OK && out != nullptr) out[len - 2] &= static_cast<u8>(0xFF << content[0]);
  return rc;
}

// Takes the primitive form; a constructed BIT STRING, split into segments, is refused.
QE_API u32 QeDerGetBitString(const BlkBerNodeTag *node, u8 *out, u32 *outLen) {
  if (node == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (node->tag != 3 || node->constructed) return QE_ERR_INVALID_DATA;
  return DerBitStringRemovePadding(node->value, node->length, out, outLen);
}

// Same result as QeDerGetBitString, but from an encoded element: the header is measured first and
// the contents start right behind it.
QE_API u32 QeDerGetBitString2(const u8 *der, u32 len, u8 *out, u32 *outLen) {
  u16 tag = 0;
  u32 valueLen = 0, headerLen = 0;
  u32 rc = QeDerGetTagAndLen(der, len, &tag, &valueLen, &headerLen);
  if (rc != QE_OK) return rc;
  if (tag != 3) return QE_ERR_INVALID_DATA;
  return DerBitStringRemovePadding(der + headerLen, valueLen, out, outLen);
}

// Unwraps the BIT STRING into a local buffer, then shapes the result by key class. RSA bytes go
// out unchanged, while the other classes hold a DER SEQUENCE of r and s that is decoded to r || s.
QE_API u32 QeDerTreeGetSignature(const BlkBerNodeTag *node, u32 algClass, u8 *out, u32 *outLen) {
  if (node == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  u8 bits[kSignatureMax];
  u32 bitsLen = sizeof(bits);
  u32 rc = QeDerGetBitString(node, bits, &bitsLen);
  if (rc != QE_OK) return rc;
  if (algClass == kAsymRsa) return QeGetReturnData(bits, bitsLen, out, outLen);
  // A known order length gives halves of fixed width. With 0 the width comes from the longer of r
  // and s, so the output length can differ between signatures of the same key.
  u32 order = algClass == kAsymSm2 ? 32 : CurveOrderLength(algClass);
  if (order != 0) return QeDerDecodeEccSignatureEx(bits, bitsLen, order, out, outLen);
  return QeDerDecodeEccSignature(bits, bitsLen, out, outLen);
}

// Both halves get the width of the longer integer. The values are read in place from der, and the
// output is cleared before they are copied, so out must not overlap der.
QE_API u32 QeDerDecodeEccSignature(const u8 *der, u32 len, u8 *out, u32 *outLen) {
  if (outLen == nullptr) return QE_ERR_INVALID_PARAM;
  BlkBerElementTag seq;
  if (der == nullptr || len == 0 || QeBerParse(der, len, &seq) != QE_OK || seq.tag != 0x30) {
    return QE_ERR_INVALID_DATA;
  }
  const u8 *content = der + seq.headerLength;
  u32 pos = 0;
  const u8 *r = nullptr, *s = nullptr;
  u32 rLen = 0, sLen = 0;
  if (ReadHalf(content, seq.length, &pos, &r, &rLen) != QE_OK || ReadHalf(content, seq.length, &pos, &s, &sLen) != QE_OK) {
    return QE_ERR_INVALID_DATA;
  }
  u32 half = rLen > sLen ? rLen : sLen;
  if (out == nullptr) {
    *outLen = 2 * half;
    return QE_OK;
  }
  if (*outLen < 2 * half) {
    *outLen = 2 * half;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  // The cleared area supplies the left padding. With r of 32 bytes and s of 31, half is 32, s
  // starts at offset 33 and offset 32 stays 00.
  std::memset(out, 0, 2 * half);
  std::memcpy(out + half - rLen, r, rLen);
  std::memcpy(out + 2 * half - sLen, s, sLen);
  *outLen = 2 * half;
  return QE_OK;
}

// Decodes at natural width first, then widens each half to orderLen, so the output is 2 * orderLen
// bytes even when r and s both have leading zeros.
QE_API u32 QeDerDecodeEccSignatureEx(const u8 *der, u32 len, u32 orderLen, u8 *out, u32 *outLen) {
  if (orderLen == 0 || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  // The inner decode is bounded by the area: two 257-byte halves would not fit.
  u8 raw[kRawSignatureArea];
  u32 rawLen = sizeof(raw);
  u32 rc = QeDerDecodeEccSignature(der, len, raw, &rawLen);
  if (rc != QE_OK) return rc;
  // A half wider than the order cannot be a valid r or s. The 64-bit product keeps a large
  // orderLen from wrapping to a small limit.
  if (rawLen == 0 || rawLen % 2 != 0 || rawLen > 2 * static_cast<u64>(orderLen)) return QE_ERR_INVALID_DATA;
  u64 needed = 2 * static_cast<u64>(orderLen);
  if (needed > 0xFFFFFFFFu) return QE_ERR_INVALID_PARAM;
  if (out == nullptr) {
    *outLen = static_cast<u32>(needed);
    return QE_OK;
  }
  if (*outLen < needed) {
    *outLen = static_cast<u32>(needed);
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  u32 half = rawLen / 2;
  std::memset(out, 0, needed);
  // For orderLen 32 and halves of 31 bytes, r goes to offset 1 and s to offset 33, each behind one
  // zero byte.
  std::memcpy(out + orderLen - half, raw, half);
  std::memcpy(out + 2 * orderLen - half, raw + half, half);
  *outLen = static_cast<u32>(needed);
  return QE_OK;
}

QE_API u32 QeDerDecodeSm2Signature(const u8 *der, u32 len, u8 *out, u32 *outLen) {
  return QeDerDecodeEccSignatureEx(der, len, 32, out, outLen);
}

// Measures both INTEGERs, then builds the SEQUENCE in a work buffer. Since out is written after
// both halves are encoded, rs and out may share memory.
QE_API u32 QeDerEncodeEccSignature(const u8 *rs, u32 len, u8 *out, u32 *outLen) {
  if (rs == nullptr || len == 0 || len % 2 != 0) return QE_ERR_INVALID_DATA;
  if (outLen == nullptr) return QE_ERR_INVALID_PARAM;
  u32 half = len / 2;
  // The two elements are measured separately because their sizes can differ: a 32-byte half with
  // its top bit set takes 35 bytes, one without takes 34. Together that is 69 bytes of content,
  // one length byte and a total of 71.
  u32 rSize = DerEncodeBounded(2, rs, half, nullptr, 0);
  u32 sSize = DerEncodeBounded(2, rs + half, half, nullptr, 0);
  if (rSize == 0 || sSize == 0) return QE_ERR_INVALID_DATA;
  u32 content = rSize + sSize;
  u32 lf = QeBerEncodeLen(content, 0, nullptr);
  u32 total = 1 + lf + content;
  if (out == nullptr) {
    *outLen = total;
    return QE_OK;
  }
  if (*outLen < total) {
    *outLen = total;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  auto *work = static_cast<u8 *>(std::malloc(total));
  if (work == nullptr) return QE_ERR_NO_MEMORY;
  work[0] = 0x30;
  QeBerEncodeLen(content, 0, work + 1);
  DerEncodeBounded(2, rs, half, work + 1 + lf, rSize);
  DerEncodeBounded(2, rs + half, half, work + 1 + lf + rSize, sSize);
  std::memcpy(out, work, total);
  std::free(work);
  *outLen = total;
  return QE_OK;
}

// SM2 uses the same SEQUENCE of two INTEGERs as ECDSA, so the field width matters for decoding
// alone.
QE_API u32 QeDerEncodeSm2Signature(const u8 *rs, u32 len, u8 *out, u32 *outLen) {
  return QeDerEncodeEccSignature(rs, len, out, outLen);
}
