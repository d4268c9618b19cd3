/*
 * Checks how loadSettings combines built-in defaults, a settings file and environment variables,
 * with the later source winning for each setting separately. The fixture clears the variables and
 * points VEMO_SETTINGS_FILE at a fresh temporary file, which the tests rewrite, change the mode of
 * or replace by another path. loadSettings is called anew after each change, so the tests also
 * rely on it reading its sources at every call. The environment belongs to the whole process, so
 * what a test sets there lasts until it is unset or restored.
 */
#include "vemora/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vemora/trace.h"

namespace vemora {
namespace {

using namespace std::chrono_literals;

// Cleared before each test so that values from the developer's shell cannot pass for defaults. A
// variable that loadSettings newly reads needs an entry here too.
const char *kVariables[] = {"VEMO_PORT_DIR", "VEMO_PORT_SEND_TIMEOUT_MS", "VEMO_PORT_RECEIVE_TIMEOUT_MS",
                            "VEMO_DRIVERS_ROOT", "VEMO_LOCK_DIR", "VEMO_LOCK_TIMEOUT_MS",
                            "VEMO_VENDOR_KEY", "VEMO_PIN_POLL_INTERVAL_MS", "VEMO_PIN_POLL_LIMIT_MS"};

class SettingsTest : public ::testing::Test {
 protected:
  // mkstemp creates the file empty and with mode 0600, so it passes the permission rule and, until
  // write() is called, leaves the defaults in force.
  void SetUp() override {
    for (const char *v : kVariables) unsetenv(v);
    char tmpl[] = "/tmp/vemora-settings-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    file_ = tmpl;
    setenv("VEMO_SETTINGS_FILE", file_.c_str(), 1);
  }
  void TearDown() override {
    std::remove(file_.c_str());
    unsetenv("VEMO_SETTINGS_FILE");
  }
  // Mode "w" truncates the existing file but keeps its permissions, so a chmod made earlier in a
  // test still holds after a rewrite.
  void write(const char *text) {
    FILE *f = fopen(file_.c_str(), "w");
    fputs(text, f);
    fclose(f);
  }
  std::string file_;
};

TEST_F(SettingsTest, DefaultsFileThenEnvironment) {
  setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  VemoraSettings defaults = loadSettings();
  EXPECT_EQ("/run/vemora", defaults.portFolder);
  EXPECT_EQ(30000ms, defaults.portSendTimeout);
  EXPECT_EQ("/", defaults.driversRoot);
  EXPECT_EQ("/run/user/1234/vemora", defaults.lockFolder);

  // Covers a comment line, blanks around the equals sign or none, a malformed number and an
  // unknown key. The last two must not stop the other lines from taking effect.
  write("# comment\nport_dir = /srv/port\nport_receive_timeout_ms=250\nlock_timeout_ms = junk\nunknown = 1\n");
  VemoraSettings fromFile = loadSettings();
  EXPECT_EQ("/srv/port", fromFile.portFolder);
  EXPECT_EQ(250ms, fromFile.portReceiveTimeout);
  EXPECT_EQ(30000ms, fromFile.lockTimeout) << "a value that is not a number keeps the default";

  setenv("VEMO_PORT_DIR", "/env/port", 1);
  setenv("VEMO_LOCK_TIMEOUT_MS", "75", 1);
  VemoraSettings fromEnvironment = loadSettings();
  EXPECT_EQ("/env/port", fromEnvironment.portFolder);
  EXPECT_EQ(75ms, fromEnvironment.lockTimeout);
  // Still the file's value: the environment replaces single settings, not the file as a whole.
  EXPECT_EQ(250ms, fromEnvironment.portReceiveTimeout);
  unsetenv("VEMO_PORT_DIR");
  unsetenv("VEMO_LOCK_TIMEOUT_MS");
}

TEST_F(SettingsTest, ChannelKeyAndPinPoll) {
  VemoraSettings defaults = loadSettings();
  EXPECT_EQ(256u, defaults.vendorKey.size());
  EXPECT_EQ(std::string(kDefaultVendorKey), defaults.vendorKey);
  EXPECT_EQ(1000ms, defaults.pinPollInterval);
  EXPECT_EQ(120000ms, defaults.pinPollLimit);
  write("vendor_key = 0102\npin_poll_interval_ms = 20\n");
  setenv("VEMO_PIN_POLL_LIMIT_MS", "400", 1);
  // One load draws on both sources here, the key and the interval from the file and the limit from
  // the environment.
  VemoraSettings changed = loadSettings();
  EXPECT_EQ("0102", changed.vendorKey);
  EXPECT_EQ(20ms, changed.pinPollInterval);
  EXPECT_EQ(400ms, changed.pinPollLimit);
  unsetenv("VEMO_PIN_POLL_LIMIT_MS");
}

// Without a runtime folder the lock lives in the user's cache folder, never in a folder all users share.
TEST_F(SettingsTest, LockFolderWithoutARuntimeFolderIsInTheUsersCache) {
  // Copied into strings before anything is changed, because a pointer from getenv may become
  // invalid once the variable is set or unset.
  std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string cache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
  unsetenv("XDG_RUNTIME_DIR");
  setenv("XDG_CACHE_HOME", "/home/someone/.cache-elsewhere", 1);
  // XDG_CACHE_HOME is itself the cache folder, so only "vemora" is appended. The HOME case below
  // adds ".cache" first.
  EXPECT_EQ("/home/someone/.cache-elsewhere/vemora", loadSettings().lockFolder);
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ("/home/someone/.cache/vemora", loadSettings().lockFolder);
  setenv("HOME", home.c_str(), 1);
  if (!runtime.empty()) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  if (!cache.empty()) setenv("XDG_CACHE_HOME", cache.c_str(), 1);
}

// The file names the key that vouches for each token's channel: a file others may write, or that is not the
// user's own regular file, counts as absent. The environment still applies.
TEST_F(SettingsTest, TheFileIsReadOnlyWhenOnlyTheUserCanWriteIt) {
  write("vendor_key = 0102\nchannel_constant = 0123456789abcdef\n");
  EXPECT_EQ("0102", loadSettings().vendorKey);
  EXPECT_EQ("0123456789abcdef", loadSettings().channelConstant);
  // Write permission for the group alone, for others alone, and for both: a single one of these
  // bits is enough to refuse the file.
  for (mode_t mode : {0620, 0602, 0666}) {
    ASSERT_EQ(0, chmod(file_.c_str(), mode));
    EXPECT_EQ(std::string(kDefaultVendorKey), loadSettings().vendorKey) << std::oct << mode;
    EXPECT_EQ(std::string(kDefaultChannelConstant), loadSettings().channelConstant) << std::oct << mode;
  }
  ASSERT_EQ(0, chmod(file_.c_str(), 0644));
  EXPECT_EQ("0102", loadSettings().vendorKey) << "readable by others is fine";
  setenv("VEMO_SETTINGS_FILE", "/tmp", 1);
  EXPECT_EQ(std::string(kDefaultVendorKey), loadSettings().vendorKey) << "a folder";
  setenv("VEMO_SETTINGS_FILE", "/dev/null", 1);
  EXPECT_EQ(std::string(kDefaultVendorKey), loadSettings().vendorKey) << "not a regular file";
  // The file is refused again and would leave the default key, so 0304 shows that the environment
  // is applied without it.
  ASSERT_EQ(0, chmod(file_.c_str(), 0666));
  setenv("VEMO_VENDOR_KEY", "0304", 1);
  setenv("VEMO_SETTINGS_FILE", file_.c_str(), 1);
  EXPECT_EQ("0304", loadSettings().vendorKey);
  unsetenv("VEMO_VENDOR_KEY");
}

// A file the rule refuses is not ignored silently: it is traced once, and again after it was read in between.
TEST_F(SettingsTest, ARefusedFileIsTraced) {
  std::vector<std::string> lines;
  setTraceSink([&](const std::string &line) { lines.push_back(line); });
  write("vendor_key = 0102\n");
  loadSettings();
  EXPECT_TRUE(lines.empty()) << "a readable file";
  ASSERT_EQ(0, chmod(file_.c_str(), 0666));
  loadSettings();
  loadSettings();
  // Fatal because lines[0] is read next.
  ASSERT_EQ(1u, lines.size()) << "once, not at every read";
  EXPECT_NE(std::string::npos, lines[0].find(file_));
  EXPECT_NE(std::string::npos, lines[0].find("ignored"));
  // Mode 0600 lets one load succeed, which arms the trace again; the refusal under 0620 then adds
  // the second line.
  ASSERT_EQ(0, chmod(file_.c_str(), 0600));
  loadSettings();
  ASSERT_EQ(0, chmod(file_.c_str(), 0620));
  loadSettings();
  EXPECT_EQ(2u, lines.size()) << "refused again after a read";
  setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
  loadSettings();
  EXPECT_EQ(2u, lines.size()) << "a missing file is no fault";
  // The sink holds a reference to the local vector, so it must be removed before the test returns.
  setTraceSink(nullptr);
}

}  // namespace
}  // namespace vemora
