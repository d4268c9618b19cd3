#include "platform/desktop/autostart.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace talv::desktop {
namespace {

using talv::testing::readFile;
using talv::testing::TempFolder;
using talv::testing::writeFile;

struct ExecCase {
  const char* value;
  std::vector<std::string> arguments;
};

void PrintTo(const ExecCase& c, std::ostream* out) { *out << c.value; }

class ParseExecTest : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ParseExecTest, SplitsLikeTheDesktopEntryRules) {
  auto arguments = parseExecValue(GetParam().value);
  ASSERT_TRUE(arguments);
  EXPECT_EQ(*arguments, GetParam().arguments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseExecTest,
    ::testing::Values(ExecCase{"/usr/bin/orvessa", {"/usr/bin/orvessa"}},
                      ExecCase{"/usr/bin/orvessa --trace  %U", {"/usr/bin/orvessa", "--trace", "%U"}},
                      ExecCase{"\"/opt/my bank/orvessa\" -x", {"/opt/my bank/orvessa", "-x"}},
                      ExecCase{R"("/a/\\\\b\\"c\\$d" "")", {R"(/a/\b"c$d)", ""}},
                      ExecCase{R"("/a b/\"c\"")", {R"(/a b/"c")"}},
                      ExecCase{"/a/100%%", {"/a/100%"}}));

TEST(ParseExecTest, MalformedValuesAreRefused) {
  EXPECT_FALSE(parseExecValue("\"/unterminated"));
  EXPECT_FALSE(parseExecValue("/a/trailing\\"));
}

class AutostartTest : public ::testing::TestWithParam<const char*> {
 protected:
  TempFolder folder;
};

// Whatever the program's path holds, the entry written names it as one argument and is found again.
TEST_P(AutostartTest, AddThenRemoveRoundTrips) {
  std::filesystem::path program = GetParam();
  Autostart item(folder / "autostart", program);
  ASSERT_TRUE(item.add());
  auto entry = readFile(folder / "autostart" / "orvessa.desktop");
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_EQ(item.remove(), 1);
  EXPECT_FALSE(std::filesystem::exists(folder / "autostart" / "orvessa.desktop"));
}

INSTANTIATE_TEST_SUITE_P(Paths, AutostartTest,
                         ::testing::Values("/usr/bin/orvessa", "/opt/my bank/orvessa", "/opt/it's \"here\"/orvessa",
                                           "/opt/a\\b/$HOME/`id`/orvessa", "/opt/100%/orvessa"));

TEST(AutostartEntryTest, AddTwiceKeepsOneEntry) {
  TempFolder folder;
  Autostart item(folder.path(), "/usr/bin/orvessa");
  ASSERT_TRUE(item.add());
  ASSERT_TRUE(item.add());
  EXPECT_EQ(item.remove(), 1);
}

TEST(AutostartEntryTest, RemoveTakesEveryEntryOfTheProgramAndNothingElse) {
  TempFolder folder;
  writeFile(folder / "copy.desktop", "[Desktop Entry]\nType=Application\nExec=/usr/bin/orvessa --trace\n");
  writeFile(folder / "quoted.desktop", "[Desktop Entry]\nExec=\"/usr/bin/orvessa\"\n");
  writeFile(folder / "other.desktop", "[Desktop Entry]\nExec=/usr/bin/orvessa2\n");
  writeFile(folder / "action.desktop", "[Desktop Action x]\nExec=/usr/bin/orvessa\n[Desktop Entry]\nExec=/bin/true\n");
  writeFile(folder / "notes.txt", "Exec=/usr/bin/orvessa\n");
  Autostart item(folder.path(), "/usr/bin/orvessa");
  EXPECT_EQ(item.remove(), 2);
  EXPECT_FALSE(std::filesystem::exists(folder / "copy.desktop"));
  EXPECT_FALSE(std::filesystem::exists(folder / "quoted.desktop"));
  EXPECT_TRUE(std::filesystem::exists(folder / "other.desktop"));
  EXPECT_TRUE(std::filesystem::exists(folder / "action.desktop"));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
}

TEST(AutostartEntryTest, NothingToRemoveAndUnwritablePaths) {
  TempFolder folder;
  EXPECT_EQ(Autostart(folder / "missing", "/usr/bin/orvessa").remove(), 0);
  EXPECT_FALSE(Autostart(folder.path(), "/opt/line\nbreak/orvessa").add());
  writeFile(folder / "file", "not a folder");
  EXPECT_FALSE(Autostart(folder / "file" / "autostart", "/usr/bin/orvessa").add());
}

TEST(AutostartEntryTest, FolderFollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  std::string keep = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/tmp/config-home", 1);
  EXPECT_EQ(defaultAutostartFolder(), "/tmp/config-home/autostart");
  setenv("XDG_CONFIG_HOME", "relative", 1);
  setenv("HOME", "/home/customer", 1);
  EXPECT_EQ(defaultAutostartFolder(), "/home/customer/.config/autostart");
  if (saved) setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace talv::desktop
