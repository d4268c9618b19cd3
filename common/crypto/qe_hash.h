// Hash handles over every digest of the library, with export and import of a running hash's mid value
// (chaining value and byte count) so that a hash begun here can be finished elsewhere, and back.
#pragma once

#include "common/runtime/qe_types.h"

enum EnHashAlgId : u32 {
  HASH_ALG_MD5 = 0x80000001,
  HASH_ALG_SHA1 = 0x80000002,
  HASH_ALG_SHA256 = 0x80000003,
  HASH_ALG_SHA384 = 0x80000004,
  HASH_ALG_SHA512 = 0x80000005,
  HASH_ALG_SM3 = 0x80000006,
  HASH_ALG_MD5_SHA1 = 0x80000007,  // sizes only
  HASH_ALG_RIPEMD160 = 0x80000008,
  HASH_ALG_SHA3_224 = 0x80000009,
  HASH_ALG_SHA3_256 = 0x8000000A,
  HASH_ALG_SHA3_384 = 0x8000000B,
  HASH_ALG_SHA3_512 = 0x8000000C,
  HASH_ALG_KECCAK_224 = 0x8000000D,
  HASH_ALG_KECCAK_256 = 0x8000000E,
  HASH_ALG_KECCAK_384 = 0x8000000F,
  HASH_ALG_KECCAK_512 = 0x80000010,
  HASH_ALG_EXTERNAL = 0x800000FF,  // carries a digest computed elsewhere (up to 508 bytes)
};

constexpr u32 kHashExternalMax = 508;
constexpr u32 kHashMaxDigest = 64;

typedef struct tinyHash_st tinyHash_st;

QE_API u32 tinyHashInit(tinyHash_st **h, const u8 *iv, u32 alg);
QE_API u32 tinyHashUpdate(tinyHash_st *h, const void *data, u32 len);
QE_API u32 tinyHashFinal(tinyHash_st *h, u8 *digest);
QE_API u32 tinyHashGetMidValue(tinyHash_st *h, u8 *out, u32 *count);
QE_API u32 tinyHashSetMidValue(tinyHash_st *h, const u8 *value, u32 count);
QE_API u32 tinyHashRelease(tinyHash_st *h);
QE_API u32 tinyHashGetInfo(tinyHash_st *h, u32 *block, u32 *mid, u32 *digest);
QE_API u32 tinyHashGetAlgId(tinyHash_st *h, u32 *alg);
QE_API u32 tinyHashData(u32 alg, const void *data, u32 len, u8 *digest);

QE_API u32 QeHashInit(tinyHash_st **h, const u8 *iv, u32 alg);
QE_API u32 QeHashUpdate(tinyHash_st *h, const void *data, u32 len);
QE_API u32 QeHashFinal(tinyHash_st *h, u8 *digest);
QE_API u32 QeHashGetMidValue(tinyHash_st *h, u8 *out, u32 *count);
QE_API u32 QeHashSetMidValue(tinyHash_st *h, const u8 *value, u32 count);
QE_API u32 QeHashRelease(tinyHash_st *h);
QE_API u32 QeHashGetInfo(tinyHash_st *h, u32 *block, u32 *mid, u32 *digest);
QE_API u32 QeHashGetAlgId(tinyHash_st *h, u32 *alg);
QE_API u32 QeHashData(u32 alg, const void *data, u32 len, u8 *digest);
QE_API u32 QeHashGetOid(u32 alg, u8 *out);
QE_API u32 QeHashGetParam(u32 alg, u32 *block, u32 *mid, u32 *digest);

namespace qecrypto {

// Sizes of an algorithm id without a handle; false for an unknown id (external: block only, 0 lengths).
bool HashSizes(u32 alg, u32 *block, u32 *mid, u32 *digest);
// One-shot digest of any length (the exported form takes a u32 length and refuses empty input).
u32 HashBytes(u32 alg, const void *data, u64 len, u8 *digest);

}  // namespace qecrypto
