// Algorithm numbers of the crypto layer that the ASN.1 mappings name.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/crypto/qe_ecc.h"
#include "common/crypto/qe_hash.h"

namespace asn1 {

constexpr u32 kHashMd5 = HASH_ALG_MD5;
constexpr u32 kHashSha1 = HASH_ALG_SHA1;
constexpr u32 kHashSha256 = HASH_ALG_SHA256;
constexpr u32 kHashSha384 = HASH_ALG_SHA384;
constexpr u32 kHashSha512 = HASH_ALG_SHA512;
constexpr u32 kHashSm3 = HASH_ALG_SM3;

constexpr u32 kAsymRsa = ASYM_ALG_RSA;
constexpr u32 kAsymSm2 = ASYM_ALG_SM2;
constexpr u32 kAsymEccBit = ASYM_ALG_ECC;

inline bool IsCurveType(u32 type) { return (type & kAsymEccBit) != 0; }

}  // namespace asn1

namespace asn1 {

// Bytes of a curve's group order (the width of its scalars and signature halves); 0 for an unknown type.
// The curve table lives in the crypto layer, which the runtime start sets up.
inline u32 CurveOrderLength(u32 type) { return (type & kAsymEccBit) != 0 ? QeEccGetModLen(type) : 0; }

// Bytes of a curve's field elements, the width of point coordinates in the standard encodings. Only
// secp224k1 differs from the order length: its order has 225 bits.
inline u32 CurveFieldLength(u32 type) {
  return type == ECC_CURVE_SECP224K1 ? 28 : CurveOrderLength(type);
}

}  // namespace asn1
