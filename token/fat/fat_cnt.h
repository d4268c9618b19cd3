// The Fat family's operations on its one implicit application, its containers and their keys: container
// records, key generation and import, certificates, public keys, encryption on the host, decryption and
// signing on the card, verification on the host, the device signature and SM2 key agreement.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

// Applications: the token has exactly one, index 0 (255 is accepted as the same).
QE_API u32 FatAppCreate(u32 slot, const char *name, const u8 *adminPin, u32 adminPinLen, u32 adminRetries,
                        const u8 *userPin, u32 userPinLen, u32 userRetries, u32 fileRights, u32 *app);
QE_API u32 FatAppEnum(u32 slot, char *names, u32 *len);
QE_API u32 FatAppDelete(u32 slot, const char *name);
QE_API u32 FatAppOpen(u32 slot, const char *name, u32 *app);
QE_API u32 FatAppGetId(u32 slot, u32 id, u32 *app);
QE_API u32 FatAppClose(u32 slot, u32 app);
QE_API u32 FatAppClearSecureState(u32 slot, u32 app);
// The token keeps no application information: 0xFFFFFFFF for any arguments, without touching the card.
QE_API u32 FatAppGetInfo(u32 slot, u32 app, void *info);

// Containers, indices 1..n.
QE_API u32 FatCntGetId(u32 slot, u32 app, u32 cnt, u32 *id);
// *count: on entry the room of indices; 0xE060300C with the needed count when it is too small.
QE_API u32 FatCntList(u32 slot, u32 app, u32 *indices, u32 *count);
QE_API u32 FatCntListName(u32 slot, u32 app, char *names, u32 *len);
QE_API u32 FatCntFind(u32 slot, u32 app, const char *name, u32 *cnt);
QE_API u32 FatCntCreate(u32 slot, u32 app, const char *name, u32 *cnt);
QE_API u32 FatCntDelete(u32 slot, u32 app, u32 cnt, u32 flags);
QE_API u32 FatCntGetInfo(u32 slot, u32 app, u32 cnt, void *info);

// Keys and certificates of a container's key set (key spec 1 exchange, 2 signature).
QE_API u32 FatCntGenKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, u32 bits, u32 param);
QE_API u32 FatCntWriteCert(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *cert, u32 len);
QE_API u32 FatCntReadCert(u32 slot, u32 app, u32 cnt, u32 keySpec, u8 *out, u32 *len);
QE_API u32 FatCntReadPubKey(u32 slot, u32 app, u32 cnt, u32 keySpec, BlkAsymKeyTag *out);

// The key files named by a list {u32 n, n x {u32 container, u32 key spec}}, enciphered by the card.
struct BlkFatEncPubKeySpecTag {
  const u8 *spec;  // parameter block of the request; NULL: none
  u32 specLen;     // 0 with a block: the block is sent without its length
};
QE_API u32 FatCntReadEncryptedPubKey(u32 slot, u32 app, const u32 *list, const void *params, u8 *out, u32 *outLen);
QE_API u32 FatCntWriteAsymKey(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key, u32 isPrivate);
// envelope: BlkCosEnvelopeTag; params: the public key of an SM2 pair (BlkAsymKeyTag) or NULL.
QE_API u32 FatCntEnvImportAsymKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 wrappingKeySpec,
                                  const void *envelope, const void *params);
QE_API u32 FatCntReadKeyUsage(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *usage);
QE_API u32 FatCntCheckKeypairMatch(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *match);
QE_API u32 FatTokenGenTempKey(u32 slot, u32 algorithm, u32 bits, BlkAsymKeyTag *out);

// Encryption with the container's public key on the host; SM2 in parts (final 0 for a middle part).
QE_API u32 FatCntEnc(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 final, u32 raw, const u8 *in, u32 inLen, u8 *out,
                     u32 *outLen);
// Decryption on the card; SM2 in parts (phase 0 for a middle part, 1 for the last).
QE_API u32 FatCntDec(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 phase, const u8 *in, u32 inLen, u8 *out,
                     u32 *outLen);
QE_API u32 FatCntSign1G(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashId, const u8 *hash, u32 hashLen, u32 flag,
                        u8 *sig, u32 *sigLen);
// request: BlkSign2GRequestTag; out and outLen: the signature.
QE_API u32 FatCntSign2G(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 *request, void *out, void *outLen);
QE_API u32 FatCntVerifySig1G(u32 slot, const BlkAsymKeyTag *key, u32 hashId, const u8 *hash, u32 hashLen,
                             const u8 *sig, u32 sigLen);
// request: BlkSign2GRequestTag.
QE_API u32 FatCntVerifySig2G(u32 slot, const BlkAsymKeyTag *key, const void *request, const u8 *sig, u32 sigLen);

// The device signature request.
struct BlkFatDevSigRequestTag {
  u32 flag;
  u32 hashId;
  u32 hashId2;      // mode 1: the result's hash id
  u32 mode;         // 0, 1 or 0x7000
  u32 reserved;
  u32 keyAlg2;      // second key algorithm (mode 0x7000)
  const u8 *data;   // mode 1: the public key to attest (X || Y, or the RSA modulus)
  u32 dataLen;
  const u8 *data2;
  u32 data2Len;
  u32 out1Len;
  u32 out2Len;
  u8 out1[256];
  u8 out2[256];
  u8 out3[2048];
  u32 out3Len;
};
QE_API u32 FatCntGetDevSignature(u32 slot, u32 app, u32 cnt, u32 keySpec, void *request);

// SM2 key agreement (slots 101 to 103): the argument record travels as the first of the operation's data
// arguments; the others are not used.
struct BlkFatSm2AgreementTag {
  const u8 *id;                      // GenData: own identity; GenDataAndKey and GenKey: the sponsor's / the
  u32 idLen;                         //   responder's identity (empty: the default identity)
  const u8 *ownId;                   // GenDataAndKey: own identity
  u32 ownIdLen;
  const BlkAsymKeyTag *peerKey;      // the other side's public key
  const BlkAsymKeyTag *peerTempKey;  // the other side's temporary public key
  BlkAsymKeyTag *tempKey;            // out (GenData, GenDataAndKey): own temporary public key
};
QE_API u32 FatCntSm2KeyAgreeGenData(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, void *a, void *b, void *c,
                                    void *d, void *e, u32 *agreementId);
QE_API u32 FatCntSm2KeyAgreeGenDataAndKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, void *a, void *b,
                                          void *c, void *d, void *e, void *f, void *g, void *h, void *i, u32 *keyId);
QE_API u32 FatCntSm2KeyAgreeGenKey(u32 slot, u32 app, u32 cnt, u32 algorithm, void *a, void *b, void *c, void *d,
                                   u32 *keyId);

// Card hash code of a hash id for a key of the card's algorithm byte (0 RSA, 1 SM2); 0xE0603004 when the card
// has none.
QE_API u32 _HashAlgId2Cos(u8 keyAlg, u32 hashId, u8 *code);
