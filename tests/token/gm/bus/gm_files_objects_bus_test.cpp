// Files and objects of a GM application end to end: files in pieces of the card's command size, the names
// the object store reserves, public and private data objects, and container attribute objects, of which
// only the public ones are served from the shared cache.
#include <algorithm>

#include "tests/token/gm/bus/gm_keys_bus_fixture.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_files.h"
#include "token/gm/gm_objects.h"

using namespace talv::gm_testing;

namespace {

class GmFilesTest : public GmKeysBusTest {
 protected:
  // The objects of one kind (0 public, 1 private) the family lists.
  std::vector<u32> Objects(u32 kind) {
    u32 ids[8] = {}, count = 8;
    EXPECT_EQ(list_.ObjectList(kSlot, 0, kind, ids, &count), 0u);
    return std::vector<u32>(ids, ids + std::min<u32>(count, 8));
  }
  u32 Create(const char *name, u32 size, u32 rights = 0xFF) {
    u32 handle = 0;
    EXPECT_EQ(list_.FileCreateViaNameEx(kSlot, 0, name, size, rights, rights, &handle), 0u);
    return handle;
  }
  void SetCommandSize(u16 size) {
    {
      auto lock = card_->lock();
      card_->state().maxCommandData = size;
    }
    ASSERT_EQ(gmSetEvent(Context(), 0x08), 0u);  // the token information is read again
  }
};

TEST_F(GmFilesTest, FilesTravelInPiecesOfTheCommandSize) {
  const u32 handle = Create("data.bin", 5000);
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 31 + 7);
  ClearLog();
  ASSERT_EQ(list_.FileWrite(kSlot, 0, handle, data.data(), 0, 5000), 0u);
  EXPECT_EQ(Seen({0x80, 0x3A}), 3u) << Log();  // pieces of 2048 - 41 bytes
  ClearLog();
  Bytes back(5000);
  ASSERT_EQ(list_.FileRead(kSlot, 0, handle, back.data(), 0, 5000), 0u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(Seen({0x80, 0x38}), 3u) << Log();  // pieces of 2048
  // Exactly one piece is one read; one byte more is two.
  for (u32 n : {2048u, 2049u}) {
    ClearLog();
    ASSERT_EQ(list_.FileRead(kSlot, 0, handle, back.data(), 100, n), 0u);
    EXPECT_EQ(Seen({0x80, 0x38}), n == 2048 ? 1u : 2u);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + n, data.begin() + 100));
  }
  u8 attributes[176];
  ASSERT_EQ(list_.FileGetAttrEx(kSlot, 0, handle, attributes), 0u);
  EXPECT_STREQ(reinterpret_cast<char *>(attributes), "data.bin");
  u32 words[3];
  std::memcpy(words, attributes + 36, sizeof words);
  EXPECT_EQ(words[0], 5000u);
  EXPECT_EQ(words[1], 0xFFu);
  char name[40];
  u32 len = sizeof name;
  ASSERT_EQ(list_.FileGetName(kSlot, 0, handle, name, &len), 0u);
  EXPECT_EQ(std::string(name, len), "data.bin");
  // Found by name from a fresh handle list; deleted.
  u32 found = 0;
  ASSERT_EQ(list_.FileFindEx(kSlot, 0, "data.bin", &found), 0u);
  EXPECT_EQ(found, handle);
  ASSERT_EQ(list_.FileDelete(kSlot, 0, handle), 0u);
  EXPECT_EQ(list_.FileRead(kSlot, 0, handle, back.data(), 0, 10), 0xE0600008u);
}

TEST_F(GmFilesTest, CardCommandSizesThatLeaveNoPieceAreRefused) {
  const u32 handle = Create("small", 100);
  Bytes data(100, 1);
  SetCommandSize(41);
  EXPECT_EQ(list_.FileWrite(kSlot, 0, handle, data.data(), 0, 100), 0xE0602001u);
  SetCommandSize(0);
  EXPECT_EQ(list_.FileRead(kSlot, 0, handle, data.data(), 0, 100), 0xE0602001u);
  SetCommandSize(42);
  EXPECT_EQ(list_.FileWrite(kSlot, 0, handle, data.data(), 0, 100), 0u);
}

TEST_F(GmFilesTest, ObjectNamesAreReserved) {
  Create("QEOB", 10);
  u32 handle = 0;
  EXPECT_EQ(list_.FileCreateViaNameEx(kSlot, 0, "QEOBJ1", 10, 0xFF, 0xFF, &handle), 0xE0603004u);
  EXPECT_EQ(list_.FileFindEx(kSlot, 0, "QEOBJ1", &handle), 0xE060310Au);
  EXPECT_EQ(list_.FileFindEx(kSlot, 0, "QEOBJ", &handle), 0xE060310Au);
  EXPECT_EQ(list_.FileFindEx(kSlot, 0, "QEOB", &handle), 0u);
  u32 id = 0;
  ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 0, 10, &id), 0u);
  // The names list leaves the object store's files out.
  char names[256];
  u32 len = sizeof names;
  ASSERT_EQ(list_.FileEnumName(kSlot, 0, names, &len), 0u);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(std::string(names, len), std::string("QEOB\0\0", 6));
  len = 3;
  EXPECT_EQ(list_.FileEnumName(kSlot, 0, names, &len), 0xE0600005u);
  EXPECT_EQ(len, 6u);
}

TEST_F(GmFilesTest, PublicAndPrivateDataObjects) {
  u32 pub = 0, priv = 0;
  ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 0, 300, &pub), 0u);
  ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 0x8004, 300, &priv), 0u);
  EXPECT_EQ(pub >> 28, 0u);
  EXPECT_EQ(pub & 0x10000, 0u);
  EXPECT_EQ(priv >> 28, 4u);
  EXPECT_EQ(priv & 0x10000, 0x10000u);
  // A name of the store that is not well formed is no object.
  u32 appId = 0;
  ASSERT_EQ(list_.AppGetId(kSlot, 0, &appId), 0u);
  ASSERT_EQ(GMCosFileCreate(kSlot, static_cast<u16>(appId), 0, "QEOBJ12", 4, 0xFF, 0xFF), 0u);
  const Bytes a(300, 0xAA), b(300, 0xBB);
  ASSERT_EQ(list_.ObjectWrite(kSlot, 0, pub, a.data(), 300), 0u);
  ASSERT_EQ(list_.ObjectWrite(kSlot, 0, priv, b.data(), 300), 0u);
  EXPECT_EQ(Objects(0), std::vector<u32>{pub});
  EXPECT_EQ(Objects(1), std::vector<u32>{priv});
  u32 mixed[] = {pub, priv, 0x20008001u};
  u32 count = 3;
  ASSERT_EQ(list_.ObjectFilter(kSlot, 0, 0x8004, mixed, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(mixed[0], priv);
  Bytes back(300);
  u32 len = 300;
  ASSERT_EQ(list_.ObjectRead(kSlot, 0, priv, back.data(), &len), 0u);
  EXPECT_EQ(back, b);
  // Logged out, the card refuses the private object and still hands out the public one.
  ASSERT_EQ(list_.AppClearSecureState(kSlot, 0), 0u);
  len = 300;
  EXPECT_EQ(list_.ObjectRead(kSlot, 0, priv, back.data(), &len), 0xE0616982u);
  len = 300;
  ASSERT_EQ(list_.ObjectRead(kSlot, 0, pub, back.data(), &len), 0u);
  EXPECT_EQ(back, a);
  ASSERT_EQ(Verify(kUserPin), 0u);
  ASSERT_EQ(list_.ObjectDelete(kSlot, 0, pub), 0u);
  EXPECT_TRUE(Objects(0).empty());
}

// Attribute objects of a container key: the public-key attribute is served warm from the shared cache, the
// private-key attribute always comes from the card, whose access check decides.
TEST_F(GmFilesTest, PrivateAttributeObjectsNeverComeFromTheCache) {
  const u32 cnt = NewContainer("Attrs");
  u32 kind2 = 0, kind3 = 0, kind1 = 0;
  ASSERT_EQ(list_.ObjectGetKeyPairId(kSlot, 0, cnt, 2, &kind2, &kind3, &kind1), 0u);
  EXPECT_EQ(kind3 >> 28, 3u);
  u32 back = 0, subType = 0;
  ASSERT_EQ(list_.ObjectGetCntIndex(kSlot, 0, kind3, &back, &subType), 0u);
  EXPECT_EQ(back, cnt & 0xFFFF);
  EXPECT_EQ(subType, 2u);
  for (u32 id : {kind2, kind3}) {
    u32 created = id;
    ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 0, 64, &created), 0u);
    const Bytes value(64, static_cast<u8>(id >> 28));
    ASSERT_EQ(list_.ObjectWrite(kSlot, 0, id, value.data(), 64), 0u);
  }
  EXPECT_EQ(Objects(1), std::vector<u32>{kind3});
  EXPECT_EQ(Objects(0), std::vector<u32>{kind2});
  Bytes out(64);
  for (u32 id : {kind2, kind3}) {
    u32 len = 64;
    ASSERT_EQ(list_.ObjectRead(kSlot, 0, id, out.data(), &len), 0u);
    EXPECT_EQ(out, Bytes(64, static_cast<u8>(id >> 28)));
    ClearLog();
    len = 64;
    ASSERT_EQ(list_.ObjectRead(kSlot, 0, id, out.data(), &len), 0u);
    EXPECT_EQ(Seen() == 0, id == kind2) << Log();
  }
  // Logged out, the private attribute is still asked of the card, whose access check decides.
  ASSERT_EQ(list_.AppClearSecureState(kSlot, 0), 0u);
  ClearLog();
  u32 len = 64;
  list_.ObjectRead(kSlot, 0, kind3, out.data(), &len);
  EXPECT_GE(Seen({0x80, 0x33}), 1u) << Log();
  ASSERT_EQ(Verify(kUserPin), 0u);
  ASSERT_EQ(list_.ObjectDelete(kSlot, 0, kind2), 0u);
  len = 64;
  ASSERT_EQ(list_.ObjectRead(kSlot, 0, kind2, nullptr, &len), 0u);
  EXPECT_EQ(len, 0u);
}

}  // namespace
