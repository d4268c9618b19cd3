// GM PIN operations through the function list against the emulated token: verification with the retry
// counters kept in the shared record, change, local and remote unblock, and the PIN cache entries.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "token/shared/slot_init_records.h"
#include "tests/token/gm/bus/gm_token_bus_fixture.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_hooks.h"
#include "token/usb/usb_result.h"

namespace talv::gm_testing {
namespace {

// The class and instruction bytes that open a card command. Given to Seen after ClearLog, they
// tell how often that command reached the card, so a count of 0 shows an answer or a refusal made
// on the host.
const Bytes kPinInfo = {0x80, 0x14}, kUnblock = {0x84, 0x1A};

// Works on a connected token with no PIN verified yet, so the tests start from the full six user
// tries. The helpers turn strings into the pointer and length pairs of the function list and hand
// back its status unchanged, which lets a test expect a refusal as easily as a success.
class GmPinTest : public GmTokenBusTest {
 protected:
  void SetUp() override {
    GmTokenBusTest::SetUp();
    PlugReady();
    ASSERT_EQ(Connect(), 0u);
  }
  u32 Change(const std::string &oldPin, const std::string &newPin, u32 type = 1) {
    return list_.ChangePin(kSlot, 0, type, reinterpret_cast<const u8 *>(oldPin.data()), static_cast<u32>(oldPin.size()),
                           reinterpret_cast<const u8 *>(newPin.data()), static_cast<u32>(newPin.size()));
  }
  u32 Unblock(const std::string &soPin, const std::string &newPin) {
    return list_.UnblockPin(kSlot, 0, reinterpret_cast<const u8 *>(soPin.data()), static_cast<u32>(soPin.size()),
                            reinterpret_cast<const u8 *>(newPin.data()), static_cast<u32>(newPin.size()));
  }
  // An entry is 72 bytes at either place. A place holding nothing reads as 72 zero bytes with
  // status 0, so emptiness is checked by content and not by return code.
  Bytes CachedPin(u32 place) {
    u8 out[72];
    EXPECT_EQ(list_.CachePinGet(kSlot, 0, 1, place, out), 0u);
    return Bytes(out, out + 72);
  }
  // Six wrong attempts use up the six tries. The result is confirmed with the card's own counter,
  // because Remaining may answer from the shared record that the tests are checking.
  void BlockUserPin() {
    for (int i = 0; i < 6; ++i) Verify("000000");
    ASSERT_EQ(CardRemaining(), 0u);
  }
};

TEST_F(GmPinTest, AWrongPinKeepsItsTriesLeftAndDropsTheCachedPin) {
  const Bytes entry(72, 0x5A);
  ASSERT_EQ(list_.CachePinSet(kSlot, 0, 1, entry.data()), 0u);
  EXPECT_EQ(CachedPin(2), entry);
  // The status carries the count in its low digit: with 5 tries left the card answers 0x63C5, then
  // 0x63C4.
  for (u32 left : {5u, 4u}) {
    EXPECT_EQ(Verify("000000"), DRV_CARD_SW | 0x63C0 | left);
    ClearLog();
    EXPECT_EQ(Remaining(), left);
    EXPECT_EQ(Seen(kPinInfo), 0u) << "answered from the shared record";
  }
  EXPECT_EQ(CachedPin(2), Bytes(72, 0)) << "a refused PIN is never replayed from the cache";
  ASSERT_EQ(Verify(kUserPin), 0u);
  // 0x63CD means 13 tries left, one fewer than the administrator PIN's full 14.
  EXPECT_EQ(Remaining(), 6u);
  // The administrator PIN leaves the user's counters alone.
  EXPECT_EQ(Verify("11111111", 0, 2), DRV_CARD_SW | 0x63CD);
  EXPECT_EQ(Remaining(), 6u);
  EXPECT_EQ(Verify(kAdminPin, 0, 2), 0u);
}

TEST_F(GmPinTest, ABlockedPinCountsNoTriesLeft) {
  ASSERT_EQ(Verify(kUserPin), 0u);
  BlockUserPin();
  // Even the right PIN gets 0x6983 once blocked, a status without a count, so the zero has to be
  // recorded separately.
  EXPECT_EQ(Verify(kUserPin), DRV_CARD_SW | 0x6983);
  EXPECT_EQ(Remaining(), 0u) << "not the stale count of the last wrong attempt";
}

TEST_F(GmPinTest, ChangeTellsEveryProcessAndTheNewPinVerifies) {
  u32 events = 0;
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  EXPECT_EQ(Change("999999", "24681357"), DRV_CARD_SW | 0x63C5);
  EXPECT_EQ(Remaining(), 5u);
  ASSERT_EQ(Change(kUserPin, "24681357"), 0u);
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  // 0x30 contains bit 0x20, the event on which HandleEvent drops cached PINs.
  EXPECT_EQ(events, 0x30u);
  // The old PIN now counts as a wrong one. The answer is 5 and not 4 because the successful change
  // restored the full six tries after the failed one above.
  EXPECT_EQ(Verify(kUserPin), DRV_CARD_SW | 0x63C5);
  EXPECT_EQ(Verify("24681357"), 0u);
  EXPECT_EQ(Change("a", "b", 6), GM_ERR_PARAM);
}

TEST_F(GmPinTest, LocalUnblockTakesTheAdministratorPinAndANewPinOfAtMost61Bytes) {
  BlockUserPin();
  EXPECT_EQ(Unblock("00000000", "13572468"), DRV_CARD_SW | 0x63CD) << "a wrong administrator PIN";
  ClearLog();
  EXPECT_EQ(Unblock(kAdminPin, std::string(62, '7')), 0xE0600005u);
  EXPECT_EQ(Seen(kUnblock), 0u) << "refused before anything is sent";
  ASSERT_EQ(Unblock(kAdminPin, std::string(61, '7')), 0u);
  EXPECT_EQ(Remaining(), 6u);
  EXPECT_EQ(Verify(std::string(61, '7')), 0u);
  // The user PIN has just been verified here, so an unblock also works on a PIN that is not
  // blocked.
  ASSERT_EQ(Unblock(kAdminPin, "13572468"), 0u);
  EXPECT_EQ(Verify("13572468"), 0u);
}

TEST_F(GmPinTest, AnUnblockTheTokenDoesNotAllowIsRefusedWithoutCostingATry) {
  BlockUserPin();
  {
    // The inner block holds the card's lock just for the change of state and releases it before
    // the next call.
    auto lock = card_->lock();
    card_->state().localUnblock = false;
  }
  EXPECT_EQ(Unblock(kAdminPin, "13572468"), GM_ERR_UNBLOCK_REFUSED);
  EXPECT_EQ(CardRemaining(2), 14u) << "the administrator PIN was not looked at";
  EXPECT_EQ(Remaining(), 0u);
  EXPECT_EQ(Verify("13572468"), DRV_CARD_SW | 0x6983);
}

TEST_F(GmPinTest, RemoteUnblockUsesTheCardsKeyForOneAttempt) {
  BlockUserPin();
  // One buffer serves both ways: 7 bytes of request go in and the 16-byte nonce overwrites them,
  // while outLen goes in as the capacity of 64 and comes back as 16.
  u8 data[64] = "request";
  u32 outLen = sizeof data;
  EXPECT_EQ(list_.GetRemoteAuthParam(kSlot, 255, 0, data, 7, &outLen), GM_ERR_PARAM);
  ASSERT_EQ(list_.GetRemoteAuthParam(kSlot, 0, 0, data, 7, &outLen), 0u);
  ASSERT_EQ(outLen, 16u) << "the card's nonce comes back in place";
  // The bank's authorisation of the nonce, with the card's remote-unblock secret.
  const Bytes secret(32, 0x52);
  u8 auth[32];
  unsigned authLen = 0;
  HMAC(EVP_sha256(), secret.data(), 32, data, outLen, auth, &authLen);
  BlkRemoteAuthParamTag params{1, 0x80000003, auth, 32, nullptr, 0};
  const std::string fresh = "86427531";
  ASSERT_EQ(list_.UnblockPinRemote(kSlot, 0, &params, nullptr, nullptr, reinterpret_cast<const u8 *>(fresh.data()),
                                   static_cast<u32>(fresh.size())),
            0u);
  EXPECT_EQ(Remaining(), 6u);
  EXPECT_EQ(Verify(fresh), 0u);
  EXPECT_EQ(list_.UnblockPinRemote(kSlot, 0, &params, nullptr, nullptr, reinterpret_cast<const u8 *>(fresh.data()),
                                   static_cast<u32>(fresh.size())),
            GM_ERR_NOT_FOUND)
      << "the key served one attempt";
  // The nonce replaced the request text and outLen shrank to 16, so both are set again before
  // asking for a second key.
  std::memcpy(data, "request", 7);
  outLen = sizeof data;
  ASSERT_EQ(list_.GetRemoteAuthParam(kSlot, 0, 0, data, 7, &outLen), 0u);
  const u8 wrong[32] = {};
  BlkRemoteAuthParamTag forged{1, 0x80000003, wrong, 32, nullptr, 0};
  EXPECT_EQ(list_.UnblockPinRemote(kSlot, 0, &forged, nullptr, nullptr, reinterpret_cast<const u8 *>("1"), 1),
            DRV_CARD_SW | 0x6982)
      << "the card checks the authorisation";
  // The PIN set by the first unblock still verifies, so the refused attempt changed nothing.
  EXPECT_EQ(Verify(fresh), 0u);
}

TEST_F(GmPinTest, CacheEntriesGoWhereTheConfigurationSays) {
  const Bytes entry(72, 0x33);
  struct Case {
    // Kind 0 stores the entry nowhere, kind 1 at place 1 and kind 2 at place 2.
    u32 kind;
    Bytes node, record;
  } cases[] = {{0, Bytes(72, 0), Bytes(72, 0)}, {1, entry, Bytes(72, 0)}, {2, Bytes(72, 0), entry}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    cfg_.pinCacheType = c.kind;
    ASSERT_EQ(list_.CachePinSet(kSlot, 0, 1, entry.data()), 0u);
    EXPECT_EQ(CachedPin(1), c.node);
    EXPECT_EQ(CachedPin(2), c.record);
    // Clearing empties both places, so no case can pass on an entry left by the one before.
    ASSERT_EQ(list_.CachePinClrEx(kSlot, 1, 0), 0u);
    EXPECT_EQ(CachedPin(1), Bytes(72, 0));
    EXPECT_EQ(CachedPin(2), Bytes(72, 0));
  }
  u8 out[72];
  EXPECT_EQ(list_.CachePinGet(kSlot, 0, 1, 3, out), GM_ERR_BAD_PLACE);
  EXPECT_EQ(list_.CachePinGet(kSlot, 0, 2, 1, out), GM_ERR_PARAM);
  // Event 0x20 from another process drops this process's cached PINs.
  cfg_.pinCacheType = 1;
  ASSERT_EQ(list_.CachePinSet(kSlot, 0, 1, entry.data()), 0u);
  ASSERT_EQ(list_.HandleEvent(kSlot, 0x20), 0u);
  EXPECT_EQ(CachedPin(1), Bytes(72, 0));
}

TEST_F(GmPinTest, PinInformationOfTheUserIsReadOnceUntilItChanges) {
  ClearLog();
  // The 7 is a value the call does not return here, so the later check for 0 proves that the
  // output was written.
  u32 maximum = 0, remaining = 0, isDefault = 7;
  ASSERT_EQ(list_.GetPinInfo(kSlot, 0, 1, &maximum, &remaining, &isDefault), 0u);
  ASSERT_EQ(list_.GetPinInfo(kSlot, 0, 1, &maximum, &remaining, &isDefault), 0u);
  EXPECT_EQ(Seen(kPinInfo), 1u);
  EXPECT_EQ(maximum, 6u);
  EXPECT_EQ(isDefault, 0u);
  ASSERT_EQ(list_.CachePinInfoClr(kSlot, 0, 1), 0u);
  ASSERT_EQ(list_.GetPinInfo(kSlot, 0, 1, &maximum, &remaining, &isDefault), 0u);
  // The log was not cleared in between, so 2 is the first read plus the one made after the cached
  // information was dropped.
  EXPECT_EQ(Seen(kPinInfo), 2u);
  EXPECT_EQ(list_.CachePinInfoClr(kSlot, 0, 3), GM_ERR_PARAM);
}

TEST_F(GmPinTest, ThePinInformationVariantAnswersAsTheFamily) {
  // One wrong attempt makes the remaining count (5) differ from the maximum (6), so swapped
  // outputs would be noticed.
  ASSERT_EQ(Verify("000000"), DRV_CARD_SW | 0x63C5);
  u32 maximum = 0, remaining = 0, isDefault = 7;
  ASSERT_EQ(PlatformGMGetPinInfo(kSlot, 0, 1, &maximum, &remaining, &isDefault), 0u);
  EXPECT_EQ(maximum, 6u);
  EXPECT_EQ(remaining, 5u);
  EXPECT_EQ(isDefault, 0u);
}

}  // namespace
}  // namespace talv::gm_testing
