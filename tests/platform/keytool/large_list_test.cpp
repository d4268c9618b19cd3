// A key tool's binary property list of 1 MB whose 250,000 dictionary keys all point to one 500,000-byte string.
// Looking for the version key must not cost a pass over that string per entry: this program's time limit (30 s
// in CMakeLists.txt) is far above the reading time; bench/keytool measures it.
#include <gtest/gtest.h>

#include "platform/keytool/key_tool.h"
#include "tests/platform/keytool/binary_plist_builder.h"

namespace talv::keytool {
namespace {

TEST(KeytoolLargeList, ManyKeysSharingOneLongStringAreReadInTime) {
  for (bool utf16 : {false, true}) {
    std::string bytes = testing::SharedKeyList(utf16);
    ASSERT_LE(bytes.size(), kMaxPlistBytes);
    EXPECT_EQ(PlistStringFromBinary(bytes, kVersionKey), std::nullopt) << (utf16 ? "utf-16" : "ascii");
  }
}

// Only the first 65,536 entries of a dictionary are looked at: a key further on is not found.
TEST(KeytoolLargeList, EntriesPastTheBoundAreNotExamined) {
  using testing::Ascii;
  for (size_t entries : {size_t{65'536}, size_t{65'537}}) {
    // Every key but the last is object 1, the last is the version key (object 2); every value is object 3.
    std::string dictionary = testing::Marker(0xD, entries) + std::string(entries - 1, '\x01') + "\x02" +
                             std::string(entries, '\x03');
    std::string bytes = testing::List({dictionary, Ascii("CFBundleName"), Ascii(kVersionKey), Ascii("7.0")},
                                      {4, 1, 0});
    EXPECT_EQ(PlistStringFromBinary(bytes, kVersionKey),
              entries == 65'536 ? std::optional<std::string>("7.0") : std::nullopt) << entries;
  }
}

}  // namespace
}  // namespace talv::keytool
