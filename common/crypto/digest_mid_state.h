// Mid-state pairs for the digest cores taken from OpenSSL (MD5, SHA-1, SHA-2, RIPEMD-160). A GetIv writes
// the chaining value and the byte count and restarts the context; a SetIv loads both and empties the buffer.
#pragma once

#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include "common/runtime/qe_types.h"

namespace qecrypto {

QE_CXX_API void MD5_GetIv(MD5state_st *c, u8 *out, u64 *count);
QE_CXX_API void MD5_SetIv(MD5state_st *c, const u8 *in, u64 count);
QE_CXX_API void SHA1_GetIv(SHAstate_st *c, u8 *out, u64 *count);
QE_CXX_API void SHA1_SetIv(SHAstate_st *c, const u8 *in, u64 count);
QE_CXX_API void SHA256_GetIv(SHA256state_st *c, u8 *out, u64 *count);
QE_CXX_API void SHA256_SetIv(SHA256state_st *c, const u8 *in, u64 count);
QE_CXX_API void SHA384_GetIv(SHA512state_st *c, u8 *out, u64 *count);
QE_CXX_API void SHA384_SetIv(SHA512state_st *c, const u8 *in, u64 count);
QE_CXX_API void SHA512_GetIv(SHA512state_st *c, u8 *out, u64 *count);
QE_CXX_API void SHA512_SetIv(SHA512state_st *c, const u8 *in, u64 count);
QE_CXX_API void RIPEMD160_GetIv(RIPEMD160state_st *c, u8 *out, u64 *count);
QE_CXX_API void RIPEMD160_SetIv(RIPEMD160state_st *c, const u8 *in, u64 count);

// Reading without restarting, for the hash handles whose export must leave the running hash alone.
void MD5_ReadIv(const MD5state_st *c, u8 *out, u64 *count);
void SHA1_ReadIv(const SHAstate_st *c, u8 *out, u64 *count);
void SHA256_ReadIv(const SHA256state_st *c, u8 *out, u64 *count);
void SHA512_ReadIv(const SHA512state_st *c, u8 *out, u64 *count);
void RIPEMD160_ReadIv(const RIPEMD160state_st *c, u8 *out, u64 *count);

}  // namespace qecrypto
