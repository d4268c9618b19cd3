/*
 * Reads DER from flat buffers through a cursor and builds DER from the inside out as byte vectors.
 * On the reading side Next does the parsing and the bounds check, and Expect, Optional and ReadOne
 * rest on it; the elements they yield are views, so the buffer must outlive them. On the writing
 * side Tlv puts a header before finished content, and the OID, INTEGER and algorithm builders go
 * through it. NodeOf and FlatOf cross over to node trees and back.
 */
#include "common/asn1/der_io.h"

#include <cstdlib>
#include <cstring>

#include "common/asn1/qe_oid.h"
#include "common/runtime/qe_result.h"

namespace asn1::der {

bool Reader::Next(Element &e) {
  if (n_ == 0) return false;
  BlkBerElementTag b;
  if (QeBerParse(p_, n_, &b) != QE_OK) return false;
  // Added in 64 bits so that a length near the 32-bit limit cannot wrap and pass the check below.
  u64 whole = u64(b.headerLength) + b.length;
  if (whole > n_) return false;
  e.tag = b.tag;
  e.value = p_ + b.headerLength;
  e.length = b.length;
  e.whole = p_;
  e.wholeLength = u32(whole);
  p_ += whole;
  n_ -= u32(whole);
  return true;
}

bool Reader::Expect(u16 tag, Element &e) {
  // Reading on a copy leaves both the cursor and e unchanged when the tag differs.
  Reader probe = *this;
  Element x;
  if (!probe.Next(x) || x.tag != tag) return false;
  *this = probe;
  e = x;
  return true;
}

bool Reader::Optional(u16 tag, Element &e, bool &present) {
  present = Expect(tag, e);
  return true;
}

bool ReadOne(const u8 *data, u32 len, Element &e) {
  Reader r(data, len);
  return r.Next(e) && r.AtEnd();
}

bool ReadU32(const Element &e, u32 &value) {
  if (e.tag != 0x02 || e.length == 0 || (e.value[0] & 0x80) != 0) return false;
  u32 i = 0;
  while (i + 1 < e.length && e.value[i] == 0) ++i;
  // Counted after the leading zeros, so 00 FF FF FF FF is accepted as 0xFFFFFFFF although it has
  // five bytes.
  if (e.length - i > 4) return false;
  u32 v = 0;
  for (; i < e.length; ++i) v = (v << 8) | e.value[i];
  value = v;
  return true;
}

bool IsOid(const Element &e, const char *text) {
  if (e.tag != 0x06) return false;
  u8 v[128];
  u32 n = 0;
  if (OidTextToValue(text, v, &n) != QE_OK) return false;
  if (n != e.length) return false;
  for (u32 i = 0; i < n; ++i)
    if (v[i] != e.value[i]) return false;
  return true;
}

BlkBerNodeTag *NodeOf(const Element &e) {
  BlkBerNodeTag *node = nullptr;
  // The tree belongs to the caller, who releases it with QeBerTreeFree.
  if (QeBerTreeDeflat(e.whole, e.wholeLength, &node) != QE_OK) return nullptr;
  return node;
}

Bytes FlatOf(const BlkBerNodeTag *node) {
  u32 len = 0;
  if (node == nullptr || QeBerTreeFlat(node, nullptr, &len) != QE_OK || len == 0) return {};
  Bytes out(len);
  if (QeBerTreeFlat(node, out.data(), &len) != QE_OK) return {};
  return out;
}

u32 HandOut(const u8 *data, size_t len, u8 **out, u32 *outLen) {
  if (len > 0xFFFFFFFFu) return QE_ERR_DATA_LENGTH;
  // At least one byte is requested, so empty data still gives a pointer that can be told from
  // failure.
  auto *p = static_cast<u8 *>(std::malloc(len == 0 ? 1 : len));
  if (p == nullptr) return QE_ERR_NO_MEMORY;
  if (len != 0) std::memcpy(p, data, len);
  *out = p;
  *outLen = u32(len);
  return QE_OK;
}

Bytes Tlv(u16 tag, const u8 *value, u32 len) {
  Bytes out;
  out.reserve(len + 8);
  if (tag >= 0x100) out.push_back(u8(tag >> 8));
  out.push_back(u8(tag));
  if (len < 0x80) {
    out.push_back(u8(len));
  } else {
    // Picks the fewest length bytes: 300 is 0x12C, so n is 2 and the field becomes 82 01 2C.
    u8 n = len > 0xFFFFFF ? 4 : len > 0xFFFF ? 3 : len > 0xFF ? 2 : 1;
    out.push_back(u8(0x80 | n));
    for (u8 i = n; i-- > 0;) out.push_back(u8(len >> (8 * i)));
  }
  if (len != 0) out.insert(out.end(), value, value + len);
  return out;
}

Bytes Cat(std::initializer_list<const Bytes *> parts) {
  Bytes out;
  for (const Bytes *p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

Bytes Oid(const char *text) {
  u8 v[128];
  u32 n = 0;
  if (OidTextToValue(text, v, &n) != QE_OK) return {};
  return Tlv(0x06, v, n);
}

Bytes UintBytes(const u8 *bytes, u32 len) {
  while (len > 1 && bytes[0] == 0) {
    ++bytes;
    --len;
  }
  Bytes v;
  // Empty input becomes the INTEGER 0, and 80 becomes 00 80 so that it does not read as negative.
  if (len == 0 || (bytes[0] & 0x80) != 0) v.push_back(0);
  v.insert(v.end(), bytes, bytes + len);
  return Tlv(0x02, v);
}

Bytes Uint(u32 value) {
  u8 b[4] = {u8(value >> 24), u8(value >> 16), u8(value >> 8), u8(value)};
  return UintBytes(b, 4);
}

Bytes AlgId(const char *oid, bool withNull) {
  Bytes o = Oid(oid);
  if (!withNull) return Tlv(0x30, o);
  Bytes n = Null();
  return Seq({&o, &n});
}

}  // namespace asn1::der
