// DES (FIPS 46-3) and triple DES EDE (SP 800-67). Each thread keeps the subkeys of its last few keys, so the
// short calls of secure messaging do not derive them again; triple DES runs the initial and final
// permutations once per block, not once per stage.
#include <cstring>

#include "common/crypto/qe_symm.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

namespace qecrypto {
namespace {

constexpr u8 kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                        62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                        57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                        61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr u8 kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                       2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr u8 kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                         35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                         46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr u8 kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                         26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                         51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr u8 kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr u8 kSbox[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11,
     9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14,
     10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10,
     6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12,
     0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14,
     12, 11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3,
     11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12,
     1, 10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11,
     12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10,
     3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9,
     10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14,
     0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7,
     6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12,
     2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15,
     14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11,
     0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0,
     3, 5, 6, 11}};

// Bit positions count from 1 at the most significant bit, as the standard writes them.
constexpr u64 Permute(u64 in, unsigned inBits, const u8 *table, unsigned outBits) {
  u64 out = 0;
  for (unsigned i = 0; i < outBits; ++i) out = (out << 1) | ((in >> (inBits - table[i])) & 1);
  return out;
}

// Byte-sliced lookups for the initial and final permutations, and S-boxes merged with P.
struct Tables {
  u64 ip[8][256];
  u64 fp[8][256];
  u32 sp[8][64];
  constexpr Tables() : ip(), fp(), sp() {
    u8 inverse[64] = {};
    for (int i = 0; i < 64; ++i) inverse[kIp[i] - 1] = u8(i + 1);
    for (int byte = 0; byte < 8; ++byte)
      for (int v = 0; v < 256; ++v) {
        u64 in = u64(v) << (56 - 8 * byte);
        ip[byte][v] = Permute(in, 64, kIp, 64);
        fp[byte][v] = Permute(in, 64, inverse, 64);
      }
    for (int box = 0; box < 8; ++box)
      for (int b = 0; b < 64; ++b) {
        int row = ((b >> 4) & 2) | (b & 1), col = (b >> 1) & 15;
        u64 placed = u64(kSbox[box][row * 16 + col]) << (28 - 4 * box);
        sp[box][b] = u32(Permute(placed, 32, kP, 32));
      }
  }
};
constexpr Tables kTables;

u64 Lookup(const u64 (&table)[8][256], u64 x) {
  u64 out = 0;
  for (int byte = 0; byte < 8; ++byte) out |= table[byte][(x >> (56 - 8 * byte)) & 0xFF];
  return out;
}

// Per round, in encryption order, the eight 6-bit pieces placed where the round meets them: pieces 0, 2, 4,
// 6 at bits 26, 18, 10, 2 of the first word, pieces 1, 3, 5, 7 there in the second.
struct Subkeys {
  u32 k[16][2];
};

void GenSubKey(const u8 *key, Subkeys *out) {
  u64 k = LoadBe64(key);
  u64 cd = Permute(k, 64, kPc1, 56);
  u32 c = u32(cd >> 28) & 0x0FFFFFFF, d = u32(cd) & 0x0FFFFFFF;
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    u64 sub = Permute((u64(c) << 28) | d, 56, kPc2, 48);
    out->k[round][0] = out->k[round][1] = 0;
    for (int i = 0; i < 8; ++i) out->k[round][i % 2] |= u32((sub >> (42 - 6 * i)) & 0x3F) << (26 - 8 * (i / 2));
  }
}

// The 16 rounds on the halves after the initial permutation; decryption takes the subkeys backwards. The
// halves come out swapped, as the final permutation (or the next stage) expects them.
inline void Rounds(u32 &l, u32 &r, const Subkeys &keys, bool decrypt) {
  for (int round = 0; round < 16; ++round) {
    const u32 *k = keys.k[decrypt ? 15 - round : round];
    // The expansion: piece i is the top six bits of r rotated left by 4i - 1.
    u32 even = Rotl32(r, 31) ^ k[0], odd = Rotl32(r, 3) ^ k[1];
    const auto &sp = kTables.sp;
    u32 f = sp[0][(even >> 26) & 0x3F] ^ sp[2][(even >> 18) & 0x3F] ^ sp[4][(even >> 10) & 0x3F] ^
            sp[6][(even >> 2) & 0x3F] ^ sp[1][(odd >> 26) & 0x3F] ^ sp[3][(odd >> 18) & 0x3F] ^
            sp[5][(odd >> 10) & 0x3F] ^ sp[7][(odd >> 2) & 0x3F];
    u32 next = l ^ f;
    l = r;
    r = next;
  }
  u32 t = l;
  l = r;
  r = t;
}

// The subkeys of up to three keys (K1, K2, K3), kept per thread for the keys used last. Entries are wiped
// when they are replaced and when the thread ends.
struct Schedule {
  u32 alg = 0;
  u8 key[24] = {};
  Subkeys sub[3] = {};
};

size_t KeyLength(u32 alg) { return alg == SYMM_ALG_3DES_3KEY ? 24 : alg == SYMM_ALG_3DES_2KEY ? 16 : 8; }

bool SameKey(const Schedule &s, u32 alg, const u8 *key) {
  u8 diff = u8(s.alg != alg);
  for (size_t i = 0; i < KeyLength(alg); ++i) diff |= u8(s.key[i] ^ key[i]);
  return diff == 0;
}

struct ScheduleCache {
  static constexpr int kEntries = 2;
  Schedule entries[kEntries];
  int next = 0;  // the entry to replace
  ~ScheduleCache() { Clear(); }
  void Clear() {
    for (auto &e : entries) WipeObject(e);
  }
  const Schedule &Get(u32 alg, const u8 *key) {
    for (const auto &e : entries)
      if (SameKey(e, alg, key)) return e;
    Schedule &e = entries[next];
    next = (next + 1) % kEntries;
    WipeObject(e);
    e.alg = alg;
    std::memcpy(e.key, key, KeyLength(alg));
    const u8 *k3 = alg == SYMM_ALG_3DES_3KEY ? key + 16 : key;
    GenSubKey(key, &e.sub[0]);
    if (alg != SYMM_ALG_DES) {
      GenSubKey(key + 8, &e.sub[1]);
      GenSubKey(k3, &e.sub[2]);
    }
    return e;
  }
};
thread_local ScheduleCache t_schedules;

}  // namespace

void ClearDesScheduleCache() { t_schedules.Clear(); }

void DesBlocks(u32 alg, bool cbc, bool decrypt, const u8 *key, const u8 *iv, const u8 *in, u32 len, u8 *out) {
  // Encryption runs E(K1) D(K2) E(K3); decryption D(K3) E(K2) D(K1).
  const Schedule &s = t_schedules.Get(alg, key);
  bool triple = alg != SYMM_ALG_DES;
  const Subkeys &first = decrypt && triple ? s.sub[2] : s.sub[0], &last = decrypt ? s.sub[0] : s.sub[2];
  u64 chain = iv == nullptr ? 0 : LoadBe64(iv);
  for (u32 off = 0; off < len; off += 8) {
    u64 block = LoadBe64(in + off);
    u64 input = block;
    if (cbc && !decrypt) block ^= chain;
    u64 x = Lookup(kTables.ip, block);
    u32 l = u32(x >> 32), r = u32(x);
    Rounds(l, r, first, decrypt);
    if (triple) {
      // Between stages the final and the next initial permutation cancel out.
      Rounds(l, r, s.sub[1], !decrypt);
      Rounds(l, r, last, decrypt);
    }
    block = Lookup(kTables.fp, (u64(l) << 32) | r);
    if (cbc) {
      if (decrypt) {
        block ^= chain;
        chain = input;
      } else {
        chain = block;
      }
    }
    StoreBe64(out + off, block);
  }
}

}  // namespace qecrypto

QE_API u32 DesEncDec(u32 alg, u32 cbc, u32 decrypt, const u8 *key, const u8 *iv, const u8 *in, u32 inLen, u8 *out,
                     u32 *outLen) {
  if ((alg != SYMM_ALG_DES && alg != SYMM_ALG_3DES_2KEY && alg != SYMM_ALG_3DES_3KEY) || key == nullptr ||
      in == nullptr || out == nullptr || inLen == 0 || inLen % 8 != 0)
    return QE_ERR_INVALID_PARAM;
  qecrypto::DesBlocks(alg, cbc != 0, decrypt != 0, key, iv, in, inLen, out);
  if (outLen != nullptr) *outLen = inLen;
  return QE_OK;
}
