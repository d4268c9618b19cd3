// Base32 with the RFC 4648 alphabet, upper case only, under the size-query convention.
#include <array>
#include <cstring>

#include "common/asn1/qe_base_n.h"
#include "common/runtime/qe_result.h"

namespace {

// Converts bytes to Base32 text and back. Both directions accept a null output to ask for the
// size; the encoder reports the exact size with terminator, the decoder an upper bound. The
// decoder looks characters up in a reverse map built from the alphabet at compile time, so the two
// directions cannot drift apart.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr u8 kInvalid = 0xFF;

constexpr std::array<u8, 256> MakeMap() {
  std::array<u8, 256> map{};
  for (auto &v : map) v = kInvalid;
  for (u8 i = 0; i < 32; ++i) map[static_cast<u8>(kAlphabet[i])] = i;
  return map;
}

constexpr std::array<u8, 256> gs_pu1Map_base32 = MakeMap();

}  // namespace

QE_API u32 QeBase32Encode(const u8 *data, u32 len, char *out, u32 *outLen) {
  if (data == nullptr || len == 0 || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  // Each started group of 5 bytes gives 8 characters, plus the terminator: 6 bytes need 2 * 8 + 1
  // = 17. The 64-bit arithmetic keeps a large len from wrapping.
  u64 needed = (static_cast<u64>(len) + 4) / 5 * 8 + 1;
  if (needed > 0xFFFFFFFFu) return QE_ERR_INVALID_PARAM;
  if (out == nullptr) {
    *outLen = static_cast<u32>(needed);
    return QE_OK;
  }
  if (*outLen < needed) {
    *outLen = static_cast<u32>(needed);
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  u32 n = 0;
  for (u32 i = 0; i < len; i += 5) {
    u8 block[5] = {};
    u32 take = len - i < 5 ? len - i : 5;
    std::memcpy(block, data + i, take);
    u64 v = 0;
    for (u8 b : block) v = v << 8 | b;
    for (int k = 7; k >= 0; --k) out[n++] = kAlphabet[v >> (5 * k) & 31];
    // 1..4 bytes leave 6, 4, 3 or 1 characters that carry no data.
    static const u32 kPadChars[] = {0, 6, 4, 3, 1, 0};
    // The zero-filled block was encoded in full, so its tail is overwritten: with take 2 the last
    // 4 of the 8 characters become '='.
    for (u32 k = 0; k < kPadChars[take]; ++k) out[n - 1 - k] = '=';
  }
  out[n] = '\0';
  *outLen = n + 1;
  return QE_OK;
}

QE_API u32 QeBase32Decode(const char *text, u8 *out, u32 *outLen) {
  if (text == nullptr || outLen == nullptr || text[0] == '\0') return QE_ERR_INVALID_PARAM;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == '=') --n;
  if (n == 0 || n > 0xFFFFFFF0u) return QE_ERR_INVALID_PARAM;
  // Rounded up to whole groups, so two characters ask for 5 bytes although they decode to 1.
  u64 needed64 = (static_cast<u64>(n) + 7) / 8 * 5;
  if (needed64 > 0xFFFFFFFFu) return QE_ERR_INVALID_PARAM;
  u32 needed = static_cast<u32>(needed64);
  if (out == nullptr) {
    *outLen = needed;
    return QE_OK;
  }
  u32 written = 0;
  u32 bits = 0;
  u32 acc = 0;
  for (size_t i = 0; i < n; ++i) {
    u8 v = gs_pu1Map_base32[static_cast<u8>(text[i])];
    if (v == kInvalid) return QE_ERR_INVALID_DATA;
    // At most 7 bits are left over from earlier characters, and 5 more make 12, so a 13-bit window
    // loses nothing.
    acc = (acc << 5 | v) & 0x1FFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (written >= *outLen) {
        *outLen = needed;
        return QE_ERR_BUFFER_TOO_SMALL;
      }
      out[written++] = static_cast<u8>(acc >> bits);
    }
  }
  // A lone character supplies only 5 bits and completes no byte.
  if (written == 0) return QE_ERR_INVALID_DATA;
  *outLen = written;
  return QE_OK;
}
