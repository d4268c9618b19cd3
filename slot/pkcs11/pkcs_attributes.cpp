/*
 * Searches, edits and builds flat attribute lists. Lookups go through AttrList::ForEach, which
 * checks each record's bounds before handing it on, and PutAttr and PutLe32 write records in the
 * same layout. Found values are pointers into the caller's list, so they last only as long as that
 * list stays unchanged. Functions that write either measure the room first or, like PutAttr, leave
 * that to their caller.
 */
#include "slot/pkcs11/pkcs_attributes.h"

#include <cstring>

#include "common/crypto/qe_asym_key.h"
#include "slot/pkcs11/pkcs_vendor.h"

using namespace qe::pkcs11;

namespace qe::pkcs11 {

// Walks the list with a visitor that does nothing, so only the bounds checks count. A null or
// empty list is valid.
bool AttrList::Valid() const {
  return ForEach([](u32, const u8 *, u32) {});
}

bool AttrList::Find(u32 type, const u8 **value, u32 *valueLength) const {
  return Lookup(type, false, value, valueLength);
}

bool AttrList::FindLast(u32 type, const u8 **value, u32 *valueLength) const {
  return Lookup(type, true, value, valueLength);
}

// The walk goes on after a match, so a malformed record behind it still makes the lookup fail.
// Both outputs are optional and are written only on success.
bool AttrList::Lookup(u32 type, bool last, const u8 **value, u32 *valueLength) const {
  const u8 *found = nullptr;
  u32 foundLength = 0;
  bool seen = false;
  if (!ForEach([&](u32 t, const u8 *v, u32 l) {
        // With two records of the type, the first search keeps the one already seen, while the
        // last search lets the later one replace it.
        if (t == type && (last || !seen)) {
          seen = true;
          found = v;
          foundLength = l;
        }
      }))
    return false;
  if (!seen) return false;
  if (value != nullptr) *value = found;
  if (valueLength != nullptr) *valueLength = foundLength;
  return true;
}

// Writing single bytes keeps the order little-endian on any host and needs no alignment, which
// records with odd value lengths do not provide.
void PutLe32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

// Returns the bytes written, so callers can add it to their offset: a 4-byte value gives 12. value
// may be null when the length is 0, and must not overlap out.
u32 PutAttr(u8 *out, u32 type, const void *value, u32 valueLength) {
  PutLe32(out, type);
  PutLe32(out + 4, valueLength);
  if (valueLength != 0) std::memcpy(out + kAttrHeaderSize, value, valueLength);
  return RecordSize(valueLength);
}

u32 FindAttrU32(const u8 *list, u32 length, u32 type, u32 *value) {
  const u8 *v = nullptr;
  u32 l = 0;
  if (!AttrList(list, length).Find(type, &v, &l)) return kRvFunctionFailed;
  // This check must come before Le32, which reads four bytes whatever the record's length.
  if (l != 4) return kRvAttributeValueInvalid;
  if (value != nullptr) *value = AttrList::Le32(v);
  return kRvOk;
}

bool FindAttrBool(const u8 *list, u32 length, u32 type, bool fallback) {
  const u8 *v = nullptr;
  u32 l = 0;
  // An empty value has no first byte; reading v[0] could run past the end of the list.
  if (!AttrList(list, length).Find(type, &v, &l) || l == 0) return fallback;
  return v[0] != 0;
}

}  // namespace qe::pkcs11

QE_API u32 PkcsFindAttrPtr(const u8 *list, u32 length, u32 type, const u8 **value, u32 *valueLength) {
  if (list == nullptr || length == 0) return kRvFunctionFailed;
  return AttrList(list, length).Find(type, value, valueLength) ? kRvOk : kRvFunctionFailed;
}

QE_API u32 PkcsFindAttrData(const u8 *list, u32 length, u32 type, u8 *out, u32 *valueLength) {
  if (valueLength == nullptr) return kRvArgumentsBad;
  const u8 *value = nullptr;
  u32 found = 0;
  if (u32 rc = PkcsFindAttrPtr(list, length, type, &value, &found); rc != kRvOk) return rc;
  // With a null out the incoming *valueLength is not examined, so it need not be set for a size
  // query.
  if (out != nullptr) {
    if (found > *valueLength) return kRvAttributeValueInvalid;
    if (found != 0) std::memcpy(out, value, found);
  }
  *valueLength = found;
  return kRvOk;
}

QE_API u32 GetCertValueFromAttrs(const u8 *list, u32 length, u8 *out, u32 *valueLength) {
  return PkcsFindAttrData(list, length, kCkaValue, out, valueLength);
}

QE_API bool IsObjectPrivate(const u8 *list, u32 length) { return FindAttrBool(list, length, kCkaPrivate, false); }

QE_API u32 RemoveAttr(u32 type, u8 *list, u32 length, u32 *newLength) {
  if (newLength == nullptr) return kRvArgumentsBad;
  AttrList view(list, length);
  // The whole list is checked before anything moves; otherwise a bad record near the end would be
  // noticed only after earlier ones had been shifted.
  if (!view.Valid()) return kRvFunctionFailed;
  // Records only move towards the start, so copying in place never overwrites an unread record.
  u32 written = 0;
  view.ForEach([&](u32 t, const u8 *v, u32 l) {
    if (t == type) return;
    // Source and target overlap when the gap is smaller than the value: after a 12-byte record is
    // removed, a 100-byte value moves down by 12. ForEach has already read this record's type and
    // length, so overwriting its old header does no harm.
    std::memmove(list + written + kAttrHeaderSize, v, l);
    PutLe32(list + written, t);
    PutLe32(list + written + 4, l);
    written += RecordSize(l);
  });
  *newLength = written;
  return kRvOk;
}

// Stores the pointer, not a copy, so value must outlive the use of the record.
QE_API u32 SetAttrValue(BlkPkcsAttrTag *records, u32 count, u32 type, const void *value, u32 valueLength) {
  if (records == nullptr) return kRvNoConversion;
  for (u32 i = 0; i < count; ++i) {
    if (records[i].type != type) continue;
    records[i].value = value;
    records[i].length = valueLength;
    return kRvOk;
  }
  return kRvNoConversion;
}

QE_API u32 ConvertToTemplate(const BlkPkcsAttrTag *records, u32 count, u8 *out, u32 *length) {
  if (length == nullptr || (records == nullptr && count != 0)) return kRvArgumentsBad;
  u64 needed = 0;
  // The length is widened before adding, because RecordSize would wrap in 32 bits for lengths
  // above 0xFFFFFFF7. Values of 4 and 10 bytes need 12 + 18 = 30.
  for (u32 i = 0; i < count; ++i) needed += RecordSize(0) + static_cast<u64>(records[i].length);
  if (needed > 0xFFFFFFFFu) return kRvDataLenRange;
  if (out == nullptr) {
    *length = static_cast<u32>(needed);
    return kRvOk;
  }
  if (*length < needed) {
    *length = static_cast<u32>(needed);
    return kRvBufferTooSmall;
  }
  u32 offset = 0;
  // PutAttr checks no room; the total computed above is what keeps these writes inside out.
  for (u32 i = 0; i < count; ++i) offset += PutAttr(out + offset, records[i].type, records[i].value, records[i].length);
  *length = offset;
  return kRvOk;
}

QE_API u32 PklibReturnData(u8 *out, u64 *length, const void *data, u32 dataLength) {
  if (length == nullptr) return kRvArgumentsBad;
  if (out == nullptr) {
    *length = dataLength;
    return kRvOk;
  }
  if (*length < dataLength) {
    *length = dataLength;
    return kRvBufferTooSmall;
  }
  // data may be null when dataLength is 0.
  if (dataLength != 0) std::memcpy(out, data, dataLength);
  *length = dataLength;
  return kRvOk;
}

namespace {
// Attributes a stored attribute object never holds: the value and the private key components, and for a
// public key also its key value (the key itself lives in the container).
bool StrippedFromStore(u32 type, u32 objectClass) {
  // The range test relies on the PKCS #11 codes from the private exponent to the coefficient being
  // consecutive; the public exponent lies just below them and is kept unless the class is a public
  // key.
  if (type == kCkaValue || (type >= kCkaPrivateExponent && type <= kCkaCoefficient) || type == g_ulCkaSm2D) return true;
  if (objectClass != kCkoPublicKey) return false;
  return type == kCkaModulus || type == kCkaPublicExponent || type == g_ulCkaSm2X || type == g_ulCkaSm2Y;
}
}  // namespace

// Copies with PutAttr, so out and list must not overlap.
QE_API u32 CopyObjectAttrExceptValue(u8 *out, u32 *length, const u8 *list, u32 listLength, u32 objectClass) {
  if (length == nullptr) return kRvArgumentsBad;
  AttrList view(list, listLength);
  if (!view.Valid()) return kRvFunctionFailed;
  // Asks for room for the whole list, even if stripping would shorten it, so no PutAttr below can
  // overrun. A 60-byte list is refused with room 40 even if only 20 bytes would remain, and
  // *length is not updated.
  if (view.length() != 0 && (out == nullptr || *length < view.length())) return kRvBufferTooSmall;
  u32 written = 0;
  view.ForEach([&](u32 t, const u8 *v, u32 l) {
    if (!StrippedFromStore(t, objectClass)) written += PutAttr(out + written, t, v, l);
  });
  *length = written;
  return kRvOk;
}

QE_API u32 _AddRsaPubKeyValueAttr(const BlkAsymKeyTag *key, u8 *out, u32 room, u32 *added) {
  if (key == nullptr || out == nullptr || added == nullptr) return kRvArgumentsBad;
  const u32 modulus = key->length, exponent = key->body.rsa.eLen;
  // Both lengths come from the key block and become copy sizes, so they are held to the size of
  // their fields. An exponent length of 0 passes and gives an empty record.
  if (key->type != ASYM_ALG_RSA || modulus == 0 || modulus > sizeof key->body.rsa.n ||
      exponent > sizeof key->body.rsa.e)
    return kRvFunctionFailed;
  // A 256-byte modulus and a 3-byte exponent need 264 + 11 = 275 bytes.
  const u32 needed = RecordSize(modulus) + RecordSize(exponent);
  if (room < needed) return kRvBufferTooSmall;
  u32 offset = PutAttr(out, kCkaModulus, key->body.rsa.n, modulus);
  offset += PutAttr(out + offset, kCkaPublicExponent, key->body.rsa.e, exponent);
  *added = offset;
  return kRvOk;
}

QE_API u32 _AddSm2PubKeyValueAttr(const BlkAsymKeyTag *key, u8 *out, u32 room, u32 *added) {
  if (key == nullptr || out == nullptr || added == nullptr) return kRvArgumentsBad;
  // Two records of 8 + 32 bytes, 80 in all.
  const u32 needed = 2 * RecordSize(32);
  if (room < needed) return kRvBufferTooSmall;
  u32 offset = PutAttr(out, static_cast<u32>(g_ulCkaSm2X), key->body.sm2.x, 32);
  offset += PutAttr(out + offset, static_cast<u32>(g_ulCkaSm2Y), key->body.sm2.y, 32);
  *added = offset;
  return kRvOk;
}
