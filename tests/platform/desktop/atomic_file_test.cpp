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

}  // namespace
}  // namespace talv::desktop
