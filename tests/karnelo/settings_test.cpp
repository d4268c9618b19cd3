/*
 * Checks where LoadSettings takes its values from and when it refuses them. The fixture points to
 * a file path in a temporary folder and clears the variables that would override the file, so a
 * test adds a file, a variable or both and then loads. The environment belongs to the whole
 * process and is the state these tests share, which is why the fixture resets it before each one.
 * The last tests turn to which files are accepted and to what a destroyed settings object leaves
 * in memory.
 */
#include "karnelo/KrnSettings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>

#include "tests/karnelo/daemon_fixture.h"

namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = karnelo_test::MakeTempFolder();
    for (const char* name : {"KRN_TALV_SOCKET_DIR", "KRN_TALV_DAEMON_TIMEOUT_MS", "KRN_TALV_TRACE",
                             "KRN_TALV_TOOLS_ROOT", "KRN_TALV_PROC_ROOT", "KRN_TALV_PKCS11_MODULE",
                             "KRN_TALV_PINPAD_LIBRARY"})
      unsetenv(name);
    setenv("KRN_TALV_CONFIG", (folder + "/KRN_TALV_Dll.conf").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  // The file as its owner writes it (0600), whatever the umask.
  void WriteFile(const std::string& text, std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write) {
    // The stream is closed at the end of this statement, so the text is written before the mode
    // changes. Writing over an existing file keeps its old mode, which is why the mode is set each
    // time.
    std::ofstream(folder + "/KRN_TALV_Dll.conf") << text;
    std::filesystem::permissions(folder + "/KRN_TALV_Dll.conf", mode);
  }
  std::string folder;
};

TEST_F(Settings, DefaultsAreTheDocumentedValues) {
  Tokra::KrnSettings s = Tokra::LoadSettings();
  EXPECT_EQ(s.socketDir, "/tmp");
  EXPECT_EQ(s.daemonTimeoutMs, 30000u);
  EXPECT_FALSE(s.trace);
  EXPECT_EQ(s.pkcs11Module, "/usr/local/lib/libZ7P11_TALV.so");
  EXPECT_EQ(s.pinpadLibrary, "/usr/local/lib/libZ7Pinpad_TALV.so");
  EXPECT_EQ(s.procRoot, "/proc");
  EXPECT_EQ(s.toolsRoot, "/");
}

TEST_F(Settings, FileSetsValuesAndEnvironmentOverridesThem) {
  // Blanks around names and values are dropped, and the unknown name bogus disturbs none of the
  // other lines. The variable set below wins over the file, so 75 is expected and not 250.
  WriteFile("# comment\n socket_dir = /run/tokra \ndaemon_timeout_ms=250\ntrace = on\nbogus = 1\n");
  setenv("KRN_TALV_DAEMON_TIMEOUT_MS", "75", 1);
  Tokra::KrnSettings s = Tokra::LoadSettings();
  EXPECT_EQ(s.socketDir, "/run/tokra");
  EXPECT_EQ(s.daemonTimeoutMs, 75u);
  EXPECT_TRUE(s.trace);
  unsetenv("KRN_TALV_DAEMON_TIMEOUT_MS");
}

TEST_F(Settings, MalformedValuesKeepTheDefault) {
  // Each value falls back by itself: a negative number, a word that is no switch and an empty text
  // leave the default, and the empty variable below counts as not set.
  WriteFile("daemon_timeout_ms = -5\ntrace = maybe\nsocket_dir =\n");
  setenv("KRN_TALV_PROC_ROOT", "", 1);
  Tokra::KrnSettings s = Tokra::LoadSettings();
  EXPECT_EQ(s.daemonTimeoutMs, 30000u);
  EXPECT_FALSE(s.trace);
  EXPECT_EQ(s.socketDir, "/tmp");
  EXPECT_EQ(s.procRoot, "/proc");
  unsetenv("KRN_TALV_PROC_ROOT");
}

TEST_F(Settings, XdgConfigHomeLocatesTheFile) {
  unsetenv("KRN_TALV_CONFIG");
  std::filesystem::create_directories(folder + "/talv");
  std::ofstream(folder + "/talv/KRN_TALV_Dll.conf") << "tools_root = /opt/keytools\n";
  const char* saved = getenv("XDG_CONFIG_HOME");
  // Copied because the pointer from getenv may no longer be valid after setenv; saved itself is
  // later only compared with null.
  std::string keep = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  EXPECT_EQ(Tokra::LoadSettings().toolsRoot, "/opt/keytools");
  if (saved) setenv("XDG_CONFIG_HOME", keep.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

// The file holds keys and PINs: one that others may write, or a link, is ignored as a whole.
TEST_F(Settings, FileOthersMayWriteIsIgnored) {
  namespace fs = std::filesystem;
  const fs::perms own = fs::perms::owner_read | fs::perms::owner_write;
  const struct {
    const char* name;
    fs::perms mode;
    bool link;
    bool read;
  } cases[] = {
      {"owner only", own, false, true},
      {"group readable", own | fs::perms::group_read | fs::perms::others_read, false, true},
      {"group writable", own | fs::perms::group_write, false, false},
      {"others writable", own | fs::perms::others_write, false, false},
      {"a link to a good file", own, true, false},
  };
  for (const auto& c : cases) {
    WriteFile("socket_dir = /run/tokra\nso_key = 00112233445566778899AABBCCDDEEFF\n", c.mode);
    // create_symlink fails when the name is taken, so a link from an earlier case must go first.
    // Removing a missing one is no error.
    fs::remove(folder + "/link.conf");
    if (c.link) {
      fs::create_symlink(folder + "/KRN_TALV_Dll.conf", folder + "/link.conf");
      setenv("KRN_TALV_CONFIG", (folder + "/link.conf").c_str(), 1);
    } else {
      setenv("KRN_TALV_CONFIG", (folder + "/KRN_TALV_Dll.conf").c_str(), 1);
    }
    const Tokra::KrnSettings s = Tokra::LoadSettings();
    EXPECT_EQ(s.socketDir, c.read ? "/run/tokra" : "/tmp") << c.name;
    EXPECT_EQ(s.soKey.str(), c.read ? "00112233445566778899AABBCCDDEEFF" : "31323334353637383132333435363738")
        << c.name;
  }
}

// The settings are read again at every export: the key and PIN texts of a released copy leave nothing behind.
TEST_F(Settings, SecretsAreWipedWhenReleased) {
  WriteFile("so_key = A1B2C3D4\ndefault_user_pin = 3939\nunlock_key = E5F6\ninit_pin_key = 7A8B\n"
            "reload_mask = 9C0D\ndevice_auth_key = 1E2F\n");
  // The object is built in plain storage so that its bytes can still be looked at after the
  // destructor has run.
  alignas(Tokra::KrnSettings) unsigned char storage[sizeof(Tokra::KrnSettings)];
  auto* settings = new (storage) Tokra::KrnSettings(Tokra::LoadSettings());
  auto holds = [&](const std::string& text) {
    return std::search(storage, storage + sizeof storage, text.begin(), text.end()) != storage + sizeof storage;
  };
  const char* secrets[] = {"A1B2C3D4", "3939", "E5F6", "7A8B", "9C0D", "1E2F"};
  // This check comes first so that not finding a text later means that it was wiped. A secret too
  // long for the string's inner buffer would lie on the heap, where holds cannot see it.
  for (const char* secret : secrets) ASSERT_TRUE(holds(secret)) << secret;  // short texts live in the object
  settings->~KrnSettings();
  for (const char* secret : secrets) EXPECT_FALSE(holds(secret)) << secret;
}

}  // namespace
