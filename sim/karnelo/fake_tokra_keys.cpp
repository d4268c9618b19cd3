// Key pairs of the emulated token, all with OpenSSL: generation (the 2048-bit form answers its self-test
// value), import of RSA components, and the token's RSA encryption (public key, PKCS#1 v1.5) and decryption
// (private key).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>

#include "sim/karnelo/fake_tokra_token.h"

namespace talv::sim {

namespace {

// One private or public RSA operation with the padding; empty on failure.
TokenBytes RsaOperation(EVP_PKEY* key, bool usePrivate, int padding, const TokenBytes& in) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  // The key size in bytes is the largest result, 256 for a 2048-bit key. `size` goes in as the
  // room and comes back as the real length, which is shorter after a decryption that removes
  // padding.
  TokenBytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t size = out.size();
  // Stops at the first step that fails, beginning with a null context.
  const bool ok = ctx && (usePrivate ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
                  (usePrivate ? EVP_PKEY_decrypt(ctx.get(), out.data(), &size, in.data(), in.size())
                              : EVP_PKEY_encrypt(ctx.get(), out.data(), &size, in.data(), in.size())) == 1;
  if (!ok) return {};
  out.resize(size);
  return out;
}

// The components of an import command: tag to value, padding zeros removed.
bool ImportRecords(const TokenBytes& data, std::map<uint8_t, TokenBytes>& parts) {
  size_t at = 2;  // key number and size byte
  while (at < data.size()) {
    // A record starts with a tag and two length bytes, so one or two stray bytes at the end make
    // the import fail.
    if (at + 3 > data.size()) return false;
    const uint8_t tag = data[at];
    const size_t length = static_cast<size_t>(data[at + 1] << 8 | data[at + 2]);
    at += 3;
    // Values come in whole 4-byte words, and the record must end within the data.
    if (length % 4 != 0 || at + length > data.size()) return false;
    TokenBytes value(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
    while (!value.empty() && value.front() == 0) value.erase(value.begin());
    // A repeated tag replaces the earlier value. A value of zeros only is stored empty, which
    // RsaFromParts refuses.
    parts[tag] = value;
    at += length;
  }
  return true;
}

// Reads the bytes as a big-endian number. The caller frees the result.
BIGNUM* Bn(const TokenBytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

// An RSA key from n, e, p, q, dP, dQ and qInv (d computed from them).
EVP_PKEY* RsaFromParts(std::map<uint8_t, TokenBytes>& parts) {
  // operator[] adds a missing tag with an empty value, so absent and zero components are refused
  // alike.
  for (uint8_t tag : {1, 2, 4, 5, 6, 7, 8})
    if (parts[tag].empty()) return nullptr;
  BN_CTX* bn = BN_CTX_new();
  BIGNUM *n = Bn(parts[1]), *e = Bn(parts[2]), *p = Bn(parts[4]), *q = Bn(parts[5]);
  BIGNUM *dp = Bn(parts[7]), *dq = Bn(parts[8]), *qinv = Bn(parts[6]);
  // d is the inverse of e modulo (p-1)(q-1). With p=11, q=3 and e=3 that is modulo 20, so d=7, as
  // 3*7=21 leaves 1.
  BIGNUM *p1 = BN_dup(p), *q1 = BN_dup(q), *phi = BN_new(), *d = BN_new();
  BN_sub_word(p1, 1);
  BN_sub_word(q1, 1);
  BN_mul(phi, p1, q1, bn);
  BN_mod_inverse(d, e, phi, bn);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
  // The builder only refers to the pushed numbers until this call, so they must not be freed
  // earlier.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  // Wiped as well as freed, since most of them are private key material. The finished key holds
  // its own copies and passes to the caller.
  for (BIGNUM* b : {n, e, p, q, dp, dq, qinv, p1, q1, phi, d}) BN_clear_free(b);
  BN_CTX_free(bn);
  return key;
}

}  // namespace

// Sorts by the second byte. 0x22 only selects a key and an operation; both stay in the token until
// a later KeyOperation uses them.
TokenBytes FakeTokraToken::KeyCommand(const TokenBytes& c) {
  switch (c[1]) {
    case 0x46: return Generate(c);
    case 0x48: return Import(c);
    case 0x22:
      // Five header bytes plus three data bytes, the first of which is the key number.
      if (c.size() != 8 || c[4] != 3) return Answer(0x6700);
      m_operationKey = c[5];
      m_operation = c[2];
      // The selection is stored even when the key is missing; an operation tried after that
      // answers 6985.
      return Key(m_operationKey) != nullptr ? Answer(0x9000) : Answer(0x6A88);
    default: return KeyOperation(c);
  }
}

TokenBytes FakeTokraToken::Generate(const TokenBytes& c) {
  const uint8_t number = c[3];
  // Counts attempts, including those refused below for their length.
  ++m_generations;
  if (c[4] == 0x02 && c.size() == 7) {  // short form: 00 10 (1024 bits) or 01 20 (2048 bits)
    const int bits = c[6] == 0x20 ? 2048 : 1024;
    GenerateKey(number, bits);
    if (bits == 1024) return Answer(0x9000);
    // Without padding the input must be as long as the modulus, hence 256 bytes. Starting with
    // 0x5A, it is also smaller than a 2048-bit modulus, whose top bit is set.
    const TokenBytes fives(256, 0x5A);
    return Answer(0x9000, RsaOperation(static_cast<EVP_PKEY*>(Key(number)), true, RSA_NO_PADDING, fives));
  }
  TokenBytes data;
  if (!CommandData(c, data) || data.size() < 3) return Answer(0x6700);
  // The top bit selects a P-256 key. Otherwise the low seven bits count steps of 64 bits: 0x10
  // gives 1024 and 0x20 gives 2048.
  const uint8_t size = data[1];
  if ((size & 0x80) != 0) {
    PutKey(number, EVP_EC_gen("prime256v1"));
  } else {
    GenerateKey(number, (size & 0x7F) * 64);
  }
  return Answer(0x9000);
}

// Malformed records answer 6700, while well-formed ones that make no key answer 6A80. The first
// data byte is the key number.
TokenBytes FakeTokraToken::Import(const TokenBytes& c) {
  TokenBytes data;
  std::map<uint8_t, TokenBytes> parts;
  if (!CommandData(c, data) || data.size() < 2 || !ImportRecords(data, parts)) return Answer(0x6700);
  EVP_PKEY* key = RsaFromParts(parts);
  if (key == nullptr) return Answer(0x6A80);
  PutKey(data[0], key);
  return Answer(0x9000);
}

// Uses the key and operation selected before. 0x86 in the third byte encrypts and needs operation
// 0x81; other values decrypt and need 0x41. A mismatch answers 6985.
TokenBytes FakeTokraToken::KeyOperation(const TokenBytes& c) {
  TokenBytes data;
  if (!CommandData(c, data)) return Answer(0x6700);
  EVP_PKEY* key = static_cast<EVP_PKEY*>(Key(m_operationKey));
  if (key == nullptr) return Answer(0x6985);
  if (c[2] == 0x86) {  // encrypt: a padding indicator byte, then the data
    if (m_operation != 0x81 || data.empty()) return Answer(0x6985);
    // The indicator byte is dropped before encrypting. The padding takes at least 11 bytes, so a
    // 2048-bit key accepts up to 245 bytes and longer data answers 6A80.
    const TokenBytes out = RsaOperation(key, false, RSA_PKCS1_PADDING, TokenBytes(data.begin() + 1, data.end()));
    return out.empty() ? Answer(0x6A80) : Answer(0x9000, out);
  }
  if (m_operation != 0x41) return Answer(0x6985);
  // Here the data is the bare cryptogram, with no indicator byte to drop.
  const TokenBytes out = RsaOperation(key, true, RSA_PKCS1_PADDING, data);
  return out.empty() ? Answer(0x6A80) : Answer(0x9000, out);
}

}  // namespace talv::sim
