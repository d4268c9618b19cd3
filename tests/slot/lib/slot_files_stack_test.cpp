// Files and objects end to end: slot library, Fat family, device layer, HID transport, virtual bus and the
// emulated Fat token.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "slot/lib/slot_files.h"
#include "tests/slot/lib/slot_fat_fixture.h"

namespace talv::slot_testing {
namespace {

// Takes named files and data objects on an emulated Fat token through their whole life: create,
// write, read back, list, look up and delete. The fixture plugs the token, gives it a known user
// PIN, starts the library and verifies that PIN, so every test begins with the PIN accepted on
// slot 1. Lists are read in two calls, first for the count and then for the entries, and are
// compared before and after a change because the token may already hold files.
class SlotFilesTest : public SlotFatStackTest {
 protected:
  void SetUp() override {
    SlotFatStackTest::SetUp();
    PlugFatToken();
    // Must follow the plugging, which creates the card whose PIN entry is changed and the serial
    // the PIN is keyed to.
    SetUserPin("123456");
    ASSERT_EQ(SlotLibInit(), 0u);
    ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
    ASSERT_EQ(SlotVerifyPin(1, 1, reinterpret_cast<const u8 *>("123456"), 6), 0u);
  }
  static std::vector<u32> Files(u32 kind = 1) {
    u32 count = 0;
    EXPECT_EQ(SlotFileEnum(1, kind, nullptr, &count), 0u);
    std::vector<u32> files(count);
    // With no files the vector's data pointer may be null, which would turn the second call into
    // another count query.
    if (count != 0) {
      EXPECT_EQ(SlotFileEnum(1, kind, files.data(), &count), 0u);
    }
    return files;
  }
};

TEST_F(SlotFilesTest, CreateWriteReadListFindAndDeleteNamedFiles) {
  const std::vector<u32> before = Files();
  u32 file = 0;
  ASSERT_EQ(SlotFileCreateViaName(1, "statement.dat", 300, 1, &file), 0u);
  std::vector<u8> data(300);
  // The bytes run from 1 and wrap after 255, so offset 255 holds 0 and offset 299 holds 44.
  std::iota(data.begin(), data.end(), u8{1});
  ASSERT_EQ(SlotFileWrite(1, file, data.data(), 0, 300), 0u);
  std::vector<u8> back(300);
  ASSERT_EQ(SlotFileRead(1, file, back.data(), 0, 300), 0u);
  EXPECT_EQ(back, data);
  u8 middle[10];
  // A read from inside the file: offset 100 must yield the values 101 to 110, which a read
  // ignoring the offset would not.
  ASSERT_EQ(SlotFileRead(1, file, middle, 100, 10), 0u);
  EXPECT_EQ(std::vector<u8>(middle, middle + 10), std::vector<u8>(data.begin() + 100, data.begin() + 110));

  // Listed, named and found.
  const std::vector<u32> after = Files();
  EXPECT_EQ(after.size(), before.size() + 1);
  u32 count = 0;
  if (!after.empty()) {
    u32 small[1];
    // A count of 0 declares no room, so the call is refused but still answers how many entries
    // there are.
    count = 0;
    EXPECT_EQ(SlotFileEnum(1, 1, small, &count), 0xE0600005u) << "no room";
    EXPECT_EQ(count, after.size());
  }
  char name[64] = {};
  u32 len = sizeof name;
  ASSERT_EQ(SlotFileGetName(1, file, name, &len), 0u);
  EXPECT_STREQ(name, "statement.dat");
  u32 found = 0;
  ASSERT_EQ(slotFileOpenViaName(1, "statement.dat", &found), 0u);
  EXPECT_EQ(found, file);
  ASSERT_EQ(SlotFileFindEx(1, "statement.dat", &found), 0u);
  EXPECT_EQ(found, file);
  // One character short of the stored name, so a prefix match would wrongly find the file.
  EXPECT_EQ(slotFileOpenViaName(1, "statement.da", &found), 0xE060310Au) << "names compare whole";
  BlkFileAttrTag attr{};
  ASSERT_EQ(SlotFileGetAttr(1, file, &attr), 0u);
  EXPECT_EQ(attr.size, 300u);
  BlkFileAttrExTag attrEx{};
  ASSERT_EQ(SlotFileGetAttrEx(1, file, &attrEx), 0u);
  EXPECT_STREQ(attrEx.name, "statement.dat");
  len = 0;
  ASSERT_EQ(SlotFileEnumName(1, nullptr, &len), 0u);
  std::string names(len, '\0');
  ASSERT_EQ(SlotFileEnumName(1, names.data(), &len), 0u);
  // The 14 bytes are the 13 characters and their NUL, so a longer name that merely begins the same
  // does not match.
  EXPECT_NE(names.find(std::string("statement.dat\0", 14)), std::string::npos);

  // Names of 32 characters are the longest.
  const std::string longest(32, 'n'), tooLong(33, 'n');
  u32 other = 0;
  ASSERT_EQ(SlotFileCreateViaName(1, longest.c_str(), 16, 1, &other), 0u);
  EXPECT_EQ(SlotFileCreateViaName(1, tooLong.c_str(), 16, 1, &other), 0xE0603004u);
  EXPECT_EQ(SlotFileCreateViaName(1, "", 16, 1, &other), 0xE0603004u);
  EXPECT_EQ(SlotFileFindEx(1, tooLong.c_str(), &other), 0xE0603004u);

  ASSERT_EQ(SlotFileDelete(1, file), 0u);
  EXPECT_EQ(slotFileOpenViaName(1, "statement.dat", &found), 0xE060310Au);
  // One more than at the start, because the file with the 32-character name is still there.
  EXPECT_EQ(Files().size(), before.size() + 1);
}

TEST_F(SlotFilesTest, CreateWriteReadListAndDeleteDataObjects) {
  u32 id = 0;
  ASSERT_EQ(SlotObjectCreate(1, 0, 64, &id), 0u);
  std::vector<u8> data(64, 0x5A);
  ASSERT_EQ(SlotObjectWrite(1, id, data.data(), 64), 0u);
  u32 len = 0;
  ASSERT_EQ(SlotObjectRead(1, id, nullptr, &len), 0u);
  // The token may report more than the 64 bytes written, so only the first 64 are compared.
  ASSERT_GE(len, 64u);
  std::vector<u8> back(len);
  ASSERT_EQ(SlotObjectRead(1, id, back.data(), &len), 0u);
  EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + 64), data);

  // Listed among the public objects, and kept by a filter on its class.
  u32 count = 0;
  ASSERT_EQ(SlotObjectList(1, 0, nullptr, &count), 0u);
  std::vector<u32> ids(count);
  ASSERT_EQ(SlotObjectList(1, 0, ids.data(), &count), 0u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
  // The filter works in place on both the ids and the count. Entries past the new count are
  // leftovers, so the search below stops at the count and not at the vector's end.
  ASSERT_EQ(SlotObjectFilter(1, 0, ids.data(), &count), 0u);
  EXPECT_NE(std::find(ids.begin(), ids.begin() + count, id), ids.begin() + count);

  u32 handle = 0;
  // The refused creation also receives the address of id, and the calls below still need the first
  // object's id in it.
  const u32 refused[] = {SlotObjectCreate(1, 5, 64, &id), SlotObjectGetKeyPairId(0x00010001, 0, nullptr, nullptr, nullptr)};
  for (u32 rc : refused) EXPECT_EQ(rc, 0xE0603004u);
  EXPECT_EQ(SlotObjectGetHandle(1, 0x80000001, id, &handle), 0xE0603001u) << "GM object handles only";

  ASSERT_EQ(SlotObjectDelete(1, id), 0u);
  ASSERT_EQ(SlotObjectList(1, 0, nullptr, &count), 0u);
  ids.assign(count, 0);
  // As in Files(), an empty list must not lead to a call with a null pointer.
  if (count != 0) {
    ASSERT_EQ(SlotObjectList(1, 0, ids.data(), &count), 0u);
  }
  EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace
}  // namespace talv::slot_testing
