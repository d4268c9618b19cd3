// BER/DER reading and writing over a tree of nodes. Tags are one or two octets (the tag value of a two-octet
// tag is first << 8 | second), lengths have at most four significant octets, and the indefinite form 0x80
// is read as length 0. Everything that reads outside input bounds each element by the bytes it was given.
#pragma once

#include "common/runtime/qe_types.h"

// One element header as read (QeBerParse) or one element with an owned copy of its value (QeBerNew).
struct BlkBerElementTag {
  u16 tag;
  u32 length;         // value length in bytes
  u8 *value;          // owned copy (QeBerNew only); NULL after QeBerParse
  u8 headerLength;    // tag octets + length octets as they stand in the input
  u32 constructed;    // 1 when bit 0x20 of the first identifier octet is set
};

// One node of a tree. A node owns its value and its children, not its siblings.
struct BlkBerNodeTag {
  u16 tag;
  u32 length;         // value length; for a constructed node the encoded size of its children
  u8 *value;          // owned value of a primitive node; NULL when empty and for parsed constructed nodes
  u8 headerLength;    // width of tag plus length field used when written; never below the minimal width
  u32 constructed;
  BlkBerNodeTag *next;
  BlkBerNodeTag *child;
  BlkBerNodeTag *parent;
};

// Deepest nesting QeBerTreeDeflat accepts; deeper input is refused as malformed.
constexpr u32 kBerMaxDepth = 64;

QE_API u32 QeBerParse(const u8 *data, u32 len, BlkBerElementTag *element);
QE_API u32 QeBerNew(const u8 *data, u32 len, BlkBerElementTag **element);
QE_API void QeBerFree(BlkBerElementTag *element);
QE_API u32 QeBerCalcTagLenSize(BlkBerElementTag *element);
QE_API u32 QeBerEncodeTag(u16 tag, u8 *out);
QE_API u32 QeBerEncodeLen(u32 len, u32 width, u8 *out);

QE_API u32 QeBerTreeNew(u16 tag, u8 headerLen, u32 len, const u8 *value, BlkBerNodeTag **node);
QE_API u32 QeBerTreeDeflat(const u8 *data, u32 len, BlkBerNodeTag **root);
QE_API void QeBerTreeFree(BlkBerNodeTag *node);
QE_API u32 QeBerTreeFlat(const BlkBerNodeTag *node, u8 *out, u32 *outLen);
QE_API u32 QeBerTreeGetChildren(const BlkBerNodeTag *node, BlkBerNodeTag **array, u32 *count);
QE_API u32 QeBerTreeGetChildrenEx(const BlkBerNodeTag *node, BlkBerNodeTag ***array, u32 *count);
QE_API u32 QeBerTreeCompare(const BlkBerNodeTag *a, const BlkBerNodeTag *b);
QE_API u32 QeBerTreeGetHeadLen(const BlkBerNodeTag *node);
QE_API u32 QeBerTreeAddChild(BlkBerNodeTag *parent, BlkBerNodeTag *child);
QE_API u32 QeBerTreeMerge(u16 tag, BlkBerNodeTag *first, BlkBerNodeTag *second, BlkBerNodeTag **node);

QE_API u32 QeBerGetInteger(const BlkBerNodeTag *node, u32 *value);
// width 2: UCS-2 (characters above U+FFFF as UTF-16 surrogate pairs), 4: UCS-4, anything else: UTF-8;
// all big-endian, followed by a terminator of the output width.
QE_API u32 QeBerCopySTRING(const BlkBerNodeTag *node, u32 width, u8 *out, u32 *outLen);

// Helpers for the other ASN.1 files of the library.
namespace asn1 {

// Number of tag octets of a tag value (1 below 256, else 2).
inline u32 TagOctets(u16 tag) { return tag < 0x100 ? 1 : 2; }
// Whether a tag value has its constructed bit.
inline bool TagConstructed(u16 tag) { return tag < 0x100 ? (tag & 0x20) != 0 : (tag & 0x2000) != 0; }
// Minimal width of tag plus length field.
u32 MinimalHeaderWidth(u16 tag, u32 length);
// Encoded size of a node (its header as it will be written plus its length), 64-bit so sums never wrap.
u64 NodeEncodedSize(const BlkBerNodeTag *node);
// n-th child (0-based) or NULL.
BlkBerNodeTag *ChildAt(const BlkBerNodeTag *node, u32 index);
u32 ChildCount(const BlkBerNodeTag *node);
// Owned copy of len bytes in *copy (NULL for len 0); QE_ERR_NO_MEMORY when allocation fails.
u32 CopyValue(const u8 *src, u32 len, u8 **copy);
// Whether len bytes are strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF): what a
// UTF8String may hold, written or read.
bool IsUtf8(const u8 *text, u32 len);

}  // namespace asn1
