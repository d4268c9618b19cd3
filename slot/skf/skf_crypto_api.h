// The cryptographic half of the SKF interface: key pairs, signatures and session keys; session-key ciphers,
// digests and MACs; one-step signing; the vendor extensions. As in skf_api.h, one X-list per subject gives
// the name, parameters and arguments; each SKF_ name forwards unchanged to its QeSKF_ twin
// (skf_crypto_forwarders.cpp), and both are exported (exports-crypto.txt).
#pragma once

#include "common/runtime/qe_types.h"
#include "slot/skf/skf_types.h"

// Key pairs, signatures and session keys.
#define TALV_SKF_KEY_FUNCTIONS(X)                                                                              \
  X(GenRandom, (DEVHANDLE hDev, BYTE * pbRandom, ULONG ulRandomLen), (hDev, pbRandom, ulRandomLen))            \
  X(GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB * pBlob),                         \
    (hContainer, ulBitsLen, pBlob))                                                                            \
  X(GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB * pBlob), (hContainer, ulAlgId, pBlob)) \
  X(ImportRSAKeyPair,                                                                                          \
    (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE * pbWrappedKey, ULONG ulWrappedKeyLen, BYTE * pbEncryptedData, \
     ULONG ulEncryptedDataLen),                                                                                \
    (hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen))             \
  X(ImportECCKeyPair, (HCONTAINER hContainer, ENVELOPEDKEYBLOB * pEnvelopedKeyBlob),                           \
    (hContainer, pEnvelopedKeyBlob))                                                                           \
  X(RSASignData,                                                                                               \
    (HCONTAINER hContainer, BYTE * pbData, ULONG ulDataLen, BYTE * pbSignature, ULONG * pulSignLen),           \
    (hContainer, pbData, ulDataLen, pbSignature, pulSignLen))                                                  \
  X(RSAVerify,                                                                                                 \
    (DEVHANDLE hDev, RSAPUBLICKEYBLOB * pRSAPubKeyBlob, BYTE * pbData, ULONG ulDataLen, BYTE * pbSignature,     \
     ULONG ulSignLen),                                                                                         \
    (hDev, pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen))                                         \
  X(ECCSignData, (HCONTAINER hContainer, BYTE * pbData, ULONG ulDataLen, ECCSIGNATUREBLOB * pSignature),      \
    (hContainer, pbData, ulDataLen, pSignature))                                                               \
  X(ECCVerify,                                                                                                 \
    (DEVHANDLE hDev, ECCPUBLICKEYBLOB * pECCPubKeyBlob, BYTE * pbData, ULONG ulDataLen,                        \
     ECCSIGNATUREBLOB * pSignature),                                                                           \
    (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature))                                                     \
  X(SignData,                                                                                                  \
    (ULONG ulAlgId, HCONTAINER hContainer, BYTE * pbData, ULONG ulDataLen, BYTE * pbSignature,                 \
     ULONG * pulSignLen),                                                                                      \
    (ulAlgId, hContainer, pbData, ulDataLen, pbSignature, pulSignLen))                                         \
  X(ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE * pbBlob, ULONG * pulBlobLen),               \
    (hContainer, bSignFlag, pbBlob, pulBlobLen))                                                               \
  X(RSAExportSessionKey,                                                                                       \
    (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB * pPubKey, BYTE * pbData, ULONG * pulDataLen,       \
     HANDLE * phSessionKey),                                                                                   \
    (hContainer, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey))                                          \
  X(ECCExportSessionKey,                                                                                       \
    (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB * pPubKey, ECCCIPHERBLOB * pData,                   \
     HANDLE * phSessionKey),                                                                                   \
    (hContainer, ulAlgId, pPubKey, pData, phSessionKey))                                                       \
  X(ImportSessionKey,                                                                                          \
    (HCONTAINER hContainer, ULONG ulAlgId, BYTE * pbWrapedData, ULONG ulWrapedLen, HANDLE * phKey),            \
    (hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey))                                                   \
  X(ExtECCEncrypt,                                                                                             \
    (DEVHANDLE hDev, ECCPUBLICKEYBLOB * pECCPubKeyBlob, BYTE * pbPlainText, ULONG ulPlainTextLen,               \
     ECCCIPHERBLOB * pCipherText),                                                                             \
    (hDev, pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText))                                          \
  X(GenerateAgreementDataWithECC,                                                                              \
    (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB * pTempECCPubKeyBlob, BYTE * pbID, ULONG ulIDLen,   \
     HANDLE * phAgreementHandle),                                                                              \
    (hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle))                               \
  X(GenerateKeyWithECC,                                                                                        \
    (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB * pECCPubKeyBlob, ECCPUBLICKEYBLOB * pTempECCPubKeyBlob,         \
     BYTE * pbID, ULONG ulIDLen, HANDLE * phKeyHandle),                                                        \
    (hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle))                        \
  X(GenerateAgreementDataAndKeyWithECC,                                                                        \
    (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB * pSponsorECCPubKeyBlob,                            \
     ECCPUBLICKEYBLOB * pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB * pTempECCPubKeyBlob, BYTE * pbID,          \
     ULONG ulIDLen, BYTE * pbSponsorID, ULONG ulSponsorIDLen, HANDLE * phKeyHandle),                           \
    (hContainer, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, \
     pbSponsorID, ulSponsorIDLen, phKeyHandle))

// Session-key ciphers, digests and MACs.
#define TALV_SKF_CIPHER_FUNCTIONS(X)                                                                           \
  X(EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam), (hKey, EncryptParam))                            \
  X(Encrypt, (HANDLE hKey, BYTE * pbData, ULONG ulDataLen, BYTE * pbEncryptedData, ULONG * pulEncryptedLen),    \
    (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen))                                               \
  X(EncryptUpdate,                                                                                             \
    (HANDLE hKey, BYTE * pbData, ULONG ulDataLen, BYTE * pbEncryptedData, ULONG * pulEncryptedLen),            \
    (hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen))                                               \
  X(EncryptFinal, (HANDLE hKey, BYTE * pbEncryptedData, ULONG * pulEncryptedDataLen),                          \
    (hKey, pbEncryptedData, pulEncryptedDataLen))                                                              \
  X(DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam), (hKey, DecryptParam))                            \
  X(Decrypt, (HANDLE hKey, BYTE * pbEncryptedData, ULONG ulEncryptedLen, BYTE * pbData, ULONG * pulDataLen),    \
    (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen))                                               \
  X(DecryptUpdate,                                                                                             \
    (HANDLE hKey, BYTE * pbEncryptedData, ULONG ulEncryptedLen, BYTE * pbData, ULONG * pulDataLen),            \
    (hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen))                                               \
  X(DecryptFinal, (HANDLE hKey, BYTE * pbDecryptedData, ULONG * pulDecryptedDataLen),                          \
    (hKey, pbDecryptedData, pulDecryptedDataLen))                                                              \
  X(DigestInit,                                                                                                \
    (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB * pPubKey, unsigned char *pucID, ULONG ulIDLen,            \
     HANDLE *phHash),                                                                                          \
    (hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash))                                                          \
  X(Digest, (HANDLE hHash, BYTE * pbData, ULONG ulDataLen, BYTE * pbHashData, ULONG * pulHashLen),              \
    (hHash, pbData, ulDataLen, pbHashData, pulHashLen))                                                        \
  X(DigestUpdate, (HANDLE hHash, BYTE * pbData, ULONG ulDataLen), (hHash, pbData, ulDataLen))                   \
  X(DigestFinal, (HANDLE hHash, BYTE * pHashData, ULONG * pulHashLen), (hHash, pHashData, pulHashLen))          \
  X(MacInit, (HANDLE hKey, BLOCKCIPHERPARAM * pMacParam, HANDLE * phMac), (hKey, pMacParam, phMac))             \
  X(Mac, (HANDLE hMac, BYTE * pbData, ULONG ulDataLen, BYTE * pbMacData, ULONG * pulMacLen),                    \
    (hMac, pbData, ulDataLen, pbMacData, pulMacLen))                                                           \
  X(MacUpdate, (HANDLE hMac, BYTE * pbData, ULONG ulDataLen), (hMac, pbData, ulDataLen))                        \
  X(MacFinal, (HANDLE hMac, BYTE * pbMacData, ULONG * pulMacDataLen), (hMac, pbMacData, pulMacDataLen))         \
  X(CloseHandle, (HANDLE hHandle), (hHandle))

// Vendor extensions with a QeSKF_ twin.
#define TALV_SKF_VENDOR_FUNCTIONS(X)                                                                           \
  X(GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB * pBlob), (hDev, ulBitsLen, pBlob))       \
  X(ExtRSAPubKeyOperation,                                                                                     \
    (DEVHANDLE hDev, RSAPUBLICKEYBLOB * pRSAPubKeyBlob, BYTE * pbInput, ULONG ulInputLen, BYTE * pbOutput,      \
     ULONG * pulOutputLen),                                                                                    \
    (hDev, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen))                                       \
  X(ExtRSAPriKeyOperation,                                                                                     \
    (DEVHANDLE hDev, RSAPRIVATEKEYBLOB * pRSAPriKeyBlob, BYTE * pbInput, ULONG ulInputLen, BYTE * pbOutput,     \
     ULONG * pulOutputLen),                                                                                    \
    (hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen))                                       \
  X(ExtECCDecrypt,                                                                                             \
    (DEVHANDLE hDev, ECCPRIVATEKEYBLOB * pECCPriKeyBlob, ECCCIPHERBLOB * pCipherText, BYTE * pbPlainText,      \
     ULONG * pulPlainTextLen),                                                                                 \
    (hDev, pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen))                                         \
  X(ExtECCSign,                                                                                                \
    (DEVHANDLE hDev, ECCPRIVATEKEYBLOB * pECCPriKeyBlob, BYTE * pbData, ULONG ulDataLen,                       \
     ECCSIGNATUREBLOB * pSignature),                                                                           \
    (hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature))                                                     \
  X(ExtECCVerify,                                                                                              \
    (DEVHANDLE hDev, ECCPUBLICKEYBLOB * pECCPubKeyBlob, BYTE * pbData, ULONG ulDataLen,                        \
     ECCSIGNATUREBLOB * pSignature),                                                                           \
    (hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature))                                                     \
  X(SetSymmKey, (DEVHANDLE hDev, BYTE * pbKey, ULONG ulAlgID, HANDLE * phKey), (hDev, pbKey, ulAlgID, phKey))   \
  X(RSASignHash, (HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, BYTE * pbSignature, ULONG * pulSignLen), \
    (hContainer, bSignFlag, hHash, pbSignature, pulSignLen))                                                   \
  X(ECCSignHash, (HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, ECCSIGNATUREBLOB * pSignature),          \
    (hContainer, bSignFlag, hHash, pSignature))                                                                \
  X(RSADecrypt,                                                                                                \
    (HCONTAINER hContainer, BOOL bSignFlag, BYTE * pbIn, ULONG ulInLen, BYTE * pbOut, ULONG * pulOutLen),       \
    (hContainer, bSignFlag, pbIn, ulInLen, pbOut, pulOutLen))                                                  \
  X(Ex_RSAPrvKeyDecrypt, (HCONTAINER hContainer, BYTE * pbIn, ULONG ulInLen, BYTE * pbOut, ULONG * pulOutLen),  \
    (hContainer, pbIn, ulInLen, pbOut, pulOutLen))                                                             \
  X(ECCDecrypt,                                                                                                \
    (HCONTAINER hContainer, BOOL bSignFlag, ECCCIPHERBLOB * pCipherBlob, BYTE * pbOut, ULONG * pulOutLen),      \
    (hContainer, bSignFlag, pCipherBlob, pbOut, pulOutLen))                                                    \
  X(Ex_GenerateKey, (HCONTAINER hContainer, ULONG ulAlgId, HANDLE * phKey), (hContainer, ulAlgId, phKey))       \
  X(Ex_ECCExportSessionKeyByHandle, (HANDLE hKey, ECCPUBLICKEYBLOB * pPubKey, ECCCIPHERBLOB * pData),          \
    (hKey, pPubKey, pData))                                                                                    \
  X(Ex_RSAExportSessionKeyByHandle,                                                                            \
    (HANDLE hKey, RSAPUBLICKEYBLOB * pPubKey, BYTE * pbData, ULONG * pulDataLen), (hKey, pPubKey, pbData, pulDataLen)) \
  X(Ex_GetSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, HANDLE * phKey), (hContainer, ulAlgId, phKey))     \
  X(Ex_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulBitsLen, RSAPUBLICKEYBLOB * pBlob),      \
    (hContainer, ulKeySpec, ulBitsLen, pBlob))                                                                 \
  X(Ex_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId, ECCPUBLICKEYBLOB * pBlob),        \
    (hContainer, ulKeySpec, ulAlgId, pBlob))                                                                   \
  X(GetDevInfoP0, (DEVHANDLE hDev, BYTE * pDevInfo), (hDev, pDevInfo))                                          \
  X(Ex_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE * pbOldKey, ULONG ulOldLen, BYTE * pbNewKey, ULONG ulNewLen),    \
    (hDev, pbOldKey, ulOldLen, pbNewKey, ulNewLen))                                                            \
  X(Ex_FpEnum, (HAPPLICATION hApp, ULONG userType, BYTE * present), (hApp, userType, present))                  \
  X(Ex_HasFingerprint, (HAPPLICATION hApp, ULONG userType, BYTE * has), (hApp, userType, has))                  \
  X(Ex_FpGetInfo, (HAPPLICATION hApp, ULONG userType, ULONG * maxRetry, ULONG * remainRetry),                   \
    (hApp, userType, maxRetry, remainRetry))                                                                   \
  X(Ex_FpRegister, (HAPPLICATION hApp, ULONG userType, ULONG index), (hApp, userType, index))                   \
  X(Ex_FpUnregister, (HAPPLICATION hApp, ULONG userType, ULONG index), (hApp, userType, index))                 \
  X(Ex_FpVerify, (HAPPLICATION hApp, ULONG userType, ULONG index, ULONG * retry), (hApp, userType, index, retry))

// Turns one list row into two prototypes. params arrives with its own parentheses, which keep its
// commas from splitting it into more macro arguments and let it follow the name directly as a
// parameter list. The EncryptFinal row, for instance, becomes QeSKF_EncryptFinal(HANDLE hKey, ...)
// and SKF_EncryptFinal with the same parameters. args goes unused here; it exists for expansions
// that have to write a call, where the types must be gone, so a change to a row's parameters must
// be made in both its groups. The semicolons are part of the macro, which is why the uses below
// have none.
#define TALV_SKF_CRYPTO_DECLARE(name, params, args) \
  QE_API ULONG QeSKF_##name params;                 \
  QE_API ULONG SKF_##name params;
// Adding a row to a list declares both names here without further edits, though each still needs
// its definition. A row placed last needs a backslash on the row before it, or the list ends
// early. Names are pasted as written, so rows that begin with Ex_ become SKF_Ex_ and QeSKF_Ex_.
// Parameter types are part of the interface and differ between similar calls: EncryptInit and
// DecryptInit take BLOCKCIPHERPARAM by value, MacInit takes a pointer. Only the declaring macro is
// undefined afterwards; the three lists stay defined so that another file can expand them with a
// macro of its own.
TALV_SKF_KEY_FUNCTIONS(TALV_SKF_CRYPTO_DECLARE)
TALV_SKF_CIPHER_FUNCTIONS(TALV_SKF_CRYPTO_DECLARE)
TALV_SKF_VENDOR_FUNCTIONS(TALV_SKF_CRYPTO_DECLARE)
#undef TALV_SKF_CRYPTO_DECLARE

// Operations without an export (reached by nothing in this build): the media id and the raw private-key
// operation.
QE_API ULONG QeSKF_Ex_SetDevSn(DEVHANDLE hDev, BYTE *pbSn, ULONG ulSnLen);
// Declared by hand and in no list, so an expansion of the lists creates no SKF_ name for it, and a
// change of parameters has to be repeated at its definition. The parameter types match those of
// the RSADecrypt row one for one, so calling one in place of the other compiles without complaint.
QE_API ULONG QeSKF_Ex_RsaPriKeyEncrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                                       ULONG *pulOutLen);

// One-step signing: the two exports choose the code and both reach QeSKF_SignDataEx.
QE_API ULONG QeSKF_SignDataEx(ULONG signAlg, HCONTAINER hContainer, const BYTE *data, ULONG dataLen, BYTE *signature,
                              ULONG *signatureLen);
// The caller names a hash algorithm only; the signAlg that QeSKF_SignDataEx expects depends on
// which of the two exports was called. Mind the order of arguments: the container comes first here
// and the algorithm second, while QeSKF_SignDataEx and the SignData row have them the other way
// round. Data is const here, unlike in the list rows, so a constant buffer can be passed without a
// cast. The signature is a plain byte buffer with its length behind a pointer, as its size depends
// on the RSA key.
QE_API ULONG SKF_RSASignDataEx(HCONTAINER hContainer, ULONG hashAlgId, const BYTE *data, ULONG dataLen,
                               BYTE *signature, ULONG *signatureLen);
// Has no length parameter because the result is a fixed structure, not a buffer whose size varies
// with the key. The shared QeSKF_SignDataEx, by contrast, takes a byte pointer and a length
// pointer, so the two parameter lists can't be forwarded unchanged as the list rows are. The
// caller must supply a whole ECCSIGNATUREBLOB.
QE_API ULONG SKF_ECCSignDataEx(HCONTAINER hContainer, ULONG hashAlgId, const BYTE *data, ULONG dataLen,
                               ECCSIGNATUREBLOB *signature);

// Decryption with a key type instead of a flag: 1 the exchange key, 2 the signature key.
QE_API ULONG SKF_AsyPrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                                  ULONG *pulOutLen);
// The SM2 counterpart of the call above: the input is an ECCCIPHERBLOB, whose own CipherLen tells
// how many bytes follow, so no input length is passed. ulKeySpec stands where the ECCDecrypt row
// has bSignFlag, and the values don't carry over. A TRUE flag is 1, which here means the exchange
// key, and FALSE is 0, which is neither key type. Code moving from one call to the other has to
// translate the flag to 2 or 1. The blob is variable in size: with 16 cipher bytes the caller must
// hold 164 + 16 = 180 readable bytes, as the conversion in skf_convert.cpp counts them.
QE_API ULONG SKF_Ex_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB *pCipherBlob, BYTE *pbOut,
                                  ULONG *pulOutLen);
// Same parameters as SKF_Ex_PrvKeyDecrypt, but the pair is written out by hand instead of coming
// from a list. Nothing keeps the two in step, so a changed parameter must be edited in both
// declarations. Since this name isn't exported, code outside the library has to use the SKF_ one.
QE_API ULONG QeSKF_Ex_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB *pCipherBlob, BYTE *pbOut,
                                    ULONG *pulOutLen);  // not exported

// Hook functions of this build's table (entries 1, 2 and 3, 12).
struct BlkSKeyImportInfoTag;
// The hooks work on plain u32 handles for slot, application and container, in that order, not on
// the HCONTAINER of the public calls. As these are the same integer type as the values after them,
// swapped arguments compile unnoticed. genOption is the only pointer and so the only way, besides
// the return value, for this hook to pass something back. The functions are entries of a table, so
// a parameter list can't change here alone: the table's entry type and its callers must change
// with it.
QE_API u32 PlatformSkfGenKeyPairBefore(u32 slotId, u32 appHandle, u32 cntHandle, u32 keySpec, u32 keyFamily, u32 bits,
                                       u32 *genOption);
// All parameters are passed by value, so the return value is the hook's only direct answer to its
// caller; it can't replace the key or the hash through its arguments. It receives a hash algorithm
// and a hash handle but neither the data to be signed nor a signature buffer. The first four
// parameters match those of PlatformSkfGenKeyPairBefore, while the last two have other meanings
// under the same type, so the two hooks must not be mixed up when the table is filled.
QE_API u32 PlatformSkfSignBefore(u32 slotId, u32 appHandle, u32 cntHandle, u32 keySpec, u32 hashAlg, u32 hashHandle);
// info points to a type that is only forward-declared above, so including this header is enough to
// pass the pointer along, but reading or filling its fields needs the full definition. wrapped and
// info are const and serve as input. out is a pointer to a pointer, so the hook can hand back the
// address of a buffer together with its length in outLen; this differs from the SKF calls, where
// the caller brings the buffer and the length pointer describes it. A caller must therefore pass
// the address of a u8 pointer, not a buffer of its own.
QE_API u32 PlatformSkfWrappedDataToEncSKey(u32 slotId, u32 appHandle, u32 cntHandle, const BlkSKeyImportInfoTag *info,
                                           const u8 *wrapped, u32 wrappedLen, u8 **out, u32 *outLen);
