// The Fat card command builders: one exported function per card command. Each builds its command from a
// fixed header, sends it plain or through the family's send hook and checks the answer against its layout.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"
#include "token/fat/cos_cache.h"

QE_API u32 CosReset(u32 slot, u8 *atr, u32 *atrLen);
QE_API u32 CosFmtCallBack(u32 slot);
QE_API u32 CosGetGlobalInfo(u32 slot, BlkCosCacheTag **cache);
QE_API u32 CosGetAbility(u32 slot, BlkCosAbilityTag *out);
QE_API u32 CosGetVersion(u32 slot, u16 param, u16 *version);
QE_API u32 QeCosGetSn(u32 slot, BlkCosCacheTag *cache);
QE_API u32 CosGetSn(u32 slot, u8 *out, u32 *len);
QE_API u32 CosGetVidPid(u32 slot, u16 *vid, u16 *pid);
QE_API u32 CosGetAppData(u32 slot, u16 tag, u16 length, u32 *found, u8 *out);
QE_API u32 CosGetMediaId(u32 slot, u8 *out, u32 *len);
QE_API u32 CosGet2GSignTimeOut(u32 slot, u32 *seconds);

QE_API u32 CosSelectFile(u32 slot, u16 fid);
QE_API u32 CosReadFile(u32 slot, u32 offset, u32 length, u8 *out);
QE_API u32 CosWriteFile(u32 slot, const u8 *data, u32 offset, u32 length);
QE_API u32 CosGetPinInfo(u32 slot, u32 pinId, u32 *remaining, u32 *maximum, u32 *state);

QE_API u32 CosRsaPriOp(u32 slot, u16 keyId, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 CosSign1G(u32 slot, u16 keyId, u8 p2, const u8 *hash, u32 hashLen, u8 *out, u32 *outLen);
// As CosSign1G with a B0 value (extra) before the key; extraLen 0: none.
QE_API u32 CosSign1GCombined(u32 slot, u16 keyId, u8 p2, const u8 *hash, u32 hashLen, const u8 *extra, u32 extraLen,
                             u8 *out, u32 *outLen);
// Installs a key of personalisation (84 D4): the record enciphered and MACed under the command key (the
// transport key setting for b1 = b2 = 0, else MD5 of the `fat.write_key_seed` setting); 0xE0600003 unset.
QE_API u32 CosWriteKey(u32 slot, u32 b1, u32 b2, u32 b3, u32 b4, u32 b5, u32 tries, const u8 *key, u32 keyLen);
QE_API u32 CosSign2G(u32 slot, u16 keyId, u8 p2, u8 p1, const u8 *state, u32 stateLen, u32 count, u8 tail,
                     const u8 *data, u32 dataLen, u8 *out, u32 *outLen);
QE_API u32 CosSign2GGetResult(u32 slot, u8 *out, u32 *outLen);
QE_API u32 CosOperationCancel(u32 slot);
QE_API u32 CosSign2GPoll(u32 slot, u32 seconds);
QE_API u32 CosInitApp(u32 slot, u16 appId, u8 *out, u32 *outLen);
QE_API u32 CosSendApdu(u32 slot, const u8 *apdu, u32 len, u8 *out, u32 *outLen);

// Key blocks as the card returns them; blockLen bounds every length the block claims.
QE_API u32 PubKeyFromCos(const u8 *block, u32 blockLen, BlkAsymKeyTag *key);
QE_API u32 PriKeyFromCos(const u8 *block, u32 blockLen, BlkAsymKeyTag *key);
QE_API u32 CosGenKey(u32 slot, u16 pubFid, u16 priFid, u8 p2, u16 param, BlkAsymKeyTag *key);
QE_API u32 CosCheckKeyPairMatch(u32 slot, u16 pubFid, u16 priFid);
QE_API u32 CosReadKeyAttr(u32 slot, u16 fid, u8 *a, u8 *b);
QE_API u32 CosDeleteFile(u32 slot, u16 fid);

// Session-key cipher and card hash streams, chunked by the card's maximum command length. Outputs are
// bounded by the caller's capacity (*outLen on entry); *outLen is what arrived, also on an error.
QE_API u32 CosSymmInit(u32 slot, u8 handle, u8 keyIndex, const u8 *key, u32 keyLen, u8 alg, const u8 *iv, u32 ivLen);
QE_API u32 CosSymmUpdate(u32 slot, u8 handle, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 CosSymmFinal(u32 slot, u8 handle, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 CosHashInit(u32 slot, u8 alg, const u8 *data, u32 len);
QE_API u32 CosHashUpdate(u32 slot, u8 alg, const u8 *in, u32 len, u8 *out, u32 *outLen);
QE_API u32 CosHashFinal(u32 slot, u8 alg, const u8 *in, u32 len, u8 *out, u32 *outLen);

// SM2 decryption by phases, and a whole message through a caller-held state.
struct BlkCosSm2DecStateTag {
  u32 started;
  u8 held[64];  // the first 32 bytes: the last ciphertext bytes kept back from the previous part
};
QE_API u32 Sm2Dec(u32 slot, u16 keyId, u32 phase, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 CosSm2Dec(u32 slot, u16 keyId, u32 final, BlkCosSm2DecStateTag *state, const u8 *in, u32 inLen, u8 *out,
                     u32 *outLen);

// Key files, agreement, import and erasure.
QE_API u32 CosReadPubKey(u32 slot, u32 keyBytes, BlkAsymKeyTag *key);
QE_API u32 CosWritePubKey(u32 slot, u16 fid, const BlkAsymKeyTag *key);
QE_API u32 CosWritePriKey(u32 slot, u16 fid, const BlkAsymKeyTag *key);
QE_API u32 CosSm2KAGenData(u32 slot, u16 keyId, u8 p2, const u8 *data, u32 len, BlkAsymKeyTag *tempKey);
QE_API u32 CosSm2KAGenDataAndKey(u32 slot, u16 keyId, u8 p2, const u8 *id, u32 idLen, const u8 *ownId, u32 ownIdLen,
                                 const BlkAsymKeyTag *peerKey, const BlkAsymKeyTag *peerTempKey,
                                 BlkAsymKeyTag *tempKey);
QE_API u32 CosSm2KAGenKey(u32 slot, const u8 *id, u32 idLen, const BlkAsymKeyTag *peerKey,
                          const BlkAsymKeyTag *peerTempKey);
QE_API u32 CosEraseCert(u32 slot, u16 ref1, u16 ref2, const u16 *pairs, u32 n, u8 *answer, u32 *answerLen);
QE_API u32 CosReadEncryptedPubKey(u32 slot, u32 n, const u16 *fids, const u8 *spec, u32 specLen, u8 *out,
                                  u32 *outLen);

// Settings of the card: character set and language, software setting, protect key.
QE_API u32 CosGetCharSetList(u32 slot, u32 *list, u32 *count);
QE_API u32 CosGetLangIdList(u32 slot, u32 *list, u32 *count);
QE_API u32 CosGetCharSet(u32 slot, u32 *value);
QE_API u32 CosGetLangId(u32 slot, u32 *value);
QE_API u32 CosSetCharSet(u32 slot, u8 value);
QE_API u32 CosSetLangId(u32 slot, u8 value);
QE_API u32 CosGetSoftwareSetting(u32 slot, u32 *value);
QE_API u32 CosChangeSoftwareSetting(u32 slot, u8 value);

// Personalisation (not reached by the token operations of this edition).
QE_API u32 CosCreateMF(u32 slot);
QE_API u32 CosDeleteMF(u32 slot);
QE_API u32 CosCreateFile(u32 slot, u16 fid, u8 type, u16 size, u8 access1, u8 access2, u8 keyFlag);
QE_API u32 CosCreateCertFile(u32 slot, u16 fid, u16 size, u8 access1, u8 access2);
QE_API u32 CosCreateBinFile(u32 slot, u16 fid, u16 size, u8 access1, u8 access2);
QE_API u32 CosCreatePubKeyFile(u32 slot, u16 fid, u16 size);
QE_API u32 CosCreatePriKeyFile(u32 slot, u16 fid, u16 size);
QE_API u32 CosActiveFile(u32 slot, u16 fid);
// The security file EF01 with its five records.
QE_API u32 CosCreateSecFile(u32 slot);
QE_API u32 CosUnregPin(u32 slot, u8 pinId);

// Device signature of a certificate request: three values (C0, C1, C2) of the card's TLV answer.
struct BlkCosDevSigOutTag {
  u8 *value[3];
  u32 *valueLen[3];  // in: room, out: length
};
QE_API u32 CosSignP10PlusDevSig(u32 slot, u16 word1, const u8 request[3], u16 word2, const u8 *first, u32 firstLen,
                                const u8 *second, u32 secondLen, BlkCosDevSigOutTag *out);
QE_API u32 CosSm2Verify(u32 slot, u16 keyId, const u8 *a, u32 aLen, const u8 *b, u32 bLen);

namespace qe::fat {
// As CosSign2G, with lead bytes (a TLV of the caller) at the start of the command data.
u32 CosSign2GLead(u32 slot, u16 keyId, u8 p2, u8 p1, const u8 *lead, u32 leadLen, const u8 *state, u32 stateLen,
                  u32 count, u8 tail, const u8 *data, u32 dataLen, u8 *out, u32 *outLen);
// The device-signature answer: TLVs {tag, u16 big-endian length, value}; C0, C1, C2 fill the outputs.
u32 ParseDeviceSignatureAnswer(const u8 *answer, u32 len, BlkCosDevSigOutTag *out);
}  // namespace qe::fat

// Envelope key import: a key pair enciphered under a session key that is itself wrapped for a card key.
struct BlkCosEnvelopeTag {
  u8 alg;             // card cipher code of the session key; 0: no session key
  u32 kind;           // 0/1/2 RSA-1024/2048/4096, 128 SM2
  const u8 *wrappedKey;
  u32 wrappedLen;
  const u8 *encryptedKey;
  u32 encryptedLen;
};
QE_API u32 CosEnvImportAsymKey(u32 slot, u16 p1, u16 p2, u16 p3, const BlkCosEnvelopeTag *envelope,
                               const BlkAsymKeyTag *pubKey);

struct BlkCosProtectKeyInfoTag {
  u16 word0;
  u16 word1;
  u8 rest[14];
  u32 restLen;
};
QE_API u32 CosGetProtectKeyInfo(u32 slot, BlkCosProtectKeyInfoTag *info);
// extra: NULL, or {u16 value, 14 bytes, 4 bytes} appended after the key with the ASCII "00".
QE_API u32 CosUpdateProtectKey(u32 slot, const u8 *key, u32 keyLen, const u8 *extra, u32 extraLen);
// Transport-key authentication: the card's 8-byte challenge enciphered under the transport key, which comes
// from the setting `fat.transport_key` (32 hex digits); no key set: 0xE0600003.
QE_API u32 CosVerifyTransKey(u32 slot);
