// RC2 (RFC 2268) with the effective key length equal to the key length in bits.
#include <cstring>

#include "common/crypto/qe_symm.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

namespace {

// Encrypts and decrypts 8-byte blocks held as four little-endian 16-bit words. QeRC2SetKey
// stretches the key to 128 bytes through this table and packs them into 64 schedule words, and it
// must run before the other entry points. Those all go through Run, which checks the arguments,
// copies the data to out and works there block by block. DecryptBlock undoes EncryptBlock step by
// step in reverse, so a change to one needs the mirrored change in the other.
constexpr u8 kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad};

// The shifts run in int, and the cast drops what passed bit 15: 0x8001 rotated by 1 gives 0x10003,
// cut to 0x0003.
inline u16 Rol16(u16 x, unsigned n) { return u16((x << n) | (x >> (16 - n))); }
inline u16 Ror16(u16 x, unsigned n) { return u16((x >> n) | (x << (16 - n))); }
constexpr unsigned kShift[4] = {1, 2, 3, 5};

void EncryptBlock(const Rc2KeyTag *k, u8 *b) {
  u16 r[4];
  for (int i = 0; i < 4; ++i) r[i] = u16(b[2 * i] | (b[2 * i + 1] << 8));
  int j = 0;
  // The word before r[i] selects bit by bit between the other two: a 1 takes the bit from r[i-2],
  // a 0 from r[i-3]. Each updated word feeds the next, so the order of i matters.
  auto mix = [&]() {
    for (int i = 0; i < 4; ++i) {
      r[i] = u16(r[i] + k->words[j++] + (r[(i + 3) & 3] & r[(i + 2) & 3]) + (~r[(i + 3) & 3] & r[(i + 1) & 3]));
      r[i] = Rol16(r[i], kShift[i]);
    }
  };
  // The low six bits of the neighbouring word pick one of the 64 schedule words. j stays put, so
  // mashing uses up no schedule position.
  auto mash = [&]() {
    for (int i = 0; i < 4; ++i) r[i] = u16(r[i] + k->words[r[(i + 3) & 3] & 63]);
  };
  // 5 + 6 + 5 mixing rounds of four words use each of the 64 schedule words once in order.
  for (int n = 0; n < 5; ++n) mix();
  mash();
  for (int n = 0; n < 6; ++n) mix();
  mash();
  for (int n = 0; n < 5; ++n) mix();
  for (int i = 0; i < 4; ++i) { b[2 * i] = u8(r[i]); b[2 * i + 1] = u8(r[i] >> 8); }
}

void DecryptBlock(const Rc2KeyTag *k, u8 *b) {
  u16 r[4];
  for (int i = 0; i < 4; ++i) r[i] = u16(b[2 * i] | (b[2 * i + 1] << 8));
  // Starts at the last schedule word, since encryption used it last.
  int j = 63;
  auto rmix = [&]() {
    // Going from 3 down to 0 means the neighbours hold the values they had when encryption changed
    // r[i]. The rotation is undone before the subtraction because it was applied last.
    for (int i = 3; i >= 0; --i) {
      r[i] = Ror16(r[i], kShift[i]);
      r[i] = u16(r[i] - k->words[j--] - (r[(i + 3) & 3] & r[(i + 2) & 3]) - (~r[(i + 3) & 3] & r[(i + 1) & 3]));
    }
  };
  auto rmash = [&]() {
    for (int i = 3; i >= 0; --i) r[i] = u16(r[i] - k->words[r[(i + 3) & 3] & 63]);
  };
  for (int n = 0; n < 5; ++n) rmix();
  rmash();
  for (int n = 0; n < 6; ++n) rmix();
  rmash();
  for (int n = 0; n < 5; ++n) rmix();
  for (int i = 0; i < 4; ++i) { b[2 * i] = u8(r[i]); b[2 * i + 1] = u8(r[i] >> 8); }
}

// The data is processed in place in out (copied from data first when they differ).
u32 Run(const Rc2KeyTag *k, const u8 *data, u32 len, const u8 *iv, u8 *out, bool cbc, bool decrypt) {
  // No padding is added, so 12 bytes are refused just like an empty input.
  if (k == nullptr || data == nullptr || out == nullptr || len == 0 || len % 8 != 0) return QE_ERR_INVALID_PARAM;
  // memmove allows data and out to overlap.
  if (out != data) std::memmove(out, data, len);
  u8 chain[8] = {}, saved[8];
  // Without an iv the chain starts as zeros. iv is read after the copy into out, so the two must
  // not overlap.
  if (cbc && iv != nullptr) std::memcpy(chain, iv, 8);
  for (u32 off = 0; off < len; off += 8) {
    u8 *b = out + off;
    if (!cbc) {
      decrypt ? DecryptBlock(k, b) : EncryptBlock(k, b);
    } else if (decrypt) {
      // Decryption overwrites the ciphertext in place, yet the next block needs it as its chain
      // value.
      std::memcpy(saved, b, 8);
      DecryptBlock(k, b);
      for (int i = 0; i < 8; ++i) b[i] ^= chain[i];
      std::memcpy(chain, saved, 8);
    } else {
      for (int i = 0; i < 8; ++i) b[i] ^= chain[i];
      EncryptBlock(k, b);
      std::memcpy(chain, b, 8);
    }
  }
  return QE_OK;
}

}  // namespace

QE_API u32 QeRC2SetKey(const u8 *key, u32 keyLen, Rc2KeyTag *schedule) {
  if (key == nullptr || keyLen == 0 || schedule == nullptr) return QE_ERR_INVALID_PARAM;
  // Key bytes past the 128th are ignored.
  u32 t = keyLen > 128 ? 128 : keyLen;
  u32 bits = 8 * t;
  u8 l[128];
  std::memcpy(l, key, t);
  // Each new byte depends on the one before it and the one t places back. The sum is cut to 8 bits
  // to stay inside the table.
  for (u32 i = t; i < 128; ++i) l[i] = kPiTable[u8(l[i - 1] + l[i - t])];
  u32 t8 = (bits + 7) / 8;
  u8 tm = u8(0xFF >> (8 * t8 - bits));
  // For a 5-byte key t8 is 5 and tm is 0xFF, so l[123] is replaced here and the loop below runs
  // from 122 down to 0, reading no further than l[127].
  l[128 - t8] = kPiTable[l[128 - t8] & tm];
  for (int i = int(127 - t8); i >= 0; --i) l[i] = kPiTable[l[i + 1] ^ l[i + t8]];
  for (int i = 0; i < 64; ++i) schedule->words[i] = u32(l[2 * i]) | (u32(l[2 * i + 1]) << 8);
  qecrypto::Wipe(l, sizeof(l));
  return QE_OK;
}

QE_API u32 QeRC2EncEcb(const Rc2KeyTag *k, u8 *data, u32 len, u8 *out) { return Run(k, data, len, nullptr, out, false, false); }
QE_API u32 QeRC2DecEcb(const Rc2KeyTag *k, u8 *data, u32 len, u8 *out) { return Run(k, data, len, nullptr, out, false, true); }
// iv is not updated; to continue a message in another call, pass the last ciphertext block as the
// next iv.
QE_API u32 QeRC2EncCbc(const Rc2KeyTag *k, u8 *data, u32 len, const u8 *iv, u8 *out) {
  return Run(k, data, len, iv, out, true, false);
}
QE_API u32 QeRC2DecCbc(const Rc2KeyTag *k, u8 *data, u32 len, const u8 *iv, u8 *out) {
  return Run(k, data, len, iv, out, true, true);
}
