// Alternatives for the entries of the Fat hook table that other editions of the token install: each fits
// one entry (its signature is that entry's) and differs from this edition's function in the way its
// comment says. No table of this edition points to them. Secrets other editions build in are settings here,
// empty unless configured: the functions that need them answer 0xE0600003 until they are set.
#pragma once

#include <functional>

#include "common/crypto/qe_asym_key.h"
#include "common/runtime/qe_types.h"
#include "token/fat/fat_hooks.h"

// The initialisation record of the extended initialisation variants: version 0, the two PIN length words
// (both all ones: initialise the second application), then the request of this edition.
struct BlkFatInitRecordExTag {
  u32 version;
  u32 soPinLen;
  u32 userPinLen;
  BlkFatInitRequestTag request;
};
constexpr u32 kFatAllOnes = 0xFFFFFFFFu;

// The record of the remote commands: version 0, the data of the first value, and the challenge of a remote
// unblock.
struct BlkFatRemoteRecordTag {
  u32 version;
  u32 dataLen;
  u8 data[256];
  u32 challengeLen;
  u8 challenge[16];
};

// Settings of the variants' secrets: the two-key 3DES key of the KSPA schemes (32 hex digits), the 4-byte
// word of the type-3 PIN (8 hex digits); for the library-written table header the product text (text, at
// most 16 bytes), the label (text, at most 32 bytes) and bytes 36-55 of the token record (40 hex digits).
constexpr const char *kSettingKspaKey = "fat.kspa_key";
constexpr const char *kSettingKspaWord = "fat.kspa_word";
constexpr const char *kSettingRtzProductText = "fat.rtz_product_text";
constexpr const char *kSettingRtzLabel = "fat.rtz_label";
constexpr const char *kSettingRtzTokenRecord = "fat.rtz_token_record";

// [1]
QE_API u32 PlatformCosSendApduSmRTZ(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen);
QE_API u32 PlatformCosSendApduSmV3V4(u32 slot, const u8 *apdu, u32 len, u8 *answer, u32 *answerLen);
// [2]: the caller's length is honoured (size-query convention).
QE_API u32 PlatformCosGetMediaIdPyke(u32 slot, u8 *out, u32 *len);
// [4]
QE_API u32 PlatformGetTokenCfgMerged(u32 slot, u8 *out, u32 len);
// [5], [6]
QE_API u32 PlatformPinExtConvertMd5(u32 slot, const u8 *pin, u32 pinLen, u8 *out, u32 *outLen);
QE_API u32 PlatformPinExtConvertSHA1(u32 slot, const u8 *pin, u32 pinLen, u8 *out, u32 *outLen);
QE_API u32 PlatformPinExtConvertSM3Sn(u32 slot, const u8 *pin, u32 pinLen, u8 *out, u32 *outLen);
// [8], [9]
QE_API u32 PlatformPinGenVerifyApdu3DesOld(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu, u32 *apduLen);
QE_API u32 PlatformPinGenVerifyApduSm4(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu, u32 *apduLen);
QE_API u32 PlatformPinGenVerifyApduSm4RTZ(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu, u32 *apduLen);
QE_API u32 PlatformPinGenVerifyApdu3DesKSPA(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu,
                                            u32 *apduLen);
QE_API u32 PlatformPinGenVerifyApduTokra(u32 slot, u32 pinRef, const u8 *key, u32 keyLen, u8 *apdu, u32 *apduLen);
// [11] and [20]
QE_API u32 PlatformPinGenChangeApdu3DesCm1(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                           u32 newLen, u8 *apdu, u32 *apduLen);
QE_API u32 PlatformPinGenChangeApduEx3DesCm1(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                             u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                             u32 challengeLen);
QE_API u32 PlatformPinGenChangeApdu3DesVc(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                          u32 newLen, u8 *apdu, u32 *apduLen);
QE_API u32 PlatformPinGenChangeApduEx3DesVc(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                            u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                            u32 challengeLen);
QE_API u32 PlatformPinGenChangeApduSm4Vc(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                         u32 newLen, u8 *apdu, u32 *apduLen);
QE_API u32 PlatformPinGenChangeApduExSm4Vc(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                           u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                           u32 challengeLen);
QE_API u32 PlatformPinGenChangeApduSm4Std(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                          u32 newLen, u8 *apdu, u32 *apduLen);
QE_API u32 PlatformPinGenChangeApduExSm4Std(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                            u32 newLen, u8 *apdu, u32 *apduLen, const u8 *challenge,
                                            u32 challengeLen);
QE_API u32 PlatformPinGenChangeApduTokra(u32 slot, u32 pinRef, const u8 *oldKey, u32 oldLen, const u8 *newKey,
                                         u32 newLen, u8 *apdu, u32 *apduLen);
// [13]: request is a BlkFatInitRecordExTag for the Ex variant.
QE_API u32 PlatformFatTokenInitV1Ex(u32 slot, const BlkFatInitRequestTag *request, u8 *answer, u32 *answerLen);
QE_API u32 PlatformFatTokenInitV1RTZ(u32 slot, const BlkFatInitRequestTag *request, u8 *answer, u32 *answerLen);
QE_API u32 PlatformFatTokenInitV1Tellor(u32 slot, const BlkFatInitRequestTag *request, u8 *answer, u32 *answerLen);
// [21], [22], [23] and the remote command they share.
QE_API u32 PlatformGetUnblockCode(u32 slot, u32 wrapped, u8 *out, u32 *outLen);
QE_API u32 PlatformFatTokenInitRemoteV1(u32 slot, u8 p2, const BlkFatRemoteRecordTag *remote,
                                        const BlkFatInitRecordExTag *init, u8 *answer, u32 *answerLen);
QE_API u32 PlatformPinGenUnblockRemoteApduV1(u32 slot, u32 pinRef, u8 p2, const BlkFatRemoteRecordTag *remote,
                                             const u8 *oldKey, u32 oldLen, const u8 *newKey, u32 newLen, u8 *apdu,
                                             u32 *apduLen);
QE_API u32 PlatformGenRemoteUnblockDevApdu(u8 p2, u8 p1, const u8 *first, u32 firstLen, const u8 *second,
                                           u32 secondLen, u8 *out, u32 *outLen);
// [14]; the two NoTip variants send a request whose key is not SM2 without any tip.
QE_API u32 PlatformSign2GNoTip(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg,
                               const BlkSign2GRequestTag *request, u8 *out, u32 *outLen);
QE_API u32 PlatformSign2GNoTipForKOPR(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg,
                                      const BlkSign2GRequestTag *request, u8 *out, u32 *outLen);
QE_API u32 PlatformSign2GWithTipForPLQ(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg,
                                       const BlkSign2GRequestTag *request, u8 *out, u32 *outLen);
QE_API u32 PlatformSign2GWithTipForHvlm(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg,
                                        const BlkSign2GRequestTag *request, u8 *out, u32 *outLen);
// The cuts of the data at "~|~" separators (searched within the data's own bytes).
QE_API u32 CheckSignDataLenForHvlm(const u8 *data, u32 len, u32 limit, u32 *cut);
QE_API u32 CheckEndSignDataLenForHvlm(const u8 *data, u32 len, u32 limit);
QE_API u32 GetPrepareInfoBySignDataForHvlm(const u8 *data, u32 len, u32 *firstLen);
// [15], [16]
QE_API u32 PlatformVerify2GRsaAny009(u32 slot, const BlkAsymKeyTag *key, const BlkSign2GRequestTag *request,
                                     const u8 *sig, u32 sigLen);
QE_API u32 PlatformVerify2GDLWN(u32 slot, const BlkAsymKeyTag *key, const BlkSign2GRequestTag *request, const u8 *sig,
                                u32 sigLen);
// [17]: the configured pair; kind 1's time-out is the card's 2G signing time-out, where the installed entry
// takes it (no token operation of this library keeps a time-out word in the shared control block).
QE_API u32 PlatformGetConfirmUiParamForKOPR(u32 slot, u32 kind, u32 *timeoutSeconds, u32 *enabled);
// [28]
QE_API u32 PlatformFatSign1GYarekWmtr(u32 slot, u16 keyFid, u32 cardKeyAlg, u32 cardHashAlg, const u8 *hash,
                                      u32 hashLen, u8 *sig, u32 *sigLen);
// Not in the table.
QE_API u32 PlatformUpdateUserPinInfo(u32 slot);
QE_API u32 PlatformSelectFile(u32 slot, u32 fileId);
QE_API u32 VerifycKspaPin(u32 slot);
// The customer code of the token from its product id, and the customer code and feature flags from its
// media id's prefix. Other customers' code tables are not part of this system: both ask the card and answer
// code 0 (no customer, no features); a card failure is returned.
QE_API u32 GetBankId(u32 slot, u32 *bankId);
QE_API u32 GetKspaPrePlantFeatures(u32 slot, u32 *features);

namespace qe::fat {
// Second-generation signing in the given parts (count 1: one command), lead bytes before the first
// command's values.
u32 Sign2GSendParts(u32 slot, u16 keyFid, u8 p2, const BlkSign2GRequestTag *request, const u8 *lead, u32 leadLen,
                    const u32 *parts, u32 count, u8 *out, u32 *outLen);
// The digest of a signing request (continuing its intermediate value, or with the SM2 Za first).
u32 RequestDigest(const BlkAsymKeyTag *key, const BlkSign2GRequestTag *r, u8 digest[64], u32 *len);
// The DER DigestInfo of the request's digest (at most 128 bytes).
u32 RequestDigestInfo(const BlkAsymKeyTag *key, const BlkSign2GRequestTag *request, u8 out[128], u32 *len);
// The confirmation of entry [14] around send: the tip and the button wait when the card asks for it.
u32 Sign2GWithTip(u32 slot, const BlkSign2GRequestTag *request, u8 *out, u32 *outLen,
                  const std::function<u32(u8 *, u32 *)> &send);
// The confirmation with send on a thread of its own, the tip shown first. sendOnly false: the thread also
// waits for the button and ends the view, and its answer counts; true (KOPR): the thread only sends, the
// caller's thread polls the KOPR key-press status, and the view's answer counts.
u32 Sign2GOnThread(u32 slot, const BlkSign2GRequestTag *request, u8 *out, u32 *outLen,
                   const std::function<u32(u8 *, u32 *)> &send, bool sendOnly);
}  // namespace qe::fat
