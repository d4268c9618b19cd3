// The Fat family's customer hook table: the steps in which customers' editions differ, called through
// exported function pointers. This edition installs the entries below; empty entries answer 0xE0600003 at
// their callers.
#pragma once

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"
#include "token/common/token_records.h"

// Initialisation request handed to entry [13]: the slot layer's initialisation block as it came; the family
// reads the user's chosen PIN (length 0 or all ones = none).
using BlkFatInitRequestTag = BlkTokenInitTag;

// The signing request of second-generation signing, built by the slot layer.
struct BlkSign2GRequestTag {
  u32 keyAlg;        // 1 RSA, 2 SM2
  u32 hashAlg;       // EnHashAlgId
  u32 unused;
  u32 zaFlag;        // 1: hash the SM2 Za of the key and user id first
  u8 userId[64];
  u32 userIdLen;
  u8 midValue[512];  // intermediate hash value
  u16 midLen;
  u32 count;         // bytes already hashed into midValue; 0xFFFFFFFF = no intermediate value
  const u8 *data;    // still to be hashed
  u32 dataLen;
  u32 tail;          // low byte sent after the count
  char text[2048];   // shown on the confirmation tip; empty = none
};

typedef u32 (*PFN_FatSendApdu)(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen);
typedef u32 (*PFN_FatGetMediaId)(u32 slot, u8 *out, u32 *len);
typedef u32 (*PFN_FatGetRand)(u32 slot, u32 wrapped, u8 *out, u32 len);
typedef u32 (*PFN_FatGetTokenCfg)(u32 slot, u8 *out, u32 len);
typedef u32 (*PFN_FatPinConvert)(u32 slot, const u8 *pin, u32 pinLen, u8 *out, u32 *outLen);
typedef u32 (*PFN_FatGenVerifyApdu)(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu, u32 *apduLen);
typedef u32 (*PFN_FatGenChangeApdu)(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                    u32 newLen, u8 *apdu, u32 *apduLen);
typedef u32 (*PFN_FatTokenInit)(u32 slot, const BlkFatInitRequestTag *request, u8 *answer, u32 *answerLen);
typedef u32 (*PFN_FatConfirmUiParam)(u32 slot, u32 kind, u32 *timeoutSeconds, u32 *enabled);
typedef u32 (*PFN_FatGenChangeApduEx)(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                      u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge, u32 challengeLen);
typedef u32 (*PFN_FatAdjustKeySpec)(u32 slot, u32 a, u32 b, u32 c, u32 d, u32 *keySpec);
typedef u32 (*PFN_FatSign2GWithTip)(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg,
                                    const BlkSign2GRequestTag *request, u8 *out, u32 *outLen);
typedef u32 (*PFN_FatVerify2G)(u32 slot, const BlkAsymKeyTag *key, const BlkSign2GRequestTag *request, const u8 *sig,
                               u32 sigLen);
typedef u32 (*PFN_FatUiResetTimeout)(u32 slot, void *request);
typedef u32 (*PFN_FatSetUiDevInfo)(u32 slot, u32 app, u32 operation, u8 *text, u16 *textLen);
typedef u32 (*PFN_FatRemoteAuthParam)(u32 slot, u32 kind, u8 *data, u32 *outLen);
typedef u32 (*PFN_FatGeneric)();
struct BlkRemoteAuthParamTag;
// [22]: the remote initialisation command, sent by the hook; [23]: builds the remote unblock command.
typedef u32 (*PFN_FatInitRemote)(u32 slot, u32 hashCode, const BlkRemoteAuthParamTag *auth, const void *params,
                                 u8 *answer, u32 *answerLen);
typedef u32 (*PFN_FatUnblockRemoteApdu)(u32 slot, u32 pinRef, u32 hashCode, const BlkRemoteAuthParamTag *auth,
                                        void *arg1, void *arg2, const u8 *arg3, u32 arg4, u8 *apdu, u32 *apduLen);
// [28]: the whole first-generation signature with the key file, the card algorithm byte and hash code.
typedef u32 (*PFN_FatSign1G)(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg, const u8 *hash, u32 hashLen,
                             u8 *sig, u32 *sigLen);

struct BlkCustFunFatTag {
  u64 size;                                 // 0xE8
  PFN_FatSendApdu SendApdu;                 // [1]
  PFN_FatGetMediaId GetMediaId;             // [2]
  PFN_FatGetRand GetRand;                   // [3]
  PFN_FatGetTokenCfg GetTokenCfg;           // [4]
  PFN_FatPinConvert PinConvertUser;         // [5] PIN types 1 and 2
  PFN_FatPinConvert PinConvertType3;        // [6]
  PFN_FatPinConvert PinConvertUnused;       // [7]
  PFN_FatGenVerifyApdu GenVerifyApdu;       // [8] references other than 2 and 4
  PFN_FatGenVerifyApdu GenVerifyApduRef2;   // [9]
  PFN_FatGenVerifyApdu GenVerifyApduDev;    // [10]
  PFN_FatGenChangeApdu GenChangeApdu;       // [11] references other than 4
  PFN_FatGenChangeApdu GenChangeApduDev;    // [12]
  PFN_FatTokenInit TokenInit;               // [13]
  PFN_FatSign2GWithTip Sign2GWithTip;       // [14]
  PFN_FatVerify2G Verify2GRsa;              // [15]
  PFN_FatVerify2G Verify2GSm2;              // [16]
  PFN_FatConfirmUiParam ConfirmUiParam;     // [17]
  PFN_FatGeneric reserved18;                // [18]
  PFN_FatSetUiDevInfo SetUiDevInfo;         // [19] installed by the slot layer
  PFN_FatGenChangeApduEx GenChangeApduEx;   // [20]
  PFN_FatRemoteAuthParam RemoteAuthParam;   // [21]
  PFN_FatInitRemote InitRemote;             // [22]
  PFN_FatUnblockRemoteApdu UnblockRemote;   // [23]
  PFN_FatAdjustKeySpec AdjustKeySpec;       // [24]
  PFN_FatUiResetTimeout UiResetTimeout;     // [25]
  PFN_FatGeneric SessionKeyImport3;         // [26]
  PFN_FatGeneric SessionKeyFind;            // [27]
  PFN_FatSign1G Sign1G;                     // [28]
};
static_assert(sizeof(void *) != 8 || sizeof(BlkCustFunFatTag) == 0xE8);

QE_API const BlkCustFunFatTag gc_blkCustFunFat;  // a declaration: extern "C" without braces

QE_API u32 PlatformCosSendApduSmV3Sm2(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen);
QE_API u32 PlatformCosGetMediaId(u32 slot, u8 *out, u32 *len);
QE_API u32 CosGetMediaIdWithLen(u32 slot, u32 n, u8 *out, u32 *len);
QE_API u32 PlatformCosGetRand(u32 slot, u32 wrapped, u8 *out, u32 len);
QE_API u32 PlatformGetTokenCfgFromCos(u32 slot, u8 *out, u32 len);
QE_API u32 PlatformPinExtConvertSM3Sm4(u32 slot, const u8 *pin, u32 pinLen, u8 *out, u32 *outLen);
QE_API u32 PlatformPinExtConvertNone(u32 slot, const u8 *pin, u32 pinLen, u8 *out, u32 *outLen);
QE_API u32 PlatformPinGenVerifyApdu3DesStd(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu,
                                           u32 *apduLen);
QE_API u32 PlatformPinGenVerifyApduSm4KSPA(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu,
                                           u32 *apduLen);
QE_API u32 PlatformPinGenVerifyApduDev(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu, u32 *apduLen);
QE_API u32 PlatformPinGenChangeApdu3DesCm2(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                           u32 newLen, u8 *apdu, u32 *apduLen);
QE_API u32 PlatformPinGenChangeApduEx3DesCm2(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen,
                                             const u8 *newKey, u32 newLen, u8 *apdu, u32 *apduLen,
                                             const u8 *challenge, u32 challengeLen);
QE_API u32 PlatformPinGenChangeApduDev(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                       u32 newLen, u8 *apdu, u32 *apduLen);
QE_API u32 PlatformFatTokenInitV1(u32 slot, const BlkFatInitRequestTag *request, u8 *answer, u32 *answerLen);
QE_API u32 PlatformGetConfirmUiParamCfg(u32 kind, u32 *timeoutSeconds, u32 *enabled);
QE_API u32 PlatformGetConfirmUiParamToken(u32 slot, u32 kind, u32 *timeoutSeconds, u32 *enabled);
QE_API u32 PlatformAdjustKeySpecBeforeGenKey(u32 slot, u32 a, u32 b, u32 c, u32 d, u32 *keySpec);
QE_API u32 PlatformCosGetVersion(u32 slot, u16 *version);

struct BlkTokenFeatureTag {
  u16 vid;
  u16 pid;
  u16 version;     // card OS, asked with 0x0201
  u8 mediaId[32];
  u32 mediaIdLen;
  u32 featureWord; // of the merged token configuration
};
static_assert(sizeof(BlkTokenFeatureTag) == 48);
QE_API u32 PlatformGetTokenFeature(u32 slot, BlkTokenFeatureTag *out);
QE_API u32 Sign2GSendApdu(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg, const BlkSign2GRequestTag *request,
                          u8 *out, u32 *outLen);
QE_API u32 PlatformSign2GWithTip(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg,
                                 const BlkSign2GRequestTag *request, u8 *out, u32 *outLen);
// request is the tip's UI request (BlkUiRequestTag); the view is updated from a copy with the renewed deadline.
QE_API u32 PlatformUiResetTimeout2GSign(u32 slot, void *request);
// One poll of a signature waiting for the button: *again = 1 while it waits.
QE_API u32 FatUiGetTokenKeyPressStatus(u32 slot, void *request, u8 *out, u32 *outLen, u32 *again);
QE_API u32 FatUiTokenKeyCancelPress(u32 slot);
// The KOPR edition's poll: 80 38 02 P2 00 with P2 = the parameter's low byte; the signature then comes with
// 80 38 03 00 00.
QE_API u32 FatUiGetTokenKeyPressStatusForKOPR(u32 slot, u32 parameter, u8 *out, u32 *outLen, u32 *pending);
// A signature length other than the key's answers 0xE0600006.
QE_API u32 PlatformVerify2GRsaPkcs1_5(u32 slot, const BlkAsymKeyTag *key, const BlkSign2GRequestTag *request,
                                      const u8 *sig, u32 sigLen);
QE_API u32 PlatformVerify2GSm2(u32 slot, const BlkAsymKeyTag *key, const BlkSign2GRequestTag *request, const u8 *sig,
                               u32 sigLen);

namespace qe::fat {

// The table the remote operations call: gc_blkCustFunFat, or one a test installed (nullptr puts it back).
const BlkCustFunFatTag &FatHooks();
void SetFatHooksForTesting(const BlkCustFunFatTag *table);

// The card hash code of a remote authorisation (`_HashAlg2CosRemote`): the product's remote-authorisation
// key algorithm (1 RSA, 2 SM2) and the hash id of auth, whose mode must be 0.
u32 HashAlg2CosRemote(const BlkRemoteAuthParamTag *auth, u8 *code);

}  // namespace qe::fat
