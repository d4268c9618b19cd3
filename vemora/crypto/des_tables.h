// The DES lookup tables, computed at compile time from the permutations and S-boxes of FIPS 46-3: eight
// combined S-box and P tables of 64 words, and byte-indexed tables for the initial and final permutations,
// so that a block costs table lookups only.
#pragma once

#include <array>

#include "platform/crypto/des_standard.h"
#include "vemora/vm_types.h"

namespace vemora::des_tables {

// The standard's constants (1-based bit positions from the most significant bit).
using talv::des_standard::kFinalPermutation;
using talv::des_standard::kInitialPermutation;
using talv::des_standard::kPermutation;
using talv::des_standard::kPermutedChoice1;
using talv::des_standard::kPermutedChoice2;
using talv::des_standard::kRotations;
using talv::des_standard::kSBoxes;

constexpr u32 permute32(u32 in, const u8 *table, int n) {
  u32 out = 0;
  for (int i = 0; i < n; ++i)
    if (in & (1u << (32 - table[i]))) out |= 1u << (31 - i);
  return out;
}

// spTable[i][v]: the output of S-box i for the six bits v, placed at its four positions and permuted by P.
constexpr std::array<std::array<u32, 64>, 8> makeSpTables() {
  std::array<std::array<u32, 64>, 8> sp{};
  for (int box = 0; box < 8; ++box)
    for (int v = 0; v < 64; ++v) {
      int row = ((v >> 4) & 2) | (v & 1);
      int column = (v >> 1) & 0x0F;
      u32 placed = static_cast<u32>(kSBoxes[box][row * 16 + column]) << (28 - 4 * box);
      sp[box][v] = permute32(placed, kPermutation, 32);
    }
  return sp;
}

// byteTable[b][v]: the output bits that input byte b with value v sets under a 64-bit permutation.
constexpr std::array<std::array<u64, 256>, 8> makeByteTables(const u8 *table) {
  std::array<std::array<u64, 256>, 8> t{};
  for (int out = 0; out < 64; ++out) {
    int in = table[out] - 1;
    int byte = in / 8, bit = 7 - in % 8;
    for (int v = 0; v < 256; ++v)
      if (v & (1 << bit)) t[byte][v] |= 1ull << (63 - out);
  }
  return t;
}

inline constexpr auto kSpTables = makeSpTables();
inline constexpr auto kInitialTables = makeByteTables(kInitialPermutation);
inline constexpr auto kFinalTables = makeByteTables(kFinalPermutation);

}  // namespace vemora::des_tables
