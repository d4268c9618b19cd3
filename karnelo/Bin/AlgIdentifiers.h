// The fixed DER algorithm identifiers of the hand-built requests and messages, and the hash selectors that
// choose them: hash flags (0x10000 MD5 ... 0x400000 SM2 with SM3) and the internal hash enumeration.
#pragma once

#include <optional>

#include "karnelo/Bin/DerBuilder.h"

namespace Tokra {

// Hash flags of the request side.
inline constexpr u32 HASH_FLAG_MD5 = 0x10000;
inline constexpr u32 HASH_FLAG_SHA1 = 0x20000;
inline constexpr u32 HASH_FLAG_SHA256 = 0x40000;
inline constexpr u32 HASH_FLAG_SHA384 = 0x80000;
inline constexpr u32 HASH_FLAG_SHA512 = 0x100000;
inline constexpr u32 HASH_FLAG_SM3 = 0x400000;

// The internal hash enumeration of the message side.
enum HASHTYPE : int {
  HASHTYPE_MD5 = 0,
  HASHTYPE_SHA1 = 1,
  HASHTYPE_SHA256 = 2,
  HASHTYPE_SHA384 = 3,
  HASHTYPE_SHA512 = 4,
  HASHTYPE_SM3 = 5
};

namespace AlgId {
inline constexpr u8 kRsaEncryption[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                        0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
inline constexpr u8 kSm2Algorithm[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                       0xCF, 0x55, 0x01, 0x82, 0x2D, 0x05, 0x00};
inline constexpr u8 kSm2WithSm3[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                     0xCF, 0x55, 0x01, 0x83, 0x75, 0x05, 0x00};
// ecPublicKey on the SM2 curve, and the BIT STRING header of a 65-byte uncompressed point.
inline constexpr u8 kSm2PublicKeyHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE,
                                             0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55,
                                             0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
inline constexpr u8 kSignedDataType[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
inline constexpr u8 kDataType[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
}  // namespace AlgId

// The digest's algorithm identifier (NULL parameters) by the internal enumeration; nothing for another value.
std::optional<ByteVector> DigestAlgorithmId(int hashType);
// The signature algorithm identifier by hash flag (RSA with the digest, or SM2 with SM3); nothing otherwise.
std::optional<ByteVector> SignatureAlgorithmId(u32 hashFlag);
// The hash flag of an OpenSSL signature NID (8, 65, 668, 669, 670, SM2 with SM3); 0 for another NID.
u32 HashFlagOfSignatureNid(int nid);
// The internal enumeration of a hash flag; nothing for another flag.
std::optional<int> HashTypeOfFlag(u32 hashFlag);

}  // namespace Tokra

// The DER algorithm identifier of the digest that the hash flag names, in a buffer allocated here (released
// with OPENSSL_free); 1, or 0 for another flag.
KRN_API int X_SetSignMdAlg(Tokra::u32 hashFlag, unsigned char** out, int* length);
