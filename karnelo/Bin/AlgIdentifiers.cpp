/*
 * Picks constant DER algorithm identifiers by hash selector. A hash flag is first turned into the
 * internal enumeration, whose value then indexes the tables, so enumeration values and table order
 * must stay in step. An unknown selector yields an empty optional or 0.
 */
#include "karnelo/Bin/AlgIdentifiers.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <cstring>

namespace Tokra {

namespace {

// Shorter rows are zero-filled to 15 bytes, so the real size must come from the row's own length
// byte.
constexpr u8 kDigestIds[][15] = {
    {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00},              // MD5
    {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00},                                // SHA-1
    {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00},        // SHA-256
    {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00},        // SHA-384
    {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00},        // SHA-512
    {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00},              // SM3
};

// The last OID byte of md5/sha1/sha256/sha384/sha512WithRSAEncryption.
constexpr u8 kRsaSignatureLastByte[] = {0x04, 0x05, 0x0B, 0x0C, 0x0D};

// Tag and length byte add 2 to the body length in byte 1: SHA-1's 0x09 gives 11 bytes. This works
// only for short-form lengths, below 0x80.
ByteVector IdBytes(const u8* id) { return ByteVector(id, id + 2 + id[1]); }

}  // namespace

std::optional<ByteVector> DigestAlgorithmId(int hashType) {
  if (hashType < HASHTYPE_MD5 || hashType > HASHTYPE_SM3) return std::nullopt;
  return IdBytes(kDigestIds[hashType]);
}

std::optional<int> HashTypeOfFlag(u32 hashFlag) {
  switch (hashFlag) {
    case HASH_FLAG_MD5: return HASHTYPE_MD5;
    case HASH_FLAG_SHA1: return HASHTYPE_SHA1;
    case HASH_FLAG_SHA256: return HASHTYPE_SHA256;
    case HASH_FLAG_SHA384: return HASHTYPE_SHA384;
    case HASH_FLAG_SHA512: return HASHTYPE_SHA512;
    case HASH_FLAG_SM3: return HASHTYPE_SM3;
    default: return std::nullopt;
  }
}

std::optional<ByteVector> SignatureAlgorithmId(u32 hashFlag) {
  const std::optional<int> type = HashTypeOfFlag(hashFlag);
  if (!type) return std::nullopt;
  // SM3 must leave here, because the RSA table below has entries only for types 0 to 4.
  if (*type == HASHTYPE_SM3) return IdBytes(AlgId::kSm2WithSm3);
  ByteVector id = IdBytes(AlgId::kRsaEncryption);
  // Index 12 is the last OID byte; SHA-256 (type 2) puts 0x0B there and no length changes.
  id[12] = kRsaSignatureLastByte[*type];
  return id;
}

u32 HashFlagOfSignatureNid(int nid) {
  switch (nid) {
    case NID_md5WithRSAEncryption: return HASH_FLAG_MD5;
    case NID_sha1WithRSAEncryption: return HASH_FLAG_SHA1;
    case NID_sha256WithRSAEncryption: return HASH_FLAG_SHA256;
    case NID_sha384WithRSAEncryption: return HASH_FLAG_SHA384;
    case NID_sha512WithRSAEncryption: return HASH_FLAG_SHA512;
    case NID_SM2_with_SM3: return HASH_FLAG_SM3;
    default: return 0;
  }
}

}  // namespace Tokra

KRN_API int X_SetSignMdAlg(Tokra::u32 hashFlag, unsigned char** out, int* length) {
  const std::optional<int> type = Tokra::HashTypeOfFlag(hashFlag);
  if (!type || out == nullptr || length == nullptr) return 0;
  // Any type HashTypeOfFlag returns is in DigestAlgorithmId's range, so the optional holds a
  // value.
  const Tokra::ByteVector id = *Tokra::DigestAlgorithmId(*type);
  *out = static_cast<unsigned char*>(OPENSSL_malloc(id.size()));
  if (*out == nullptr) return 0;
  std::memcpy(*out, id.data(), id.size());
  *length = static_cast<int>(id.size());
  return 1;
}
