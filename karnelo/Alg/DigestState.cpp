/*
 * Computes MD5, SHA-1, the SHA-2 family and SM3 over one shared frame of buffering and padding,
 * with a separate compression function per algorithm family. Update compresses whole blocks
 * straight from the caller's data and keeps the tail in m_buffer; Final appends the padding and
 * the bit length and writes out the state words. The state is eight 64-bit words for every kind,
 * and the 32-bit algorithms use only the low half of each. ChainingValue reads the same state
 * without padding, so it has to be called before Final.
 */
#include "karnelo/Alg/DigestState.h"

#include <cmath>
#include <cstring>

#include "karnelo/Bin/BlockBuffer.h"
#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/sm/sm3.h"

namespace Tokra {

namespace {

// The rotation count must lie between 1 and the word width less 1: a count of 0 would shift by the
// full width, which C++ leaves undefined. The counts used here run from 1 to 61.
u32 Rotl32(u32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }
u32 Rotr32(u32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }
u64 Rotr64(u64 x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// Assembling the word byte by byte works at any alignment and on any host byte order. The cast
// before the shift by 24 keeps a top byte of 0x80 or more out of the sign bit of an int.
u32 Load32Be(const u8* p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}
u32 Load32Le(const u8* p) {
  return (static_cast<u32>(p[3]) << 24) | (static_cast<u32>(p[2]) << 16) | (static_cast<u32>(p[1]) << 8) | p[0];
}
u64 Load64Be(const u8* p) { return (static_cast<u64>(Load32Be(p)) << 32) | Load32Be(p + 4); }

// Emits the low bytes of value, highest first: 0x01020304 with bytes = 4 gives 01 02 03 04.
// Anything above the requested bytes is dropped.
void PutBe(std::vector<u8>& out, u64 value, size_t bytes) {
  for (size_t i = bytes; i-- > 0;) out.push_back(static_cast<u8>(value >> (8 * i)));
}

constexpr u32 kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr u64 kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// MD5's additive constants: the integer part of |sin(i + 1)| x 2^32.
const std::array<u32, 64>& Md5K() {
  // Built once, on the first MD5 block; the initialisation of a local static is thread-safe. The
  // first entry is sin(1) = 0.8414..., which scales to 0xd76aa478.
  static const std::array<u32, 64> table = [] {
    std::array<u32, 64> k{};
    for (int i = 0; i < 64; ++i) k[i] = static_cast<u32>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    return k;
  }();
  return table;
}

void Md5Compress(std::array<u64, 8>& state, const u8* block) {
  // The row is the round (i / 16) and the column the step within a group of four (i % 4).
  static constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  const std::array<u32, 64>& k = Md5K();
  u32 m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32Le(block + 4 * i);
  u32 a = static_cast<u32>(state[0]), b = static_cast<u32>(state[1]), c = static_cast<u32>(state[2]),
      d = static_cast<u32>(state[3]);
  for (unsigned i = 0; i < 64; ++i) {
    u32 f;
    unsigned g;
    // Each round visits all sixteen message words in its own order: round two starts with words 1,
    // 6, 11 and round three with 5, 8, 11.
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    // The sum needs the old a, so it is taken before the registers move. By the time b changes, c
    // already holds its old value.
    f += a + k[i] + m[g];
    a = d;
    d = c;
    c = b;
    b += Rotl32(f, kShift[i / 16][i % 4]);
  }
  // The cast reduces the sum modulo 2^32 and keeps the upper half of the 64-bit state word zero.
  state[0] = static_cast<u32>(state[0] + a);
  state[1] = static_cast<u32>(state[1] + b);
  state[2] = static_cast<u32>(state[2] + c);
  state[3] = static_cast<u32>(state[3] + d);
}

void Sha1Compress(std::array<u64, 8>& state, const u8* block) {
  u32 w[80];
  for (int t = 0; t < 16; ++t) w[t] = Load32Be(block + 4 * t);
  // The rotation by one bit is what sets this schedule apart from that of SHA-0; without it the
  // digest is a different one.
  for (int t = 16; t < 80; ++t) w[t] = Rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  u32 a = static_cast<u32>(state[0]), b = static_cast<u32>(state[1]), c = static_cast<u32>(state[2]),
      d = static_cast<u32>(state[3]), e = static_cast<u32>(state[4]);
  for (int t = 0; t < 80; ++t) {
    u32 f, k;
    if (t < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
    else if (t < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
    else if (t < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
    else { f = b ^ c ^ d; k = 0xCA62C1D6; }
    // Computed from all five registers before the shifts below overwrite them.
    const u32 temp = Rotl32(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = Rotl32(b, 30);
    b = a;
    a = temp;
  }
  const u32 add[5] = {a, b, c, d, e};
  for (int i = 0; i < 5; ++i) state[i] = static_cast<u32>(state[i] + add[i]);
}

void Sha256Compress(std::array<u64, 8>& state, const u8* block) {
  u32 w[64];
  for (int t = 0; t < 16; ++t) w[t] = Load32Be(block + 4 * t);
  // Expands the 16 message words to 64, each built from words 2, 7, 15 and 16 places back, so the
  // loop has to run upwards.
  for (int t = 16; t < 64; ++t) {
    const u32 s0 = Rotr32(w[t - 15], 7) ^ Rotr32(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const u32 s1 = Rotr32(w[t - 2], 17) ^ Rotr32(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  u32 v[8];
  for (int i = 0; i < 8; ++i) v[i] = static_cast<u32>(state[i]);
  for (int t = 0; t < 64; ++t) {
    const u32 s1 = Rotr32(v[4], 6) ^ Rotr32(v[4], 11) ^ Rotr32(v[4], 25);
    const u32 ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const u32 t1 = v[7] + s1 + ch + kSha256K[t] + w[t];
    const u32 s0 = Rotr32(v[0], 2) ^ Rotr32(v[0], 13) ^ Rotr32(v[0], 22);
    const u32 maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    const u32 t2 = s0 + maj;
    // All eight registers move up one place, after t1 and t2 have been taken from the old values.
    // Slot 4 then holds the former v[3], to which t1 is added, and slot 0 is replaced outright.
    for (int i = 7; i > 0; --i) v[i] = v[i - 1];
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; ++i) state[i] = static_cast<u32>(state[i] + v[i]);
}

// The same scheme as SHA-256 with 64-bit words, 80 rounds and its own rotation counts. It serves
// SHA-384 too, which differs only in its initial state and in how much of the state Final writes
// out. The additions wrap modulo 2^64 by themselves, so no casts are needed.
void Sha512Compress(std::array<u64, 8>& state, const u8* block) {
  u64 w[80];
  for (int t = 0; t < 16; ++t) w[t] = Load64Be(block + 8 * t);
  for (int t = 16; t < 80; ++t) {
    const u64 s0 = Rotr64(w[t - 15], 1) ^ Rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
    const u64 s1 = Rotr64(w[t - 2], 19) ^ Rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::array<u64, 8> v = state;
  for (int t = 0; t < 80; ++t) {
    const u64 s1 = Rotr64(v[4], 14) ^ Rotr64(v[4], 18) ^ Rotr64(v[4], 41);
    const u64 ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const u64 t1 = v[7] + s1 + ch + kSha512K[t] + w[t];
    const u64 s0 = Rotr64(v[0], 28) ^ Rotr64(v[0], 34) ^ Rotr64(v[0], 39);
    const u64 maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    for (int i = 7; i > 0; --i) v[i] = v[i - 1];
    v[4] += t1;
    v[0] = t1 + s0 + maj;
  }
  for (int i = 0; i < 8; ++i) state[i] += v[i];
}

}  // namespace

// MD5 fills four state words and SHA-1 five; the remaining ones stay zero and are never read for
// these kinds.
ChainedDigest::ChainedDigest(Kind kind) : m_kind(kind) {
  switch (kind) {
    case Kind::Md5: m_state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}; break;
    case Kind::Sha1: m_state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}; break;
    case Kind::Sha256:
      m_state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
      break;
    case Kind::Sha384:
      m_state = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                 0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
      break;
    case Kind::Sha512:
      m_state = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                 0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
      break;
    case Kind::Sm3: {
      const std::array<u32, 8> initial = Sm3InitialState();
      for (size_t i = 0; i < 8; ++i) m_state[i] = initial[i];
      break;
    }
  }
}

// The buffer can still hold the tail of the hashed data, which may be secret.
ChainedDigest::~ChainedDigest() { WipeBytes(m_buffer, sizeof m_buffer); }

size_t ChainedDigest::DigestSize() const {
  switch (m_kind) {
    case Kind::Md5: return 16;
    case Kind::Sha1: return 20;
    case Kind::Sha384: return 48;
    case Kind::Sha512: return 64;
    // SHA-256 and SM3.
    default: return 32;
  }
}

size_t ChainedDigest::BlockSize() const { return m_kind == Kind::Sha384 || m_kind == Kind::Sha512 ? 128 : 64; }

void ChainedDigest::Compress(const u8* block) {
  switch (m_kind) {
    case Kind::Md5: Md5Compress(m_state, block); break;
    case Kind::Sha1: Sha1Compress(m_state, block); break;
    case Kind::Sha256: Sha256Compress(m_state, block); break;
    case Kind::Sha384:
    case Kind::Sha512: Sha512Compress(m_state, block); break;
    case Kind::Sm3: {
      // The SM3 step works on 32-bit words, so the state is narrowed for the call and widened
      // again afterwards.
      std::array<u32, 8> words;
      for (size_t i = 0; i < 8; ++i) words[i] = static_cast<u32>(m_state[i]);
      sm3_process(words, block);
      for (size_t i = 0; i < 8; ++i) m_state[i] = words[i];
      break;
    }
  }
}

void ChainedDigest::Update(const u8* data, size_t length) {
  if (data == nullptr || length == 0) return;
  const size_t block = BlockSize();
  m_totalBytes += length;
  if (m_buffered > 0) {
    // While the block is still not full there is nothing to compress, and the bytes wait for the
    // next call.
    if (!TopUpBlock(m_buffer, m_buffered, block, data, length)) return;
    Compress(m_buffer);
    m_buffered = 0;
  }
  // With 64-byte blocks and an empty buffer, 150 bytes give two compressed blocks and a tail of
  // 22. The tail is always shorter than a block, and Final relies on that to have room for its
  // first padding byte.
  for (; length >= block; data += block, length -= block) Compress(data);
  std::memcpy(m_buffer, data, length);
  m_buffered = length;
}

std::vector<u8> ChainedDigest::Final() {
  const size_t block = BlockSize();
  // The algorithms with 128-byte blocks reserve 16 bytes for the length. Only the low 8 are
  // written below; the upper 8 stay zero from the memset.
  const size_t lengthField = block == 128 ? 16 : 8;
  const u64 bits = m_totalBytes * 8;
  m_buffer[m_buffered++] = 0x80;
  // When the length field no longer fits, the padding runs into an extra block. With SHA-256 a
  // tail of 55 bytes becomes 56 with the 0x80 and still fits; a tail of 56 becomes 57 and needs
  // the second block.
  if (m_buffered > block - lengthField) {
    std::memset(m_buffer + m_buffered, 0, block - m_buffered);
    Compress(m_buffer);
    m_buffered = 0;
  }
  std::memset(m_buffer + m_buffered, 0, block - m_buffered);
  // For a 3-byte message the bit length is 24 (0x18): MD5 stores that byte at offset 56 of the
  // block, the others at offset 63.
  for (size_t i = 0; i < 8; ++i) {
    const u8 byte = static_cast<u8>(bits >> (8 * i));
    if (m_kind == Kind::Md5)
      m_buffer[block - 8 + i] = byte;  // little-endian length
    else
      m_buffer[block - 1 - i] = byte;
  }
  Compress(m_buffer);
  m_buffered = 0;

  std::vector<u8> digest;
  if (m_kind == Kind::Md5) {
    // MD5 writes its words least significant byte first, unlike all the other kinds.
    for (size_t i = 0; i < 4; ++i)
      for (size_t b = 0; b < 4; ++b) digest.push_back(static_cast<u8>(m_state[i] >> (8 * b)));
    return digest;
  }
  const size_t wordSize = block == 128 ? 8 : 4;
  // The loop stops at the digest size, so SHA-384 emits six of its eight words.
  for (size_t i = 0; digest.size() < DigestSize(); ++i) PutBe(digest, m_state[i], wordSize);
  return digest;
}

// Bytes still waiting in m_buffer are not reflected in the result. MD5 words also come out most
// significant byte first here: the initial word 0x67452301 gives 67 45 23 01, where Final would
// give 01 23 45 67.
std::vector<u8> ChainedDigest::ChainingValue() const {
  const size_t wordSize = DigestSize() < 48 ? 4 : 8;
  const size_t bytes = m_kind == Kind::Sha384 ? 64 : DigestSize();
  std::vector<u8> out;
  for (size_t i = 0; out.size() < bytes; ++i) PutBe(out, m_state[i], wordSize);
  return out;
}

}  // namespace Tokra
