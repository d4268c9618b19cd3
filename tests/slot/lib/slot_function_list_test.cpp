// The slot function table: the copy rule for every declared size, and the lookup by name.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "slot/lib/slot_function_list.h"

namespace {

// A caller's buffer of `declared` bytes (with room around it to see stray writes), filled with 0xAB.
struct CallerTable {
  // The 64 extra bytes also leave room for the size word when fewer than 4 bytes are declared.
  explicit CallerTable(u32 declared, u32 version = 0x11223344) : bytes(declared + 64, 0xAB) {
    std::memcpy(bytes.data(), &declared, 4);
    // A table declared shorter than 8 bytes has no room for a version, so those bytes keep 0xAB
    // and the refusal test can check them.
    if (declared >= 8) std::memcpy(bytes.data() + 4, &version, 4);
  }
  u32 Word(u32 at) const {
    u32 v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  }
  // Entries are 8 bytes each behind the 8-byte header, so entry 141 starts at byte 1136.
  void *Entry(u32 index) const {
    void *p;
    std::memcpy(&p, bytes.data() + 8 + 8 * index, 8);
    return p;
  }
  std::vector<u8> bytes;
};

// Below 1168 bytes the caller's size and version stay, and the entries that fit are filled: 24
// bytes hold (24 - 8) / 8 = 2. From 1168 on the library writes its own version, and a larger size
// is brought down to 1168.
TEST(SlotFunctionListTest, CopyRuleForEachDeclaredSize) {
  struct Case {
    u32 declared, size, version, entries;
  } cases[] = {
      {16, 16, 0x11223344, 1}, {24, 24, 0x11223344, 2}, {1160, 1160, 0x11223344, 144},
      {1168, 1168, 0x00060300, 142}, {2000, 1168, 0x00060300, 142},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.declared);
    CallerTable t(c.declared);
    ASSERT_EQ(SlotGetFunctionList(reinterpret_cast<BlkSlotFunListTag *>(t.bytes.data())), 0u);
    EXPECT_EQ(t.Word(0), c.size);
    EXPECT_EQ(t.Word(4), c.version);
    EXPECT_EQ(t.Entry(0), reinterpret_cast<void *>(&SlotLibInit));
    if (c.entries >= 2) {
      EXPECT_EQ(t.Entry(1), reinterpret_cast<void *>(&SlotLibFinal));
    }
    if (c.entries >= 142) {
      EXPECT_EQ(t.Entry(141), reinterpret_cast<void *>(&SlotGetEvent));
    }
    // Only the row of 2000 enters this loop: the 832 bytes behind the table must be cleared.
    for (u32 i = c.size; i < c.declared; ++i) ASSERT_EQ(t.bytes[i], 0) << "byte " << i << " not zeroed";
    for (u32 i = c.declared; i < t.bytes.size(); ++i) ASSERT_EQ(t.bytes[i], 0xAB) << "byte " << i << " written";
  }
  BlkSlotFunListTag full{};
  full.size = sizeof full;
  ASSERT_EQ(SlotGetFunctionList(&full), 0u);
  EXPECT_EQ(full.SlotList, &SlotList);
  EXPECT_EQ(full.SlotLockTimeout, &SlotLockTimeout);
  EXPECT_EQ(full.SlotRegDevEventCallback, &SlotRegDevEventCallback);
  EXPECT_EQ(full.reserved[0], nullptr);
  EXPECT_EQ(full.reserved[2], nullptr);
}

TEST(SlotFunctionListTest, NullOrHeaderlessTableIsRefusedUntouched) {
  EXPECT_EQ(SlotGetFunctionList(nullptr), 0xE0603004u);
  // All three sizes fall short of the 8-byte header; 7 is the largest that does.
  for (u32 declared : {0u, 4u, 7u}) {
    CallerTable t(declared);
    EXPECT_EQ(SlotGetFunctionList(reinterpret_cast<BlkSlotFunListTag *>(t.bytes.data())), 0xE0603004u);
    EXPECT_EQ(t.Word(0), declared);
    for (u32 i = 4; i < t.bytes.size(); ++i) ASSERT_EQ(t.bytes[i], 0xAB);
  }
}

TEST(SlotFunctionListTest, LookupByExactName) {
  BlkSlotFunListTag full{};
  full.size = sizeof full;
  ASSERT_EQ(SlotGetFunctionList(&full), 0u);
  // The lookup must give the same pointer as the copied table.
  EXPECT_EQ(SlotGetFunction("SlotGetEvent"), reinterpret_cast<void *>(full.SlotGetEvent));
  EXPECT_EQ(SlotGetFunction("SlotLibInit"), reinterpret_cast<void *>(&SlotLibInit));
  EXPECT_EQ(SlotGetFunction("SlotList"), reinterpret_cast<void *>(&SlotList));
  const std::string longName(65, 'S');
  // Near misses of a real name: other case, empty, one letter short, a trailing space, and 65
  // characters.
  for (const char *name : {"slotgetevent", "", "SlotGetEven", "SlotGetEvent ", longName.c_str()})
    EXPECT_EQ(SlotGetFunction(name), nullptr) << name;
  EXPECT_EQ(SlotGetFunction(nullptr), nullptr);
}

}  // namespace
