/*
 * Enciphers and deciphers 16-byte SM4 blocks and builds CBC on top of them. SM4_set_key must
 * succeed first: it keys one ECB context per direction, and the block functions then pick the
 * matching one. CBC chaining is done here by XOR with the caller's IV, not by the library's own
 * mode.
 */
#include "karnelo/sm/sm4.h"

#include <cstring>

#include "karnelo/Bin/SecretBuffer.h"

namespace Tokra {

namespace {

EvpCipherCtxPtr KeyedBlockCipher(const u8* key, bool encrypt) {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
    return nullptr;
  // With padding on, the library holds back the last block when deciphering, and the full-length
  // check in Block would fail.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// A schedule passed as const still gives a context that this call modifies, so threads must not
// use one schedule at the same time.
bool Block(EVP_CIPHER_CTX* ctx, const u8* in, u8* out) {
  int length = 0;
  return ctx != nullptr && EVP_CipherUpdate(ctx, out, &length, in, static_cast<int>(SM4_BLOCK_SIZE)) == 1 &&
         length == static_cast<int>(SM4_BLOCK_SIZE);
}

}  // namespace

int SM4_set_key(const u8* key, int bits, SM4_KEY* schedule) {
  if (key == nullptr || schedule == nullptr) return -1;
  if (bits != 128) return -2;
  schedule->encrypt = KeyedBlockCipher(key, true);
  schedule->decrypt = KeyedBlockCipher(key, false);
  return schedule->encrypt && schedule->decrypt ? 0 : -1;
}

bool SM4_encrypt(const u8* in, u8* out, const SM4_KEY& schedule) { return Block(schedule.encrypt.get(), in, out); }

bool SM4_decrypt(const u8* in, u8* out, const SM4_KEY& schedule) { return Block(schedule.decrypt.get(), in, out); }

// Handles a single block in spite of having no length argument; longer data needs a loop in the
// caller.
bool SM4_ecb_encrypt(const u8* in, u8* out, const SM4_KEY& schedule, bool encrypt) {
  return encrypt ? SM4_encrypt(in, out, schedule) : SM4_decrypt(in, out, schedule);
}

bool SM4_cbc_encrypt(const u8* in, u8* out, size_t length, const SM4_KEY& schedule, u8* iv, bool encrypt) {
  if ((in == nullptr || out == nullptr || iv == nullptr) && length > 0) return false;
  u8 block[SM4_BLOCK_SIZE];
  for (size_t at = 0; at < length; at += SM4_BLOCK_SIZE) {
    // For 20 bytes the second round takes 4. Enciphering zero-fills the other 12 and writes 32
    // bytes in total; deciphering stops there after 16 and still returns true.
    const size_t take = std::min(SM4_BLOCK_SIZE, length - at);
    if (encrypt) {
      std::memset(block, 0, sizeof block);
      std::memcpy(block, in + at, take);
      for (size_t i = 0; i < SM4_BLOCK_SIZE; ++i) block[i] ^= iv[i];
      if (!SM4_encrypt(block, out + at, schedule)) return false;
      // The IV moves on to the latest cipher block, so a long message can be split over several
      // calls if the earlier parts are multiples of 16 bytes.
      std::memcpy(iv, out + at, SM4_BLOCK_SIZE);
    } else {
      if (take < SM4_BLOCK_SIZE) break;
      u8 cipher[SM4_BLOCK_SIZE];
      // The cipher block is copied before `out` is written, because it is the next IV and would be
      // lost when `in` and `out` are the same buffer.
      std::memcpy(cipher, in + at, SM4_BLOCK_SIZE);
      if (!SM4_decrypt(cipher, block, schedule)) return false;
      for (size_t i = 0; i < SM4_BLOCK_SIZE; ++i) out[at + i] = block[i] ^ iv[i];
      std::memcpy(iv, cipher, SM4_BLOCK_SIZE);
    }
  }
  WipeBytes(block, sizeof block);
  return true;
}

}  // namespace Tokra
