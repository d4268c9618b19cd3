// Elements of one universal type: decode checks the tag (and for BIT STRING its unused-bits byte) before it
// takes the element; make gives the encoding to put into a larger element.
#pragma once

#include "vemora/asn1/asn1_object.h"

namespace vemora {

class Asn1Primitive : public Asn1Object {
 public:
  explicit Asn1Primitive(u32 tag = 0) : Asn1Object(tag) {}
  // Takes every element.
  virtual int decode(const Asn1Object &element);
  virtual ByteString make() { return encoding_; }

 protected:
  // Takes the element's tag, lengths and encoding by parsing its encoding again.
  int take(const Asn1Object &element);
};

class Asn1Integer : public Asn1Primitive {
 public:
  Asn1Integer() : Asn1Primitive(2) {}
  int decode(const Asn1Object &element) override;
  // The magnitude, with a zero byte in front when its first byte has the top bit set.
  void setValue(const ByteString &magnitude) override;
  void setValue(u32 v);
  static u32 byteCount(u32 v);
};

class Asn1BitString : public Asn1Primitive {
 public:
  Asn1BitString() : Asn1Primitive(3) {}
  // Tag 3, at least 2 content bytes, an unused-bits byte of at most 8.
  int decode(const Asn1Object &element) override;
  // Puts the unused-bits byte in front of the content unless it is already there.
  ByteString make() override;
  int setUnusedBits(u8 n);
  u8 getUnusedBits() const { return unusedBits_; }

 private:
  u8 unusedBits_ = 0;
};

class Asn1ObjectId : public Asn1Primitive {
 public:
  Asn1ObjectId() : Asn1Primitive(6) {}
  int decode(const Asn1Object &element) override;
};

class Asn1OctetString : public Asn1Primitive {
 public:
  Asn1OctetString() : Asn1Primitive(4) {}
  int decode(const Asn1Object &element) override;
  using Asn1Primitive::make;
  // Empty for an empty x, else the encoding as held (x itself is not encoded).
  ByteString make(const ByteString &x) { return x.isEmpty() ? ByteString() : encoding_; }
};

class Asn1ContextTag : public Asn1Primitive {
 public:
  Asn1ContextTag() : Asn1Primitive(0) {}
  // [n]: the tag is kept as 160 + n until make.
  explicit Asn1ContextTag(u32 n) { tag_ = 160 + n; }
  // Tag numbers 0 to 3.
  int decode(const Asn1Object &element) override;
  // The content as a context-specific constructed [n].
  ByteString make() override;
};

}  // namespace vemora
