// Small DER helpers for the message formats (PKCS #7, PKCS #12, key envelopes, certificates issued here):
// a writer that builds elements into byte vectors, and a reader that walks the elements of a flat buffer with
// every length checked against the bytes it was given.
#pragma once

#include <initializer_list>
#include <vector>

#include "common/asn1/qe_ber.h"
#include "common/runtime/qe_types.h"

namespace asn1::der {

using Bytes = std::vector<u8>;

// One element of a flat buffer: its tag, its value and its whole encoding, all pointing into that buffer.
struct Element {
  u16 tag = 0;
  const u8 *value = nullptr;
  u32 length = 0;
  const u8 *whole = nullptr;
  u32 wholeLength = 0;
  bool constructed() const { return TagConstructed(tag); }
};

// Walks the elements of a value one after the other.
class Reader {
 public:
  Reader(const u8 *data, u32 len) : p_(data), n_(data == nullptr ? 0 : len) {}
  explicit Reader(const Element &e) : Reader(e.value, e.length) {}
  bool AtEnd() const { return n_ == 0; }
  // The next element; false (nothing consumed) at the end or for an element that does not fit.
  bool Next(Element &e);
  // The next element when it has tag; false otherwise (nothing consumed then).
  bool Expect(u16 tag, Element &e);
  // The next element when it has tag; true without consuming when the next one has another tag or none.
  bool Optional(u16 tag, Element &e, bool &present);

 private:
  const u8 *p_;
  u32 n_;
};

// Reads a whole buffer as exactly one element.
bool ReadOne(const u8 *data, u32 len, Element &e);
// A non-negative INTEGER of at most 32 bits.
bool ReadU32(const Element &e, u32 &value);
// Whether e is an OID whose value encodes text.
bool IsOid(const Element &e, const char *text);
// A parsed node of an element's whole encoding (for the mapping functions that take nodes); NULL on failure.
BlkBerNodeTag *NodeOf(const Element &e);

// The DER of a tree node; empty when it cannot be written.
Bytes FlatOf(const BlkBerNodeTag *node);
// Hands bytes to a caller in a new buffer that the caller frees (QeMemFree); *out stays as it was on failure.
u32 HandOut(const u8 *data, size_t len, u8 **out, u32 *outLen);

// Writer: tag + minimal length + value.
Bytes Tlv(u16 tag, const u8 *value, u32 len);
inline Bytes Tlv(u16 tag, const Bytes &value) { return Tlv(tag, value.data(), u32(value.size())); }
Bytes Cat(std::initializer_list<const Bytes *> parts);
inline Bytes Seq(std::initializer_list<const Bytes *> parts) { return Tlv(0x30, Cat(parts)); }
Bytes Oid(const char *text);  // empty for text that is no OID
Bytes Uint(u32 value);
// An INTEGER of unsigned big-endian bytes (leading zeros removed, 00 added when the top bit is set).
Bytes UintBytes(const u8 *bytes, u32 len);
inline Bytes Null() { return Bytes{0x05, 0x00}; }
// AlgorithmIdentifier with NULL parameters (withNull) or none.
Bytes AlgId(const char *oid, bool withNull);

}  // namespace asn1::der
