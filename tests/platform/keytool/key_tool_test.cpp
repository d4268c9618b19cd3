// The key tools' paths and versions as the three key libraries read them.
#include "platform/keytool/key_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace talv::keytool {
namespace {

// CopyTextCut keeps one byte of the room for the terminator and drops a character that would not
// fit whole. With room 256 there are 255 bytes for text: 254 letters plus a three-byte character
// need 257, so the character goes and 254 remain, while 252 letters plus the first character make
// exactly 255. With room 64, 60 letters and a two-byte character take 62 of 63, but after 62
// letters the same character would need 64 and is dropped.
TEST(KeyTool, TextIsCutAtACharacterBoundary) {
  std::string chinese = "银钥匣";  // three bytes a character
  struct Case {
    std::string text;
    size_t room;
    std::string out;
  } cases[] = {
      {"abc", 256, "abc"},
      {std::string(300, 'a'), 256, std::string(255, 'a')},
      {std::string(254, 'a') + chinese, 256, std::string(254, 'a')},
      {std::string(252, 'a') + chinese, 256, std::string(252, 'a') + "银"},
      {std::string(60, 'v') + "é", 64, std::string(60, 'v') + "é"},
      {std::string(62, 'v') + "é", 64, std::string(62, 'v')},
      {"", 64, ""},
  };
  for (const Case &c : cases) {
    // The eight extra '#' bytes act as a guard behind the room: a terminator written one place too
    // far would replace out[c.room].
    std::string out(c.room + 8, '#');
    // The result counts the bytes copied without the terminator, so a cut shows as a result
    // smaller than the text's size.
    EXPECT_EQ(CopyTextCut(out.data(), c.room, c.text), c.out.size());
    EXPECT_EQ(c.out, std::string(out.c_str())) << c.text.size();
    EXPECT_EQ('#', out[c.room]) << "nothing past the buffer";
  }
  // A null buffer or a room of 0 gives 0 and writes nothing, not even the terminator, for which
  // there is no space.
  EXPECT_EQ(CopyTextCut(nullptr, 64, "abc"), 0u);
  char one = '#';
  EXPECT_EQ(CopyTextCut(&one, 0, "abc"), 0u);
  EXPECT_EQ(one, '#');
}

// A null or empty root means the real root "/". UnderRoot puts exactly one slash at the joint,
// whether the root ends with one, the path starts with one, or both or neither do so in part, as
// "/tmp/x/" with "Applications" and "/tmp/x" with "/usr" show.
TEST(KeyTool, RootPrefixesTheVendorPath) {
  EXPECT_EQ(DriversRoot(nullptr), "/");
  EXPECT_EQ(DriversRoot(""), "/");
  EXPECT_EQ(DriversRoot("/tmp/x"), "/tmp/x");
  EXPECT_EQ(UnderRoot("/", "/Applications/Tool.app"), "/Applications/Tool.app");
  EXPECT_EQ(UnderRoot("", "/Applications/Tool.app"), "/Applications/Tool.app");
  EXPECT_EQ(UnderRoot("/tmp/x/", "Applications/Tool.app"), "/tmp/x/Applications/Tool.app");
  EXPECT_EQ(UnderRoot("/tmp/x", "/usr/local/lib/lib.dylib"), "/tmp/x/usr/local/lib/lib.dylib");
}

class PlistFileTest : public ::testing::Test {
 protected:
  talv::testing::TempFolder temp_;
  // Initialised from temp_, so it must stay declared after it: members are built in declaration
  // order.
  const std::string folder_ = temp_.path().string();
};

TEST_F(PlistFileTest, FindsTheStringOfAKey) {
  struct Case {
    const char *content;
    // An empty string and nullopt differ: a key with an empty string element was found, while
    // nullopt stands for a key that is absent, has a value of another type, or sits in a list that
    // is refused.
    std::optional<std::string> value;
  } cases[] = {
      {"<?xml version=\"1.0\"?><plist><dict><key>CFBundleShortVersionString</key>\n  <string>2.1.0</string></dict></plist>",
       "2.1.0"},
      {"<plist><dict><key>CFBundleShortVersionString</key><string>1 &amp; 2</string></dict></plist>", "1 & 2"},
      {"<plist><dict><key>CFBundleShortVersionString</key><string/></dict></plist>", ""},
      {"<plist><dict><key>CFBundleName</key><string>CFBundleShortVersionString</string>"
       "<key>CFBundleShortVersionString</key><string>4.0</string></dict></plist>",
       "4.0"},
      {"<plist><dict><key>CFBundleVersion</key><string>9</string></dict></plist>", std::nullopt},
      {"<plist><dict><key>CFBundleShortVersionString</key><integer>3</integer></dict></plist>", std::nullopt},
      {"<plist><dict><key>CFBundleShortVersionString</key><string>unterminated", std::nullopt},
      {"<other><dict><key>CFBundleShortVersionString</key><string>1</string></dict></other>", std::nullopt},
      {"<!DOCTYPE plist [<!ENTITY a \"x\">]><plist><dict><key>CFBundleShortVersionString</key><string>&a;</string>"
       "</dict></plist>",
       std::nullopt},
      {"bplist00 binary", std::nullopt},
  };
  const std::string path = folder_ + "/Info.plist";
  for (const Case &c : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ReadPlistString opens it.
    std::ofstream(path, std::ios::trunc) << c.content;
    EXPECT_EQ(c.value, ReadPlistString(path, kVersionKey)) << c.content;
  }
  EXPECT_EQ(std::nullopt, ReadPlistString(folder_ + "/missing.plist", kVersionKey));
  std::filesystem::create_directories(folder_ + "/Tool.app/Contents");
  std::filesystem::rename(path, folder_ + "/Tool.app/Contents/Info.plist");
  std::ofstream(folder_ + "/Tool.app/Contents/Info.plist", std::ios::trunc)
      << "<plist><dict><key>CFBundleShortVersionString</key><string>5.1</string></dict></plist>";
  EXPECT_EQ(BundleVersion(folder_ + "/Tool.app"), std::optional<std::string>("5.1"));
  EXPECT_TRUE(Exists(folder_ + "/Tool.app"));
  EXPECT_FALSE(Exists(folder_ + "/Other.app"));
}

TEST_F(PlistFileTest, RefusesOversizedListsAndNonRegularFiles) {
  std::string head = "<plist><dict><key>CFBundleShortVersionString</key><string>2.1.0</string></dict>";
  // Blanks pad the list to exactly 1 MiB; the 8 taken off is the length of the closing plist tag.
  // One byte more must be refused, even though it is only a trailing blank.
  std::string exact = head + std::string((1u << 20) - head.size() - 8, ' ') + "</plist>";
  ASSERT_EQ(exact.size(), 1u << 20);
  EXPECT_EQ(std::optional<std::string>("2.1.0"), PlistStringFromXml(exact, kVersionKey));
  EXPECT_EQ(std::nullopt, PlistStringFromXml(exact + " ", kVersionKey));
  // A pipe in the list's place, with a writer that never ends: refused at once instead of read for ever.
  const std::string pipe = folder_ + "/Info.plist";
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  // On Linux, opening a pipe for both reading and writing does not wait for another end. Keeping
  // this descriptor open also means a reader would never see the end of the file.
  int writer = open(pipe.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_GT(write(writer, head.data(), head.size()), 0);
  EXPECT_EQ(std::nullopt, ReadPlistString(pipe, kVersionKey));
  close(writer);
}

}  // namespace
}  // namespace talv::keytool
