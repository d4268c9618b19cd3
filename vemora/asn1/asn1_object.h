// The library's own small DER codec. An Asn1Object is one element: its tag number (class and constructed
// bits are not kept, so [0] and a universal 0 both read as 0), its content length, its header length and
// its whole encoding. Asn1ItemList splits the content of a constructed element into its elements.
#pragma once

#include <vector>

#include "vemora/foundation/byte_string.h"

namespace vemora {

class Asn1Object {
 public:
  Asn1Object() = default;
  explicit Asn1Object(u32 tag) { setTag(tag); }
  Asn1Object(const Asn1Object &other);
  Asn1Object &operator=(const Asn1Object &other);
  virtual ~Asn1Object() = default;

  // Parses the first element of in into out; bytes behind it are ignored. 0 (out unchanged) when the
  // element is malformed or runs past the input.
  static int dump(const ByteString &in, Asn1Object &out);
  static int dump(const u8 *data, u32 size, Asn1Object &out);
  int decode(const ByteString &in) { return dump(in, *this); }

  virtual void setValue(const ByteString &content);
  virtual int appendValue(const ByteString &more);
  virtual u32 getTag() const { return tag_; }
  virtual int setTag(u32 tag);
  virtual u32 getLength() const { return length_; }
  virtual ByteString getValue() const;
  virtual u32 getEncodedLength() const { return encoding_.length(); }
  virtual ByteString getEncoding() const { return encoding_; }
  virtual void print() const {}

  u32 getHeaderLength() const { return headerLength_; }
  u32 isConstructed() const { return constructed_; }
  // The content without a copy; valid while this element lives and is not changed.
  const u8 *contentData() const { return encoding_.data() + headerLength_; }

  static bool isConstructedTag(u32 tag) { return tag == 16 || tag == 17; }
  // Bytes of the encoding of a content of len bytes under tag.
  static u32 encodedSize(u32 tag, u32 len);
  // Appends identifier, length octets and content to out.
  static void encodeTlv(u32 tag, const ByteString &content, ByteString &out);

 protected:
  // Takes tag, lengths and encoding of other (and its constructed flag when withConstructed).
  void takeElement(const Asn1Object &other, bool withConstructed);

  u32 tag_ = 0;
  u32 length_ = 0;
  u32 headerLength_ = 0;
  ByteString encoding_;
  u32 constructed_ = 0;
};

class Asn1ItemList {
 public:
  // The elements of content, in order. 0 with the list empty when the content is empty or a part of it does
  // not parse as an element.
  int decode(const ByteString &content);
  int decode(const Asn1Object &element) { return decode(element.getValue()); }
  u32 count() const { return static_cast<u32>(items_.size()); }
  // Copies element i into out (out keeps its own class); 0 for i not below count.
  int getItem(u32 i, Asn1Object &out) const;
  const Asn1Object &operator[](u32 i) const { return items_[i]; }
  void addItem(const Asn1Object &item) { items_.push_back(item); }
  void clear() { items_.clear(); }

 private:
  std::vector<Asn1Object> items_;
};

}  // namespace vemora
