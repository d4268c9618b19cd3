// Vendor extensions on a device or application: the device information in natural alignment, the change of
// the device-authentication key, the media id, the raw private-key operation, and fingerprints.
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/size_query.h"
#include "token/shared/slot_key_records.h"
#include "slot/skf/skf_api.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_convert.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_crypto_common.h"
#include "slot/skf/skf_hooks.h"
#include "slot/skf/skf_session_keys.h"
#include "slot/xslot/xslot.h"
#include "token/common/token_records.h"

using namespace qe::skf;

namespace {

constexpr u32 kTokenGm = 2;
constexpr u32 kPinTypeDevice = 4;
// Compared for equality with the token's algorithm field after its low 8 bits are shifted out.
constexpr u32 kSlotAlgSsf33 = 256, kSlotAlgSm1 = 512, kSlotAlgSm4 = 1024;
constexpr u32 kModeEcb = 0, kModeMac = 4;
constexpr u32 kNewKeyLen = 16;
// Finger indices run from 0 to 9; 255 is accepted by QeSKF_Ex_FpUnregister alone.
constexpr u32 kFpIndices = 10, kFpAll = 255;
// The mask drops the last hex digit, so 0xE06163C0 to 0xE06163CF all count as a wrong PIN:
// 0xE06163C3 masked gives 0xE06163C0.
constexpr u32 kWrongPinMask = 0xFFFFFFF0u, kWrongPin = 0xE06163C0u;

u32 ReadTokenInfo(u32 slot, BlkTokenInfoTag *info) {
  // Clears the whole record, so fields the token does not fill read as zero. XSlotGetTokenInfo
  // writes its own size and version over the first eight bytes before it forwards the call.
  std::memset(info, 0, sizeof *info);
  info->size = kTokenInfoSizeV2;
  info->version = 2;
  return XSlotGetTokenInfo(slot, info);
}

// A slot session key that goes with the scope.
struct ScopedKey {
  // Zero means that no key is held, so a scope whose import failed without setting a key destroys
  // nothing. One object must own one key; a copy would destroy it twice.
  u64 key = 0;
  ~ScopedKey() {
    if (key != 0) XSlotSKeyDestroy(key);
  }
};

// Runs init, update and final on one key and joins the two outputs. The caller's length is set
// after everything has succeeded.
u32 RunCipher(u64 key, const BlkSKeyOpParamTag &op, const u8 *in, u32 inLen, u8 *out, u32 room, u32 *outLen) {
  if (u32 rc = XSlotSKeyOperationInit(key, &op); rc != 0) return rc;
  u32 first = room;
  if (u32 rc = XSlotSKeyOperationUpdate(key, in, inLen, out, &first); rc != 0) return rc;
  // The final part goes to a local buffer first, because its length is known just after the call
  // and must be checked against the room left.
  u8 last[64];
  u32 lastLen = sizeof last;
  if (u32 rc = XSlotSKeyOperationFinal(key, last, &lastLen); rc != 0) return rc;
  // The first test guards the second: were first above room, room - first would wrap to a huge
  // number. With room 64 and first 48, the final part may hold 16 bytes.
  if (first > room || lastLen > room - first) return SAR_BUFFER_TOO_SMALL;
  std::memcpy(out + first, last, lastLen);
  *outLen = first + lastLen;
  return 0;
}

// P2 of the device-key change command by algorithm and card version; 0xFFFFFFFF for any other algorithm.
u32 ChangeKeyP2(u32 alg, u32 version) {
  if (alg == kSlotAlgSsf33) return 1;
  // SM1 and SM4 swap their values at version 0x200: below it SM1 gives 0 and SM4 gives 2, from it
  // on SM1 gives 2 and SM4 gives 0. P2 alone therefore does not tell the algorithm.
  if (alg == kSlotAlgSm1) return version >= 0x200 ? 2 : 0;
  if (alg == kSlotAlgSm4) return version < 0x200 ? 2 : 0;
  return 0xFFFFFFFFu;
}

// The enciphered key block and the first 4 bytes of its MAC, for the token's device-key change.
u32 DeviceKeyChange(u32 slot, const BlkTokenInfoTag &info, const u8 *oldKey, const u8 *newKey, std::vector<u8> *result) {
  // The algorithm lies above the low 8 bits: 0x40000 >> 8 is 0x400, which is kSlotAlgSm4. The
  // value must equal one id exactly; two ids combined match none in ChangeKeyP2.
  const u32 alg = info.algorithms >> 8;
  u32 qeAlg = 0, block = 0, keyLen = 0;
  if (u32 rc = SlotAlg2QeAlg(alg, &qeAlg); rc != 0) return rc;
  if (u32 rc = QeSymmGetInfo(qeAlg, &block, &keyLen); rc != 0) return rc;
  // The fixed buffers below depend on these limits: a 16-byte key and a block of at most 16 bytes.
  if (keyLen != kNewKeyLen || block == 0 || block > 16) return SAR_PIN_LEN_RANGE;
  // The algorithm is checked before anything reaches the token.
  const u32 p2 = ChangeKeyP2(alg, info.cosVersion);
  if (p2 == 0xFFFFFFFFu) return SAR_INVALIDPARAMERR;

  u8 keyBlock[32] = {0x10, 0x00};
  std::memcpy(keyBlock + 2, newKey, kNewKeyLen);
  u8 padded[48];
  u32 paddedLen = sizeof padded;
  // The prefix and key make 18 bytes. ISO 7816 padding adds 0x80 and then zeros up to a full
  // block, giving 32 bytes for a block of 16 or 24 for a block of 8.
  u32 rc = QePadding(keyBlock, 2 + kNewKeyLen, PADDING_ISO7816, block, padded, &paddedLen);
  // The plain new key is wiped before rc is looked at, so a failed padding does not leave it on
  // the stack.
  QeMemSafeClear(keyBlock, sizeof keyBlock);
  u8 enciphered[64];
  u32 encipheredLen = 0;
  // Errors are carried in rc rather than returned, so that control reaches the wiping of padded on
  // every path. The block also ends the ECB key's life before the MAC key is imported.
  if (rc == 0) {
    ScopedKey ecb;
    rc = ImportPlainKey(slot, alg, kModeEcb, {oldKey, kNewKeyLen}, &ecb.key);
    BlkSKeyOpParamTag op{alg, 1, kModeEcb, 0, 0, {}};
    if (rc == 0) rc = RunCipher(ecb.key, op, padded, paddedLen, enciphered, sizeof enciphered, &encipheredLen);
  }
  QeMemSafeClear(padded, sizeof padded);
  if (rc != 0) return rc;

  ScopedKey macKey;
  if (u32 r = ImportPlainKey(slot, alg, kModeMac, {oldKey, kNewKeyLen}, &macKey.key); r != 0) return r;
  BlkSKeyOpParamTag op{alg, 1, kModeMac, 0, block, {}};
  // The token supplies 8 random bytes as the start of the IV; the empty initialiser has zeroed the
  // rest. The MAC thus differs between runs even for the same two keys.
  if (u32 r = XSlotGenRand(slot, op.iv, 8); r != 0) return r;
  // The MAC covers the command header with its extended length, then the enciphered block.
  u8 header[96] = {0x84, 0x12, 0x00, static_cast<u8>(p2), 0x00, 0x00, static_cast<u8>(encipheredLen + 4)};
  // The enciphered block follows the 7 header bytes. The last of those is the data length with the
  // 4 MAC bytes counted in: 32 + 4 = 36 for a block of 16.
  std::memcpy(header + 7, enciphered, encipheredLen);
  u8 macInput[112];
  u32 macInputLen = sizeof macInput;
  // With 32 enciphered bytes the input is 7 + 32 = 39 bytes, padded to 48 for a block of 16.
  if (u32 r = QePadding(header, 7 + encipheredLen, PADDING_ISO7816, block, macInput, &macInputLen); r != 0) return r;
  u8 mac[64];
  u32 macLen = 0;
  if (u32 r = RunCipher(macKey.key, op, macInput, macInputLen, mac, sizeof mac, &macLen); r != 0) return r;
  if (macLen < 4) return SAR_FAIL;
  result->assign(enciphered, enciphered + encipheredLen);
  // The MAC is taken from the start of the last output block. With 48 bytes of output and a block
  // of 16 these are bytes 32 to 35. The result is then 36 bytes, matching the length byte in the
  // header.
  result->insert(result->end(), mac + macLen - block, mac + macLen - block + 4);
  QeMemSafeClear(enciphered, sizeof enciphered);
  return 0;
}

// Fingerprints: PIN type 6 for the user's fingers, 7 for the administrator's.
u32 FingerPinType(ULONG userType, u32 *pinType) {
  // The whole value is compared, unlike the finger index, which is cut to 8 bits. On an error
  // pinType is not written.
  if (userType != 0 && userType != 1) return SAR_USER_TYPE_INVALID;
  *pinType = userType == 1 ? 6 : 7;
  return 0;
}

// count goes in as the room of ids, 32 entries, and comes back as the number of fingers found.
u32 Enrolled(u32 slotApp, u32 pinType, u8 ids[32], u32 *count) {
  *count = 32;
  return XSlotFpEnum(slotApp, pinType, ids, count);
}

}  // namespace

extern "C" {

// The caller's buffer must hold 296 bytes, as no length is passed. The fields are copied one by
// one because their offsets differ from those in DEVINFO, and nothing is written until the device
// information has been read.
QE_API ULONG QeSKF_GetDevInfoP0(DEVHANDLE hDev, BYTE *pDevInfo) {
  if (hDev == nullptr || pDevInfo == nullptr) return SAR_INVALIDPARAMERR;
  DEVINFO packed;
  if (ULONG rc = QeSKF_GetDevInfo(hDev, &packed); rc != 0) return rc;
  u8 *out = pDevInfo;
  // Also zeroes bytes 198 and 199, the gap after the firmware version that lets the 32-bit words
  // start at 200.
  std::memset(out, 0, 296);
  std::memcpy(out, &packed.Version, 2);
  std::memcpy(out + 2, packed.Manufacturer, 64);
  std::memcpy(out + 66, packed.Issuer, 64);
  std::memcpy(out + 130, packed.Label, 32);
  std::memcpy(out + 162, packed.SerialNumber, 32);
  std::memcpy(out + 194, &packed.HWVersion, 2);
  std::memcpy(out + 196, &packed.FirmwareVersion, 2);
  const ULONG words[] = {packed.AlgSymCap,    packed.AlgAsymCap, packed.AlgHashCap,       packed.DevAuthAlgId,
                         packed.TotalSpace,   packed.FreeSpace,  packed.MaxECCBufferSize, packed.MaxBufferSize};
  // Eight words of 4 bytes fill 200 to 231, so the reserved bytes start at 232 and end the record
  // at 296.
  std::memcpy(out + 200, words, sizeof words);
  std::memcpy(out + 232, packed.Reserved, 64);
  return SAR_OK;
}

QE_API ULONG QeSKF_Ex_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbOldKey, ULONG ulOldLen, BYTE *pbNewKey,
                                       ULONG ulNewLen) {
  if (pbOldKey == nullptr || pbNewKey == nullptr) return SAR_INVALIDPARAMERR;
  if (ulOldLen != kNewKeyLen || ulNewLen != kNewKeyLen) return SAR_PIN_LEN_RANGE;
  return SkfRun("QeSKF_Ex_ChangeDevAuthKey", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = SkfGetDevInfoEx(SkfHandleValue(hDev), true, 0xFFFFFFFF, &dev, call.lockWord()); rc != 0) return rc;
    BlkTokenInfoTag info;
    if (u32 rc = ReadTokenInfo(dev->slot, &info); rc != 0) return rc;
    // Other token families are turned away before a key is imported or a command is built.
    if (info.tokenType != kTokenGm) return SAR_NOTSUPPORTYETERR;
    std::vector<u8> result;
    u32 rc = DeviceKeyChange(dev->slot, info, pbOldKey, pbNewKey, &result);
    // No old PIN is passed: the old key is proved by the encryption and MAC inside result, which
    // goes in the place of the new PIN.
    if (rc == 0) rc = XSlotChangePin(dev->slot, kPinTypeDevice, nullptr, 0, result.data(), static_cast<u32>(result.size()));
    // Runs whether or not the token accepted the change; result is still empty when
    // DeviceKeyChange failed early.
    if (!result.empty()) QeMemSafeClear(result.data(), static_cast<u32>(result.size()));
    return rc;
  });
}

QE_API ULONG QeSKF_Ex_SetDevSn(DEVHANDLE hDev, BYTE *pbSn, ULONG ulSnLen) {
  // A null pointer gets the same code as a number longer than 32 bytes.
  if (pbSn == nullptr || ulSnLen > 32) return SAR_NAMELENERR;
  return SkfRun("QeSKF_Ex_SetDevSn", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    if (u32 rc = SkfGetDevInfoEx(SkfHandleValue(hDev), true, 0xFFFFFFFF, &dev, call.lockWord()); rc != 0) return rc;
    return XSlotChangeMediaId(dev->slot, pbSn, ulSnLen);
  });
}

QE_API ULONG QeSKF_Ex_RsaPriKeyEncrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                                       ULONG *pulOutLen) {
  return SkfRun("QeSKF_Ex_RsaPriKeyEncrypt", [&](SkfCall &call) -> u32 {
    if (pbIn == nullptr || (ulInLen != 128 && ulInLen != 256) || pulOutLen == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    // Just the low byte of the flag counts: 0x100 selects the exchange key, 1 the signing key.
    const u32 keySpec = (bSignFlag & 0xFF) != 0 ? kKeySpecSign : kKeySpecExchange;
    BlkCntInfoTag info;
    if (u32 rc = ReadCntInfo(cnt->slotCnt, &info); rc != 0) return rc;
    const BlkCntAttrTag &attr = KeyAttr(info, keySpec);
    // A missing private key and a key of the wrong kind or size get different codes. A 2048-bit
    // key needs 2048 / 8 = 256 input bytes.
    if ((attr.flags & kAttrPrivate) == 0) return SAR_KEYNOTFOUNTERR;
    if (attr.algorithm != kCntAlgRsa || attr.bits / 8 != ulInLen) return SAR_KEYINFOTYPEERR;
    // Hook entry 13 may choose another padding (empty in this build: PKCS#1 v1.5 padding is removed).
    i32 padding = 1;
    if (PFN_SkfRsaPriKeyEncrypt hook = SkfHooks().RsaPriKeyEncrypt; hook != nullptr) {
      if (u32 rc = hook(cnt->slot, cnt->slotApp, cnt->slotCnt, keySpec, pbIn, ulInLen, &padding); rc != 0) return rc;
    }
    // Must succeed before the private key is used; by then the hook has had its chance to refuse.
    if (u32 rc = SkfCachePinVerify(cnt->slot, cnt->slotApp, 2); rc != 0) return rc;
    u8 plain[512];
    u32 plainLen = sizeof plain;
    u32 rc = XSlotCntDec(cnt->slotCnt, keySpec, padding, pbIn, ulInLen, plain, &plainLen);
    // A null pbOut asks for the length, and the comma expression stores it and yields 0. The
    // length is known just after padding is removed, so even a size query needs the PIN check and
    // a full private-key operation.
    if (rc == 0) rc = pbOut == nullptr ? (*pulOutLen = plainLen, 0u) : QeGetReturnData(plain, plainLen, pbOut, pulOutLen);
    QeMemSafeClear(plain, sizeof plain);
    return rc;
  });
}

QE_API ULONG QeSKF_Ex_FpEnum(HAPPLICATION hApp, ULONG userType, BYTE *present) {
  return SkfRun("QeSKF_Ex_FpEnum", [&](SkfCall &call) -> u32 {
    if (present == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApp, &app); rc != 0) return rc;
    u32 pinType = 0;
    if (u32 rc = FingerPinType(userType, &pinType); rc != 0) return rc;
    // Turns the token's list of ids into a map of 10 bytes, which the caller must provide: ids 0
    // and 3 set present[0] and present[3]. If the enumeration fails, the map stays all zero.
    std::memset(present, 0, kFpIndices);
    u8 ids[32];
    u32 count = 0;
    if (u32 rc = Enrolled(app->slotApp, pinType, ids, &count); rc != 0) return rc;
    // Two limits apply: count must not lead past ids, and an id of 10 or more must not write past
    // present.
    for (u32 i = 0; i < count && i < sizeof ids; ++i)
      if (ids[i] < kFpIndices) present[ids[i]] = 1;
    return 0u;
  });
}

QE_API ULONG QeSKF_Ex_HasFingerprint(HAPPLICATION hApp, ULONG userType, BYTE *has) {
  return SkfRun("QeSKF_Ex_HasFingerprint", [&](SkfCall &call) -> u32 {
    if (has == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApp, &app); rc != 0) return rc;
    u32 pinType = 0;
    if (u32 rc = FingerPinType(userType, &pinType); rc != 0) return rc;
    u8 ids[32];
    u32 count = 0;
    if (u32 rc = Enrolled(app->slotApp, pinType, ids, &count); rc != 0) return rc;
    *has = count != 0 ? 1 : 0;
    return 0u;
  });
}

QE_API ULONG QeSKF_Ex_FpGetInfo(HAPPLICATION hApp, ULONG userType, ULONG *maxRetry, ULONG *remainRetry) {
  return SkfRun("QeSKF_Ex_FpGetInfo", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApp, &app); rc != 0) return rc;
    u32 pinType = 0;
    if (u32 rc = FingerPinType(userType, &pinType); rc != 0) return rc;
    if (maxRetry == nullptr || remainRetry == nullptr) return SAR_INVALIDPARAMERR;
    u32 state = 0;
    // The counters go straight to the caller's variables; the state is required by the call but
    // not passed on.
    return XSlotGetPinInfo(app->slotApp, pinType, maxRetry, remainRetry, &state);
  });
}

QE_API ULONG QeSKF_Ex_FpRegister(HAPPLICATION hApp, ULONG userType, ULONG index) {
  return SkfRun("QeSKF_Ex_FpRegister", [&](SkfCall &call) -> u32 {
    // Cut to 8 bits before the range check, so 0x103 means finger 3 and 256 means finger 0.
    const u32 i = index & 0xFF;
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApp, &app); rc != 0) return rc;
    if (i >= kFpIndices) return SAR_INVALIDPARAMERR;
    u32 pinType = 0;
    if (u32 rc = FingerPinType(userType, &pinType); rc != 0) return rc;
    char alias[8];
    // With i at most 9 the alias is "FP0" to "FP9", 4 bytes with its terminator.
    std::snprintf(alias, sizeof alias, "FP%u", i);
    return XSlotFpRegister(app->slotApp, pinType, i, 1, alias);
  });
}

QE_API ULONG QeSKF_Ex_FpUnregister(HAPPLICATION hApp, ULONG userType, ULONG index) {
  return SkfRun("QeSKF_Ex_FpUnregister", [&](SkfCall &call) -> u32 {
    const u32 i = index & 0xFF;
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 rc = call.Resolve(hApp, &app); rc != 0) return rc;
    // Because of the cut to 8 bits, 0xFFFFFFFF also arrives here as 255 and is accepted.
    if (i >= kFpIndices && i != kFpAll) return SAR_INVALIDPARAMERR;
    u32 pinType = 0;
    if (u32 rc = FingerPinType(userType, &pinType); rc != 0) return rc;
    return XSlotFpUnregister(app->slotApp, pinType, i);
  });
}

QE_API ULONG QeSKF_Ex_FpVerify(HAPPLICATION hApp, ULONG userType, ULONG index, ULONG *retry) {
  u32 rc = SkfRun("QeSKF_Ex_FpVerify", [&](SkfCall &call) -> u32 {
    std::shared_ptr<BlkSkfAppNodeTag> app;
    if (u32 r = call.Resolve(hApp, &app); r != 0) return r;
    u32 pinType = 0;
    if (u32 r = FingerPinType(userType, &pinType); r != 0) return r;
    if (retry == nullptr) return SAR_INVALIDPARAMERR;
    u32 max = 0, left = 0, state = 0;
    // The counter is read before the attempt so that a locked finger PIN is refused without
    // sending one. After a successful match *retry still holds this earlier count.
    if (u32 r = XSlotGetPinInfo(app->slotApp, pinType, &max, &left, &state); r != 0) return r;
    *retry = left;
    if (left == 0) return SAR_PIN_LOCKED;
    // Index 0 is sent as 1, as the token numbers its fingers.
    const u32 i = (index & 0xFF) == 0 ? 1 : (index & 0xFF);
    // The shift binds before the or: PIN type 6 with finger 3 gives 0x06000003.
    u32 result = XSlotSetParamEx(app->slotApp, 8, nullptr, 0, pinType << 24 | i);
    if ((result & kWrongPinMask) == kWrongPin) {
      // The attempt may have lowered the counter, so it is read again. If that fails, the wrong
      // finger is still reported, and *retry keeps the count from before the attempt.
      if (XSlotGetPinInfo(app->slotApp, pinType, &max, &left, &state) != 0) return SAR_PIN_INCORRECT;
      *retry = left;
      // The attempt that uses up the last try is reported as locked, not as incorrect.
      if (left == 0) return SAR_PIN_LOCKED;
    }
    if (result == 0xE0616983u) return SAR_PIN_LOCKED;
    // The first test looks at the low 16 bits alone, so 0xE0616300 counts as incorrect; the second
    // catches 0xE06163C0 to 0xE06163CF. Other results, success included, are returned unchanged.
    if ((result & 0xFFFF) == 0x6300 || (result & kWrongPinMask) == kWrongPin) return SAR_PIN_INCORRECT;
    return result;
  });
  return rc;
}

}  // extern "C"
