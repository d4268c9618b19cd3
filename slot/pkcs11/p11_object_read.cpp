// Reading objects: container items with their stored attributes or the default lists, special certificates,
// data objects and secret keys as stored, and file objects as their default list.
#include <cstring>
#include <memory>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "common/crypto/wipe.h"
#include "slot/lib/slot_files.h"
#include "slot/pkcs11/p11_object_items.h"
#include "slot/pkcs11/pkcs_attributes.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pkcs_object_store.h"
#include "slot/pkcs11/pkcs_templates.h"
#include "slot/pkcs11/pkcs_vendor.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"
#include "token/funclist/container_info.h"

using namespace qe::pkcs11;

namespace {

constexpr u32 kLabelRoom = 256, kFileNameRoom = 1023, kFilePublicRights = 255;
// The second constant is the room for two attribute headers, one for the modulus and one for the
// exponent.
constexpr u32 kSm2ValueAttrs = 80, kRsaValueAttrHeaders = 16;

// The size rule over a total the caller's room must hold: answers true when the call ends here.
bool AnswerSize(u8 *out, u32 *length, u32 total, u32 *rc) {
  // For a total of 300 and a room of 256 the length becomes 300 and the code kRvBufferTooSmall; a
  // null out gets the same length with code 0. When the answer is false, nothing has been written
  // and the caller must set the length itself.
  if (out != nullptr && *length >= total) return false;
  *rc = out == nullptr ? 0u : kRvBufferTooSmall;
  *length = total;
  return true;
}

// A list builder that answers 0x150 without the length learns it by a second, sizing call.
template <typename Build>
u32 BuildBySizeRule(u8 *out, u32 *length, Build &&build) {
  if (out == nullptr) return build(nullptr, length);
  // The builder works on a copy of the room, so the caller's length changes only on success or
  // with the size that was needed.
  u32 room = *length;
  const u32 rc = build(out, &room);
  if (rc == kRvBufferTooSmall) {
    u32 needed = 0;
    if (u32 sizing = build(nullptr, &needed); sizing != 0) return sizing;
    *length = needed;
    return kRvBufferTooSmall;
  }
  if (rc == 0) *length = room;
  return rc;
}

// The information is kept with the state because the callers need it again for the container's
// name and the certificate length.
struct ItemState {
  BlkCntInfoTag info{};
  bool present = false, stored = false;
};

// The container information and the item's state; an item that is not on the token cannot be read, even when
// stored attributes are left for it.
u32 ReadItemState(u32 cnt, u32 keySpec, u32 kind, ItemState *state) {
  if (u32 rc = XSlotCntGetInfo(cnt, &state->info); rc != 0) return rc;
  if (u32 rc = GetContainerObjectFileState(&state->info, keySpec, kind, &state->present, &state->stored); rc != 0)
    return rc;
  return state->present ? 0u : kRvKeyHandleInvalid;
}

// What a default list is made of: the container's name as label, the key pair number, the key or certificate type
// and the key usage; Pkcs hook 18 may change them first.
struct DefaultParts {
  char label[kLabelRoom] = {};
  u32 keySpec = 0, usage = 0, type = 0;
};

u32 DefaultPartsOf(u32 slot, u32 app, u32 cnt, u32 objectClass, const BlkCntInfoTag &info, u32 keySpec, u32 usage,
                   u32 type, DefaultParts *parts) {
  // The recorded length is capped at the size of the field, so a larger value cannot make the copy
  // read past info.name.
  const u32 nameLength = info.nameLen < sizeof info.name ? info.nameLen : static_cast<u32>(sizeof info.name);
  std::memcpy(parts->label, info.name, nameLength);
  parts->keySpec = keySpec;
  parts->usage = usage;
  parts->type = type;
  const PFN_PkcsDefaultAttrOverride hook = PkcsHooks().DefaultAttrOverride;
  if (hook == nullptr) return 0;
  // The hook is told one byte less than the label has, and the last byte is set to zero
  // afterwards, so the builders get a terminated string whatever the hook wrote.
  u32 room = kLabelRoom - 1;
  // The hook changes the parts in place, and its error fails the read. A certificate list has no
  // key usage, hence the null pointer for that class.
  const u32 rc = hook(slot, app, cnt, objectClass, &parts->keySpec,
                      objectClass == kCkoCertificate ? nullptr : &parts->usage, parts->label, &room, &parts->type);
  parts->label[kLabelRoom - 1] = '\0';
  return rc;
}

// A key that is not SM2 is taken as RSA, here and in the choice of list builders. The SM2 key type
// is a variable, not a constant, so it is read at each call.
u32 KeyTypeOf(const BlkAsymKeyTag &key) { return key.type == ASYM_ALG_SM2 ? static_cast<u32>(g_ulCkkSm2) : kCkkRsa; }

// The default list of a key without stored attributes, by its class and algorithm.
u32 DefaultKeyList(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 objectClass, const BlkCntInfoTag &info, u32 usage,
                   const BlkAsymKeyTag &key, u8 *out, u32 *length) {
  DefaultParts parts;
  if (u32 rc = DefaultPartsOf(slot, app, cnt, objectClass, info, keySpec, usage, KeyTypeOf(key), &parts); rc != 0)
    return rc;
  const bool sm2 = key.type == ASYM_ALG_SM2;
  // The four builders share one signature, so a single pointer can hold the choice. A class other
  // than kCkoPublicKey gets a private key list.
  const auto build = objectClass == kCkoPublicKey
                         ? (sm2 ? GetDefaultSm2PubKeyAttrTemplate : GetDefaultRsaPubKeyAttrTemplate)
                         : (sm2 ? GetDefaultSm2PriKeyAttrTemplate : GetDefaultRsaPriKeyAttrTemplate);
  // The builder may run twice, for the list and for its size, but the parts were settled before,
  // so the hook is asked only once per read.
  return BuildBySizeRule(out, length, [&](u8 *o, u32 *l) {
    return build(parts.usage, static_cast<u8>(parts.keySpec), parts.label, &key, parts.type, o, l);
  });
}

u32 ReadOnCardObject(u32 app, u32 id, u8 *out, u32 *length) {
  return AsBufferTooSmall(XSlotObjectRead(app, id, out, length));
}

// The stored attribute list of an item followed by at most `tail` bytes that append(at, &added) writes behind it.
// Both lengths may come from the token: a total beyond a u32 length is refused. The object may hand out fewer
// bytes than its size (a write shorter than the object leaves its size), so what follows goes right behind the
// bytes read and the length answered is what was written, never the sized total.
template <typename Append>
u32 StoredThen(u32 app, u32 objectId, u64 tail, u8 *out, u32 *length, Append &&append) {
  u32 stored = 0;
  if (u32 rc = XSlotObjectRead(app, objectId, nullptr, &stored); rc != 0) return rc;
  // The sum is made in 64 bits: 0xFFFFFFF0 stored bytes and a tail of 80 would wrap to 0x40 in a
  // u32 and pass as a tiny total.
  const u64 total = u64{stored} + tail;
  if (total > 0xFFFFFFFFu) return kRvFunctionFailed;
  u32 rc = 0;
  // The size answered is the upper bound, so the length after a successful read can be smaller
  // than the one a sizing call gave.
  if (AnswerSize(out, length, static_cast<u32>(total), &rc)) return rc;
  // The read is limited to the stored size, not to the caller's whole room, so the tail keeps its
  // place.
  u32 read = stored;
  if (rc = XSlotObjectRead(app, objectId, out, &read); rc != 0) return AsBufferTooSmall(rc);
  if (read > stored) return kTokenBadCardData;
  u32 added = 0;
  // With 100 bytes stored, 90 read and 80 added, the tail starts at out + 90 and the length
  // becomes 170, although the caller needed room for 180.
  if (rc = append(out + read, &added); rc != 0) return rc;
  if (added > tail) return kTokenBadCardData;
  *length = read + added;
  return 0;
}

// Gives all three object ids of a key pair, not just the public one; callers pass null for those
// they do not need.
u32 PublicIdOf(u32 cnt, u32 keySpec, u32 *publicId, u32 *privateId, u32 *certId) {
  return XSlotObjectGetKeyPairId(cnt, keySpec, publicId, privateId, certId);
}

// A special certificate: the attribute file's content, a CKA_VALUE header and the certificate file's content.
u32 ReadSpecialCertificate(u32 app, u32 cnt, u8 *out, u32 *length) {
  char certName[kSpecialCertNameRoom], attrName[kSpecialCertNameRoom];
  if (u32 rc = SpecialCertFileNames(cnt, certName, attrName); rc != 0) return rc;
  // Both files are found and their sizes read before anything is written, so a missing file of the
  // two fails a sizing call as well.
  u32 certFile = 0, attrFile = 0;
  BlkFileAttrExTag certAttr{}, attrAttr{};
  if (u32 rc = XSlotFileFindEx(app, certName, &certFile); rc != 0) return rc;
  if (u32 rc = XSlotFileGetAttrEx(app, certFile, &certAttr); rc != 0) return rc;
  if (u32 rc = XSlotFileFindEx(app, attrName, &attrFile); rc != 0) return rc;
  if (u32 rc = XSlotFileGetAttrEx(app, attrFile, &attrAttr); rc != 0) return rc;
  const u64 total = u64{attrAttr.size} + kAttrHeaderSize + certAttr.size;
  if (total > 0xFFFFFFFFu) return kRvFunctionFailed;
  u32 rc = 0;
  if (AnswerSize(out, length, static_cast<u32>(total), &rc)) return rc;
  // From here on a failed read can leave out partly filled; the length is set only at the end, so
  // it still holds the caller's room then.
  if (rc = XSlotFileRead(app, attrFile, out, 0, attrAttr.size); rc != 0) return rc;
  // The header follows the attributes directly: after 120 bytes of attributes it starts at out +
  // 120, with the type first, the certificate length at + 4 and the certificate behind it.
  u8 *header = out + attrAttr.size;
  PutLe32(header, kCkaValue);
  PutLe32(header + 4, certAttr.size);
  if (rc = XSlotFileRead(app, certFile, header + kAttrHeaderSize, 0, certAttr.size); rc != 0) return rc;
  *length = static_cast<u32>(total);
  return 0;
}

// A file object: its default list with the file's name, content and privacy.
u32 ReadFileObject(u32 slot, u32 tokenType, u32 handle, u8 *out, u32 *length) {
  u32 fileId = 0, app = 0;
  if (u32 rc = ParseFileObjectHandle(slot, tokenType, handle, &fileId, &app); rc != 0) return rc;
  BlkFileAttrExTag attr{};
  if (u32 rc = XSlotFileGetAttrEx(app, fileId, &attr); rc != 0) return rc;
  // The content is read for a sizing call too, because the same builder serves both cases and is
  // given the content each time.
  qecrypto::SecretBytes content(attr.size);
  // An empty file skips the read; the builder then gets length 0.
  if (attr.size != 0)
    if (u32 rc = XSlotFileRead(app, fileId, content.data(), 0, attr.size); rc != 0) return rc;
  // A file is public only when both rights are 255. Read rights of 255 with write rights of 16
  // make it private.
  const bool isPrivate = attr.readRights != kFilePublicRights || attr.writeRights != kFilePublicRights;
  char name[kFileNameRoom + 1] = {};
  // The name may fill its field without a terminator, so its length is bounded by the field; the
  // zeroed buffer supplies the end.
  std::memcpy(name, attr.name, strnlen(attr.name, sizeof attr.name));
  if (const PFN_PkcsFileObjectName hook = PkcsHooks().FileObjectName; hook != nullptr) {
    // The hook finds the file's own name in the buffer and may replace it. The last byte is
    // outside its room and is zeroed afterwards to keep the name terminated.
    u32 room = kFileNameRoom;
    if (u32 rc = hook(slot, app, &attr, name, &room); rc != 0) return rc;
    name[kFileNameRoom] = '\0';
  }
  return BuildBySizeRule(out, length, [&](u8 *o, u32 *l) {
    return GetDefaultFileObjAttrTemplate(name, content.data(), attr.size, isPrivate ? 1 : 0, o, l);
  });
}

}  // namespace

QE_API u32 GetRsaPubKeyAttr(u32, u32 app, u32 cnt, u32 keySpec, u32, const BlkAsymKeyTag *key, u8 *out, u32 *length) {
  // The key's lengths are checked against its own arrays first, because the tail size is computed
  // from them and the values are appended by them.
  if (key == nullptr || length == nullptr || key->length > sizeof key->body.rsa.n ||
      key->body.rsa.eLen > sizeof key->body.rsa.e)
    return kRvArgumentsBad;
  u32 publicId = 0;
  if (u32 rc = PublicIdOf(cnt, keySpec, &publicId, nullptr, nullptr); rc != 0) return rc;
  // A 256-byte modulus and a 3-byte exponent give a tail of 256 + 3 + 16 = 275 bytes. The same
  // figure is the room for the appended attributes, so size and writing agree.
  const u32 tail = key->length + key->body.rsa.eLen + kRsaValueAttrHeaders;
  return StoredThen(app, publicId, tail, out, length,
                    [&](u8 *at, u32 *added) { return _AddRsaPubKeyValueAttr(key, at, tail, added); });
}

QE_API u32 GetSm2PubKeyAttr(u32, u32 app, u32 cnt, u32 keySpec, u32, const BlkAsymKeyTag *key, u8 *out, u32 *length) {
  if (key == nullptr || length == nullptr) return kRvArgumentsBad;
  u32 publicId = 0;
  if (u32 rc = PublicIdOf(cnt, keySpec, &publicId, nullptr, nullptr); rc != 0) return rc;
  return StoredThen(app, publicId, kSm2ValueAttrs, out, length,
                    [&](u8 *at, u32 *added) { return _AddSm2PubKeyValueAttr(key, at, kSm2ValueAttrs, added); });
}

QE_API u32 GetCertAttr(u32, u32 app, u32 cnt, u32 keySpec, u32, u8 *out, u32 *length) {
  if (length == nullptr) return kRvArgumentsBad;
  u32 certId = 0, certLen = 0;
  if (u32 rc = PublicIdOf(cnt, keySpec, nullptr, nullptr, &certId); rc != 0) return rc;
  // A sizing call gives the certificate's length, which is checked before it enters the total.
  if (u32 rc = XSlotCntReadCert(cnt, keySpec, nullptr, &certLen); rc != 0) return rc;
  if (!ContainerCertLengthFits(certLen)) return kRvFunctionFailed;
  return StoredThen(app, certId, u64{certLen} + kAttrHeaderSize, out, length, [&](u8 *at, u32 *added) {
    // The certificate is read behind the space for its header, and the header is written
    // afterwards, because only then is the number of bytes really read known.
    u32 read = certLen;
    if (u32 rc = XSlotCntReadCert(cnt, keySpec, at + kAttrHeaderSize, &read); rc != 0) return rc;
    if (read > certLen) return kTokenBadCardData;
    PutLe32(at, kCkaValue);
    PutLe32(at + 4, read);
    *added = kAttrHeaderSize + read;
    return 0u;
  });
}

QE_API u32 SlotReadPubKeyObject_pkcs(u32 slot, u32 app, u32 cnt, u32 keySpec, u8 *out, u32 *length) {
  if (length == nullptr) return kRvArgumentsBad;
  ItemState state;
  if (u32 rc = ReadItemState(cnt, keySpec, kItemPublicKey, &state); rc != 0) return rc;
  auto key = std::make_unique<BlkAsymKeyTag>();
  // The key is needed on both paths: its type picks the list, and its values are appended to
  // stored attributes, which do not hold them.
  if (u32 rc = XSlotCntReadPubKey2(cnt, keySpec, key.get()); rc != 0) return rc;
  u32 usage = 0;
  // This runs before the choice of path, so a certificate that cannot be read or parsed fails the
  // read even when stored attributes would answer it.
  if (u32 rc = GetKeyUsageType(cnt, keySpec, &usage); rc != 0) return rc;
  if (state.stored)
    return key->type == ASYM_ALG_SM2 ? GetSm2PubKeyAttr(0, app, cnt, keySpec, 0, key.get(), out, length)
                                     : GetRsaPubKeyAttr(0, app, cnt, keySpec, 0, key.get(), out, length);
  return DefaultKeyList(slot, app, cnt, keySpec, kCkoPublicKey, state.info, usage, *key, out, length);
}

QE_API u32 SlotReadPriKeyObject_pkcs(u32 slot, u32 app, u32 cnt, u32 keySpec, u8 *out, u32 *length) {
  if (length == nullptr) return kRvArgumentsBad;
  ItemState state;
  if (u32 rc = ReadItemState(cnt, keySpec, kItemPrivateKey, &state); rc != 0) return rc;
  u32 usage = 0;
  if (u32 rc = GetKeyUsageType(cnt, keySpec, &usage); rc != 0) return rc;
  // The stored list of a private key is returned as it is, with no value attributes behind it,
  // unlike the lists of public keys and certificates.
  if (state.stored) {
    u32 privateId = 0;
    if (u32 rc = PublicIdOf(cnt, keySpec, nullptr, &privateId, nullptr); rc != 0) return rc;
    return ReadOnCardObject(app, privateId, out, length);
  }
  // Only the public key is read; it gives the default list its algorithm and public values, and no
  // private key value is fetched.
  auto key = std::make_unique<BlkAsymKeyTag>();
  if (u32 rc = XSlotCntReadPubKey2(cnt, keySpec, key.get()); rc != 0) return rc;
  return DefaultKeyList(slot, app, cnt, keySpec, kCkoPrivateKey, state.info, usage, *key, out, length);
}

QE_API u32 SlotReadCertObject_pkcs(u32 slot, u32 app, u32 cnt, u32 keySpec, u8 *out, u32 *length) {
  if (length == nullptr) return kRvArgumentsBad;
  ItemState state;
  if (u32 rc = ReadItemState(cnt, keySpec, kItemCertificate, &state); rc != 0) return rc;
  // GetCertAttr reads the certificate itself, so the room below is allocated only for the default
  // list.
  if (state.stored) return GetCertAttr(0, app, cnt, keySpec, 0, out, length);
  ContainerCert cert;
  if (u32 rc = ReadContainerCert(cnt, keySpec, GetContainerCertLen(&state.info, keySpec), &cert); rc != 0) return rc;
  DefaultParts parts;
  // Usage is passed as 0 because neither the hook nor the certificate list builder receives it.
  if (u32 rc = DefaultPartsOf(slot, app, cnt, kCkoCertificate, state.info, keySpec, 0, kCkcX509, &parts); rc != 0)
    return rc;
  return BuildBySizeRule(out, length, [&](u8 *o, u32 *l) {
    return GetDefaultCertAttrTemplate(static_cast<u8>(parts.keySpec), parts.label, cert.bytes.get(), cert.length,
                                      parts.type, o, l);
  });
}

QE_API u32 SlotReadObject_pkcs(u32 slot, u32 handle, u32 objectClass, u8 *out, u32 *length) {
  if (length == nullptr) return kRvArgumentsBad;
  u32 tokenType = 0;
  if (u32 rc = ReadTokenType(slot, &tokenType); rc != 0) return rc;
  u32 id = 0, app = 0, keySpec = 0, cnt = 0;
  // The caller's class decides how the handle is parsed, so it must be the class the handle was
  // made for.
  switch (objectClass) {
    case kCkoData:
    case kCkoSecretKey:
      if (u32 rc = ParseNonContainerObjectHandle(slot, tokenType, handle, &id, nullptr, &app); rc != 0) return rc;
      return ReadOnCardObject(app, id, out, length);
    case kCkoPublicKey:
    case kCkoPrivateKey:
    case kCkoCertificate:
      if (u32 rc = ParseCntObjectHandle(slot, handle, &keySpec, &cnt, nullptr, &app); rc != 0) return rc;
      if (objectClass == kCkoPublicKey) return SlotReadPubKeyObject_pkcs(slot, app, cnt, keySpec, out, length);
      if (objectClass == kCkoPrivateKey) return SlotReadPriKeyObject_pkcs(slot, app, cnt, keySpec, out, length);
      // pkListSpecialCert makes its handles with key pair number 0, which leads here to the two
      // certificate files instead of a container item.
      return keySpec != 0 ? SlotReadCertObject_pkcs(slot, app, cnt, keySpec, out, length)
                          : ReadSpecialCertificate(app, cnt, out, length);
    case kCkoFileObject: return ReadFileObject(slot, tokenType, handle, out, length);
    default: return kRvArgumentsBad;
  }
}
