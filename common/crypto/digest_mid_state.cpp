/*
 * Turns the running state of a hash into a byte string plus a count of hashed bytes, and back, so
 * that hashing can stop and go on in another context. The ReadIv functions do the export, the
 * GetIv functions call them and then reinitialise the context, and the SetIv functions load the
 * words and rebuild the bit counter. Bytes waiting in a partial block are counted but not
 * exported, so a state resumes correctly only when taken at a block boundary: 64 bytes, or 128 for
 * SHA-384 and SHA-512.
 */
#include "common/crypto/digest_mid_state.h"

#include <cstring>

#include "common/crypto/wipe.h"

namespace qecrypto {
namespace {

// The 32-bit cores keep a 64-bit bit count in two words.
template <typename Ctx>
u64 ByteCount32(const Ctx *c) {
  // Nh = 1 with Nl = 0 stands for 2^32 bits, which gives 536870912 bytes.
  return ((u64(c->Nh) << 32) | c->Nl) >> 3;
}
template <typename Ctx>
void SetCount32(Ctx *c, u64 count) {
  // The shift drops the top three bits, so a count survives the round trip only below 2^61.
  u64 bits = count << 3;
  c->Nl = u32(bits);
  c->Nh = u32(bits >> 32);
  c->num = 0;
  std::memset(c->data, 0, sizeof(c->data));
}

}  // namespace

void MD5_ReadIv(const MD5state_st *c, u8 *out, u64 *count) {
  StoreLe32(out, c->A); StoreLe32(out + 4, c->B); StoreLe32(out + 8, c->C); StoreLe32(out + 12, c->D);
  if (count != nullptr) *count = ByteCount32(c);
}
void MD5_GetIv(MD5state_st *c, u8 *out, u64 *count) {
  // Export comes first because the Init call overwrites the chaining words.
  MD5_ReadIv(c, out, count);
  MD5_Init(c);
}
void MD5_SetIv(MD5state_st *c, const u8 *in, u64 count) {
  c->A = LoadLe32(in); c->B = LoadLe32(in + 4); c->C = LoadLe32(in + 8); c->D = LoadLe32(in + 12);
  SetCount32(c, count);
}

void SHA1_ReadIv(const SHAstate_st *c, u8 *out, u64 *count) {
  StoreBe32(out, c->h0); StoreBe32(out + 4, c->h1); StoreBe32(out + 8, c->h2);
  StoreBe32(out + 12, c->h3); StoreBe32(out + 16, c->h4);
  if (count != nullptr) *count = ByteCount32(c);
}
void SHA1_GetIv(SHAstate_st *c, u8 *out, u64 *count) {
  SHA1_ReadIv(c, out, count);
  SHA1_Init(c);
}
void SHA1_SetIv(SHAstate_st *c, const u8 *in, u64 count) {
  c->h0 = LoadBe32(in); c->h1 = LoadBe32(in + 4); c->h2 = LoadBe32(in + 8);
  c->h3 = LoadBe32(in + 12); c->h4 = LoadBe32(in + 16);
  SetCount32(c, count);
}

void SHA256_ReadIv(const SHA256state_st *c, u8 *out, u64 *count) {
  for (int i = 0; i < 8; ++i) StoreBe32(out + 4 * i, c->h[i]);
  if (count != nullptr) *count = ByteCount32(c);
}
void SHA256_GetIv(SHA256state_st *c, u8 *out, u64 *count) {
  SHA256_ReadIv(c, out, count);
  SHA256_Init(c);
}
// Leaves md_len alone, so the context must have gone through SHA256_Init before.
void SHA256_SetIv(SHA256state_st *c, const u8 *in, u64 count) {
  for (int i = 0; i < 8; ++i) c->h[i] = LoadBe32(in + 4 * i);
  SetCount32(c, count);
}

void SHA512_ReadIv(const SHA512state_st *c, u8 *out, u64 *count) {
  for (int i = 0; i < 8; ++i) StoreBe64(out + 8 * i, c->h[i]);
  // The bit count has 128 bits here. The low three bits of Nh become the top three of the byte
  // count; higher ones are lost.
  if (count != nullptr) *count = (c->Nl >> 3) | (u64(c->Nh) << 61);
}
namespace {
void Sha512LoadIv(SHA512state_st *c, const u8 *in, u64 count) {
  for (int i = 0; i < 8; ++i) c->h[i] = LoadBe64(in + 8 * i);
  c->Nl = count << 3;
  // Takes the three bits that the shift into Nl pushes out.
  c->Nh = count >> 61;
  c->num = 0;
  std::memset(c->u.p, 0, sizeof(c->u.p));
}
}  // namespace
void SHA384_GetIv(SHA512state_st *c, u8 *out, u64 *count) {
  SHA512_ReadIv(c, out, count);
  SHA384_Init(c);
}
// All eight words are loaded, 64 bytes and not the 48 of a SHA-384 digest. The digest length comes
// from an earlier SHA384_Init.
void SHA384_SetIv(SHA512state_st *c, const u8 *in, u64 count) { Sha512LoadIv(c, in, count); }
void SHA512_GetIv(SHA512state_st *c, u8 *out, u64 *count) {
  SHA512_ReadIv(c, out, count);
  SHA512_Init(c);
}
void SHA512_SetIv(SHA512state_st *c, const u8 *in, u64 count) { Sha512LoadIv(c, in, count); }

void RIPEMD160_ReadIv(const RIPEMD160state_st *c, u8 *out, u64 *count) {
  StoreLe32(out, c->A); StoreLe32(out + 4, c->B); StoreLe32(out + 8, c->C);
  StoreLe32(out + 12, c->D); StoreLe32(out + 16, c->E);
  if (count != nullptr) *count = ByteCount32(c);
}
void RIPEMD160_GetIv(RIPEMD160state_st *c, u8 *out, u64 *count) {
  RIPEMD160_ReadIv(c, out, count);
  RIPEMD160_Init(c);
}
void RIPEMD160_SetIv(RIPEMD160state_st *c, const u8 *in, u64 count) {
  c->A = LoadLe32(in); c->B = LoadLe32(in + 4); c->C = LoadLe32(in + 8);
  c->D = LoadLe32(in + 12); c->E = LoadLe32(in + 16);
  SetCount32(c, count);
}

}  // namespace qecrypto
