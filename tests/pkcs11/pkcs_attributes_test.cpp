// Flat attribute lists without a token: lookups, malformed lists, serialisation, the stored-attribute copy.
#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto/qe_asym_key.h"
#include "slot/pkcs11/pkcs_attributes.h"
#include "slot/pkcs11/pkcs_vendor.h"
#include "tests/pkcs11/attribute_list_builder.h"

namespace talv::pkcs11_testing {
namespace {

using namespace qe::pkcs11;

// Checks the helpers that read, build and edit flat attribute lists, where a record is an 8-byte
// header with type and length, followed by the value. AttrBuilder makes the input and Records
// parses the output back, so results are compared as type and value pairs instead of raw bytes.
// Result 6 stands for a missing attribute as well as for a malformed list, and 0x150 for an output
// buffer that is too small. The tests share no state; each builds its own lists.
TEST(PkcsAttributes, LookupsTakeTheFirstRecordOfAType) {
  AttrBuilder list;
  list.Text(kCkaLabel, "first").U32(kCkaClass, 2).Text(kCkaLabel, "second").Add(kCkaId, {});
  u8 out[16] = {};
  u32 length = sizeof out;
  ASSERT_EQ(PkcsFindAttrData(list.data(), list.size(), kCkaLabel, out, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), length), "first");
  const u8 *value = nullptr;
  ASSERT_EQ(PkcsFindAttrPtr(list.data(), list.size(), kCkaId, &value, &length), 0u);
  EXPECT_EQ(length, 0u) << "an empty value is found";
  EXPECT_EQ(PkcsFindAttrPtr(list.data(), list.size(), kCkaValue, &value, &length), 6u) << "missing";
  EXPECT_EQ(PkcsFindAttrPtr(list.data(), 0, kCkaLabel, &value, &length), 6u) << "empty list";
  // The null pointer is refused although the size claims 40 bytes, so the pointer has to be
  // checked before the walk starts.
  EXPECT_EQ(PkcsFindAttrPtr(nullptr, 40, kCkaLabel, &value, &length), 6u);

  u32 number = 0;
  EXPECT_EQ(FindAttrU32(list.data(), list.size(), kCkaClass, &number), 0u);
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(FindAttrU32(list.data(), list.size(), kCkaLabel, &number), static_cast<u32>(CKR_ATTRIBUTE_VALUE_INVALID))
      << "a number must have 4 bytes";
}

// The length goes in as the room and comes out as the size of the value, but a refusal leaves it
// alone: 300 bytes against a room of 256 change neither the length nor the buffer. A caller can't
// learn the needed size from this error and has to ask for it with a null buffer.
TEST(PkcsAttributes, ValueLongerThanTheRoomIsRefusedWithoutCopying) {
  AttrBuilder list;
  list.Text(kCkaLabel, std::string(300, 'L'));
  u8 out[256];
  std::memset(out, 0xEE, sizeof out);
  u32 length = sizeof out;
  EXPECT_EQ(PkcsFindAttrData(list.data(), list.size(), kCkaLabel, out, &length),
            static_cast<u32>(CKR_ATTRIBUTE_VALUE_INVALID));
  EXPECT_EQ(length, 256u) << "length not written";
  EXPECT_EQ(out[0], 0xEE);
  // Without a buffer the room does not count: 0 goes in and 300 comes out.
  length = 0;
  EXPECT_EQ(PkcsFindAttrData(list.data(), list.size(), kCkaLabel, nullptr, &length), 0u) << "a length query";
  EXPECT_EQ(length, 300u);
}

// The whole list is checked before a record of it is used. The last case shows this: its first 11
// bytes are a good label record, yet looking up that label gives 6 because one stray byte follows.
TEST(PkcsAttributes, MalformedListsAreRefusedByEveryHelper) {
  const Bytes good = AttrBuilder().Text(kCkaLabel, "abc").bytes();
  struct Case {
    const char *name;
    Bytes list;
  };
  // In the wrapping case 0xFFFFFFF8 plus the 8 header bytes is 0 in 32 bits, so a check that adds
  // before it compares would let the record through.
  const Case cases[] = {
      {"header cut short", Bytes(good.begin(), good.begin() + 5)},
      {"value cut short", Bytes(good.begin(), good.end() - 1)},
      {"length past the end", AttrBuilder().Header(kCkaLabel, 4).bytes()},
      {"length that wraps in 32 bits", AttrBuilder().Text(kCkaId, "x").Header(kCkaLabel, 0xFFFFFFF8).bytes()},
      {"good record, then a torn header", [&] {
         Bytes b = good;
         b.push_back(1);
         return b;
       }()},
  };
  for (const Case &c : cases) {
    // Copied into a buffer of exactly its size, so that ASan sees any read past it.
    std::vector<u8> list(c.list);
    const u32 n = static_cast<u32>(list.size());
    const u8 *value = nullptr;
    u32 length = 0;
    EXPECT_EQ(PkcsFindAttrPtr(list.data(), n, kCkaLabel, &value, &length), 6u) << c.name;
    EXPECT_EQ(PkcsFindAttrPtr(list.data(), n, kCkaClass, &value, &length), 6u) << c.name;
    EXPECT_FALSE(AttrList(list.data(), n).Valid()) << c.name;
    // 77 is a marker: a refused RemoveAttr must leave the length untouched.
    u32 newLength = 77;
    EXPECT_EQ(RemoveAttr(kCkaId, list.data(), n, &newLength), 6u) << c.name;
    EXPECT_EQ(newLength, 77u) << c.name;
    // The 16 spare bytes rule out a lack of room as the reason for the refusal.
    std::vector<u8> out(n + 16);
    u32 room = static_cast<u32>(out.size());
    EXPECT_EQ(CopyObjectAttrExceptValue(out.data(), &room, list.data(), n, kCkoPublicKey), 6u) << c.name;
    // A malformed list gives the same false as an object that is not private, so the result alone
    // doesn't tell the two apart.
    EXPECT_FALSE(IsObjectPrivate(list.data(), n)) << c.name;
  }
}

// The two records need 8 + 5 and 8 + 0 bytes, 21 together. A null output asks for that size.
TEST(PkcsAttributes, ConvertToTemplateFollowsTheSizeRule) {
  const char value[] = "12345";
  const BlkPkcsAttrTag records[] = {{kCkaLabel, value, 5}, {kCkaId, nullptr, 0}};
  u32 length = 0;
  EXPECT_EQ(ConvertToTemplate(records, 2, nullptr, &length), 0u);
  EXPECT_EQ(length, 21u);
  u8 out[21];
  // One byte short is refused, but the needed 21 is written back, which is why the next call
  // succeeds without setting the length again.
  length = 20;
  EXPECT_EQ(ConvertToTemplate(records, 2, out, &length), 0x150u);
  EXPECT_EQ(length, 21u);
  ASSERT_EQ(ConvertToTemplate(records, 2, out, &length), 0u);
  const auto parsed = Records(out, length);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0], std::make_pair(kCkaLabel + 0u, Bytes(value, value + 5)));
  EXPECT_EQ(parsed[1], std::make_pair(kCkaId + 0u, Bytes{}));
}

TEST(PkcsAttributes, SetAttrValueAndPklibReturnData) {
  BlkPkcsAttrTag records[] = {{kCkaLabel, nullptr, 0}, {kCkaLabel, nullptr, 0}};
  const char text[] = "x";
  EXPECT_EQ(SetAttrValue(records, 2, kCkaLabel, text, 1), 0u);
  // This compares addresses: the record keeps the caller's pointer, not a copy, so the text must
  // live as long as the record is used.
  EXPECT_EQ(records[0].value, text);
  EXPECT_EQ(records[1].value, nullptr) << "only the first";
  // A type that has no record is an error; SetAttrValue does not add one.
  EXPECT_EQ(SetAttrValue(records, 2, kCkaId, text, 1), 0xFFFFFFFFu);

  u8 out[4];
  u64 length = 0;
  EXPECT_EQ(PklibReturnData(nullptr, &length, "abcd", 4), 0u);
  EXPECT_EQ(length, 4u);
  // Same rule as ConvertToTemplate: 3 goes in, 0x150 and the needed 4 come out, and the repeated
  // call then fits.
  length = 3;
  EXPECT_EQ(PklibReturnData(out, &length, "abcd", 4), 0x150u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(PklibReturnData(out, &length, "abcd", 4), 0u);
  EXPECT_EQ(std::memcmp(out, "abcd", 4), 0);
}

// The removed records are not neighbours, so the kept ones move by different distances: the label
// by 9 bytes, the last record by 9 + 10 = 19.
TEST(PkcsAttributes, RemoveAttrCompactsEveryRecordOfTheTypeInPlace) {
  AttrBuilder list;
  list.Text(kCkaId, "1").Text(kCkaLabel, "keep").Text(kCkaId, "22").Bool(kCkaPrivate, true);
  Bytes bytes = list.bytes();
  u32 length = 0;
  ASSERT_EQ(RemoveAttr(kCkaId, bytes.data(), static_cast<u32>(bytes.size()), &length), 0u);
  const auto parsed = Records(bytes.data(), length);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].first, kCkaLabel + 0u);
  EXPECT_EQ(parsed[1].first, kCkaPrivate + 0u);
  // Reading the flag shows that the value moved along with its header.
  EXPECT_TRUE(IsObjectPrivate(bytes.data(), length));
}

// The object class decides what is kept. A public key also loses its modulus and its SM2 X
// coordinate, while a private key and a certificate keep them; the value, the private exponent,
// the coefficient and the SM2 private value go in each of the three cases.
TEST(PkcsAttributes, StoredCopyLeavesOutValuesAndPrivateComponents) {
  AttrBuilder list;
  list.Text(kCkaLabel, "k").Add(kCkaModulus, Bytes(8, 1)).Text(kCkaId, "k#1").Add(kCkaValue, {1})
      .Add(kCkaPrivateExponent, {2}).Add(kCkaCoefficient, {3}).Add(static_cast<u32>(g_ulCkaSm2D), Bytes(32, 4))
      .Add(static_cast<u32>(g_ulCkaSm2X), Bytes(32, 5));
  struct Case {
    u32 objectClass;
    std::vector<u32> kept;
  };
  const Case cases[] = {
      {kCkoPublicKey, {kCkaLabel, kCkaId}},
      {kCkoPrivateKey, {kCkaLabel, kCkaModulus, kCkaId, static_cast<u32>(g_ulCkaSm2X)}},
      {kCkoCertificate, {kCkaLabel, kCkaModulus, kCkaId, static_cast<u32>(g_ulCkaSm2X)}},
  };
  for (const Case &c : cases) {
    // The copy only drops records, so the size of the source is enough room.
    std::vector<u8> out(list.size());
    u32 length = list.size();
    ASSERT_EQ(CopyObjectAttrExceptValue(out.data(), &length, list.data(), list.size(), c.objectClass), 0u);
    std::vector<u32> kept;
    for (const auto &[type, value] : Records(out.data(), length)) kept.push_back(type);
    EXPECT_EQ(kept, c.kept) << "class " << c.objectClass;
  }
  // With no input bytes both pointers may be null, and the old length of 99 is replaced by 0.
  u32 length = 99;
  EXPECT_EQ(CopyObjectAttrExceptValue(nullptr, &length, nullptr, 0, kCkoPublicKey), 0u);
  EXPECT_EQ(length, 0u) << "an empty list";
}

// Modulus and exponent become two records: 128 + 3 bytes plus two 8-byte headers make 147, so 146
// is refused.
TEST(PkcsAttributes, PublicKeyValueAddersCheckTheirRoom) {
  BlkAsymKeyTag rsa{};
  rsa.type = ASYM_ALG_RSA;
  rsa.length = 128;
  rsa.body.rsa.eLen = 3;
  u8 out[300];
  u32 added = 0;
  EXPECT_EQ(_AddRsaPubKeyValueAttr(&rsa, out, 128 + 3 + 15, &added), 0x150u);
  ASSERT_EQ(_AddRsaPubKeyValueAttr(&rsa, out, 128 + 3 + 16, &added), 0u);
  EXPECT_EQ(added, 128u + 3 + 16);
  // 4096 bytes would not fit into the 300-byte buffer either, yet the result is 6 and not 0x150:
  // the key length is checked before the room.
  rsa.length = 4096;
  EXPECT_EQ(_AddRsaPubKeyValueAttr(&rsa, out, sizeof out, &added), 6u) << "a length past the modulus field";
  // The length field stays 0 here. The coordinates have a fixed size, so the two records take 2 *
  // (8 + 32) = 80 bytes whatever it says.
  BlkAsymKeyTag sm2{};
  sm2.type = ASYM_ALG_SM2;
  EXPECT_EQ(_AddSm2PubKeyValueAttr(&sm2, out, 79, &added), 0x150u);
  ASSERT_EQ(_AddSm2PubKeyValueAttr(&sm2, out, 80, &added), 0u);
  EXPECT_EQ(added, 80u);
  const auto parsed = Records(out, added);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].first, 0x10002u);
  EXPECT_EQ(parsed[1].first, 0x10003u);
}

}  // namespace
}  // namespace talv::pkcs11_testing
