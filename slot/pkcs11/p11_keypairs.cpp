// Key pairs that enter a container through the back end: generated on the token, or imported from a wrapped
// blob. Either way the key pair's two attribute objects are stored under the object ids the token gives the
// key pair, and the handles of those objects are handed out.
#include <cstring>
#include <memory>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "slot/pkcs11/p11_crypto.h"
#include "slot/pkcs11/pkcs_attributes.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pkcs_object_store.h"
#include "slot/pkcs11/pkcs_templates.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/pkcs11/pkcs_vendor.h"
#include "slot/xslot/xslot.h"

using namespace qe::pkcs11;

namespace {

// Room behind a template for the public key's value attributes (an RSA-4096 modulus and its exponent).
constexpr u32 kValueRoom = 2000;
// Value of cnt before a keyset hook has picked a container.
constexpr u32 kNoContainer = 0xFFFFFFFF;
// Algorithm numbers the slot layer and the import hook take; they are separate from the kCkkRsa
// and g_ulCkkSm2 key types the exported calls accept.
constexpr u32 kAlgRsa = 1, kAlgSm2 = 2;
constexpr u32 kSm2Bits = 256;

// The choice follows the type field of the key read back from the container, not the type the
// caller asked for. out is the free tail behind a copied template, and *added tells the caller how
// far to extend its length.
u32 AddPublicValue(const BlkAsymKeyTag &key, u8 *out, u32 room, u32 *added) {
  return key.type == ASYM_ALG_SM2 ? _AddSm2PubKeyValueAttr(&key, out, room, added)
                                  : _AddRsaPubKeyValueAttr(&key, out, room, added);
}

// The working application of a template: its name (hook 14 or the configured bank application), opened.
u32 OpenTemplateApp(u32 slot, const u8 *list, u32 length, u32 *app) {
  // One byte more than kAppNameMax leaves room for the terminator, and nameLength passes that full
  // size in.
  char name[kAppNameMax + 1] = {};
  u32 nameLength = sizeof name;
  if (u32 rc = pkslotGetAppNameByAttr(slot, list, length, name, &nameLength); rc != 0) return rc;
  return AssertAppOpen(slot, name, app);
}

// A null list is accepted only with length 0. Bad pointers give kRvArgumentsBad, while a list that
// does not parse gives kRvFunctionFailed.
u32 CheckTemplate(const BlkPklibTemplateTag *t) {
  if (t == nullptr || (t->attributes == nullptr && t->length != 0)) return kRvArgumentsBad;
  return AttrList(t->attributes, t->length).Valid() ? 0u : kRvFunctionFailed;
}

// Caller's output places; GenerateKeyPair writes them only after both objects are stored and their
// ids read, so a failed call leaves them untouched.
struct KeyPairHandles {
  u64 *publicKey, *privateKey;
};

// Finds a keyset, generates the key there, reads its public half back, then stores one attribute
// object per half. The private template picks the application, while the public one picks the
// keyset and the RSA size. It takes the slot lock itself, after the label check, so the caller
// must not wrap it in Locked.
u32 GenerateKeyPair(u32 slot, bool sm2, const BlkPklibTemplateTag &pub, const BlkPklibTemplateTag &pri,
                    KeyPairHandles out) {
  // The sum is made in u64 because a 32-bit sum could wrap: 0xFFFFFFFF + 2000 would become 1999. A
  // 300-byte template gets a 2300-byte buffer.
  std::vector<u8> pubStored(u64{pub.length} + kValueRoom), priStored(u64{pri.length} + kValueRoom);
  const BlkCustFunPkcsTag &hooks = PkcsHooks();
  // This hook is optional and skipped when absent, unlike FindKeysetForGenKeyPair, without which
  // there is no container to use and the call ends with kRvNoHook.
  if (hooks.CheckKeyPairLabelAndId != nullptr)
    if (u32 rc = hooks.CheckKeyPairLabelAndId(pub.attributes, pub.length, pri.attributes, pri.length); rc != 0)
      return rc;
  return Locked(slot, [&]() -> u32 {
    u32 tokenType = 0, app = 0;
    if (u32 rc = ReadTokenType(slot, &tokenType); rc != 0) return rc;
    if (u32 rc = OpenTemplateApp(slot, pri.attributes, pri.length, &app); rc != 0) return rc;
    if (hooks.FindKeysetForGenKeyPair == nullptr) return kRvNoHook;
    u32 cnt = kNoContainer, keySpec = 0;
    if (u32 rc = hooks.FindKeysetForGenKeyPair(slot, app, pub.attributes, pub.length, &cnt, &keySpec); rc != 0)
      return rc;
    // SM2 keeps the fixed 256 bits and ignores any modulus size in the template; RSA must name
    // one.
    u32 bits = kSm2Bits;
    if (!sm2) {
      const u32 rc = FindAttrU32(pub.attributes, pub.length, kCkaModulusBits, &bits);
      // For this lookup kRvFunctionFailed is taken as "attribute not there", which the caller
      // should see as an incomplete template; other codes pass unchanged.
      if (rc == kRvFunctionFailed) return kRvTemplateIncomplete;
      if (rc != 0) return rc;
    }
    const u32 alg = sm2 ? kAlgSm2 : kAlgRsa;
    // Stays 0 unless the before-hook sets it, and goes on to XSlotCntGenKey.
    u32 flags = 0;
    if (hooks.GenKeyPairBefore != nullptr)
      if (u32 rc = hooks.GenKeyPairBefore(slot, app, cnt, keySpec, alg, bits, &flags); rc != 0) return rc;
    if (u32 rc = XSlotCntGenKey(cnt, keySpec, alg, bits, flags); rc != 0) return rc;
    // Generation returns only a status, so the public values for the stored object have to be read
    // from the container.
    auto key = std::make_unique<BlkAsymKeyTag>();
    if (u32 rc = XSlotCntReadPubKey2(cnt, keySpec, key.get()); rc != 0) return rc;

    // Each length goes in as the room and comes back as the bytes copied; priLength is then the
    // offset where the public value is appended.
    u32 pubLength = static_cast<u32>(pubStored.size()), priLength = static_cast<u32>(priStored.size());
    if (u32 rc = CopyObjectAttrExceptValue(pubStored.data(), &pubLength, pub.attributes, pub.length, kCkoPublicKey);
        rc != 0)
      return rc;
    if (u32 rc = CopyObjectAttrExceptValue(priStored.data(), &priLength, pri.attributes, pri.length, kCkoPrivateKey);
        rc != 0)
      return rc;
    u32 added = 0;
    // Only the private object gets the public value appended. If a 300-byte template is copied as
    // 280 bytes, the room left is 2300 - 280 = 2020, and 270 added bytes make priLength 550.
    if (u32 rc = AddPublicValue(*key, priStored.data() + priLength, static_cast<u32>(priStored.size()) - priLength,
                                &added);
        rc != 0)
      return rc;
    priLength += added;

    // StoreItemAttributes is given the vector alone, so its size must be the real list length or
    // the unused room would be stored as well.
    pubStored.resize(pubLength);
    priStored.resize(priLength);
    if (u32 rc = StoreItemAttributes(app, cnt, keySpec, kCkoPublicKey, pubStored); rc != 0) return rc;
    if (u32 rc = StoreItemAttributes(app, cnt, keySpec, kCkoPrivateKey, priStored); rc != 0) return rc;
    u32 publicId = 0, privateId = 0;
    if (u32 rc = XSlotObjectGetKeyPairId(cnt, keySpec, &publicId, &privateId, nullptr); rc != 0) return rc;
    *out.publicKey = MakeObjectHandle(app, tokenType, publicId, 0, kCkoPublicKey);
    *out.privateKey = MakeObjectHandle(app, tokenType, privateId, 0, kCkoPrivateKey);
    return 0u;
  });
}

// list and wrapped are borrowed from the caller and must stay valid for the whole call. An
// unwrappingKey of 0 means that no key handle was given.
struct UnwrapRequest {
  u32 slot, alg;
  u32 unwrappingKey;
  const u8 *list;
  u32 length;
  const u8 *wrapped;
  u32 wrappedLength;
};

// Picks the application and container, lets the hook import the pair as the exchange key, then
// stores the private and public objects. It takes no lock, so it must run inside the caller's
// Locked section. *handle is written last.
u32 UnwrapKey(const UnwrapRequest &r, u64 *handle) {
  const BlkCustFunPkcsTag &hooks = PkcsHooks();
  u32 app = 0, unwrapKeySpec = 1;
  // A given unwrapping key decides the application, since the new pair goes where that key lives.
  // Without one the application comes from the template, and unwrapKeySpec keeps its default of 1.
  if (r.unwrappingKey != 0) {
    if (u32 rc = ParseCntObjectHandle(r.slot, r.unwrappingKey, &unwrapKeySpec, nullptr, nullptr, &app); rc != 0)
      return rc;
  } else if (u32 rc = OpenTemplateApp(r.slot, r.list, r.length, &app); rc != 0) {
    return rc;
  }
  if (hooks.FindKeysetForUnwrap == nullptr) return kRvNoHook;
  u32 cnt = kNoContainer;
  if (u32 rc = hooks.FindKeysetForUnwrap(r.slot, app, r.unwrappingKey, r.list, r.length, &cnt); rc != 0) return rc;
  u32 tokenType = 0;
  if (u32 rc = ReadTokenType(r.slot, &tokenType); rc != 0) return rc;
  if (hooks.ImportKeyBefore != nullptr)
    if (u32 rc = hooks.ImportKeyBefore(r.slot, app, cnt, kKeySpecExchange); rc != 0) return rc;
  if (hooks.ImportKeyPair == nullptr) return kRvNoHook;
  // The hook is told 1 or 2 for the unwrapping key's spec; anything other than 1 is passed as 2.
  if (u32 rc = hooks.ImportKeyPair(r.slot, app, cnt, r.alg, kKeySpecExchange, unwrapKeySpec == 1 ? 1 : 2, r.wrapped,
                                   r.wrappedLength);
      rc != 0)
    return rc;
  auto key = std::make_unique<BlkAsymKeyTag>();
  if (u32 rc = XSlotCntReadPubKey2(cnt, kKeySpecExchange, key.get()); rc != 0) return rc;

  // The private object: the caller's list as it stands, then the public key's value.
  std::vector<u8> stored(u64{r.length} + kValueRoom);
  // list may be null when the length is 0, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (r.length != 0) std::memcpy(stored.data(), r.list, r.length);
  u32 added = 0;
  // The buffer is r.length + kValueRoom long, so exactly kValueRoom bytes are free behind the
  // copied list.
  if (u32 rc = AddPublicValue(*key, stored.data() + r.length, kValueRoom, &added); rc != 0) return rc;
  stored.resize(u64{r.length} + added);
  if (u32 rc = StoreItemAttributes(app, cnt, kKeySpecExchange, kCkoPrivateKey, stored); rc != 0) return rc;
  // The public object: a fixed list with the template's label, identifier and (SM2) curve name.
  u32 publicLength = 0;
  // The first call, with a null buffer, only asks for the size; the second builds the list and
  // sets publicLength to what it used.
  if (u32 rc = GetUnwrapPubKeyAttrTemplate(r.alg, r.list, r.length, nullptr, &publicLength); rc != 0) return rc;
  std::vector<u8> publicList(publicLength);
  if (u32 rc = GetUnwrapPubKeyAttrTemplate(r.alg, r.list, r.length, publicList.data(), &publicLength); rc != 0)
    return rc;
  publicList.resize(publicLength);  // the list as built, never the room's tail
  if (u32 rc = StoreItemAttributes(app, cnt, kKeySpecExchange, kCkoPublicKey, publicList); rc != 0) return rc;
  u32 privateId = 0;
  // Only the private key's handle is returned, so the public id is not asked for.
  if (u32 rc = XSlotObjectGetKeyPairId(cnt, kKeySpecExchange, nullptr, &privateId, nullptr); rc != 0) return rc;
  // Runs once both objects are stored; if it fails, the call fails and *handle stays as it was.
  if (hooks.AfterKeyImport != nullptr)
    if (u32 rc = hooks.AfterKeyImport(r.slot, app, cnt); rc != 0) return rc;
  *handle = MakeObjectHandle(app, tokenType, privateId, 0, kCkoPrivateKey);
  return 0;
}

}  // namespace

// Checks the arguments and both templates before anything touches the token. It uses Boundary
// rather than Locked because GenerateKeyPair takes the lock itself.
QE_API u32 PKLib_GenerateKeyPair(u64 keyType, u64 slot, const BlkPklibTemplateTag *publicTemplate,
                                 const BlkPklibTemplateTag *privateTemplate, u64 *publicKey, u64 *privateKey) {
  if (keyType != kCkkRsa && keyType != g_ulCkkSm2) return kRvArgumentsBad;
  if (publicKey == nullptr || privateKey == nullptr) return kRvArgumentsBad;
  if (u32 rc = CheckTemplate(publicTemplate); rc != 0) return rc;
  if (u32 rc = CheckTemplate(privateTemplate); rc != 0) return rc;
  return Boundary([&] {
    return GenerateKeyPair(Low32(slot), keyType == g_ulCkkSm2, *publicTemplate, *privateTemplate,
                           KeyPairHandles{publicKey, privateKey});
  });
}

QE_API u32 PKLib_UnwrapKey(u64 slot, u64 keyType, u64 unwrappingKey, const u8 *list, u64 listLength,
                           const u8 *wrapped, u64 wrappedLength, u64 *key) {
  // Lengths are u64 here but u32 further down; without this check a listLength of 0x100000005
  // would be cut to 5.
  if (key == nullptr || listLength > 0xFFFFFFFFu || wrappedLength > 0xFFFFFFFFu) return kRvArgumentsBad;
  if (!AttrList(list, static_cast<u32>(listLength)).Valid()) return kRvFunctionFailed;
  return Locked(Low32(slot), [&]() -> u32 {
    // The record's content is not used; failing to get it ends the call before the key type is
    // looked at.
    const BlkPlatParamTag *record = nullptr;
    if (u32 rc = GetPlatformRecord(&record); rc != 0) return rc;
    if (keyType != kCkkRsa && keyType != g_ulCkkSm2) return kRvKeyTypeInconsistent;
    const UnwrapRequest request{Low32(slot), keyType == g_ulCkkSm2 ? kAlgSm2 : kAlgRsa, Low32(unwrappingKey),
                                list, static_cast<u32>(listLength), wrapped, static_cast<u32>(wrappedLength)};
    return UnwrapKey(request, key);
  });
}
