// Creating, listing, opening and deleting the bank's application, and initialising the token, through the
// real stack with the emulated Fat token. Deleting and re-creating are destructive: creating an application
// on a Fat token re-initialises the whole token, and deleting one removes every container.
#include <string>

#include "slot/lib/slot_files.h"
#include "token/shared/slot_init_records.h"
#include "slot/lib/slot_pin_cache.h"
#include "tests/slot/lib/fat_family_overlay.h"
#include "tests/slot/lib/slot_fat_fixture.h"
#include "token/common/token_records.h"
#include "token/fat/fat_token_cfg.h"

namespace talv::slot_testing {
namespace {

const std::string kUserPin = "246810", kAdminPin = "87654321";

class SlotAppCreateTest : public SlotFatStackTest {
 protected:
  void SetUp() override {
    SlotFatStackTest::SetUp();
    FatFamilyOverlay::Get().Reset();
    common_.PlatformFatTokenGetFunList = FatFamilyOverlay::Fill;
    Install();
    BlkPlatParamTag &cfg = PlatConfig();
    cfg.fatAppMode = 0;
    cfg.pinCacheType = 1;
    std::snprintf(cfg.appName, sizeof cfg.appName, "%s", "BankApp");
    std::snprintf(cfg.appPrefix, sizeof cfg.appPrefix, "%s", "qtv_app_");
    // The PINs a fresh token has, as the deployment's settings give them.
    SetDefault(cfg.defaultUserPin, cfg.defaultUserPinLen, "12345678");
    SetDefault(cfg.defaultAdminPin, cfg.defaultAdminPinLen, "admin12345678");
    PlugFatToken();
    {
      // The ready token's user PIN, and what an initialisation sets, keyed to this token's own serial.
      auto lock = card_->lock();
      card_->state().pins.at(fc::pinref::User).key = fc::pinKey("123456", card_->state().serial);
      card_->state().defaultUserKey = fc::pinKey("12345678", card_->state().serial);
      card_->state().defaultAdminKey = fc::pinKey("admin12345678", card_->state().serial);
    }
    ASSERT_EQ(SlotLibInit(), 0u);
    ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  }
  static void SetDefault(u8 *pin, u32 &len, const std::string &value) {
    std::memcpy(pin, value.data(), value.size());
    len = static_cast<u32>(value.size());
  }
  static std::string Apps(u32 *rc = nullptr) {
    char names[256] = {};
    u32 len = sizeof names;
    const u32 r = SlotAppEnum(1, names, &len);
    if (rc != nullptr) *rc = r;
    return r == 0 ? std::string(names, len) : std::string("error");
  }
  static u32 Create(const char *name, const std::string &user = kUserPin, const std::string *admin = &kAdminPin) {
    u32 app = 0;
    return SlotAppCreate(1, name, admin != nullptr ? reinterpret_cast<const u8 *>(admin->data()) : nullptr,
                         admin != nullptr ? static_cast<u32>(admin->size()) : 0, 10,
                         reinterpret_cast<const u8 *>(user.data()), static_cast<u32>(user.size()), 10, 0, &app);
  }
  static u32 Containers() {
    u32 count = 0;
    EXPECT_EQ(SlotCntList(1, nullptr, &count), 0u);
    return count;
  }
  static u32 Verify(const std::string &pin, u32 type = 1) {
    return SlotVerifyPin(1, type, reinterpret_cast<const u8 *>(pin.data()), static_cast<u32>(pin.size()));
  }
};

TEST_F(SlotAppCreateTest, DeleteAndCreateTheBanksApplicationOnMarkerFiles) {
  // A fresh token offers the bank's application alone.
  EXPECT_EQ(Apps(), std::string("BankApp\0\0", 9));
  u32 app = 0;
  ASSERT_EQ(SlotAppOpen(1, "BankApp", &app), 0u);
  EXPECT_EQ(app, 1u);
  EXPECT_EQ(SlotAppOpen(1, "Other", &app), 0xE060310Au);
  ASSERT_GE(Containers(), 1u);

  // Deleting it marks it deleted and removes every container of the token.
  ASSERT_EQ(SlotAppDelete(1, "BankApp"), 0u);
  EXPECT_EQ(Containers(), 0u);
  u32 len = 99;
  ASSERT_EQ(SlotAppEnum(1, nullptr, &len), 0u);
  EXPECT_EQ(len, 0u) << "no application";
  EXPECT_EQ(SlotAppOpen(1, "BankApp", &app), 0xE060310Au);
  EXPECT_EQ(SlotAppDelete(1, "BankApp"), 0xE060310Au) << "already deleted";
  EXPECT_EQ(SlotAppDelete(1, "Other"), 0xE060310Au);

  // Creating it again initialises the token and sets the caller's PINs in place of the defaults.
  ASSERT_EQ(Create("BankApp"), 0u);
  EXPECT_EQ(FatFamilyOverlay::Get().Inits(), 1u);
  EXPECT_EQ(Apps(), std::string("BankApp\0\0", 9));
  ASSERT_EQ(SlotAppOpen(1, "BankApp", &app), 0u);
  EXPECT_EQ(Verify(kUserPin), 0u);
  EXPECT_EQ(Verify("12345678") & 0xFFFFFFF0u, 0xE06163C0u) << "the default user PIN is gone";
  EXPECT_EQ(Verify(kAdminPin, 2), 0u);
  u32 count = 0;
  ASSERT_EQ(SlotFileEnum(1, 1, nullptr, &count), 0u);
  EXPECT_EQ(count, 1u) << "one marker file";
  u32 marker = 0;
  ASSERT_EQ(slotFileOpenViaName(1, "qtv_app_BankApp", &marker), 0u);
  u8 content[32];
  ASSERT_EQ(SlotFileRead(1, marker, content, 0, sizeof content), 0u);
  EXPECT_EQ(std::vector<u8>(content, content + 32), (std::vector<u8>{10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                      0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Create("BankApp"), 0xE0603109u) << "it exists";
  EXPECT_EQ(FatFamilyOverlay::Get().Inits(), 1u) << "and the token was left alone";

  // A second application re-initialises the token again: the first one's marker goes with it.
  ASSERT_EQ(Create("Second"), 0u);
  EXPECT_EQ(Apps(), std::string("Second\0\0", 8));
}

TEST_F(SlotAppCreateTest, AMarkerThatCannotBeReadIsNeverTakenForDeleted) {
  ASSERT_EQ(SlotAppDelete(1, "BankApp"), 0u);
  const u32 containersBefore = Containers();
  FatFamilyOverlay::Get().FailReads(0xE0616A82);
  EXPECT_EQ(Create("BankApp"), 0xE0616A82u) << "the read error, and no initialisation";
  FatFamilyOverlay::Get().FailReads(0);
  EXPECT_EQ(FatFamilyOverlay::Get().Inits(), 0u);
  EXPECT_EQ(Containers(), containersBefore);
  ASSERT_EQ(Create("BankApp"), 0u) << "the deleted bit, once read, allows the re-creation";
  EXPECT_EQ(FatFamilyOverlay::Get().Inits(), 1u);
}

TEST_F(SlotAppCreateTest, RefusedArgumentsAndTheSingleApplicationMode) {
  const std::string longName(33, 'n'), longPin(65, '1');
  u32 app = 0;
  const u8 *pin = reinterpret_cast<const u8 *>(kUserPin.data());
  struct Case {
    const char *name;
    u32 rc, expected;
  } cases[] = {
      {"name of 33 characters", SlotAppCreate(1, longName.c_str(), nullptr, 0, 10, pin, 6, 10, 0, &app), 0xE0603004},
      {"empty name", SlotAppCreate(1, "", nullptr, 0, 10, pin, 6, 10, 0, &app), 0xE0603004},
      {"no user PIN", SlotAppCreate(1, "BankApp", nullptr, 0, 10, nullptr, 6, 10, 0, &app), 0xE0603004},
      {"user PIN of 0 bytes", SlotAppCreate(1, "BankApp", nullptr, 0, 10, pin, 0, 10, 0, &app), 0xE0603004},
      {"user PIN of 65 bytes",
       SlotAppCreate(1, "BankApp", nullptr, 0, 10, reinterpret_cast<const u8 *>(longPin.data()), 65, 10, 0, &app),
       0xE0603004},
      {"no handle", SlotAppCreate(1, "BankApp", nullptr, 0, 10, pin, 6, 10, 0, nullptr), 0xE0603004},
      {"prefix and name above 32", SlotAppCreate(1, "ABCDEFGHIJKLMNOPQRSTUVWXY", nullptr, 0, 10, pin, 6, 10, 0, &app),
       0xE0603004},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, c.expected) << c.name;
  EXPECT_EQ(FatFamilyOverlay::Get().Inits(), 0u);

  PlatConfig().fatAppMode = 2;
  EXPECT_EQ(SlotAppCreate(1, "Other", nullptr, 0, 10, pin, 6, 10, 0, &app), 0xE0603001u);
  EXPECT_EQ(SlotAppCreate(1, nullptr, nullptr, 0, 10, pin, 6, 10, 0, &app), 0xE0603004u)
      << "a name is required outside mode 0";
  ASSERT_EQ(SlotAppCreate(1, "BankApp", nullptr, 0, 10, pin, 6, 10, 0, &app), 0u);
  EXPECT_EQ(app, 1u);
  EXPECT_EQ(FatFamilyOverlay::Get().Inits(), 0u) << "mode 2 writes nothing";
  PlatConfig().fatAppMode = 1;
  EXPECT_EQ(SlotAppCreate(1, "BankApp", nullptr, 0, 10, pin, 6, 10, 0, &app), 0xE0603004u);
}

// Hooks 3 and 4 around the initialisation, recording their calls.
std::vector<std::string> g_hookCalls;
u32 g_beforeAnswer = 0;
u32 BeforeInit(u32 slot, BlkTokenInitTag *) {
  g_hookCalls.push_back("before " + std::to_string(slot));
  return g_beforeAnswer;
}
u32 AfterInit(u32 slot, BlkTokenInitTag *) {
  g_hookCalls.push_back("after " + std::to_string(slot));
  return 0;
}

TEST_F(SlotAppCreateTest, InitialisationClearsTheCachedPinsRunsTheHooksAndIsAnnounced) {
  ASSERT_EQ(Verify("123456"), 0u) << "the ready token's user PIN";
  ASSERT_EQ(SlotCachePinVerify(1), 0u);
  slot_.InitTokenBefore = reinterpret_cast<PFN_SlotHook>(reinterpret_cast<void (*)()>(BeforeInit));
  slot_.InitTokenAfter = reinterpret_cast<PFN_SlotHook>(reinterpret_cast<void (*)()>(AfterInit));
  Install();
  g_hookCalls.clear();

  // A refusing hook 3 stops before the token is touched.
  BlkTokenInitTag init{};
  init.labelLen = init.userPinLen = kTokenInitNone;
  g_beforeAnswer = 0xE0600099;
  EXPECT_EQ(SlotInitToken(1, &init), 0xE0600099u);
  EXPECT_EQ(FatFamilyOverlay::Get().Inits(), 0u);
  g_beforeAnswer = 0;

  // The re-initialisation is announced: the family forgets the cached PIN on it, here and in other processes.
  u32 events = 0;
  ASSERT_EQ(SlotGetEvent(1, &events), 0u);
  ASSERT_EQ(SlotInitToken(1, &init), 0u);
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du);
  ASSERT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_EQ(events & 0x8, 0x8u);
  EXPECT_EQ(g_hookCalls, (std::vector<std::string>{"before 1", "before 1", "after 1"}));

  // Type 1 with the cache flag: the cached PINs are cleared, then the block's user PIN is cached.
  init = BlkTokenInitTag{};
  init.type = 1;
  std::memcpy(init.userPin, "12345678", 8);
  init.userPinLen = 8;
  init.cacheUserPin = 1;
  ASSERT_EQ(SlotInitToken(1, &init), 0u);
  EXPECT_EQ(FatFamilyOverlay::Get().Inits(), 2u);
  EXPECT_EQ(SlotCachePinVerify(1), 0u) << "the block's user PIN is cached, and it is the token's PIN now";
  // Type 0 with a label: cleared and not cached again.
  init = BlkTokenInitTag{};
  init.labelLen = 4;
  std::memcpy(init.label, "TALV", 4);
  ASSERT_EQ(SlotInitToken(1, &init), 0u);
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du);

  BlkTokenInitTag bad{};
  struct Case {
    const char *name;
    void (*edit)(BlkTokenInitTag &);
  } cases[] = {
      {"type 4", [](BlkTokenInitTag &b) { b.type = 4; }},
      {"type 1 user PIN of 65", [](BlkTokenInitTag &b) { b.type = 1, b.userPinLen = 65; }},
      {"type 1 further length 33", [](BlkTokenInitTag &b) { b.type = 1, b.furtherLen = 33; }},
      {"type 0 label of 65", [](BlkTokenInitTag &b) { b.labelLen = 65; }},
      {"type 0 user PIN of 0xFFFFFFFE", [](BlkTokenInitTag &b) { b.userPinLen = 0xFFFFFFFE; }},
  };
  for (const Case &c : cases) {
    bad = BlkTokenInitTag{};
    c.edit(bad);
    EXPECT_EQ(SlotInitToken(1, &bad), 0xE0603004u) << c.name;
  }
  EXPECT_EQ(SlotInitToken(1, nullptr), 0xE0603004u);
  EXPECT_EQ(FatFamilyOverlay::Get().Inits(), 3u);
}

// The family reads the user's PIN where the slot layer's block holds it, after the type and the label: a
// label as long as the block allows does not stand in for the PIN. The label is the card's own after the
// initialisation (the card formats it; the block's label is not written).
TEST_F(SlotAppCreateTest, InitialisationWithALabelTakesTheBlocksUserPin) {
  // A deployment that initialises with the user's PIN.
  qe::fat::SetProductConfigSource([](BlkFatProductCfgTag *out) {
    const u32 rc = talv::fat_testing::ProductConfig(out);
    out->initWithPinChange = 1;
    return rc;
  });
  BlkTokenInitTag init{};
  const std::string label(64, 'L'), pin = "777777";
  std::memcpy(init.label, label.data(), label.size());
  init.labelLen = static_cast<u32>(label.size());
  std::memcpy(init.userPin, pin.data(), pin.size());
  init.userPinLen = static_cast<u32>(pin.size());
  ASSERT_EQ(SlotInitToken(1, &init), 0u);
  EXPECT_EQ(FatFamilyOverlay::Get().Inits(), 1u);
  std::string cardLabel;
  {
    auto lock = card_->lock();
    EXPECT_EQ(card_->state().pins.at(fc::pinref::User).key, fc::pinKey(pin, card_->state().serial));
    cardLabel = card_->state().initLabel;
  }
  BlkTokenInfoTag info{};
  info.size = kTokenInfoSizeV2;
  ASSERT_EQ(SlotGetTokenInfo(1, &info), 0u);
  EXPECT_EQ(std::string(info.label, strnlen(info.label, sizeof info.label)), cardLabel);
}

TEST_F(SlotAppCreateTest, RemoteUnblockChecksItsRecordBeforeTheFamily) {
  BlkRemoteAuthParamTag param{};
  const u8 data[4] = {1, 2, 3, 4};
  const u8 *pin = reinterpret_cast<const u8 *>(kUserPin.data());
  const std::string longPin(PlatConfig().userPinMax + 1, '1');
  param.mode = 1;
  struct Case {
    const char *name;
    u32 rc;
  } cases[] = {
      {"no record", SlotUnblockPinRemote(1, nullptr, 1, pin, 6)},
      {"no new PIN", SlotUnblockPinRemote(1, &param, 1, nullptr, 0)},
      {"mode 1 without data", SlotUnblockPinRemote(1, &param, 1, pin, 6)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, 0xE0603004u) << c.name;
  param.data = data;
  param.dataLen = sizeof data;
  EXPECT_EQ(SlotUnblockPinRemote(1, &param, 1, reinterpret_cast<const u8 *>(longPin.data()),
                                 static_cast<u32>(longPin.size())),
            0xE0603004u)
      << "a new PIN above the configured maximum";
  param.mode = 0;
  EXPECT_EQ(SlotUnblockPinRemote(1, &param, 1, pin, 6), 0xE0603004u) << "mode 0 needs the second item";
  param.mode = 2;
  EXPECT_EQ(SlotUnblockPinRemote(1, &param, 1, pin, 6), 0xE0603004u);
  // The Fat family of this edition has no command for it; the cached PIN stays. (The hash id must have a card
  // code for the product's authorisation key, or the family refuses it first.)
  ASSERT_EQ(Verify("123456"), 0u);
  param.mode = 0;
  param.hashAlg = 0x80000002;  // SHA-1
  param.data2 = data;
  param.data2Len = sizeof data;
  EXPECT_EQ(SlotUnblockPinRemote(1, &param, 1, pin, 6), 0xE0600003u);
  EXPECT_EQ(SlotCachePinVerify(1), 0u);
}

TEST_F(SlotAppCreateTest, CardOsFeaturesComeFromTheMergedConfiguration) {
  BlkCosFeaturesTag features{};
  EXPECT_EQ(SlotGetCosFeatures(1, nullptr), 0xE0603004u);
  features.version = 1;
  features.capability = 0xEE;
  ASSERT_EQ(SlotGetCosFeatures(1, &features), 0u);
  BlkTokenCfgTag *merged = nullptr;
  ASSERT_EQ(GetMergedTokenCfg(1, &merged), 0u);
  EXPECT_EQ(std::memcmp(features.hashList1, merged->hashList1, sizeof merged->hashList1), 0);
  EXPECT_EQ(std::memcmp(features.hashList3, merged->hashList3, sizeof merged->hashList3), 0);
  EXPECT_EQ(std::memcmp(features.hashList4, merged->hashList4, sizeof merged->hashList4), 0);
  EXPECT_EQ(u32{features.featureWord}, merged->furtherPair[0] | merged->furtherPair[1] << 8);
  EXPECT_EQ(features.capability, static_cast<u8>(merged->byte32));
}

}  // namespace
}  // namespace talv::slot_testing
