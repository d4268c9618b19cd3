// DER elements on flat buffers: writing one element, reading one header, INTEGER values.
#include <cstring>

#include "common/asn1/qe_ber.h"
#include "common/asn1/qe_der.h"
#include "common/asn1/qe_oid.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

namespace {

// OID texts longer than this are refused rather than cut.
constexpr u32 kMaxEncodeOidText = 255;
// Applies to the content including a prefix byte, not to the whole element.
constexpr u32 kMaxDerValue = 65535;

}  // namespace

namespace asn1 {

// Returns the size of the element, or 0 for refused input or too little room. With a null out it
// only measures, so outSize is not looked at.
u32 DerEncodeBounded(u32 tag, const u8 *value, u32 len, u8 *out, u64 outSize) {
  u8 oid[127];
  if (value != nullptr) {
    if (tag == 6) {
      const char *text = reinterpret_cast<const char *>(value);
      if (strnlen(text, kMaxEncodeOidText + 1) > kMaxEncodeOidText) return 0;
      // For an OID the caller's len is ignored and overwritten with the encoded length; value then
      // points at the local array.
      if (OidTextToValue(text, oid, &len) != QE_OK) return 0;
      value = oid;
    }
    // An empty element is asked for with a null value and len 0; a non-null value with no bytes is
    // refused.
    if (len == 0) return 0;
  } else if (len != 0) {
    return 0;
  }
  u8 tagBytes[2];
  u32 tagLen = 1;
  u8 prefix = 0;
  u32 prefixLen = 0;
  if (tag >= 0x100) {
    // A two-byte tag needs all five low bits of its first byte set and nothing above 16 bits:
    // 0x7F21 passes, 0x3021 does not.
    if ((tag & 0xFFFF1F00u) != 0x1F00) return 0;
    tagBytes[0] = static_cast<u8>(tag >> 8);
    tagBytes[1] = static_cast<u8>(tag);
    tagLen = 2;
  } else {
    tagBytes[0] = static_cast<u8>(tag);
    if (tag == 2 && len > 0) {
      // The value is taken as unsigned and made minimal: 00 00 8F shrinks to 8F, then gets one 00
      // back because its top bit would read as a sign. The last byte stays, so zero remains 00.
      while (len > 1 && value[0] == 0) {
        ++value;
        --len;
      }
      if ((value[0] & 0x80) != 0) prefixLen = 1;
    } else if (tag == 3) {
      // The prefix of a BIT STRING is its count of unused bits, here 0, so the value is whole
      // bytes.
      prefixLen = 1;
    }
  }
  u64 content = static_cast<u64>(len) + prefixLen;
  if (content > kMaxDerValue) return 0;
  u32 lengthField = QeBerEncodeLen(static_cast<u32>(content), 0, nullptr);
  u64 total = tagLen + lengthField + content;
  if (out == nullptr) return static_cast<u32>(total);
  if (total > outSize) return 0;
  // The value moves first: out may overlap it.
  if (len > 0) std::memmove(out + tagLen + lengthField + prefixLen, value, len);
  std::memcpy(out, tagBytes, tagLen);
  QeBerEncodeLen(static_cast<u32>(content), 0, out + tagLen);
  if (prefixLen != 0) out[tagLen + lengthField] = prefix;
  return static_cast<u32>(total);
}

}  // namespace asn1

QE_API u32 QeDerEncode(u32 tag, const u8 *value, u32 len, u8 *out) {
  if (out == nullptr) return 0;
  // The maximum size turns the room check off, so out must have space for the complete element.
  return asn1::DerEncodeBounded(tag, value, len, out, ~0ull);
}

// Works from the header alone and is given no buffer length, so the caller must hold a complete
// header. For 30 82 01 0A the length field is 3 bytes and the result 1 + 3 + 266 = 270.
QE_API u32 QeDerGetElementLen(const u8 *data, u32 *lenFieldBytes) {
  if (data == nullptr) return 0;
  u32 tagLen = (data[0] & 0x1F) == 0x1F ? 2 : 1;
  u8 first = data[tagLen];
  u32 length = 0;
  u32 field = 1;
  if (first < 0x80) {
    length = first;
  } else if (first > 0x80) {
    u32 n = first & 0x7Fu;
    u32 significant = 0;
    for (u32 i = 0; i < n; ++i) {
      u8 octet = data[tagLen + 1 + i];
      // Leading zero octets carry no value and are not counted; at most four significant ones keep
      // the shift within 32 bits.
      if (significant == 0 && octet == 0) continue;
      if (++significant > 4) return 0;
      length = length << 8 | octet;
    }
    field = n + 1;
  }
  u64 total = static_cast<u64>(tagLen) + field + length;
  if (total > 0xFFFFFFFFu) return 0;
  if (lenFieldBytes != nullptr) *lenFieldBytes = field;
  return static_cast<u32>(total);
}

QE_API u32 QeDerGetTagAndLen(const u8 *data, u32 len, u16 *tag, u32 *valueLen, u32 *headerLen) {
  if (data == nullptr || len == 0) return QE_ERR_INVALID_PARAM;
  BlkBerElementTag element;
  u32 rc = QeBerParse(data, len, &element);
  if (rc != QE_OK) return rc;
  if (tag != nullptr) *tag = element.tag;
  if (valueLen != nullptr) *valueLen = element.length;
  if (headerLen != nullptr) *headerLen = element.headerLength;
  return QE_OK;
}

QE_API u32 QeDerSkipTlv(const u8 **p, u32 *remaining, u16 tag) {
  if (p == nullptr || remaining == nullptr || *p == nullptr || *remaining == 0) return QE_ERR_INVALID_PARAM;
  BlkBerElementTag element;
  u32 rc = QeBerParse(*p, *remaining, &element);
  if (rc != QE_OK) return rc;
  // The cursor moves only after this check, so on a wrong tag the caller can still try another one
  // at the same place.
  if (element.tag != tag) return QE_ERR_INVALID_DATA;
  u32 size = element.headerLength + element.length;
  *p += size;
  *remaining -= size;
  return QE_OK;
}

QE_API u32 QeDerDecodeBigInt(const u8 **p, u32 *remaining, u8 *out, u32 *outLen) {
  if (p == nullptr || remaining == nullptr || outLen == nullptr || *p == nullptr || *remaining == 0) {
    return QE_ERR_INVALID_PARAM;
  }
  BlkBerElementTag element;
  u32 rc = QeBerParse(*p, *remaining, &element);
  if (rc != QE_OK) return rc;
  if (element.tag != 2) return QE_ERR_INVALID_DATA;
  const u8 *value = *p + element.headerLength;
  u32 len = element.length;
  *p += element.headerLength + element.length;
  *remaining -= element.headerLength + element.length;
  // Strips all leading zeros, including the last byte, so an INTEGER of value 0 is returned as
  // zero bytes.
  while (len > 0 && value[0] == 0) {
    ++value;
    --len;
  }
  return QeGetReturnData(value, len, out, outLen);
}
