/*
 * Checks how a strings table is parsed and how a key is looked up in the table of a bundle folder.
 * The parser is tested on text alone; the lookups go through real files in temporary folders, with
 * the key itself as the answer whenever no text can be had. One test puts oversized and special
 * files in the table's place, and the last reads the table from the source tree and finds its
 * folder through an environment setting.
 */
#include "vemora/token/localized_strings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include "tests/support/temp_folder.h"
#include "vemora/token/vm_token_operations.h"

namespace vemora {
namespace {

using talv::testing::TempFolder;
using talv::testing::writeFile;

// Parsing stops at the first malformed entry but keeps those before it, and the flag reports
// whether the text was read to its end. A missing last semicolon loses that entry, while an
// unterminated comment after the last entry still counts as complete. A byte order mark is
// skipped, and for a repeated key the later text wins.
TEST(StringsTableTest, EntriesCommentsEscapesAndMalformedText) {
  const struct {
    const char *text;
    std::map<std::string, std::string> entries;
    bool complete;
  } cases[] = {
      {"", {}, true},
      {"\xEF\xBB\xBF\"a\" = \"b\";", {{"a", "b"}}, true},
      {"/* head */\n\"a\"=\"1\"; // tail\n  \"b\" =\t\"2\" ;\n", {{"a", "1"}, {"b", "2"}}, true},
      {"\"q\\\"\" = \"x\\\\y\\n\\r\\t\";", {{"q\"", "x\\y\n\r\t"}}, true},
      {"\"a\" = \"1\"; \"b\" = \"2\"", {{"a", "1"}}, false},
      {"\"a\" = \"1\"; \"b\" \"2\";", {{"a", "1"}}, false},
      {"\"a\" = \"unterminated;", {}, false},
      {"\"a\" = \"bad \\q escape\";", {}, false},
      {"a = \"unquoted key\";", {}, false},
      {"\"a\" = \"1\"; /* unterminated comment", {{"a", "1"}}, true},
      {"\"a\" = \"1\"; \"a\" = \"2\";", {{"a", "2"}}, true},
  };
  for (const auto &c : cases) {
    // Starts as the opposite of the expected value, so a parser that never writes the flag fails
    // the case.
    bool complete = !c.complete;
    EXPECT_EQ(c.entries, parseStringsTable(c.text, &complete)) << c.text;
    EXPECT_EQ(c.complete, complete) << c.text;
  }
}

// The text is taken from zh-Hans.lproj/Localizable.strings inside the bundle. An unknown key, an
// empty bundle path, a folder that does not exist, another language or another table name all give
// the key back.
TEST(LocalizedStringTest, TextOfAKeyOrTheKeyItself) {
  TempFolder bundle;
  writeFile(bundle / "zh-Hans.lproj/Localizable.strings", "\"Cancel\" = \"取消\";\n");
  EXPECT_EQ("取消", VMTokenOperations::localizedString(bundle.path().string(), "Cancel"));
  EXPECT_EQ("Unknown", VMTokenOperations::localizedString(bundle.path().string(), "Unknown"));
  EXPECT_EQ("Cancel", VMTokenOperations::localizedString("", "Cancel"));
  EXPECT_EQ("Cancel", VMTokenOperations::localizedString((bundle / "elsewhere").string(), "Cancel"));
  TempFolder withoutTable;
  // The text differs from the key by an exclamation mark, so that a lookup falling back to English
  // would be noticed.
  writeFile(withoutTable / "en.lproj/Localizable.strings", "\"Cancel\" = \"Cancel!\";\n");
  EXPECT_EQ("Cancel", VMTokenOperations::localizedString(withoutTable.path().string(), "Cancel"));
  writeFile(withoutTable / "zh-Hans.lproj/Other.strings", "\"Cancel\" = \"取消\";\n");
  EXPECT_EQ("Cancel", VMTokenOperations::localizedString(withoutTable.path().string(), "Cancel"))
      << "only the default table";
}

// A table that is no small regular file is not read whole, and the key answers for itself at once: the read is
// bounded, not only the size the file reports. A file under /proc reports no size at all; the pagemap of a
// process reads on for gigabytes.
TEST(LocalizedStringTest, AFileThatIsNoTableIsNotReadWhole) {
  const std::string entry = "\"Cancel\" = \"取消\";\n";
  // A process whose environment is a table's entry, for as long as the test runs.
  struct Sleeper {
    // The environment of the child consists of the single string passed in, so its environ file
    // under /proc begins with a valid table entry. If the reported size 0 were the only check,
    // that text would be found.
    Sleeper(const std::string &environment) {
      char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
      char *envp[] = {const_cast<char *>(environment.c_str()), nullptr};
      if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, envp) != 0) pid = -1;
    }
    ~Sleeper() {
      // A pid of -1 must not reach kill, which would signal every process the test may signal.
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie until the test program
      // ends.
      waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
  } sleeper(entry);
  // Without the child the symbolic link would lead nowhere, and the case would pass merely because
  // the file is missing.
  ASSERT_GT(sleeper.pid, 0);
  // The first two rows mark the limit: the entry is padded with spaces to exactly 1048576 bytes,
  // which is still read, and then to one byte more, which is not. Nobody writes to the pipe, so a
  // plain blocking open would hang the test instead of failing it.
  struct TableCase {
    const char *what;
    std::function<void(const std::filesystem::path &)> make;
    std::string answer;
  } cases[] = {
      {"a table of 1 MiB",
       [&](const auto &table) { writeFile(table, entry + std::string((1 << 20) - entry.size(), ' ')); }, "取消"},
      {"a table larger than 1 MiB",
       [&](const auto &table) { writeFile(table, entry + std::string((1 << 20) + 1 - entry.size(), ' ')); }, "Cancel"},
      {"a pipe", [](const auto &table) { ASSERT_EQ(mkfifo(table.c_str(), 0600), 0); }, "Cancel"},
      {"a file that holds more than it says (a process's environment, size 0)",
       [&](const auto &table) {
         std::filesystem::create_symlink("/proc/" + std::to_string(sleeper.pid) + "/environ", table);
       },
       "Cancel"},
      {"a file that reads on for gigabytes",
       [](const auto &table) { std::filesystem::create_symlink("/proc/self/pagemap", table); }, "Cancel"},
  };
  for (const TableCase &c : cases) {
    TempFolder bundle;
    std::filesystem::create_directories(bundle / "zh-Hans.lproj");
    c.make(bundle / "zh-Hans.lproj/Localizable.strings");
    EXPECT_EQ(c.answer, VMTokenOperations::localizedString(bundle.path().string(), "Cancel")) << c.what;
  }
}

// The table installed with the library reads whole, and the library finds its bundle through the setting.
TEST(LocalizedStringTest, TheLibrarysOwnTable) {
  const std::string shipped = std::string(TALV_SOURCE_DIR) + "/vemora/resources";
  bool complete = false;
  auto entries =
      parseStringsTable(talv::testing::readFile(shipped + "/zh-Hans.lproj/Localizable.strings"), &complete);
  EXPECT_TRUE(complete);
  // Must be changed together with the table when an entry is added or removed.
  EXPECT_EQ(8u, entries.size());
  for (const auto &[key, text] : entries) EXPECT_FALSE(text.empty()) << key;
  // With no settings file to read, the folder comes from the environment variable set next.
  setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
  setenv("VEMO_RESOURCES_DIR", shipped.c_str(), 1);
  EXPECT_EQ(shipped, libraryBundle());
  EXPECT_EQ("修改银钥匣密码", VMTokenOperations::localizedString(libraryBundle(), "Change PIN"));
  // The escapes for the line break are resolved, while the %d stays in the text for the caller to
  // fill in.
  EXPECT_EQ("银钥匣密码错误，请重新输入。\r\n再输错%d次，银钥匣将被锁定。",
            VMTokenOperations::localizedString(libraryBundle(), "Wrong PIN"));
  // A folder that does not exist gives an empty bundle path, and with it the key as the text.
  setenv("VEMO_RESOURCES_DIR", "/nonexistent", 1);
  EXPECT_EQ("", libraryBundle());
  EXPECT_EQ("Change PIN", VMTokenOperations::localizedString(libraryBundle(), "Change PIN"));
  unsetenv("VEMO_RESOURCES_DIR");
}

}  // namespace
}  // namespace vemora
