// SM3 (GM/T 0004) and HMAC-SM3. Hashing runs on the crypto library's SM3; the one-block compression is kept
// here as well, because exporting a running chaining value needs the state the library hides.
#pragma once

#include <openssl/evp.h>

#include <array>

#include "karnelo/Bin/krn_types.h"
#include "karnelo/sm/ossl_ptr.h"

namespace Tokra {

inline constexpr size_t SM3_DIGEST_LENGTH = 32;
inline constexpr size_t SM3_CBLOCK = 64;

// The crypto library's SM3 digest.
const EVP_MD* Sm3Digest();

struct SM3_CTX {
  EvpMdCtxPtr md;
};

bool SM3_Init(SM3_CTX& ctx);
bool SM3_Update(SM3_CTX& ctx, const u8* data, size_t length);
// Writes 32 bytes.
bool SM3_Final(SM3_CTX& ctx, u8* digest);
bool SM3(const u8* data, size_t length, u8* digest);
// SM3 cannot read files in this library: answers 0 and does nothing.
int SM3_File(const char* path, u8* digest);

// One 64-byte block into the eight-word chaining value.
void sm3_process(std::array<u32, 8>& state, const u8* block);
// The chaining value before the first block.
std::array<u32, 8> Sm3InitialState();

// HMAC (RFC 2104) over SM3 with a 64-byte block; a key longer than 64 bytes is replaced by its SM3 digest.
struct SM3_HMAC_CTX {
  EvpMdCtxPtr inner;
  EvpMdCtxPtr outer;
};
bool SM3_HMAC_Init(SM3_HMAC_CTX& ctx, const u8* key, size_t keyLength);
bool SM3_HMAC_Update(SM3_HMAC_CTX& ctx, const u8* data, size_t length);
bool SM3_HMAC_Finish(SM3_HMAC_CTX& ctx, u8* mac);
bool SM3_HMAC(const u8* key, size_t keyLength, const u8* data, size_t length, u8* mac);

}  // namespace Tokra
