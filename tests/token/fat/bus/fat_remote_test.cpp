// Remote initialisation and remote unblocking of the Fat family through the function list over the virtual
// bus. This edition's hook table leaves the remote command builders [22] and [23] empty; the tests install
// builders through the hook seam, which here send what the local operations send, and check what reaches
// them: the card hash code of the authorisation and its other arguments.
#include <cstring>
#include <vector>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_symm.h"
#include "token/shared/slot_init_records.h"
#include "tests/token/fat/bus/fat_token_bus_fixture.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"

namespace talv::fat_testing {
namespace {

// Checks remote initialisation and remote unblocking by installing a copy of the family's hook
// table whose two remote entries record their arguments in g_seen and then do what the local
// operation does. A call goes from list_ through the family code to the installed hook and on to
// the emulated card, so a test can check both the arguments on the way and the effect on the
// token. Each test installs the hooks itself, after any check on the empty entries, and g_seen is
// shared by both hooks and cleared for each test.
struct HookCalls {
  u32 calls = 0, hashCode = 0xFF, pinRef = 0;
  const BlkRemoteAuthParamTag *auth = nullptr;
  const u8 *adminKey = nullptr, *newPinBlock = nullptr;
} g_seen;

// Records the hash code and auth without using them; the work is done by the family's ordinary
// TokenInit, to which params is handed on as it came, null included.
u32 InitRemoteLikeInit(u32 slot, u32 hashCode, const BlkRemoteAuthParamTag *auth, const void *params, u8 *answer,
                       u32 *answerLen) {
  ++g_seen.calls, g_seen.hashCode = hashCode, g_seen.auth = auth;
  return gc_blkCustFunFat.TokenInit(slot, static_cast<const BlkFatInitRequestTag *>(params), answer, answerLen);
}

// The local unblock command (80 2C 83 81 14, 3DES cryptogram of the new PIN block and its MAC under the
// administrator key, chained from a card challenge), built from the first and third further arguments.
u32 UnblockRemoteLikeUnblock(u32 slot, u32 pinRef, u32 hashCode, const BlkRemoteAuthParamTag *auth, void *adminKey,
                             void *, const u8 *newPinBlock, u32, u8 *apdu, u32 *apduLen) {
  ++g_seen.calls, g_seen.hashCode = hashCode, g_seen.auth = auth, g_seen.pinRef = pinRef;
  const u8 *key = static_cast<const u8 *>(adminKey);
  // The command takes 5 header bytes, 16 of cryptogram and 4 of MAC, 25 in all. A smaller buffer
  // is refused before a challenge is drawn from the card.
  if (*apduLen < 25) return 0xE0600005;
  u8 challenge[16];
  if (u32 rc = gc_blkCustFunFat.GetRand(slot, 1, challenge, sizeof challenge); rc != 0) return rc;
  const u8 head[] = {0x80, 0x2C, 0x83, 0x81, 0x14};
  std::memcpy(apdu, head, sizeof head);
  u32 n = 16, macLen = 4;
  if (u32 rc = QeSymmEncEcb(SYMM_ALG_3DES_2KEY, key, newPinBlock, 16, apdu + 5, &n); rc != 0) return rc;
  // The MAC starts from the card's challenge and covers the 16 enciphered bytes at offset 5, so
  // the encryption has to come first. It lands at offset 21, which is 5 + 16.
  if (u32 rc = QeSymmMac(SYMM_ALG_3DES_2KEY, key, challenge, apdu + 5, 16, apdu + 21, &macLen); rc != 0) return rc;
  *apduLen = 25;
  return 0;
}

// Differs from the ordinary configuration in one field: with remoteAuthAlg 2, SM3 gets a hash
// code.
u32 SmRemoteConfig(BlkFatProductCfgTag *out) {
  ProductConfig(out);
  out->remoteAuthAlg = 2;
  return 0;
}
// With remoteAuthAlg 0 a remote unblock is refused with FAT_ERR_PARAM, whatever the hash.
u32 NoRemoteConfig(BlkFatProductCfgTag *out) {
  ProductConfig(out);
  out->remoteAuthAlg = 0;
  return 0;
}

class FatRemoteTest : public FatTokenBusTest {
 protected:
  void SetUp() override {
    FatTokenBusTest::SetUp();
    g_seen = HookCalls{};
    // A copy of the real table, so the local entries keep working and just the two remote ones are
    // replaced.
    table_ = gc_blkCustFunFat;
    table_.InitRemote = InitRemoteLikeInit;
    table_.UnblockRemote = UnblockRemoteLikeUnblock;
  }
  void TearDown() override {
    // table_ is a member of this fixture and goes away with it, so the hooks are taken out before
    // anything is torn down.
    qe::fat::SetFatHooksForTesting(nullptr);
    FatTokenBusTest::TearDown();
  }
  BlkCustFunFatTag table_{};
};

TEST_F(FatRemoteTest, RemoteInitialisationSendsThroughHook22WithTheCardHashCode) {
  PlugBlank();
  ASSERT_EQ(Connect(), 0u);
  BlkRemoteAuthParamTag auth{0, HASH_ALG_SHA256, nullptr, 0, nullptr, 0};
  u8 out[64];
  u32 outLen = sizeof out;
  EXPECT_EQ(list_.InitRemote(kSlot, &auth, nullptr, out, &outLen), QE_ERR_INVALID_DATA) << "the table's empty [22]";
  EXPECT_EQ(g_seen.calls, 0u);

  qe::fat::SetFatHooksForTesting(&table_);
  BlkRemoteAuthParamTag moded = auth;
  // A mode other than 0 is refused ahead of the hook, which is why the call count is still 0
  // afterwards.
  moded.mode = 1;
  EXPECT_EQ(list_.InitRemote(kSlot, &moded, nullptr, out, &outLen), FAT_ERR_PARAM);
  EXPECT_EQ(g_seen.calls, 0u);
  card_->button().queue(fc::ButtonStep{1, fc::UserAction::Press, 0});
  ASSERT_EQ(list_.InitRemote(kSlot, &auth, nullptr, out, &outLen), 0u);
  EXPECT_EQ(g_seen.calls, 1u);
  EXPECT_EQ(g_seen.hashCode, 1u) << "SHA-256 for an RSA authorisation key";
  EXPECT_EQ(g_seen.auth, &auth);
  BlkTokenInfoTag info{};
  info.size = kTokenInfoSizeV2;
  ASSERT_EQ(list_.GetInfo(kSlot, &info), 0u) << "the table was loaded as after a local initialisation";
  EXPECT_EQ(std::string(info.label, info.labelLen), "TALV Token");
}

TEST_F(FatRemoteTest, TheProductsAuthorisationAlgorithmChoosesTheHashCode) {
  PlugReady();
  ASSERT_EQ(Connect(), 0u);
  qe::fat::SetFatHooksForTesting(&table_);
  const fc::SecretBytes admin = CardPinKey("admin12345678"), user = CardPinKey("112233");
  BlkRemoteAuthParamTag auth{0, HASH_ALG_SM3, nullptr, 0, nullptr, 0};
  // The product configuration is asked at each call, so one connected token can run through three
  // settings: no algorithm, the ordinary one, then the one that accepts SM3.
  qe::fat::SetProductConfigSource(NoRemoteConfig);
  EXPECT_EQ(list_.UnblockPinRemote(kSlot, 0, &auth, const_cast<u8 *>(admin.view().data()), nullptr,
                                   user.view().data(), 16),
            FAT_ERR_PARAM);
  qe::fat::SetProductConfigSource(ProductConfig);
  EXPECT_EQ(list_.UnblockPinRemote(kSlot, 0, &auth, const_cast<u8 *>(admin.view().data()), nullptr,
                                   user.view().data(), 16),
            FAT_ERR_PARAM)
      << "SM3 has no card code for an RSA authorisation key";
  // Both refusals happened before the hook was reached; the count would show a hook called with a
  // bad hash code.
  EXPECT_EQ(g_seen.calls, 0u);
  qe::fat::SetProductConfigSource(SmRemoteConfig);
  ASSERT_EQ(list_.UnblockPinRemote(kSlot, 0, &auth, const_cast<u8 *>(admin.view().data()), nullptr,
                                   user.view().data(), 16),
            0u);
  EXPECT_EQ(g_seen.hashCode, 6u) << "SM3 for an SM2 authorisation key";
  // The 0 passed after the slot is not the PIN reference: the family hands the hook 1, the user
  // PIN.
  EXPECT_EQ(g_seen.pinRef, 1u);
}

TEST_F(FatRemoteTest, RemoteUnblockSetsTheNewUserPinAndKeepsTheBookkeeping) {
  // An ASSERT inside the helper leaves just the helper, so its fatal failures have to be passed on
  // here or the test would go on with no connected token.
  ASSERT_NO_FATAL_FAILURE(PlugWithUserPinBlocked());
  const fc::SecretBytes admin = CardPinKey("admin12345678"), user = CardPinKey("112233");
  BlkRemoteAuthParamTag auth{0, HASH_ALG_SHA1, nullptr, 0, nullptr, 0};
  EXPECT_EQ(list_.UnblockPinRemote(kSlot, 0, &auth, const_cast<u8 *>(admin.view().data()), nullptr,
                                   user.view().data(), 16),
            QE_ERR_INVALID_DATA)
      << "the table's empty [23]";
  qe::fat::SetFatHooksForTesting(&table_);
  card_->button().queue(fc::ButtonStep{1, fc::UserAction::Press, 0});
  ASSERT_EQ(list_.UnblockPinRemote(kSlot, 0, &auth, const_cast<u8 *>(admin.view().data()), nullptr,
                                   user.view().data(), 16),
            0u);
  EXPECT_EQ(g_seen.hashCode, 0u) << "SHA-1 for an RSA authorisation key";
  // The new PIN verifies and the tries are back at 10 from 0, so the unblock reached the card and
  // the cached PIN information followed it.
  EXPECT_EQ(Verify("112233"), 0u);
  EXPECT_EQ(UserPinRemaining(), 10u);
  u32 events = 0;
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  EXPECT_EQ(events & 0x30u, 0x30u) << "content and PIN state changed";
}

}  // namespace
}  // namespace talv::fat_testing
