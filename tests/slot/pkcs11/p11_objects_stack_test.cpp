// The object store against the emulated Fat token: listing by class group and visibility, and deletion down
// to the removal of an emptied container while the token's other containers stay.
#include <algorithm>
#include <functional>
#include <set>

#include "slot/pkcs11/p11_key_checks.h"
#include "slot/pkcs11/p11_object_items.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_object_store.h"
#include "tests/slot/pkcs11/p11_keys_fat_fixture.h"

namespace talv::p11_testing {
namespace {

constexpr u64 kAnyClass = 0xFFFFFFFF;

// A flat attribute list of the given records (numbers as 4 bytes, texts as they stand).
fc::Bytes Template(std::initializer_list<std::pair<u32, fc::Bytes>> records) {
  fc::Bytes out;
  for (const auto &[type, value] : records) {
    for (u32 v : {type, static_cast<u32>(value.size())})
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}
fc::Bytes U32(u32 v) { return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)}; }
fc::Bytes Text(const std::string &s) { return fc::Bytes(s.begin(), s.end()); }

class P11ObjectsTest : public P11KeysFatTest {
 protected:
  // An on-card object written whole, as the object store keeps data objects and secret keys.
  static u32 OnCardObject(u32 slotClass, const fc::Bytes &list) {
    u32 id = 0;
    EXPECT_EQ(XSlotObjectCreate(kApp, slotClass, static_cast<u32>(list.size()), &id), 0u);
    EXPECT_EQ(XSlotObjectWrite(kApp, id, list.data(), static_cast<u32>(list.size())), 0u);
    return id;
  }
  static u64 ItemHandle(u32 cnt, u32 keySpec, u32 kind) {
    u32 handle = 0;
    EXPECT_EQ(MakeCntObjectHandle(1, keySpec, cnt, kind, &handle), 0u);
    return handle;
  }
  static std::set<u64> Listed(u64 objectClass, u64 visibility, u32 *rc = nullptr) {
    u64 handles[64] = {}, count = 64;
    const u32 result = PKLib_ListObject(kSlot, handles, &count, objectClass, visibility);
    if (rc != nullptr) *rc = result;
    EXPECT_LE(count, 64u);
    return result == 0 ? std::set<u64>(handles, handles + count) : std::set<u64>{};
  }
  // With "Container1" of the ready token bad card data: the listing answers success without its items and lists
  // another container's keys and a data object.
  void ExpectTheListingLeavesOnlyTheBadContainerOut() {
    const u32 ready = Container("Container1"), other = Container("Other");
    const BlkAsymKeyTag rsaRecord = RsaRecord(crypto::rsaGenerate(1024));
    ASSERT_EQ(XSlotCntWriteAsymKey(other, 1, 2, &rsaRecord), 0u);
    const u64 publicData = OnCardObject(0, Template({{0x0, U32(0)}, {0x3, Text("public data")}}));
    u32 rc = 1;
    const std::set<u64> listed = Listed(kAnyClass, 0, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(listed.count(ItemHandle(other, 1, kItemPublicKey)), 1u);
    EXPECT_EQ(listed.count(ItemHandle(other, 1, kItemPrivateKey)), 1u);
    EXPECT_EQ(listed.count(publicData), 1u);
    for (u32 kind : {kItemCertificate, kItemPublicKey, kItemPrivateKey})
      EXPECT_EQ(listed.count(ItemHandle(ready, 2, kind)), 0u) << kind;
  }
};

TEST_F(P11ObjectsTest, ListingByClassGroupAndVisibility) {
  const u32 ready = Container("Container1"), rsaCnt = Container("Rsa");
  const BlkAsymKeyTag rsaRecord = RsaRecord(crypto::rsaGenerate(1024));
  ASSERT_EQ(XSlotCntWriteAsymKey(rsaCnt, 1, 2, &rsaRecord), 0u);
  const u64 publicData = OnCardObject(0, Template({{0x0, U32(0)}, {0x3, Text("public data")}}));
  const u64 privateData = OnCardObject(0x8000, Template({{0x0, U32(0)}, {0x2, {1}}, {0x3, Text("private data")}}));
  const u64 secretKey = OnCardObject(4, Template({{0x0, U32(4)}, {0x11, fc::Bytes(16, 7)}}));
  const u64 secretHandle = 0x04000000u | secretKey;

  const std::set<u64> publicItems = {ItemHandle(ready, 2, 2), ItemHandle(ready, 2, 1), ItemHandle(rsaCnt, 1, 2)};
  const std::set<u64> privateItems = {ItemHandle(ready, 2, 3), ItemHandle(rsaCnt, 1, 3)};
  auto joined = [](std::initializer_list<std::set<u64>> parts) {
    std::set<u64> all;
    for (const auto &p : parts) all.insert(p.begin(), p.end());
    return all;
  };
  struct Case {
    u64 objectClass, visibility;
    std::set<u64> expected;
  } cases[] = {
      {kAnyClass, 0, joined({publicItems, privateItems, {publicData, privateData, secretHandle}})},
      {kAnyClass, 1, joined({publicItems, {publicData}})},
      {kAnyClass, 2, joined({privateItems, {privateData, secretHandle}})},
      {1, 0, joined({publicItems, privateItems})},  // the class group, not the class: keys as well
      {3, 1, publicItems},
      {0, 0, {publicData, privateData, secretHandle}},
      {4, 2, {privateData, secretHandle}},
      {kAnyClass, 3, {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Listed(c.objectClass, c.visibility), c.expected) << c.objectClass << " / " << c.visibility;

  // The count is the number of handles written; one short of it writes neither handles nor count.
  const size_t all = cases[0].expected.size();
  u64 handles[16] = {}, count = all - 1;
  EXPECT_EQ(PKLib_ListObject(kSlot, handles, &count, kAnyClass, 0), 7u);
  EXPECT_EQ(count, all - 1);
  EXPECT_EQ(handles[0], 0u);
  EXPECT_EQ(PKLib_ListObject(kSlot, handles, nullptr, kAnyClass, 0), 7u);
}

TEST_F(P11ObjectsTest, DeletingItemsKeepsTheKeyPairAndRemovesTheEmptiedContainerOnly) {
  const u32 ready = Container("Container1"), other = Container("Other");
  ASSERT_EQ(GenKey(other, 2, ASYM_ALG_SM2, 256), 0u);
  ASSERT_EQ(Containers().size(), 2u);

  // The signature certificate goes; the key pair stays.
  ASSERT_EQ(PKLib_DeleteObject(kSlot, ItemHandle(ready, 2, 1)), 0u);
  BlkCntInfoTag info = Info(ready);
  EXPECT_EQ(info.sign.flags, 0x3u);
  // The public key goes; the private key and the container stay.
  ASSERT_EQ(PKLib_DeleteObject(kSlot, ItemHandle(ready, 2, 2)), 0u);
  info = Info(ready);
  EXPECT_EQ(info.sign.flags, 0x2u);
  EXPECT_TRUE(SlotObjectExist(ready, 3, 2, nullptr, nullptr));
  EXPECT_FALSE(SlotObjectExist(ready, 2, 2, nullptr, nullptr));
  // The last item goes with its container; the other container and its keys stay.
  ASSERT_EQ(PKLib_DeleteObject(kSlot, ItemHandle(ready, 2, 3)), 0u);
  EXPECT_EQ(Containers(), std::vector<u32>{other});
  EXPECT_EQ(Info(other).sign.flags, 0x3u);

  // On-card objects go by their handles.
  const u32 data = OnCardObject(0, Template({{0x0, U32(0)}}));
  ASSERT_EQ(Listed(0, 1), std::set<u64>{data});
  ASSERT_EQ(PKLib_DeleteObject(kSlot, data), 0u);
  EXPECT_EQ(Listed(0, 1), std::set<u64>{});
  // A class the handles do not know.
  EXPECT_EQ(SlotDeleteObject_pkcs(kSlot, 0x05000001, 5), 7u);
}

TEST_F(P11ObjectsTest, KeyUsageCodeFollowsTheCertificate) {
  const u32 ready = Container("Container1"), bare = Container("Bare");
  ASSERT_EQ(GenKey(bare, 1, ASYM_ALG_SM2, 256), 0u);
  u32 code = 0;
  // Without a certificate, and with one certificate whose key pair is the only one certified, both usages.
  ASSERT_EQ(GetKeyUsageType(bare, 1, &code), 0u);
  EXPECT_EQ(code, 1u);
  ASSERT_EQ(GetKeyUsageType(ready, 2, &code), 0u);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(GetKeyUsageType(ready, 2, nullptr), 7u);
}

// The ready token whose card data claims more bytes than a certificate can be for the signature key pair's
// certificate, in the container record and in the certificate store alike: a length that wraps a room of
// length + 1 to nothing, one that would have the host allocate 4 GiB, and one just above the bound of 64 KiB.
// The card family refuses the claim where it reads the record, so every object of the container answers the
// card's failure and none sizes a room by the claim.
class P11HostileCertLengthTest : public P11ObjectsTest, public ::testing::WithParamInterface<u32> {
 protected:
  void EditCard(fc::CardState &state) override { ClaimSignCertLength(state, GetParam()); }
};

TEST_P(P11HostileCertLengthTest, ALengthNoCertificateCanHaveIsRefused) {
  constexpr u32 kBadCertData = 0xE0603106;
  const u32 ready = Container("Container1");
  BlkCntInfoTag info{};
  ASSERT_EQ(XSlotCntGetInfo(ready, &info), kBadCertData);
  const BlkAsymKeyTag key = PubKey(ready, 2);
  u8 out[512];
  u32 length = sizeof out, code = 0;
  const struct {
    const char *name;
    std::function<u32()> call;
  } cases[] = {
      {"key usage", [&] { return GetKeyUsageType(ready, 2, &code); }},
      {"certificate check", [&] { return CheckPubKeyForContainerCert(kSlot, kApp, ready, 2, &key); }},
      {"default certificate list", [&] { return SlotReadCertObject_pkcs(kSlot, kApp, ready, 2, out, &length); }},
      {"stored certificate attributes", [&] { return GetCertAttr(0, kApp, ready, 2, 0, out, &length); }},
  };
  for (const auto &c : cases) EXPECT_EQ(c.call(), kBadCertData) << c.name;
}

// The listing leaves the container out whose record cannot be read and lists the token's other objects.
TEST_P(P11HostileCertLengthTest, TheListingLeavesOnlyTheBadContainerOut) {
  ExpectTheListingLeavesOnlyTheBadContainerOut();
}

INSTANTIATE_TEST_SUITE_P(Lengths, P11HostileCertLengthTest, ::testing::Values(0xFFFFFFFFu, 0xFFFFFFFEu, 65537u));

// The ready token whose container record claims 128 MiB for the stored attributes of the signature public key:
// the container information refuses the claim with the family's code for an object size no object can have, and
// the listing passes the container over.
class P11HostileAttrSizeTest : public P11ObjectsTest {
 protected:
  void EditCard(fc::CardState &state) override {
    fc::AllocationTable(state).writeFile(fc::fid::Containers, 1, 88 + 4, fc::Bytes{0, 0, 0, 8});  // public attribute size
  }
};

TEST_F(P11HostileAttrSizeTest, ASizeNoObjectCanHaveIsRefusedAndTheContainerLeftOut) {
  BlkCntInfoTag info{};
  EXPECT_EQ(XSlotCntGetInfo(Container("Container1"), &info), kFatBadObjectSize);
  ExpectTheListingLeavesOnlyTheBadContainerOut();
}

}  // namespace
}  // namespace talv::p11_testing
