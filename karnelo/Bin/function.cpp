/*
 * Computes a 4-byte CBC MAC and decrypts SM4 data, both through RunCipher, which drives OpenSSL.
 * NMBQ_Mac copies the message into a buffer of its own, extends it with MAC_padding, encrypts it
 * with Mac_Encrypt and keeps part of the last block. Decrypt_SM4 maps the key type to a cipher and
 * calls RunCipher directly. The int functions return 0 on success and 1 on failure.
 */
#include "karnelo/Bin/function.h"

#include <cstring>
#include <vector>

#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/sm/ossl_ptr.h"

namespace {

constexpr Tokra::u32 kBlock = 16;
constexpr int kFailure = 1;

// Runs the cipher over data into out with a zero IV; false when any step fails.
bool RunCipher(const EVP_CIPHER* cipher, bool encrypt, bool padding, const Tokra::u8* key, const Tokra::u8* data,
               Tokra::u32 length, Tokra::u8* out, Tokra::u32* outLength) {
  // Null data is accepted with length 0. The upper limit keeps the length within the int that
  // EVP_CipherUpdate takes.
  if (cipher == nullptr || key == nullptr || (data == nullptr && length > 0) || out == nullptr ||
      outLength == nullptr || length > 0x7FFFFFF0)
    return false;
  const Tokra::u8 iv[EVP_MAX_IV_LENGTH] = {};
  Tokra::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  // On failure `out` may already hold part of the result, while `outLength` is left as it was.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &n, data, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + n, &m) != 1)
    return false;
  *outLength = static_cast<Tokra::u32>(n + m);
  return true;
}

}  // namespace

KRN_API int MAC_padding(Tokra::u8* buffer, Tokra::u32* length) {
  if (buffer == nullptr || length == nullptr) return kFailure;
  Tokra::u32 at = *length;
  // At least one byte is added, so the buffer needs room for up to 16 more: length 5 becomes 16,
  // and 16 becomes 32.
  buffer[at++] = 0x80;
  while (at % kBlock != 0) buffer[at++] = 0;
  *length = at;
  return 0;
}

KRN_API void Mac_Xor(const Tokra::u8* a, const Tokra::u8* b, Tokra::u8* out) {
  for (Tokra::u32 i = 0; i < kBlock; ++i) out[i] = a[i] ^ b[i];
}

KRN_API int Mac_Encrypt(const Tokra::u8* key, const Tokra::u8* data, Tokra::u32 length, Tokra::u8* out,
                        Tokra::u32* outLength, const EVP_CIPHER* cipher) {
  // Padding is off, so the final step fails unless the length is a multiple of the cipher's block
  // size.
  return RunCipher(cipher, true, false, key, data, length, out, outLength) ? 0 : kFailure;
}

KRN_API int NMBQ_Mac(const Tokra::u8* key, const Tokra::u8* data, Tokra::u32 length, Tokra::u8* out,
                     Tokra::u32* outLength, Tokra::u32 keyType) {
  const EVP_CIPHER* cipher = keyType == Tokra::OSSL_KEYTYPE_SM4_CBC      ? EVP_sm4_cbc()
                             : keyType == Tokra::OSSL_KEYTYPE_AES256_CBC ? EVP_aes_256_cbc()
                                                                         : nullptr;
  if (cipher == nullptr || out == nullptr || outLength == nullptr || (data == nullptr && length > 0) ||
      length > 0x7FFFFFF0)
    return kFailure;
  // The padded copy and its cipher text stay in our own buffers: the caller needs room for the MAC only.
  Tokra::SecretBytes padded(length + kBlock);
  if (length > 0) std::memcpy(padded.data(), data, length);
  Tokra::u32 paddedLength = length;
  MAC_padding(padded.data(), &paddedLength);
  Tokra::SecretBytes cipherText(paddedLength);
  Tokra::u32 cipherLength = 0;
  if (Mac_Encrypt(key, padded.data(), paddedLength, cipherText.data(), &cipherLength, cipher) != 0 ||
      cipherLength != paddedLength)
    return kFailure;
  // In CBC the last block depends on the blocks before it. A 20-byte message pads to 32, so the
  // MAC is bytes 16 to 19 of the cipher text.
  std::memcpy(out, cipherText.data() + cipherLength - kBlock, 4);
  *outLength = 4;
  return 0;
}

KRN_API int Decrypt_SM4(const Tokra::u8* key, const Tokra::u8* data, Tokra::u32 length, Tokra::u8* out,
                        Tokra::u32* outLength, Tokra::u32 keyType, Tokra::u8 padding) {
  const EVP_CIPHER* cipher = keyType == Tokra::OSSL_KEYTYPE_SM4_CBC   ? EVP_sm4_cbc()
                             : keyType == Tokra::OSSL_KEYTYPE_SM4_ECB ? EVP_sm4_ecb()
                                                                      : nullptr;
  // An unknown key type arrives as a null cipher, which RunCipher refuses. With `padding` nonzero
  // the padding is checked and removed, so `outLength` comes out below `length`.
  return RunCipher(cipher, false, padding != 0, key, data, length, out, outLength) ? 0 : kFailure;
}
