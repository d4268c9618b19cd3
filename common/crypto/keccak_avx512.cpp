// Keccak-f[1600] with the 512-bit instruction set's three-input logic and rotations on 128-bit registers:
// each lane lives in a register of its own, so theta's column sums take two three-input operations, chi one
// per lane, and pi is only a renaming of registers; no lane is moved between registers. The function carries
// its own target attribute; the permutation is chosen at its first use, only on processors that report the
// instructions.
#include <immintrin.h>

#include <utility>

#include "common/crypto/keccak.h"

namespace qecrypto {
namespace {

// With GCC, tuning for a server core with these instructions gives an instruction order that ran about 10%
// faster than the generic tuning's on the build machines' processors; clang's code was as fast either way.
#define KECCAK_TARGET __attribute__((target("avx512f,avx512vl,tune=icelake-server")))
// Every round inline, whatever the inliner's size budget says.
#define KECCAK_INLINE inline __attribute__((always_inline))


// The rotation of rho for lane i = x + 5y.
constexpr int kRho[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39,
                          41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

// pi moves lane (x, y) to (y, 2x + 3y).
constexpr int PiTarget(int i) { return i / 5 + 5 * ((2 * (i % 5) + 3 * (i / 5)) % 5); }

template <int R>
KECCAK_TARGET KECCAK_INLINE __m128i Rotate(__m128i v) {
  if constexpr (R == 0) {
    return v;
  } else {
    return _mm_rol_epi64(v, R);
  }
}

// One round; the index pack runs over the 25 lanes (its first five over the columns), so every register
// index and rotation is a constant.
template <size_t... I>
KECCAK_TARGET KECCAK_INLINE void Round(__m128i (&a)[25], u64 constant, std::index_sequence<I...>) {
  __m128i c[5], d[5], b[25];
  // theta: c[x] is the sum of column x, d[x] = c[x - 1] ^ (c[x + 1] <<< 1)
  ((I < 5 ? void(c[I % 5] = _mm_ternarylogic_epi64(_mm_ternarylogic_epi64(a[I % 5], a[I % 5 + 5], a[I % 5 + 10], 0x96),
                                                     a[I % 5 + 15], a[I % 5 + 20], 0x96))
          : void()),
   ...);
  ((I < 5 ? void(d[I % 5] = _mm_xor_si128(c[(I + 4) % 5], _mm_rol_epi64(c[(I + 1) % 5], 1))) : void()), ...);
  // theta's sums, rho and pi
  ((b[PiTarget(I)] = Rotate<kRho[I]>(_mm_xor_si128(a[I], d[I % 5]))), ...);
  // chi: b ^ (~b[x + 1] & b[x + 2]) in one three-input operation (truth table 0xD2)
  ((a[I] = _mm_ternarylogic_epi64(b[I], b[(I + 1) % 5 + I / 5 * 5], b[(I + 2) % 5 + I / 5 * 5], 0xD2)), ...);
  // iota
  a[0] = _mm_xor_si128(a[0], _mm_cvtsi64_si128(static_cast<long long>(constant)));
}

// All 24 rounds written out: pi then only renames registers from one round to the next, where a loop would
// have to move every lane back to the register the loop's next pass expects.
template <size_t... I, size_t... R>
KECCAK_TARGET KECCAK_INLINE void Rounds(__m128i (&a)[25], std::index_sequence<I...> lanes, std::index_sequence<R...>) {
  (Round(a, kKeccakRoundConstants[R], lanes), ...);
}
template <size_t... I>
KECCAK_TARGET KECCAK_INLINE void Permute(__m128i (&a)[25], std::index_sequence<I...> lanes) {
  Rounds(a, lanes, std::make_index_sequence<24>());
}

}  // namespace

KECCAK_TARGET void KeccakF1600Avx512(u64 s[25]) {
  __m128i a[25];
  for (int i = 0; i < 25; ++i) a[i] = _mm_cvtsi64_si128(static_cast<long long>(s[i]));
  Permute(a, std::make_index_sequence<25>());
  for (int i = 0; i < 25; ++i) s[i] = static_cast<u64>(_mm_cvtsi128_si64(a[i]));
}

// The state stays in registers from one block to the next.
KECCAK_TARGET void KeccakAbsorbAvx512(u64 s[25], const u8 *data, size_t blocks, size_t rateLanes) {
  __m128i a[25];
  for (int i = 0; i < 25; ++i) a[i] = _mm_cvtsi64_si128(static_cast<long long>(s[i]));
  for (size_t block = 0; block < blocks; ++block, data += 8 * rateLanes) {
    // Lanes are little-endian, as is every processor this form runs on.
    for (size_t i = 0; i < 25; ++i)
      if (i < rateLanes) a[i] = _mm_xor_si128(a[i], _mm_loadl_epi64(reinterpret_cast<const __m128i *>(data + 8 * i)));
    Permute(a, std::make_index_sequence<25>());
  }
  for (int i = 0; i < 25; ++i) s[i] = static_cast<u64>(_mm_cvtsi128_si64(a[i]));
}

#undef KECCAK_TARGET
#undef KECCAK_INLINE

bool ProcessorHasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

}  // namespace qecrypto
