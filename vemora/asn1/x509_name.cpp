/*
 * Translates a Name between DER and the attribute slots. Reading goes from decode through
 * decodeRdn, which finds the slot by comparing object identifier bytes with kAttributes, to
 * Entry::setValue; writing goes from make through makeRdn, which uses the same table. The flag
 * changed_ joins the two directions: while it is false, make answers from raw_ and ignores the
 * slots. The UTF-16 converters serve BMPString values, which are UTF-8 in the slots and UTF-16 in
 * the encoding.
 */
#include "vemora/asn1/x509_name.h"
#include "platform/text/utf8.h"

#include <cstring>

namespace vemora {
namespace {

// Holds the content bytes of an object identifier, without tag and length. The array fits the
// longest row, so length must state how many bytes count.
struct AttributeOid {
  u32 type;
  u8 bytes[10];
  u32 length;
};

// In the order the decoder compares them.
const AttributeOid kAttributes[] = {
    {X509Name::kCountry, {0x55, 0x04, 0x06}, 3},
    {X509Name::kStateOrProvince, {0x55, 0x04, 0x08}, 3},
    {X509Name::kLocality, {0x55, 0x04, 0x07}, 3},
    {X509Name::kOrganization, {0x55, 0x04, 0x0A}, 3},
    {X509Name::kOrganizationalUnit, {0x55, 0x04, 0x0B}, 3},
    {X509Name::kCommonName, {0x55, 0x04, 0x03}, 3},
    {X509Name::kDomainComponent, {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19}, 10},
    {X509Name::kEmailAddress, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}, 9},
};

const AttributeOid *attributeFor(u32 type) {
  for (const AttributeOid &a : kAttributes)
    if (a.type == type) return &a;
  return nullptr;
}

// 0 means that the string type has no tag, and makeRdn then refuses the entry.
u32 universalTag(u32 stringType) {
  switch (stringType) {
    case X509Name::kPrintable: return 19;
    case X509Name::kBmp: return 30;
    case X509Name::kUtf8: return 12;
    case X509Name::kIa5: return 22;
    default: return 0;
  }
}

void appendUtf8(u32 cp, ByteString &out) {
  talv::text::EncodeUtf8(cp, [&](uint8_t byte) { out.append(byte); });
}

void appendUnit(u32 unit, ByteString &out) {
  out.append(static_cast<u8>(unit >> 8));
  out.append(static_cast<u8>(unit));
}

}  // namespace

// in and out must be different objects, because out is cleared before in is read. After a false
// return out may hold the part converted so far.
bool utf16BeToUtf8(const ByteString &in, ByteString &out) {
  out.clear();
  const u8 *p = in.data();
  u32 n = in.length();
  if (n % 2) return false;
  for (u32 i = 0; i < n; i += 2) {
    u32 unit = (p[i] << 8) | p[i + 1];
    // A low surrogate may only follow a high one, and the pair is consumed together below.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= n) return false;
      u32 low = (p[i + 2] << 8) | p[i + 3];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    appendUtf8(unit, out);
  }
  return true;
}

// Needs separate objects for in and out, as utf16BeToUtf8 does, and may also leave partial output
// on failure.
bool utf8ToUtf16Be(const ByteString &in, ByteString &out) {
  out.clear();
  const u8 *p = in.data();
  u32 n = in.length();
  for (u32 i = 0; i < n;) {
    u8 b = p[i];
    // Number of continuation bytes announced by the lead byte; 9 marks a byte that cannot lead,
    // such as 80 or FF.
    u32 extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 9;
    if (extra == 9 || extra > n - i - 1) return false;
    // The mask drops the length marker of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    u32 cp = extra == 0 ? b : b & (0x3F >> extra);
    for (u32 k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static const u32 smallest[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 would give 0, below the 0x80 that two bytes must reach),
    // values past the Unicode range and encoded surrogates.
    if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // For 0x1F600 the offset is 0xF600: its upper bits 0x3D give D83D and its lower ten bits
      // 0x200 give DE00.
      appendUnit(0xD800 + ((cp - 0x10000) >> 10), out);
      appendUnit(0xDC00 + ((cp - 0x10000) & 0x3FF), out);
    } else {
      appendUnit(cp, out);
    }
    i += extra + 1;
  }
  return true;
}

void X509Name::Entry::tagToType(u32 &out, u32 tag) {
  // Every tag other than 19, 22 and 30 is recorded as UTF-8, so a rebuilt Name writes such a value
  // with tag 12.
  out = tag == 19 ? kPrintable : tag == 22 ? kIa5 : tag == 30 ? kBmp : kUtf8;
}

int X509Name::Entry::setValue(u32 tag, const ByteString &content) {
  tagToType(stringType, tag);
  if (tag != 30) {
    value = content;
    return 1;
  }
  // Always UTF-8, whatever the process locale: the texts leave the library as UTF-8.
  if (utf16BeToUtf8(content, value)) return 1;
  // Drops the characters converted before the invalid unit.
  value.clear();
  return 0;
}

// The shared end of all setters; raising changed_ makes the next make rebuild the encoding. For
// kBmp the value must be UTF-8, since makeRdn converts it to UTF-16.
int X509Name::setSlot(Entry &slot, const ByteString &value, u32 type) {
  slot.stringType = type;
  slot.value = value;
  changed_ = true;
  return 1;
}

int X509Name::addOrganizationalUnit(const ByteString &value, u32 type) {
  // A full list refuses the value and leaves changed_ alone.
  if (organizationalUnitCount_ >= kMaxRepeated) return 0;
  return setSlot(organizationalUnits_[organizationalUnitCount_++], value, type);
}

int X509Name::addDomainComponent(const ByteString &value, u32 type) {
  if (domainComponentCount_ >= kMaxRepeated) return 0;
  return setSlot(domainComponents_[domainComponentCount_++], value, type);
}

ByteString X509Name::getOrganizationalUnit(u32 i) const {
  return i < organizationalUnitCount_ ? organizationalUnits_[i].value : ByteString();
}

ByteString X509Name::getDomainComponent(u32 i) const {
  return i < domainComponentCount_ ? domainComponents_[i].value : ByteString();
}

void X509Name::clearSlots() {
  for (Entry *e : {&country_, &locality_, &stateOrProvince_, &organization_, &commonName_, &emailAddress_}) *e = Entry();
  for (u32 i = 0; i < kMaxRepeated; ++i) organizationalUnits_[i] = domainComponents_[i] = Entry();
  organizationalUnitCount_ = domainComponentCount_ = 0;
}

int X509Name::decode(const Asn1Object &element) {
  if (element.getTag() != 16) return 0;
  // From here the former Name is gone, even if an RDN below is refused.
  raw_ = element;
  clearSlots();
  Asn1ItemList rdns;
  if (!rdns.decode(element)) return 0;
  for (u32 i = 0; i < rdns.count(); ++i)
    if (!decodeRdn(rdns[i])) return 0;
  // The slots now come from raw_, so make can return its bytes until a setter runs.
  changed_ = false;
  return 1;
}

int X509Name::decodeRdn(const Asn1Object &element) {
  if (element.getTag() != 17) return 0;
  // A RelativeDistinguishedName of several attributes is refused, and with it the whole Name.
  Asn1ItemList set, pair;
  if (!set.decode(element) || set.count() != 1) return 0;
  if (!pair.decode(set[0]) || pair.count() != 2) return 0;
  const Asn1Object &type = pair[0];
  const Asn1Object &value = pair[1];
  const AttributeOid *match = nullptr;
  // Comparing the lengths first keeps memcmp within the content.
  for (const AttributeOid &a : kAttributes)
    if (type.getLength() == a.length && std::memcmp(type.contentData(), a.bytes, a.length) == 0) match = &a;
  if (!match) return 1;  // an attribute without a slot is skipped
  Entry *slot = nullptr;
  // A single slot met twice keeps the later value, while OU and DC take the next free slot. An
  // eleventh OU or DC fails the whole Name.
  switch (match->type) {
    case kCountry: slot = &country_; break;
    case kStateOrProvince: slot = &stateOrProvince_; break;
    case kLocality: slot = &locality_; break;
    case kOrganization: slot = &organization_; break;
    case kCommonName: slot = &commonName_; break;
    case kEmailAddress: slot = &emailAddress_; break;
    case kOrganizationalUnit:
      if (organizationalUnitCount_ >= kMaxRepeated) return 0;
      slot = &organizationalUnits_[organizationalUnitCount_++];
      break;
    default:
      if (domainComponentCount_ >= kMaxRepeated) return 0;
      slot = &domainComponents_[domainComponentCount_++];
      break;
  }
  // The result is not used: an invalid BMPString leaves its slot empty and the Name still decodes.
  slot->setValue(value.getTag(), value.getValue());
  return 1;
}

ByteString X509Name::make() const {
  // Rebuilding could not restore everything, as the slots lose the original order of the RDNs and
  // the attributes that decodeRdn skipped.
  if (!changed_) return raw_.getEncoding();
  ByteString content, rdn;
  // An entry that is empty or cannot be encoded is left out without failing the Name. Sharing rdn
  // between calls works because makeRdn clears it first.
  auto add = [&](u32 type, const Entry &entry) {
    if (!entry.isEmpty() && makeRdn(type, entry, rdn)) content.append(rdn);
  };
  add(kCountry, country_);
  add(kLocality, locality_);
  add(kStateOrProvince, stateOrProvince_);
  add(kOrganization, organization_);
  for (const Entry &e : organizationalUnits_) add(kOrganizationalUnit, e);
  add(kCommonName, commonName_);
  for (const Entry &e : domainComponents_) add(kDomainComponent, e);
  add(kEmailAddress, emailAddress_);
  Asn1Object sequence(16);
  sequence.setValue(content);
  return sequence.getEncoding();
}

// An unknown type sets only the tag and leaves the value of out alone.
void X509Name::makeAttributeType(u32 type, Asn1Object &out) {
  out.setTag(6);
  const AttributeOid *a = attributeFor(type);
  if (a) out.setValue(ByteString(a->bytes, a->length));
}

// Builds from the inside out, because each outer element wraps a finished encoding: identifier and
// string, then their SEQUENCE, then the SET. On failure out stays empty.
int X509Name::makeRdn(u32 type, const Entry &entry, ByteString &out) {
  out.clear();
  u32 tag = universalTag(entry.stringType);
  if (entry.isEmpty() || tag == 0) return 0;
  Asn1Object attributeType;
  makeAttributeType(type, attributeType);
  ByteString content = entry.value;
  if (entry.stringType == kBmp && !utf8ToUtf16Be(entry.value, content)) return 0;
  Asn1Object value;
  value.setTag(tag);
  value.setValue(content);
  Asn1Object pair(16), set(17);
  pair.setValue(attributeType.getEncoding() + value.getEncoding());
  set.setValue(pair.getEncoding());
  out = set.getEncoding();
  return 1;
}

}  // namespace vemora
