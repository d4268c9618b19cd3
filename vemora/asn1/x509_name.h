// The issuer or subject Name of a certificate as a fixed set of attribute slots (C, L, ST, O, ten OU, CN,
// emailAddress, ten DC). decode fills the slots and keeps the element it read; make gives those bytes back
// unchanged, or a new encoding in slot order once a setter has been called. Values are kept as bytes;
// BMPString values are turned into UTF-8.
#pragma once

#include "vemora/asn1/asn1_object.h"

namespace vemora {

class X509Name {
 public:
  enum StringType : u32 { kPrintable = 0, kBmp = 1, kUtf8 = 2, kIa5 = 5 };
  enum NameEntryType : u32 {
    kCountry = 0,
    kLocality = 1,
    kStateOrProvince = 2,
    kOrganization = 3,
    kOrganizationalUnit = 4,
    kCommonName = 5,
    kEmailAddress = 6,
    kDomainComponent = 7,
  };
  static constexpr u32 kMaxRepeated = 10;

  struct Entry {
    u32 stringType = kUtf8;
    ByteString value;
    // The value of an element with the string tag; 0 (value emptied) for a BMPString that is not valid
    // UTF-16.
    int setValue(u32 tag, const ByteString &content);
    static void tagToType(u32 &out, u32 tag);
    bool isEmpty() const { return value.isEmpty(); }
    void print() const {}
  };

  int setCountry(const ByteString &value, u32 type) { return setSlot(country_, value, type); }
  int setLocality(const ByteString &value, u32 type) { return setSlot(locality_, value, type); }
  int setStateOrProvince(const ByteString &value, u32 type) { return setSlot(stateOrProvince_, value, type); }
  int setOrganization(const ByteString &value, u32 type) { return setSlot(organization_, value, type); }
  int setCommonName(const ByteString &value, u32 type) { return setSlot(commonName_, value, type); }
  int setEmailAddress(const ByteString &value) { return setSlot(emailAddress_, value, kIa5); }
  int addOrganizationalUnit(const ByteString &value, u32 type);
  int addDomainComponent(const ByteString &value, u32 type);

  ByteString getCountry() const { return country_.value; }
  ByteString getLocality() const { return locality_.value; }
  ByteString getStateOrProvince() const { return stateOrProvince_.value; }
  ByteString getOrganization() const { return organization_.value; }
  ByteString getCommonName() const { return commonName_.value; }
  ByteString getEmailAddress() const { return emailAddress_.value; }
  u32 getCommonNameType() const { return commonName_.stringType; }
  u8 getOrganizationalUnitCount() const { return organizationalUnitCount_; }
  u8 getDomainComponentCount() const { return domainComponentCount_; }
  ByteString getOrganizationalUnit(u32 i) const;
  ByteString getDomainComponent(u32 i) const;

  // A SEQUENCE of single-valued RDNs; every slot is emptied first, so a reused object holds only this Name.
  int decode(const Asn1Object &element);
  int decodeRdn(const Asn1Object &element);
  ByteString make() const;
  static int makeRdn(u32 type, const Entry &entry, ByteString &out);
  static void makeAttributeType(u32 type, Asn1Object &out);
  void print() const {}

 private:
  int setSlot(Entry &slot, const ByteString &value, u32 type);
  void clearSlots();

  Entry country_, locality_, stateOrProvince_, organization_;
  Entry organizationalUnits_[kMaxRepeated];
  Entry commonName_, emailAddress_;
  Entry domainComponents_[kMaxRepeated];
  u8 organizationalUnitCount_ = 0;
  u8 domainComponentCount_ = 0;
  Asn1Object raw_;
  bool changed_ = false;
};

// UTF-16 big-endian code units (surrogate pairs joined) to UTF-8 and back; false for input that is not
// valid in its form.
bool utf16BeToUtf8(const ByteString &in, ByteString &out);
bool utf8ToUtf16Be(const ByteString &in, ByteString &out);

}  // namespace vemora
