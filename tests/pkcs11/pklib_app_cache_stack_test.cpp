// The application cache of GM tokens, over the emulated token seen as a GM token: one entry per (serial,
// name), checked against the token on every use, reopened in place when the application was closed behind
// the cache or the token answers in another slot, removed per slot, closed at the end; and kept whole under
// concurrent callers.
#include <thread>
#include <vector>

#include "slot/pkcs11/pklib_state.h"
#include "tests/pkcs11/gm_view_overlay.h"
#include "tests/pkcs11/pkcs11_fat_fixture.h"

namespace talv::pkcs11_testing {
namespace {

using qe::pkcs11::AssertAppOpen;
using qe::pkcs11::State;

class AppCacheTest : public Pkcs11FatTest {
 protected:
  void BeforePlug() override {
    std::strcpy(PlatConfig().appName, "BANK");
    PlatConfig().fatAppMode = 2;  // the token's one application is the bank application
    GmViewOverlay::Get().Reset("BANK");
    common_.PlatformFatTokenGetFunList = GmViewOverlay::Fill;
    Install();
  }
  static std::vector<BlkPklibAppNodeTag> Entries() {
    std::lock_guard lock(State().mutex);
    std::vector<BlkPklibAppNodeTag> out;
    void *item = nullptr;
    while (State().appCache != nullptr && QeListGetNext(State().appCache, item, &item) == 0 && item != nullptr)
      out.push_back(*static_cast<BlkPklibAppNodeTag *>(item));
    return out;
  }
};

TEST_F(AppCacheTest, OneEntryPerApplicationCheckedOnEveryUse) {
  GmViewOverlay &token = GmViewOverlay::Get();
  u32 app = 0;
  EXPECT_EQ(AssertAppOpen(kSlot, "", &app), 0x103u) << "an empty name on a GM token";
  ASSERT_EQ(AssertAppOpen(kSlot, "BANK", &app), 0u);
  EXPECT_EQ(app, kSlot);
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_STREQ(Entries()[0].appName, "BANK");
  EXPECT_EQ(Entries()[0].slot, kSlot);
  EXPECT_EQ(token.InfoReads(), 0u) << "a new entry needs no check";

  ASSERT_EQ(AssertAppOpen(kSlot, "BANK", &app), 0u);
  EXPECT_EQ(token.InfoReads(), 1u) << "a cached handle costs one information read";
  EXPECT_EQ(Entries().size(), 1u);

  // Closed behind the cache's back: reopened in place on the next use.
  token.CloseBehindTheBack();
  const u32 readsBefore = token.InfoReads();
  ASSERT_EQ(AssertAppOpen(kSlot, "BANK", &app), 0u);
  EXPECT_EQ(token.InfoReads(), readsBefore + 1);
  EXPECT_EQ(Entries().size(), 1u);
  token.Reopened();

  EXPECT_EQ(PKLib_VerifyPin(kSlot, reinterpret_cast<const u8 *>("123456"), 6, CKU_USER), 0u)
      << "the PIN functions open the application through the cache";
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(AppCacheTest, AnEntryOfAnotherSlotIsNotHandedOut) {
  u32 app = 0;
  ASSERT_EQ(AssertAppOpen(kSlot, "BANK", &app), 0u);
  {
    // The same token (serial) with the same application name was cached while it sat in slot 5.
    std::lock_guard lock(State().mutex);
    void *item = nullptr;
    ASSERT_EQ(QeListGetNext(State().appCache, nullptr, &item), 0u);
    static_cast<BlkPklibAppNodeTag *>(item)->slot = 5;
    static_cast<BlkPklibAppNodeTag *>(item)->hApp = 5;
  }
  const u32 reads = GmViewOverlay::Get().InfoReads();
  ASSERT_EQ(AssertAppOpen(kSlot, "BANK", &app), 0u);
  EXPECT_EQ(app, kSlot) << "reopened on this slot";
  EXPECT_EQ(GmViewOverlay::Get().InfoReads(), reads) << "a handle of another slot is not even asked";
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Entries()[0].slot, kSlot);
  EXPECT_EQ(Entries()[0].hApp, kSlot);
}

TEST_F(AppCacheTest, EntriesLeaveWithTheirSlotAndAtFinalise) {
  GmViewOverlay &token = GmViewOverlay::Get();
  u32 app = 0;
  ASSERT_EQ(AssertAppOpen(kSlot, "BANK", &app), 0u);
  EXPECT_EQ(PKLib_DeleteAllAppHandle(2), 0u);
  EXPECT_EQ(Entries().size(), 1u) << "another slot's entries stay";
  EXPECT_EQ(PKLib_DeleteAllAppHandle(kSlot), 0u);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(token.Closes(), 0u) << "removed without closing";

  ASSERT_EQ(AssertAppOpen(kSlot, "BANK", &app), 0u);
  EXPECT_EQ(PKLib_CloseAllAppHandle(kSlot), 0u);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(token.Closes(), 1u);

  ASSERT_EQ(AssertAppOpen(kSlot, "BANK", &app), 0u);
  EXPECT_EQ(PKLib_Finalize(), 0u);
  EXPECT_EQ(State().appCache, nullptr);
  EXPECT_EQ(token.Closes(), 2u) << "finalise closes every cached application";
}

TEST_F(AppCacheTest, ConcurrentCallersKeepOneWholeEntry) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        u32 app = 0;
        if (AssertAppOpen(kSlot, "BANK", &app) != 0 || app != kSlot) ++failures;
        if (i % 5 == 4) PKLib_DeleteAllAppHandle(kSlot);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(Entries().size(), 1u);
}

}  // namespace
}  // namespace talv::pkcs11_testing
