// Small DER writer for the hand-built requests and messages: lengths, tagged wrappers and concatenation.
#pragma once

#include <initializer_list>
#include <span>
#include <vector>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

using ByteVector = std::vector<u8>;
using ByteView = std::span<const u8>;

// Number of octets the DER length takes.
size_t DerLengthSize(size_t length);
void AppendDerLength(ByteVector& out, size_t length);
void Append(ByteVector& out, ByteView bytes);
// tag, DER length of the parts together, then the parts in order.
ByteVector DerWrap(u8 tag, std::initializer_list<ByteView> parts);

}  // namespace Tokra

// Writes the DER length octets at *position and advances it (a null position or *position only counts);
// returns `length` plus the number of length octets.
KRN_API int X_asn1_put_length(unsigned char** position, int length);
