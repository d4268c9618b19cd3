/*
 * Symmetric encryption behind opaque handles, plus one-shot calls that work in a caller's buffer.
 * DES, RC2 and RC4 run on OpenSSL contexts with ciphers from a private library context, while AES
 * goes through AesModeLayer, which holds back partial blocks and does the padding itself. A handle
 * goes through init, any number of updates and one final, which also releases it, though the AES
 * final does so on success only. The two kinds of handle are cast without a check, so an AES
 * handle must stay with the _AES functions.
 */
#include "karnelo/Alg/AlgCipher.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "karnelo/Bin/BlockBuffer.h"
#include "karnelo/Bin/SecretBuffer.h"

namespace Tokra {

namespace {

constexpr size_t kAesBlock = 16;

// Names of ids 1 to 17 in the crypto library.
constexpr std::array<const char*, 17> kCipherNames = {
    "DES-CBC",      "DES-ECB",      "DES-OFB",      "DES-CFB",      "DES-EDE-CBC", "DES-EDE-ECB",
    "DES-EDE-OFB",  "DES-EDE-CFB",  "DES-EDE3-CBC", "DES-EDE3-ECB", "DES-EDE3-OFB", "DES-EDE3-CFB",
    "RC2-CBC",      "RC2-ECB",      "RC2-OFB",      "RC2-CFB",      "RC4"};

// The ciphers, fetched once from a library context with the default and the legacy provider.
struct CipherTable {
  // If the context cannot be made, or a cipher cannot be fetched, its entry stays null and
  // X_EVP_enc reports the id as unknown.
  CipherTable() {
    context = OSSL_LIB_CTX_new();
    if (context == nullptr) return;
    // Loading any provider explicitly turns off the automatic loading of the default one, so both
    // are named. Single DES, RC2 and RC4 come from the legacy provider.
    defaultProvider = OSSL_PROVIDER_load(context, "default");
    legacyProvider = OSSL_PROVIDER_load(context, "legacy");
    for (size_t i = 0; i < kCipherNames.size(); ++i) ciphers[i] = EVP_CIPHER_fetch(context, kCipherNames[i], nullptr);
  }
  // Ciphers go first, then the providers that implement them, and the context that holds both goes
  // last.
  ~CipherTable() {
    for (EVP_CIPHER* cipher : ciphers) EVP_CIPHER_free(cipher);
    for (OSSL_PROVIDER* provider : {legacyProvider, defaultProvider})
      if (provider != nullptr) OSSL_PROVIDER_unload(provider);
    OSSL_LIB_CTX_free(context);
  }
  // The table owns raw pointers, so a copy would free them twice.
  CipherTable(const CipherTable&) = delete;
  CipherTable& operator=(const CipherTable&) = delete;

  OSSL_LIB_CTX* context = nullptr;
  OSSL_PROVIDER* defaultProvider = nullptr;
  OSSL_PROVIDER* legacyProvider = nullptr;
  std::array<EVP_CIPHER*, 17> ciphers{};
};

const CipherTable& Ciphers() {
  // Made on first use (after the crypto library's own start-up), so it is released before the library's
  // clean-up at exit, and when KRN_TALV_Dll is unloaded.
  static const CipherTable table;
  return table;
}

// The key length is in bytes; a length other than 16, 24 or 32 has no AES cipher.
const EVP_CIPHER* AesCipher(bool cbc, size_t keyLength) {
  switch (keyLength) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default: return nullptr;
  }
}

// The caller's handle is cleared first and filled only after a successful init, so on failure it
// is null and the context is already freed.
int CipherInit(void** handle, u32 keyId, const u8* key, const u8* iv, u8 padding, bool encrypt) {
  if (handle == nullptr) return 0;
  *handle = nullptr;
  const EVP_CIPHER* cipher = X_EVP_enc(keyId);
  if (cipher == nullptr || key == nullptr) return 0;
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return 0;
  const int result = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0);
  if (result != 1) return result;
  // Set after the init, once the context has its cipher.
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding != 0 ? 1 : 0);
  *handle = ctx.release();
  return result;
}

int CipherUpdate(void* handle, u8* out, int* outLength, const u8* in, int inLength) {
  if (handle == nullptr || out == nullptr || outLength == nullptr || inLength < 0 || (in == nullptr && inLength > 0))
    return 0;
  return EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(handle), out, outLength, in, inLength);
}

// Takes ownership of the handle, so the context is freed whatever the result and the handle must
// not be used again. With run false it just releases the context and answers 1, which is how an
// operation is abandoned.
int CipherFinal(void* handle, u8* out, int* outLength, bool run) {
  EvpCipherCtxPtr ctx(static_cast<EVP_CIPHER_CTX*>(handle));
  if (!ctx) return 0;
  return run ? EVP_CipherFinal_ex(ctx.get(), out, outLength) : 1;
}

// One-shot in place with a zero IV (8 bytes, 16 for AES).
int OneShot(u8* buffer, int length, const u8* key, u32 keyId, bool encrypt) {
  // The limit is 0x7FFFFFFF - 16, so a result grown by one block of padding still fits the int
  // returned.
  if (buffer == nullptr || key == nullptr || length < 0 || length > 0x7FFFFFEF) return -1;
  // The low 16 bits name the cipher; the padding flag is read from the full value.
  const u32 id = keyId & 0xFFFF;
  const bool padding = (keyId & OSSL_KEYTYPE_NO_PADDING) == 0;
  const u8 iv[kAesBlock] = {};
  // Output is collected here with two blocks to spare, and buffer is overwritten only after the
  // final step succeeds, so a failure leaves the input as it was.
  SecretBytes result(static_cast<size_t>(length) + 2 * kAesBlock);
  size_t total = 0;
  if (id == OSSL_KEYTYPE_AES_CBC || id == OSSL_KEYTYPE_AES_ECB) {
    std::optional<AesModeLayer> aes =
        AesModeLayer::Create(id == OSSL_KEYTYPE_AES_CBC, key, 16, iv, sizeof iv, encrypt);
    if (!aes) return -1;
    aes->SetPadding(padding);
    size_t n = 0, m = 0;
    if (!aes->Update(result.data(), &n, buffer, static_cast<size_t>(length)) || !aes->Final(result.data() + n, &m))
      return -1;
    total = n + m;
  } else {
    void* handle = nullptr;
    if (CipherInit(&handle, id, key, iv, padding ? 1 : 0, encrypt) != 1) {
      CipherFinal(handle, nullptr, nullptr, false);
      return -1;
    }
    int n = 0, m = 0;
    const bool updated = CipherUpdate(handle, result.data(), &n, buffer, length) == 1;
    if (!updated) {
      // The context still exists after a failed update, so it is released without a final step.
      CipherFinal(handle, nullptr, nullptr, false);
      return -1;
    }
    if (CipherFinal(handle, result.data() + n, &m, true) != 1) return -1;
    total = static_cast<size_t>(n + m);
  }
  std::memcpy(buffer, result.data(), total);
  return static_cast<int>(total);
}

}  // namespace

// Ids start at 1 and the table at 0: id 5 is entry 4, DES-EDE-CBC. The cipher belongs to the
// table, so callers must not free it.
const EVP_CIPHER* X_EVP_enc(u32 keyId) {
  if (keyId < 1 || keyId > kCipherNames.size()) return nullptr;
  return Ciphers().ciphers[keyId - 1];
}

std::optional<AesModeLayer> AesModeLayer::Create(bool cbc, const u8* key, size_t keyLength, const u8* iv,
                                                 size_t ivLength, bool encrypt) {
  const EVP_CIPHER* cipher = AesCipher(cbc, keyLength);
  if (cipher == nullptr || key == nullptr || (iv == nullptr && ivLength > 0)) return std::nullopt;
  // A short IV is filled up with zeros and a long one cut: 8 bytes given leave the last 8 zero,
  // and none at all means a zero IV.
  u8 fullIv[kAesBlock] = {};
  if (ivLength > 0) std::memcpy(fullIv, iv, std::min(ivLength, kAesBlock));
  AesModeLayer layer;
  layer.m_encrypt = encrypt;
  layer.m_ctx.reset(EVP_CIPHER_CTX_new());
  if (!layer.m_ctx || EVP_CipherInit_ex(layer.m_ctx.get(), cipher, nullptr, key, fullIv, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // OpenSSL's padding stays off because Update and Final handle it; with both active the output
  // would be padded twice.
  EVP_CIPHER_CTX_set_padding(layer.m_ctx.get(), 0);
  return layer;
}

// Length must be a multiple of 16. With padding off OpenSSL returns as many bytes as it gets, so a
// different count is treated as a failure.
bool AesModeLayer::Blocks(u8* out, const u8* in, size_t length) {
  int n = 0;
  return length == 0 || (EVP_CipherUpdate(m_ctx.get(), out, &n, in, static_cast<int>(length)) == 1 &&
                         static_cast<size_t>(n) == length);
}

// Writes whole blocks and keeps the rest in m_held for the next call. Output can exceed this
// call's input: 15 held bytes plus 1 new one give 16, so out needs room for the held bytes plus
// length.
bool AesModeLayer::Update(u8* out, size_t* outLength, const u8* in, size_t length) {
  if (out == nullptr || outLength == nullptr || (in == nullptr && length > 0) || length > 0x7FFFFFEF) return false;
  *outLength = 0;
  // When decrypting with padding, the newest full block may be the last one, whose padding must be
  // stripped, so it is kept back for Final.
  const bool keepLastBlock = !m_encrypt && m_padding;
  if (m_heldCount > 0) {
    // Nothing to write yet: either the held block is still short, or it is full but may be the
    // last one.
    if (!TopUpBlock(m_held, m_heldCount, kAesBlock, in, length) || (length == 0 && keepLastBlock)) return true;
    if (!Blocks(out, m_held, kAesBlock)) return false;
    *outLength = kAesBlock;
    m_heldCount = 0;
  }
  size_t whole = length / kAesBlock * kAesBlock;
  // From an empty state, decrypting 32 padded bytes writes 16 and holds 16; encrypting 40 writes
  // 32 and holds 8.
  if (keepLastBlock && whole > 0 && whole == length) whole -= kAesBlock;
  if (!Blocks(out + *outLength, in, whole)) return false;
  *outLength += whole;
  m_heldCount = length - whole;
  std::memcpy(m_held, in + whole, m_heldCount);
  return true;
}

bool AesModeLayer::Final(u8* out, size_t* outLength) {
  if (out == nullptr || outLength == nullptr) return false;
  *outLength = 0;
  // Without padding there is nothing to fill a partial block with, so bytes left over are an
  // error.
  if (!m_padding) return m_heldCount == 0;
  if (m_encrypt) {
    // Update never leaves a full block held while encrypting, so pad is 1 to 16. With 13 bytes
    // held, three bytes of 3 are added; with none held, a whole block of 16s follows, so that
    // decryption always finds padding.
    const u8 pad = static_cast<u8>(kAesBlock - m_heldCount);
    std::memset(m_held + m_heldCount, pad, pad);
    m_heldCount = 0;
    if (!Blocks(out, m_held, kAesBlock)) return false;
    *outLength = kAesBlock;
    return true;
  }
  // Fails for an empty ciphertext or one that is not a multiple of 16 bytes.
  if (m_heldCount != kAesBlock) return false;
  u8 plain[kAesBlock];
  if (!Blocks(plain, m_held, kAesBlock)) return false;
  const u8 pad = plain[kAesBlock - 1];
  bool good = pad >= 1 && pad <= kAesBlock;
  // Every padding byte must equal the count. A block ending in 04 04 04 04 passes and yields 12
  // bytes; one ending in 03 04 fails.
  for (size_t i = 0; good && i < pad; ++i) good = plain[kAesBlock - 1 - i] == pad;
  if (!good) {
    WipeBytes(plain, sizeof plain);
    return false;
  }
  m_heldCount = 0;
  std::memcpy(out, plain, kAesBlock - pad);
  *outLength = kAesBlock - pad;
  // The decrypted block on the stack is cleared on both outcomes of the padding check.
  WipeBytes(plain, sizeof plain);
  return true;
}

}  // namespace Tokra

using Tokra::u32;
using Tokra::u8;

KRN_API int Ossl_EncryptInitEx(void** handle, u32 keyId, const u8* key, const u8* iv, u8 padding) {
  return Tokra::CipherInit(handle, keyId, key, iv, padding, true);
}
KRN_API int Ossl_DecryptInitEx(void** handle, u32 keyId, const u8* key, const u8* iv, u8 padding) {
  return Tokra::CipherInit(handle, keyId, key, iv, padding, false);
}
// Starts with padding off, so CBC and ECB input must total whole blocks unless
// Ossl_Cipher_SetPadding turns it on.
KRN_API int Ossl_EncryptInit(void** handle, u32 keyId, const u8* key, const u8* iv) {
  return Tokra::CipherInit(handle, keyId, key, iv, 0, true);
}
KRN_API int Ossl_DecryptInit(void** handle, u32 keyId, const u8* key, const u8* iv) {
  return Tokra::CipherInit(handle, keyId, key, iv, 0, false);
}
// The direction was fixed at init, so this and Ossl_DecryptUpdate run the same code.
KRN_API int Ossl_EncryptUpdate(void* handle, u8* out, int* outLength, const u8* in, int inLength) {
  return Tokra::CipherUpdate(handle, out, outLength, in, inLength);
}
KRN_API int Ossl_DecryptUpdate(void* handle, u8* out, int* outLength, const u8* in, int inLength) {
  return Tokra::CipherUpdate(handle, out, outLength, in, inLength);
}
// A null out or outLength skips the final block and just releases the handle.
KRN_API int Ossl_EncryptFinal(void* handle, u8* out, int* outLength) {
  return Tokra::CipherFinal(handle, out, outLength, out != nullptr && outLength != nullptr);
}
// *outLength is read as well: if it is 0 on entry, the handle is released with answer 1 and no
// last block is written. Set it to a nonzero value to receive that block.
KRN_API int Ossl_DecryptFinal(void* handle, u8* out, int* outLength) {
  return Tokra::CipherFinal(handle, out, outLength, out != nullptr && outLength != nullptr && *outLength != 0);
}

KRN_API int Ossl_Cipher_SetPadding(void* handle, int flag) {
  if (handle == nullptr) return 0;
  EVP_CIPHER_CTX_set_padding(static_cast<EVP_CIPHER_CTX*>(handle), flag != 0 ? 1 : 0);
  return 1;
}

KRN_API int Ossl_RC2_SetKey(void* handle, int keyLength, const u8* key, int effectiveBits) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(handle);
  if (ctx == nullptr || key == nullptr || keyLength <= 0) return 0;
  // Re-keys with the current IV: the cipher's running IV is handed back as the IV of the new key.
  u8 iv[EVP_MAX_IV_LENGTH] = {};
  // ECB and RC4 have no IV, so the length is 0 and none is read or handed back.
  const int ivLength = EVP_CIPHER_CTX_get_iv_length(ctx);
  if (ivLength > 0 && EVP_CIPHER_CTX_get_updated_iv(ctx, iv, sizeof iv) != 1) return 0;
  // Key length and effective bits must be in place before the init that loads the key. The -1
  // keeps the handle's current direction.
  if (EVP_CIPHER_CTX_set_key_length(ctx, keyLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, effectiveBits, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key, ivLength > 0 ? iv : nullptr, -1) != 1)
    return 0;
  return 1;
}

// Only encrypt equal to 1 encrypts; other values decrypt. Unlike ALG_Encrypt, keyId is compared
// whole, so it must carry no flag bits.
KRN_API int Ossl_CipherInit_AES(void** handle, u32 keyId, const u8* key, int keyLength, const u8* iv, int ivLength,
                                int encrypt) {
  if (handle == nullptr) return 0;
  *handle = nullptr;
  if ((keyId != Tokra::OSSL_KEYTYPE_AES_CBC && keyId != Tokra::OSSL_KEYTYPE_AES_ECB) || keyLength < 0 || ivLength < 0)
    return 0;
  std::optional<Tokra::AesModeLayer> layer =
      Tokra::AesModeLayer::Create(keyId == Tokra::OSSL_KEYTYPE_AES_CBC, key, static_cast<size_t>(keyLength), iv,
                                  static_cast<size_t>(ivLength), encrypt == 1);
  if (!layer) return 0;
  *handle = new Tokra::AesModeLayer(std::move(*layer));
  return 1;
}

KRN_API int Ossl_CipherUpdate_AES(void* handle, u8* out, int* outLength, const u8* in, int inLength) {
  if (handle == nullptr || outLength == nullptr || inLength < 0) return 0;
  size_t n = 0;
  if (!static_cast<Tokra::AesModeLayer*>(handle)->Update(out, &n, in, static_cast<size_t>(inLength))) return 0;
  *outLength = static_cast<int>(n);
  return 1;
}

// The layer is deleted only on success: after a 1 the handle is dead, after a 0 it is still
// allocated.
KRN_API int Ossl_CipherFinal_AES(void* handle, u8* out, int* outLength) {
  auto* layer = static_cast<Tokra::AesModeLayer*>(handle);
  size_t n = 0;
  if (layer == nullptr || outLength == nullptr || !layer->Final(out, &n)) return 0;
  *outLength = static_cast<int>(n);
  delete layer;
  return 1;
}

// Returns the new length or -1. With padding the buffer needs up to one block beyond length: 16
// bytes under AES come back as 32.
KRN_API int ALG_Encrypt(u8* buffer, int length, const u8* key, u32 keyId) {
  return Tokra::OneShot(buffer, length, key, keyId, true);
}

KRN_API int ALG_Decrypt(u8* buffer, int length, const u8* key, u32 keyId) {
  return Tokra::OneShot(buffer, length, key, keyId, false);
}

// Derives the key with one round of MD5 and no salt, so equal passwords give equal keys. Returns
// the key size in bytes, 24 for id 9, which key must have room for.
KRN_API int Ossl_BytesToKey(u32 keyId, const u8* password, int passwordLength, u8* key, u8* iv) {
  const EVP_CIPHER* cipher = Tokra::X_EVP_enc(keyId);
  if (cipher == nullptr || key == nullptr || passwordLength < 0 || (password == nullptr && passwordLength > 0))
    return 0;
  return EVP_BytesToKey(cipher, EVP_md5(), nullptr, password, passwordLength, 1, key, iv);
}

// The seed is mixed into OpenSSL's generator and does not replace its state, so equal seeds do not
// repeat the output. A call without an output buffer just seeds and answers 1.
KRN_API int Ossl_GetBytes(const u8* seed, int seedLength, u8* out, int outLength) {
  if (seed != nullptr && seedLength > 0) RAND_seed(seed, seedLength);
  if (out == nullptr || outLength <= 0) return 1;
  return RAND_bytes(out, outLength);
}
