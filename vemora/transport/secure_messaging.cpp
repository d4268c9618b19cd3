/*
 * Provides the padding, cipher and RSA steps that the secure transport builds its channel from.
 * The functions keep no state between calls and report bad input through their return values. The
 * RSA pair lays out a 128-byte block with pkcs1Pad, then applies the public key to the block or to
 * the signature.
 */
#include "vemora/transport/secure_messaging.h"

#include <cstring>
#include <vector>

#include "vemora/crypto/des.h"
#include "vemora/crypto/digest.h"
#include "vemora/crypto/pkcs1.h"
#include "vemora/crypto/rsa_octets.h"
#include "vemora/foundation/byte_buffer.h"
#include "vemora/foundation/wipe.h"

namespace vemora {
namespace {

constexpr int kDriverEcbEncrypt = 1, kDriverEcbDecrypt = 2;
constexpr u32 kRsaBlock = 128;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

u32 pkcs5PadInPlace(u8 *bytes, u32 length) {
  // A length that is already a multiple of 8 gets a whole extra block, so the last byte is always
  // a padding count: 5 bytes get three 03 and become 8, 16 bytes get eight 08 and become 24.
  u32 n = 8 - length % 8;
  std::memset(bytes + length, static_cast<int>(n), n);
  return length + n;
}

int smWrap(const u8 *command, u32 length, u8 *out, u32 outCapacity, const u8 key[16]) {
  u32 padded = length + 8 - length % 8;
  if (!out || (!command && length) || padded > outCapacity) return -1;
  // The padding is written behind the data, so it goes into a copy with room for it and not into
  // the caller's buffer.
  std::vector<u8> work(padded);
  if (length) std::memcpy(work.data(), command, length);
  pkcs5PadInPlace(work.data(), length);
  int rc = des3Ede2Mode(work.data(), out, kDriverEcbEncrypt, padded, key, key + 8, nullptr);
  wipeMemory(work.data(), work.size());
  return rc == 0 ? static_cast<int>(padded) : -1;
}

int smUnwrap(const u8 *enciphered, u32 length, u8 *out, u32 outCapacity, const u8 key[16]) {
  if (!enciphered || !out || length == 0 || length % 8 != 0 || length > outCapacity) return -1;
  if (des3Ede2Mode(enciphered, out, kDriverEcbDecrypt, length, key, key + 8, nullptr) != 0) return -1;
  // With `length` at least 8 and n at most 8, `length - n` below cannot go under zero. A block of
  // eight 08 bytes also returns 0, the same as bad padding; openAnswer rejects both because it
  // needs at least 2 bytes.
  u8 n = out[length - 1];
  if (n < 1 || n > 8) return 0;
  // Every padding byte must say n: a wrong key or a changed answer shows here rather than as odd data.
  for (u32 i = length - n; i < length; ++i)
    if (out[i] != n) return 0;
  return static_cast<int>(length - n);
}

ByteString hexToBytes(const char *text, u32 length) {
  ByteString out;
  if (!text) return out;
  bool odd = length % 2 != 0;
  for (u32 i = 0; i < length;) {
    int hi = 0, lo;
    // Taking the first digit alone leaves an even number for the pairs, so text[i + 1] stays in
    // range: "ABC" gives 0A BC.
    if (odd && i == 0) {
      lo = hexDigit(text[i++]);
    } else {
      hi = hexDigit(text[i]);
      lo = hexDigit(text[i + 1]);
      i += 2;
    }
    if (hi < 0 || lo < 0) return ByteString();
    out.append(static_cast<u8>(hi * 16 + lo));
  }
  return out;
}

void reverseBytes(u8 *bytes, u32 length) { reverseInPlace(bytes, length); }

bool copyNameList(const u8 *names, u32 namesLength, u32 count, ByteString &out) {
  ByteString list;
  u32 at = 0;
  for (u32 i = 0; i < count; ++i) {
    // After the last name `at` may equal namesLength; the test keeps memchr from searching past
    // the buffer.
    const void *end = at < namesLength ? std::memchr(names + at, 0, namesLength - at) : nullptr;
    if (!end) return false;
    u32 next = static_cast<u32>(static_cast<const u8 *>(end) - names) + 1;
    list.append(names + at, next - at);
    at = next;
  }
  // `out` is set only once every name has been found, so a cut-off list leaves it as it was.
  out = list;
  return true;
}

bool rsaWrapKey(const ByteString &key, const ByteString &modulus, ByteString &wrapped) {
  if (modulus.length() != kRsaBlock || key.length() > kRsaBlock) return false;
  ByteString block(static_cast<u8>(0), kRsaBlock);
  std::memcpy(block.data(), key.data(), key.length());
  bool ok = pkcs1Pad(block.data(), key.length(), kRsaBlock, PKCS1_ENCRYPT) == 0;
  ByteString result;
  ok = ok && rsaPublicEncrypt(modulus, block, result) == 0 && result.length() == kRsaBlock;
  // The block held the key in the clear, so it is wiped whether or not the encryption worked.
  wipeMemory(block.data(), block.length());
  if (ok) wrapped = result;
  return ok;
}

bool rsaVerifySha1(const ByteString &data, const ByteString &signature, const ByteString &modulus) {
  if (modulus.length() != kRsaBlock || signature.length() != kRsaBlock) return false;
  ByteBuffer digest(64);
  if (sha1Digest(digest, data) != 0 || digest.length() != 20) return false;
  ByteString expected(static_cast<u8>(0), kRsaBlock);
  std::memcpy(expected.data(), digest.data(), 20);
  if (pkcs1Pad(expected.data(), 20, kRsaBlock, PKCS1_SIGN_SHA1) != 0) return false;
  ByteString opened;
  if (rsaPublicEncrypt(modulus, signature, opened) != 0) return false;
  // The whole 128-byte block is compared instead of being parsed, so padding, DigestInfo and
  // digest must all match exactly.
  return opened == expected;
}

}  // namespace vemora
