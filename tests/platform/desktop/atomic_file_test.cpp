#include "platform/desktop/atomic_file.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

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

// Faults of the moment, as this test program makes them while they are set: a process killed at its n-th write
// (after half the bytes, as a kill in mid-copy), and another program that puts its own file under the name the
// save is writing or moving to, just as that step fails.
namespace {
std::atomic<int> killedAtWrite{0};
std::atomic<int> writes{0};
std::atomic<const char*> othersFile{nullptr};  // the file the other program puts in place; none when null

bool isHiddenName(const std::string& path) { return path.substr(path.find_last_of('/') + 1).rfind('.', 0) == 0; }

// Puts the other program's file under the name and fails the step, when the name is not a hidden one.
bool othersFileTakesTheName(const std::string& path) {
  const char* theirs = othersFile;
  if (theirs == nullptr || isHiddenName(path)) return false;
  using Real = int (*)(const char*, const char*);
  static auto realRename = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
  realRename(theirs, path.c_str());
  errno = EIO;
  return true;
}
}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using Real = ssize_t (*)(int, const void*, size_t);
  static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "write"));
  if (killedAtWrite > 0 && ++writes == killedAtWrite) {
    real(fd, data, size / 2);
    _exit(0);
  }
  if (othersFile != nullptr) {
    char path[PATH_MAX] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), path, sizeof path - 1) > 0 && othersFileTakesTheName(path)) return -1;
  }
  return real(fd, data, size);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (othersFileTakesTheName(to)) return -1;
  using Real = int (*)(const char*, const char*);
  static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

namespace talv::desktop {
namespace {

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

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

// A save killed at any of its writes, on a file system without no-replace rename and hard links, never leaves a
// part of the update under its name: the name holds the whole update, nothing, or an empty reservation.
TEST(NewFileTest, AKilledSaveLeavesNoPartUnderTheName) {
  const std::string update(64 * 1024, 'u');
  for (int killedAt = 1; killedAt <= 3; ++killedAt) {
    talv::testing::TempFolder folder;
    talv::testing::writeFile(folder / "u.deb", "the customer's file");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      noLinks = true;
      killedAtWrite = killedAt;
      _exit(writeNewFile(folder.path(), "u.deb", update) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(talv::testing::readFile(folder / "u.deb"), "the customer's file");
    if (std::filesystem::exists(folder / "u (1).deb")) {
      std::string saved = talv::testing::readFile(folder / "u (1).deb");
      EXPECT_TRUE(saved == update || saved.empty()) << "killed at write " << killedAt << ": " << saved.size()
                                                    << " of " << update.size() << " bytes under the name";
    }
  }
}

// When moving the update under its name fails after another program put its own file there, that file stays,
// and the save removes only its own temporary file.
TEST(NewFileTest, AFailedSaveRemovesOnlyItsOwnFiles) {
  talv::testing::TempFolder folder;
  talv::testing::TempFolder other;
  talv::testing::writeFile(other / "theirs", "another program's file");
  noLinks = true;
  const std::string theirs = (other / "theirs").string();
  othersFile = theirs.c_str();
  std::optional<std::filesystem::path> saved = writeNewFile(folder.path(), "u.deb", "the update");
  othersFile = nullptr;
  noLinks = false;
  EXPECT_EQ(saved, std::nullopt);
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"u.deb"});
  EXPECT_EQ(talv::testing::readFile(folder / "u.deb"), "another program's file");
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
