// Flat attribute lists: records {u32 type, u32 length, value} back to back, little-endian, without
// alignment. Templates from a front end and attribute objects read from a token arrive in this form, so
// every lookup validates the records it walks: a record whose header or value runs past the list's length
// makes the list malformed (CKR_FUNCTION_FAILED), never a read past the caller's memory.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"
#include "slot/pkcs11/pkcs_types.h"

struct BlkAsymKeyTag;

// An attribute record in memory, from which lists are built.
struct BlkPkcsAttrTag {
  u32 type;
  const void *value;
  u32 length;
};

constexpr u32 kAttrHeaderSize = 8;

// First record of `type`: pointer to its value and its length. Missing, empty or malformed list: 6.
QE_API u32 PkcsFindAttrPtr(const u8 *list, u32 length, u32 type, const u8 **value, u32 *valueLength);
// The same search, copying the value into out. *valueLength: the room of out in, the value's length out.
// A value longer than the room answers CKR_ATTRIBUTE_VALUE_INVALID and copies nothing (the length is not
// written); a null out only writes the length.
QE_API u32 PkcsFindAttrData(const u8 *list, u32 length, u32 type, u8 *out, u32 *valueLength);
// CKA_VALUE, by the rules of PkcsFindAttrData.
QE_API u32 GetCertValueFromAttrs(const u8 *list, u32 length, u8 *out, u32 *valueLength);
// The first value byte of CKA_PRIVATE; false when absent, empty or the list is malformed.
QE_API bool IsObjectPrivate(const u8 *list, u32 length);
// Removes every record of type, compacting the list in place; writes the new length. Malformed: 6.
QE_API u32 RemoveAttr(u32 type, u8 *list, u32 length, u32 *newLength);
// Points the first record of type among count records at value; none: 0xFFFFFFFF, nothing changed.
QE_API u32 SetAttrValue(BlkPkcsAttrTag *records, u32 count, u32 type, const void *value, u32 valueLength);
// Serialises records into a flat list by the back end's size rule (null out: length only; short: 0x150).
QE_API u32 ConvertToTemplate(const BlkPkcsAttrTag *records, u32 count, u8 *out, u32 *length);
// Hands out data by the back end's size rule: null out writes the length; a short room writes the length
// and answers 0x150; else copies.
QE_API u32 PklibReturnData(u8 *out, u64 *length, const void *data, u32 dataLength);
// Copies the records of list into out, leaving out the values a stored attribute object must not hold
// (CKA_VALUE, private key components, the SM2 private value; for class 2 also the public key value).
// *length: the room of out in (at least listLength), the copied length out. Malformed: 6.
QE_API u32 CopyObjectAttrExceptValue(u8 *out, u32 *length, const u8 *list, u32 listLength, u32 objectClass);
// Append the public key value records (RSA: CKA_MODULUS with the key-length bytes of the modulus field and
// CKA_PUBLIC_EXPONENT; SM2: the X and Y attributes) at out. room: the bytes free at out; too little room or
// a key block of another algorithm or an impossible length: 0x150 / 6, nothing written. *added: the bytes.
QE_API u32 _AddRsaPubKeyValueAttr(const BlkAsymKeyTag *key, u8 *out, u32 room, u32 *added);
QE_API u32 _AddSm2PubKeyValueAttr(const BlkAsymKeyTag *key, u8 *out, u32 room, u32 *added);

namespace qe::pkcs11 {

// A validated view of a flat list: Valid() is false when any record runs past the end.
class AttrList {
 public:
  AttrList(const u8 *data, u32 length) : data_(data), length_(data == nullptr ? 0 : length) {}
  bool Valid() const;
  // First record of type, or false (also for a malformed list).
  bool Find(u32 type, const u8 **value, u32 *valueLength) const;
  // Last record of type (key readers take the last record of a type).
  bool FindLast(u32 type, const u8 **value, u32 *valueLength) const;
  // Calls visit(type, value, length) for every record, in order; stops and answers false on a malformed list.
  template <typename Visit>
  bool ForEach(Visit &&visit) const {
    u64 offset = 0;
    while (offset < length_) {
      if (length_ - offset < kAttrHeaderSize) return false;
      const u32 type = Le32(data_ + offset);
      const u32 valueLength = Le32(data_ + offset + 4);
      if (valueLength > length_ - offset - kAttrHeaderSize) return false;
      visit(type, data_ + offset + kAttrHeaderSize, valueLength);
      offset += kAttrHeaderSize + static_cast<u64>(valueLength);
    }
    return true;
  }
  const u8 *data() const { return data_; }
  u32 length() const { return length_; }

  static u32 Le32(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

 private:
  bool Lookup(u32 type, bool last, const u8 **value, u32 *valueLength) const;

  const u8 *data_;
  u32 length_;
};

// A 4-byte number attribute (CKA_CLASS, CKA_KEY_TYPE, ...): missing 6, a length other than 4 answers
// CKR_ATTRIBUTE_VALUE_INVALID.
u32 FindAttrU32(const u8 *list, u32 length, u32 type, u32 *value);
// A boolean attribute's first byte; fallback when absent or empty.
bool FindAttrBool(const u8 *list, u32 length, u32 type, bool fallback);
// Appends one record at out (no room check: callers size out with RecordSize first).
u32 PutAttr(u8 *out, u32 type, const void *value, u32 valueLength);
inline u32 RecordSize(u32 valueLength) { return kAttrHeaderSize + valueLength; }
void PutLe32(u8 *p, u32 v);

}  // namespace qe::pkcs11
