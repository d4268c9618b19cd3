// Serial numbers and the keyUsage extension.
#include "common/asn1/qe_cert.h"
#include "common/asn1/qe_der.h"
#include "common/asn1/qe_der_tree.h"
#include "common/asn1/qe_oid.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

namespace {

// Reads a certificate's serial number and keyUsage out of their DER. The keyUsage path parses the
// extensions element into a tree, walks the extensions until it meets keyUsage and reverses the
// bits of each octet, so that the first named bit ends up as the lowest bit of the result.
u8 ReverseBits(u8 b) {
  u8 r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<u8>(r | ((b >> i) & 1) << (7 - i));
  return r;
}

}  // namespace

QE_API u32 QeCertParseSn(const u8 *serial, u32 len, u8 *out, u32 *outLen) {
  if (serial == nullptr || len == 0 || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  u16 tag = 0;
  u32 valueLen = 0, headerLen = 0;
  u32 rc = QeDerGetTagAndLen(serial, len, &tag, &valueLen, &headerLen);
  if (rc != QE_OK) return rc;
  if (tag != 2 || valueLen == 0) return QE_ERR_INVALID_DATA;
  // The value is returned as encoded, including the zero octet that DER puts before a positive
  // number whose top bit is set.
  return QeGetReturnData(serial + headerLen, valueLen, out, outLen);
}

// Success doesn't mean that usage was written: without extensions, or without keyUsage among them,
// it keeps the caller's value, so callers must set it beforehand.
QE_API u32 QeDerTreeGetKeyUsage(const BlkBerNodeTag *node, u32 *usage) {
  if (node == nullptr || usage == nullptr) return QE_ERR_INVALID_PARAM;
  if (node->tag != 0xA3) return QE_ERR_INVALID_DATA;
  if (node->child == nullptr) return QE_OK;
  const BlkBerNodeTag *list = node->child;
  if (list->tag != 0x30 || list->child == nullptr) return QE_ERR_INVALID_DATA;
  for (const BlkBerNodeTag *ext = list->child; ext != nullptr; ext = ext->next) {
    u32 n = asn1::ChildCount(ext);
    if (ext->tag != 0x30 || (n != 2 && n != 3) || ext->child->tag != 6) return QE_ERR_INVALID_DATA;
    // The value is taken as the last child, because the critical flag before it is optional.
    const BlkBerNodeTag *octets = asn1::ChildAt(ext, n - 1);
    if (octets->tag != 4 || (n == 3 && ext->child->next->tag != 1)) return QE_ERR_INVALID_DATA;
    if (!asn1::OidIs(ext->child, "2.5.29.15")) continue;
    u8 bits[2];
    u32 bitsLen = sizeof(bits);
    u32 rc = QeDerGetBitString2(octets->value, octets->length, bits, &bitsLen);
    if (rc != QE_OK) return rc;
    // 0xC0 (digitalSignature, nonRepudiation) becomes 0x03; decipherOnly, the top bit of the
    // second octet, becomes 0x100.
    u32 first = bitsLen > 0 ? ReverseBits(bits[0]) : 0;
    u32 second = bitsLen > 1 ? ReverseBits(bits[1]) : 0;
    *usage = second << 8 | first;
    return QE_OK;
  }
  return QE_OK;
}

QE_API u32 QeCertParseKeyUsage(const u8 *extensions, u32 len, u32 *usage) {
  if (extensions == nullptr || len == 0 || usage == nullptr) return QE_ERR_INVALID_PARAM;
  BlkBerNodeTag *tree = nullptr;
  u32 rc = QeBerTreeDeflat(extensions, len, &tree);
  if (rc != QE_OK) return rc;
  rc = QeDerTreeGetKeyUsage(tree, usage);
  QeBerTreeFree(tree);
  return rc;
}
