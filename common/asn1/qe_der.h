// DER on flat byte strings: one element, its header, INTEGER values.
#pragma once

#include "common/runtime/qe_types.h"

// Writes one element and returns its size (0 on failure). out has no size argument: callers size it for the
// value plus at most 5 header and prefix bytes. Tag 6 takes dotted OID text; INTEGER values are minimised;
// BIT STRING values get the 00 unused-bits byte; values above 65,535 bytes are refused.
QE_API u32 QeDerEncode(u32 tag, const u8 *value, u32 len, u8 *out);
// Total element length from its header alone: the header is trusted. Code of this library reads outside data
// with QeDerGetTagAndLen instead, which bounds the element by the bytes given.
QE_API u32 QeDerGetElementLen(const u8 *data, u32 *lenFieldBytes);
QE_API u32 QeDerGetTagAndLen(const u8 *data, u32 len, u16 *tag, u32 *valueLen, u32 *headerLen);
QE_API u32 QeDerSkipTlv(const u8 **p, u32 *remaining, u16 tag);
QE_API u32 QeDerDecodeBigInt(const u8 **p, u32 *remaining, u8 *out, u32 *outLen);

namespace asn1 {

// The bounded form of QeDerEncode: out NULL returns the size the element needs; a size above outSize, or
// any refusal, returns 0 and writes nothing.
u32 DerEncodeBounded(u32 tag, const u8 *value, u32 len, u8 *out, u64 outSize);

}  // namespace asn1
