#include "karnelo/KrnSettings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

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
  void WriteFile(const std::string& text) { std::ofstream(folder + "/KRN_TALV_Dll.conf") << text; }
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
  WriteFile("# comment\n socket_dir = /run/tokra \ndaemon_timeout_ms=250\ntrace = on\nbogus = 1\n");
  setenv("KRN_TALV_DAEMON_TIMEOUT_MS", "75", 1);
  Tokra::KrnSettings s = Tokra::LoadSettings();
  EXPECT_EQ(s.socketDir, "/run/tokra");
  EXPECT_EQ(s.daemonTimeoutMs, 75u);
  EXPECT_TRUE(s.trace);
  unsetenv("KRN_TALV_DAEMON_TIMEOUT_MS");
}

TEST_F(Settings, MalformedValuesKeepTheDefault) {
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
  std::string keep = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  EXPECT_EQ(Tokra::LoadSettings().toolsRoot, "/opt/keytools");
  if (saved) setenv("XDG_CONFIG_HOME", keep.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
