// Encryption with a token key's RSA public key on the host, as both card families do it: the input padded
// with PKCS#1 block type 2 to the modulus, or taken as the whole block when raw.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

namespace qe::cos {

// The size-query convention for the modulus length, with the family's code for a short buffer; a raw input
// that is not exactly one block gives badRawLength.
u32 HostRsaEncrypt(const BlkAsymKeyTag &key, u32 raw, const u8 *in, u32 inLen, u8 *out, u32 *outLen,
                   u32 shortBuffer, u32 badRawLength);

}  // namespace qe::cos
