#include "vemora/exports/text_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vemora/exports/plist_reader.h"

namespace vemora {
namespace {

TEST(TextCopy, CutsAtACharacterBoundary) {
  std::string chinese = "银钥匣";  // three bytes a character
  struct Case { std::string text; size_t capacity; std::string out; } cases[] = {
      {"abc", 256, "abc"},
      {std::string(300, 'a'), 256, std::string(255, 'a')},
      {std::string(254, 'a') + chinese, 256, std::string(254, 'a')},
      {std::string(252, 'a') + chinese, 256, std::string(252, 'a') + "银"},
      {std::string(60, 'v') + "é", 64, std::string(60, 'v') + "é"},
      {std::string(62, 'v') + "é", 64, std::string(62, 'v')},
      {"", 64, ""},
  };
  for (auto &c : cases) {
    std::string out(c.capacity + 8, '#');
    copyText(out.data(), c.capacity, c.text);
    EXPECT_EQ(c.out, std::string(out.c_str())) << c.text.size();
    EXPECT_EQ('#', out[c.capacity]) << "nothing past the buffer";
  }
  char raw[4];
  copyBytes(raw, sizeof raw, "\xe9\x93\xb6\xe9");
  EXPECT_EQ(3u, std::string(raw).size()) << "stored bytes are cut by bytes";
}

TEST(PlistReader, FindsTheStringOfAKey) {
  char tmpl[] = "/tmp/vemora-plist-XXXXXX";
  std::string folder = mkdtemp(tmpl);
  struct Case { const char *content; std::optional<std::string> value; } cases[] = {
      {"<?xml version=\"1.0\"?><plist><dict><key>CFBundleShortVersionString</key>\n  <string>2.1.0</string></dict></plist>", "2.1.0"},
      {"<plist><dict><key>CFBundleShortVersionString</key><string>1 &amp; 2</string></dict></plist>", "1 & 2"},
      {"<plist><dict><key>CFBundleShortVersionString</key><string/></dict></plist>", ""},
      {"<plist><dict><key>CFBundleVersion</key><string>9</string></dict></plist>", std::nullopt},
      {"<plist><dict><key>CFBundleShortVersionString</key><integer>3</integer></dict></plist>", std::nullopt},
      {"<plist><dict><key>CFBundleShortVersionString</key><string>unterminated", std::nullopt},
      {"bplist00 binary", std::nullopt},
  };
  for (auto &c : cases) {
    std::string path = folder + "/Info.plist";
    FILE *f = fopen(path.c_str(), "w");
    fputs(c.content, f);
    fclose(f);
    EXPECT_EQ(c.value, readPlistString(path, "CFBundleShortVersionString")) << c.content;
  }
  EXPECT_EQ(std::nullopt, readPlistString(folder + "/missing.plist", "CFBundleShortVersionString"));
  std::remove((folder + "/Info.plist").c_str());
  rmdir(folder.c_str());
}

TEST(PlistReader, RefusesOversizedListsAndNonRegularFiles) {
  std::string head = "<plist><dict><key>CFBundleShortVersionString</key><string>2.1.0</string></dict>";
  std::string exact = head + std::string((1u << 20) - head.size() - 8, ' ') + "</plist>";
  ASSERT_EQ(exact.size(), 1u << 20);
  EXPECT_EQ(std::optional<std::string>("2.1.0"), plistStringFromXml(exact, "CFBundleShortVersionString"));
  EXPECT_EQ(std::nullopt, plistStringFromXml(exact + " ", "CFBundleShortVersionString"));
  // A pipe in the list's place, with a writer that never ends: refused at once instead of read for ever.
  char tmpl[] = "/tmp/vemora-plist-XXXXXX";
  std::string folder = mkdtemp(tmpl);
  std::string pipe = folder + "/Info.plist";
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  int writer = open(pipe.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_GT(write(writer, head.data(), head.size()), 0);
  EXPECT_EQ(std::nullopt, readPlistString(pipe, "CFBundleShortVersionString"));
  close(writer);
  std::remove(pipe.c_str());
  rmdir(folder.c_str());
}

}  // namespace
}  // namespace vemora
