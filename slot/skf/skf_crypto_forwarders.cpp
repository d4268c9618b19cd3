// The exported SKF_ names of the cryptographic half: each forwards unchanged to its QeSKF_ twin, except the
// two key-type front ends of decryption, which turn the key type into the signature-key flag first.
#include "slot/skf/skf_crypto_api.h"

extern "C" {

#define TALV_SKF_CRYPTO_FORWARD(name, params, args) \
  QE_API ULONG SKF_##name params { return QeSKF_##name args; }
TALV_SKF_KEY_FUNCTIONS(TALV_SKF_CRYPTO_FORWARD)
TALV_SKF_CIPHER_FUNCTIONS(TALV_SKF_CRYPTO_FORWARD)
TALV_SKF_VENDOR_FUNCTIONS(TALV_SKF_CRYPTO_FORWARD)
#undef TALV_SKF_CRYPTO_FORWARD

QE_API ULONG SKF_AsyPrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                                  ULONG *pulOutLen) {
  if (ulKeySpec != 1 && ulKeySpec != 2) return SAR_INVALIDPARAMERR;
  return QeSKF_RSADecrypt(hContainer, ulKeySpec == 2 ? 1 : 0, pbIn, ulInLen, pbOut, pulOutLen);
}

// The library's own operation (not exported) and the export's front end are one: the key spec becomes the
// signature-key flag of SM2 decryption.
QE_API ULONG QeSKF_Ex_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB *pCipherBlob, BYTE *pbOut,
                                    ULONG *pulOutLen) {
  if (ulKeySpec != 1 && ulKeySpec != 2) return SAR_INVALIDPARAMERR;
  return QeSKF_ECCDecrypt(hContainer, ulKeySpec == 2 ? 1 : 0, pCipherBlob, pbOut, pulOutLen);
}

QE_API ULONG SKF_Ex_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB *pCipherBlob, BYTE *pbOut,
                                  ULONG *pulOutLen) {
  return QeSKF_Ex_PrvKeyDecrypt(hContainer, ulKeySpec, pCipherBlob, pbOut, pulOutLen);
}

}  // extern "C"
