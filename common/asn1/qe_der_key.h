// Public and private halves of an asymmetric key record in their DER or raw point encodings:
// RSAPublicKey / RSAPrivateKey, the uncompressed point 04 || X || Y, and an INTEGER d for SM2.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

// The encoders answer through *outLen only (size-query convention; an unsupported key leaves it as it was).
QE_API void QeDerEncodePubKey(const BlkAsymKeyTag *key, u8 *out, u32 *outLen);
QE_API u32 QeDerDecodePubKey(const u8 *data, u32 len, BlkAsymKeyTag *key);
QE_API u32 QeDerDecodePubKeyEx(const u8 *data, u32 len, u32 type, BlkAsymKeyTag *key);
QE_API void QeDerEncodePriKey(const BlkAsymKeyTag *key, u8 *out, u32 *outLen);
QE_API u32 QeDerDecodePriKey(const u8 *data, u32 len, BlkAsymKeyTag *key);

namespace asn1 {

// 04 || X || Y of a curve or SM2 record into out (at least 2 * 256 + 1 bytes); returns its length, 0 for a
// record that has no point of a known width.
u32 EncodePoint(const BlkAsymKeyTag *key, u8 *out);

}  // namespace asn1
