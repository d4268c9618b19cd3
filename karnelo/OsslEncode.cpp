/*
 * Converts between bytes and Base64 text and builds or checks PKCS #7 messages on top of that. The
 * encoding exports share Base64, the decoding ones share Unbase64, and results mostly leave
 * through CopyToCaller, which deals with the caller's capacity. Ossl_PackP7 first recovers the
 * hash from the finished signature, then has CPkcs7 assemble the message. Return conventions
 * differ: Ossl_Base64Encode answers 0 for success, its neighbours 1.
 */
#include "karnelo/OsslEncode.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "karnelo/Bin/OutputBuffer.h"
#include "karnelo/Bin/PKCS7_sign.h"
#include "karnelo/Bin/PKCS7_verify.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/sm/ossl_ptr.h"

namespace {

using Tokra::u32;
using Tokra::u8;

// Need not be a multiple of the 48 bytes in a line: 51200 leaves 32 over, which the encoder
// context carries into the next slice, so slicing does not change the text.
constexpr u32 kSlice = 51200;
// Keeps every length within the int that the EVP functions take. Encoded text grows by about a
// third plus line feeds, so this many bytes become some 1.45 billion characters, still below the
// int limit.
constexpr u32 kLargest = 0x3FFFFFFF;

using EncodeCtxPtr = Tokra::OsslPtr<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free>;

std::vector<u8> Base64(const u8* data, u32 length, u32 slice) {
  EncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
  if (!ctx || (data == nullptr && length > 0) || length > kLargest) return {};
  // Each full 48 bytes become 64 characters and a line feed. The last 66 cover a partial line, its
  // line feed and the terminating zero that OpenSSL writes. For 100 bytes that is 2 * 65 + 66 =
  // 196, of which 139 remain after the resize.
  std::vector<u8> text(static_cast<size_t>(length) / 48 * 65 + 66);
  int total = 0;
  EVP_EncodeInit(ctx.get());
  // slice must not be 0. With both values at most kLargest, at + slice cannot overflow. Empty
  // input skips the loop and gives an empty text, which callers tell from a failure by the length.
  for (u32 at = 0; at < length; at += slice) {
    int n = 0;
    const u32 take = std::min(slice, length - at);
    if (EVP_EncodeUpdate(ctx.get(), text.data() + total, &n, data + at, static_cast<int>(take)) != 1) return {};
    total += n;
  }
  int n = 0;
  EVP_EncodeFinal(ctx.get(), text.data() + total, &n);
  text.resize(static_cast<size_t>(total + n));
  return text;
}

int CopyText(const std::vector<u8>& text, char* out, u32* length) {
  return Tokra::CopyToCaller(text, reinterpret_cast<u8*>(out), length);
}

std::optional<std::vector<u8>> Unbase64(const char* text, u32 length) {
  EncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
  if (!ctx || text == nullptr || length == 0 || length > kLargest) return std::nullopt;
  // Four characters give at most three bytes; the extra 3 cover the rounding down of the division.
  std::vector<u8> data(static_cast<size_t>(length) / 4 * 3 + 3);
  int n = 0, m = 0;
  EVP_DecodeInit(ctx.get());
  // EVP_DecodeUpdate returns 0 when it has met the end of the data, such as padding, so only a
  // negative result is an error. EVP_DecodeFinal then refuses an incomplete group of four.
  if (EVP_DecodeUpdate(ctx.get(), data.data(), &n, reinterpret_cast<const u8*>(text), static_cast<int>(length)) < 0 ||
      EVP_DecodeFinal(ctx.get(), data.data() + n, &m) != 1)
    return std::nullopt;
  data.resize(static_cast<size_t>(n + m));
  return data;
}

// The internal hash enumeration of the digest that an RSA PKCS #1 v1.5 signature's DigestInfo names.
std::optional<int> SignatureHash(EVP_PKEY* key, const u8* signature, u32 length) {
  Tokra::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::vector<u8> info(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t infoLength = info.size();
  // No signature digest is set on the context, so the recovery removes the padding but returns the
  // whole DigestInfo, whose algorithm is needed here. Keys other than RSA end here without a
  // result.
  if (!ctx || !EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), info.data(), &infoLength, signature, length) != 1)
    return std::nullopt;
  const unsigned char* p = info.data();
  X509_SIG* digestInfo = d2i_X509_SIG(nullptr, &p, static_cast<long>(infoLength));
  if (digestInfo == nullptr) return std::nullopt;
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(digestInfo, &algorithm, nullptr);
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  // The NID is a plain number and outlives digestInfo; algorithm and object point into it and must
  // not be used after the free.
  const int nid = OBJ_obj2nid(object);
  X509_SIG_free(digestInfo);
  switch (nid) {
    case NID_md5: return Tokra::HASHTYPE_MD5;
    case NID_sha1: return Tokra::HASHTYPE_SHA1;
    case NID_sha256: return Tokra::HASHTYPE_SHA256;
    case NID_sha384: return Tokra::HASHTYPE_SHA384;
    case NID_sha512: return Tokra::HASHTYPE_SHA512;
    default: return std::nullopt;
  }
}

}  // namespace

// Encodes in a single slice, since Base64 refuses anything longer than kLargest.
KRN_API u32 Ossl_Base64Encode(const u8* data, u32 length, char* text, u32* textLength) {
  const std::vector<u8> encoded = Base64(data, length, kLargest);
  if (encoded.empty() && length > 0) return Tokra::TOKRA_ERR_INVALID_PARAM;
  return CopyText(encoded, text, textLength) == 1 ? 0 : Tokra::TOKRA_ERR_INVALID_PARAM;
}

KRN_API int Ossl_Base64_P7_FileData(const u8* data, u32 length, char* text, u32* textLength) {
  const std::vector<u8> encoded = Base64(data, length, kSlice);
  if (encoded.empty() && length > 0) return 0;
  return CopyText(encoded, text, textLength);
}

KRN_API int Ossl_Base64Decode(const char* text, u32 length, u8* data, u32* dataLength) {
  const std::optional<std::vector<u8>> decoded = Unbase64(text, length);
  return decoded ? Tokra::CopyToCaller(*decoded, data, dataLength) : 0;
}

KRN_API int Ossl_PackP7(const u8* certificate, u32 certificateLength, const u8* signature, u32 signatureLength,
                        u8* der, u32* derLength, const u8* content, u32 contentLength) {
  if (certificate == nullptr || signature == nullptr || certificateLength == 0 || certificateLength > 0x7FFFFFFF ||
      (content == nullptr && contentLength > 0))
    return 0;
  const unsigned char* p = certificate;
  // Parsed only to reach the public key; the message receives the caller's original certificate
  // bytes. A certificate with a key other than RSA fails at the hash lookup below.
  Tokra::X509Owner cert(d2i_X509(nullptr, &p, static_cast<long>(certificateLength)));
  if (!cert) return 0;
  // Labelled with the digest the signature was made over, so verifiers recompute the same digest.
  const std::optional<int> hash = SignatureHash(X509_get0_pubkey(cert.get()), signature, signatureLength);
  RezaZad::CPkcs7 message;
  if (!hash || !message.MakeSignedData(*hash, {content, content == nullptr ? 0 : contentLength},
                                       {certificate, certificateLength}, {signature, signatureLength}))
    return 0;
  return Tokra::CopyToCaller(message.GetBytes(), der, derLength);
}

KRN_API int Ossl_PKCS7_Verify(const char* text, u32 length, u8* content, u32* contentLength, u8* second,
                              u32* secondLength) {
  // -1 is kept for missing text; text that does not decode gives 0, and otherwise the result is
  // that of P7_verify.
  if (text == nullptr || length == 0) return -1;
  const std::optional<std::vector<u8>> der = Unbase64(text, length);
  if (!der || der->empty()) return 0;
  return P7_verify(der->data(), static_cast<u32>(der->size()), content, contentLength, second, secondLength);
}

KRN_API int Ossl_GetCert_PubKey(void) { return 0; }
