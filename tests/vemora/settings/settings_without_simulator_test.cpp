// The settings as a build for real tokens (without the simulator option) compiles them: the emulators' test
// vendor key is not trusted by default, so no channel is set up until the vendor's key is configured.
#undef ORVESSA_SIMULATOR
#include "vemora/settings.cpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vemora {
namespace {

TEST(SettingsWithoutSimulator, NoVendorKeyUnlessConfigured) {
  setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
  unsetenv("VEMO_VENDOR_KEY");
  EXPECT_STREQ("", kDefaultVendorKey);
  EXPECT_EQ("", loadSettings().vendorKey);
  EXPECT_EQ(std::string(kDefaultChannelConstant), loadSettings().channelConstant);
  setenv("VEMO_VENDOR_KEY", "0102", 1);
  EXPECT_EQ("0102", loadSettings().vendorKey);
  unsetenv("VEMO_VENDOR_KEY");
}

}  // namespace
}  // namespace vemora
