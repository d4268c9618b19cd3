// Label keysets: which container and key pair number a new key pair, object or unwrapped key goes to, the default
// CKA_ID of a key and the agreement of a new key pair's labels and identifiers.
#include <cstring>
#include <string>
#include <string_view>

#include "slot/pkcs11/pkcs_attributes.h"
#include "slot/pkcs11/pkcs_platform_hooks.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"
#include "token/funclist/container_info.h"

using namespace qe::pkcs11;

namespace {

constexpr u32 kValueRoom = 256, kMaxContainers = 256;

// A text attribute of at most 256 bytes; longer values are refused (the attribute code), never cut.
u32 ReadText(const u8 *list, u32 length, u32 type, std::string *out) {
  u8 room[kValueRoom];
  u32 n = sizeof room;
  if (u32 rc = PkcsFindAttrData(list, length, type, room, &n); rc != 0) return rc;
  out->assign(reinterpret_cast<const char *>(room), n);
  return 0;
}

// The key pair number an identifier names: "...#1" the signature pair (2), "...#2" the exchange pair (1); else 0.
u32 KeySpecOfId(std::string_view id) {
  if (id.size() < 2 || id[id.size() - 2] != '#') return 0;
  if (id.back() == '1') return kKeySpecSignature;
  if (id.back() == '2') return kKeySpecExchange;
  return 0;
}

// The first container of the application whose name equals `name`, byte for byte; 0 found, 1 none.
u32 FindContainer(u32 app, std::string_view name, u32 *cnt) {
  u32 handles[kMaxContainers] = {}, count = kMaxContainers;
  if (u32 rc = XSlotCntList(app, handles, &count); rc != 0) return rc;
  for (u32 i = 0; i < count && i < kMaxContainers; ++i) {
    BlkCntInfoTag info{};
    if (u32 rc = XSlotCntGetInfo(handles[i], &info); rc != 0) return rc;
    const std::string_view cntName(info.name, strnlen(info.name, std::min<size_t>(info.nameLen, sizeof info.name)));
    if (cntName == name) {
      *cnt = handles[i];
      return 0;
    }
  }
  return 1;
}

}  // namespace

QE_API u32 FindKeysetForGenKeyPairByLabel(u32 app, const u8 *list, u32 length, u32 *cnt, u32 *keySpec) {
  if (cnt == nullptr || keySpec == nullptr) return kRvArgumentsBad;
  return Boundary([&]() -> u32 {
    std::string label, id;
    if (u32 rc = ReadText(list, length, kCkaLabel, &label); rc != 0) return rc;
    if (label.empty()) return kRvTemplateIncomplete;
    // The identifier is checked before anything is written, so a refused one leaves no empty container.
    if (ReadText(list, length, kCkaId, &id) != 0) return kRvFunctionFailed;
    const u32 which = KeySpecOfId(id);
    if (which == 0) return kRvFunctionFailed;
    u32 found = 0;
    const u32 rc = FindContainer(app, label, &found);
    if (rc > 1) return rc;
    if (rc == 1) {
      if (u32 created = XSlotCntCreate(app, label.c_str(), &found); created != 0) return created;
    }
    *cnt = found;
    *keySpec = which;
    return 0u;
  });
}

QE_API u32 FindKeysetForCreateCntObjByLabel(u32 app, const u8 *list, u32 length, u32 *cnt, u32 *keySpec) {
  return FindKeysetForGenKeyPairByLabel(app, list, length, cnt, keySpec);
}

QE_API u32 FindKeysetForUnwrapByLabel(u32 app, const u8 *list, u32 length, u32 *cnt) {
  if (cnt == nullptr) return kRvArgumentsBad;
  return Boundary([&]() -> u32 {
    std::string label;
    if (u32 rc = ReadText(list, length, kCkaLabel, &label); rc != 0) return rc;
    // The key's label names its container with the key pair's "#1"/"#2" behind it; the container is the one
    // with exactly that name (a mere prefix would pick the wrong container).
    std::string_view name(label);
    if (KeySpecOfId(name) != 0) name.remove_suffix(2);
    u32 found = 0;
    const u32 rc = FindContainer(app, name, &found);
    if (rc == 1) return kRvDeviceError;
    if (rc != 0) return rc;
    *cnt = found;
    return 0u;
  });
}

// Key generation never replaces a key pair: a keyset that already holds one is refused.
QE_API u32 PlatformPkcsFindKeysetForGenKeyPairByLabel(u32, u32 app, const u8 *list, u32 len, u32 *cnt,
                                                      u32 *keySpec) {
  u32 found = 0, which = 0;
  if (u32 rc = FindKeysetForGenKeyPairByLabel(app, list, len, &found, &which); rc != 0) return rc;
  BlkCntInfoTag info{};
  if (u32 rc = XSlotCntGetInfo(found, &info); rc != 0) return rc;
  const BlkCntAttrTag &block = which == kKeySpecExchange ? info.exchange : info.sign;
  if ((block.flags & 0x3) != 0) return kRvTemplateInconsistent;
  if (cnt != nullptr) *cnt = found;
  if (keySpec != nullptr) *keySpec = which;
  return 0;
}

QE_API u32 PlatformPkcsFindKeysetForCreateCntObjByLabel(u32, u32 app, u32, const u8 *list, u32 len, u32 *cnt,
                                                        u32 *keySpec) {
  return FindKeysetForCreateCntObjByLabel(app, list, len, cnt, keySpec);
}

QE_API u32 PlatformPkcsFindKeysetForUnwrapByLabel(u32, u32 app, u32, const u8 *list, u32 len, u32 *cnt) {
  return FindKeysetForUnwrapByLabel(app, list, len, cnt);
}

QE_API u32 GetDefaultCkaIdByLabel(const BlkAsymKeyTag *, const char *label, u32 keySpec, u8 *out, u32 *len) {
  if (label == nullptr || out == nullptr || len == nullptr) return kRvArgumentsBad;
  const size_t labelLength = std::strlen(label);
  const u32 room = *len;
  const u32 copied = static_cast<u32>(std::min<size_t>(labelLength, room));
  std::memcpy(out, label, copied);
  const char *suffix = keySpec == kKeySpecExchange ? "#2" : keySpec == kKeySpecSignature ? "#1" : nullptr;
  if (suffix == nullptr) return kRvObjectHandleInvalid;
  const u32 appended = std::min<u32>(2, room - copied);
  std::memcpy(out + copied, suffix, appended);
  *len = copied + appended;
  return 0;
}

QE_API u32 PlatformPkcsGetDefaultCkaIdByLabel(const BlkAsymKeyTag *key, const char *label, u32 keySpec, u8 *out,
                                              u32 *len) {
  return GetDefaultCkaIdByLabel(key, label, keySpec, out, len);
}

QE_API u32 CheckKeyPairLabelAndId(const u8 *pub, u32 pubLen, const u8 *pri, u32 priLen) {
  return Boundary([&]() -> u32 {
    std::string pubLabel, priLabel, pubId, priId;
    if (ReadText(pub, pubLen, kCkaLabel, &pubLabel) != 0 || ReadText(pri, priLen, kCkaLabel, &priLabel) != 0)
      return kRvTemplateIncomplete;
    if (pubLabel != priLabel) return kRvTemplateInconsistent;
    if (ReadText(pub, pubLen, kCkaId, &pubId) != 0 || ReadText(pri, priLen, kCkaId, &priId) != 0)
      return kRvTemplateIncomplete;
    if (pubId.size() != priId.size() || KeySpecOfId(pubId) == 0 || pubId != priId) return kRvTemplateInconsistent;
    return 0u;
  });
}

QE_API u32 PlatformPkcsCheckKeyPairLabelAndId(const u8 *pub, u32 pubLen, const u8 *pri, u32 priLen) {
  return CheckKeyPairLabelAndId(pub, pubLen, pri, priLen);
}
