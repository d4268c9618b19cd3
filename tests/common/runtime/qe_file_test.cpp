/*
 * Tests the file functions on real files. A FileTest works in a fresh temporary directory that is
 * deleted afterwards, and its Put and Get go through standard streams, so the library's reads and
 * writes are checked against an independent view of the content. The tests cover calls that take a
 * path, a directory search that steps through its matches, and a handle that reads and writes at
 * given offsets. The wide-character and stream tests do without the directory.
 */
#include "common/runtime/qe_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"

namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final directory name into it; root_ is copied
    // from it after that.
    char tmpl[] = "/tmp/qe_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(const std::string &relative) const { return root_ + "/" + relative; }
  void Put(const std::string &relative, const std::string &content) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Put returns.
    std::ofstream(Path(relative), std::ios::binary) << content;
  }
  std::string Get(const std::string &relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    // The empty braces stand for the end-of-stream iterator, so the whole file is read, zero bytes
    // included.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
};

TEST_F(FileTest, CreateBuildsTheMissingTree) {
  // The second path uses backslashes; the checks below find it as x/y/z.txt, so they count as
  // separators.
  for (const char *path : {"a/b/c.txt", "x\\y\\z.txt"}) {
    std::string full = Path(path);
    ASSERT_EQ(QeFileCreateA(full.c_str(), 0), 0u) << path;
    EXPECT_EQ(QeFileCreateA(full.c_str(), 0), 0u) << path;  // existing: success
  }
  EXPECT_TRUE(fs::is_directory(Path("a/b")));
  EXPECT_TRUE(fs::is_regular_file(Path("a/b/c.txt")));
  EXPECT_EQ(fs::file_size(Path("a/b/c.txt")), 0u);
  EXPECT_TRUE(fs::is_regular_file(Path("x/y/z.txt")));
  // New data files are not executable.
  EXPECT_EQ(fs::status(Path("a/b/c.txt")).permissions() & fs::perms::owner_exec, fs::perms::none);

  // With 1 as the second argument the last part of the path becomes a directory too, instead of an
  // empty file.
  ASSERT_EQ(QeFileCreateA(Path("d/e").c_str(), 1), 0u);
  EXPECT_TRUE(fs::is_directory(Path("d/e")));
  // c.txt is a regular file and cannot contain f. Failures of the system come back as errno values
  // here, not as QE_ERR codes.
  EXPECT_EQ(QeFileCreateA(Path("a/b/c.txt/f").c_str(), 0), static_cast<u32>(ENOTDIR));
  EXPECT_EQ(QeFileCreateA(nullptr, 0), QE_ERR_INVALID_PARAM);
}

TEST_F(FileTest, CreateRefusesAPathItWouldHaveToCut) {
  std::string longPath = Path(std::string(1100, 'n'));
  EXPECT_EQ(QeFileCreateA(longPath.c_str(), 0), static_cast<u32>(ENAMETOOLONG));
  // Neither a shortened name nor part of the path may be left behind by the refused call.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(FileTest, WholeFileReadAndWrite) {
  std::string path = Path("data.bin");
  ASSERT_EQ(QeFileWriteA(path.c_str(), "abcd", 4, 0), QE_OK);
  // The last argument selects appending, so 4 + 2 = 6 bytes are expected; with 0 the old content
  // is replaced.
  ASSERT_EQ(QeFileWriteA(path.c_str(), "ef", 2, 1), QE_OK);
  u8 *data = nullptr;
  u32 len = 0;
  ASSERT_EQ(QeFileReadA(path.c_str(), &data, &len), QE_OK);
  EXPECT_EQ(len, 6u);
  // The string is built without a length and stops at the first zero byte, so it matches only if
  // one directly follows the 6 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data)), "abcdef");  // followed by a zero byte
  // The read allocates the buffer and the caller has to free it, also for an empty file, where it
  // holds just the zero byte.
  QeMemFree(reinterpret_cast<void **>(&data));

  ASSERT_EQ(QeFileWriteA(path.c_str(), "z", 1, 0), QE_OK);  // replaces
  EXPECT_EQ(Get("data.bin"), "z");

  Put("empty", "");
  ASSERT_EQ(QeFileReadA(Path("empty").c_str(), &data, &len), QE_OK);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(data[0], 0);
  QeMemFree(reinterpret_cast<void **>(&data));

  EXPECT_EQ(QeFileReadA(Path("missing").c_str(), &data, &len), QE_ERR_CREATE_IPC);
  EXPECT_EQ(QeFileWriteA(path.c_str(), "x", 0, 0), QE_ERR_INVALID_PARAM);
  // Unlike QeFileCreateA, a write does not build missing directories.
  EXPECT_EQ(QeFileWriteA(Path("no/such/dir").c_str(), "x", 1, 0), QE_ERR_CREATE_IPC);
}

TEST_F(FileTest, PartialReadAndWrite) {
  Put("part", "abcd");
  std::string path = Path("part");
  ASSERT_EQ(QeFileWritePartA(path.c_str(), 10, "XY", 2), QE_OK);
  // Writing at offset 10 of a 4-byte file fills bytes 4 to 9 with zeros: 4 + 6 + 2 = 12. The
  // explicit length keeps the comparison from stopping at the first zero.
  EXPECT_EQ(Get("part"), std::string("abcd\0\0\0\0\0\0XY", 12));
  ASSERT_EQ(QeFileWritePartA(path.c_str(), 1, "Q", 1), QE_OK);
  EXPECT_EQ(Get("part").substr(0, 4), "aQcd");
  EXPECT_EQ(fs::file_size(path), 12u);

  char buf[4] = {};
  ASSERT_EQ(QeFileReadPartA(path.c_str(), 10, buf, 2), QE_OK);
  EXPECT_EQ(std::string(buf, 2), "XY");
  // 11 + 2 = 13 passes the end at 12, and a read that cannot be filled completely is an error, not
  // a short result.
  EXPECT_EQ(QeFileReadPartA(path.c_str(), 11, buf, 2), QE_ERR_INVALID_DATA);
  EXPECT_EQ(QeFileReadPartA(path.c_str(), 0, nullptr, 2), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeFileWritePartA(Path("missing").c_str(), 0, "x", 1), QE_ERR_CREATE_IPC);
  EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(FileTest, PathQueries) {
  fs::create_directory(Path("dir"));
  Put("file", "x");
  fs::create_directory_symlink(Path("dir"), Path("link"));
  struct Case {
    const char *name;
    u32 rc;
    u32 isDir;
  };
  // A link to a directory is judged as the link itself and so is not a directory. For a missing
  // path the 9 set before the call must survive, as the output is left alone on failure.
  const Case cases[] = {{"dir", QE_OK, 1}, {"file", QE_OK, 0}, {"link", QE_OK, 0}, {"missing", QE_ERR_INVALID_PARAM, 9}};
  for (const auto &c : cases) {
    u32 isDir = 9;
    EXPECT_EQ(QeFileIsDirectoryA(Path(c.name).c_str(), &isDir), c.rc) << c.name;
    EXPECT_EQ(isDir, c.isDir) << c.name;
  }
  EXPECT_EQ(QeFileIsExistA(Path("file").c_str()), 1u);
  EXPECT_EQ(QeFileIsExistA(Path("missing").c_str()), 0u);
  EXPECT_EQ(QeFileIsExistA(nullptr), 0u);
  u32 isDir = 0;
  EXPECT_EQ(QeFileIsDirectoryA("", &isDir), QE_ERR_INVALID_PARAM);
}

TEST_F(FileTest, SearchByPattern) {
  Put("a.cer", "");
  Put("b.CER", "");
  fs::create_directory(Path("sub"));
  struct Case {
    const char *pattern;
    // A set, because a directory lists its entries in no fixed order.
    std::set<std::string> names;
  };
  // Matching respects case, so "*.cer" leaves out b.CER. An empty pattern matches the whole
  // directory, subdirectories included, but without "." and "..".
  const Case cases[] = {{"*.cer", {"a.cer"}}, {"", {"a.cer", "b.CER", "sub"}}, {"*.p12", {}}};
  for (const auto &c : cases) {
    BlkFileSearchTag *search = nullptr;
    ASSERT_EQ(QeFileSearchInitA(root_.c_str(), c.pattern, &search), QE_OK);  // the trailing '/' is added
    std::set<std::string> found;
    for (const char *p = QeFileSearchFirstA(search); p != nullptr; p = QeFileSearchNextA(search)) {
      std::string path(p);
      EXPECT_EQ(path.substr(0, root_.size() + 1), root_ + "/");
      found.insert(path.substr(root_.size() + 1));
    }
    EXPECT_EQ(found, c.names) << c.pattern;
    // First and Next move the same position, so once the matches are used up First finds nothing
    // either.
    EXPECT_EQ(QeFileSearchFirstA(search), nullptr);  // "first" does not rewind
    EXPECT_EQ(QeFileSearchReleaseA(&search), QE_OK);
    EXPECT_EQ(search, nullptr);
  }
  BlkFileSearchTag *search = nullptr;
  // A trailing backslash is accepted as the separator and comes back as '/', with no second one
  // added.
  std::string backslashed = root_ + "\\";
  ASSERT_EQ(QeFileSearchInitA(backslashed.c_str(), "a.*", &search), QE_OK);
  EXPECT_EQ(std::string(QeFileSearchFirstA(search)), root_ + "/a.cer");
  QeFileSearchReleaseA(&search);

  EXPECT_EQ(QeFileSearchInitA(Path("missing").c_str(), "", &search), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeFileSearchInitA("", "", &search), QE_ERR_INVALID_PARAM);
  std::string longDir(1100, 'd');
  EXPECT_EQ(QeFileSearchInitA(longDir.c_str(), "", &search), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QeFileSearchNextA(nullptr), nullptr);
}

TEST_F(FileTest, PositionalHandle) {
  std::string path = Path("pos");
  BlkFile2Tag *file = nullptr;
  ASSERT_EQ(QeFile2Open(path.c_str(), 0, QE_FILE2_CREATE_NEW, &file), QE_OK);
  // The second half is written first: offset 6, length 5. The write below fills bytes 0 to 5,
  // giving 11 bytes, so the result depends on the offsets passed and not on the order of calls.
  ASSERT_EQ(QeFile2Write(file, "world", 6, 5), QE_OK);
  ASSERT_EQ(QeFile2Write(file, "hello ", 0, 6), QE_OK);
  u64 size = 0;
  ASSERT_EQ(QeFile2GetSize(file, &size), QE_OK);
  EXPECT_EQ(size, 11u);
  char buf[12] = {};
  ASSERT_EQ(QeFile2Read(file, buf, 0, 11), QE_OK);
  EXPECT_STREQ(buf, "hello world");
  // 8 + 4 = 12 is one more than the 11 bytes in the file.
  EXPECT_EQ(QeFile2Read(file, buf, 8, 4), QE_ERR_READ);
  QeFile2Close(&file);
  // Closing stores a marker instead of null; the calls below recognise it and answer with a bad
  // handle.
  EXPECT_EQ(file, QE_FILE2_CLOSED);
  EXPECT_EQ(QeFile2Read(file, buf, 0, 1), QE_ERR_BAD_HANDLE);
  EXPECT_EQ(QeFile2GetSize(file, &size), QE_ERR_BAD_HANDLE);
  QeFile2Close(&file);  // closing twice is harmless

  struct Case {
    const char *name;
    int readOnly;
    int disposition;
    u32 rc;
  };
  // The rows rely on "pos" having been created above and on "missing" and "made" not existing yet.
  // Creating anew refuses an existing file, opening refuses a missing one, and 4 is no valid
  // disposition.
  const Case cases[] = {
      {"pos", 0, QE_FILE2_CREATE_NEW, QE_ERR_ACCESS},
      {"pos", 1, QE_FILE2_OPEN_EXISTING, QE_OK},
      {"missing", 0, QE_FILE2_OPEN_EXISTING, QE_ERR_ACCESS},
      {"made", 0, QE_FILE2_OPEN_ALWAYS, QE_OK},
      {"pos", 0, 4, QE_ERR_INVALID_PARAM},
  };
  for (const auto &c : cases) {
    BlkFile2Tag *h = nullptr;
    EXPECT_EQ(QeFile2Open(Path(c.name).c_str(), c.readOnly, c.disposition, &h), c.rc) << c.name << c.disposition;
    if (c.rc == QE_OK) {
      // Opening for reading succeeds; it is the write that must fail.
      if (c.readOnly) {
        EXPECT_EQ(QeFile2Write(h, "x", 0, 1), QE_ERR_WRITE);
      }
      QeFile2Close(&h);
    }
  }
  // Zero-filled memory that QeFile2Open did not set up: the pointer is not null, so the refusal
  // must come from its content.
  BlkFile2Tag stranger{};
  EXPECT_EQ(QeFile2Read(&stranger, buf, 0, 1), QE_ERR_BAD_HANDLE);
}

TEST(FileWide, FormsAreNotSupported) {
  // A made-up pointer that is not null, used to show that the failed open clears it; it must not
  // be dereferenced.
  FILE *fp = reinterpret_cast<FILE *>(1);
  EXPECT_EQ(QeFileOpenW(&fp, L"/tmp/x", L"rb"), QE_ERR_NOT_SUPPORTED);
  EXPECT_EQ(fp, nullptr);
  u8 *data = nullptr;
  u32 len = 0;
  EXPECT_EQ(QeFileReadW(L"/tmp/x", &data, &len), QE_ERR_NOT_SUPPORTED);
  EXPECT_EQ(QeFileWriteW(L"/tmp/x", "a", 1, 0), QE_ERR_NOT_SUPPORTED);
  EXPECT_EQ(QeFileReadPartW(L"/tmp/x", 0, &len, 1), QE_ERR_NOT_SUPPORTED);
  EXPECT_EQ(QeFileWritePartW(L"/tmp/x", 0, "a", 1), QE_ERR_NOT_SUPPORTED);
  // This call returns yes or no instead of a result code, so lack of support shows as 0 even for
  // "/", which exists.
  EXPECT_EQ(QeFileIsExistW(L"/"), 0u);
  EXPECT_EQ(QeFileIsDirectoryW(L"/", &len), QE_ERR_NOT_SUPPORTED);
  EXPECT_EQ(QeFileCreateW(L"/tmp/x", 0), QE_ERR_NOT_SUPPORTED);
  BlkFileSearchTag *search = nullptr;
  EXPECT_EQ(QeFileSearchInitW(L"/", L"*", &search), QE_ERR_NOT_SUPPORTED);
  EXPECT_EQ(QeFileSearchFirstW(search), nullptr);
  EXPECT_EQ(QeFileSearchNextW(search), nullptr);
  EXPECT_EQ(QeFileSearchReleaseW(&search), QE_ERR_NOT_SUPPORTED);
}

TEST(FileStream, OpenAndClose) {
  FILE *fp = nullptr;
  EXPECT_EQ(QeFileOpenA(&fp, "/nonexistent/x", "rb"), QE_ERR_CREATE_IPC);
  EXPECT_EQ(fp, nullptr);
  EXPECT_EQ(QeFileOpenA(nullptr, "/", "rb"), QE_ERR_INVALID_PARAM);
  ASSERT_EQ(QeFileOpenA(&fp, "/proc/self/status", "rb"), QE_OK);
  EXPECT_EQ(QeFileClose(&fp), QE_OK);
  EXPECT_EQ(fp, nullptr);
  // The first close set the pointer to null, which makes a second one succeed without doing
  // anything.
  EXPECT_EQ(QeFileClose(&fp), QE_OK);
  EXPECT_EQ(QeFileClose(nullptr), QE_OK);
}

}  // namespace
