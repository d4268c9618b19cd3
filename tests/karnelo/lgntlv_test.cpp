/*
 * Exercises the finder that splits bytes into items, each a four-byte little-endian tag, a
 * four-byte little-endian length and the value. TryParse answers malformed input with false and
 * keeps no items, while the constructor throws; Find searches by tag and GetAt by position.
 */
#include "karnelo/Bin/LGN30/lgntlv.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct TlvCase {
  const char* name;
  std::vector<unsigned char> bytes;
  bool ok;
  int items;
};

void PrintTo(const TlvCase& c, std::ostream* os) { *os << c.name; }

class TlvParse : public ::testing::TestWithParam<TlvCase> {};

TEST_P(TlvParse, AcceptsOnlyWellFormedItemLists) {
  const TlvCase& c = GetParam();
  LGN::CTLVFinderT finder;
  EXPECT_EQ(finder.TryParse(c.bytes.data(), static_cast<int>(c.bytes.size())), c.ok);
  EXPECT_EQ(finder.GetCount(), c.items);
}

// The items must fill the input exactly: a good first item does not count when one stray byte
// follows it. The length 0xFFFFFFFF must be refused without the bounds check wrapping round or
// going negative.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlvParse,
    ::testing::Values(
        TlvCase{"one_item", {1, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB}, true, 1},
        TlvCase{"length_past_end", {1, 0, 0, 0, 3, 0, 0, 0, 0xAA, 0xBB}, false, 0},
        TlvCase{"empty", {}, false, 0},
        TlvCase{"short_header", {1, 0, 0, 0, 0, 0, 0}, false, 0},
        TlvCase{"two_items_one_empty", {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0x33}, true, 2},
        TlvCase{"trailing_bytes", {1, 0, 0, 0, 0, 0, 0, 0, 9}, false, 0},
        TlvCase{"huge_length", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tlv, ItemsPointIntoTheFindersOwnCopy) {
  std::vector<unsigned char> bytes = {7, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB, 9, 0, 0, 0, 1, 0, 0, 0, 0xCC};
  LGN::CTLVFinderT finder(bytes.data(), static_cast<int>(bytes.size()));
  // Overwrites the storage the finder was given, so a finder still pointing into it would read
  // zeros below.
  bytes.assign(bytes.size(), 0);  // the caller's bytes may go away
  const LGN::TLVITEM* item = finder.Find(9);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->length, 1u);
  EXPECT_EQ(item->value[0], 0xCC);
  EXPECT_EQ(finder.GetAt(0).value[1], 0xBB);
  EXPECT_EQ(finder.Find(8), nullptr);
}

TEST(Tlv, ConstructorRaisesInvalidData) {
  const unsigned char bad[] = {1, 0, 0, 0, 3, 0, 0, 0, 0xAA};
  try {
    LGN::CTLVFinderT finder(bad, sizeof bad);
    FAIL();
  } catch (const LGN::CLgnException& e) {
    EXPECT_EQ(e.GetCode(), Tokra::LGN_E_INVALID_DATA);
  }
}

}  // namespace
