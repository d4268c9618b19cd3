#include "karnelo/OsslRsa.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "karnelo/Bin/OutputBuffer.h"
#include "karnelo/Bin/SecretBuffer.h"
#include "karnelo/sm/ossl_ptr.h"

namespace Tokra {

namespace {

using ParamBuildPtr = OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = OsslPtr<OSSL_PARAM, OSSL_PARAM_free>;
constexpr u32 kMaxModulus = 1024;  // 8192 bits
constexpr int kSslV23Padding = 2;   // a type 2 block that also carries the SSL v2.3 rollback mark check
constexpr size_t kRollbackMark = 8;  // padding bytes of value 3 that end an SSL v2.3 block
constexpr int kRandomRedraws = 64;   // a generator that gives nothing but zero bytes is a failed one

BnPtr Number(const u8* bytes, u32 length) {
  if (bytes == nullptr || length == 0 || length > kMaxModulus) return nullptr;
  return BnPtr(BN_bin2bn(bytes, static_cast<int>(length), nullptr));
}

std::vector<u8> Bytes(const BIGNUM* number) {
  std::vector<u8> out(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, out.data());
  return out;
}

BnPtr KeyNumber(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  return BnPtr(value);
}

EvpPkeyPtr PublicKey(const u8* modulus, u32 modulusLength, const u8* exponent, u32 exponentLength) {
  BnPtr n = Number(modulus, modulusLength), e = Number(exponent, exponentLength);
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return EvpPkeyPtr(key);
}

int PaddingOf(i32 selector) {
  const int low = selector & 0xFFFF;
  return low == 0 ? RSA_NO_PADDING : low;
}

// A PKCS #1 v1.5 block of `size` bytes has room for the data and at least 8 padding bytes. Compared apart:
// a sum would wrap near 4 GiB.
bool FitsPkcs1Block(u32 length, size_t size) { return length <= size && size - length >= 11; }

// PKCS #1 v1.5 type 1 block of the data in `size` bytes; empty when it does not fit.
std::vector<u8> PadType1(const u8* data, u32 length, size_t size) {
  if (!FitsPkcs1Block(length, size)) return {};
  std::vector<u8> block(size, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[size - length - 1] = 0x00;
  std::memcpy(block.data() + size - length, data, length);
  return block;
}

// Random bytes from OpenSSL's generator, none of them zero; false when the generator fails.
bool NonZeroRandom(u8* out, size_t count) {
  if (count == 0) return true;
  if (RAND_bytes(out, static_cast<int>(count)) != 1) return false;
  for (size_t i = 0; i < count; ++i)
    for (int redraws = 0; out[i] == 0; ++redraws)
      if (redraws == kRandomRedraws || RAND_bytes(out + i, 1) != 1) return false;
  return true;
}

// PKCS #1 v1.5 type 2 block of the data in `size` bytes as an SSL v2.3 sender makes it: random nonzero
// padding whose last 8 bytes are 3, the mark that this sender could have spoken a newer protocol. Empty
// when the data does not fit or the generator fails.
SecretBytes PadSslV23(const u8* data, u32 length, size_t size) {
  if (!FitsPkcs1Block(length, size)) return SecretBytes();
  SecretBytes block(size);
  block[1] = 0x02;
  const size_t random = size - length - 3 - kRollbackMark;
  if (!NonZeroRandom(block.data() + 2, random)) return SecretBytes();
  std::memset(block.data() + 2 + random, 0x03, kRollbackMark);
  if (length > 0) std::memcpy(block.data() + size - length, data, length);  // after the zero separator
  return block;
}

// The message of a PKCS #1 v1.5 type 2 block, scanned in full whatever it holds; nothing when malformed.
std::optional<SecretBytes> UnpadType2(const SecretBytes& block) {
  if (block.size() < 11) return std::nullopt;
  size_t separator = 0;
  u8 found = 0;
  for (size_t i = 2; i < block.size(); ++i) {
    const u8 isZero = block[i] == 0;
    const u8 take = isZero & static_cast<u8>(!found);
    separator = take ? i : separator;
    found |= isZero;
  }
  if (block[0] != 0 || block[1] != 2 || !found || separator < 10) return std::nullopt;
  return SecretBytes(block.data() + separator + 1, block.size() - separator - 1);
}

// The SSL v2.3 check on a type 2 block whose message has that length: the 8 padding bytes before the
// separator all 3 mark a peer that could have spoken a newer protocol, and the block is refused.
bool RollbackMarked(const SecretBytes& block, size_t messageLength) {
  const size_t separator = block.size() - messageLength - 1;  // at least 10 in a valid type 2 block
  u8 marked = 1;
  for (size_t i = separator - kRollbackMark; i < separator; ++i) marked &= static_cast<u8>(block[i] == 0x03);
  return marked != 0;
}

}  // namespace

int X_BN_bn2lend(const BIGNUM* number, u8* out) {
  if (number == nullptr || out == nullptr) return 0;
  std::vector<u8> bytes = Bytes(number);
  if (bytes.size() % 2 != 0) bytes.insert(bytes.begin(), 0);
  std::reverse(bytes.begin(), bytes.end());
  std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}

u32 X_RsaPrivate_d2me(const EVP_PKEY* key, u8* out, u32* length) {
  static const char* const kParts[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                       OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                       OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                       OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  if (key == nullptr || out == nullptr || length == nullptr || !EVP_PKEY_is_a(key, "RSA")) return 0;
  const u32 size = static_cast<u32>(EVP_PKEY_get_size(key));
  std::memset(out, 0, static_cast<size_t>(size) * ME9_AREAS);
  std::memcpy(out, ME9_TAG, sizeof ME9_TAG);
  for (u32 area = 1; area <= 8; ++area) {
    BnPtr value = KeyNumber(key, kParts[area - 1]);
    if (!value || static_cast<u32>(BN_num_bytes(value.get())) > size) return 0;
    const u32 n = static_cast<u32>(BN_bn2bin(value.get(), out + area * size));
    for (u32 b = 0; b < 4; ++b) out[4 + 4 * (area - 1) + b] = static_cast<u8>(n >> (8 * b));
  }
  *length = size * ME9_AREAS;
  return *length;
}

int SSL_RsaPublic_crypt(const u8* modulus, u32 modulusLength, const u8* exponent, u32 exponentLength, const u8* in,
                        u32 inLength, u8* out, i32 padding) {
  EvpPkeyPtr key = PublicKey(modulus, modulusLength, exponent, exponentLength);
  if (!key || in == nullptr || out == nullptr) return -1;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  const bool recover = padding < 0;
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  size_t length = size;
  int mode = PaddingOf(padding);
  // OpenSSL 3 no longer offers SSL v2.3 padding: the block is made here and enciphered raw.
  SecretBytes block;
  if (!recover && mode == kSslV23Padding) {
    block = PadSslV23(in, inLength, size);
    if (block.empty()) return -1;
    in = block.data();
    inLength = static_cast<u32>(size);
    mode = RSA_NO_PADDING;
  }
  if (!ctx || (recover ? EVP_PKEY_verify_recover_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), mode) != 1)
    return -1;
  const int result = recover ? EVP_PKEY_verify_recover(ctx.get(), out, &length, in, inLength)
                             : EVP_PKEY_encrypt(ctx.get(), out, &length, in, inLength);
  return result == 1 ? static_cast<int>(length) : -1;
}

}  // namespace Tokra

using Tokra::i32;
using Tokra::u32;
using Tokra::u8;

KRN_API int Ossl_RsaPublic_d2i(const u8* der, u32 derLength, u8* modulus, u32* modulusLength, u8* exponent,
                               u32* exponentLength) {
  if (der == nullptr || derLength == 0 || derLength > 0x7FFFFFFF) return 0;
  const unsigned char* p = der;
  Tokra::EvpPkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(derLength)));
  if (!key) return 0;
  Tokra::BnPtr n = Tokra::KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_N);
  Tokra::BnPtr e = Tokra::KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_E);
  return n && e && Tokra::CopyToCaller(Tokra::Bytes(n.get()), modulus, modulusLength) &&
         Tokra::CopyToCaller(Tokra::Bytes(e.get()), exponent, exponentLength);
}

KRN_API int Ossl_RsaPublic_i2d(const u8* modulus, u32 modulusLength, const u8* exponent, u32 exponentLength, u8* der,
                               u32* derLength) {
  Tokra::EvpPkeyPtr key = Tokra::PublicKey(modulus, modulusLength, exponent, exponentLength);
  if (!key) return 0;
  unsigned char* encoded = nullptr;
  const int length = i2d_PublicKey(key.get(), &encoded);
  if (length <= 0) return 0;
  const std::vector<u8> bytes(encoded, encoded + length);
  OPENSSL_free(encoded);
  return Tokra::CopyToCaller(bytes, der, derLength);
}

KRN_API int Ossl_RsaPublic_crypt(const u8* modulus, u32 modulusLength, const u8* exponent, u32 exponentLength,
                                 const u8* in, u32 inLength, u8* out, i32 padding) {
  return Tokra::SSL_RsaPublic_crypt(modulus, modulusLength, exponent, exponentLength, in, inLength, out, padding);
}

KRN_API int Ossl_RsaPrivate_crypt(const u8* modulus, u32 modulusLength, const u8* exponent, u32 exponentLength,
                                  const u8* in, u32 inLength, u8* out, i32 padding) {
  Tokra::BnPtr n = Tokra::Number(modulus, modulusLength), d = Tokra::Number(exponent, exponentLength);
  const int mode = Tokra::PaddingOf(padding);
  const bool decrypt = padding < 0;
  // Private encryption pads with PKCS #1 v1.5 or not at all; decryption also opens SSL v2.3 and OAEP blocks.
  const bool known = mode == RSA_PKCS1_PADDING || mode == RSA_NO_PADDING ||
                     (decrypt && (mode == Tokra::kSslV23Padding || mode == RSA_PKCS1_OAEP_PADDING));
  if (!n || !d || in == nullptr || out == nullptr || BN_is_zero(n.get()) || !known) return -1;
  const size_t size = static_cast<size_t>(BN_num_bytes(n.get()));
  std::vector<u8> input;
  if (!decrypt && mode == RSA_PKCS1_PADDING)
    input = Tokra::PadType1(in, inLength, size);
  else if (inLength == size)
    input.assign(in, in + inLength);
  if (input.empty()) return -1;

  Tokra::BnPtr m(BN_bin2bn(input.data(), static_cast<int>(input.size()), nullptr));
  Tokra::BnPtr r(BN_new());
  Tokra::BnCtxPtr ctx(BN_CTX_new());
  if (!m || !r || !ctx || BN_cmp(m.get(), n.get()) >= 0) return -1;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp_mont_consttime(r.get(), m.get(), d.get(), n.get(), ctx.get(), nullptr) != 1) return -1;
  Tokra::SecretBytes block(size);
  if (BN_bn2binpad(r.get(), block.data(), static_cast<int>(size)) != static_cast<int>(size)) return -1;
  if (decrypt && mode == RSA_PKCS1_OAEP_PADDING) {
    Tokra::SecretBytes message(size);
    const int length = Tokra::X_RsaOaepDecode(block.data(), static_cast<u32>(size), message.data(),
                                              static_cast<u32>(size));
    if (length < 0) return -1;
    std::memcpy(out, message.data(), static_cast<size_t>(length));
    return length;
  }
  if (decrypt && (mode == RSA_PKCS1_PADDING || mode == Tokra::kSslV23Padding)) {
    std::optional<Tokra::SecretBytes> message = Tokra::UnpadType2(block);
    if (!message || (mode == Tokra::kSslV23Padding && Tokra::RollbackMarked(block, message->size()))) return -1;
    if (!message->empty()) std::memcpy(out, message->data(), message->size());  // an empty message has no data
    return static_cast<int>(message->size());
  }
  std::memcpy(out, block.data(), size);
  return static_cast<int>(size);
}

KRN_API int Ossl_RsaPrivate_d2me(const u8* der, u32 derLength, u8* block, u32* blockLength) {
  if (der == nullptr || derLength == 0 || derLength > 0x7FFFFFFF || blockLength == nullptr) return 0;
  const unsigned char* p = der;
  Tokra::EvpPkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(derLength)));
  if (!key) return 0;
  Tokra::SecretBytes out(static_cast<size_t>(EVP_PKEY_get_size(key.get())) * Tokra::ME9_AREAS);
  u32 length = 0;
  if (Tokra::X_RsaPrivate_d2me(key.get(), out.data(), &length) == 0) return 0;
  const u32 capacity = *blockLength;
  *blockLength = length;
  if (block == nullptr || length > capacity) return 0;
  std::memcpy(block, out.data(), length);
  return 1;
}

KRN_API int Ossl_CriterionPrivateKey(u8* block, u32 blockLength) {
  if (block == nullptr || blockLength < Tokra::ME9_AREAS * 36 || std::memcmp(block, Tokra::ME9_TAG, 4) != 0)
    return 1;
  const u32 size = blockLength / Tokra::ME9_AREAS;
  auto lengthOf = [&](u32 area) {
    const u8* p = block + 4 + 4 * (area - 1);
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
  };
  for (u32 area = 1; area <= 8; ++area)
    if (lengthOf(area) > size) return 0;
  Tokra::BnPtr p(BN_bin2bn(block + 4 * size, static_cast<int>(lengthOf(4)), nullptr));
  Tokra::BnPtr q(BN_bin2bn(block + 5 * size, static_cast<int>(lengthOf(5)), nullptr));
  Tokra::BnCtxPtr ctx(BN_CTX_new());
  if (!p || !q || !ctx) return 0;
  if (BN_cmp(p.get(), q.get()) >= 0) return 1;
  // The coefficient stays the inverse of the second prime modulo the first: after the exchange that is the
  // former p modulo the former q (the block's old coefficient belonged to the old order).
  Tokra::BnPtr coefficient(BN_mod_inverse(nullptr, p.get(), q.get(), ctx.get()));
  if (!coefficient || static_cast<u32>(BN_num_bytes(coefficient.get())) > size) return 0;
  auto swapAreas = [&](u32 a, u32 b) {
    std::swap_ranges(block + a * size, block + (a + 1) * size, block + b * size);
    std::swap_ranges(block + 4 + 4 * (a - 1), block + 8 + 4 * (a - 1), block + 4 + 4 * (b - 1));
  };
  swapAreas(4, 5);
  swapAreas(6, 7);
  std::memset(block + 8 * size, 0, size);
  const u32 n = static_cast<u32>(BN_bn2bin(coefficient.get(), block + 8 * size));
  for (u32 b = 0; b < 4; ++b) block[4 + 4 * 7 + b] = static_cast<u8>(n >> (8 * b));
  return 1;
}

KRN_API int Ossl_GetCertPublicKeyN(const u8* der, u32 derLength, u8* modulus, u32* modulusLength) {
  if (der == nullptr || derLength == 0 || derLength > 0x7FFFFFFF) return 0;
  const unsigned char* p = der;
  Tokra::X509Owner cert(d2i_X509(nullptr, &p, static_cast<long>(derLength)));
  if (!cert) return 0;
  const EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return 0;
  Tokra::BnPtr n = Tokra::KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
  return n ? Tokra::CopyToCaller(Tokra::Bytes(n.get()), modulus, modulusLength) : 0;
}
