#include "platform/desktop/atomic_file.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tests/support/temp_folder.h"

// A file system without RENAME_NOREPLACE and without hard links (a network share, FAT), as this test program
// makes it: while `noLinks` is set, renameat2 with that flag answers EINVAL and link EPERM, as such a file
// system does; otherwise both are the C library's.
namespace {
std::atomic<bool> noLinks{false};
}  // namespace

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) noexcept {
  if (noLinks && (flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  using Real = int (*)(int, const char*, int, const char*, unsigned);
  static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
  return real(fromFolder, from, toFolder, to, flags);
}

extern "C" int link(const char* from, const char* to) noexcept {
  if (noLinks) {
    errno = EPERM;
    return -1;
  }
  using Real = int (*)(const char*, const char*);
  static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "link"));
  return real(from, to);
}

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

// Without no-replace rename and hard links the new file is still saved, by an exclusive create and a copy: an
// existing file is kept, the next free name is taken, and no temporary file stays behind.
TEST(NewFileTest, SavedWhereTheFileSystemHasNeitherNoReplaceRenameNorHardLinks) {
  talv::testing::TempFolder folder;
  talv::testing::writeFile(folder / "u.deb", "the customer's file");
  noLinks = true;
  std::optional<std::filesystem::path> first = writeNewFile(folder.path(), "u.deb", "the update");
  std::optional<std::filesystem::path> second = writeNewFile(folder.path(), "v.deb", "another");
  noLinks = false;
  EXPECT_EQ(first, folder / "u (1).deb");
  EXPECT_EQ(second, folder / "v.deb");
  EXPECT_EQ(talv::testing::readFile(folder / "u.deb"), "the customer's file");
  EXPECT_EQ(talv::testing::readFile(folder / "u (1).deb"), "the update");
  EXPECT_EQ(talv::testing::readFile(folder / "v.deb"), "another");
  struct stat info {};
  ASSERT_EQ(stat((folder / "v.deb").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  int files = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder.path())) ++files;
  EXPECT_EQ(files, 3);
}

// A name is cut so that the numbered names still fit the file system.
TEST(NewFileTest, TheLongestNameLeavesRoomForTheNumber) {
  talv::testing::TempFolder folder;
  size_t longest = longestNewFileName(folder.path());
  EXPECT_EQ(longest + numberedName("", kFreeNameAttempts).size(),
            static_cast<size_t>(pathconf(folder.path().c_str(), _PC_NAME_MAX)));
  std::string name(longest - 4, 'a');
  name += ".deb";
  talv::testing::writeFile(folder / name, "0");
  EXPECT_EQ(writeNewFile(folder.path(), name, "new"), folder / numberedName(name, 1));
}

}  // namespace
}  // namespace talv::desktop
