// ECDSA_SIG_simple: an SM2 signature as SEQUENCE { r INTEGER, s INTEGER }, with the usual item functions.
#pragma once

#include <openssl/asn1t.h>
#include <openssl/bn.h>

#include "karnelo/Bin/DerBuilder.h"

extern "C" {
struct ECDSA_SIG_simple {
  BIGNUM* r;
  BIGNUM* s;
};
}

KRN_API const ASN1_ITEM* ECDSA_SIG_simple_it(void);
KRN_API ECDSA_SIG_simple* ECDSA_SIG_simple_new(void);
KRN_API void ECDSA_SIG_simple_free(ECDSA_SIG_simple* sig);
KRN_API ECDSA_SIG_simple* d2i_ECDSA_SIG_simple(ECDSA_SIG_simple** out, const unsigned char** in, long length);
KRN_API int i2d_ECDSA_SIG_simple(const ECDSA_SIG_simple* sig, unsigned char** out);

namespace Tokra {

// The DER SEQUENCE of r and s given as two big-endian values (integers in their shortest form).
ByteVector EncodeSm2Signature(ByteView r, ByteView s);

}  // namespace Tokra
