#include "vemora/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vemora {
namespace {

using namespace std::chrono_literals;

const char *kVariables[] = {"VEMO_PORT_DIR", "VEMO_PORT_SEND_TIMEOUT_MS", "VEMO_PORT_RECEIVE_TIMEOUT_MS",
                            "VEMO_DRIVERS_ROOT", "VEMO_LOCK_DIR", "VEMO_LOCK_TIMEOUT_MS",
                            "VEMO_VENDOR_KEY", "VEMO_PIN_POLL_INTERVAL_MS", "VEMO_PIN_POLL_LIMIT_MS"};

class SettingsTest : public ::testing::Test {
 protected:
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
  VemoraSettings changed = loadSettings();
  EXPECT_EQ("0102", changed.vendorKey);
  EXPECT_EQ(20ms, changed.pinPollInterval);
  EXPECT_EQ(400ms, changed.pinPollLimit);
  unsetenv("VEMO_PIN_POLL_LIMIT_MS");
}

}  // namespace
}  // namespace vemora
