#include "platform/desktop/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_folder.h"

namespace talv::desktop {
namespace {

TEST(AtomicFileTest, ReplacesContentAndLeavesNoTemporaryFile) {
  talv::testing::TempFolder folder;
  talv::testing::writeFile(folder / "list.xml", "old content that is longer");
  ASSERT_TRUE(writeFileAtomically(folder / "list.xml", "new"));
  EXPECT_EQ(talv::testing::readFile(folder / "list.xml"), "new");
  struct stat info {};
  ASSERT_EQ(stat((folder / "list.xml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  int files = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(AtomicFileTest, MissingFolderFailsAndWritesNothing) {
  talv::testing::TempFolder folder;
  EXPECT_FALSE(writeFileAtomically(folder / "no-such-folder" / "list.xml", "x"));
  EXPECT_FALSE(std::filesystem::exists(folder / "no-such-folder"));
}

TEST(NewFileTest, OtherNamesAsABrowserGivesThem) {
  struct NameCase {
    std::string name;
    std::string numbered;
  } cases[] = {
      {"orvessa-2.0.deb", "orvessa-2.0 (3).deb"},
      {"orvessa", "orvessa (3)"},
      {".profile", ".profile (3)"},
      {"a.b.tar", "a.b (3).tar"},
      {"dot.", "dot (3)."},
  };
  for (const NameCase& c : cases) EXPECT_EQ(numberedName(c.name, 3), c.numbered) << c.name;
}

// Every name taken: nothing is replaced, nothing is written, and the search ends.
TEST(NewFileTest, NoFreeNameWritesNothing) {
  talv::testing::TempFolder folder;
  talv::testing::writeFile(folder / "u.deb", "0");
  for (int n = 1; n <= kFreeNameAttempts; ++n) talv::testing::writeFile(folder / numberedName("u.deb", n), "n");
  EXPECT_EQ(writeNewFile(folder.path(), "u.deb", "new"), std::nullopt);
  EXPECT_EQ(talv::testing::readFile(folder / "u.deb"), "0");
  int files = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder.path())) ++files;
  EXPECT_EQ(files, kFreeNameAttempts + 1);
  // One name free again: that one is taken.
  std::filesystem::remove(folder / numberedName("u.deb", 500));
  EXPECT_EQ(writeNewFile(folder.path(), "u.deb", "new"), folder / "u (500).deb");
  EXPECT_EQ(talv::testing::readFile(folder / "u (500).deb"), "new");
}

}  // namespace
}  // namespace talv::desktop
