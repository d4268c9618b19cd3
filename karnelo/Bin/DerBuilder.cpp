/*
 * Builds DER elements from a tag and already encoded parts. Writing and measuring share one
 * length-size function, so reserved, reported and written sizes agree.
 */
#include "karnelo/Bin/DerBuilder.h"

namespace Tokra {

size_t DerLengthSize(size_t length) {
  size_t octets = 1;
  if (length >= 0x80)
    for (size_t rest = length; rest > 0; rest >>= 8) ++octets;
  return octets;
}

void AppendDerLength(ByteVector& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<u8>(length));
    return;
  }
  const size_t count = DerLengthSize(length) - 1;
  out.push_back(static_cast<u8>(0x80 | count));
  // Highest byte first: 300 (0x012C) has count 2 and becomes 82 01 2C.
  for (size_t i = count; i-- > 0;) out.push_back(static_cast<u8>(length >> (8 * i)));
}

void Append(ByteVector& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

ByteVector DerWrap(u8 tag, std::initializer_list<ByteView> parts) {
  size_t total = 0;
  for (ByteView part : parts) total += part.size();
  ByteVector out;
  out.reserve(1 + DerLengthSize(total) + total);
  out.push_back(tag);
  AppendDerLength(out, total);
  for (ByteView part : parts) Append(out, part);
  return out;
}

}  // namespace Tokra

KRN_API int X_asn1_put_length(unsigned char** position, int length) {
  if (length < 0) return -1;
  const size_t size = Tokra::DerLengthSize(static_cast<size_t>(length));
  // Without a buffer the call only measures; otherwise the caller's pointer ends up just past the
  // length octets. The result counts those octets and the content but not the tag: 300 gives 303.
  if (position != nullptr && *position != nullptr) {
    Tokra::ByteVector octets;
    Tokra::AppendDerLength(octets, static_cast<size_t>(length));
    for (Tokra::u8 b : octets) *(*position)++ = b;
  }
  return length + static_cast<int>(size);
}
