// The GM card command builders: one exported function per card command of the object-model command set and
// of the card's vendor commands. Each lays out its command, sends it plain or through entry [1] of the GM
// hook table (secure messaging) and unpacks the answer; card-supplied lengths are checked against the answer
// and the caller's room before anything is copied.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"

#pragma pack(push, 1)
// The device information of 80 04, as kept in the card-OS cache (marked fields in host order).
struct BlkGMDevInfoTag {
  u8 version[4];
  char manufacturer[64];
  char issuer[64];
  char label[32];
  char serialNumber[32];
  u8 hwVersion[2];
  u8 firmwareVersion[2];
  u32 algSymCap;        // converted
  u32 algAsymCap;       // converted
  u32 algHashCap;       // converted
  u32 devAuthAlgId;     // converted
  u32 totalSpace;       // converted
  u32 freeSpace;        // converted
  u16 maxCommandData;   // converted: largest data length of one command
  u16 pinEntryKind;     // converted
  u16 deviceClass;      // converted
  u8 ext1;
  u8 ext2;
  u16 lastWord;         // converted
  u8 rest[54];
};
#pragma pack(pop)
static_assert(sizeof(BlkGMDevInfoTag) == 288);

// Application creation record (numbers in host order; the builders send a big-endian copy).
#pragma pack(push, 1)
struct BlkGMAppCreateTag {
  char name[32];
  u8 adminPin[16];
  u32 adminPinRetry;
  u8 userPin[16];
  u32 userPinRetry;
  u32 createFileRights;
  u8 reserved[2];
  u16 lastWord;
};
#pragma pack(pop)
static_assert(sizeof(BlkGMAppCreateTag) == 80);

// Cipher parameters of the encrypt, decrypt and MAC sessions.
struct BlkGMCipherParamTag {
  u32 alg;      // EnSymmAlgId
  u32 mode;     // 0 ECB, 1 CBC, 2 CFB, 4, 8
  u32 ivLen;    // at most 32
  u8 iv[64];
  u32 padding;  // 0 or 1
  u32 reserved;
};

// An enveloped ECC key pair (GM/T 0016 ENVELOPEDKEYBLOB); coordinates right-aligned in their fields.
struct BlkGMEnvelopedKeyTag {
  u32 version;
  u32 symmAlgId;
  u32 bits;
  u8 encryptedPriKey[64];
  u32 pubBitLen;
  u8 pubX[64];
  u8 pubY[64];
  u8 cipherX[64];
  u8 cipherY[64];
  u8 hash[32];
  u32 cipherLen;   // at most sizeof cipher
  u8 cipher[652];
};
static_assert(sizeof(BlkGMEnvelopedKeyTag) == 1024);

// An SM2 ciphertext as GM/T 0016 ECCCIPHERBLOB with the room of a wrapped session key (32-byte coordinates
// right-aligned in their fields).
struct BlkGMEccCipherBlobTag {
  u8 x[64];
  u8 y[64];
  u8 hash[32];
  u32 cipherLen;
  u8 cipher[33];
};
static_assert(sizeof(BlkGMEccCipherBlobTag) == 200);  // 197 bytes of layout, padded

// The request of the key agreement commands 80 84 and 80 86.
struct BlkGMAgreeRequestTag {
  u32 alg;
  u32 mode;
  BlkAsymKeyTag key1;
  BlkAsymKeyTag key2;
  const u8 *id1;
  u32 id1Len;
  const u8 *id2;
  u32 id2Len;
};

// Application open answer.
struct BlkGMAppOpenTag {
  u8 bytes[18];  // u32 at 0, u16 at 6 (app id at 8) in host order, flag u32 at 10, byte 11 at 14
};

// Card algorithm code of a symmetric algorithm and mode; 0 when the card has none.
QE_API u32 SlotAlgIdAndAlgModeConvertCosAlgId(u32 alg, u32 mode);
// Card hash code of an EnHashAlgId; 0xFF when the card has none.
QE_API u32 GMCosHashCode(u32 hashAlg);

// Raw commands and device.
QE_API u32 GMCosTransmit(u32 slot, u32 unused1, u32 unused2, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
QE_API u32 GMCosTransmitSm(u32 slot, u32 unused1, u32 unused2, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);
QE_API u32 GMCosSetLabel(u32 slot, const u8 *label, u32 len);
QE_API u32 GMCosGetDevInfo(u32 slot, BlkGMDevInfoTag *out);
QE_API u32 GMCosVerifyDevAuth(u32 slot, u32 alg, const u8 *data, u32 len, u32 verByte);
QE_API u32 GMCosChangeDevAuth(u32 slot, u32 alg, const u8 *data, u32 len, u32 verByte);
QE_API u32 GMCosChangeDevAuth_Old(u32 slot, u32 alg, const u8 *data, u32 len);
QE_API u32 GMCosGenRandom(u32 slot, u8 *out, u32 n);
QE_API u32 GMCosGenRandomSm(u32 slot, u8 *out, u32 n);
QE_API u32 GMCosGetVidPid(u32 slot, u16 *vid, u16 *pid);
QE_API u32 GMCosReset(u32 slot, u8 *atr, u32 *len);

// PINs and applications.
QE_API u32 GMCosGetPinInfo(u32 slot, u16 app, u32 type, u32 *remaining, u32 *maximum, u32 *isDefault);
QE_API u32 GMCosVerifyPin(u32 slot, u16 app, u32 type, const u8 *data, u32 len);
QE_API u32 GMCosChangePin(u32 slot, u16 app, u32 type, const u8 *key, u32 keyLen, const u8 *data, u32 len);
QE_API u32 GMCosUnblockPin(u32 slot, u16 app, const u8 *data, u32 len);
QE_API u32 GMCosClearAppSecureState(u32 slot, u16 app);
QE_API u32 GMCosAppCreate(u32 slot, const BlkGMAppCreateTag *record);
QE_API u32 GMCosAppEnum(u32 slot, u8 *out, u32 *len);
QE_API u32 GMCosAppDelete(u32 slot, const char *name, u32 len);
QE_API u32 GMCosAppOpen(u32 slot, const char *name, u32 len, BlkGMAppOpenTag *out);
QE_API u32 GMCosAppClose(u32 slot, u16 app);

// Files.
QE_API u32 GMCosFileCreate(u32 slot, u16 app, u32 kind, const char *name, u32 size, u32 readRights, u32 writeRights);
QE_API u32 GMCosFileDelete(u32 slot, u16 app, const char *name, u32 len);
QE_API u32 GMCosFileEnum(u32 slot, u16 app, u8 *out, u32 *len);
// out: name (32, zero-filled), size, read rights, write rights (host order): 44 bytes.
QE_API u32 GMCosFileGetInfo(u32 slot, u16 app, const char *name, u32 len, u8 out[44]);
QE_API u32 GMCosFileRead(u32 slot, u16 app, const char *name, u32 nlen, u32 offset, u32 length, u8 *out, u32 *olen);
QE_API u32 GMCosFileWrite(u32 slot, u16 app, const char *name, u32 nlen, u32 offset, const u8 *data, u32 dlen);

// Containers and certificates.
QE_API u32 GMCosCntCreate(u32 slot, u16 app, const char *name, u32 len, u16 *cnt);
QE_API u32 GMCosCntOpen(u32 slot, u16 app, const char *name, u32 len, u16 *cnt);
QE_API u32 GMCosCntClose(u32 slot, u16 app, u16 cnt);
QE_API u32 GMCosCntEnum(u32 slot, u16 app, u8 *out, u32 *len);
QE_API u32 GMCosCntDelete(u32 slot, u16 app, const char *name, u32 len);
QE_API u32 GMCosCntGetInfo(u32 slot, u16 app, const char *name, u32 len, u8 out[19]);
QE_API u32 GMCosCntWriteCert(u32 slot, u16 app, u16 cnt, u32 type, const u8 *cert, u32 len);
QE_API u32 GMCosCntReadCert(u32 slot, u16 app, u16 cnt, u32 type, u8 *out, u32 *len);

// Keys and signatures.
QE_API u32 GMCosGenRSAKeyPair(u32 slot, u16 app, u16 cnt, u32 bits, BlkAsymKeyTag *key);
QE_API u32 GMCosGenECCKeyPair(u32 slot, u16 app, u16 cnt, u32 bits, BlkAsymKeyTag *key);
QE_API u32 GMCosImportRSAKeyPair(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const u8 *wrapped, u32 wlen, u32 bits,
                                 const u8 *data, u32 dlen);
QE_API u32 GMCosImportECCKeyPair(u32 slot, u16 app, u16 cnt, u32 asymAlg, const BlkGMEnvelopedKeyTag *envelope,
                                 u32 verByte);
QE_API u32 GMCosRSASign(u32 slot, u16 app, u16 cnt, u32 flag, u32 hashAlg, const u8 *data, u32 len, u8 *sig,
                        u32 *slen);
QE_API u32 GMCosRSAVerify(u32 slot, u32 flag, u32 hashAlg, const BlkAsymKeyTag *key, const u8 *data, u32 dlen,
                          const u8 *sig, u32 slen);
QE_API u32 GMCosECCSign(u32 slot, u16 app, u16 cnt, u32 flag, const u8 *id, u32 idLen, const u8 *data, u32 dlen,
                        u8 *sig, u32 *slen);
QE_API u32 GMCosECCVerify(u32 slot, const BlkAsymKeyTag *key, const u8 *data, u32 dlen, const u8 *sig);
QE_API u32 GMCosReadPubKey(u32 slot, u16 app, u16 cnt, u32 usage, BlkAsymKeyTag *key);

// Session keys.
QE_API u32 GMCosRSACreateSessionKey(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const BlkAsymKeyTag *key,
                                    u16 *keyId, u8 *out, u32 *olen);
QE_API u32 GMCosRSAExportSessionKey(u32 slot, u16 app, u16 cnt, u16 keyId, const BlkAsymKeyTag *key, u8 *out,
                                    u32 *olen);
QE_API u32 GMCosECCCreateSessionKey(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const BlkAsymKeyTag *key,
                                    u16 *keyId, BlkGMEccCipherBlobTag *cipherBlob);
// The card's SM2 cipher (ECCCIPHERBLOB layout, 164 bytes and the cipher) into out: *outLen is the room on
// entry (at least 165 bytes, which are zero-filled first) and the answer's length on return; an answer
// longer than the room gives 0xE0602002 with the length.
QE_API u32 GMCosECCExtEncrypt(u32 slot, const BlkAsymKeyTag *key, const u8 *data, u32 dlen, u8 *out, u32 *outLen);
QE_API u32 GMCosECCReadSessionKey(u32 slot, u16 app, u16 cnt, u16 keyId, const BlkAsymKeyTag *key, u8 *out,
                                  u32 *outLen);
QE_API u32 GMCosECCGenAgreeData(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const u8 *id, u32 idLen,
                                u32 *agreementId, BlkAsymKeyTag *tempKey);
QE_API u32 GMCosECCGenAgreeDataAndKey(u32 slot, u16 app, u16 cnt, const BlkGMAgreeRequestTag *request, u32 *keyId,
                                      BlkAsymKeyTag *tempKey);
QE_API u32 GMCosECCGenKey(u32 slot, u16 app, u16 cnt, u32 agreementId, const BlkGMAgreeRequestTag *request,
                          u32 *keyId);
QE_API u32 GMCosImportSessionKey(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const u8 *wrapped, u32 wlen,
                                 u16 *keyId);
QE_API u32 GMCosSetSymmKey_Old(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const u8 *key, u32 klen, u16 *keyId);
QE_API u32 GMCosDestorySession(u32 slot, u16 app, u16 cnt, u16 keyId);

// Cipher, MAC and hash streams on the card.
QE_API u32 GMCosEncryptInit(u32 slot, u16 app, u16 cnt, u16 keyId, const BlkGMCipherParamTag *params);
QE_API u32 GMCosEncrypt(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen);
QE_API u32 GMCosEncryptUpdate(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen);
QE_API u32 GMCosEncryptFinal(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen);
QE_API u32 GMCosDecryptInit(u32 slot, u16 app, u16 cnt, u16 keyId, const BlkGMCipherParamTag *params);
QE_API u32 GMCosDecrypt(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen);
QE_API u32 GMCosDecryptUpdate(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen);
QE_API u32 GMCosDecryptFinal(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen);
QE_API u32 GMCosMacInit(u32 slot, u16 app, u16 cnt, u16 keyId, const BlkGMCipherParamTag *params);
QE_API u32 GMCosMac(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen);
QE_API u32 GMCosMacUpdate(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len);
QE_API u32 GMCosMacFinal(u32 slot, u16 app, u16 cnt, u16 keyId, const u8 *data, u32 len, u8 *out, u32 *olen);
QE_API u32 GMCosHashInit(u32 slot, u32 hashAlg, const BlkAsymKeyTag *key, const u8 *id, u32 idLen);
QE_API u32 GMCosHash(u32 slot, const u8 *data, u32 len, u8 *out, u32 *olen);
QE_API u32 GMCosHashUpdate(u32 slot, const u8 *data, u32 len);
QE_API u32 GMCosHashFinal(u32 slot, const u8 *data, u32 len, u8 *out, u32 *olen);

// Vendor commands: the escape 80 33, fingerprints 80 57 and remote unblocking 80 3B.
QE_API u32 GMCos_Ex_BlankDev(u32 slot);
QE_API u32 GMCos_Ex_InitShareAdminPin(u32 slot, const u8 *pin, u32 len);
QE_API u32 GMCos_Ex_GetShareAdminPinInfo(u32 slot, u8 selector, u8 *a, u8 *b, u8 *c);
QE_API u32 GMCos_Ex_GetDefaultPinInfo(u32 slot, u8 selector, u8 *first, u8 *second, u8 *third, u8 *fourth);
QE_API u32 GMCos_Ex_AppCreate(u32 slot, const BlkGMAppCreateTag *record, u32 word1, u32 word2);
QE_API u32 GMCos_Ex_AttrFileCreate(u32 slot, u16 app, u16 fid, u8 b, u32 w1, u32 w2, u32 w3, u32 w4);
QE_API u32 GMCos_Ex_AttrFileGetFileSize(u32 slot, u16 app, u16 fid, u32 *s1, u32 *s2, u32 *s3, u32 *s4, u32 *s5,
                                        u32 *s6, u32 *s7);
QE_API u32 GMCos_Ex_AttrFileRead(u32 slot, u16 app, u16 fid, u8 b, u32 w, u8 *out, u32 *len);
QE_API u32 GMCos_Ex_AttrFileWrite(u32 slot, u16 app, u16 fid, u8 b, const u8 *data, u32 len);
QE_API u32 GMCos_Ex_AttrFileDelete(u32 slot, u16 app, u16 fid, u8 b1, u8 b2);
QE_API u32 GMCos_Ex_GenKeyPair(u32 slot, u16 app, u16 cnt, u32 usage, u32 bits, BlkAsymKeyTag *key);
QE_API u32 GMCos_Ex_DeleteCnt(u32 slot, u16 app, u16 cnt, u32 usage, u32 selector);
QE_API u32 GMCos_Ex_RsaPriKeyOperation(u32 slot, u16 app, u16 cnt, u32 usage, const u8 *data, u32 len, u8 *out,
                                       u32 *olen);
QE_API u32 GMCos_Ex_ECCPriKeyOperation(u32 slot, u16 app, u16 cnt, u32 usage, u32 unused, const u8 *in1, u32 len1,
                                       const u8 *in2, u32 len2, u8 *sig, u32 *slen);
QE_API u32 GMCos_Ex_Sm2Dec(u32 slot, u16 app, u16 cnt, u32 usage, u32 n, const u8 *cipher, u32 len, u8 *out,
                           u32 *olen);
QE_API u32 GMCos_Ex_ImportRSAKeyPair(u32 slot, u16 app, u16 cnt, u32 spec, u32 usage, u32 alg, u32 mode,
                                     const u8 *wrapped, u32 wlen, u32 bits, const u8 *data, u32 dlen);
QE_API u32 GMCos_Ex_ImportECCKeyPair(u32 slot, u16 app, u16 cnt, u32 spec, u32 usage,
                                     const BlkGMEnvelopedKeyTag *envelope);
QE_API u32 GMCos_Ex_ImportAsymKey(u32 slot, u16 app, u16 cnt, u32 spec, const u8 *blob, u32 blen);
QE_API u32 GMCos_Ex_SetSymmKey(u32 slot, u16 app, u16 cnt, u32 alg, u32 mode, const u8 *key, u32 klen, u16 *keyId);
QE_API u32 GMCos_Ex_GetMediaId(u32 slot, u8 *out, u32 *len);
// *len: room in (the copy never goes past it), the id's length out.
QE_API u32 GMCos_Ex_GetMediaIdWithLen(u32 slot, u32 n, u8 *out, u32 *len);
QE_API u32 GMCos_Ex_ChangeMediaId(u32 slot, const u8 *id, u32 len);

// Fingerprint registration request: alias text (at most 16 bytes are sent), u16 at 17 and 19, flag, u16 at 25.
#pragma pack(push, 1)
struct BlkGMFpRegisterTag {
  char alias[17];
  u16 word1;
  u16 word2;
  u32 flag;
  u16 word3;
};
#pragma pack(pop)
static_assert(sizeof(BlkGMFpRegisterTag) == 27);

// One group of the fingerprint list: type byte, entry count, withAlias, then up to ten entries from byte 6.
struct BlkGMFpGroupTag {
  u8 type;
  u8 count;
  u8 withAlias;
  u8 reserved[3];
  struct {
    u8 index;
    char alias[17];
  } entries[10];
};
static_assert(sizeof(BlkGMFpGroupTag) == 186);

QE_API u32 GMCosRegisterFp(u32 slot, u16 app, u8 b1, u8 b2, const BlkGMFpRegisterTag *request);
QE_API u32 GMCosCancelFpOperation(u32 slot);
QE_API u32 GMCosUnregFp(u32 slot, u16 app, u8 b, u32 index);
// *count: room in out (groups), groups written out.
QE_API u32 GMCosEnumFpIndex(u32 slot, u16 app, u32 index, u32 withAlias, BlkGMFpGroupTag *out, u32 *count);
QE_API u32 GMCosGetFpInfo(u32 slot, u16 app, u8 b, u32 flag, u32 *w1, u32 *w0, u32 *state);
QE_API u32 GMCosVerifyFp(u32 slot, u16 app, u8 index, u32 tryLong);
QE_API u32 GMCosVerifyFpPINToken(u32 slot, u16 app, u8 b, u32 hashAlg, const u8 *token, u32 len);
QE_API u32 GMCosSetFpAlias(u32 slot, u16 app, u8 index, u32 unused, const char *alias, u32 len);
QE_API u32 GMCos_Ex_UnblockPinGetRemoteAuthParam(u32 slot, u16 app, const u8 *data, u32 len, u8 *out, u32 *olen,
                                                 u8 out64[64]);
QE_API u32 GMCos_Ex_UnblockPinRemote(u32 slot, u16 app, u32 hashAlg, const u8 *d1, u32 l1, const u8 *d2, u32 l2);
