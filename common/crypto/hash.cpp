/*
 * Runs many digest algorithms behind one handle type, with the algorithm id choosing the union
 * member and the primitive at each step. A handle goes from init through updates to final, and
 * must then be released, which wipes it. Its chaining state can be read out and loaded back, so a
 * hash can be suspended and resumed, or revived after final. Two ids have no running digest:
 * HASH_ALG_MD5_SHA1 only reports sizes, and HASH_ALG_EXTERNAL only stores a value that the caller
 * supplies. HashBytes does the whole job on a stack object, and the QeHash functions mostly
 * forward to their tinyHash counterparts.
 */
#include "common/crypto/qe_hash.h"

#include <cstdlib>
#include <cstring>

#include "common/crypto/digest_mid_state.h"
#include "common/crypto/keccak.h"
#include "common/crypto/sm3.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

using namespace qecrypto;

struct tinyHash_st {
  u32 alg;
  bool finished;  // a finished hash refuses further updates and a second final
  // Only the member that matches alg is valid. SHA-384 and SHA-512 share sha512, and external is
  // used for HASH_ALG_EXTERNAL alone.
  union {
    MD5state_st md5;
    SHAstate_st sha1;
    SHA256state_st sha256;
    SHA512state_st sha512;
    RIPEMD160state_st ripemd;
    SM3state_st sm3;
    KECCAK1600_CTX keccak;
    struct {
      u32 length;
      u8 value[kHashExternalMax];
    } external;
  } u;
};

namespace {

// Sizes in bytes; mid is the size of the chaining state that ReadMid writes and LoadMid reads.
struct HashSizeRow {
  u32 alg, block, mid, digest;
};
// SHA-384 has a 64-byte mid value but a 48-byte digest, because its output is a truncated SHA-512
// style state. For the SHA-3 and Keccak rows mid is the full 200-byte state and block is 200 - 2 *
// digest: a 32-byte digest gives 200 - 64 = 136.
constexpr HashSizeRow kSizes[] = {
    {HASH_ALG_MD5, 64, 16, 16},         {HASH_ALG_SHA1, 64, 20, 20},
    {HASH_ALG_SHA256, 64, 32, 32},      {HASH_ALG_SHA384, 128, 64, 48},
    {HASH_ALG_SHA512, 128, 64, 64},     {HASH_ALG_SM3, 64, 32, 32},
    {HASH_ALG_MD5_SHA1, 64, 36, 36},    {HASH_ALG_RIPEMD160, 64, 20, 20},
    {HASH_ALG_SHA3_224, 144, 200, 28},  {HASH_ALG_SHA3_256, 136, 200, 32},
    {HASH_ALG_SHA3_384, 104, 200, 48},  {HASH_ALG_SHA3_512, 72, 200, 64},
    {HASH_ALG_KECCAK_224, 144, 200, 28}, {HASH_ALG_KECCAK_256, 136, 200, 32},
    {HASH_ALG_KECCAK_384, 104, 200, 48}, {HASH_ALG_KECCAK_512, 72, 200, 64},
};

// Null means the id has no row, which is also the case for HASH_ALG_EXTERNAL.
const HashSizeRow *FindSizes(u32 alg) {
  for (const auto &row : kSizes)
    if (row.alg == alg) return &row;
  return nullptr;
}

// Ids with a running digest (every listed id except the sizes-only and external ones).
bool IsComputed(u32 alg) { return FindSizes(alg) != nullptr && alg != HASH_ALG_MD5_SHA1; }

// The caller must have checked IsComputed first: the default branch takes any other id as SHA-3 or
// Keccak and dereferences its size row without a null test.
void StartDigest(tinyHash_st *h) {
  switch (h->alg) {
    case HASH_ALG_MD5: MD5_Init(&h->u.md5); break;
    case HASH_ALG_SHA1: SHA1_Init(&h->u.sha1); break;
    case HASH_ALG_SHA256: SHA256_Init(&h->u.sha256); break;
    case HASH_ALG_SHA384: SHA384_Init(&h->u.sha512); break;
    case HASH_ALG_SHA512: SHA512_Init(&h->u.sha512); break;
    case HASH_ALG_SM3: SM3_Init(&h->u.sm3); break;
    case HASH_ALG_RIPEMD160: RIPEMD160_Init(&h->u.ripemd); break;
    default: {
      u32 digest = FindSizes(h->alg)->digest;
      // SHA-3 and the earlier Keccak differ only in the padding byte, 0x06 against 0x01. The
      // comparison relies on the SHA-3 ids being no greater than HASH_ALG_SHA3_512 and the Keccak
      // ids being above it.
      SHA3_Init(&h->u.keccak, digest, h->alg <= HASH_ALG_SHA3_512 ? 0x06 : 0x01);
    }
  }
}

void UpdateDigest(tinyHash_st *h, const void *data, u64 len) {
  switch (h->alg) {
    case HASH_ALG_MD5: MD5_Update(&h->u.md5, data, len); break;
    case HASH_ALG_SHA1: SHA1_Update(&h->u.sha1, data, len); break;
    case HASH_ALG_SHA256: SHA256_Update(&h->u.sha256, data, len); break;
    case HASH_ALG_SHA384: SHA384_Update(&h->u.sha512, data, len); break;
    case HASH_ALG_SHA512: SHA512_Update(&h->u.sha512, data, len); break;
    case HASH_ALG_SM3: SM3_Update(&h->u.sm3, data, len); break;
    case HASH_ALG_RIPEMD160: RIPEMD160_Update(&h->u.ripemd, data, len); break;
    default: SHA3_Update(&h->u.keccak, data, len);
  }
}

void FinishDigest(tinyHash_st *h, u8 *digest) {
  switch (h->alg) {
    case HASH_ALG_MD5: MD5_Final(digest, &h->u.md5); break;
    case HASH_ALG_SHA1: SHA1_Final(digest, &h->u.sha1); break;
    case HASH_ALG_SHA256: SHA256_Final(digest, &h->u.sha256); break;
    case HASH_ALG_SHA384: SHA384_Final(digest, &h->u.sha512); break;
    case HASH_ALG_SHA512: SHA512_Final(digest, &h->u.sha512); break;
    case HASH_ALG_SM3: SM3_Final(&h->u.sm3, digest); break;
    case HASH_ALG_RIPEMD160: RIPEMD160_Final(digest, &h->u.ripemd); break;
    default: SHA3_Final(&h->u.keccak, digest);
  }
}

// Replaces the chaining state of an already started digest. The count is the number of bytes
// hashed so far, which the final padding of the MD5 and SHA-2 style digests needs for its length
// field.
void LoadMid(tinyHash_st *h, const u8 *value, u64 count) {
  switch (h->alg) {
    case HASH_ALG_MD5: MD5_SetIv(&h->u.md5, value, count); break;
    case HASH_ALG_SHA1: SHA1_SetIv(&h->u.sha1, value, count); break;
    case HASH_ALG_SHA256: SHA256_SetIv(&h->u.sha256, value, count); break;
    case HASH_ALG_SHA384: SHA384_SetIv(&h->u.sha512, value, count); break;
    case HASH_ALG_SHA512: SHA512_SetIv(&h->u.sha512, value, count); break;
    case HASH_ALG_SM3: SM3_SetIv(&h->u.sm3, value, count); break;
    case HASH_ALG_RIPEMD160: RIPEMD160_SetIv(&h->u.ripemd, value, count); break;
    default: SHA3_SetIv(&h->u.keccak, value, count);
  }
}

// SM3 reports whole blocks only; the others count every byte passed, held bytes included.
void ReadMid(const tinyHash_st *h, u8 *out, u64 *count) {
  switch (h->alg) {
    case HASH_ALG_MD5: MD5_ReadIv(&h->u.md5, out, count); break;
    case HASH_ALG_SHA1: SHA1_ReadIv(&h->u.sha1, out, count); break;
    case HASH_ALG_SHA256: SHA256_ReadIv(&h->u.sha256, out, count); break;
    // Both ids use the same state struct and the same 64-byte mid value, so one reader serves
    // them.
    case HASH_ALG_SHA384:
    case HASH_ALG_SHA512: SHA512_ReadIv(&h->u.sha512, out, count); break;
    // After 100 bytes of input this reports 64, one whole block, where SHA-256 would report 100.
    // The 36 held bytes are not part of the chain value and have to be fed again after a resume.
    case HASH_ALG_SM3:
      SM3_ReadChain(&h->u.sm3, out);
      *count = SM3_BlockCount(&h->u.sm3) * 64;
      break;
    case HASH_ALG_RIPEMD160: RIPEMD160_ReadIv(&h->u.ripemd, out, count); break;
    default:
      SHA3_ReadState(&h->u.keccak, out);
      *count = SHA3_ByteCount(&h->u.keccak);
  }
}

void FreeHandle(tinyHash_st *h) {
  // The state can reveal hashed secrets such as HMAC key pads, so it is cleared before the memory
  // goes back to the heap.
  WipeObject(*h);
  std::free(h);
}

}  // namespace

namespace qecrypto {

bool HashSizes(u32 alg, u32 *block, u32 *mid, u32 *digest) {
  const HashSizeRow *row = FindSizes(alg);
  if (row == nullptr) return false;
  *block = row->block;
  *mid = row->mid;
  *digest = row->digest;
  return true;
}

// Returns the digest length, or 0 when the request is refused. An empty message is valid here,
// even with null data, whereas tinyHashData refuses it.
u32 HashBytes(u32 alg, const void *data, u64 len, u8 *digest) {
  if (!IsComputed(alg) || digest == nullptr || (data == nullptr && len != 0)) return 0;
  tinyHash_st h;
  h.alg = alg;
  StartDigest(&h);
  if (len != 0) UpdateDigest(&h, data, len);
  FinishDigest(&h, digest);
  WipeObject(h);
  return FindSizes(alg)->digest;
}

}  // namespace qecrypto

// On success the caller owns *h and must pass it to tinyHashRelease; on failure *h is left
// untouched. A non-null iv must hold the algorithm's full mid size.
QE_API u32 tinyHashInit(tinyHash_st **h, const u8 *iv, u32 alg) {
  if (h == nullptr) return QE_ERR_INVALID_PARAM;
  if (alg != HASH_ALG_EXTERNAL && FindSizes(alg) == nullptr) return QE_ERR_INVALID_PARAM;
  if (alg == HASH_ALG_MD5_SHA1 && iv != nullptr) return QE_ERR_INVALID_PARAM;
  // Zeroed memory gives finished = false and an external length of 0, so neither is set below.
  auto *handle = static_cast<tinyHash_st *>(std::calloc(1, sizeof(tinyHash_st)));
  if (handle == nullptr) return QE_ERR_NO_MEMORY;
  handle->alg = alg;
  if (IsComputed(alg)) {
    StartDigest(handle);
    // Loading comes after StartDigest, which prepares the rest of the state. The count of 0 makes
    // the iv act as a custom starting value with no input behind it.
    if (iv != nullptr) LoadMid(handle, iv, 0);
  }
  *h = handle;
  return QE_OK;
}

QE_API u32 tinyHashUpdate(tinyHash_st *h, const void *data, u32 len) {
  if (h == nullptr || data == nullptr) return QE_ERR_INVALID_PARAM;
  // An empty update succeeds even on a finished handle, because it returns before the state
  // checks.
  if (len == 0) return QE_OK;
  if (!IsComputed(h->alg)) return QE_ERR_INVALID_PARAM;
  if (h->finished) return QE_ERR_INVALID_DATA;
  UpdateDigest(h, data, len);
  return QE_OK;
}

QE_API u32 tinyHashFinal(tinyHash_st *h, u8 *digest) {
  if (h == nullptr || digest == nullptr || !IsComputed(h->alg)) return QE_ERR_INVALID_PARAM;
  if (h->finished) return QE_ERR_INVALID_DATA;
  FinishDigest(h, digest);
  h->finished = true;
  return QE_OK;
}

// For a computed digest, out must have room for the mid size from tinyHashGetInfo, and count is an
// optional output of bytes hashed. For HASH_ALG_EXTERNAL, count is required and carries the buffer
// capacity in and the stored length out.
QE_API u32 tinyHashGetMidValue(tinyHash_st *h, u8 *out, u32 *count) {
  if (h == nullptr || out == nullptr) return QE_ERR_INVALID_PARAM;
  if (h->alg == HASH_ALG_EXTERNAL) {
    if (count == nullptr) return QE_ERR_INVALID_PARAM;
    u32 capacity = *count;
    *count = h->u.external.length;
    // The needed length has already been written to *count, so the caller can retry with a larger
    // buffer.
    if (capacity < h->u.external.length) return QE_ERR_BUFFER_TOO_SMALL;
    std::memcpy(out, h->u.external.value, h->u.external.length);
    return QE_OK;
  }
  if (!IsComputed(h->alg)) return QE_ERR_INVALID_PARAM;
  u64 bytes = 0;
  ReadMid(h, out, &bytes);
  if (count != nullptr) *count = u32(bytes);
  return QE_OK;
}

// For HASH_ALG_EXTERNAL, count is the length of value. Otherwise it is the number of bytes already
// hashed, and value must hold the full mid size.
QE_API u32 tinyHashSetMidValue(tinyHash_st *h, const u8 *value, u32 count) {
  if (h == nullptr || value == nullptr) return QE_ERR_INVALID_PARAM;
  if (h->alg == HASH_ALG_EXTERNAL) {
    if (count > kHashExternalMax) return QE_ERR_DATA_LENGTH;
    h->u.external.length = count;
    std::memcpy(h->u.external.value, value, count);
    return QE_OK;
  }
  if (!IsComputed(h->alg)) return QE_ERR_INVALID_PARAM;
  LoadMid(h, value, count);
  // The loaded state replaces what final left behind, so updates and a new final are allowed
  // again.
  h->finished = false;
  return QE_OK;
}

QE_API u32 tinyHashRelease(tinyHash_st *h) {
  if (h == nullptr) return QE_ERR_INVALID_PARAM;
  FreeHandle(h);
  return QE_OK;
}

// Each output pointer may be null. An external handle reports a block of 64 and its stored length
// as both mid and digest, which is 0 until a value is set.
QE_API u32 tinyHashGetInfo(tinyHash_st *h, u32 *block, u32 *mid, u32 *digest) {
  if (h == nullptr) return QE_ERR_INVALID_PARAM;
  u32 b = 64, m, d;
  if (h->alg == HASH_ALG_EXTERNAL) {
    m = d = h->u.external.length;
  } else if (!HashSizes(h->alg, &b, &m, &d)) {
    return QE_ERR_INVALID_PARAM;
  }
  if (block != nullptr) *block = b;
  if (mid != nullptr) *mid = m;
  if (digest != nullptr) *digest = d;
  return QE_OK;
}

QE_API u32 tinyHashGetAlgId(tinyHash_st *h, u32 *alg) {
  if (h == nullptr || alg == nullptr) return QE_ERR_INVALID_PARAM;
  *alg = h->alg;
  return QE_OK;
}

// Returns the digest length, with 0 standing for failure, and not a QE_ result code.
QE_API u32 tinyHashData(u32 alg, const void *data, u32 len, u8 *digest) {
  if (data == nullptr || len == 0) return 0;
  return HashBytes(alg, data, len, digest);
}

QE_API u32 QeHashInit(tinyHash_st **h, const u8 *iv, u32 alg) { return tinyHashInit(h, iv, alg); }
QE_API u32 QeHashUpdate(tinyHash_st *h, const void *data, u32 len) { return tinyHashUpdate(h, data, len); }
QE_API u32 QeHashFinal(tinyHash_st *h, u8 *digest) { return tinyHashFinal(h, digest); }
QE_API u32 QeHashGetMidValue(tinyHash_st *h, u8 *out, u32 *count) { return tinyHashGetMidValue(h, out, count); }
QE_API u32 QeHashSetMidValue(tinyHash_st *h, const u8 *value, u32 count) {
  return tinyHashSetMidValue(h, value, count);
}
QE_API u32 QeHashRelease(tinyHash_st *h) { return tinyHashRelease(h); }
QE_API u32 QeHashGetInfo(tinyHash_st *h, u32 *block, u32 *mid, u32 *digest) {
  return tinyHashGetInfo(h, block, mid, digest);
}
QE_API u32 QeHashGetAlgId(tinyHash_st *h, u32 *alg) { return tinyHashGetAlgId(h, alg); }
QE_API u32 QeHashData(u32 alg, const void *data, u32 len, u8 *digest) { return tinyHashData(alg, data, len, digest); }

// Goes through a temporary handle, so it accepts the same ids as tinyHashInit; HASH_ALG_EXTERNAL
// yields 64, 0 and 0.
QE_API u32 QeHashGetParam(u32 alg, u32 *block, u32 *mid, u32 *digest) {
  tinyHash_st *h = nullptr;
  u32 rc = tinyHashInit(&h, nullptr, alg);
  if (rc != QE_OK) return rc;
  rc = tinyHashGetInfo(h, block, mid, digest);
  tinyHashRelease(h);
  return rc;
}
