/*
 * Chooses the container and key pair kind for a new key pair, a created object or an unwrapped
 * key, and checks certificates against keys. Two searches walk the application's container list.
 * The one for a created object first looks for a keyset that the object matches and falls back to
 * the free-keyset search, which creates a container when none is free. Certificates in attribute
 * lists pass through one parsing helper, and their keys are then judged by ComparePubKey. No state
 * is kept between calls, so each search lists the containers again.
 */
#include "slot/pkcs11/p11_guid_keysets.h"

#include <memory>
#include <vector>

#include "common/asn1/qe_cert.h"
#include "common/crypto/qe_asym_key.h"
#include "common/crypto/wipe.h"
#include "slot/pkcs11/p11_key_checks.h"
#include "slot/pkcs11/p11_wrappers.h"
#include "slot/pkcs11/pkcs_attributes.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_key_attrs.h"
#include "slot/pkcs11/pkcs_types.h"
#include "slot/pkcs11/pkcs_vendor.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"
#include "token/funclist/container_info.h"

using namespace qe::pkcs11;

namespace {

constexpr u32 kFreeSearchRoom = 512, kObjectSearchRoom = 256;
constexpr u32 kUuidRoom = 128, kAttrObjectRoom = 4096;

// The count passed in is the room of the list. The clamp keeps the resize from padding the list
// with zero handles: a reported count of 600 with room for 512 leaves 512 entries.
u32 ListContainers(u32 app, u32 room, std::vector<u32> *cnts) {
  cnts->assign(room, 0);
  u32 count = room;
  if (u32 rc = XSlotCntList(app, cnts->data(), &count); rc != 0) return rc;
  cnts->resize(count < room ? count : room);
  return 0;
}

// A container whose info cannot be read counts as occupied, so the search passes over it instead
// of failing or putting a key pair there.
bool KeysetIsFree(u32 cnt, u32 keySpec) {
  BlkCntInfoTag info{};
  if (XSlotCntGetInfo(cnt, &info) != 0) return false;
  for (u32 kind : {kItemCertificate, kItemPublicKey, kItemPrivateKey})
    if (PkcsCheckCntObjExist(&info, keySpec, kind) & 0x1) return false;
  return true;
}

// The first container without a certificate, public key or private key of the template's key pair kind, or a new
// container named by a UUID text.
u32 FindFreeKeyset(u32 app, const u8 *list, u32 length, u32 *cnt, u32 *keySpec) {
  // The key pair kind must be known before the walk, because a container is free or occupied per
  // kind: one that holds only a signature key pair is still free for an exchange key pair.
  if (u32 rc = GetKeySpecFromGeneralAttr(list, length, keySpec); rc != 0) return rc;
  std::vector<u32> cnts;
  if (u32 rc = ListContainers(app, kFreeSearchRoom, &cnts); rc != 0) return rc;
  for (u32 candidate : cnts) {
    if (KeysetIsFree(candidate, *keySpec)) {
      *cnt = candidate;
      return 0;
    }
  }
  // The key pair kind was already stored above, so only the container handle is still to be filled
  // in.
  char name[kUuidRoom] = {};
  UUID_Gen(name, sizeof name);
  return XSlotCntCreate(app, name, cnt);
}

u32 CertificateKey(const u8 *certList, u32 certListLength, std::vector<u8> *cert, BlkCertInfoTag *parsed) {
  // The certificate value is part of the attribute list, so a buffer of the list's length is large
  // enough for it.
  cert->assign(certListLength, 0);
  u32 certLength = certListLength;
  if (u32 rc = GetCertValueFromAttrs(certList, certListLength, cert->data(), &certLength); rc != 0) return rc;
  cert->resize(certLength);
  *parsed = BlkCertInfoTag{};
  parsed->level = 2;
  return QeCertParse(cert->data(), certLength, nullptr, 0, parsed);
}

// A keyset test of one object against one keyset.
u32 TestKeyset(u32 slot, u32 app, u32 objectClass, const u8 *list, u32 length, const BlkAsymKeyTag *key, u32 cnt,
               u32 keySpec) {
  // Keys are tested through the parsed key record and certificates through the raw attribute list;
  // 0 means that the object belongs to the keyset.
  switch (objectClass) {
    case kCkoPrivateKey: return PkcsCheckKeySetForPriKey(slot, app, cnt, keySpec, key);
    case kCkoPublicKey: return PkcsCheckKeySetForPubKey(slot, app, cnt, keySpec, key);
    default: return PkcsCheckKeySetForCert(slot, app, cnt, keySpec, list, length);
  }
}

}  // namespace

// A template with none of the usage flags set yields exchange here but signature under the encrypt
// flag rule, so the two rules cannot be swapped.
QE_API u32 GetKeySpecFromAttrBySignFlag(const u8 *list, u32 length, u32 *keySpec) {
  if (keySpec == nullptr) return kRvArgumentsBad;
  const bool sign = FindAttrBool(list, length, kCkaSign, false) || FindAttrBool(list, length, kCkaVerify, false);
  *keySpec = sign ? kKeySpecSignature : kKeySpecExchange;
  return 0;
}

// Encryption use wins here: a template with both CKA_SIGN and CKA_DECRYPT set yields exchange,
// while the sign flag rule yields signature for it.
QE_API u32 GetKeySpecFromAttrByEncryptFlag(const u8 *list, u32 length, u32 *keySpec) {
  if (keySpec == nullptr) return kRvArgumentsBad;
  bool encrypt = false;
  for (u32 type : {kCkaEncrypt, kCkaDecrypt, kCkaWrap, kCkaUnwrap}) encrypt = encrypt || FindAttrBool(list, length, type, false);
  *keySpec = encrypt ? kKeySpecExchange : kKeySpecSignature;
  return 0;
}

QE_API u32 GetKeySpecFromGeneralAttr(const u8 *list, u32 length, u32 *keySpec) {
  u32 objectClass = 0;
  // No class is assumed: if it cannot be read, that code is returned and keySpec stays unwritten.
  if (u32 rc = FindAttrU32(list, length, kCkaClass, &objectClass); rc != 0) return rc;
  switch (objectClass) {
    case kCkoPublicKey:
    case kCkoPrivateKey: return GetKeySpecFromAttrBySignFlag(list, length, keySpec);
    case kCkoCertificate: return GetKeySpecFromCertAttr(list, length, keySpec);
    default: return kRvNoConversion;
  }
}

QE_API u32 FindKeysetForGenKeyPairByGuid(u32 app, const u8 *list, u32 length, u32 *cnt, u32 *keySpec) {
  // The pointers are checked here because FindFreeKeyset writes through both without a check of
  // its own.
  if (cnt == nullptr || keySpec == nullptr) return kRvArgumentsBad;
  return Boundary([&] { return FindFreeKeyset(app, list, length, cnt, keySpec); });
}

// The hook shape carries a slot that this model does not need, since containers are listed by
// application.
QE_API u32 PlatformPkcsFindKeysetForGenKeyPairByGuid(u32, u32 app, const u8 *list, u32 length, u32 *cnt,
                                                    u32 *keySpec) {
  return FindKeysetForGenKeyPairByGuid(app, list, length, cnt, keySpec);
}

// Containers in list order, each with the exchange key pair before the signature key pair: the first keyset whose key pair the object
// belongs to; none, or no container at all, leads to a free keyset.
QE_API u32 FindKeysetForCreateCntObjByGuid(u32 slot, u32 app, u32 objectClass, const u8 *list, u32 length, u32 *cnt,
                                          u32 *keySpec) {
  if (cnt == nullptr || keySpec == nullptr) return kRvArgumentsBad;
  return Boundary([&]() -> u32 {
    auto key = std::make_unique<BlkAsymKeyTag>();
    // Key objects are reduced to a public-key record once, before the walk, so an unsupported key
    // type or a bad template fails without a container being listed. For a certificate the record
    // stays unused.
    if (objectClass == kCkoPublicKey || objectClass == kCkoPrivateKey) {
      u32 keyType = 0;
      if (u32 rc = FindAttrU32(list, length, kCkaKeyType, &keyType); rc != 0) return rc;
      if (keyType != kCkkRsa && keyType != g_ulCkkSm2) return kRvNoConversion;
      if (u32 rc = PkcsGetPubKeyFromAttr(list, length, key.get()); rc != 0) return rc;
    } else if (objectClass != kCkoCertificate) {
      return kRvNoConversion;
    }
    std::vector<u32> cnts;
    if (u32 rc = ListContainers(app, kObjectSearchRoom, &cnts); rc != 0) return rc;
    for (u32 candidate : cnts) {
      for (u32 which : {kKeySpecExchange, kKeySpecSignature}) {
        // Any nonzero answer, a failed read as well as a mismatch, only moves the search on. For a
        // public key the test may sign or decrypt on the token and ask for the PIN, so the walk is
        // not always silent.
        if (TestKeyset(slot, app, objectClass, list, length, key.get(), candidate, which) == 0) {
          *cnt = candidate;
          *keySpec = which;
          return 0u;
        }
      }
    }
    // The key pair kind now follows from the class and flags in the list itself; the objectClass
    // argument has no part in it.
    return FindFreeKeyset(app, list, length, cnt, keySpec);
  });
}

QE_API u32 PlatformPkcsFindKeysetForCreateCntObjByGuid(u32 slot, u32 app, u32 objectClass, const u8 *list, u32 length,
                                                      u32 *cnt, u32 *keySpec) {
  return FindKeysetForCreateCntObjByGuid(slot, app, objectClass, list, length, cnt, keySpec);
}

// The target is the container that holds the unwrapping key, found from its handle alone; the
// template and the application are ignored.
QE_API u32 FindKeysetForUnwrapByGuid(u32 slot, u32, u32 unwrapKey, const u8 *, u32, u32 *cnt) {
  if (cnt == nullptr) return kRvArgumentsBad;
  u32 found = 0;
  if (u32 rc = ParseCntObjectHandle(slot, unwrapKey, nullptr, &found, nullptr, nullptr); rc != 0) return rc;
  BlkCntInfoTag info{};
  // The info itself is not used; the read only shows that the container answers before its handle
  // is handed out.
  if (u32 rc = XSlotCntGetInfo(found, &info); rc != 0) return rc;
  *cnt = found;
  return 0;
}

QE_API u32 PlatformPkcsFindKeysetForUnwrapByGuid(u32 slot, u32 app, u32 unwrapKey, const u8 *list, u32 length,
                                                u32 *cnt) {
  return FindKeysetForUnwrapByGuid(slot, app, unwrapKey, list, length, cnt);
}

// A certificate that cannot be extracted or parsed returns its own code, so a caller can tell that
// from kP11KeysDiffer.
QE_API u32 CheckPubKeyForCertAttr(const BlkAsymKeyTag *key, const u8 *certList, u32 certListLength) {
  if (key == nullptr) return kRvArgumentsBad;
  return Boundary([&]() -> u32 {
    std::vector<u8> cert;
    auto parsed = std::make_unique<BlkCertInfoTag>();
    if (u32 rc = CertificateKey(certList, certListLength, &cert, parsed.get()); rc != 0) return rc;
    return ComparePubKey(&parsed->key, key);
  });
}

// The comparison covers more than the modulus: RSA exponents must match too, and SM2 keys are
// compared by both coordinates.
QE_API u32 CheckModulusForKeyAndCertAttr(const u8 *keyList, u32 keyListLength, const u8 *certList,
                                         u32 certListLength) {
  auto key = std::make_unique<BlkAsymKeyTag>();
  if (u32 rc = PkcsGetPubKeyFromAttr(keyList, keyListLength, key.get()); rc != 0) return rc;
  return CheckPubKeyForCertAttr(key.get(), certList, certListLength);
}

QE_API u32 PkcsCheckKeySetForCert(u32, u32 app, u32 cnt, u32 keySpec, const u8 *certList, u32 certListLength) {
  return Boundary([&]() -> u32 {
    std::vector<u8> cert;
    auto parsed = std::make_unique<BlkCertInfoTag>();
    if (u32 rc = CertificateKey(certList, certListLength, &cert, parsed.get()); rc != 0) return rc;
    BlkCntInfoTag info{};
    if (u32 rc = XSlotCntGetInfo(cnt, &info); rc != 0) return rc;
    auto held = std::make_unique<BlkAsymKeyTag>();
    // A public key item is preferred because it is read directly. With neither a public nor a
    // private key there is nothing to compare, which counts as a difference.
    if (PkcsCheckCntObjExist(&info, keySpec, kItemPublicKey) & 0x1) {
      if (u32 rc = XSlotCntReadPubKey2(cnt, keySpec, held.get()); rc != 0) return rc;
    } else if (PkcsCheckCntObjExist(&info, keySpec, kItemPrivateKey) & 0x1) {
      // The private key's stored attributes carry its public value.
      u32 privateId = 0;
      if (u32 rc = XSlotObjectGetKeyPairId(cnt, keySpec, nullptr, &privateId, nullptr); rc != 0) return rc;
      // These are the attributes of a private key object, so they are held in SecretBytes rather
      // than in a plain vector.
      qecrypto::SecretBytes stored(kAttrObjectRoom);
      u32 storedLength = kAttrObjectRoom;
      if (u32 rc = XSlotObjectRead(app, privateId, stored.data(), &storedLength); rc != 0) return rc;
      // The length is the one the read reported, not the 4,096-byte room, so the unused tail is
      // not taken for attributes.
      if (u32 rc = PkcsGetPubKeyFromAttr(stored.data(), storedLength, held.get()); rc != 0) return rc;
    } else {
      return kP11KeysDiffer;
    }
    return ComparePubKey(held.get(), &parsed->key);
  });
}
