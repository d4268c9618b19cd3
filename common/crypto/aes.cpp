// AES (FIPS 197): the round-key schedule, the choice of round engine (the processor's AES instructions, or
// the constant-time portable form) and the exported AES primitives.
#include <atomic>
#include <cstring>

#include "common/crypto/aes_internal.h"
#include "common/crypto/qe_symm.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

namespace qecrypto {
namespace aes {

namespace {
// Read with relaxed ordering because no other data is published through this flag.
std::atomic<bool> g_forcePortable{false};
}  // namespace

// Turns the schedule's words into bytes, most significant first, so both engines can load round
// keys in the same byte order as the data blocks.
void ToBytes(const AesKeyTag *k, RoundKeyBytes *out) {
  out->rounds = k->rounds;
  for (u32 r = 0; r <= k->rounds; ++r)
    for (u32 c = 0; c < 4; ++c) StoreBe32(out->bytes[r] + 4 * c, k->roundKeys[4 * r + c]);
}

const Engine &ActiveEngine() {
  // The processor is asked once, on first use; the override is read on every call. Both engines
  // share one schedule format, so a schedule built under one works under the other.
  static const bool instructions = ProcessorHasAesInstructions();
  return instructions && !g_forcePortable.load(std::memory_order_relaxed) ? InstructionEngine() : PortableEngine();
}

void ForcePortableEngineForTesting(bool force) { g_forcePortable.store(force); }

}  // namespace aes

namespace {

// Multiplies by x in GF(2^8), folding a carried-out top bit back in with 0x1B: 0x40 gives 0x80,
// and 0x80 gives 0x1B.
constexpr u8 Double(u8 a) { return u8((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

bool ValidBits(u32 bits) { return bits == 128 || bits == 192 || bits == 256; }

// Whole blocks with the schedule k; iv NULL means zero.
void Blocks(const AesKeyTag *k, bool cbc, bool decrypt, const u8 *iv, const u8 *in, u32 len, u8 *out) {
  if (len == 0) return;
  // The engines read 16 chain bytes even in ECB mode, so a valid zero block is passed when there
  // is no IV.
  u8 chain[16] = {};
  if (iv != nullptr) std::memcpy(chain, iv, 16);
  aes::RoundKeyBytes keys;
  aes::ToBytes(k, &keys);
  const aes::Engine &engine = aes::ActiveEngine();
  (decrypt ? engine.decrypt : engine.encrypt)(keys, cbc, chain, in, len, out);
  // The byte form of the round keys is as sensitive as the key itself, so it must not stay on the
  // stack.
  WipeObject(keys);
}

}  // namespace

// keyLen is in bytes and must be 16, 24 or 32: key setup returns silently for other sizes and
// would leave k unfilled. len must be a multiple of 16.
void AesBlocks(const u8 *key, u32 keyLen, bool cbc, bool decrypt, const u8 *iv, const u8 *in, u32 len, u8 *out) {
  AesKeyTag k;
  if (decrypt) AesSetDecryptKey(key, keyLen * 8, &k);
  else AesSetEncryptKey(key, keyLen * 8, &k);
  Blocks(&k, cbc, decrypt, iv, in, len, out);
  WipeObject(k);
}

}  // namespace qecrypto

using namespace qecrypto;

// Bad arguments leave *k as it was, and nothing is reported to the caller.
QE_API void AesSetEncryptKey(const u8 *key, u32 bits, AesKeyTag *k) {
  if (key == nullptr || k == nullptr || !ValidBits(bits)) return;
  u32 nk = bits / 32;
  // A 128-bit key has nk 4, so 10 rounds and 44 schedule words; a 256-bit key has nk 8, so 14
  // rounds and 60 words.
  k->rounds = nk + 6;
  u32 total = 4 * (k->rounds + 1);
  u32 *w = k->roundKeys;
  for (u32 i = 0; i < nk; ++i) w[i] = LoadBe32(key + 4 * i);
  auto subWord = aes::ActiveEngine().subWord;
  u8 rcon = 1;
  for (u32 i = nk; i < total; ++i) {
    u32 t = w[i - 1];
    if (i % nk == 0) {
      // Rotates the word left by one byte, substitutes its bytes, then adds the round constant to
      // the top byte. The constants run 1, 2, 4 up to 0x80, then 0x1B and 0x36.
      t = subWord((t << 8) | (t >> 24)) ^ (u32(rcon) << 24);
      rcon = Double(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Only 256-bit keys get this extra substitution, halfway through each group of eight words.
      t = subWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
}

QE_API void AesSetDecryptKey(const u8 *key, u32 bits, AesKeyTag *k) {
  if (key == nullptr || k == nullptr || !ValidBits(bits)) return;
  AesSetEncryptKey(key, bits, k);
  u32 *w = k->roundKeys;
  // Reverses the order of the round keys but keeps the four words inside each. With 10 rounds,
  // words 0-3 trade with 40-43, 4-7 with 36-39, and the middle key at 20-23 stays.
  for (u32 i = 0, j = 4 * k->rounds; i < j; i += 4, j -= 4)
    for (int c = 0; c < 4; ++c) {
      u32 t = w[i + c];
      w[i + c] = w[j + c];
      w[j + c] = t;
    }
  auto invMixColumn = aes::ActiveEngine().invMixColumn;
  // The engines apply InvMixColumns before adding a round key, so the inner keys need the same
  // transform for the sums to agree. The first and last keys are added without that step and must
  // stay untouched.
  for (u32 i = 4; i < 4 * k->rounds; ++i) w[i] = invMixColumn(w[i]);
}

// The schedule does not record its direction: encryption needs one from AesSetEncryptKey and
// decryption one from AesSetDecryptKey, or the output is silently wrong.
QE_API void AesEncrypt(const u8 *in, u8 *out, const AesKeyTag *k) { Blocks(k, false, false, nullptr, in, 16, out); }
QE_API void AesDecrypt(const u8 *in, u8 *out, const AesKeyTag *k) { Blocks(k, false, true, nullptr, in, 16, out); }

QE_API void vAesSetKey(const u8 *key, AesKeyTag *k, u32 bits, u32 decrypt) {
  if (decrypt) AesSetDecryptKey(key, bits, k);
  else AesSetEncryptKey(key, bits, k);
}

QE_API void vAesEncDec(u8 *out, const u8 *in, const AesKeyTag *k, u32 decrypt) {
  Blocks(k, false, decrypt != 0, nullptr, in, 16, out);
}

namespace {
// Whole 16-byte blocks only; a bad bit count does nothing.
void RunWhole(u8 *out, const u8 *in, u32 len, const u8 *key, u32 bits, bool cbc, bool decrypt, u8 *chain) {
  if (out == nullptr || in == nullptr || key == nullptr || !ValidBits(bits)) return;
  // A trailing partial block is ignored: with len 40, 32 bytes are processed and the rest of out
  // is not written.
  len -= len % 16;
  if (len == 0) return;
  AesKeyTag k;
  vAesSetKey(key, &k, bits, decrypt);
  Blocks(&k, cbc, decrypt, chain, in, len, out);
  // Blocks leaves the caller's chain unchanged, so the last ciphertext block is stored here to let
  // the next call continue the same message.
  if (cbc && chain != nullptr) std::memcpy(chain, decrypt ? in + len - 16 : out + len - 16, 16);
  WipeObject(k);
}
}  // namespace

QE_API void AesEncEcb(u8 *out, const u8 *in, u32 len, const u8 *key, u32 bits) {
  RunWhole(out, in, len, key, bits, false, false, nullptr);
}
QE_API void AesDecEcb(u8 *out, const u8 *in, u32 len, const u8 *key, u32 bits) {
  RunWhole(out, in, len, key, bits, false, true, nullptr);
}
QE_API void AesEncCbc(u8 *out, const u8 *in, u32 len, u8 *chain, const u8 *key, u32 bits) {
  // A null chain is refused here because Blocks would otherwise take it as a zero IV.
  if (chain != nullptr) RunWhole(out, in, len, key, bits, true, false, chain);
}
QE_API void AesDecCbc(u8 *out, const u8 *in, u32 len, u8 *chain, const u8 *key, u32 bits) {
  // The last ciphertext block must be kept before an in-place decryption overwrites it.
  if (chain == nullptr || in == nullptr || len < 16) return;
  u8 last[16];
  // Finds the last whole block: for len 40 the offset is 40 - 8 - 16 = 16.
  std::memcpy(last, in + (len - len % 16) - 16, 16);
  u8 start[16];
  std::memcpy(start, chain, 16);
  if (out == nullptr || key == nullptr || !ValidBits(bits)) return;
  AesKeyTag k;
  AesSetDecryptKey(key, bits, &k);
  Blocks(&k, true, true, start, in, len - len % 16, out);
  std::memcpy(chain, last, 16);
  WipeObject(k);
}

// CBC-MAC with chain as the running state; the caller sets its start value and may feed a message
// in several calls. Calls with final 0 must pass multiples of 16, since leftover bytes are not
// absorbed. With final set, padding is always added, so a 32-byte message costs a third block.
QE_API void AesMac(u8 *chain, const u8 *data, u32 len, const u8 *key, u32 final, u32 bits) {
  if (chain == nullptr || key == nullptr || !ValidBits(bits) || (data == nullptr && len != 0)) return;
  AesKeyTag k;
  AesSetEncryptKey(key, bits, &k);
  u32 whole = len - len % 16;
  for (u32 off = 0; off < whole; off += 16) {
    for (int i = 0; i < 16; ++i) chain[i] ^= data[off + i];
    Blocks(&k, false, false, nullptr, chain, 16, chain);
  }
  if (final) {
    u32 tail = len - whole;
    for (u32 i = 0; i < tail; ++i) chain[i] ^= data[whole + i];
    // tail is 0 to 15, so the index stays inside the block. The zero padding needs no code, since
    // XOR with zero changes nothing. For len 20, four bytes are added and 0x80 goes into chain[4].
    chain[tail] ^= 0x80;
    Blocks(&k, false, false, nullptr, chain, 16, chain);
  }
  WipeObject(k);
}

QE_API u32 AesMacExtend(u8 *chain, const u8 *data, u32 len, const u8 *key, u32 bits, u32 mode) {
  if (mode == 0) {
    AesMac(chain, data, len, key, 1, bits);
    return QE_OK;
  }
  if (mode == 2) {
    // Mode 2 never pads, so a partial block is refused before the chain is touched.
    if (len % 16 != 0) return kSymmRefused;
    AesMac(chain, data, len, key, 0, bits);
    return QE_OK;
  }
  // Other modes pad (tail, 0x80, zeros) only when a partial block remains.
  AesMac(chain, data, len, key, len % 16 != 0 ? 1 : 0, bits);
  return QE_OK;
}

QE_API u32 AesEncDec(u32 alg, u32 cbc, u32 decrypt, const u8 *key, const u8 *iv, const u8 *in, u32 inLen, u8 *out,
                     u32 *outLen) {
  // A key length of 0 marks an unknown algorithm and is rejected below.
  u32 keyLen = alg == SYMM_ALG_AES128 ? 16 : alg == SYMM_ALG_AES192 ? 24 : alg == SYMM_ALG_AES256 ? 32 : 0;
  if (keyLen == 0 || key == nullptr || in == nullptr || out == nullptr || inLen == 0 || inLen % 16 != 0)
    return QE_ERR_INVALID_PARAM;
  AesBlocks(key, keyLen, cbc != 0, decrypt != 0, iv, in, inLen, out);
  if (outLen != nullptr) *outLen = inLen;
  return QE_OK;
}
