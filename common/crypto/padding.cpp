// Framing modes: left zero fill, PKCS#1 v1.5 block types 1 and 2, the type-9 variant, PKCS#5 and
// ISO/IEC 7816-4. A given *outLen is the capacity of out: a short buffer is refused, never overrun.
#include <cstring>

#include "common/crypto/qe_rand.h"
#include "common/runtime/qe_result.h"

namespace {

bool IsPkcs1Mode(u32 mode) {
  return mode == PADDING_PKCS1_TYPE1 || mode == PADDING_PKCS1_TYPE2 || mode == PADDING_TYPE9;
}

// The size-query rule shared by both directions: out NULL reports, a short capacity refuses.
u32 CheckRoom(u8 *out, u32 *outLen, u32 needed) {
  if (out != nullptr && outLen != nullptr && *outLen < needed) {
    *outLen = needed;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  return QE_OK;
}

// For zero fill and the PKCS#1 modes size is the whole frame's length; for PKCS#5 and ISO 7816-4
// it is a block length. It must not be zero, because the block modes divide by it.
u32 FramedLength(u32 inLen, u32 mode, u32 size, u32 *framed) {
  switch (mode) {
    case PADDING_ZERO:
      if (size < inLen) return QE_ERR_INVALID_PARAM;
      *framed = size;
      return QE_OK;
    case PADDING_PKCS1_TYPE1:
    case PADDING_PKCS1_TYPE2:
    case PADDING_TYPE9:
      // The leading zero, the type and the closing zero take three bytes, so a 128-byte frame
      // carries 1 to 125 bytes of data. Testing size < 4 first keeps size - 3 from wrapping.
      if (inLen == 0 || size < 4 || inLen > size - 3) return QE_ERR_INVALID_PARAM;
      *framed = size;
      return QE_OK;
    case PADDING_PKCS5: {
      if (size > 255) return QE_ERR_INVALID_PARAM;
      // Aligned input gains a whole block, so there is a pad to remove in every case: with size
      // 16, 13 bytes become 16 and 16 become 32. The sum is 64-bit so that the next check can see
      // it pass 32 bits.
      u64 total = u64(inLen) + size - inLen % size;
      if (total > 0xFFFFFFFFu) return QE_ERR_DATA_LENGTH;
      *framed = u32(total);
      return QE_OK;
    }
    case PADDING_ISO7816: {
      u32 r = inLen % size;
      // Unlike PKCS#5, aligned input gets no pad: with size 16, 13 bytes become 16, 16 stay 16,
      // and empty input gets a full block.
      u64 total = u64(inLen) + (r != 0 ? size - r : inLen == 0 ? size : 0);
      if (total > 0xFFFFFFFFu) return QE_ERR_DATA_LENGTH;
      *framed = u32(total);
      return QE_OK;
    }
    default:
      return QE_ERR_INVALID_PARAM;
  }
}

}  // namespace

QE_API u32 QePadding(const u8 *in, u32 inLen, u32 mode, u32 size, u8 *out, u32 *outLen) {
  if ((in == nullptr && inLen != 0) || size == 0) return QE_ERR_INVALID_PARAM;
  u32 framed = 0;
  u32 rc = FramedLength(inLen, mode, size, &framed);
  if (rc != QE_OK) return rc;
  rc = CheckRoom(out, outLen, framed);
  if (rc != QE_OK) return rc;
  if (out != nullptr) {
    if (mode == PADDING_ZERO || IsPkcs1Mode(mode)) {
      // The data goes to the end; move it first so that out may equal in.
      if (inLen != 0) std::memmove(out + framed - inLen, in, inLen);
      u32 front = framed - inLen;
      if (mode == PADDING_ZERO) {
        std::memset(out, 0, front);
      } else {
        out[0] = 0x00;
        out[1] = u8(mode);
        // FramedLength left front at 3 or more, so this cannot wrap. With size 128 and 20 data
        // bytes, front is 108, filler is 105 and the closing zero lands at out[107].
        u32 filler = front - 3;
        // The random filler must hold no zero byte, since removal takes the first zero as the
        // filler's end.
        if (mode == PADDING_PKCS1_TYPE2) {
          if (filler != 0 && QeGetRandNoZero(out + 2, filler) != QE_OK) return QE_ERR_RANDOM;
        } else {
          std::memset(out + 2, 0xFF, filler);
        }
        out[front - 1] = 0x00;
      }
    } else {
      if (inLen != 0) std::memmove(out, in, inLen);
      u32 pad = framed - inLen;
      if (mode == PADDING_PKCS5) {
        std::memset(out + inLen, int(pad), pad);
      } else if (pad != 0) {
        out[inLen] = 0x80;
        std::memset(out + inLen + 1, 0, pad - 1);
      }
    }
  }
  if (outLen != nullptr) *outLen = framed;
  return QE_OK;
}

QE_API u32 QePaddingRemove(const u8 *in, u32 inLen, u32 mode, u32 size, u8 *out, u32 *outLen) {
  if (in == nullptr || inLen == 0 || size == 0) return QE_ERR_INVALID_PARAM;
  u32 start = 0, length = 0;
  switch (mode) {
    case PADDING_ZERO: {
      if (inLen != size) return QE_ERR_INVALID_PARAM;
      while (start < inLen && in[start] == 0) ++start;
      // Leading zeros of the data itself cannot be told from the fill and go with it; all-zero
      // input gives length 0.
      length = inLen - start;
      break;
    }
    case PADDING_PKCS1_TYPE1:
    case PADDING_PKCS1_TYPE2:
    case PADDING_TYPE9: {
      if (inLen != size || size < 4) return QE_ERR_INVALID_PARAM;
      if (in[0] != 0x00 || in[1] != u8(mode)) return QE_ERR_INVALID_DATA;
      u32 i = 2;
      if (mode == PADDING_PKCS1_TYPE2) {
        while (i < inLen && in[i] != 0x00) ++i;
      } else {
        while (i < inLen && in[i] == 0xFF) ++i;
        if (i < inLen && in[i] != 0x00) return QE_ERR_INVALID_DATA;
      }
      // i == inLen means no closing zero was found, and i == inLen - 1 means no data follows it.
      // Both are refused, as framing takes no empty data in these modes.
      if (i > inLen - 2) return QE_ERR_INVALID_DATA;
      start = i + 1;
      length = inLen - start;
      break;
    }
    case PADDING_PKCS5: {
      if (inLen % size != 0) return QE_ERR_INVALID_PARAM;
      u32 n = in[inLen - 1];
      if (n == 0 || n > size || n > inLen) return QE_ERR_INVALID_DATA;
      for (u32 i = 0; i < n; ++i)
        if (in[inLen - 1 - i] != n) return QE_ERR_INVALID_DATA;
      length = inLen - n;
      break;
    }
    case PADDING_ISO7816: {
      if (inLen % size != 0) return QE_ERR_INVALID_PARAM;
      u32 i = inLen, zeros = 0;
      while (i > 0 && in[i - 1] == 0x00) {
        --i;
        ++zeros;
      }
      if (zeros > size || i == 0) return QE_ERR_INVALID_DATA;
      // Without an 0x80 marker the whole input is returned, trailing zeros included, because
      // aligned data was framed with no pad.
      length = in[i - 1] == 0x80 ? i - 1 : inLen;
      break;
    }
    default:
      return QE_ERR_INVALID_PARAM;
  }
  u32 rc = CheckRoom(out, outLen, length);
  if (rc != QE_OK) return rc;
  if (out != nullptr && length != 0) std::memmove(out, in + start, length);
  if (outLen != nullptr) *outLen = length;
  return QE_OK;
}
