/* The cryptographic scenario of the plain-C SKF client: key pairs, signatures, digests with identity, SM2
 * encryption and session keys on one token. What OpenSSL must judge (public keys, signatures, ciphertexts,
 * the MAC) is handed back to the C++ test in SkfCryptoResults; round trips the client checks itself. */
#ifndef TALV_TESTS_SKF_C_CRYPTO_SCENARIOS_H
#define TALV_TESTS_SKF_C_CRYPTO_SCENARIOS_H

#include "tests/slot/skf/skf_c_client.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SkfCryptoResults {
  BYTE message[200];         /* what was signed and digested */
  char identity[32];         /* the signer identity of the digest */
  ECCPUBLICKEYBLOB sm2Pub;
  ECCSIGNATUREBLOB sm2SignData;   /* SKF_SignData, SM2 with SM3 */
  ECCSIGNATUREBLOB sm2SignDataEx; /* SKF_ECCSignDataEx */
  ECCSIGNATUREBLOB sm2SignHash;   /* SKF_DigestInit with the identity, SKF_DigestUpdate, SKF_ECCSignHash */
  BYTE sm2Digest[32];             /* SKF_Digest with the identity */
  RSAPUBLICKEYBLOB rsaPub;
  BYTE rsaSignData[128];          /* SKF_SignData, SHA-256 with RSA */
  BYTE rsaSignDataEx[128];        /* SKF_RSASignDataEx, SHA-1 */
  BYTE sm4Key[16], sm4Iv[16];
  BYTE sm4Cipher[208];            /* CBC with padding of message, encrypted in pieces */
  ULONG sm4CipherLen;
  BYTE mac[16];                   /* MAC of the first 192 bytes of message */
} SkfCryptoResults;

/* One token (plugged here): the first application, the user PIN, a new container. */
int skf_scenario_crypto(SkfClient *client, const SkfBus *bus, const char *userPin, SkfCryptoResults *out);

#ifdef __cplusplus
}
#endif

#endif
