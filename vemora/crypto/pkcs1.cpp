/*
 * Adds and removes PKCS #1 v1.5 block padding in the caller's buffer, and can also pad data to a
 * multiple of 8 or 16. Blocks are laid out in a temporary vector in the standard's order, leading
 * zero first, and reversed on the way to the buffer; pkcs1Unpad reverses its copy back before
 * parsing. For digest signatures both directions use the same table, so the prefix written is the
 * one later compared.
 */
#include "vemora/crypto/pkcs1.h"

#include <cstring>
#include <vector>

#include "vemora/crypto/rsa_octets.h"
#include "vemora/foundation/wipe.h"

namespace vemora {
namespace {

struct DigestInfo {
  int type;
  u32 digestLength;
  std::vector<u8> prefix;
};

// Built on first use and kept for the life of the program, so the pointers digestInfoFor returns
// stay valid.
const std::vector<DigestInfo> &digestInfos() {
  static const std::vector<DigestInfo> table = {
      {PKCS1_SIGN_SHA1, 20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
      {PKCS1_SIGN_MD5, 16,
       {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
      {PKCS1_SIGN_MD2, 16,
       {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10}},
      {PKCS1_SIGN_SHA256, 32,
       {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
        0x20}},
      {PKCS1_SIGN_SHA384, 48,
       {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
        0x30}},
      {PKCS1_SIGN_SHA512, 64,
       {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
        0x40}},
  };
  return table;
}

const DigestInfo *digestInfoFor(int type) {
  for (const DigestInfo &info : digestInfos())
    if (info.type == type) return &info;
  return nullptr;
}

constexpr u32 kMinimumPadding = 8;

int padToMultiple(u8 *buffer, u32 dataLength, u32 blockSize, u32 multiple) {
  // Always 1 to multiple bytes, each holding the count: with multiple 8, length 5 gains three
  // bytes of 03 and length 8 gains eight of 08.
  u32 pad = multiple - dataLength % multiple;
  // The first test keeps blockSize - dataLength from wrapping in the second.
  if (dataLength > blockSize || pad > blockSize - dataLength) return -1;
  std::memset(buffer + dataLength, static_cast<int>(pad), pad);
  return 0;
}

}  // namespace

int pkcs1Pad(u8 *buffer, u32 dataLength, u32 blockSize, int type) {
  if (!buffer) return -1;
  if (type == PKCS1_PAD8) return padToMultiple(buffer, dataLength, blockSize, 8);
  if (type == PKCS1_PAD16) return padToMultiple(buffer, dataLength, blockSize, 16);

  const DigestInfo *info = digestInfoFor(type);
  bool isSignature = info || type == PKCS1_SIGN_RAW;
  // Any other type succeeds with the buffer untouched, whereas pkcs1Unpad refuses it.
  if (!isSignature && type != PKCS1_ENCRYPT) return 0;
  if (info && dataLength != info->digestLength) return -1;
  u32 prefixLength = info ? static_cast<u32>(info->prefix.size()) : 0;
  // The parser wants the separator of a raw signature block at position 11 or later.
  u32 minimumPadding = type == PKCS1_SIGN_RAW ? kMinimumPadding + 1 : kMinimumPadding;
  // Summed in 64 bits so that a huge dataLength cannot wrap and pass the check. The 3 counts the
  // two header bytes and the separator.
  u64 fixed = 3ull + minimumPadding + prefixLength + dataLength;
  if (fixed > blockSize) return -1;

  std::vector<u8> block(blockSize);
  // The padding fills what is left: a SHA-256 digest in a 256-byte block has a 19-byte prefix, so
  // 256 - 3 - 19 - 32 = 202 bytes, with the separator at index 204 and the digest from 224.
  u32 padding = blockSize - 3 - prefixLength - dataLength;
  block[0] = 0x00;
  block[1] = isSignature ? 0x01 : 0x02;
  std::memset(&block[2], isSignature ? 0xFF : 0x80, padding);
  block[2 + padding] = 0x00;
  if (prefixLength) std::memcpy(&block[3 + padding], info->prefix.data(), prefixLength);
  if (dataLength) std::memcpy(&block[3 + padding + prefixLength], buffer, dataLength);
  reverseInPlace(block.data(), blockSize);
  std::memcpy(buffer, block.data(), blockSize);
  wipeMemory(block.data(), block.size());
  return 0;
}

int pkcs1Unpad(u8 *buffer, u32 blockLength, short *dataLength, int type) {
  if (!buffer || !dataLength || blockLength < 3) return -1;
  const DigestInfo *info = digestInfoFor(type);
  bool isSignature = info || type == PKCS1_SIGN_RAW;
  if (!isSignature && type != PKCS1_ENCRYPT) return -1;

  std::vector<u8> block(buffer, buffer + blockLength);
  reverseInPlace(block.data(), blockLength);
  int result = -1;
  u32 separator = 2;
  bool header = block[0] == 0x00 && block[1] == (isSignature ? 0x01 : 0x02);
  if (header) {
    if (isSignature)
      while (separator < blockLength && block[separator] == 0xFF) ++separator;
    else
      while (separator < blockLength && block[separator] != 0x00) ++separator;
  }
  // The bound is tested before the read, since the scan can reach the end of the block without
  // finding a separator.
  bool separated = header && separator < blockLength && block[separator] == 0x00;
  if (separated && (type != PKCS1_SIGN_RAW || separator >= 11)) {
    const u8 *rest = &block[separator + 1];
    u32 restLength = blockLength - separator - 1;
    const u8 *data = rest;
    u32 length = restLength;
    // The length is returned through a short, so longer data is refused.
    bool ok = restLength <= 0x7FFF;
    if (info) {
      u32 prefixLength = static_cast<u32>(info->prefix.size());
      // With a digest type the rest must be exactly prefix plus digest; trailing bytes or another
      // algorithm's prefix fail.
      ok = restLength == prefixLength + info->digestLength &&
           std::memcmp(rest, info->prefix.data(), prefixLength) == 0;
      data = rest + prefixLength;
      length = info->digestLength;
    }
    if (ok) {
      // The first write to the buffer, so a block that fails to parse stays as the caller passed
      // it.
      std::memmove(buffer, data, length);
      *dataLength = static_cast<short>(length);
      result = 0;
    }
  }
  wipeMemory(block.data(), block.size());
  return result;
}

}  // namespace vemora
