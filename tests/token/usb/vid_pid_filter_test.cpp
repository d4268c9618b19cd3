/*
 * Checks how lists of USB ids decide which devices a driver takes: a device is matched against a
 * list, exclusions are subtracted from inclusions, and a whole configuration is merged per
 * transport. An entry holds the vendor in its upper 16 bits and the product in its lower 16, and
 * FFFF in either half matches anything.
 */
#include "token/usb/vid_pid_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace QeUsb {
namespace {

// Takes at most 32 entries, the size of the table, because the copy does not check.
BlkVidPidTag List(std::vector<u32> entries) {
  BlkVidPidTag list{};
  list.count = u32(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) list.entries[i] = entries[i];
  return list;
}

std::vector<u32> Entries(const BlkVidPidTag &list) { return {list.entries, list.entries + list.count}; }

TEST(VidPidFilterTest, ExclusionsAreMergedExactly) {
  struct Case {
    const char *name;
    std::vector<u32> include, exclude, merged;
  } cases[] = {
      {"nothing excluded", {0x3C71D080, 0x3C71C105}, {}, {0x3C71D080, 0x3C71C105}},
      {"one exact entry", {0x3C71D080, 0x3C71C105, 0x12340001}, {0x3C71C105}, {0x3C71D080, 0x12340001}},
      {"a whole vendor", {0x3C71D080, 0x12340001, 0x3C71C105}, {0x3C71FFFF}, {0x12340001}},
      {"everything", {0x3C71D080, 0x12340001}, {0xFFFFFFFF}, {}},
      {"wildcard include is not an exact match", {0x3C71FFFF}, {0x3C71D080}, {0x3C71FFFF}},
  };
  // The merge edits the include list in place, closes the gaps and keeps the order of the
  // survivors.
  for (const auto &c : cases) {
    BlkVidPidTag include = List(c.include);
    MergrVidPid(include, List(c.exclude));
    EXPECT_EQ(Entries(include), c.merged) << c.name;
  }
}

TEST(VidPidFilterTest, WildcardHalvesMatch) {
  BlkVidPidTag list = List({0x3C71FFFF, 0xFFFF0001});
  EXPECT_TRUE(ListMatches(list, 0x3C71D080));
  EXPECT_TRUE(ListMatches(list, 0x12340001));
  EXPECT_FALSE(ListMatches(list, 0x12340002));
  list.count = 99;  // a count beyond the table is read as 32
  EXPECT_TRUE(ListMatches(list, 0x3C71D080));
}

TEST(VidPidFilterTest, DisabledTransportsLoseTheirLists) {
  BlkDriverConfigTag cfg{};
  for (auto &l : cfg.include) l = List({0x3C71FFFF});
  // Bit n of the flags goes with list n, so 0x2 keeps only include[1].
  cfg.transportFlags = 0x2;  // CCID only
  BlkDriverConfigTag merged;
  ASSERT_TRUE(CheckDrvConfig(cfg, merged));
  EXPECT_EQ(merged.include[0].count, 0u);
  EXPECT_EQ(merged.include[1].count, 1u);
  EXPECT_EQ(merged.include[2].count, 0u);
  // With its only enabled list emptied by the exclusion, the configuration has nothing left to
  // match and is refused.
  cfg.exclude[1] = List({0xFFFFFFFF});
  EXPECT_FALSE(CheckDrvConfig(cfg, merged));
  cfg.transportFlags = 0;
  EXPECT_FALSE(CheckDrvConfig(cfg, merged));
}

TEST(VidPidFilterTest, NamedEntriesTakePointersAndRefuseNull) {
  BlkVidPidTag include = List({0x3C71D080, 0x12340001}), exclude = List({0x3C71D080});
  MergrVidPid(&include, &exclude);
  EXPECT_EQ(Entries(include), std::vector<u32>{0x12340001});
  // A null argument on either side must leave the other list as it was.
  MergrVidPid(nullptr, &exclude);
  MergrVidPid(&include, nullptr);
  EXPECT_EQ(Entries(include), std::vector<u32>{0x12340001});
  BlkDriverConfigTag cfg{}, merged{};
  cfg.transportFlags = 0x1;
  cfg.include[0] = List({0x3C71FFFF});
  EXPECT_TRUE(CheckDrvConfig(&cfg, &merged));
  EXPECT_FALSE(CheckDrvConfig(nullptr, &merged));
  EXPECT_FALSE(CheckDrvConfig(&cfg, nullptr));
}

}  // namespace
}  // namespace QeUsb
