// The GM family's key operations behind the token function list: container key pairs (generation, plain and
// enveloped import), certificates, public keys, encryption and verification on the host, decryption and
// signing on the card, session keys with their cipher streams on the card, and SM2 key agreement. Key spec 2
// is a container's signing key, key spec 1 its exchange key.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

struct BlkSKeyImportInfoTag;

// The slot layer's enveloped key pair of GMCntEnvImportAsymKey.
struct BlkGMEnvImportTag {
  u32 symmWord;       // bits 0-30: cipher index 1..8; bit 31: a flag handed to the card
  u32 keyType;        // 0 RSA-1024, 1 RSA-2048, 2 RSA-4096, 128 SM2
  const u8 *wrappedKey;
  u32 wrappedKeyLen;
  const u8 *encryptedPrivateKey;
  u32 encryptedPrivateKeyLen;
};

// Session-key operation parameters (the slot layer's BlkSKeyOpParamTag).
struct BlkGMSKeyOpParamTag {
  u32 algorithm;
  u32 encrypt;  // 1 encrypt, 0 decrypt
  u32 mode;     // 0 ECB, 1 CBC, 4 MAC
  u32 padding;  // 1 PKCS#5
  u32 ivLen;
  u8 iv[64];
};

QE_API u32 GMCntGenKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, u32 bits, u32 param);
QE_API u32 GMCntWriteCert(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *cert, u32 len);
QE_API u32 GMCntReadCert(u32 slot, u32 app, u32 cnt, u32 keySpec, u8 *out, u32 *len);
QE_API u32 GMCntReadPubKey(u32 slot, u32 app, u32 cnt, u32 keySpec, BlkAsymKeyTag *out);
QE_API u32 GMCntWriteAsymKey(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key, u32 withPrivate);
QE_API u32 GMCntEnc(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 final, u32 raw, const u8 *in, u32 inLen, u8 *out,
                    u32 *outLen);
QE_API u32 GMCntDec(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 unused, const u8 *in, u32 inLen, u8 *out,
                    u32 *outLen);
QE_API u32 GMCntSign1G(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, const u8 *data, u32 len,
                       u32 isDigestInfo, u8 *sig, u32 *sigLen);
QE_API u32 GMCntVerifySig1G(u32 slot, const BlkAsymKeyTag *key, u32 hashId, const u8 *data, u32 len, const u8 *sig,
                            u32 sigLen);
QE_API u32 GMCntVerifySig2G(u32 slot, const BlkAsymKeyTag *key, const void *record, const u8 *sig, u32 sigLen);
// envelope: BlkGMEnvImportTag; pub: the pair's public key (BlkAsymKeyTag) or NULL.
QE_API u32 GMCntEnvImportAsymKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 wrappingKeySpec, const void *envelope,
                                 const void *pub);
QE_API u32 GMCntReadKeyUsage(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *usage);

QE_API u32 GMSKeyCreate(u32 slot, u32 app, u32 cnt, u32 algorithm, u32 mode, const BlkAsymKeyTag *wrappingKey,
                        u8 *out, u32 *outLen, u32 *keyId);
QE_API u32 GMSKeyCreate2(u32 slot, u32 app, u32 cnt, u32 unused, u32 mode, u32 keyId);
QE_API u32 GMSKeyExport(u32 slot, u32 app, u32 cnt, u32 keyId, u32 unused, const BlkAsymKeyTag *wrappingKey, u8 *out,
                        u32 *outLen);
QE_API u32 GMSKeyImport(u32 slot, u32 app, u32 cnt, const BlkSKeyImportInfoTag *info, const u8 *data, u32 len,
                        u32 *keyId);
QE_API u32 GMSKeyDestroy(u32 slot, u32 app, u32 cnt, u32 keyId);
// params: BlkGMSKeyOpParamTag.
QE_API u32 GMSKeyOperationInit(u32 slot, u32 app, u32 cnt, u32 keyId, const void *params);
QE_API u32 GMSKeyOperationUpdate(u32 slot, u32 app, u32 cnt, u32 keyId, const u8 *in, u32 inLen, u8 *out,
                                 u32 *outLen);
QE_API u32 GMSKeyOperationFinal(u32 slot, u32 app, u32 cnt, u32 keyId, u8 *out, u32 *outLen);

// SM2 key agreement (slots 101 to 103): the values travel as the slot layer passes them to every family
// but the Fat one, numbers carried in the pointer-sized arguments.
QE_API u32 GMCntSm2KeyAgreeGenData(u32 slot, u32 app, u32 cnt, u32 unused, u32 algorithm, void *mode, void *id,
                                   void *idLen, void *tempKey, void *unused2, u32 *agreementId);
QE_API u32 GMCntSm2KeyAgreeGenDataAndKey(u32 slot, u32 app, u32 cnt, u32 unused, u32 algorithm, void *mode,
                                         void *sponsorId, void *sponsorIdLen, void *id, void *idLen, void *sponsorKey,
                                         void *sponsorTempKey, void *tempKey, void *unused2, u32 *keyId);
QE_API u32 GMCntSm2KeyAgreeGenKey(u32 slot, u32 app, u32 cnt, u32 agreementId, void *id, void *idLen, void *peerKey,
                                  void *peerTempKey, u32 *keyId);
