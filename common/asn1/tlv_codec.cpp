// Codecs of the TLV tree: the standard BER-style one and the helpers that run any codec's encoders.
#include <cstdlib>
#include <cstring>

#include "common/asn1/qe_ber.h"
#include "common/asn1/qe_tlv.h"
#include "common/runtime/qe_result.h"

namespace {

constexpr u32 kTagWorkArea = 16;
constexpr u32 kLengthWorkArea = 256;

// The standard header is the BER header: the BER reader already bounds it by the bytes available.
u32 StdTlvGetTagAndLen(const u8 *data, u32 avail, u32 *tag, u32 *valueLen, EnBool *constructed) {
  BlkBerElementTag element;
  // Zero is the failure answer here, since a header that was read has at least one byte;
  // ReadHeader in the tree code tests for it.
  if (QeBerParse(data, avail, &element) != QE_OK) return 0;
  if (tag != nullptr) *tag = element.tag;
  if (valueLen != nullptr) *valueLen = element.length;
  if (constructed != nullptr) *constructed = element.constructed != 0 ? QE_TRUE : QE_FALSE;
  return element.headerLength;
}

u32 StdTlvEncodeTag(u32 tag, u8 *out) {
  // The second tag byte decides the width: 0x9F02 is written as 9F 02, while 0x30 is written as
  // the single byte 30. With out null only the width is returned, which is how the tree code sizes
  // headers.
  if ((tag & 0xFF00) != 0) {
    if (out != nullptr) {
      out[0] = static_cast<u8>(tag >> 8);
      out[1] = static_cast<u8>(tag);
    }
    return 2;
  }
  if (out != nullptr) out[0] = static_cast<u8>(tag);
  return 1;
}

u32 StdTlvEncodeLength(u32 length, u8 *out) {
  // Counts the octets that follow the first one. 0x7F needs none (short form), 0x80 needs one (81
  // 80) and 0x1234 needs two (82 12 34).
  u32 octets = length < 0x80 ? 0 : length < 0x100 ? 1 : length < 0x10000 ? 2 : length < 0x1000000 ? 3 : 4;
  if (out != nullptr) {
    if (octets == 0) {
      out[0] = static_cast<u8>(length);
    } else {
      out[0] = static_cast<u8>(0x80 | octets);
      // The most significant octet goes first: for 0x1234 the shifts are 8 and then 0.
      for (u32 i = 0; i < octets; ++i) out[1 + i] = static_cast<u8>(length >> (8 * (octets - 1 - i)));
    }
  }
  return octets + 1;
}

// A null out is a size query. A buffer that is too small also gets the needed count in outLen,
// together with the error. Callers must keep count within a u8 before they come here.
u32 EncodeInto(u32 count, const u8 *work, u8 *out, u8 *outLen) {
  if (out == nullptr) {
    *outLen = static_cast<u8>(count);
    return QE_OK;
  }
  if (*outLen < count) {
    *outLen = static_cast<u8>(count);
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, work, count);
  *outLen = static_cast<u8>(count);
  return QE_OK;
}


}  // namespace

QE_API u32 QeTlvInit(TlvGetTagAndLenFn getTagAndLen, TlvEncodeTagFn encodeTag, TlvEncodeLengthFn encodeLength,
                     BlkTlvCodecTag **codec) {
  if (codec == nullptr) return QE_ERR_INVALID_PARAM;
  *codec = nullptr;
  // Either all three functions are supplied or none; none selects the standard set, and a mixture
  // is refused.
  int given = (getTagAndLen != nullptr) + (encodeTag != nullptr) + (encodeLength != nullptr);
  if (given != 0 && given != 3) return QE_ERR_INVALID_PARAM;
  auto *c = static_cast<BlkTlvCodecTag *>(std::calloc(1, sizeof(BlkTlvCodecTag)));
  if (c == nullptr) return QE_ERR_NO_MEMORY;
  if (given == 0) {
    *c = {StdTlvGetTagAndLen, StdTlvEncodeTag, StdTlvEncodeLength};
  } else {
    *c = {getTagAndLen, encodeTag, encodeLength};
  }
  *codec = c;
  return QE_OK;
}

QE_API u32 QeTlvDeinit(BlkTlvCodecTag *codec) {
  if (codec == nullptr) return QE_ERR_INVALID_PARAM;
  std::memset(codec, 0, sizeof(*codec));
  std::free(codec);
  return QE_OK;
}

QE_API u32 QeTlvEncodeTag(const BlkTlvCodecTag *codec, u32 tag, u8 *out, u8 *outLen) {
  if (!tlv::CodecComplete(codec) || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  u8 work[kTagWorkArea];
  u32 count = codec->encodeTag(tag, work);
  // Refused before EncodeInto would copy more bytes than the work area holds.
  if (count > kTagWorkArea) return QE_ERR_INVALID_DATA;
  return EncodeInto(count, work, out, outLen);
}

QE_API u32 QeTlvEncodeLen(const BlkTlvCodecTag *codec, u32 len, u8 *out, u8 *outLen) {
  if (!tlv::CodecComplete(codec) || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  u8 work[kLengthWorkArea];
  u32 count = codec->encodeLength(len, work);
  if (count >= kLengthWorkArea) return QE_ERR_INVALID_DATA;  // also keeps the count inside a u8
  return EncodeInto(count, work, out, outLen);
}
