// Token initialisation through the function list: entry [7] deletes and recreates the application with the
// given or the configured values, and the family's block and nodes start afresh.
#include <cstring>

#include "tests/token/gm/bus/gm_token_bus_fixture.h"
#include "token/gm/gm_hooks.h"

namespace talv::gm_testing {
namespace {

// One token goes through a series of initialisations, each starting from what the previous one
// left on the card. Every row connects, initialises, and then proves the result by reading the
// label, opening the application by name and verifying both PINs. The refused row comes last and
// checks only that no command went out.
class GmTokenInitTest : public GmTokenBusTest {};

TEST_F(GmTokenInitTest, InitialisationRecreatesTheApplicationWithGivenOrDefaultValues) {
  // Null and zero request fields fall back to the configured values. The four-digit PIN is
  // accepted although the configured minimum is 6, while 17 characters exceed the maximum of 16.
  struct Case {
    const char *name;
    BlkGMInitRequestTag request;
    const char *label, *app, *admin, *user;
    u32 userRetry;
    u32 rc;
  } cases[] = {
      {"all defaults", {0, {}}, "TALV GM Token", kApp, kAdminPin, kUserPin, 6, 0},
      {"only a user PIN", {3, {nullptr, nullptr, nullptr, 0, 0, reinterpret_cast<const u8 *>("4321"), 4, 3}},
       "TALV GM Token", kApp, kAdminPin, "4321", 3, 0},
      {"everything given",
       {3, {"MyToken", "MYAPP", reinterpret_cast<const u8 *>("SOSOSO"), 6, 10, reinterpret_cast<const u8 *>("UUUUUU"), 6, 5}},
       "MyToken", "MYAPP", "SOSOSO", "UUUUUU", 5, 0},
      {"a user PIN longer than the card keeps",
       {3, {nullptr, nullptr, nullptr, 0, 0, reinterpret_cast<const u8 *>("12345678901234567"), 17, 3}}, "", "", "", "",
       0, GM_ERR_PARAM},
  };
  PlugReady();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Connect(), 0u);
    // Cleared after Connect, which can itself create a missing default application and would
    // otherwise spoil the refused row's count.
    ClearLog();
    ASSERT_EQ(list_.Init(kSlot, &c.request), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(Seen({0x80, 0x24}) + Seen({0x80, 0x20}) + Seen({0x80, 0x33}), 0u) << "nothing reaches the card";
      continue;
    }
    BlkTokenInfoTag info{};
    info.size = kTokenInfoSizeV2;
    ASSERT_EQ(list_.GetInfo(kSlot, &info), 0u);
    EXPECT_EQ(std::string(info.label, info.labelLen), c.label);
    u32 app = 0;
    ASSERT_EQ(list_.AppOpen(kSlot, c.app, &app), 0u);
    EXPECT_EQ(Verify(c.admin, app, 2), 0u);
    EXPECT_EQ(Verify(c.user, app, 1), 0u);
    u32 maximum = 0;
    ASSERT_EQ(list_.GetPinInfo(kSlot, app, 1, &maximum, nullptr, nullptr), 0u);
    EXPECT_EQ(maximum, c.userRetry);
    list_.Disconnect(kSlot, 0);
  }
}

}  // namespace
}  // namespace talv::gm_testing
