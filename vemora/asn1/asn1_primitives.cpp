/*
 * Typed wrappers over Asn1Object for building and checking single elements. The typed decode
 * methods test the tag first and then let take parse the element's encoding into the object. For
 * output, BIT STRING and context tags build a fresh element in make, while the other types return
 * the encoding they hold.
 */
#include "vemora/asn1/asn1_primitives.h"

namespace vemora {

int Asn1Primitive::take(const Asn1Object &element) { return dump(element.getEncoding(), *this); }

int Asn1Primitive::decode(const Asn1Object &element) {
  take(element);
  return 1;
}

int Asn1Integer::decode(const Asn1Object &element) {
  if (element.getTag() != 2) return 0;
  return take(element);
}

void Asn1Integer::setValue(const ByteString &magnitude) {
  // A leading byte of 80 or more would read as a negative INTEGER, so 80 is stored as 00 80.
  if (!magnitude.isEmpty() && (magnitude.data()[0] & 0x80)) {
    ByteString content(static_cast<u8>(0), 1);
    content.append(magnitude);
    Asn1Object::setValue(content);
    return;
  }
  Asn1Object::setValue(magnitude);
}

u32 Asn1Integer::byteCount(u32 v) {
  u32 n = 1;
  while (v >>= 8) ++n;
  return n;
}

void Asn1Integer::setValue(u32 v) {
  ByteString bytes;
  // Zero still gives one byte, and 256 gives 01 00. The overload called next adds the sign byte,
  // so 128 ends as 00 80.
  for (u32 d = byteCount(v); d-- > 0;) bytes.append(static_cast<u8>(v >> (8 * d)));
  setValue(bytes);
}

int Asn1BitString::decode(const Asn1Object &element) {
  // The length test must come before the read of the first content byte.
  if (element.getTag() != 3 || element.getLength() < 2 || element.contentData()[0] > 8) return 0;
  if (!take(element)) return 0;
  unusedBits_ = contentData()[0];
  return 1;
}

ByteString Asn1BitString::make() {
  if (unusedBits_ > 8) return ByteString();
  u8 first = length_ > 0 ? contentData()[0] : 0;
  if (first == unusedBits_) return encoding_;
  Asn1Object element(tag_);
  ByteString content(&unusedBits_, 1);
  content.append(getValue());
  element.setValue(content);
  return element.getEncoding();
}

int Asn1BitString::setUnusedBits(u8 n) {
  if (n > 8) return 0;
  unusedBits_ = n;
  return 1;
}

int Asn1ObjectId::decode(const Asn1Object &element) {
  if (element.getTag() != 6) return 0;
  return take(element);
}

int Asn1OctetString::decode(const Asn1Object &element) {
  if (element.getTag() != 4) return 0;
  return take(element);
}

int Asn1ContextTag::decode(const Asn1Object &element) {
  if (element.getTag() > 3) return 0;
  return take(element);
}

ByteString Asn1ContextTag::make() {
  // Asn1ContextTag(3) holds tag 163, so n is 3 and the identifier 03 becomes A3, context-specific
  // and constructed.
  u32 n = tag_ - 160;
  Asn1Object element(n <= 31 ? n : 0);
  element.setValue(getValue());
  ByteString encoding = element.getEncoding();
  encoding.setAt(0, static_cast<u8>(encoding.data()[0] + 0xA0));
  return encoding;
}

}  // namespace vemora
