/*
 * Builds serialised PKCS #11 attribute lists for keys, certificates and files from values the
 * caller supplies. Each entry point collects type, pointer and length records in a Records object,
 * whose Serialise measures the list and then writes it through ConvertToTemplate. The four key
 * entry points share DefaultKeyList and differ only in the KeyKind they pass. Keys and
 * certificates get their CKA_ID from the installed hook, so without that hook they get no list,
 * while the list for an unwrapped key copies its CKA_ID from the caller's template. The records
 * mostly borrow their values, so the sources must live until Serialise returns.
 */
#include "slot/pkcs11/pkcs_templates.h"

#include <cstring>
#include <memory>
#include <vector>

#include "common/asn1/qe_cert.h"
#include "common/crypto/qe_asym_key.h"
#include "slot/pkcs11/pkcs_attributes.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pkcs_vendor.h"
#include "slot/pkcs11/pklib_state.h"

using namespace qe::pkcs11;

namespace {

constexpr u32 kIdRoom = 128;
constexpr char kSm2CurveName[] = "ChinaSM2Curve";
const u8 kTrue = 1, kFalse = 0;

// The records of one list with the storage of their small values.
class Records {
 public:
  // Each number gets its own heap block, so the pointer kept in its record stays good when
  // numbers_ grows and moves its elements. The bytes are little-endian: 0x102 is stored as 02 01
  // 00 00.
  void Number(u32 type, u32 value) {
    numbers_.push_back(std::make_unique<u8[]>(4));
    PutLe32(numbers_.back().get(), value);
    records_.push_back({type, numbers_.back().get(), 4});
  }
  void Bool(u32 type, bool value) { records_.push_back({type, value ? &kTrue : &kFalse, 1}); }
  // Keeps the pointer and copies nothing; the value must stay in place and unchanged until
  // Serialise has run.
  void Value(u32 type, const void *value, u32 length) { records_.push_back({type, value, length}); }
  // A null text becomes an empty value, and the terminating NUL is not part of the value.
  void Text(u32 type, const char *text) {
    Value(type, text, text == nullptr ? 0 : static_cast<u32>(std::strlen(text)));
  }

  // The size rule of the default lists: a short room leaves *length as it was.
  u32 Serialise(u8 *out, u32 *length) const {
    if (length == nullptr) return kRvArgumentsBad;
    u32 needed = 0;
    // A first pass without an output buffer only measures. That answers a length query and lets a
    // short room be refused before anything is written to out.
    if (u32 rc = ConvertToTemplate(records_.data(), static_cast<u32>(records_.size()), nullptr, &needed); rc != 0)
      return rc;
    if (out == nullptr) {
      *length = needed;
      return 0;
    }
    if (*length < needed) return kRvBufferTooSmall;
    return ConvertToTemplate(records_.data(), static_cast<u32>(records_.size()), out, length);
  }

 private:
  std::vector<BlkPkcsAttrTag> records_;
  // Owns what the number records point to. The unique_ptr elements also make Records impossible to
  // copy, so no second object can share these pointers.
  std::vector<std::unique_ptr<u8[]>> numbers_;
};

struct Usage {
  bool sign;
  bool encrypt;
};
// Each flag is denied by just one code: 1 gives both, 2 gives encrypt only, 3 gives sign only. A
// code outside the three gives both, like 1.
Usage FromCode(u32 usage) { return {usage != kUsageEncryptOnly, usage != kUsageSignOnly}; }

// CKA_ID by hook 1 into a 128-byte buffer.
u32 DefaultId(const BlkAsymKeyTag *key, const char *label, u32 keySpec, u8 (&id)[kIdRoom], u32 *idLength) {
  auto hook = PkcsHooks().GetDefaultCkaId;
  if (hook == nullptr) return kRvNoHook;
  *idLength = kIdRoom;
  if (u32 rc = hook(key, label, keySpec, id, idLength); rc != 0) return rc;
  // The length comes back from the hook and is later used to read id, so one above the 128 bytes
  // of the buffer must not get through.
  return *idLength <= kIdRoom ? 0u : static_cast<u32>(kRvFunctionFailed);
}

// A key block handed in by a caller or read from a token: its lengths must stay within its fields.
bool RsaBlockSound(const BlkAsymKeyTag &key) {
  // key.length is the modulus length in bytes and later becomes the length of a record that points
  // into n, just as eLen does for e; a larger value would make Serialise read past the field.
  return key.length != 0 && key.length <= sizeof key.body.rsa.n && key.body.rsa.eLen <= sizeof key.body.rsa.e;
}

enum class KeyKind { RsaPublic, Sm2Public, RsaPrivate, Sm2Private };

u32 DefaultKeyList(KeyKind kind, u32 usageCode, u8 keySpec, const char *label, const BlkAsymKeyTag *key,
                   u32 keyType, u8 *out, u32 *length) {
  if (key == nullptr || length == nullptr) return kRvArgumentsBad;
  const bool rsa = kind == KeyKind::RsaPublic || kind == KeyKind::RsaPrivate;
  // Comes before DefaultId, so the hook is not handed an RSA block with lengths out of range. SM2
  // needs no such test, as its coordinates are taken at a fixed 32 bytes.
  if (rsa && !RsaBlockSound(*key)) return kRvFunctionFailed;
  u8 id[kIdRoom] = {};
  u32 idLength = 0;
  if (u32 rc = DefaultId(key, label, keySpec, id, &idLength); rc != 0) return rc;
  const Usage usage = FromCode(usageCode);
  const bool isPublic = kind == KeyKind::RsaPublic || kind == KeyKind::Sm2Public;

  Records r;
  r.Number(kCkaClass, isPublic ? kCkoPublicKey : kCkoPrivateKey);
  r.Number(kCkaKeyType, keyType);
  r.Bool(kCkaToken, true);
  r.Bool(kCkaPrivate, !isPublic);
  // A public key verifies where its private key signs. A sign-only pair thus gets CKA_VERIFY true
  // on the public side and CKA_SIGN true with CKA_DECRYPT false on the private side.
  if (isPublic) {
    r.Bool(kCkaVerify, usage.sign);
  } else {
    r.Bool(kCkaDecrypt, usage.encrypt);
    r.Bool(kCkaSign, usage.sign);
  }
  r.Value(kCkaId, id, idLength);
  r.Text(kCkaLabel, label);
  // The value records are kept in lambdas because the kinds place them differently among the
  // flags. Records go into the list in the order they are added, so moving a call changes the
  // list's layout.
  const auto rsaValue = [&] {
    r.Value(kCkaModulus, key->body.rsa.n, key->length);
    r.Value(kCkaPublicExponent, key->body.rsa.e, key->body.rsa.eLen);
  };
  const auto sm2Value = [&] {
    r.Value(static_cast<u32>(g_ulCkaSm2X), key->body.sm2.x, 32);
    r.Value(static_cast<u32>(g_ulCkaSm2Y), key->body.sm2.y, 32);
  };
  switch (kind) {
    case KeyKind::RsaPublic:
      rsaValue();
      r.Bool(kCkaEncrypt, usage.encrypt);
      r.Bool(kCkaWrap, usage.encrypt);
      break;
    case KeyKind::Sm2Public:
      r.Bool(kCkaEncrypt, usage.encrypt);
      r.Bool(kCkaWrap, usage.encrypt);
      // Takes off the terminating NUL: the array has 14 bytes, the curve name 13.
      r.Value(static_cast<u32>(g_ulCkaSm2CurveName), kSm2CurveName, sizeof kSm2CurveName - 1);
      sm2Value();
      break;
    // Both private lists carry only the public half, n and e for RSA or X and Y for SM2; no
    // private value is included.
    case KeyKind::RsaPrivate:
      rsaValue();
      r.Bool(kCkaSensitive, true);
      r.Bool(kCkaUnwrap, usage.encrypt);
      break;
    case KeyKind::Sm2Private:
      r.Bool(kCkaSensitive, true);
      r.Bool(kCkaUnwrap, usage.encrypt);
      sm2Value();
      break;
  }
  return r.Serialise(out, length);
}

}  // namespace

// For all four key functions, keyType goes into CKA_KEY_TYPE as the caller gives it; the kind
// decides only which other attributes appear.
QE_API u32 GetDefaultRsaPubKeyAttrTemplate(u32 usage, u8 keySpec, const char *label, const BlkAsymKeyTag *key,
                                           u32 keyType, u8 *out, u32 *length) {
  return Boundary([&] {
    return DefaultKeyList(KeyKind::RsaPublic, usage, keySpec, label, key, keyType, out, length);
  });
}

QE_API u32 GetDefaultSm2PubKeyAttrTemplate(u32 usage, u8 keySpec, const char *label, const BlkAsymKeyTag *key,
                                           u32 keyType, u8 *out, u32 *length) {
  return Boundary([&] {
    return DefaultKeyList(KeyKind::Sm2Public, usage, keySpec, label, key, keyType, out, length);
  });
}

QE_API u32 GetDefaultRsaPriKeyAttrTemplate(u32 usage, u8 keySpec, const char *label, const BlkAsymKeyTag *key,
                                           u32 keyType, u8 *out, u32 *length) {
  return Boundary([&] {
    return DefaultKeyList(KeyKind::RsaPrivate, usage, keySpec, label, key, keyType, out, length);
  });
}

QE_API u32 GetDefaultSm2PriKeyAttrTemplate(u32 usage, u8 keySpec, const char *label, const BlkAsymKeyTag *key,
                                           u32 keyType, u8 *out, u32 *length) {
  return Boundary([&] {
    return DefaultKeyList(KeyKind::Sm2Private, usage, keySpec, label, key, keyType, out, length);
  });
}

QE_API u32 GetDefaultCertAttrTemplate(u8 keySpec, const char *label, const u8 *cert, u32 certLength, u32 certType,
                                      u8 *out, u32 *length) {
  return Boundary([&]() -> u32 {
    if (length == nullptr) return kRvArgumentsBad;
    auto info = std::make_unique<BlkCertInfoTag>();
    info->level = 2;
    if (u32 rc = QeCertParse(cert, certLength, nullptr, 0, info.get()); rc != 0) return rc;
    u8 id[kIdRoom] = {};
    u32 idLength = 0;
    // The certificate's own public key goes to the same hook that serves the key lists, so one
    // rule makes the CKA_ID of a certificate and of its keys.
    if (u32 rc = DefaultId(&info->key, label, keySpec, id, &idLength); rc != 0) return rc;
    // Serial value, subject and issuer: left empty when the certificate does not give them.
    std::vector<u8> serial(info->serialLength);
    // Holds the room on entry and the decoded length afterwards. An absent, empty or unreadable
    // serial sets it to 0, so nothing left in the buffer reaches the list.
    u32 serialLength = static_cast<u32>(serial.size());
    if (info->serial == nullptr || serial.empty() ||
        QeCertParseSn(info->serial, info->serialLength, serial.data(), &serialLength) != 0)
      serialLength = 0;
    // A null pointer forces length 0, so no record pairs a null value with a length the serialiser
    // would try to read.
    const u32 subjectLength = info->subject != nullptr ? info->subjectLength : 0;
    const u32 issuerLength = info->issuer != nullptr ? info->issuerLength : 0;

    Records r;
    r.Number(kCkaClass, kCkoCertificate);
    r.Number(kCkaCertificateType, certType);
    r.Bool(kCkaToken, true);
    r.Bool(kCkaPrivate, false);
    r.Value(kCkaId, id, idLength);
    r.Text(kCkaLabel, label);
    r.Value(kCkaSerialNumber, serial.data(), serialLength);
    r.Value(kCkaSubject, info->subject, subjectLength);
    r.Value(kCkaIssuer, info->issuer, issuerLength);
    r.Value(kCkaValue, cert, certLength);
    // The records still point into info, serial and id, so the list must be written before these
    // go out of scope.
    return r.Serialise(out, length);
  });
}

QE_API u32 GetDefaultFileObjAttrTemplate(const char *name, const u8 *content, u32 contentLength, u32 isPrivate,
                                         u8 *out, u32 *length) {
  return Boundary([&]() -> u32 {
    Records r;
    r.Number(kCkaClass, kCkoData);
    r.Bool(kCkaToken, true);
    // Only the value 1 makes the object private; 2, for example, gives CKA_PRIVATE false.
    r.Bool(kCkaPrivate, isPrivate == 1);
    r.Value(kCkaApplication, nullptr, 0);
    r.Text(kCkaLabel, name);
    r.Value(kCkaValue, content, contentLength);
    return r.Serialise(out, length);
  });
}

QE_API u32 GetUnwrapPubKeyAttrTemplate(u32 algorithm, const u8 *list, u32 listLength, u8 *out, u32 *length) {
  return Boundary([&]() -> u32 {
    if (algorithm != ASYM_ALG_RSA && algorithm != ASYM_ALG_SM2) return kRvKeyTypeInconsistent;
    u8 id[256], label[256], curve[32];
    // The lengths go in as the room of each buffer and come back as the length of the value found.
    u32 idLength = sizeof id, labelLength = sizeof label, curveLength = sizeof curve;
    if (u32 rc = PkcsFindAttrData(list, listLength, kCkaId, id, &idLength); rc != 0) return rc;
    if (u32 rc = PkcsFindAttrData(list, listLength, kCkaLabel, label, &labelLength); rc != 0) return rc;
    const bool sm2 = algorithm == ASYM_ALG_SM2;
    if (sm2) {
      if (u32 rc = PkcsFindAttrData(list, listLength, static_cast<u32>(g_ulCkaSm2CurveName), curve, &curveLength);
          rc != 0)
        return rc;
    }
    // The list describes the key without its value: neither modulus and exponent nor X and Y are
    // added. The usage flags are fixed at true and are not taken from the caller's template.
    Records r;
    r.Number(kCkaClass, kCkoPublicKey);
    r.Number(kCkaKeyType, sm2 ? static_cast<u32>(g_ulCkkSm2) : kCkkRsa);
    r.Bool(kCkaToken, true);
    r.Bool(kCkaPrivate, false);
    r.Bool(kCkaVerify, true);
    r.Value(kCkaId, id, idLength);
    r.Value(kCkaLabel, label, labelLength);
    r.Bool(kCkaEncrypt, true);
    r.Bool(kCkaWrap, true);
    // Only SM2 may use curve: for RSA the buffer was never filled and curveLength still holds its
    // room of 32.
    if (sm2) r.Value(static_cast<u32>(g_ulCkaSm2CurveName), curve, curveLength);
    return r.Serialise(out, length);
  });
}
