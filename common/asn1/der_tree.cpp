// Node constructors for the element types of certificates, PKCS#7 messages and the software CA.
#include <cstdlib>
#include <cstring>

#include "common/asn1/qe_der_tree.h"
#include "common/asn1/qe_oid.h"
#include "common/runtime/qe_result.h"

namespace {

// A tag value the BER tree can hold: one octet, or a two-octet tag (first octet with all five low bits set).
bool ValidTag(u32 tag) { return tag < 0x100 || (tag <= 0xFFFF && (tag & 0x1F00) == 0x1F00); }

// Null is refused here because QeDerTreeNew would turn it into an empty element. The terminator is
// not part of the value.
u32 NewText(u16 tag, const char *text, BlkBerNodeTag **node) {
  if (text == nullptr) return QE_ERR_INVALID_PARAM;
  return QeDerTreeNew(tag, reinterpret_cast<const u8 *>(text), static_cast<u32>(std::strlen(text)), node);
}

// An element whose value is one prefix byte followed by len bytes.
u32 NewPrefixed(u16 tag, u8 prefix, const u8 *bytes, u32 len, BlkBerNodeTag **node) {
  // The largest length would wrap to 0 in len + 1 below.
  if (len == 0xFFFFFFFFu) return QE_ERR_INVALID_PARAM;
  u8 *value = static_cast<u8 *>(std::malloc(static_cast<size_t>(len) + 1));
  if (value == nullptr) return QE_ERR_NO_MEMORY;
  value[0] = prefix;
  // NewUnsignedInteger passes null bytes with length 0 for the number zero, so the copy has to be
  // skipped then.
  if (len != 0) std::memcpy(value + 1, bytes, len);
  u32 rc = QeBerTreeNew(tag, 0, len + 1, value, node);
  // The temporary goes away as soon as the node exists, so this relies on QeBerTreeNew keeping its
  // own copy of the value. QeDerTreeNewOid relies on the same when it passes a stack array.
  std::free(value);
  return rc;
}

// INTEGER of an unsigned big-endian number: minimal, with a 00 in front of a top bit.
u32 NewUnsignedInteger(const u8 *bytes, u32 len, BlkBerNodeTag **node) {
  // Leading zeros go first, so the top-bit test below sees the first significant byte. 00 00 80
  // shrinks to 80 and becomes 02 02 00 80, while 00 7F becomes 02 01 7F.
  while (len > 0 && bytes[0] == 0) {
    ++bytes;
    --len;
  }
  // Empty or all-zero input still needs one value byte, so the prefix alone forms the INTEGER 0.
  if (len == 0) return NewPrefixed(2, 0, nullptr, 0, node);
  if ((bytes[0] & 0x80) == 0) return QeBerTreeNew(2, 0, len, bytes, node);
  return NewPrefixed(2, 0, bytes, len, node);
}

}  // namespace

// Common path for elements whose value is stored as given. Null data means an empty value whatever
// len says, which is how the containers and NULL below are made.
QE_API u32 QeDerTreeNew(u32 tag, const u8 *data, u32 len, BlkBerNodeTag **node) {
  if (node == nullptr || !ValidTag(tag)) return QE_ERR_INVALID_PARAM;
  if (data == nullptr) len = 0;
  return QeBerTreeNew(static_cast<u16>(tag), 0, len, data, node);
}

// Containers start out empty; the children are attached afterwards.
QE_API u32 QeDerTreeNewSequence(BlkBerNodeTag **node) { return QeDerTreeNew(0x30, nullptr, 0, node); }
QE_API u32 QeDerTreeNewSet(BlkBerNodeTag **node) { return QeDerTreeNew(0x31, nullptr, 0, node); }
QE_API u32 QeDerTreeNewNull(BlkBerNodeTag **node) { return QeDerTreeNew(0x05, nullptr, 0, node); }

QE_API u32 QeDerTreeNewOctString(const u8 *data, u32 len, BlkBerNodeTag **node) {
  return QeDerTreeNew(0x04, data, len, node);
}

QE_API u32 QeDerTreeNewUtf8(const char *text, u32 len, BlkBerNodeTag **node) {
  const u8 *bytes = reinterpret_cast<const u8 *>(text);
  // The element must read back: the library refuses to read a UTF8String that is not UTF-8.
  if (bytes != nullptr && !asn1::IsUtf8(bytes, len)) return QE_ERR_INVALID_DATA;
  return QeDerTreeNew(0x0C, bytes, len, node);
}

QE_API u32 QeDerTreeNewPrintableString(const char *text, BlkBerNodeTag **node) { return NewText(0x13, text, node); }
QE_API u32 QeDerTreeNewUtc(const char *text, BlkBerNodeTag **node) { return NewText(0x17, text, node); }
QE_API u32 QeDerTreeNewGeneralizedTime(const char *text, BlkBerNodeTag **node) { return NewText(0x18, text, node); }

// Null data with length 0 is a valid empty bit string whose value is the single byte 00. Null with
// a length is refused, because NewPrefixed would read from it.
QE_API u32 QeDerTreeNewBitString(const u8 *data, u32 len, BlkBerNodeTag **node) {
  if (node == nullptr || (data == nullptr && len != 0)) return QE_ERR_INVALID_PARAM;
  return NewPrefixed(0x03, 0, data, len, node);  // 00: no unused bits
}

// The bytes are taken as unsigned, so a set top bit does not make the number negative. Leading
// zeros are not kept, so a fixed-width field may read back shorter.
QE_API u32 QeDerTreeNewBigInt(const u8 *bytes, u32 len, BlkBerNodeTag **node) {
  if (node == nullptr || (bytes == nullptr && len != 0)) return QE_ERR_INVALID_PARAM;
  return NewUnsignedInteger(bytes, len, node);
}

QE_API u32 QeDerTreeNewInteger(u32 value, BlkBerNodeTag **node) {
  if (node == nullptr) return QE_ERR_INVALID_PARAM;
  // Big-endian bytes, reduced by NewUnsignedInteger: 128 ends as 00 80 and 65537 as 01 00 01.
  u8 bytes[5] = {0, static_cast<u8>(value >> 24), static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
                 static_cast<u8>(value)};
  return NewUnsignedInteger(bytes, sizeof(bytes), node);
}

QE_API u32 QeDerTreeNewOid(const char *text, BlkBerNodeTag **node) {
  if (node == nullptr) return QE_ERR_INVALID_PARAM;
  // Matches the 127-byte limit that OidTextToValue keeps for its output, as that function is not
  // told the buffer size.
  u8 value[127];
  u32 len = 0;
  u32 rc = asn1::OidTextToValue(text, value, &len);
  if (rc != QE_OK) return rc;
  return QeBerTreeNew(0x06, 0, len, value, node);
}

// Builds an AlgorithmIdentifier: an OID followed by its parameters, with an explicit NULL when
// param is null. A param that already has a parent is refused, since it would end up in two trees.
// On success the new tree owns param; on failure the caller still does.
QE_API u32 QeDerTreeNewSequenceOid(const char *oidText, BlkBerNodeTag *param, BlkBerNodeTag **node) {
  if (node == nullptr || (param != nullptr && param->parent != nullptr)) return QE_ERR_INVALID_PARAM;
  BlkBerNodeTag *oid = nullptr, *null = nullptr, *seq = nullptr;
  u32 rc = QeDerTreeNewOid(oidText, &oid);
  if (rc == QE_OK && param == nullptr) rc = QeDerTreeNewNull(&null);
  if (rc == QE_OK) rc = QeDerTreeNewSequence(&seq);
  // Nothing is attached yet, so each node made so far is freed by itself. param is left alone.
  if (rc != QE_OK) {
    QeBerTreeFree(oid);
    QeBerTreeFree(null);
    return rc;
  }
  QeBerTreeAddChild(seq, oid);
  // param becomes part of the tree only once attached; until then it stays the caller's.
  rc = QeBerTreeAddChild(seq, param != nullptr ? param : null);
  if (rc != QE_OK) {
    // Freeing seq takes the attached OID with it. The NULL node failed to attach, so it needs its
    // own call.
    QeBerTreeFree(seq);
    QeBerTreeFree(null);
    return rc;
  }
  *node = seq;
  return QE_OK;
}

// *node is input and output: the child goes in and its new parent comes out. The tag must be a
// constructed one, as a primitive element cannot hold children. On failure *node still names the
// unchanged child.
QE_API u32 QeDerTreeNewParent(u32 tag, BlkBerNodeTag **node) {
  if (node == nullptr || *node == nullptr || !ValidTag(tag) || !asn1::TagConstructed(static_cast<u16>(tag))) {
    return QE_ERR_INVALID_PARAM;
  }
  BlkBerNodeTag *parent = nullptr;
  u32 rc = QeBerTreeNew(static_cast<u16>(tag), 0, 0, nullptr, &parent);
  if (rc != QE_OK) return rc;
  rc = QeBerTreeAddChild(parent, *node);
  if (rc != QE_OK) {
    QeBerTreeFree(parent);
    return rc;
  }
  *node = parent;
  return QE_OK;
}

// The parameters are listed second before first, but the merge receives *first ahead of *second.
// On success *first holds the merged tree and *second is cleared, so the caller does not free a
// node the tree now owns. On failure both pointers keep their values.
QE_API u32 QeDerTreeNewParent2(u32 tag, BlkBerNodeTag **second, BlkBerNodeTag **first) {
  if (second == nullptr || first == nullptr || *first == nullptr || *second == nullptr || !ValidTag(tag)) {
    return QE_ERR_INVALID_PARAM;
  }
  BlkBerNodeTag *merged = nullptr;
  u32 rc = QeBerTreeMerge(static_cast<u16>(tag), *first, *second, &merged);
  if (rc != QE_OK) return rc;
  *first = merged;
  *second = nullptr;
  return QE_OK;
}

// Clears the caller's pointer as well, so no dangling node is left behind.
QE_API void QeDerTreeFree(BlkBerNodeTag **node) {
  if (node == nullptr) return;
  QeBerTreeFree(*node);
  *node = nullptr;
}
