// Signing of the emulated token, all with OpenSSL. RSA signatures are PKCS#1 v1.5 type 1 blocks over what the
// command names: the DigestInfo of the algorithm code and the hash (algorithm byte with 0x20), or the bytes
// as given. Button signing signs DigestInfo prefix || digest || digest of the shown data (model "4725": the
// prefix and the digest) once the button is pressed. Chunked signing signs SHA-256 of the data with the EC
// key (ECDSA, DER). The symmetric calculation is AES (16-byte key: AES-128, 32-byte key: AES-256), CBC from a
// zero chaining value when P1 bit 0 is set, else ECB, deciphering when P1 bit 0x80 is set, without padding.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>
#include <memory>

#include "sim/karnelo/fake_tokra_token.h"

namespace talv::sim {

namespace {

struct HashCode {
  const EVP_MD* (*md)();
  TokenBytes prefix;
};

// Algorithm codes 0 SHA-1, 1 MD5, 2 SHA-256, 3 SHA-384, 4 SHA-512, 6 SM3 (no prefix).
const HashCode* Hash(uint8_t code) {
  static const std::map<uint8_t, HashCode> table = {
      {0, {EVP_sha1, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}}},
      {1, {EVP_md5, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00,
                     0x04, 0x10}}},
      {2, {EVP_sha256, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                        0x05, 0x00, 0x04, 0x20}}},
      {3, {EVP_sha384, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
                        0x05, 0x00, 0x04, 0x30}}},
      {4, {EVP_sha512, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
                        0x05, 0x00, 0x04, 0x40}}},
      {6, {EVP_sm3, {}}},
  };
  auto it = table.find(code);
  return it == table.end() ? nullptr : &it->second;
}

TokenBytes Digest(const EVP_MD* md, const TokenBytes& data) {
  TokenBytes out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  out.resize(size);
  return out;
}

TokenBytes Aes(const TokenBytes& key, bool cbc, bool decrypt, const TokenBytes& in) {
  const EVP_CIPHER* cipher = key.size() == 32 ? (cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb())
                                              : (cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const uint8_t iv[16] = {};
  TokenBytes out(in.size() + 16);
  int n = 0, tail = 0;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, decrypt ? 0 : 1) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    return {};
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

TokenBytes FakeTokraToken::SignNow(uint8_t number, const TokenBytes& block, bool ecdsa) {
  EVP_PKEY* key = static_cast<EVP_PKEY*>(Key(number));
  if (key == nullptr) return {};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  TokenBytes input = ecdsa ? Digest(EVP_sha256(), block) : block;
  TokenBytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t size = out.size();
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      (!ecdsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) ||
      EVP_PKEY_sign(ctx.get(), out.data(), &size, input.data(), input.size()) != 1)
    return {};
  out.resize(size);
  return out;
}

TokenBytes FakeTokraToken::SignCommand(const TokenBytes& c) {
  if (c[0] == 0x00) return Symmetric(c);
  if (c[1] == 0x2A && (c[2] == 0x9E || c[2] == 0xEE)) return m_signature.empty() ? Answer(0x6985) : Answer(0x9000, m_signature);
  if (c[1] == 0x2A || (c[1] == 0x22 && c[2] == 0x81)) return Verify(c);
  if (c[1] == 0xC2) {
    if (c[3] == 0x00 && c.size() == 5) return Answer(0x9000, {static_cast<uint8_t>(m_chunkCapacity >> 8), static_cast<uint8_t>(m_chunkCapacity)});
    TokenBytes data;
    if (!CommandData(c, data)) return Answer(0x6700);
    if (c[3] == 0x01 || c[3] == 0x03) m_chunks.clear();
    m_chunks.insert(m_chunks.end(), data.begin(), data.end());
    if (c[3] == 0x01 || c[3] == 0x00) return Answer(0x9000);
    m_toSign = m_chunks, m_toSignEcdsa = true, m_pending = Pending::Sign, m_polls = 0;
    return Answer(0x9001);
  }
  // E0 22 41 B6 / E6: one-command RSA signing, the SM2 key selection (03 key 06 00) or button sign data.
  TokenBytes data;
  if (!CommandData(c, data) || data.size() < 3) return Answer(0x6700);
  const uint8_t key = data[0], algorithm = data[1];
  if (c[3] == 0xE6 && c[4] == 0x03) {
    m_signKey = key;
    return Key(key) != nullptr ? Answer(0x9000) : Answer(0x6A88);
  }
  const HashCode* hash = Hash(algorithm & 0x1F);
  if (c[3] == 0xE6 && c[4] == 0x00) {
    // key, algorithm, 00, length of B (u32 big-endian), length of C, digest, C, D
    if (data.size() < 8 || hash == nullptr) return Answer(0x6A80);
    const size_t digestLength = static_cast<size_t>(EVP_MD_get_size(hash->md()));
    const size_t lengthC = data[7];
    if (data.size() < 8 + digestLength + lengthC) return Answer(0x6700);
    const TokenBytes digest(data.begin() + 8, data.begin() + 8 + static_cast<long>(digestLength));
    const TokenBytes shown(data.begin() + 8 + static_cast<long>(digestLength + lengthC), data.end());
    m_toSign = hash->prefix;
    m_toSign.insert(m_toSign.end(), digest.begin(), digest.end());
    const bool model4725 = std::memcmp(File(0xA310).data() + 4, "4725", 4) == 0;
    if (!model4725) {
      const TokenBytes shownDigest = Digest(hash->md(), shown);
      m_toSign.insert(m_toSign.end(), shownDigest.begin(), shownDigest.end());
    }
    m_signKey = key, m_toSignEcdsa = false, m_pending = Pending::Sign, m_polls = 0;
    return Answer(0x9001);
  }
  TokenBytes block;
  if ((algorithm & 0x20) != 0 && hash != nullptr) block = hash->prefix;
  block.insert(block.end(), data.begin() + 3, data.end());
  m_signature = SignNow(key, block, false);
  return m_signature.empty() ? Answer(0x6A80) : Answer(0x9000);
}

TokenBytes FakeTokraToken::Verify(const TokenBytes& c) {
  if (c[1] == 0x22) {
    if (c.size() != 8 || c[4] != 3) return Answer(0x6700);
    m_operationKey = c[5];
    return Key(m_operationKey) != nullptr ? Answer(0x9000) : Answer(0x6A88);
  }
  TokenBytes data;
  if (!CommandData(c, data)) return Answer(0x6700);
  if (c[2] == 0x90) {
    m_verifyHash = data;
    return Answer(0x9000);
  }
  EVP_PKEY* key = static_cast<EVP_PKEY*>(Key(m_operationKey));
  if (key == nullptr) return Answer(0x6985);
  // The bare public operation gives the whole type 1 block.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  TokenBytes opened(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t size = opened.size();
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), opened.data(), &size, data.data(), data.size()) != 1)
    return Answer(0x6A80);
  opened.resize(size);
  if (m_verifyHash == TokenBytes(35, 0)) return Answer(0x9302, opened);
  size_t zero = 2;
  while (zero < opened.size() && opened[zero] != 0) ++zero;
  if (opened.size() < 2 || opened[1] != 1 || zero >= opened.size() ||
      TokenBytes(opened.begin() + static_cast<long>(zero) + 1, opened.end()) != m_verifyHash)
    return Answer(0x6988);
  return Answer(0x9000);
}

TokenBytes FakeTokraToken::Symmetric(const TokenBytes& c) {
  TokenBytes data;
  const size_t keyLength = c[3] == 2 ? 32 : 16;
  if (!CommandData(c, data) || data.size() < keyLength || (data.size() - keyLength) % 16 != 0) return Answer(0x6700);
  const TokenBytes key(data.begin(), data.begin() + static_cast<long>(keyLength));
  // P1: 0x80 chained (CBC from a zero IV), 0x01 decryption.
  const TokenBytes out = Aes(key, (c[2] & 0x80) != 0, (c[2] & 1) != 0,
                             TokenBytes(data.begin() + static_cast<long>(keyLength), data.end()));
  return Answer(0x9000, out);
}

}  // namespace talv::sim
