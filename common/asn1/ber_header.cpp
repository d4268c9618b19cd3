// Element headers: reading one header against the bytes available, writing tags and length fields.
#include <cstdlib>
#include <cstring>

#include "common/asn1/qe_ber.h"
#include "common/runtime/qe_result.h"

namespace {

// Reads and writes the tag and length in front of a BER value. Parsing checks the announced length
// against the bytes available and fills a caller's record without a value; the allocating variant
// parses first and then attaches its own copy of the value. The writing helpers return the octets
// they need and accept a null output, so callers can measure with the same code that writes.
u32 SignificantOctets(u32 value) {
  u32 n = 0;
  while (value != 0) {
    ++n;
    value >>= 8;
  }
  return n;
}

}  // namespace

namespace asn1 {

// A length below 128 takes one octet; above that, a count octet comes first. For length 300 and a
// one-octet tag the header is 1 + 1 + 2 = 4 octets.
u32 MinimalHeaderWidth(u16 tag, u32 length) {
  return TagOctets(tag) + (length < 0x80 ? 1 : 1 + SignificantOctets(length));
}

}  // namespace asn1

QE_API u32 QeBerParse(const u8 *data, u32 len, BlkBerElementTag *element) {
  if (data == nullptr || element == nullptr) return QE_ERR_INVALID_PARAM;
  if (len < 2) return QE_ERR_INVALID_DATA;
  u32 pos = 0;
  u16 tag = data[pos++];
  if ((tag & 0x1F) == 0x1F) {
    // A second tag octet with its top bit set announces a third one, which this reader does not support.
    if ((data[pos] & 0x80) != 0) return QE_ERR_INVALID_DATA;
    tag = static_cast<u16>(tag << 8 | data[pos++]);
    // The second tag octet may have used up the input, so the length octet has to be checked for
    // again.
    if (pos >= len) return QE_ERR_INVALID_DATA;
  }
  u8 first = data[pos++];
  u32 length = 0;
  if (first < 0x80) {
    length = first;
  } else if (first > 0x80) {
    u32 n = first & 0x7Fu;
    if (n > len - pos) return QE_ERR_INVALID_DATA;
    u32 significant = 0;
    for (u32 i = 0; i < n; ++i) {
      u8 octet = data[pos + i];
      // Leading zeros are padding and do not count towards the four octets that fit in length: 84
      // 00 00 01 00 reads as 256.
      if (significant == 0 && octet == 0) continue;
      if (++significant > 4) return QE_ERR_INVALID_DATA;
      length = length << 8 | octet;
    }
    pos += n;
  }
  // Subtracting on the right avoids the wrap that pos + length could cause with a large length.
  if (length > len - pos) return QE_ERR_INVALID_DATA;
  element->tag = tag;
  element->length = length;
  element->value = nullptr;
  element->headerLength = static_cast<u8>(pos);
  element->constructed = (data[0] & 0x20) != 0 ? 1 : 0;
  return QE_OK;
}

// Null data gives a zeroed record for the caller to fill. On success the caller owns the record
// and releases it with QeBerFree; on failure *element is left unchanged.
QE_API u32 QeBerNew(const u8 *data, u32 len, BlkBerElementTag **element) {
  if (element == nullptr) return QE_ERR_INVALID_PARAM;
  auto *record = static_cast<BlkBerElementTag *>(std::calloc(1, sizeof(BlkBerElementTag)));
  if (record == nullptr) return QE_ERR_NO_MEMORY;
  if (data != nullptr) {
    u32 rc = QeBerParse(data, len, record);
    if (rc != QE_OK) {
      std::free(record);
      return rc;
    }
    if (asn1::CopyValue(data + record->headerLength, record->length, &record->value) != QE_OK) {
      std::free(record);
      return QE_ERR_NO_MEMORY;
    }
  }
  *element = record;
  return QE_OK;
}

QE_API void QeBerFree(BlkBerElementTag *element) {
  if (element == nullptr) return;
  std::free(element->value);
  std::free(element);
}

QE_API u32 QeBerCalcTagLenSize(BlkBerElementTag *element) {
  if (element == nullptr) return QE_ERR_INVALID_PARAM;
  element->headerLength = static_cast<u8>(asn1::MinimalHeaderWidth(element->tag, element->length));
  return QE_OK;
}

QE_API u32 QeBerEncodeTag(u16 tag, u8 *out) {
  if (tag < 0x100) {
    if (out != nullptr) out[0] = static_cast<u8>(tag);
    return 1;
  }
  if (out != nullptr) {
    out[0] = static_cast<u8>(tag >> 8);
    out[1] = static_cast<u8>(tag);
  }
  return 2;
}

// The width counts the whole length field including its first octet and acts as a minimum, capped
// at 16. Length 5 with width 4 is written as 83 00 00 05, which lets a padded field be reproduced.
QE_API u32 QeBerEncodeLen(u32 len, u32 width, u8 *out) {
  u32 w = width < 16 ? width : 16;
  if (len < 0x80 && w < 2) {
    if (out != nullptr) out[0] = static_cast<u8>(len);
    return 1;
  }
  u32 needed = len < 0x80 ? 2 : 1 + SignificantOctets(len);
  u32 total = w > needed ? w : needed;
  if (out != nullptr) {
    out[0] = static_cast<u8>(0x80 | (total - 1));
    u32 zeros = total - needed;
    std::memset(out + 1, 0, zeros);
    u32 significant = needed - 1;
    for (u32 i = 0; i < significant; ++i) out[1 + zeros + i] = static_cast<u8>(len >> (8 * (significant - 1 - i)));
  }
  return total;
}
