// Base64 with the standard and the URL-safe alphabets.
#include <array>

#include "common/asn1/qe_base_n.h"

namespace {

// Encodes and decodes Base64 in two alphabets through one shared encoder and one shared decoder;
// the exported functions only choose the alphabet and the padding rule. Reverse maps are built at
// compile time from the same alphabets. A return of 0 means refusal, and otherwise the result is
// the number of characters or bytes written.
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr u8 kPad = 0xFE;         // '='
constexpr u8 kWhitespace = 0xFD;  // space, tab, CR, LF: marked apart, refused like any other stranger
constexpr u8 kInvalid = 0xFF;

// Every marker lies above 63, so one comparison separates digits from everything else.
constexpr std::array<u8, 256> MakeMap(const char *alphabet) {
  std::array<u8, 256> map{};
  for (auto &v : map) v = kInvalid;
  for (u8 i = 0; i < 64; ++i) map[static_cast<u8>(alphabet[i])] = i;
  map['='] = kPad;
  map[' '] = map['\t'] = map['\r'] = map['\n'] = kWhitespace;
  return map;
}

constexpr std::array<u8, 256> gs_pu1Map_base64 = MakeMap(kStandard);
constexpr std::array<u8, 256> gs_pu1Map_base64url = MakeMap(kUrlSafe);

u32 Encode(const char *alphabet, const u8 *data, u32 len, bool pad, char *out, u32 outSize) {
  if (data == nullptr || len == 0 || out == nullptr || outSize == 0) return 0;
  // Sized for padded output even when pad is false, so an unpadded call may be refused although
  // its text would fit. One byte needs 5: four characters and the terminator.
  u64 needed = (static_cast<u64>(len) + 2) / 3 * 4 + 1;
  if (needed > outSize) return 0;
  u32 n = 0;
  u32 i = 0;
  for (; len - i >= 3; i += 3) {
    u32 v = static_cast<u32>(data[i]) << 16 | data[i + 1] << 8 | data[i + 2];
    out[n++] = alphabet[v >> 18];
    out[n++] = alphabet[v >> 12 & 63];
    out[n++] = alphabet[v >> 6 & 63];
    out[n++] = alphabet[v & 63];
  }
  u32 rest = len - i;
  if (rest != 0) {
    // Missing bytes count as zero bits. The single byte 0x41 gives v = 0x410000 and the characters
    // "QQ", followed by two pads if wanted.
    u32 v = static_cast<u32>(data[i]) << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out[n++] = alphabet[v >> 18];
    out[n++] = alphabet[v >> 12 & 63];
    if (rest == 2) out[n++] = alphabet[v >> 6 & 63];
    if (pad) {
      for (u32 k = rest; k < 3; ++k) out[n++] = '=';
    }
  }
  out[n] = '\0';
  return n;
}

// There is no capacity parameter, so the caller provides 3 bytes for every 4 characters, plus up
// to 2 for an incomplete last group.
u32 Decode(const std::array<u8, 256> &map, bool paddingRequired, const char *text, u32 len, u8 *out) {
  if (text == nullptr || len == 0 || out == nullptr) return 0;
  u32 written = 0;
  u32 pending = 0;
  u32 pads = 0;
  u32 group = 0;
  for (u32 i = 0; i < len; ++i) {
    u8 v = map[static_cast<u8>(text[i])];
    if (v == kPad) {
      ++pads;
      continue;
    }
    // Once a pad has been seen, only further pads may follow.
    if (v >= 64 || pads != 0) return 0;
    group = group << 6 | v;
    if (++pending == 4) {
      out[written++] = static_cast<u8>(group >> 16);
      out[written++] = static_cast<u8>(group >> 8);
      out[written++] = static_cast<u8>(group);
      pending = 0;
      group = 0;
    }
  }
  if (pending == 0) return written;
  // One character carries 6 bits, too few for a byte.
  if (pending == 1) return 0;
  if (paddingRequired && pending + pads != 4) return 0;
  // Moves the digits to where a full group would have them: "QQ==" leaves 0x410, shifted by 12 to
  // 0x410000, whose top byte is 0x41.
  group <<= 6 * (4 - pending);
  out[written++] = static_cast<u8>(group >> 16);
  if (pending == 3) out[written++] = static_cast<u8>(group >> 8);
  return written;
}

}  // namespace

QE_API u32 QeBase64Encode(const u8 *data, u32 len, char *out, u32 outSize) {
  return Encode(kStandard, data, len, true, out, outSize);
}

QE_API u32 QeBase64UrlEncode(const u8 *data, u32 len, u32 pad, char *out, u32 outSize) {
  return Encode(kUrlSafe, data, len, pad != 0, out, outSize);
}

QE_API u32 QeBase64Decode(const char *text, u32 len, u8 *out) {
  return Decode(gs_pu1Map_base64, true, text, len, out);
}

QE_API u32 QeBase64UrlDecode(const char *text, u32 len, u8 *out) {
  return Decode(gs_pu1Map_base64url, false, text, len, out);
}
