/*
 * Computes SM3 digests and HMAC-SM3 through EVP contexts, and has a separate compression function
 * that works on plain words. A context goes through Init, then any number of updates, then the
 * final call, and needs Init again before it takes new data; updating or finishing before the
 * first Init returns false. sm3_process shares nothing with these contexts: its caller starts from
 * Sm3InitialState and supplies whole 64-byte blocks, with the message padding already in place.
 */
#include "karnelo/sm/sm3.h"

#include "karnelo/Bin/SecretBuffer.h"

namespace Tokra {

namespace {

u32 RotateLeft(u32 x, unsigned n) {
  n &= 31;
  // Shifting a 32-bit value by 32 is undefined, so a rotation by 0 is answered separately. Round
  // 32 of sm3_process gets here with n = 32, which the mask turns into 0.
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}
u32 P0(u32 x) { return x ^ RotateLeft(x, 9) ^ RotateLeft(x, 17); }
u32 P1(u32 x) { return x ^ RotateLeft(x, 15) ^ RotateLeft(x, 23); }

u32 LoadBigEndian(const u8* p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

bool StartDigest(EvpMdCtxPtr& md) {
  // An existing context is kept and restarted, so the same structure can serve several messages.
  if (!md) md.reset(EVP_MD_CTX_new());
  return md && EVP_DigestInit_ex(md.get(), Sm3Digest(), nullptr) == 1;
}

}  // namespace

const EVP_MD* Sm3Digest() { return EVP_sm3(); }

bool SM3_Init(SM3_CTX& ctx) { return StartDigest(ctx.md); }

bool SM3_Update(SM3_CTX& ctx, const u8* data, size_t length) {
  if (!ctx.md || (data == nullptr && length > 0)) return false;
  return length == 0 || EVP_DigestUpdate(ctx.md.get(), data, length) == 1;
}

bool SM3_Final(SM3_CTX& ctx, u8* digest) {
  if (!ctx.md || digest == nullptr) return false;
  unsigned int length = 0;
  return EVP_DigestFinal_ex(ctx.md.get(), digest, &length) == 1 && length == SM3_DIGEST_LENGTH;
}

bool SM3(const u8* data, size_t length, u8* digest) {
  SM3_CTX ctx;
  return SM3_Init(ctx) && SM3_Update(ctx, data, length) && SM3_Final(ctx, digest);
}

int SM3_File(const char*, u8*) { return 0; }

std::array<u32, 8> Sm3InitialState() {
  return {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600, 0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
}

void sm3_process(std::array<u32, 8>& state, const u8* block) {
  u32 w[68];
  u32 w1[64];
  for (int j = 0; j < 16; ++j) w[j] = LoadBigEndian(block + 4 * j);
  // Expands the 16 message words to 68, because w1 below reads four words ahead: w1[63] needs
  // w[67].
  for (int j = 16; j < 68; ++j)
    w[j] = P1(w[j - 16] ^ w[j - 9] ^ RotateLeft(w[j - 3], 15)) ^ RotateLeft(w[j - 13], 7) ^ w[j - 6];
  for (int j = 0; j < 64; ++j) w1[j] = w[j] ^ w[j + 4];

  u32 a = state[0], b = state[1], c = state[2], d = state[3];
  u32 e = state[4], f = state[5], g = state[6], h = state[7];
  // The first 16 rounds use one constant and plain XOR mixing; the later ones use the other
  // constant with a majority function on a, b, c and a choice function on e, f, g.
  for (unsigned j = 0; j < 64; ++j) {
    const u32 t = j < 16 ? 0x79CC4519 : 0x7A879D8A;
    const u32 ss1 = RotateLeft(RotateLeft(a, 12) + e + RotateLeft(t, j), 7);
    const u32 ss2 = ss1 ^ RotateLeft(a, 12);
    const u32 ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
    const u32 gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
    const u32 tt1 = ff + d + ss2 + w1[j];
    const u32 tt2 = gg + h + ss1 + w[j];
    // The registers shift in this order so that each old value is read before it is overwritten.
    d = c;
    c = RotateLeft(b, 9);
    b = a;
    a = tt1;
    h = g;
    g = RotateLeft(f, 19);
    f = e;
    e = P0(tt2);
  }
  // The old chaining value is mixed in by XOR, not by addition as in SHA-256.
  state[0] ^= a; state[1] ^= b; state[2] ^= c; state[3] ^= d;
  state[4] ^= e; state[5] ^= f; state[6] ^= g; state[7] ^= h;
}

bool SM3_HMAC_Init(SM3_HMAC_CTX& ctx, const u8* key, size_t keyLength) {
  if (key == nullptr && keyLength > 0) return false;
  SecretBytes block(SM3_CBLOCK);
  // A key of exactly 64 bytes is still used as it is; a 65-byte key becomes its 32-byte digest.
  if (keyLength > SM3_CBLOCK) {
    if (!SM3(key, keyLength, block.data())) return false;
  } else if (keyLength > 0) {
    std::copy(key, key + keyLength, block.data());
  }
  SecretBytes pad(SM3_CBLOCK);
  // Bytes after the key must count as zero, which relies on the fresh buffer starting out zeroed.
  for (size_t i = 0; i < SM3_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
  if (!StartDigest(ctx.inner) || EVP_DigestUpdate(ctx.inner.get(), pad.data(), pad.size()) != 1) return false;
  for (size_t i = 0; i < SM3_CBLOCK; ++i) pad[i] = block[i] ^ 0x5C;
  // The outer digest takes its pad now, so the key is not needed again when the MAC is finished.
  return StartDigest(ctx.outer) && EVP_DigestUpdate(ctx.outer.get(), pad.data(), pad.size()) == 1;
}

bool SM3_HMAC_Update(SM3_HMAC_CTX& ctx, const u8* data, size_t length) {
  if (!ctx.inner || (data == nullptr && length > 0)) return false;
  return length == 0 || EVP_DigestUpdate(ctx.inner.get(), data, length) == 1;
}

bool SM3_HMAC_Finish(SM3_HMAC_CTX& ctx, u8* mac) {
  if (!ctx.inner || !ctx.outer || mac == nullptr) return false;
  u8 inner[SM3_DIGEST_LENGTH];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.inner.get(), inner, &length) != 1) return false;
  // The MAC is the outer hash over the second pad and the inner digest. Both contexts are then
  // finished, and SM3_HMAC_Init must run before the next message.
  const bool ok = EVP_DigestUpdate(ctx.outer.get(), inner, sizeof inner) == 1 &&
                  EVP_DigestFinal_ex(ctx.outer.get(), mac, &length) == 1;
  WipeBytes(inner, sizeof inner);
  return ok;
}

bool SM3_HMAC(const u8* key, size_t keyLength, const u8* data, size_t length, u8* mac) {
  SM3_HMAC_CTX ctx;
  return SM3_HMAC_Init(ctx, key, keyLength) && SM3_HMAC_Update(ctx, data, length) && SM3_HMAC_Finish(ctx, mac);
}

}  // namespace Tokra
