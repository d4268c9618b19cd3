// The device signature of a certificate request and SM2 verification on the card.
#include <cstring>

#include "common/runtime/qe_result.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_result.h"

namespace qe::fat {

// Builds two card commands, sends them through SendPlain and picks apart the answer to one of
// them. CosSignP10PlusDevSig packs its inputs as three tagged fields and passes the answer to this
// parser, which copies values tagged C0 to C2 into the caller's buffers and steps over other tags.
// CosSm2Verify returns just a result code.
u32 ParseDeviceSignatureAnswer(const u8 *answer, u32 len, BlkCosDevSigOutTag *out) {
  if (answer == nullptr && len != 0) return QE_ERR_INVALID_PARAM;
  u32 at = 0;
  while (len - at >= 3) {
    const u8 tag = answer[at];
    const u32 valueLen = Be16At(answer + at + 1);
    at += 3;
    // Keeps at within len, so the unsigned len - at cannot wrap.
    if (valueLen > len - at) return COS_ERR_ANSWER;
    if (tag >= 0xC0 && tag <= 0xC2 && out != nullptr) {
      const u32 i = tag - 0xC0;
      if (out->valueLen[i] != nullptr) {
        // Too little room stores the length needed and stops; outputs already filled stay filled.
        if (out->value[i] == nullptr || *out->valueLen[i] < valueLen) return *out->valueLen[i] = valueLen, COS_ERR_BUFFER;
        std::memcpy(out->value[i], answer + at, valueLen);
        *out->valueLen[i] = valueLen;
      }
    }
    at += valueLen;
  }
  return 0;
}

}  // namespace qe::fat

using namespace qe::fat;

QE_API u32 CosSignP10PlusDevSig(u32 slot, u16 word1, const u8 request[3], u16 word2, const u8 *first, u32 firstLen,
                                const u8 *second, u32 secondLen, BlkCosDevSigOutTag *out) {
  if (request == nullptr || (first == nullptr && firstLen != 0) || (second == nullptr && secondLen != 0) ||
      firstLen > 0xFFFF || secondLen > 255 || firstLen + secondLen + 15 > 0xFFFF)
    return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0xFB, 0x00, 0x00};
  // The extra 15 bytes are 10 for the whole C0 field, 3 for C1's tag and length, and 2 for C2's.
  a.ExtLength(firstLen + secondLen + 15).Byte(0xC0).Byte(0x08).Byte(0x00).Be16(word1).Bytes(request, 3).Be16(word2);
  a.Byte(0xC1).Be16(firstLen).Bytes(first, firstLen).Byte(0xC2).Byte(static_cast<u8>(secondLen)).Bytes(second, secondLen);
  std::vector<u8> answer(2048);
  u32 got = 0;
  u32 rc = SendPlain(slot, a.Data(), a.Size(), answer.data(), static_cast<u32>(answer.size()), &got);
  // The buffer that was too small is the local one, so that code would wrongly point callers at
  // their own.
  if (rc == QE_ERR_BUFFER_TOO_SMALL) return COS_ERR_ANSWER;
  if (rc != 0) return rc;
  return ParseDeviceSignatureAnswer(answer.data(), got, out);
}

QE_API u32 CosSm2Verify(u32 slot, u16 keyId, const u8 *a, u32 aLen, const u8 *b, u32 bLen) {
  if ((a == nullptr && aLen != 0) || (b == nullptr && bLen != 0) || u64{aLen} + bLen + 2 > 255)
    return QE_ERR_INVALID_PARAM;
  // Two bytes of the data are the key id; the check above keeps the sum within the single length
  // byte.
  ApduBuilder c{0x80, 0x30, 0x03, 0x00, static_cast<u8>(aLen + bLen + 2)};
  c.Bytes(b, bLen).Bytes(a, aLen).Be16(keyId);
  u8 answer[16];
  u32 got = 0;
  u32 rc = SendPlain(slot, c.Data(), c.Size(), answer, sizeof answer, &got);
  return rc == QE_ERR_BUFFER_TOO_SMALL ? 0u : rc;
}
