/*
 * Exercises the hash map: the choice of table size, growing and shrinking with the element count,
 * replacing, removing, iterating and releasing smart-pointer values. Rehashing is observed through
 * the number of bins, and the lifetime of values through a counter of live objects.
 */
#include "karnelo/Bin/LGN30/lgncoll.h"

#include <gtest/gtest.h>

#include <set>

#include "karnelo/Bin/LGN30/lgnhelper.h"

namespace {

TEST(MapSize, PicksTheFirstPrimeNotBelow) {
  struct Case {
    double x;
    // 17.5 has to go up to 23. Above 13316089 no larger prime is picked and the requested size
    // comes back as it is.
    Tokra::u32 bins;
  } cases[] = {{0, 17}, {17, 17}, {17.5, 23}, {52, 53}, {13316089, 13316089}, {13316090, 13316090}};
  for (const Case& c : cases) EXPECT_EQ(LGN::PickHashTableSize(c.x), c.bins) << c.x;
}

TEST(Map, GrowsAtTheThirtyNinthElementTo53Bins) {
  LGN::CLgnMap<Tokra::u32, int> map;
  // With 17 bins, 38 elements are about 2.24 per bin and 39 about 2.29; the growth limit lies
  // between them.
  for (Tokra::u32 k = 0; k < 38; ++k) map.SetAt(k, static_cast<int>(k));
  EXPECT_EQ(map.GetHashTableSize(), 17u);
  map.SetAt(38, 38);
  EXPECT_EQ(map.GetHashTableSize(), 53u);
  for (Tokra::u32 k = 0; k < 39; ++k) {
    int v = -1;
    ASSERT_TRUE(map.Lookup(k, v));
    EXPECT_EQ(v, static_cast<int>(k));
  }
}

TEST(Map, SetAtReplacesAndRemoveForgets) {
  LGN::CLgnMap<Tokra::u64, int> map;
  const Tokra::u64 high = 0x100000001ull;  // same low 32 bits as 1: same hash, different key
  map.SetAt(1, 10);
  map.SetAt(high, 20);
  map.SetAt(1, 11);
  EXPECT_EQ(map.GetCount(), 2u);
  int v = 0;
  EXPECT_TRUE(map.Lookup(1, v));
  EXPECT_EQ(v, 11);
  // Both keys hang in the same bin, so removal must compare the whole key and leave the other
  // element linked.
  EXPECT_TRUE(map.RemoveKey(1));
  EXPECT_FALSE(map.Lookup(1, v));
  EXPECT_TRUE(map.Lookup(high, v));
  EXPECT_EQ(v, 20);
  EXPECT_FALSE(map.RemoveKey(1));
}

TEST(Map, ShrinksWhenTheCountFallsBelowTheLowThreshold) {
  LGN::CLgnMap<Tokra::u32, int> map;
  for (Tokra::u32 k = 0; k < 200; ++k) map.SetAt(k, 0);
  const Tokra::u32 grown = map.GetHashTableSize();
  // Makes sure the table really grew, otherwise there would be nothing to shrink.
  ASSERT_GE(grown, 83u);
  for (Tokra::u32 k = 0; k < 190; ++k) map.RemoveKey(k);
  EXPECT_LT(map.GetHashTableSize(), grown);
  EXPECT_EQ(map.GetCount(), 10u);
}

TEST(Map, IterationVisitsEveryElementOnce) {
  LGN::CLgnMap<Tokra::u32, int> map;
  for (Tokra::u32 k = 0; k < 60; ++k) map.SetAt(k * 7, static_cast<int>(k));
  std::set<Tokra::u32> seen;
  for (auto pos = map.GetStartPosition(); pos != nullptr;) {
    Tokra::u32 key;
    int value;
    // Moves pos on to the next element and leaves it null after the last, which ends the loop.
    map.GetNextAssoc(pos, key, value);
    EXPECT_EQ(key, static_cast<Tokra::u32>(value) * 7);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 60u);
}

struct Counted : LGN::CSmartObject {
  explicit Counted(int* alive) : alive(alive) { ++*alive; }
  ~Counted() override { --*alive; }
  int* alive;
};

TEST(Map, RemoveAllReleasesSmartValues) {
  int alive = 0;
  {
    LGN::CLgnMap<Tokra::u32, LGN::CSmartPtr<Counted>> map;
    for (Tokra::u32 k = 0; k < 25; ++k) map.SetAt(k, LGN::CSmartPtr<Counted>(new Counted(&alive)));
    EXPECT_EQ(alive, 25);
    map.RemoveKey(3);
    EXPECT_EQ(alive, 24);
    map.RemoveAll();
    EXPECT_EQ(alive, 0);
    EXPECT_TRUE(map.IsEmpty());
    map.SetAt(1, LGN::CSmartPtr<Counted>(new Counted(&alive)));  // usable again after RemoveAll
  }
  // The value added after RemoveAll is released by the map's destructor at the end of the block.
  EXPECT_EQ(alive, 0);
}

}  // namespace
