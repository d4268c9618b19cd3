// AES (FIPS 197) with 32-bit round tables generated from the S-box, and the exported AES primitives.
#include <cstring>

#include "common/crypto/qe_symm.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

namespace qecrypto {
namespace {

constexpr u8 Mul(u8 a, u8 b) {
  u8 r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = u8((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return r;
}

constexpr u32 Word(u8 a, u8 b, u8 c, u8 d) { return (u32(a) << 24) | (u32(b) << 16) | (u32(c) << 8) | d; }
constexpr u32 Rotr(u32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }

struct Tables {
  u8 sbox[256], inv[256];
  u32 te[4][256], td[4][256];
  constexpr Tables() : sbox(), inv(), te(), td() {
    for (int x = 0; x < 256; ++x) {
      // x^254 is the multiplicative inverse in GF(2^8) (and maps 0 to 0).
      u8 invx = 1, base = u8(x);
      for (int e = 254; e != 0; e >>= 1) {
        if (e & 1) invx = Mul(invx, base);
        base = Mul(base, base);
      }
      u8 s = invx;
      for (int r = 1; r < 5; ++r) s ^= u8((invx << r) | (invx >> (8 - r)));
      s ^= 0x63;
      sbox[x] = s;
      inv[s] = u8(x);
    }
    for (int x = 0; x < 256; ++x) {
      u8 s = sbox[x], i = inv[x];
      u32 e = Word(Mul(s, 2), s, s, Mul(s, 3));
      u32 d = Word(Mul(i, 14), Mul(i, 9), Mul(i, 13), Mul(i, 11));
      for (int t = 0; t < 4; ++t) {
        te[t][x] = t == 0 ? e : Rotr(e, 8 * t);
        td[t][x] = t == 0 ? d : Rotr(d, 8 * t);
      }
    }
  }
};
constexpr Tables kT;

u32 SubWord(u32 w) {
  return Word(kT.sbox[w >> 24], kT.sbox[(w >> 16) & 0xFF], kT.sbox[(w >> 8) & 0xFF], kT.sbox[w & 0xFF]);
}

bool ValidBits(u32 bits) { return bits == 128 || bits == 192 || bits == 256; }

void Encrypt(const u8 *in, u8 *out, const AesKeyTag *k) {
  const u32 *rk = k->roundKeys;
  u32 s0 = LoadBe32(in) ^ rk[0], s1 = LoadBe32(in + 4) ^ rk[1];
  u32 s2 = LoadBe32(in + 8) ^ rk[2], s3 = LoadBe32(in + 12) ^ rk[3];
  for (u32 r = 1; r < k->rounds; ++r) {
    rk += 4;
    u32 t0 = kT.te[0][s0 >> 24] ^ kT.te[1][(s1 >> 16) & 0xFF] ^ kT.te[2][(s2 >> 8) & 0xFF] ^ kT.te[3][s3 & 0xFF] ^ rk[0];
    u32 t1 = kT.te[0][s1 >> 24] ^ kT.te[1][(s2 >> 16) & 0xFF] ^ kT.te[2][(s3 >> 8) & 0xFF] ^ kT.te[3][s0 & 0xFF] ^ rk[1];
    u32 t2 = kT.te[0][s2 >> 24] ^ kT.te[1][(s3 >> 16) & 0xFF] ^ kT.te[2][(s0 >> 8) & 0xFF] ^ kT.te[3][s1 & 0xFF] ^ rk[2];
    u32 t3 = kT.te[0][s3 >> 24] ^ kT.te[1][(s0 >> 16) & 0xFF] ^ kT.te[2][(s1 >> 8) & 0xFF] ^ kT.te[3][s2 & 0xFF] ^ rk[3];
    s0 = t0; s1 = t1; s2 = t2; s3 = t3;
  }
  rk += 4;
  const u8 *S = kT.sbox;
  StoreBe32(out, Word(S[s0 >> 24], S[(s1 >> 16) & 0xFF], S[(s2 >> 8) & 0xFF], S[s3 & 0xFF]) ^ rk[0]);
  StoreBe32(out + 4, Word(S[s1 >> 24], S[(s2 >> 16) & 0xFF], S[(s3 >> 8) & 0xFF], S[s0 & 0xFF]) ^ rk[1]);
  StoreBe32(out + 8, Word(S[s2 >> 24], S[(s3 >> 16) & 0xFF], S[(s0 >> 8) & 0xFF], S[s1 & 0xFF]) ^ rk[2]);
  StoreBe32(out + 12, Word(S[s3 >> 24], S[(s0 >> 16) & 0xFF], S[(s1 >> 8) & 0xFF], S[s2 & 0xFF]) ^ rk[3]);
}

void Decrypt(const u8 *in, u8 *out, const AesKeyTag *k) {
  const u32 *rk = k->roundKeys;
  u32 s0 = LoadBe32(in) ^ rk[0], s1 = LoadBe32(in + 4) ^ rk[1];
  u32 s2 = LoadBe32(in + 8) ^ rk[2], s3 = LoadBe32(in + 12) ^ rk[3];
  for (u32 r = 1; r < k->rounds; ++r) {
    rk += 4;
    u32 t0 = kT.td[0][s0 >> 24] ^ kT.td[1][(s3 >> 16) & 0xFF] ^ kT.td[2][(s2 >> 8) & 0xFF] ^ kT.td[3][s1 & 0xFF] ^ rk[0];
    u32 t1 = kT.td[0][s1 >> 24] ^ kT.td[1][(s0 >> 16) & 0xFF] ^ kT.td[2][(s3 >> 8) & 0xFF] ^ kT.td[3][s2 & 0xFF] ^ rk[1];
    u32 t2 = kT.td[0][s2 >> 24] ^ kT.td[1][(s1 >> 16) & 0xFF] ^ kT.td[2][(s0 >> 8) & 0xFF] ^ kT.td[3][s3 & 0xFF] ^ rk[2];
    u32 t3 = kT.td[0][s3 >> 24] ^ kT.td[1][(s2 >> 16) & 0xFF] ^ kT.td[2][(s1 >> 8) & 0xFF] ^ kT.td[3][s0 & 0xFF] ^ rk[3];
    s0 = t0; s1 = t1; s2 = t2; s3 = t3;
  }
  rk += 4;
  const u8 *I = kT.inv;
  StoreBe32(out, Word(I[s0 >> 24], I[(s3 >> 16) & 0xFF], I[(s2 >> 8) & 0xFF], I[s1 & 0xFF]) ^ rk[0]);
  StoreBe32(out + 4, Word(I[s1 >> 24], I[(s0 >> 16) & 0xFF], I[(s3 >> 8) & 0xFF], I[s2 & 0xFF]) ^ rk[1]);
  StoreBe32(out + 8, Word(I[s2 >> 24], I[(s1 >> 16) & 0xFF], I[(s0 >> 8) & 0xFF], I[s3 & 0xFF]) ^ rk[2]);
  StoreBe32(out + 12, Word(I[s3 >> 24], I[(s2 >> 16) & 0xFF], I[(s1 >> 8) & 0xFF], I[s0 & 0xFF]) ^ rk[3]);
}

void Blocks(const AesKeyTag *k, bool cbc, bool decrypt, const u8 *iv, const u8 *in, u32 len, u8 *out) {
  u8 chain[16] = {};
  if (iv != nullptr) std::memcpy(chain, iv, 16);
  u8 block[16];
  for (u32 off = 0; off < len; off += 16) {
    if (decrypt) {
      std::memcpy(block, in + off, 16);
      Decrypt(block, out + off, k);
      if (cbc) {
        for (int i = 0; i < 16; ++i) out[off + i] ^= chain[i];
        std::memcpy(chain, block, 16);
      }
    } else {
      for (int i = 0; i < 16; ++i) block[i] = u8(in[off + i] ^ (cbc ? chain[i] : 0));
      Encrypt(block, out + off, k);
      if (cbc) std::memcpy(chain, out + off, 16);
    }
  }
  Wipe(block, sizeof(block));
}

}  // namespace

void AesBlocks(const u8 *key, u32 keyLen, bool cbc, bool decrypt, const u8 *iv, const u8 *in, u32 len, u8 *out) {
  AesKeyTag k;
  if (decrypt) AesSetDecryptKey(key, keyLen * 8, &k);
  else AesSetEncryptKey(key, keyLen * 8, &k);
  Blocks(&k, cbc, decrypt, iv, in, len, out);
  WipeObject(k);
}

}  // namespace qecrypto

using namespace qecrypto;

QE_API void AesSetEncryptKey(const u8 *key, u32 bits, AesKeyTag *k) {
  if (key == nullptr || k == nullptr || !ValidBits(bits)) return;
  u32 nk = bits / 32;
  k->rounds = nk + 6;
  u32 total = 4 * (k->rounds + 1);
  u32 *w = k->roundKeys;
  for (u32 i = 0; i < nk; ++i) w[i] = LoadBe32(key + 4 * i);
  u8 rcon = 1;
  for (u32 i = nk; i < total; ++i) {
    u32 t = w[i - 1];
    if (i % nk == 0) {
      t = SubWord((t << 8) | (t >> 24)) ^ (u32(rcon) << 24);
      rcon = Mul(rcon, 2);
    } else if (nk > 6 && i % nk == 4) {
      t = SubWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
}

QE_API void AesSetDecryptKey(const u8 *key, u32 bits, AesKeyTag *k) {
  if (key == nullptr || k == nullptr || !ValidBits(bits)) return;
  AesSetEncryptKey(key, bits, k);
  u32 *w = k->roundKeys;
  for (u32 i = 0, j = 4 * k->rounds; i < j; i += 4, j -= 4)
    for (int c = 0; c < 4; ++c) {
      u32 t = w[i + c];
      w[i + c] = w[j + c];
      w[j + c] = t;
    }
  for (u32 i = 4; i < 4 * k->rounds; ++i) {
    u32 x = w[i];
    w[i] = kT.td[0][kT.sbox[x >> 24]] ^ kT.td[1][kT.sbox[(x >> 16) & 0xFF]] ^ kT.td[2][kT.sbox[(x >> 8) & 0xFF]] ^
           kT.td[3][kT.sbox[x & 0xFF]];
  }
}

QE_API void AesEncrypt(const u8 *in, u8 *out, const AesKeyTag *k) { Encrypt(in, out, k); }
QE_API void AesDecrypt(const u8 *in, u8 *out, const AesKeyTag *k) { Decrypt(in, out, k); }

QE_API void vAesSetKey(const u8 *key, AesKeyTag *k, u32 bits, u32 decrypt) {
  if (decrypt) AesSetDecryptKey(key, bits, k);
  else AesSetEncryptKey(key, bits, k);
}

QE_API void vAesEncDec(u8 *out, const u8 *in, const AesKeyTag *k, u32 decrypt) {
  if (decrypt) Decrypt(in, out, k);
  else Encrypt(in, out, k);
}

namespace {
// Whole 16-byte blocks only; a bad bit count does nothing.
void RunWhole(u8 *out, const u8 *in, u32 len, const u8 *key, u32 bits, bool cbc, bool decrypt, u8 *chain) {
  if (out == nullptr || in == nullptr || key == nullptr || !ValidBits(bits)) return;
  len -= len % 16;
  if (len == 0) return;
  AesKeyTag k;
  vAesSetKey(key, &k, bits, decrypt);
  Blocks(&k, cbc, decrypt, chain, in, len, out);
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
  if (chain != nullptr) RunWhole(out, in, len, key, bits, true, false, chain);
}
QE_API void AesDecCbc(u8 *out, const u8 *in, u32 len, u8 *chain, const u8 *key, u32 bits) {
  // The last ciphertext block must be kept before an in-place decryption overwrites it.
  if (chain == nullptr || in == nullptr || len < 16) return;
  u8 last[16];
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

QE_API void AesMac(u8 *chain, const u8 *data, u32 len, const u8 *key, u32 final, u32 bits) {
  if (chain == nullptr || key == nullptr || !ValidBits(bits) || (data == nullptr && len != 0)) return;
  AesKeyTag k;
  AesSetEncryptKey(key, bits, &k);
  u32 whole = len - len % 16;
  for (u32 off = 0; off < whole; off += 16) {
    for (int i = 0; i < 16; ++i) chain[i] ^= data[off + i];
    Encrypt(chain, chain, &k);
  }
  if (final) {
    u32 tail = len - whole;
    for (u32 i = 0; i < tail; ++i) chain[i] ^= data[whole + i];
    chain[tail] ^= 0x80;
    Encrypt(chain, chain, &k);
  }
  WipeObject(k);
}

QE_API u32 AesMacExtend(u8 *chain, const u8 *data, u32 len, const u8 *key, u32 bits, u32 mode) {
  if (mode == 0) {
    AesMac(chain, data, len, key, 1, bits);
    return QE_OK;
  }
  if (mode == 2) {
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
  u32 keyLen = alg == SYMM_ALG_AES128 ? 16 : alg == SYMM_ALG_AES192 ? 24 : alg == SYMM_ALG_AES256 ? 32 : 0;
  if (keyLen == 0 || key == nullptr || in == nullptr || out == nullptr || inLen == 0 || inLen % 16 != 0)
    return QE_ERR_INVALID_PARAM;
  AesBlocks(key, keyLen, cbc != 0, decrypt != 0, iv, in, inLen, out);
  if (outLen != nullptr) *outLen = inLen;
  return QE_OK;
}
