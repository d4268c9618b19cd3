// An editable tag-length-value tree whose wire form is chosen by a codec of three callbacks. Every edit
// recomputes the lengths of the node's ancestors, and headers are always written fresh by the codec.
#pragma once

#include "common/runtime/qe_types.h"

enum EnBool : u32 { QE_FALSE = 0, QE_TRUE = 1 };

// Reads one header from data (avail bytes): returns the header length (1..255), or 0 when there is no valid
// header or when the header and its value do not fit in avail. The tree relies on that answer to stay inside
// the buffer.
typedef u32 (*TlvGetTagAndLenFn)(const u8 *data, u32 avail, u32 *tag, u32 *valueLen, EnBool *constructed);
// Write the tag or length (out may be NULL) and return its byte count. They are called with a 16-byte and a
// 256-byte work area: a codec must never write more than that.
typedef u32 (*TlvEncodeTagFn)(u32 tag, u8 *out);
typedef u32 (*TlvEncodeLengthFn)(u32 length, u8 *out);

struct BlkTlvCodecTag {
  TlvGetTagAndLenFn getTagAndLen;
  TlvEncodeTagFn encodeTag;
  TlvEncodeLengthFn encodeLength;
};

struct BlkTlvNodeTag {
  u32 tag;
  u32 length;        // value length; for a node with children the encoded size of its child chain
  u8 *value;         // owned value of a leaf; NULL for an empty leaf and for a node with children
  u8 headerLength;   // bytes of the encoded tag plus the encoded length
  BlkTlvNodeTag *next;
  BlkTlvNodeTag *child;
  BlkTlvNodeTag *parent;
};

// Deepest nesting QeTlvTreeDeflat accepts.
constexpr u32 kTlvMaxDepth = 64;

QE_API u32 QeTlvInit(TlvGetTagAndLenFn getTagAndLen, TlvEncodeTagFn encodeTag, TlvEncodeLengthFn encodeLength,
                     BlkTlvCodecTag **codec);
QE_API u32 QeTlvDeinit(BlkTlvCodecTag *codec);
QE_API u32 QeTlvEncodeTag(const BlkTlvCodecTag *codec, u32 tag, u8 *out, u8 *outLen);
QE_API u32 QeTlvEncodeLen(const BlkTlvCodecTag *codec, u32 len, u8 *out, u8 *outLen);
QE_API u32 QeTlvNewOneNode(const BlkTlvCodecTag *codec, const u8 *data, u32 len, BlkTlvNodeTag **node);
QE_API u32 QeTlvNewOneNode2(const BlkTlvCodecTag *codec, u32 tag, u32 len, const u8 *value, BlkTlvNodeTag **node);
QE_API u32 QeTlvTreeDeflat(const BlkTlvCodecTag *codec, const u8 *data, u32 len, BlkTlvNodeTag **root);
QE_API u32 QeTlvTreeFlat(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *node, u8 *out, u32 *outLen);
QE_API u32 QeTlvTreeFree(BlkTlvNodeTag **node);
QE_API u32 QeTlvTreeAddChild(const BlkTlvCodecTag *codec, BlkTlvNodeTag *parent, BlkTlvNodeTag *child);
QE_API u32 QeTlvTreeAddSibling(const BlkTlvCodecTag *codec, BlkTlvNodeTag *node, BlkTlvNodeTag *newNode);
QE_API u32 QeTlvTreeDelChild(const BlkTlvCodecTag *codec, BlkTlvNodeTag *parent, u32 tag);
QE_API u32 QeTlvTreeDelNode(const BlkTlvCodecTag *codec, BlkTlvNodeTag **first, u32 tag);
QE_API BlkTlvNodeTag *QeTlvFindViaTag(BlkTlvNodeTag *node, u32 tag);
QE_API BlkTlvNodeTag *QeTlvFindViaTag2(BlkTlvNodeTag *node, u32 tag);
QE_API u32 QeTlvTreeCompare(const BlkTlvNodeTag *a, const BlkTlvNodeTag *b);

namespace tlv {

// A codec that the tree functions can use: non-NULL with all three callbacks.
inline bool CodecComplete(const BlkTlvCodecTag *codec) {
  return codec != nullptr && codec->getTagAndLen != nullptr && codec->encodeTag != nullptr &&
         codec->encodeLength != nullptr;
}

}  // namespace tlv
