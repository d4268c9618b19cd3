/*
 * Turns attribute lists into key blocks and picks a key pair number from a certificate. Both key
 * readers go through ReadKey, which validates the list and dispatches on the key type to ReadRsa
 * or ReadSm2; these collect the components, check them and then fill the caller's block. The
 * certificate path is separate: it parses the value attribute and decides by key usage.
 */
#include "slot/pkcs11/pkcs_key_attrs.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/asn1/qe_cert.h"
#include "common/crypto/qe_asym_key.h"
#include "common/crypto/wipe.h"
#include "slot/pkcs11/pkcs_attributes.h"
#include "slot/pkcs11/pkcs_vendor.h"

using namespace qe::pkcs11;

namespace {

constexpr u32 kSm2Coordinate = 32;
constexpr u32 kEncryptionUsages = 0x19C;  // keyEncipherment, dataEncipherment, keyAgreement, encipherOnly, decipherOnly

// Presence is judged by the pointer, not by the length, so the default state means absent.
struct Component {
  const u8 *value = nullptr;
  u32 length = 0;
  bool present() const { return value != nullptr; }
};

Component Last(const AttrList &list, u32 type) {
  Component c;
  // A failed lookup resets both members, so present() cannot be misled by anything left in them.
  if (!list.FindLast(type, &c.value, &c.length)) c = {};
  return c;
}

// Places value right-aligned within the first `width` bytes of its field.
bool PlaceRight(u8 *field, u32 width, const Component &c) {
  // A 3-byte value in a 128-byte width lands at offsets 125 to 127. The bytes before it are not
  // written, so the field must already be zero.
  if (c.length > width) return false;
  if (c.length != 0) std::memcpy(field + (width - c.length), c.value, c.length);
  return true;
}

// The RSA key size in bytes: CKA_MODULUS_BITS, or the modulus length when absent or 0, rounded up to a
// multiple of 256 bits; 1024, 2048 or 4096 bits, else 0.
u32 RsaKeyBytes(const AttrList &list, const Component &modulus) {
  const Component bits = Last(list, kCkaModulusBits);
  u64 size = 0;
  if (bits.present()) {
    if (bits.length != 4) return 0;
    size = AttrList::Le32(bits.value);
  }
  // Without a bit count, a 127-byte modulus gives 1016 bits, rounded up to 1024, and the result is
  // 128. A count of 1536 stays 1536 and yields 0. The 64-bit arithmetic keeps large 32-bit lengths
  // from wrapping.
  if (size == 0) size = 8ull * modulus.length;
  size = (size + 255) / 256 * 256;
  return size == 1024 || size == 2048 || size == 4096 ? static_cast<u32>(size / 8) : 0;
}

u32 ReadRsa(const AttrList &list, BlkAsymKeyTag *key, bool withPrivate) {
  const Component modulus = Last(list, kCkaModulus), exponent = Last(list, kCkaPublicExponent);
  if (!modulus.present() || !exponent.present()) return kRvFunctionFailed;
  const u32 bytes = RsaKeyBytes(list, modulus);
  if (bytes == 0 || exponent.length > sizeof key->body.rsa.e) return kRvFunctionFailed;
  const Component d = Last(list, kCkaPrivateExponent);
  const Component halves[] = {Last(list, kCkaPrime1), Last(list, kCkaPrime2), Last(list, kCkaExponent1),
                              Last(list, kCkaExponent2), Last(list, kCkaCoefficient)};
  if (withPrivate)
    for (const Component &c : halves)
      if (!c.present()) return kRvFunctionFailed;

  // The checks above leave the caller's block untouched on failure; from here on it is
  // overwritten. Clearing it supplies the leading zeros PlaceRight relies on.
  std::memset(key, 0, sizeof *key);
  key->type = ASYM_ALG_RSA;
  key->length = bytes;
  BlkRsaKeyTag &rsa = key->body.rsa;
  // Unlike the other components, the exponent is stored from the start of its field, with its own
  // length beside it.
  rsa.eLen = exponent.length;
  if (exponent.length != 0) std::memcpy(rsa.e, exponent.value, exponent.length);
  // Every component must fit the part of its field the key length gives it: a longer one is refused,
  // never written before its field.
  bool fits = PlaceRight(rsa.n, bytes, modulus);
  if (withPrivate) {
    fits = fits && PlaceRight(rsa.d, bytes, d);
    u8 *fields[] = {rsa.p, rsa.q, rsa.dp, rsa.dq, rsa.qinv};
    // The CRT parts are half the modulus size: 128 bytes each for a 2048-bit key. After the first
    // misfit nothing more is copied.
    for (int i = 0; i < 5; ++i) fits = fits && PlaceRight(fields[i], bytes / 2, halves[i]);
  }
  if (!fits) {
    // Private components may already have been copied before one failed to fit, so the whole block
    // is wiped.
    qecrypto::WipeObject(*key);
    return kRvFunctionFailed;
  }
  return 0;
}

u32 ReadSm2(const AttrList &list, BlkAsymKeyTag *key, bool withPrivate) {
  const Component x = Last(list, static_cast<u32>(g_ulCkaSm2X)), y = Last(list, static_cast<u32>(g_ulCkaSm2Y));
  const Component d = withPrivate ? Last(list, static_cast<u32>(g_ulCkaSm2D)) : Component{};
  // Absent components pass this check; a present one must be exactly 32 bytes, with no padding of
  // shorter values. All are checked before the block is written.
  for (const Component *c : {&x, &y, &d})
    if (c->present() && c->length != kSm2Coordinate) return kRvFunctionFailed;
  key->type = ASYM_ALG_SM2;
  // A private read without the private value still returns 0 but sets the length to 0, which
  // ImportPrivateKeyFromAttrs takes as having no key.
  key->length = !withPrivate || d.present() ? kSm2Coordinate : 0;
  if (x.present()) std::memcpy(key->body.sm2.x, x.value, kSm2Coordinate);
  if (y.present()) std::memcpy(key->body.sm2.y, y.value, kSm2Coordinate);
  if (d.present()) std::memcpy(key->body.sm2.d, d.value, kSm2Coordinate);
  return 0;
}

u32 ReadKey(const u8 *list, u32 length, BlkAsymKeyTag *key, bool withPrivate) {
  if (key == nullptr) return kRvArgumentsBad;
  const AttrList view(list, length);
  if (!view.Valid()) return kRvFunctionFailed;
  u32 keyType = 0;
  if (FindAttrU32(list, length, kCkaKeyType, &keyType) != 0) return kRvFunctionFailed;
  if (keyType == kCkkRsa) return ReadRsa(view, key, withPrivate);
  if (keyType == g_ulCkkSm2) return ReadSm2(view, key, withPrivate);
  return kRvFunctionFailed;
}

}  // namespace

QE_API u32 PkcsGetPubKeyFromAttr(const u8 *list, u32 length, BlkAsymKeyTag *key) {
  return ReadKey(list, length, key, false);
}

QE_API u32 GetCosPriKeyFromAttrs(const u8 *list, u32 length, BlkAsymKeyTag *key) {
  return ReadKey(list, length, key, true);
}

QE_API u32 GetKeySpecFromCertAttr(const u8 *list, u32 length, u32 *keySpec) {
  if (keySpec == nullptr) return kRvArgumentsBad;
  const u8 *cert = nullptr;
  u32 certLength = 0;
  if (u32 rc = PkcsFindAttrPtr(list, length, kCkaValue, &cert, &certLength); rc != 0) return rc;
  auto info = std::make_unique<BlkCertInfoTag>();
  info->level = 2;
  if (u32 rc = QeCertParse(cert, certLength, nullptr, 0, info.get()); rc != 0) return rc;
  // A usage of 0x02 shares no bit with the mask and selects 2; 0x04 or 0x06 does and selects 1, as
  // does 0. The output is written only once all parsing has succeeded.
  u32 usage = 0;
  if (u32 rc = QeCertParseKeyUsage(info->extensions, info->extensionsLength, &usage); rc != 0) return rc;
  *keySpec = usage != 0 && (usage & kEncryptionUsages) == 0 ? 2 : 1;
  return 0;
}
