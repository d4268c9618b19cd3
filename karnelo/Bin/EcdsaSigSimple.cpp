/*
 * Describes a SEQUENCE of two INTEGERs to OpenSSL's ASN.1 templates, whose item engine then
 * allocates, frees, parses and writes it. EncodeSm2Signature fills such an object and answers an
 * empty vector when an OpenSSL call fails.
 */
#include "karnelo/Bin/EcdsaSigSimple.h"

ASN1_SEQUENCE(ECDSA_SIG_simple) = {
    ASN1_SIMPLE(ECDSA_SIG_simple, r, BIGNUM),
    ASN1_SIMPLE(ECDSA_SIG_simple, s, BIGNUM),
} ASN1_SEQUENCE_END(ECDSA_SIG_simple)

KRN_API const ASN1_ITEM* ECDSA_SIG_simple_it(void);

KRN_API ECDSA_SIG_simple* ECDSA_SIG_simple_new(void) {
  return reinterpret_cast<ECDSA_SIG_simple*>(ASN1_item_new(ASN1_ITEM_rptr(ECDSA_SIG_simple)));
}

KRN_API void ECDSA_SIG_simple_free(ECDSA_SIG_simple* sig) {
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(sig), ASN1_ITEM_rptr(ECDSA_SIG_simple));
}

KRN_API ECDSA_SIG_simple* d2i_ECDSA_SIG_simple(ECDSA_SIG_simple** out, const unsigned char** in, long length) {
  return reinterpret_cast<ECDSA_SIG_simple*>(
      ASN1_item_d2i(reinterpret_cast<ASN1_VALUE**>(out), in, length, ASN1_ITEM_rptr(ECDSA_SIG_simple)));
}

KRN_API int i2d_ECDSA_SIG_simple(const ECDSA_SIG_simple* sig, unsigned char** out) {
  return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(sig), out, ASN1_ITEM_rptr(ECDSA_SIG_simple));
}

namespace Tokra {

ByteVector EncodeSm2Signature(ByteView r, ByteView s) {
  ECDSA_SIG_simple* sig = ECDSA_SIG_simple_new();
  ByteVector der;
  // The new item already owns both BIGNUMs, so they are filled in place and released with it.
  if (sig != nullptr && BN_bin2bn(r.data(), static_cast<int>(r.size()), sig->r) != nullptr &&
      BN_bin2bn(s.data(), static_cast<int>(s.size()), sig->s) != nullptr) {
    // A null output only measures: two 32-byte values with the top bit set take 33 content bytes
    // each, so 2 + 35 + 35 = 72.
    const int length = i2d_ECDSA_SIG_simple(sig, nullptr);
    if (length > 0) {
      der.resize(static_cast<size_t>(length));
      unsigned char* p = der.data();
      if (i2d_ECDSA_SIG_simple(sig, &p) != length) der.clear();
    }
  }
  ECDSA_SIG_simple_free(sig);
  return der;
}

}  // namespace Tokra
