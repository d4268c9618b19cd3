/*
 * Offers digests through a C interface, as a stream over an opaque handle or in one call, along
 * with DigestInfo encoding and decoding, signature NIDs and the SM2 Z value. A stream runs from
 * Ossl_DigestInit through any number of updates to Ossl_DigestFinal, which ends the handle's life.
 * The handle is a ChainedDigest and not an OpenSSL context, because Ossl_DigestUpdateEx also has
 * to report the running chaining value. Hash ids, the flags of ALG_Digest and the hash flags of
 * Ossl_GetHashNID are three separate numberings.
 */
#include "karnelo/OsslDigest.h"

#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "karnelo/Alg/DigestState.h"
#include "karnelo/Bin/AlgIdentifiers.h"
#include "karnelo/Bin/OutputBuffer.h"
#include "karnelo/Bin/PKCS7_sign.h"
#include "karnelo/sm/sm2_alg.h"
#include "karnelo/sm/sm3.h"

namespace Tokra {

namespace {

// Covers the same ids as X_EVP_md below; the two must change together, or an id could be streamed
// but not encoded. Id 7 has no digest in either.
std::optional<ChainedDigest::Kind> KindOf(u32 hashId) {
  switch (hashId) {
    case 2: return ChainedDigest::Kind::Md5;
    case 3: return ChainedDigest::Kind::Sha1;
    case 4: return ChainedDigest::Kind::Sha256;
    case 5: return ChainedDigest::Kind::Sha384;
    case 6: return ChainedDigest::Kind::Sha512;
    case 8: return ChainedDigest::Kind::Sm3;
    default: return std::nullopt;
  }
}

}  // namespace

const EVP_MD* X_EVP_md(u32 hashId) {
  switch (hashId) {
    case 2: return EVP_md5();
    case 3: return EVP_sha1();
    case 4: return EVP_sha256();
    case 5: return EVP_sha384();
    case 6: return EVP_sha512();
    case 8: return EVP_sm3();
    default: return nullptr;
  }
}

}  // namespace Tokra

using Tokra::u32;
using Tokra::u8;

// The handle is cleared before the id is checked, so after an unknown id the caller holds null,
// which the other calls accept. On success the caller owns the object until Ossl_DigestFinal.
KRN_API int Ossl_DigestInit(void** handle, u32 hashId) {
  if (handle == nullptr) return 0;
  *handle = nullptr;
  const std::optional<Tokra::ChainedDigest::Kind> kind = Tokra::KindOf(hashId);
  if (!kind) return 0;
  *handle = new Tokra::ChainedDigest(*kind);
  return 1;
}

KRN_API int Ossl_DigestUpdate(void* handle, const u8* data, u32 length) {
  // Null data is allowed with length 0, which feeds nothing and still succeeds.
  if (handle == nullptr || (data == nullptr && length > 0)) return 0;
  static_cast<Tokra::ChainedDigest*>(handle)->Update(data, length);
  return 1;
}

KRN_API int Ossl_DigestUpdateEx(void* handle, const u8* data, u32 length, u8* state, u32* stateLength) {
  // The output pointers are tested before the update, so a call refused for them has not fed its
  // data and can be repeated. There is no capacity argument: state must have room for the longest
  // chaining value.
  if (state == nullptr || stateLength == nullptr || Ossl_DigestUpdate(handle, data, length) != 1) return 0;
  const std::vector<u8> value = static_cast<Tokra::ChainedDigest*>(handle)->ChainingValue();
  std::memcpy(state, value.data(), value.size());
  *stateLength = static_cast<u32>(value.size());
  return 1;
}

KRN_API int Ossl_DigestFinal(void* handle, u8* digest, u32* length) {
  // Takes ownership at once, so the object is freed on every path, also when no digest is wanted.
  // The handle must not be used again. The result 1 does not tell whether a digest was written.
  std::unique_ptr<Tokra::ChainedDigest> owner(static_cast<Tokra::ChainedDigest*>(handle));
  if (owner && digest != nullptr && length != nullptr) {
    const std::vector<u8> value = owner->Final();
    std::memcpy(digest, value.data(), value.size());
    *length = static_cast<u32>(value.size());
  }
  return 1;
}

KRN_API int ALG_Digest(const u8* data, u32 length, u8* digest, u32 flags) {
  // The lowest of these bits wins: flags 0x06 give SHA-1, not SHA-256, and flags 0 give MD5.
  const EVP_MD* md = (flags & 0x02)   ? EVP_sha1()
                     : (flags & 0x04) ? EVP_sha256()
                     : (flags & 0x08) ? EVP_sha384()
                     : (flags & 0x10) ? EVP_sha512()
                                      : EVP_md5();
  unsigned int size = 0;
  if (digest == nullptr || (data == nullptr && length > 0) ||
      EVP_Digest(data, length, digest, &size, md, nullptr) != 1)
    return 0;
  return static_cast<int>(size);
}

// The digest is wrapped as an OCTET STRING (0x04) and joined to the algorithm identifier in a
// SEQUENCE (0x30). A 32-byte digest makes an octet string of 34 bytes: 04 20 and the data. Its
// length is taken from the caller and not compared with the hash id.
KRN_API int Ossl_DigestEncode(u32 hashId, u8* der, u32* derLength, const u8* digest, u32 digestLength) {
  if (Tokra::X_EVP_md(hashId) == nullptr || (digest == nullptr && digestLength > 0)) return 0;
  const std::optional<Tokra::ByteVector> algorithm = Tokra::DigestAlgorithmId(RezaZad::X_HashType(hashId));
  if (!algorithm) return 0;
  const Tokra::ByteVector octets = Tokra::DerWrap(0x04, {Tokra::ByteView(digest, digestLength)});
  return Tokra::CopyToCaller(Tokra::DerWrap(0x30, {*algorithm, octets}), der, derLength);
}

KRN_API int Ossl_DigestDecode(u32, u8* digest, u32* digestLength, const u8* der, u32 derLength) {
  // The upper bound keeps the length positive in d2i's signed long, also where long has 32 bits.
  if (der == nullptr || derLength == 0 || derLength > 0x7FFFFFFF) return 0;
  // d2i moves the pointer it is given past what it parsed, hence the copy.
  const unsigned char* p = der;
  X509_SIG* info = d2i_X509_SIG(nullptr, &p, static_cast<long>(derLength));
  if (info == nullptr) return 0;
  const ASN1_OCTET_STRING* value = nullptr;
  // value points into info, so the bytes must be copied out before info is freed.
  X509_SIG_get0(info, nullptr, &value);
  const u8* bytes = ASN1_STRING_get0_data(value);
  const int result = Tokra::CopyToCaller(std::vector<u8>(bytes, bytes + ASN1_STRING_length(value)), digest,
                                         digestLength);
  X509_SIG_free(info);
  return result;
}

KRN_API int Ossl_GetHashNID(u32 hashFlag) {
  switch (hashFlag) {
    case Tokra::HASH_FLAG_MD5: return NID_md5WithRSAEncryption;
    case Tokra::HASH_FLAG_SHA1: return NID_sha1WithRSAEncryption;
    case Tokra::HASH_FLAG_SHA256: return NID_sha256WithRSAEncryption;
    case Tokra::HASH_FLAG_SHA384: return NID_sha384WithRSAEncryption;
    case Tokra::HASH_FLAG_SHA512: return NID_sha512WithRSAEncryption;
    default: return NID_SM2_with_SM3;
  }
}

// Z is written straight into the caller's buffer, which needs 32 bytes; zLength is set only on
// success.
KRN_API int Ossl_Z_SM3(const u8* point, u32 pointLength, const u8* id, u32 idLength, u8* z, u32* zLength) {
  if (z == nullptr || zLength == nullptr) return 0;
  Tokra::EvpPkeyPtr key = Tokra::Sm2PublicKeyFromPoint(point, pointLength);
  if (!key || Tokra::SM2_do_sm3_id(id, idLength, z, key.get()) == 0) return 0;
  *zLength = static_cast<u32>(Tokra::SM3_DIGEST_LENGTH);
  return 1;
}
