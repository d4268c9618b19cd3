// The token layer's PIN and initialisation operations.
#include <cstring>

#include "karnelo/Bin/ICUDes.h"
#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraOperation.h"
#include "karnelo/TokraPinCache.h"
#include "karnelo/TokraToken.h"

using namespace Tokra;

namespace {

constexpr u32 kLabelParam = 1;
constexpr u32 kTokenFlagsParam = 7;

// A PIN as the token takes it: the value itself, or its MD5 when the feature word asks for digests.
SecretBytes AsSent(const S_DEV_CONFIG& config, u32 featureBit, const u8* pin, u32 length) {
  // A null pointer with length 0 is accepted as an empty PIN.
  if (pin == nullptr && length > 0) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  // With the feature bit clear, a six-byte PIN goes out as six bytes; with it set, as a 16-byte
  // digest, whatever its length.
  if ((config.U32(devcfg::FEATURES) & featureBit) == 0) return SecretBytes(pin, length);
  std::array<u8, 16> digest = Md5(pin, length);
  SecretBytes value(digest.data(), digest.size());
  // The digest stands in for the PIN, and std::array does not clear itself, so the stack copy is
  // wiped once value holds the bytes.
  WipeBytes(digest.data(), digest.size());
  return value;
}

// After a user-PIN change: the "must change the PIN" flag is cleared on the token.
void ClearMustChange(CTokraSocketIns& socket, S_DEV_CONFIG& config) {
  u32 flags = config.U32(devcfg::TOKEN_FLAGS);
  // Nothing is sent when the flag is already clear.
  if ((flags & TOKEN_FLAG_MUST_CHANGE_PIN) == 0) return;
  // The whole word is written back, so the other flags must be carried over from the
  // configuration.
  flags &= ~TOKEN_FLAG_MUST_CHANGE_PIN;
  u8 word[4];
  // Lowest byte first: 0x00000102 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) word[i] = static_cast<u8>(flags >> (8 * i));
  socket.Tokra_DeviceParam(&config, kTokenFlagsParam, word);
}

// PIN types other than the user's all follow the SO digest feature.
u32 FeatureBit(u32 pinType) { return pinType == PIN_TYPE_USER ? FEATURE_USER_PIN_DIGEST : FEATURE_SO_PIN_DIGEST; }

void WriteLabel(CTokraSocketIns& socket, S_DEV_CONFIG& config, const char* label, u32 length) {
  char padded[devcfg::LABEL_SIZE + 1];
  std::memset(padded, ' ', devcfg::LABEL_SIZE);
  padded[devcfg::LABEL_SIZE] = '\0';
  // The length bounds the copy, so the label needs no terminator. A shorter one keeps the spaces
  // behind it, and a longer one is cut to LABEL_SIZE.
  std::memcpy(padded, label, length < devcfg::LABEL_SIZE ? length : devcfg::LABEL_SIZE);
  socket.Tokra_DeviceParam(&config, kLabelParam, padded);
}

}  // namespace

KRN_API u32 TokraT_InitToken(u32 slot, const S_DEV_INITINFO* init) {
  if (init == nullptr || (init->labelLength > 0 && init->label == nullptr))
    LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) {
    // A returned failure leaves before the PIN flags, the server's cache or the label are touched.
    if (u32 result = socket.Tokra_InitDevice(&config, init); result != 0) return result;
    // After initialisation the PIN state belongs to the token's former setup, so it is reset
    // before the label is written.
    socket.SetPinFlags(PIN_FLAGS_NONE);
    socket.CleanCacheInServer();
    if (init->labelLength != 0) WriteLabel(socket, config, init->label, init->labelLength);
    return 0u;
  });
}

KRN_API u32 TokraT_Login(u32 slot, u32 pinType, const u8* pin, u32 length) {
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) {
    return X_VerifyPin(socket, &config, pinType, pin, length);
  });
}

KRN_API u32 TokraT_Login_HMRV(u32 slot, u32 pinType, const u8* pin, u32 length, const char* label) {
  if (label == nullptr) LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) {
    // The label is written only after the PIN check has returned 0.
    if (u32 result = X_VerifyPin(socket, &config, pinType, pin, length); result != 0) return result;
    return socket.Tokra_DeviceParam(&config, kLabelParam, const_cast<char*>(label));
  });
}

KRN_API u32 TokraT_Logout(u32 slot, u32 /*ignored*/) {
  // The cached PIN goes first, so it is gone even if the connection then fails.
  ClearCachedPin(slot);
  return OnSlot(slot, [&](CTokraSocketIns& socket) { return socket.SetPinFlags(PIN_FLAGS_NONE); });
}

KRN_API u32 TokraT_SetPin(u32 slot, u32 pinType, const u8* pin1, u32 length1, const u8* pin2, u32 length2) {
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) {
    // The same feature bit governs both values, so they are sent in the same form.
    SecretBytes first = AsSent(config, FeatureBit(pinType), pin1, length1);
    SecretBytes second = AsSent(config, FeatureBit(pinType), pin2, length2);
    socket.Tokra_SetPin(&config, pinType, first.data(), static_cast<u32>(first.size()), second.data(),
                        static_cast<u32>(second.size()));
    // An exception from Tokra_SetPin skips this and leaves the flag set.
    if (pinType == PIN_TYPE_USER) ClearMustChange(socket, config);
    return 0u;
  });
}

KRN_API u32 TokraT_ChangePin(u32 slot, u32 pinType, const u8* oldPin, u32 oldLength, const u8* newPin,
                             u32 newLength) {
  if ((oldPin == nullptr && oldLength > 0) || (newPin == nullptr && newLength > 0))
    LGN::ThrowLgnException(TOKRA_ERR_INVALID_PARAM);
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) {
    const u32 status = pinType == PIN_TYPE_USER ? devcfg::STATUS_A : devcfg::STATUS_B;
    // The third byte of the status field is 0 for a blocked PIN; the call then returns without
    // sending either PIN.
    if (config.bytes[status + 2] == 0) return TOKRA_ERR_PIN_BLOCKED;
    // The PINs go in as the caller gave them, along with the configuration, not through AsSent as
    // in TokraT_SetPin.
    socket.Tokra_ChangePin(&config, pinType, oldPin, oldLength, newPin, newLength);
    if (pinType == PIN_TYPE_USER) ClearMustChange(socket, config);
    return 0u;
  });
}

KRN_API u32 TokraT_ReloadPin(u32 slot, const u8* unlockData, u32 unlockLength, const u8* newPin, u32 newLength) {
  return OnSlotWithConfig(slot, [&](CTokraSocketIns& socket, S_DEV_CONFIG& config) {
    SecretBytes unlock;
    // With neither data nor length, unlock stays empty. AsSent would otherwise turn the missing
    // value into the 16-byte digest of an empty input when the feature is on.
    if (unlockData != nullptr || unlockLength != 0)
      unlock = AsSent(config, FEATURE_SO_PIN_DIGEST, unlockData, unlockLength);
    SecretBytes pin = AsSent(config, FEATURE_USER_PIN_DIGEST, newPin, newLength);
    socket.Tokra_ReloadPin(0, unlock.data(), static_cast<u32>(unlock.size()), pin.data(),
                           static_cast<u32>(pin.size()));
    // This operation sets the user PIN, so no type check is needed here.
    ClearMustChange(socket, config);
    return 0u;
  });
}
