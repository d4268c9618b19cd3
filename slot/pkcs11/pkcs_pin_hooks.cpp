// PIN verification, token initialisation parameters, the PIN policy before private-key use and signing:
// the entries 2 to 5, 7, 20 and 22 of the back end's hook table.
#include <openssl/crypto.h>

#include <cstring>

#include "common/crypto/wipe.h"
#include "slot/lib/slot_hooks.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pkcs_platform_hooks.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"
#include "token/funclist/container_info.h"

using namespace qe::pkcs11;

namespace {

// Bits of the token information's flags word, at the positions PKCS #11 gives to "user PIN to be
// changed" and "protected authentication path".
constexpr u32 kFlagPinToChange = 0x00080000, kFlagProtectedPath = 0x00000100;
constexpr u32 kVerifiesFingerprints = 5;
constexpr u32 kSlotPinUser = 1, kSlotPinAdmin = 2, kSlotPinFingerprint = 6;
constexpr u32 kUiPinEntry = 0, kUiSpecialPin = 2;
constexpr u32 kPinRoom = 64, kLabelField = 32;
constexpr u32 kHashDataRecognised = 1;

// The token's verification method (5: it reads fingerprints).
u32 VerificationMethod(const BlkTokenInfoTag &info) { return info.confirmKind; }
// Stops the build if a change to the structure moves the field away from byte 572.
static_assert(offsetof(BlkTokenInfoTag, confirmKind) == 572);

// A null pointer and a zero length both count as no PIN, which leads a user verification to the
// PIN entry and not to XSlotVerifyPin.
bool PinGiven(const u8 *pin, u32 len) { return pin != nullptr && len != 0; }

// A user verification without a PIN: a GM token without a protected PIN path cannot ask for it itself.
u32 VerifyUserWithoutPin(const BlkTokenInfoTag &info, u32 app) {
  if (info.tokenType == kTokenTypeGm && (info.flags & kFlagProtectedPath) == 0) return kRvPinInvalid;
  return XSlotUiVerifyPinDefaultMode(app, kSlotPinUser, kUiPinEntry);
}

u32 KeyUseCheck(u32 slot, u32 app, u32 operation) { return AssureUserPinModifyAndVerifyNoUi(slot, app, operation); }

}  // namespace

QE_API bool IsSpecialPinForPromptUi(const u8 *pin, u32 len) {
  if (pin == nullptr || len > kPinRoom) return false;
  const BlkPlatParamTag *record = nullptr;
  if (GetPlatformRecord(&record) != 0) return false;
  // The lengths must agree before the bytes are compared. Length 0 is refused on its own, since a
  // record with magicPinLen 0 would otherwise match an empty PIN.
  if (record->magicPinLen != len || len == 0) return false;
  return CRYPTO_memcmp(record->magicPin, pin, len) == 0;
}

QE_API u32 PlatformPkcsVerifyPinStd(u32 slot, u32 app, u32 pinType, const u8 *pin, u32 len) {
  // The administrator's PIN goes straight to the token: it is not compared with the sentinel, and
  // an empty one does not open the PIN entry.
  if (pinType == kCkuSo) return XSlotVerifyPin(app, kSlotPinAdmin, pin, len);
  if (PinGiven(pin, len)) {
    if (IsSpecialPinForPromptUi(pin, len)) return XSlotUiVerifyPinDefaultMode(app, kSlotPinUser, kUiSpecialPin);
    return XSlotVerifyPin(app, kSlotPinUser, pin, len);
  }
  // The token information is needed only to decide what a missing PIN means, so a verification
  // with a PIN does not depend on reading it.
  BlkTokenInfoTag info;
  if (u32 rc = ReadTokenInfo(slot, &info); rc != 0) return rc;
  return VerifyUserWithoutPin(info, app);
}

QE_API u32 PlatformPkcsVerifyPinStdWithFp(u32 slot, u32 app, u32 pinType, const u8 *pin, u32 len) {
  BlkTokenInfoTag info;
  // Read first here, as the verification method decides the way for every PIN type; a failure ends
  // even an administrator's verification.
  if (u32 rc = ReadTokenInfo(slot, &info); rc != 0) return rc;
  if (VerificationMethod(info) != kVerifiesFingerprints) return PlatformPkcsVerifyPinStd(slot, app, pinType, pin, len);
  if (pinType == kCkuSo) return XSlotVerifyPin(app, kSlotPinAdmin, pin, len);
  if (PinGiven(pin, len)) {
    // The difference from PlatformPkcsVerifyPinStd: on a token that reads fingerprints, the
    // sentinel opens the entry for PIN type 6 and not for type 1. An ordinary PIN is still
    // verified as type 1.
    if (IsSpecialPinForPromptUi(pin, len))
      return XSlotUiVerifyPinDefaultMode(app, kSlotPinFingerprint, kUiSpecialPin);
    return XSlotVerifyPin(app, kSlotPinUser, pin, len);
  }
  return VerifyUserWithoutPin(info, app);
}

QE_API u32 AssureUserPinModifyAndVerifyNoUi(u32 slot, u32 app, u32 operation) {
  auto policy = qe::slot::SlotHooks().PinPermission;
  // Without a policy the key use is refused, because the before-hooks hand this answer on as their
  // own.
  if (policy == nullptr) return kRvNoHook;
  u32 requirement = 2, checkFlag = 1;
  if (u32 rc = policy(slot, operation, &requirement, &checkFlag, nullptr); rc != 0) return rc;
  u32 secondRequirement = 2;
  checkFlag = 1;
  if (u32 rc = policy(slot, operation, &secondRequirement, &checkFlag, nullptr); rc != 0) return rc;
  if (checkFlag == 1) {
    BlkTokenInfoTag info;
    if (u32 rc = ReadTokenInfo(slot, &info); rc != 0) return rc;
    // Where the pending PIN change is read depends on the token: a FAT token shows it as a bit in
    // the flags already read, the others as PIN state 1 in a separate query.
    if (info.tokenType == kTokenTypeFat) {
      if ((info.flags & kFlagPinToChange) != 0) return kRvPinMustChange;
    } else {
      u32 maxRetries = 0, retriesLeft = 0, pinState = 0;
      if (u32 rc = XSlotGetPinInfo(app, kSlotPinUser, &maxRetries, &retriesLeft, &pinState); rc != 0) return rc;
      if (pinState == 1) return kRvPinMustChange;
    }
  }
  // A cached PIN is brought to the working application now; the token itself enforces the PIN for the
  // operation that follows, so a failure here is not the operation's answer.
  if (requirement == 1) XSlotCachePinVerifyEx(app, 1);
  return 0;
}

QE_API u32 PlatformPkcsDecBefore(u32 slot, u32 app, u32, u32) { return KeyUseCheck(slot, app, 2); }

QE_API u32 PlatformPkcsImportKeyBefore(u32 slot, u32 app, u32, u32) { return KeyUseCheck(slot, app, 8); }

QE_API u32 PlatformPkcsSignBefore(u32 slot, u32 app, u32, u32, u32, u32 hash) {
  u32 dataType = 0;
  if (u32 rc = XSlotHashGetDataType(hash, &dataType); rc != 0) return rc;
  // The kind of data in the hash object picks the operation, so the policy can treat the two
  // differently: data type 1 asks as operation 3, every other type as operation 4.
  return KeyUseCheck(slot, app, dataType == kHashDataRecognised ? 3 : 4);
}

QE_API u32 PlatformPkcsGenKeyPairBefore(u32 slot, u32 app, u32 cnt, u32, u32 alg, u32, u32 *genOption) {
  if (genOption == nullptr) return kRvArgumentsBad;
  if (u32 rc = KeyUseCheck(slot, app, 1); rc != 0) return rc;
  u32 option = alg == 1 ? 7 : 6;
  u8 extended[512] = {};
  u32 length = sizeof extended;
  // A token that does not give this parameter is no error: the buffer is cleared of partial data,
  // the marker reads 0 and the option chosen from alg stands.
  if (XSlotGetParamEx(slot, 0, extended, &length, 0) != 0) std::memset(extended, 0, sizeof extended);
  u32 marker;
  // The marker starts at the odd offset 5, so it is copied out and not read through a u32 pointer.
  std::memcpy(&marker, extended + 5, sizeof marker);
  if (marker == 1) {
    BlkCntInfoTag info{};
    if (u32 rc = XSlotCntGetInfo(cnt, &info); rc != 0) return rc;
    // The container's name overrides the option: "@1" gives 5, "@2" gives 5 + 1 = 6 and "@3" gives
    // 7. Only the first two characters count, and other names keep the option from alg.
    if (info.name[0] == '@' && info.name[1] >= '1' && info.name[1] <= '3') option = 5 + (info.name[1] - '1');
  }
  *genOption = option;
  return 0;
}

QE_API u32 PlatformPkcsCntSignStd(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 hashAlg, u32 hash, u8 *sig,
                                  u32 *sigLen) {
  if (sigLen == nullptr) return kRvArgumentsBad;
  // The policy hook runs only when there is a buffer for a signature; a call with a null sig goes
  // on to XSlotCntSignHash without it.
  if (sig != nullptr) {
    if (auto before = PkcsHooks().SignBefore; before != nullptr) {
      if (u32 rc = before(slot, app, cnt, keySpec, hashAlg, hash); rc != 0) return rc;
    }
  }
  // Works on a copy, so the caller's *sigLen changes only on success.
  u32 length = *sigLen;
  if (u32 rc = XSlotCntSignHash(cnt, keySpec, hash, sig, &length); rc != 0) return rc;
  *sigLen = length;
  return 0;
}

QE_API u32 PlatformPkcsInitTokenBeforeV1(u32 slot, const void *params, BlkTokenInitTag *init) {
  if (params == nullptr || init == nullptr) return kRvArgumentsBad;
  const auto *p = static_cast<const BlkPkcsInitTokenParamTag *>(params);
  // The new PIN must fit the block's PIN field.
  if (p->pinLen > kPinRoom || (p->pinLen != 0 && p->pin == nullptr)) return kRvPinLenRange;
  char label[kLabelField + 1] = {};
  // The field has no terminator when all 32 bytes are used; the extra zero byte in label lets
  // strlen stop. Blanks are then cut from the end only: "MY KEY" with 26 blanks becomes 6 bytes,
  // and an all-blank label becomes empty.
  std::memcpy(label, p->label, kLabelField);
  for (int i = kLabelField - 1; i >= 0 && label[i] == ' '; --i) label[i] = '\0';
  BlkTokenInfoTag info;
  // The last step that can fail, placed before *init is reset, so an error leaves the caller's
  // block as it was.
  if (u32 rc = ReadTokenInfo(slot, &info); rc != 0) return rc;
  *init = BlkTokenInitTag{};
  init->type = 0;
  std::memcpy(init->label, label, std::strlen(label));
  init->labelLen = static_cast<u32>(std::strlen(label));
  if (p->pinLen != 0) std::memcpy(init->userPin, p->pin, p->pinLen);
  init->userPinLen = p->pinLen;
  // The new PIN starts with the token's full number of tries, not with what the old PIN had left.
  const u32 tries = info.userPinMaximum != 0 ? info.userPinMaximum : info.userPinRemaining;
  // The remaining count serves only when the token reports no maximum: maximum 10 with 3 left
  // gives 10, maximum 0 with 3 left gives 3. The cap is needed because the cast alone would turn
  // 256 into 0.
  init->userPinRetries = static_cast<u8>(tries > 0xFF ? 0xFF : tries);
  return 0;
}
