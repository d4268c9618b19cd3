/*
 * Runs triple-DES and SM4 in ECB or CBC mode over byte strings. Both functions check the
 * arguments, expand the key for the direction the mode implies, and work into a temporary vector.
 * They replace out only after the whole run has succeeded, so an error return leaves it as it was.
 * No padding is added or removed: the caller supplies whole blocks.
 */
#include "vemora/crypto/cipher.h"

#include <mbedtls/des.h>

#include <algorithm>
#include <vector>

#include "vemora/crypto/sm4.h"
#include "vemora/foundation/wipe.h"

namespace vemora {
namespace {

bool isEncrypt(CipherMode mode) { return mode == CIPHER_ECB_ENCRYPT || mode == CIPHER_CBC_ENCRYPT; }
bool isCbc(CipherMode mode) { return mode == CIPHER_CBC_ENCRYPT || mode == CIPHER_CBC_DECRYPT; }
bool isKnown(CipherMode mode) { return mode >= CIPHER_ECB_ENCRYPT && mode <= CIPHER_CBC_DECRYPT; }

// Owns the mbed TLS context, so the key schedule is released on every return path of des3Cipher.
class Des3Key {
 public:
  Des3Key() { mbedtls_des3_init(&ctx_); }
  ~Des3Key() { mbedtls_des3_free(&ctx_); }
  int set(const ByteString &key, bool encrypt) {
    const u8 *k = key.data();
    // A 16-byte key supplies K1 and K2, and K1 serves again as the third key. Any other length is
    // read as 24 bytes, so the caller must check the length first.
    if (key.length() == 16) return encrypt ? mbedtls_des3_set2key_enc(&ctx_, k) : mbedtls_des3_set2key_dec(&ctx_, k);
    return encrypt ? mbedtls_des3_set3key_enc(&ctx_, k) : mbedtls_des3_set3key_dec(&ctx_, k);
  }
  mbedtls_des3_context *get() { return &ctx_; }

 private:
  mbedtls_des3_context ctx_;
};

}  // namespace

int des3Cipher(ByteString &out, CipherMode mode, const ByteString &in, unsigned length, const ByteString &key,
               const ByteString &iv) {
  if (!isKnown(mode) || length % 8 != 0 || in.length() < length) return -1;
  if (key.length() != 16 && key.length() != 24) return -1;
  if (isCbc(mode) && iv.length() != 8) return -1;
  Des3Key ctx;
  if (ctx.set(key, isEncrypt(mode)) != 0) return -1;
  // At least one element, so data() points at real storage even for length 0, which succeeds with
  // an empty out.
  std::vector<u8> result(length ? length : 1);
  if (isCbc(mode)) {
    u8 chain[8];
    std::copy(iv.data(), iv.data() + 8, chain);
    if (length && mbedtls_des3_crypt_cbc(ctx.get(), isEncrypt(mode) ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT,
                                         length, chain, in.data(), result.data()) != 0)
      return -1;
  } else {
    for (unsigned i = 0; i < length; i += 8)
      if (mbedtls_des3_crypt_ecb(ctx.get(), in.data() + i, result.data() + i) != 0) return -1;
  }
  out.clear();
  out.append(result.data(), length);
  wipeMemory(result.data(), result.size());
  return 0;
}

int sm4Cipher(ByteBuffer &out, CipherMode mode, const ByteString &in, const ByteString &key, const ByteString &iv) {
  if (!isKnown(mode) || in.length() % 16 != 0 || key.length() != 16) return -1;
  if (isCbc(mode) && iv.length() != 16) return -1;
  if (in.length() > out.maxLength()) return -1;
  Sm4Context ctx;
  if (isEncrypt(mode)) sm4SetKeyEnc(&ctx, key.data());
  else sm4SetKeyDec(&ctx, key.data());
  std::vector<u8> result(in.length() ? in.length() : 1);
  int rc;
  if (isCbc(mode)) {
    u8 chain[16];
    std::copy(iv.data(), iv.data() + 16, chain);
    rc = sm4Cbc(&ctx, mode == CIPHER_CBC_ENCRYPT ? 1 : 0, in.length(), chain, in.data(), result.data());
  } else {
    rc = sm4Ecb(&ctx, mode, in.length(), in.data(), result.data());
  }
  // Done before rc is tested, so the round keys are wiped after a failed run too.
  wipeMemory(&ctx, sizeof ctx);
  if (rc != 0) return -1;
  out.clear();
  out.append(result.data(), in.length());
  wipeMemory(result.data(), result.size());
  return 0;
}

}  // namespace vemora
