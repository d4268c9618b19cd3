// DES (FIPS 46-3) and triple DES EDE (SP 800-67). Each thread keeps the subkeys of its last few keys, so the
// short calls of secure messaging do not derive them again; triple DES runs the initial and final
// permutations once per block, not once per stage.
#include <cstring>

#include "common/crypto/qe_symm.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"
#include "platform/crypto/des_standard.h"

namespace qecrypto {
namespace {

// The standard's constants.
constexpr const u8 *kIp = talv::des_standard::kInitialPermutation;
constexpr const u8 *kFp = talv::des_standard::kFinalPermutation;
constexpr const u8 *kP = talv::des_standard::kPermutation;
constexpr const u8 *kPc1 = talv::des_standard::kPermutedChoice1;
constexpr const u8 *kPc2 = talv::des_standard::kPermutedChoice2;
constexpr const u8 *kShifts = talv::des_standard::kRotations;
constexpr const auto &kSbox = talv::des_standard::kSBoxes;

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
    for (int byte = 0; byte < 8; ++byte)
      for (int v = 0; v < 256; ++v) {
        u64 in = u64(v) << (56 - 8 * byte);
        ip[byte][v] = Permute(in, 64, kIp, 64);
        fp[byte][v] = Permute(in, 64, kFp, 64);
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
