// PIN operations of the token function list: which hook serves which PIN, the confirmation on the token
// around verify, change and unblock, and the user PIN's information kept in the shared block. A wrong or
// blocked user PIN clears every cached copy of it at once: retrying a stale cached PIN would burn the
// customer's remaining tries.
#include <cstring>

#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_confirm.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_token.h"
#include "token/fat/fat_token_cfg.h"

using namespace qe::fat;

namespace {

constexpr u32 kUserRef = 1, kThirdRef = 2, kAdminRef = 3, kDeviceRef = 4;
constexpr u32 kInfoFlags = 44, kFlagPinToChange = 0x80000;
constexpr u32 kApduRoom = 256, kRemoteApduRoom = 1152;

u32 Le32(const u8 *p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(u8 *p, u32 v) { std::memcpy(p, &v, 4); }

u32 RefOf(u32 type) {
  switch (type) {
    case 2: return kAdminRef;
    case 3: return kThirdRef;
    case 4: return kDeviceRef;
    default: return kUserRef;
  }
}

// 63Cx: x tries left; 6983: blocked.
bool WrongPin(u32 rc, u32 *left) {
  if ((rc & 0xFFFFFFF0u) == 0xE06163C0u) return *left = rc & 0x0F, true;
  if (IsCardStatus(rc, 0x6983)) return *left = 0, true;
  return false;
}

// Sends a command built by a PIN hook through hook [1]; the built command (it carries PIN-derived values) is
// wiped afterwards.
template <u32 Room = kApduRoom, typename Build>
u32 SendBuilt(u32 slot, Build build) {
  u8 apdu[Room];
  u32 apduLen = sizeof apdu;
  u32 rc = build(apdu, &apduLen);
  if (rc == 0) {
    u8 answer[16];
    u32 got = 0;
    rc = SendWrapped(slot, apdu, apduLen, answer, sizeof answer, &got);
  }
  QeMemSafeClear(apdu, sizeof apdu);
  return rc;
}

u32 SendVerify(u32 slot, u32 ref, const u8 *pin, u32 len) {
  PFN_FatGenVerifyApdu hook = ref == kDeviceRef ? gc_blkCustFunFat.GenVerifyApduDev
                              : ref == kThirdRef ? gc_blkCustFunFat.GenVerifyApduRef2
                                                 : gc_blkCustFunFat.GenVerifyApdu;
  if (hook == nullptr) return QE_ERR_INVALID_DATA;
  return SendBuilt(slot, [&](u8 *apdu, u32 *apduLen) { return hook(slot, ref, pin, len, apdu, apduLen); });
}

u32 SendChange(u32 slot, u32 ref, const u8 *oldPin, u32 oldLen, const u8 *newPin, u32 newLen) {
  PFN_FatGenChangeApdu hook = ref == kDeviceRef ? gc_blkCustFunFat.GenChangeApduDev : gc_blkCustFunFat.GenChangeApdu;
  if (hook == nullptr) return QE_ERR_INVALID_DATA;
  return SendBuilt(slot, [&](u8 *apdu, u32 *apduLen) {
    return hook(slot, ref, oldPin, oldLen, newPin, newLen, apdu, apduLen);
  });
}

// 80 2C 83 81 14, the new PIN block enciphered under the unblock key (two-key triple DES, ECB) and the retail
// MAC over it under the same key with the card's challenge as initial value.
u32 SendUnblock(u32 slot, const u8 *unblockKey, const u8 *newPinBlock) {
  if (gc_blkCustFunFat.GetRand == nullptr || gc_blkCustFunFat.SendApdu == nullptr) return QE_ERR_INVALID_DATA;
  return SendBuilt(slot, [&](u8 *apdu, u32 *apduLen) -> u32 {
    u8 challenge[16];
    if (u32 rc = gc_blkCustFunFat.GetRand(slot, 1, challenge, sizeof challenge); rc != 0) return rc;
    const u8 head[] = {0x80, 0x2C, 0x83, 0x81, 0x14};
    std::memcpy(apdu, head, sizeof head);
    u32 n = 16;
    if (u32 rc = QeSymmEncEcb(SYMM_ALG_3DES_2KEY, unblockKey, newPinBlock, 16, apdu + 5, &n); rc != 0) return rc;
    u32 macLen = 4;
    if (u32 rc = QeSymmMac(SYMM_ALG_3DES_2KEY, unblockKey, challenge, apdu + 5, 16, apdu + 21, &macLen); rc != 0)
      return rc;
    *apduLen = 25;
    return 0;
  });
}

// After the user PIN changed: the token no longer asks for a PIN change, other processes learn of it, and
// every cached copy of the old PIN goes. A failed write of the flag is not reported (the PIN did change),
// but the caches are dropped all the same so no process keeps showing a stale state.
void PinChangeBookkeeping(BlkFatInfoTag *ctx) {
  WipePinCaches(ctx);
  u8 file[shm::kInfoFileCacheSize];
  u32 rc = ReadInfoFile(ctx, file);
  if (rc == 0) {
    u8 flags[4];
    Put32(flags, Le32(file + kInfoFlags) & ~kFlagPinToChange);
    rc = WriteInfoFile(ctx, kInfoFlags, flags, sizeof flags);
  }
  u32 cacheFlags = Le32(ctx->block + shm::kCacheFlags) & ~(shm::kCacheInfoFile | shm::kCachePinInfo);
  Put32(ctx->block + shm::kCacheFlags, cacheFlags);
  if (rc != 0) return;
  fatSetEvent(ctx, kEventContent);
  u8 *pinCounter = ctx->block + shm::kEvents + 8;
  Put32(pinCounter, Le32(pinCounter) + 1);
}

// The result of a user PIN check, kept in the shared information.
void NoteUserPinResult(BlkFatInfoTag *ctx, u32 rc, u32 maximum) {
  u32 left = 0;
  if (WrongPin(rc, &left)) {
    StoreUserPinRemaining(ctx, left);
    WipePinCaches(ctx);
    RevokeUserRights(ctx);
  } else if (rc == 0) {
    StoreUserPinRemaining(ctx, maximum);
  }
}

u32 Verify(u32 slot, u32 app, u32 type, const u8 *pin, u32 len) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  if (type == 4 || type == 5) return FAT_ERR_PARAM;
  const u32 ref = RefOf(type);
  TokenConfirmation tip(slot, app, 3);
  if (u32 rc = tip.AskHook(3); rc != 0) return rc;
  if (u32 rc = tip.LoadConfiguration(); rc != 0) return rc;
  u32 maximum = 0, remaining = 0, state = 0;
  if (u32 rc = ReadPinInfo(ctx, ref, &maximum, &remaining, &state); rc != 0) return rc;
  tip.SetRetries(remaining);
  if (remaining <= 2)
    if (u32 rc = tip.Prepare(); rc != 0) return rc;
  u32 rc = SendVerify(slot, ref, pin, len);
  tip.StartDeadline();
  if (IsCardStatus(rc, 0x90B1) || (rc & 0xFFFFFFF0u) == 0xE0619090u) {
    if ((rc & 0xFFFFFFF0u) == 0xE0619090u) tip.SetRetries(rc & 0x0F);
    rc = tip.Wait();
  }
  tip.End();
  if (ref == kUserRef) {
    NoteUserPinResult(ctx, rc, maximum);
    // Any answer but success leaves the user without rights: the card forgets a verification it refuses.
    if (rc == 0)
      GrantUserRights(ctx);
    else
      RevokeUserRights(ctx);
  }
  return rc;
}

bool WaitsForButton(u32 rc, u16 first) {
  return IsCardStatus(rc, first) || IsCardStatus(rc, 0x90B2) || (rc & 0xFFFFFFF0u) == 0xE06190A0u ||
         (rc & 0xFFFFFFF0u) == 0xE0619090u;
}

// The wait, and once more with a fresh tip when the token asks for a second confirmation.
u32 WaitWithSecondConfirmation(TokenConfirmation &tip, u16 again, u32 kind, u32 retries) {
  u32 rc = tip.Wait();
  if (!IsCardStatus(rc, again)) return rc;
  tip.End();
  tip.SetKind(kind);
  tip.SetRetries(retries);
  if (u32 r = tip.Prepare(); r != 0) return r;
  tip.StartDeadline();
  return tip.Wait();
}

u32 Change(u32 slot, u32 app, u32 type, const u8 *oldPin, u32 oldLen, const u8 *newPin, u32 newLen) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  if (type == 4 || type == 5) return FAT_ERR_PARAM;
  const u32 ref = RefOf(type);
  u32 maximum = 0, remaining = 0, state = 0;
  if (u32 rc = ReadPinInfo(ctx, ref, &maximum, &remaining, &state); rc != 0) return rc;
  BlkTokenCfgTag *cfg = nullptr;
  if (u32 rc = GetMergedTokenCfg(slot, &cfg); rc != 0) return rc;
  TokenConfirmation tip(slot, app, 4);
  if (u32 rc = tip.AskHook(4); rc != 0) return rc;
  tip.SetRetries(remaining);
  if (u32 rc = tip.Prepare(); rc != 0) return rc;
  u32 rc = SendChange(slot, ref, oldPin, oldLen, newPin, newLen);
  tip.StartDeadline();
  if (WaitsForButton(rc, 0x9082)) {
    const bool retriesShown = (rc & 0xFFFFFFF0u) == 0xE06190A0u || (rc & 0xFFFFFFF0u) == 0xE0619090u;
    tip.SetKind(IsCardStatus(rc, 0x90B2) ? 10 : retriesShown && cfg->capability1 == 1 ? 8 : 4);
    rc = WaitWithSecondConfirmation(tip, 0x9082, 4, remaining);
  }
  tip.End();
  if (ref != kUserRef || type != 1) return rc;
  NoteUserPinResult(ctx, rc, maximum);
  if (rc == 0) PinChangeBookkeeping(ctx);
  return rc;
}

u32 Unblock(u32 slot, u32 app, const u8 *unblockKey, const u8 *newPinBlock) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  if (unblockKey == nullptr || newPinBlock == nullptr) return FAT_ERR_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  u32 remaining = 0;
  if (u32 rc = CosGetPinInfo(slot, kAdminRef, &remaining, nullptr, nullptr); rc != 0) return rc;
  TokenConfirmation tip(slot, app, 11);
  if (u32 rc = tip.AskHook(11); rc != 0) return rc;
  tip.SetRetries(remaining);
  if (u32 rc = tip.Prepare(); rc != 0) return rc;
  u32 rc = SendUnblock(slot, unblockKey, newPinBlock);
  tip.StartDeadline();
  if (WaitsForButton(rc, 0x908D)) rc = WaitWithSecondConfirmation(tip, 0x908D, 11, remaining);
  tip.End();
  if (rc != 0) return rc;
  PinChangeBookkeeping(ctx);
  return CosGetPinInfo(slot, kAdminRef, nullptr, nullptr, nullptr);
}

// Hook [23] builds the command from the server's authorisation; this edition's table leaves it empty
// (0xE0600003 once the tip was prepared). The rest is the local unblock's.
u32 UnblockRemote(u32 slot, u32 app, const BlkRemoteAuthParamTag *auth, void *arg1, void *arg2, const u8 *arg3,
                  u32 arg4) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  u8 code = 0;
  if (u32 rc = HashAlg2CosRemote(auth, &code); rc != 0) return rc;
  u32 maximum = 0, remaining = 0, state = 0;
  if (u32 rc = ReadPinInfo(ctx, kUserRef, &maximum, &remaining, &state); rc != 0) return rc;
  TokenConfirmation tip(slot, 0, 11);
  if (u32 rc = tip.AskHook(11); rc != 0) return rc;
  tip.SetRetries(remaining);
  if (u32 rc = tip.Prepare(); rc != 0) return rc;
  const PFN_FatUnblockRemoteApdu hook = FatHooks().UnblockRemote;
  if (hook == nullptr) return QE_ERR_INVALID_DATA;
  u32 rc = SendBuilt<kRemoteApduRoom>(slot, [&](u8 *apdu, u32 *apduLen) {
    return hook(slot, kUserRef, code, auth, arg1, arg2, arg3, arg4, apdu, apduLen);
  });
  tip.StartDeadline();
  if (WaitsForButton(rc, 0x908D)) rc = WaitWithSecondConfirmation(tip, 0x908D, 11, remaining);
  tip.End();
  if (rc != 0) return rc;
  PinChangeBookkeeping(ctx);
  return ReadPinInfo(ctx, kUserRef, &maximum, &remaining, &state);
}

}  // namespace

namespace qe::fat {

u32 ReadPinInfo(BlkFatInfoTag *ctx, u32 ref, u32 *maximum, u32 *remaining, u32 *state) {
  u8 *shared = ctx->block;
  if (ref == kUserRef && (Le32(shared + shm::kCacheFlags) & shm::kCachePinInfo)) {
    const u32 m = Le32(shared + shm::kPinMaximum), r = Le32(shared + shm::kPinRemaining);
    // Values another process left are used only when a card could have given them.
    if (m <= 15 && r <= m) {
      *maximum = m, *remaining = r, *state = Le32(shared + shm::kPinState) & 3;
      return 0;
    }
  }
  if (u32 rc = CosGetPinInfo(ctx->slot, ref, remaining, maximum, state); rc != 0) return rc;
  if (ref == kUserRef) {
    Put32(shared + shm::kPinMaximum, *maximum);
    Put32(shared + shm::kPinRemaining, *remaining);
    Put32(shared + shm::kPinState, *state);
    Put32(shared + shm::kCacheFlags, Le32(shared + shm::kCacheFlags) | shm::kCachePinInfo);
  }
  return 0;
}

void StoreUserPinRemaining(BlkFatInfoTag *ctx, u32 remaining) { Put32(ctx->block + shm::kPinRemaining, remaining); }

}  // namespace qe::fat

QE_API u32 FatPinExtConvert(u32 slot, u32 *pinType, const u8 *pin, u32 len, u8 *out, u32 *outLen) {
  if (pinType == nullptr || (pin == nullptr && len != 0)) return FAT_ERR_PARAM;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  if (len > 64) return FAT_ERR_PARAM;
  const u32 type = *pinType;
  if (type == 17) *pinType = 1;
  if (type == 18) *pinType = 2;
  if (type != 1 && type != 2 && type != 3) return QeGetReturnData(pin, len, out, outLen);
  PFN_FatPinConvert hook = type == 3 ? gc_blkCustFunFat.PinConvertType3 : gc_blkCustFunFat.PinConvertUser;
  if (hook == nullptr) return QE_ERR_INVALID_DATA;
  return hook(slot, pin, len, out, outLen);
}

QE_API u32 FatTokenVerifyPin(u32 slot, u32 app, u32 pinType, const u8 *pin, u32 len) {
  return MapRefusal(Verify(slot, app, pinType, pin, len));
}

QE_API u32 FatTokenChangePin(u32 slot, u32 app, u32 pinType, const u8 *oldPin, u32 oldLen, const u8 *newPin,
                             u32 newLen) {
  return MapRefusal(Change(slot, app, pinType, oldPin, oldLen, newPin, newLen));
}

QE_API u32 FatTokenUnblockPin(u32 slot, u32 app, const u8 *unblockKey, u32, const u8 *newPin, u32) {
  return MapRefusal(Unblock(slot, app, unblockKey, newPin));
}

QE_API u32 FatTokenUnblockPinRemote(u32 slot, u32 app, const BlkRemoteAuthParamTag *auth, void *arg1, void *arg2,
                                    const u8 *arg3, u32 arg4) {
  return MapRefusal(UnblockRemote(slot, app, auth, arg1, arg2, arg3, arg4));
}

QE_API u32 FatTokenVerifyDevAuthKey(u32 slot, const u8 *key, u32 len) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  return SendVerify(slot, kDeviceRef, key, len);
}

QE_API u32 FatTokenChangeDevAuthKey(u32 slot, const u8 *key, u32 len) {
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  return SendChange(slot, kDeviceRef, nullptr, 0, key, len);
}

QE_API u32 FatTokenGetPinInfo(u32 slot, u32 app, u32 pinType, u32 *maximum, u32 *remaining, u32 *isDefault) {
  if (u32 rc = CheckApp(app); rc != 0) return rc;
  BlkFatInfoTag *ctx = nullptr;
  if (u32 rc = fatGetInfoWithInit(slot, &ctx); rc != 0) return rc;
  u32 m = 0, r = 0, state = 0;
  if (u32 rc = ReadPinInfo(ctx, RefOf(pinType), &m, &r, &state); rc != 0) return rc;
  if (maximum != nullptr) *maximum = m;
  if (remaining != nullptr) *remaining = r;
  if (isDefault != nullptr) *isDefault = (state & 1) == 0 ? 1 : 0;
  return 0;
}

QE_API u32 PlatformGetPinInfo(u32 slot, u32 pinType, u32 *maximum, u32 *remaining, u32 *isDefault) {
  return FatTokenGetPinInfo(slot, 0, pinType, maximum, remaining, isDefault);
}
