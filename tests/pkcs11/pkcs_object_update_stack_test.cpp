// Updating objects' attributes through templates over the emulated Fat token: the stored attribute objects
// of a container's public key, private key and certificate (never their values), data objects, file
// objects, and the handles and classes PKLib_UpdateObject refuses.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "slot/lib/slot_files.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_object_store.h"
#include "slot/xslot/xslot.h"
#include "tests/pkcs11/attribute_list_builder.h"
#include "tests/pkcs11/pkcs11_fat_fixture.h"
#include "token/funclist/cust_fun_common.h"

namespace talv::pkcs11_testing {
namespace {

// The shipped Fat family whose object writes can be made to answer a card status.
struct RefusingWrites {
  // At zero a write goes through to the saved function; any other value is returned in its place
  // and the card is not written. Both members are static because the replacement is a captureless
  // lambda kept as a plain function pointer, which can carry no state.
  static inline std::atomic<u32> answer{0};
  static inline u32 (*write)(u32, u32, u32, const u8 *, u32) = nullptr;
  // Lets the shipped family fill the whole list, then swaps the one entry. It must go through
  // gc_blkCustFunCommon, since the entry in common_ is Fill itself and would recurse. The original
  // ObjectWrite is saved before the swap, or the lambda would call itself.
  static u32 Fill(BlkTokenFunListTag *list) {
    if (u32 rc = gc_blkCustFunCommon.PlatformFatTokenGetFunList(list); rc != 0) return rc;
    write = list->ObjectWrite;
    list->ObjectWrite = [](u32 slot, u32 app, u32 id, const u8 *data, u32 len) -> u32 {
      return answer != 0 ? answer.load() : write(slot, app, id, data, len);
    };
    return 0;
  }
};

class ObjectUpdateTest : public Pkcs11FatTest {
 protected:
  // The Fat token's one application is addressed by its slot number, so calls that take an
  // application handle get the slot.
  static constexpr u32 kApp = kSlot;

  void BeforePlug() override {
    // The answer is static and outlives a test: the 6A80 test ends with 0xE0616A82 still set,
    // which would refuse the writes of the next one.
    RefusingWrites::answer = 0;
    common_.PlatformFatTokenGetFunList = RefusingWrites::Fill;
    Install();
  }

  void SetUp() override {
    Pkcs11FatTest::SetUp();
    // The count carries the room in and the number of containers out; without at least one,
    // handles[0] would name nothing.
    u32 handles[8], count = 8;
    ASSERT_EQ(XSlotCntList(kApp, handles, &count), 0u);
    ASSERT_GE(count, 1u);
    cnt_ = handles[0];
  }
  // The handle of the first container's signature item of `kind` (1 certificate, 2 public, 3 private key).
  u32 ItemHandle(u32 kind) const {
    // The first argument is the token type and the second the key pair, 2 for signature.
    u32 handle = 0;
    EXPECT_EQ(MakeCntObjectHandle(1, 2, cnt_, kind, &handle), 0u);
    return handle;
  }
  // The stored attribute object of the signature item of class 1, 2 or 3, as its records' types.
  std::vector<std::pair<uint32_t, Bytes>> Stored(u32 objectClass) const {
    u32 pub = 0, pri = 0, cert = 0;
    EXPECT_EQ(XSlotObjectGetKeyPairId(cnt_, 2, &pub, &pri, &cert), 0u);
    const u32 id = objectClass == 2 ? pub : objectClass == 3 ? pri : cert;
    u8 buffer[4096];
    u32 length = sizeof buffer;
    // A failed read gives an empty list, just as an object without records does; the test of the
    // refused write relies on this to see that the attributes are gone.
    if (XSlotObjectRead(kApp, id, buffer, &length) != 0) return {};
    return Records(buffer, length);
  }
  // Keeps the stored order, so comparing the result with a vector checks the order as well as the
  // presence of the types.
  static std::vector<uint32_t> Types(const std::vector<std::pair<uint32_t, Bytes>> &records) {
    std::vector<uint32_t> types;
    for (const auto &[type, value] : records) types.push_back(type);
    return types;
  }
  // Reads the certificate kept for the container's signature pair, which is separate from the
  // attribute object that Stored(1) returns.
  static Bytes ContainerCertificate(u32 cnt) {
    u8 cert[4096];
    u32 length = sizeof cert;
    EXPECT_EQ(XSlotCntReadCert(cnt, 2, cert, &length), 0u);
    return Bytes(cert, cert + length);
  }
  static u32 Update(u32 handle, const AttrBuilder &list) {
    return PKLib_UpdateObject(kSlot, handle, list.data(), list.size());
  }

  u32 cnt_ = 0;
};

TEST_F(ObjectUpdateTest, KeyAttributesAreStoredWithoutTheKeyValue) {
  const AttrBuilder pub = AttrBuilder().Text(CKA_LABEL, "new").Text(CKA_ID, "new#1").Add(CKA_MODULUS, Bytes(128, 7))
                              .Add(CKA_PUBLIC_EXPONENT, {1, 0, 1}).Bool(CKA_VERIFY, true);
  ASSERT_EQ(Update(ItemHandle(2), pub), 0u);
  // Five attributes go in and three are stored: the modulus and public exponent are dropped, and
  // the rest keep the caller's order.
  EXPECT_EQ(Types(Stored(2)), (std::vector<uint32_t>{CKA_LABEL, CKA_ID, CKA_VERIFY}));

  const AttrBuilder pri = AttrBuilder().Text(CKA_LABEL, "new").Add(CKA_MODULUS, Bytes(128, 7))
                              .Add(CKA_PRIVATE_EXPONENT, Bytes(128, 9)).Add(CKA_PRIME_1, Bytes(64, 9));
  ASSERT_EQ(Update(ItemHandle(3), pri), 0u) << "replacing the attributes imports nothing";
  // Here the private exponent and the prime are dropped, while the modulus, left out of the public
  // key's object above, is kept.
  EXPECT_EQ(Types(Stored(3)), (std::vector<uint32_t>{CKA_LABEL, CKA_MODULUS}));
  // A second update replaces the stored object.
  ASSERT_EQ(Update(ItemHandle(2), AttrBuilder().Text(CKA_LABEL, "again")), 0u);
  EXPECT_EQ(Stored(2), (std::vector<std::pair<uint32_t, Bytes>>{{CKA_LABEL, Bytes{'a', 'g', 'a', 'i', 'n'}}}));
}

TEST_F(ObjectUpdateTest, ContentRefusedWith6A80LeavesTheItemWithoutStoredAttributes) {
  // Puts an object in place first, so that finding none later can only come from the refused
  // update.
  ASSERT_EQ(Update(ItemHandle(2), AttrBuilder().Text(CKA_LABEL, "first")), 0u);
  ASSERT_FALSE(Stored(2).empty());
  RefusingWrites::answer = 0xE0616A80;
  EXPECT_EQ(Update(ItemHandle(2), AttrBuilder().Text(CKA_LABEL, "second")), 0u) << "not an error";
  RefusingWrites::answer = 0;
  // The label "first" is gone too: a 6A80 refusal costs the item its earlier attributes and not
  // just the new ones, although the caller was told 0.
  EXPECT_TRUE(Stored(2).empty()) << "the refused object was deleted again";
  RefusingWrites::answer = 0xE0616A82;
  EXPECT_EQ(Update(ItemHandle(2), AttrBuilder().Text(CKA_LABEL, "third")), 0xE0616A82u) << "other statuses fail";
}

TEST_F(ObjectUpdateTest, CertificateUpdateStoresAttributesAndLeavesTheContainersCertificate) {
  const Bytes before = ContainerCertificate(cnt_);
  ASSERT_FALSE(before.empty());
  // The value is filler and no real certificate, yet the update answers 0: it has to be present,
  // but it is neither stored with the attributes nor written to the container.
  const AttrBuilder list = AttrBuilder().Text(CKA_LABEL, "cert").Add(CKA_VALUE, Bytes(300, 0x30)).Text(CKA_ID, "c#1");
  ASSERT_EQ(Update(ItemHandle(1), list), 0u);
  EXPECT_EQ(Types(Stored(1)), (std::vector<uint32_t>{CKA_LABEL, CKA_ID}));
  EXPECT_EQ(ContainerCertificate(cnt_), before);
  EXPECT_EQ(Update(ItemHandle(1), AttrBuilder().Text(CKA_LABEL, "no value")), 6u) << "CKA_VALUE is required";
}

TEST_F(ObjectUpdateTest, DataObjectIsWrittenAgainWhole) {
  const AttrBuilder first = AttrBuilder().U32(CKA_CLASS, 0).Text(CKA_LABEL, "data").Add(CKA_VALUE, {1, 2, 3});
  u32 id = 0;
  ASSERT_EQ(XSlotObjectCreate(kApp, 0, first.size(), &id), 0u);
  ASSERT_EQ(XSlotObjectWrite(kApp, id, first.data(), first.size()), 0u);
  const u32 handle = MakeObjectHandle(kApp, 1, id, 0, 0);
  // This list is longer than the size the object was created with, so the update has to provide
  // more room while the id and the handle stay usable.
  const AttrBuilder second =
      AttrBuilder().U32(CKA_CLASS, 0).Text(CKA_LABEL, "renamed").Add(CKA_VALUE, Bytes(40, 4)).Bool(CKA_PRIVATE, false);
  ASSERT_EQ(Update(handle, second), 0u);
  u8 buffer[256];
  u32 length = sizeof buffer;
  ASSERT_EQ(XSlotObjectRead(kApp, id, buffer, &length), 0u);
  // Unlike the key and certificate items, a data object keeps its class and value: the stored
  // bytes are the caller's list unchanged.
  EXPECT_EQ(Bytes(buffer, buffer + length), second.bytes());

  Bytes malformed = second.bytes();
  // The list now ends inside its last record, so the whole of it has to be checked before the old
  // object is touched.
  malformed.pop_back();
  EXPECT_EQ(PKLib_UpdateObject(kSlot, handle, malformed.data(), malformed.size()), 6u);
  // The previous read left the object's length here; it has to hold the room again.
  length = sizeof buffer;
  ASSERT_EQ(XSlotObjectRead(kApp, id, buffer, &length), 0u);
  EXPECT_EQ(Bytes(buffer, buffer + length), second.bytes()) << "a malformed list deletes nothing";
}

TEST_F(ObjectUpdateTest, FileObjectKeepsItsNameAndFollowsItsFile) {
  u32 file = 0;
  const u8 content[] = {1, 2, 3, 4};
  ASSERT_EQ(XSlotFileCreateViaNameEx(kApp, "f1", sizeof content, 255, 255, &file), 0u);
  ASSERT_EQ(XSlotFileWrite(kApp, file, content, 0, sizeof content), 0u);
  u32 handle = 0;
  ASSERT_EQ(MakeFileObjectHandle(kSlot, kApp, 0, file, &handle), 0u);
  // The top byte marks a file object; the last test sends 0x90ABCDEF to reach the file lookup and
  // 0x81000000 to miss it.
  EXPECT_EQ(handle >> 24, 0x90u);
  u32 again = 0;
  ASSERT_EQ(MakeFileObjectHandle(kSlot, kApp, 0, file, &again), 0u);
  EXPECT_EQ(again, handle) << "the same file of the same application";

  EXPECT_EQ(Update(handle, AttrBuilder().Text(CKA_LABEL, "f2").Add(CKA_VALUE, {9})), 0xD1u) << "another name";
  // This label also differs from "f1", yet the answer is 0x21 and not 0xD1, so the length is
  // judged before the name is compared.
  EXPECT_EQ(Update(handle, AttrBuilder().Text(CKA_LABEL, std::string(33, 'f')).Add(CKA_VALUE, {9})), 0x21u);
  EXPECT_EQ(Update(handle, AttrBuilder().Text(CKA_LABEL, "f1")), 6u) << "no CKA_VALUE";
  u8 read[8] = {};
  ASSERT_EQ(XSlotFileRead(kApp, file, read, 0, sizeof content), 0u);
  EXPECT_EQ(std::memcmp(read, content, sizeof content), 0) << "nothing changed";

  ASSERT_EQ(Update(handle, AttrBuilder().Text(CKA_LABEL, "f1").Add(CKA_VALUE, {7, 7, 7, 7, 7, 7})), 0u);
  u32 fileId = 0, app = 0;
  // The file is looked up again through the handle, because the update grows it from four bytes to
  // six and may leave it under another id; only the handle is relied on to stay the same.
  ASSERT_EQ(ParseFileObjectHandle(kSlot, 1, handle, &fileId, &app), 0u);
  BlkFileAttrExTag attr{};
  ASSERT_EQ(XSlotFileGetAttrEx(app, fileId, &attr), 0u);
  EXPECT_STREQ(attr.name, "f1");
  EXPECT_EQ(attr.size, 6u);
  ASSERT_EQ(XSlotFileRead(app, fileId, read, 0, 6), 0u);
  EXPECT_EQ(Bytes(read, read + 6), Bytes(6, 7));
}

TEST_F(ObjectUpdateTest, HandlesAndClassesThatCannotBeUpdated) {
  const AttrBuilder list = AttrBuilder().Text(CKA_LABEL, "x");
  // The four handles are refused with four different statuses, so a caller can tell a null handle,
  // a class without update, a foreign vendor handle and an unknown file apart.
  EXPECT_EQ(Update(0, list), 0x82u);
  EXPECT_EQ(Update(0x05000001, list), 7u) << "class 5";
  EXPECT_EQ(Update(0x81000000, list), 6u) << "a vendor handle that is no file object";
  EXPECT_EQ(Update(0x90ABCDEF, list), 0xE0600008u) << "a file handle the registry does not know";
  // Class 4 lies outside the classes 1 to 3 whose container items have stored attributes.
  EXPECT_EQ(XSlotCntObjectCreate(kApp, 4, nullptr, 8), 0xE0603004u);
}

}  // namespace
}  // namespace talv::pkcs11_testing
