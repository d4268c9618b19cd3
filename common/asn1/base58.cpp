// Base58 with the Bitcoin alphabet (encoder only).
#include <cstdlib>

#include "common/asn1/qe_base_n.h"
#include "common/runtime/qe_result.h"

namespace {

// Reads the input as one big-endian number and rewrites it in base 58, with each leading zero byte
// kept as a '1'. There is no size query: a null output is refused, and a short buffer is reported
// without the needed size.
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

QE_API u32 QeBase58Encode(const u8 *data, u32 len, char *out, u32 *outLen) {
  if (data == nullptr || len == 0 || outLen == nullptr || out == nullptr) return QE_ERR_INVALID_PARAM;
  if (len > kBase58MaxInput) return QE_ERR_INVALID_PARAM;
  u32 zeros = 0;
  while (zeros < len && data[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.38: digits needed for the remaining bytes.
  u64 digits = static_cast<u64>(len - zeros) * 138 / 100 + 1;
  if (*outLen < zeros + digits + 1) return QE_ERR_BUFFER_TOO_SMALL;
  auto *work = static_cast<u8 *>(std::calloc(digits, 1));
  if (work == nullptr) return QE_ERR_NO_MEMORY;
  u64 used = 0;  // digits in use, counted from the end of work
  for (u32 i = zeros; i < len; ++i) {
    u32 carry = data[i];
    u64 j = 0;
    // Multiplies the number so far by 256 and adds the byte. For bytes 1, 0 the digit 1 becomes
    // 256 = 4 * 58 + 24, giving digits 4 and 24, or "5R".
    for (; j < used || carry != 0; ++j) {
      u8 &digit = work[digits - 1 - j];
      carry += 256u * digit;
      digit = static_cast<u8>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  u32 n = 0;
  for (; n < zeros; ++n) out[n] = kAlphabet[0];
  for (u64 j = digits - used; j < digits; ++j) out[n++] = kAlphabet[work[j]];
  out[n] = '\0';
  std::free(work);
  *outLen = n + 1;
  return QE_OK;
}
