// AES rounds on the processor's AES instructions. The functions carry their own target attribute so the
// rest of the library builds for the baseline processor; they only run after the processor was asked.
#include <immintrin.h>

#include "common/crypto/aes_internal.h"
#include "common/crypto/wipe.h"

namespace qecrypto::aes {
namespace {

#define AES_TARGET __attribute__((target("aes,sse2")))

// Decryption in parallel lanes: the instructions are pipelined, so independent blocks overlap.
constexpr u32 kLanes = 4;

struct Keys {
  __m128i k[15];
  u32 rounds;
};

AES_TARGET inline void Load(const RoundKeyBytes &in, Keys *out) {
  out->rounds = in.rounds;
  for (u32 i = 0; i <= in.rounds; ++i) out->k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in.bytes[i]));
}

AES_TARGET inline void Clear(Keys *keys) {
  for (auto &k : keys->k) k = _mm_setzero_si128();
  Wipe(keys, sizeof(*keys));
}

AES_TARGET inline __m128i In(const u8 *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
AES_TARGET inline void Out(u8 *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

AES_TARGET inline __m128i DecryptOne(const Keys &k, __m128i b) {
  b = _mm_xor_si128(b, k.k[0]);
  for (u32 r = 1; r < k.rounds; ++r) b = _mm_aesdec_si128(b, k.k[r]);
  return _mm_aesdeclast_si128(b, k.k[k.rounds]);
}

// CBC encryption is one chain of dependent blocks: the round count is fixed at compile time so the rounds
// unroll, and the first round key is added to the plaintext off the chain.
template <u32 Rounds>
AES_TARGET void EncryptRun(const Keys &k, bool cbc, __m128i c, const u8 *in, u32 len, u8 *out) {
  for (u32 off = 0; off < len; off += 16) {
    __m128i b = _mm_xor_si128(In(in + off), k.k[0]);
    // Keeps the compiler from folding the key into the chain value, which adds a step to the chain.
    asm("" : "+x"(b));
    if (cbc) b = _mm_xor_si128(b, c);
#pragma GCC unroll 14
    for (u32 r = 1; r < Rounds; ++r) b = _mm_aesenc_si128(b, k.k[r]);
    c = _mm_aesenclast_si128(b, k.k[Rounds]);
    Out(out + off, c);
  }
}

AES_TARGET void Encrypt(const RoundKeyBytes &rk, bool cbc, const u8 *chain, const u8 *in, u32 len, u8 *out) {
  Keys k;
  Load(rk, &k);
  __m128i c = In(chain);
  if (k.rounds == 10) EncryptRun<10>(k, cbc, c, in, len, out);
  else if (k.rounds == 12) EncryptRun<12>(k, cbc, c, in, len, out);
  else EncryptRun<14>(k, cbc, c, in, len, out);
  Clear(&k);
}

AES_TARGET void Decrypt(const RoundKeyBytes &rk, bool cbc, const u8 *chain, const u8 *in, u32 len, u8 *out) {
  Keys k;
  Load(rk, &k);
  const __m128i zero = _mm_setzero_si128();
  __m128i previous = In(chain);
  u32 off = 0;
  for (; off + kLanes * 16 <= len; off += kLanes * 16) {
    __m128i c[kLanes], b[kLanes];
    for (u32 i = 0; i < kLanes; ++i) b[i] = _mm_xor_si128(c[i] = In(in + off + 16 * i), k.k[0]);
    for (u32 r = 1; r < k.rounds; ++r)
      for (u32 i = 0; i < kLanes; ++i) b[i] = _mm_aesdec_si128(b[i], k.k[r]);
    for (u32 i = 0; i < kLanes; ++i) b[i] = _mm_aesdeclast_si128(b[i], k.k[k.rounds]);
    for (u32 i = 0; i < kLanes; ++i) {
      Out(out + off + 16 * i, _mm_xor_si128(b[i], cbc ? previous : zero));
      previous = c[i];
    }
  }
  for (; off < len; off += 16) {
    __m128i c = In(in + off);
    Out(out + off, _mm_xor_si128(DecryptOne(k, c), cbc ? previous : zero));
    previous = c;
  }
  Clear(&k);
}

// With the word in every column, ShiftRows moves nothing and AESENCLAST with a zero key is SubBytes.
AES_TARGET u32 SubWord(u32 w) {
  return u32(_mm_cvtsi128_si32(_mm_aesenclast_si128(_mm_set1_epi32(int(w)), _mm_setzero_si128())));
}

// One column through AESIMC: the word's bytes, most significant first, are rows 0 to 3.
AES_TARGET u32 InvMixColumn(u32 w) {
  u8 column[16] = {};
  StoreBe32(column, w);
  __m128i v = _mm_aesimc_si128(In(column));
  Out(column, v);
  return LoadBe32(column);
}

#undef AES_TARGET

}  // namespace

bool ProcessorHasAesInstructions() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
}

const Engine &InstructionEngine() {
  static const Engine engine{Encrypt, Decrypt, SubWord, InvMixColumn};
  return engine;
}

}  // namespace qecrypto::aes
