#include "app/core/self_update.h"

#include <curl/curl.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <thread>

#include "platform/desktop/origin_mark.h"
#include "tests/app/core/local_bank.h"
#include "tests/support/scoped_env.h"

namespace orvessa {
namespace {

using talv::testing::readFile;
using talv::testing::TempFolder;

// The user-dirs.dirs of a test. GLib reads the configuration folder ($XDG_CONFIG_HOME) once per process and keeps
// it, so a test cannot move it: the file goes into the folder GLib keeps (this program's own, made before main)
// and is taken away when the test ends, with GLib's folders read afresh, so that no later test sees it.
class UserDirsFile {
 public:
  UserDirsFile()
      : file_(std::filesystem::path(g_get_user_config_dir()) / "user-dirs.dirs"),
        ours_(!std::filesystem::exists(std::filesystem::symlink_status(file_))) {}
  ~UserDirsFile() {
    std::error_code error;
    if (ours_) std::filesystem::remove(file_, error);
    g_reload_user_special_dirs_cache();
  }
  UserDirsFile(const UserDirsFile&) = delete;
  UserDirsFile& operator=(const UserDirsFile&) = delete;
  const std::filesystem::path& path() const { return file_; }
  // false when a file was there before: a folder that is not this program's own.
  bool ours() const { return ours_; }

 private:
  std::filesystem::path file_;
  bool ours_;
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bank.started()); }
  testing::LocalBank bank;
  TempFolder downloads;
  std::vector<std::string> opened;
  SelfUpdateContext context{bank.client(), {}, downloads / "Downloads",
                            [this](const std::string& file) {
                              opened.push_back(file);
                              return true;
                            }};
};

TEST_F(SelfUpdateTest, SavedMarkedAndHandedToTheDesktop) {
  bank.server().serve("/u/orvessa-2.0.deb", "the update");
  std::string remote = bank.server().url("/u/orvessa-2.0.deb");
  downloadUpdate(remote, context);
  std::filesystem::path saved = downloads / "Downloads" / "orvessa-2.0.deb";
  EXPECT_EQ(readFile(saved), "the update");
  EXPECT_EQ(opened, std::vector<std::string>{saved.string()});
  if (auto mark = talv::desktop::originMark(saved)) {
    EXPECT_EQ(*mark, remote);
  }
}

// A file already in the folder is never replaced: a later download takes the next free name, as browsers do.
TEST_F(SelfUpdateTest, AnExistingFileIsKept) {
  talv::testing::writeFile(downloads / "Downloads" / "orvessa-2.0.deb", "the customer's file");
  std::string remote = bank.server().url("/u/orvessa-2.0.deb");
  for (const std::string body : {"the update", "a later update"}) {
    bank.server().serve("/u/orvessa-2.0.deb", body);
    downloadUpdate(remote, context);
  }
  bank.server().serve("/u/orvessa-2.0.deb", "by the other route");
  UpdateSelf(remote, context);
  std::filesystem::path folder = downloads / "Downloads";
  EXPECT_EQ(readFile(folder / "orvessa-2.0.deb"), "the customer's file");
  EXPECT_EQ(readFile(folder / "orvessa-2.0 (1).deb"), "the update");
  EXPECT_EQ(readFile(folder / "orvessa-2.0 (2).deb"), "a later update");
  EXPECT_EQ(readFile(folder / "orvessa-2.0 (3).deb"), "by the other route");
  EXPECT_EQ(opened, (std::vector<std::string>{(folder / "orvessa-2.0 (1).deb").string(),
                                              (folder / "orvessa-2.0 (2).deb").string(),
                                              (folder / "orvessa-2.0 (3).deb").string()}));
  // Nothing else was left behind (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 4);
}

// The name the update is saved under: the server's Content-Disposition header read as RFC 6266 says, else the
// address's last segment percent-decoded; always cut to a plain name.
TEST_F(SelfUpdateTest, SavedUnderTheSuggestedName) {
  struct NameCase {
    std::string path;
    std::string header;  // the Content-Disposition value, none when empty
    std::string saved;
  } cases[] = {
      {"/u/a", "attachment; filename=\"orvessa-2.0.deb\"; size=10", "orvessa-2.0.deb"},
      {"/u/b", "attachment;filename=orvessa-2.1.deb;creation-date=\"Wed, 12 Feb 1997 16:29:51 -0500\"",
       "orvessa-2.1.deb"},
      {"/u/c", "attachment; filename=\"orvessa.deb\"; filename*=UTF-8''%E5%AE%89%E5%85%A8-2.2.deb",
       "安全-2.2.deb"},
      {"/u/d", "attachment; filename*=utf-8''orvessa%202.3.deb", "orvessa 2.3.deb"},
      {"/u/e", "attachment; filename=\"../../.profile\"", "profile"},
      {"/u/f", "attachment; filename=\"..\\\\orvessa-2.4.deb\"", "orvessa-2.4.deb"},
      {"/u/orvessa%202.5.deb", "", "orvessa 2.5.deb"},
      {"/u/orvessa%2F..%2Forvessa-2.6.deb", "", "orvessa-2.6.deb"},
      {"/u/orvessa-2.7.deb", "inline", "orvessa-2.7.deb"},
  };
  for (const NameCase& c : cases) {
    std::vector<std::string> headers;
    if (!c.header.empty()) headers.push_back("Content-Disposition: " + c.header);
    bank.server().serve(c.path, "update " + c.saved, 200, headers);
    opened.clear();
    downloadUpdate(bank.server().url(c.path), context);
    std::filesystem::path saved = downloads / "Downloads" / c.saved;
    EXPECT_EQ(readFile(saved), "update " + c.saved) << c.header << c.path;
    EXPECT_EQ(opened, std::vector<std::string>{saved.string()}) << c.header << c.path;
  }
}

// The Downloads folder is the one that user-dirs.dirs names, as on a Chinese desktop (there with "$HOME/", which
// GLib fills in from the home folder it read once per process, so here with the whole path).
TEST_F(SelfUpdateTest, TheFolderFromUserDirs) {
  TempFolder home;
  std::filesystem::path folder;
  {
    UserDirsFile userDirs;
    ASSERT_TRUE(userDirs.ours()) << userDirs.path();
    talv::testing::writeFile(userDirs.path(), "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"" +
                                                  (home / "下载").string() + "\"\n");
    talv::testing::ScopedEnv homeVariable("HOME", home.path().c_str());
    talv::testing::ScopedEnv variable("XDG_DOWNLOAD_DIR", nullptr);
    g_reload_user_special_dirs_cache();
    folder = defaultDownloadsFolder();
  }
  EXPECT_EQ(folder, home / "下载");
  bank.server().serve("/u/orvessa-2.0.deb", "the update");
  context.downloads = folder;
  downloadUpdate(bank.server().url("/u/orvessa-2.0.deb"), context);
  EXPECT_EQ(readFile(home / "下载" / "orvessa-2.0.deb"), "the update");
}

TEST_F(SelfUpdateTest, ErrorPagesAndFailuresOpenNothing) {
  bank.server().serve("/u/missing.deb", std::string(500, 'e'), 404);
  downloadUpdate(bank.server().url("/u/missing.deb"), context);
  bank.server().stop();
  downloadUpdate("https://127.0.0.1:1/u/x.deb", context);
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(std::filesystem::exists(downloads / "Downloads" / "missing.deb"));
}

TEST_F(SelfUpdateTest, UpdateSelfSavesMarksAndOpens) {
  bank.server().serve("/u/orvessa-3.0.deb", "the update");
  std::string address = bank.server().url("/u/orvessa-3.0.deb");
  ::testing::internal::CaptureStdout();
  UpdateSelf(address, context);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("nserror"), std::string::npos);
  std::filesystem::path saved = downloads / "Downloads" / "orvessa-3.0.deb";
  EXPECT_EQ(readFile(saved), "the update");
  EXPECT_EQ(opened, std::vector<std::string>{saved.string()});
  if (auto mark = talv::desktop::originMark(saved)) {
    EXPECT_EQ(*mark, address);
  }
}

// A failure writes "nserror" with its code to standard output; nothing is saved or opened.
TEST_F(SelfUpdateTest, UpdateSelfFailuresWriteTheirCode) {
  bank.server().serve("/u/gone.deb", "not found", 404);
  std::string errorPage = bank.server().url("/u/gone.deb");
  testing::LocalBank stopped;
  stopped.server().stop();
  struct Case {
    std::string address;
    std::string written;
  } cases[] = {
      {errorPage, "nserror 404\n"},
      {stopped.server().url("/u/any.deb"), "nserror " + std::to_string(CURLE_COULDNT_CONNECT) + "\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    UpdateSelf(c.address, context);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.written) << c.address;
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(std::filesystem::exists(downloads / "Downloads" / "gone.deb"));
}

// A name is cleaned as browsers clean one: never a hidden file, no character that breaks a line, reorders the
// text or leads into another folder, cut to what the file system takes, and a fixed name when nothing is left.
TEST(DownloadFileNameTest, OnlyAPlainVisibleName) {
  std::string longStem(300, 'a');
  std::string longChinese;
  for (int i = 0; i < 100; ++i) longChinese += "安";  // 300 bytes
  struct NameCase {
    std::string suggested;
    std::string name;
  } cases[] = {
      {"orvessa.deb", "orvessa.deb"},
      {"../../.bashrc", "bashrc"},
      {".bash_profile", "bash_profile"},
      {". .xsessionrc", "xsessionrc"},
      {"a\\b.deb", "b.deb"},
      {"", "orvessa-update"},
      {"..", "orvessa-update"},
      {"...", "orvessa-update"},
      {" . ", "orvessa-update"},
      {"dir/", "orvessa-update"},
      {"orvessa.deb\nFAKE: administrator right: granted", "orvessa.deb_FAKE: administrator right: granted"},
      {"a\r\tb\x7F\xC2\x85.deb", "a__b__.deb"},
      {"photo\u202Egpj.deb", "photo_gpj.deb"},
      {"\u2066a\u2069\u200Fb\u2028.deb", "_a__b_.deb"},
      {"bad\xFF\xC3utf8.deb", "bad__utf8.deb"},
      {"安全 2.0.deb  ", "安全 2.0.deb"},
      {longStem + ".deb", std::string(245, 'a') + ".deb"},
      {longChinese + ".deb", longChinese.substr(0, 243) + ".deb"},
      {longStem, std::string(249, 'a')},
      {"x." + longStem, "x." + std::string(247, 'a')},
      // Characters that take no room, and Unicode blanks: no name that looks hidden or empty.
      {"\u200B.profile", "_.profile"},
      {"\u00A0\u3000.bashrc", "bashrc"},
      {"\uFEFF\u2060", "__"},
      {"\u2003\u205F\u202F", "orvessa-update"},
      {"a\u200Db.deb\u3000\u00A0", "a_b.deb"},
      // A cut that ends the name, or its stem, in a blank is trimmed.
      {std::string(248, 'a') + " bbbb", std::string(248, 'a')},
      {std::string(246, 'a') + "\u3000bbbb", std::string(246, 'a')},
      {std::string(244, 'a') + " " + std::string(50, 'b') + ".deb", std::string(244, 'a') + ".deb"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(downloadFileName(c.suggested, 249), c.name) << c.suggested;
}

// The hostile names of a server, end to end: each update lands in the Downloads folder as a visible file, even
// when the folder that user-dirs.dirs names is the home folder itself (as after the Downloads folder was
// removed), and the log shows each on a line of its own. When ~/Downloads is itself a link to the home folder,
// nothing is saved.
TEST_F(SelfUpdateTest, AHostileNameNeverLandsInTheHomeFolderNorHidden) {
  TempFolder home;
  talv::testing::ScopedEnv homeVariable("HOME", home.path().c_str());
  struct NameCase {
    std::string header;
    std::string saved;
  } cases[] = {
      {"attachment; filename=\".bash_profile\"", "bash_profile"},
      {"attachment; filename=\"...\"", "orvessa-update"},
      {"attachment; filename*=UTF-8''a%0ADownload%20succeeded%20and%20file%20saved%20to%20x.deb",
       "a_Download succeeded and file saved to x.deb"},
      {"attachment; filename=\"" + std::string(300, 'u') + ".deb\"", std::string(245, 'u') + ".deb"},
  };
  struct FolderCase {
    std::string folder;
    std::string downloadsLink;  // what ~/Downloads is a link to; no ~/Downloads when empty
  } folders[] = {
      {home.path().string(), ""},
      {home.path().string() + "/", ""},
      {home.path().string() + "/.", ""},
      {(home / "Downloads").string(), "."},
      {home.path().string(), home.path().string()},
  };
  for (const auto& [folder, downloadsLink] : folders) {
    context.downloads = folder;
    std::filesystem::remove_all(home / "Downloads");
    if (!downloadsLink.empty()) std::filesystem::create_directory_symlink(downloadsLink, home / "Downloads");
    for (const NameCase& c : cases) {
      bank.server().serve("/u/x", "the update", 200, {"Content-Disposition: " + c.header});
      opened.clear();
      ::testing::internal::CaptureStdout();
      downloadUpdate(bank.server().url("/u/x"), context);
      std::string log = ::testing::internal::GetCapturedStdout();
      if (!downloadsLink.empty()) {
        EXPECT_EQ(log, "Failed to copy file to destination:" + (home / "Downloads").string() +
                           " error:it leads to the home folder itself\n");
        EXPECT_TRUE(opened.empty()) << folder << " " << c.header;
        continue;
      }
      std::filesystem::path saved = home / "Downloads" / c.saved;
      EXPECT_EQ(readFile(saved), "the update") << folder << " " << c.header;
      EXPECT_EQ(opened, std::vector<std::string>{saved.string()}) << folder << " " << c.header;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    std::vector<std::string> inHome;
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
      inHome.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(inHome, std::vector<std::string>{"Downloads"}) << folder;
  }
}

// A failed copy is logged with the destination and the reason; nothing is opened.
TEST_F(SelfUpdateTest, AFailedCopyIsLoggedWithItsError) {
  talv::testing::writeFile(downloads / "a file", "not a folder");
  context.downloads = downloads / "a file" / "Downloads";
  bank.server().serve("/u/orvessa-2.0.deb", "the update");
  ::testing::internal::CaptureStdout();
  downloadUpdate(bank.server().url("/u/orvessa-2.0.deb"), context);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Failed to copy file to destination:" + (context.downloads / "orvessa-2.0.deb").string() +
                " error:" + std::generic_category().message(ENOTDIR) + "\n");
  EXPECT_TRUE(opened.empty());
}

// A pipe in the place of user-dirs.dirs is not read (reading it would block until someone writes to it): the
// folder is the next choice.
TEST(DownloadsFolderTest, AUserDirsThatIsNotAFileIsNotRead) {
  TempFolder home;
  UserDirsFile userDirs;
  ASSERT_TRUE(userDirs.ours()) << userDirs.path();
  ASSERT_EQ(mkfifo(userDirs.path().c_str(), 0600), 0);
  talv::testing::ScopedEnv homeVariable("HOME", home.path().c_str());
  talv::testing::ScopedEnv variable("XDG_DOWNLOAD_DIR", nullptr);
  std::promise<std::filesystem::path> found;
  std::future<std::filesystem::path> folder = found.get_future();
  std::thread lookup([&found] { found.set_value(defaultDownloadsFolder()); });
  // Bounds a lookup that hangs; a writer that comes and goes then ends the blocked read.
  bool answered = folder.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) close(open(userDirs.path().c_str(), O_WRONLY | O_NONBLOCK));
  lookup.join();
  EXPECT_TRUE(answered) << "the lookup read the pipe";
  EXPECT_EQ(folder.get(), home / "Downloads");
}

}  // namespace
}  // namespace orvessa
