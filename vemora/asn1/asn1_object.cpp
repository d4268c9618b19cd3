/*
 * Reads and writes single DER elements and splits a run of them into a list. dump parses one
 * element from raw bytes, and setValue goes the other way through encodeTlv. Both leave the whole
 * encoding in the object with its header length, from which getValue cuts the content.
 * Asn1ItemList::decode calls dump repeatedly, stepping by each element's encoded length.
 */
#include "vemora/asn1/asn1_object.h"

namespace vemora {
namespace {

// A tag up to this limit has 24 bits, so one more shift by 7 still fits in 32.
constexpr u32 kHighTagLimit = 0xFFFFFF;

u32 base128Digits(u32 v) {
  u32 n = 1;
  while (v >>= 7) ++n;
  return n;
}

u32 lengthBytes(u32 len) {
  u32 n = 1;
  while (len >>= 8) ++n;
  return n;
}

}  // namespace

Asn1Object::Asn1Object(const Asn1Object &other) { takeElement(other, false); }

Asn1Object &Asn1Object::operator=(const Asn1Object &other) {
  if (this != &other) takeElement(other, false);
  return *this;
}

void Asn1Object::takeElement(const Asn1Object &other, bool withConstructed) {
  tag_ = other.tag_;
  length_ = other.length_;
  headerLength_ = other.headerLength_;
  encoding_ = other.encoding_;
  // Without withConstructed the flag is worked out from the tag again, so a copy may differ from
  // its source here.
  constructed_ = withConstructed ? other.constructed_ : (isConstructedTag(tag_) ? 1 : 0);
}

int Asn1Object::dump(const ByteString &in, Asn1Object &out) { return dump(in.data(), in.length(), out); }

int Asn1Object::dump(const u8 *data, u32 size, Asn1Object &out) {
  if (!data || size == 0) return 0;
  u32 pos = 0;
  u32 tag = data[pos++] & 0x1F;
  if (tag == 0x1F) {
    tag = 0;
    while (true) {
      if (pos >= size) return 0;
      u8 b = data[pos++];
      if (tag > kHighTagLimit) return 0;
      tag = (tag << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
  }
  if (pos >= size) return 0;
  u8 first = data[pos++];
  u32 length = 0;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x80) {
    // Indefinite form: counted as an empty content (certificates are DER and never use it).
    length = 0;
  } else if (first <= 0x84) {
    u32 n = first - 0x80u;
    if (n > size - pos) return 0;
    // At most four length bytes get here, so the shifts lose nothing: 82 01 0A gives 266.
    for (u32 i = 0; i < n; ++i) length = (length << 8) | data[pos++];
  } else {
    return 0;
  }
  // pos <= size here; comparing against the room left cannot wrap as header + length would.
  if (length > size - pos) return 0;
  // The fields of out are written after the last check, which is why a failed parse leaves it
  // unchanged.
  out.tag_ = tag;
  out.length_ = length;
  out.headerLength_ = pos;
  out.encoding_ = ByteString(data, pos + length);
  return 1;
}

void Asn1Object::setValue(const ByteString &content) {
  length_ = content.length();
  ByteString encoding;
  encodeTlv(tag_, content, encoding);
  // The header grows with the content: 200 bytes under tag 4 start with 04 81 C8, a header of 3.
  headerLength_ = encoding.length() - content.length();
  encoding_ = encoding;
}

int Asn1Object::appendValue(const ByteString &more) {
  if (more.isEmpty()) return 0;
  // The element is encoded anew because its length field may widen: 100 bytes plus 50 turn a
  // 2-byte header into 3.
  setValue(getValue() + more);
  return 1;
}

int Asn1Object::setTag(u32 tag) {
  if (tag > 31) return 0;
  // An encoding already held keeps its old identifier byte until the next setValue, so set the tag
  // first.
  tag_ = tag;
  if (isConstructedTag(tag)) constructed_ = 1;
  return 1;
}

ByteString Asn1Object::getValue() const {
  if (headerLength_ >= encoding_.length()) return ByteString();
  return ByteString(encoding_.data() + headerLength_, encoding_.length() - headerLength_);
}

u32 Asn1Object::encodedSize(u32 tag, u32 len) {
  // Must agree with encodeTlv. Tag 16 with 300 bytes of content takes 1 + 1 + 2 + 300 = 304.
  return 1 + (tag >= 31 ? base128Digits(tag) : 0) + 1 + (len >= 128 ? lengthBytes(len) : 0) + len;
}

void Asn1Object::encodeTlv(u32 tag, const ByteString &content, ByteString &out) {
  if (tag < 31) {
    out.append(static_cast<u8>(tag + (isConstructedTag(tag) ? 0x20 : 0)));
  } else {
    out.append(static_cast<u8>(0xDF));
    // Seven bits per byte, highest group first, with the top bit set on each byte but the last:
    // tag 200 follows DF as 81 48.
    for (u32 d = base128Digits(tag); d-- > 0;)
      out.append(static_cast<u8>(((tag >> (7 * d)) & 0x7F) | (d ? 0x80 : 0)));
  }
  u32 len = content.length();
  if (len < 128) {
    out.append(static_cast<u8>(len));
  } else {
    u32 n = lengthBytes(len);
    out.append(static_cast<u8>(0x80 + n));
    for (u32 d = n; d-- > 0;) out.append(static_cast<u8>(len >> (8 * d)));
  }
  out.append(content);
}

int Asn1ItemList::decode(const ByteString &content) {
  items_.clear();
  if (content.isEmpty()) return 0;
  u32 pos = 0;
  while (pos < content.length()) {
    Asn1Object item;
    if (!Asn1Object::dump(content.data() + pos, content.length() - pos, item)) {
      items_.clear();
      return 0;
    }
    // A parsed element has at least a tag and a length byte, so pos advances on each pass and the
    // loop ends.
    pos += item.getEncodedLength();
    items_.push_back(item);
  }
  return 1;
}

int Asn1ItemList::getItem(u32 i, Asn1Object &out) const {
  if (i >= items_.size()) return 0;
  out = items_[i];
  return 1;
}

}  // namespace vemora
