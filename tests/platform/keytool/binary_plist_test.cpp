// Key tools' versions from binary property lists: well-formed lists give their string, and lists whose
// offsets, counts, references or strings are out of bounds give nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/keytool/key_tool.h"
#include "tests/platform/keytool/binary_plist_builder.h"
#include "tests/support/temp_folder.h"

namespace talv::keytool {
namespace {

using testing::Ascii;
using testing::Be;
using testing::Layout;
using testing::List;
using testing::Utf16;

// A dictionary of one entry: key object 1, value object 2.
const std::string kDict = "\xD1\x01\x02";
const std::string kKey = Ascii(kVersionKey);

// The usual list, with the version's object given.
std::string VersionList(const std::string &value) { return List({kDict, kKey, value}); }

TEST(BinaryPlist, ReadsTheStringOfTheKey) {
  struct Case {
    const char *what;
    std::string bytes;
    std::optional<std::string> value;
  } cases[] = {
      {"ascii", VersionList(Ascii("2.1.0")), "2.1.0"},
      {"empty", VersionList(Ascii("")), ""},
      {"long ascii", VersionList(Ascii("1.2.3.4.5.6.7.8.9")), "1.2.3.4.5.6.7.8.9"},
      {"utf-16", VersionList(Utf16({0x7248, 0x672C, 0x0032})), "版本2"},
      {"surrogate pair", VersionList(Utf16({0xD83D, 0xDE00})), "\xF0\x9F\x98\x80"},
      {"two-byte offsets and references",
       List({"\xD1" + Be(1, 2) + Be(2, 2), kKey, Ascii("3.0")}, {2, 2, 0}), "3.0"},
      {"second entry", List({"\xD2\x01\x02\x03\x04", Ascii("CFBundleName"), kKey, Ascii(kVersionKey), Ascii("4.0")}),
       "4.0"},
      {"top object not first", List({kKey, Ascii("5.0"), std::string("\xD1\x00\x01", 3)}, {1, 1, 2}), "5.0"},
      {"other key", List({kDict, Ascii("CFBundleVersion"), Ascii("9")}), std::nullopt},
      {"integer value", VersionList("\x10\x05"), std::nullopt},
      {"top is no dictionary", List({Ascii("x"), kKey, Ascii("1")}), std::nullopt},
      {"non-ascii byte in an ascii string", VersionList("\x52\x31\xE9"), std::nullopt},
      {"lone low surrogate", VersionList(Utf16({0xDE00})), std::nullopt},
      {"high surrogate at the end", VersionList(Utf16({0x0031, 0xD83D})), std::nullopt},
      {"high surrogate without low", VersionList(Utf16({0xD83D, 0x0031})), std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(c.value, PlistStringFromBinary(c.bytes, kVersionKey)) << c.what;
}

// Overwrites bytes of a list at `at` (negative: from the end).
std::string Patched(std::string bytes, long at, const std::string &with) {
  bytes.replace(at < 0 ? bytes.size() + at : static_cast<size_t>(at), with.size(), with);
  return bytes;
}

TEST(BinaryPlist, MalformedListsGiveNothing) {
  const std::string good = VersionList(Ascii("2.1.0"));
  ASSERT_EQ(PlistStringFromBinary(good, kVersionKey), std::optional<std::string>("2.1.0"));
  const size_t tableAt = good.size() - 32 - 3;
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"magic only", "bplist00"},
      {"other version", Patched(good, 6, "01")},
      {"cut trailer", good.substr(0, good.size() - 1)},
      {"offset size 0", Patched(good, -26, std::string(1, '\0'))},
      {"offset size 9", Patched(good, -26, "\x09")},
      {"reference size 0", Patched(good, -25, std::string(1, '\0'))},
      {"no objects", Patched(good, -24, Be(0, 8))},
      {"more objects than the table holds", Patched(good, -24, Be(4, 8))},
      {"object count overflows", Patched(good, -24, Be(UINT64_MAX, 8))},
      {"top object out of range", Patched(good, -16, Be(3, 8))},
      {"table beyond the trailer", Patched(good, -8, Be(good.size(), 8))},
      {"table inside the header", Patched(good, -8, Be(2, 8))},
      {"table offset overflows", Patched(good, -8, Be(UINT64_MAX, 8))},
      {"object offset inside the header", Patched(good, static_cast<long>(tableAt), "\x03")},
      {"object offset in the table", Patched(good, static_cast<long>(tableAt + 1), std::string(1, static_cast<char>(tableAt)))},
      {"value reference out of range", Patched(good, 10, "\x07")},
      {"key reference out of range", Patched(good, 9, "\xFF")},
      {"dictionary longer than its objects", Patched(good, 8, "\xDE")},
      {"string longer than the objects", VersionList("\x5E" "2.1")},
      {"extended length too long", VersionList("\x5F\x10\xF0" "2.1")},
      {"extended length of 16 bytes", VersionList("\x5F\x14" + std::string(16, '\0'))},
      {"extended length not an integer", VersionList("\x5F\x20\x03" "2.1")},
      {"extended length cut", List({kDict, kKey, "\x5F"})},
      {"utf-16 longer than the objects", VersionList("\x6E\x00\x31")},
  };
  for (const Case &c : cases) EXPECT_EQ(std::nullopt, PlistStringFromBinary(c.bytes, kVersionKey)) << c.what;
}

// A tool whose Info.plist is binary has its version read like one with an XML list.
TEST(BinaryPlist, BundleVersionReadsABinaryInfoPlist) {
  talv::testing::TempFolder temp;
  talv::testing::writeFile(temp / "Tool.app" / "Contents" / "Info.plist", VersionList(Ascii("6.2")));
  EXPECT_EQ(BundleVersion((temp / "Tool.app").string()), std::optional<std::string>("6.2"));
  talv::testing::writeFile(temp / "Tool.app" / "Contents" / "Info.plist", VersionList(Ascii("6.2")).substr(0, 40));
  EXPECT_EQ(BundleVersion((temp / "Tool.app").string()), std::nullopt);
}

}  // namespace
}  // namespace talv::keytool
