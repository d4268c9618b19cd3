// PIN verification, change, unblock and the PIN cache end to end: slot library, card family (Fat and GM),
// device layer, HID transport, virtual bus and the family's emulated token.
#include <algorithm>
#include <string>

#include "slot/lib/slot_pin_cache.h"
#include "tests/slot/lib/slot_gm_fixture.h"

namespace talv::slot_testing {
namespace {

// Follows a PIN through the slot library on either family and checks two things after each step:
// what the library still has cached, by SlotCachePinVerify, and what the token has counted, by
// RetriesLeft. SetUp writes known PINs straight into the emulated card before the library starts,
// and ChangeOnTheCard does the same later to make the cached PIN stale. Slot 1 and the user PIN,
// type 1, are the defaults throughout. The last test calls the cache's cipher and expiry functions
// directly, without a token.
class SlotPinTest : public SlotFamilyStackTest {
 protected:
  void SetUp() override {
    SlotFamilyStackTest::SetUp();
    PlatConfig().pinCacheType = 1;
    // Lifetime 0 gives the expiry mark 0, which CheckPinIsExpired does not count as expired, so
    // time plays no part in these tests.
    PlatConfig().pinCacheLifetime = 0;
    PlugToken();
    // The PINs keyed to this token's own serial.
    ChangeOnTheCard("123456");
    // A Fat PIN key is derived from the PIN and the serial, so it can be set only once the token
    // exists. The GM token keeps the administrator PIN that AdminPin returns. The lock ends with
    // this block, before the library starts talking to the card.
    if (!Gm()) {
      auto lock = card_->lock();
      card_->state().pins.at(fc::pinref::Admin).key = fc::pinKey("admin12345678", card_->state().serial);
    }
    ASSERT_EQ(SlotLibInit(), 0u);
    ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  }
  static u32 Verify(const char *pin, u32 type = 1) {
    return SlotVerifyPin(1, type, reinterpret_cast<const u8 *>(pin), static_cast<u32>(std::string(pin).size()));
  }
  static u32 Change(const char *oldPin, const char *newPin, u32 type = 1) {
    return SlotChangePin(1, type, reinterpret_cast<const u8 *>(oldPin), static_cast<u32>(std::string(oldPin).size()),
                         reinterpret_cast<const u8 *>(newPin), static_cast<u32>(std::string(newPin).size()));
  }
  static u32 RetriesLeft() {
    u32 left = 0xFF;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(SlotGetPinInfo(1, 1, nullptr, &left, nullptr), 0u);
    return left;
  }
  // The token's user PIN changed behind this process's back (another program, another machine).
  void ChangeOnTheCard(const std::string &pin) {
    if (Gm()) {
      auto lock = gmCard_->lock();
      gmCard_->state().appByName("TALVAPP")->user.key = gc::gmPinKey(pin);
      return;
    }
    auto lock = card_->lock();
    card_->state().pins.at(fc::pinref::User).key = fc::pinKey(pin, card_->state().serial);
  }
  std::string AdminPin() const { return Gm() ? "87654321" : "admin12345678"; }
};

TEST_P(SlotPinTest, WrongPinClearsTheCacheAndTheRightOneIsCachedForLaterVerification) {
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du) << "nothing cached yet";
  ASSERT_EQ(Verify("123456"), 0u);
  const u32 full = RetriesLeft();
  EXPECT_EQ(SlotCachePinVerify(1), 0u) << "the cached PIN verifies without the caller";
  {
    // The family holds the entry only enciphered: one 16-byte converted PIN padded to 24 bytes.
    BlkSlotRecordTag *record = nullptr;
    ASSERT_EQ(SlotTransactionBegin(1, &record), 0u);
    BlkPinCacheEntryTag entry{};
    // The checks up to SlotTransactionEnd are non-fatal: an ASSERT would leave the test with the
    // transaction still open.
    EXPECT_EQ(record->funList.CachePinGet(1, 0, 1, 1, reinterpret_cast<u8 *>(&entry)), 0u);
    u32 type = 1;
    u8 converted[64];
    u32 convertedLen = sizeof converted;
    EXPECT_EQ(record->funList.PinExtConvert(1, &type, reinterpret_cast<const u8 *>("123456"), 6, converted, &convertedLen), 0u);
    SlotTransactionEnd(record);
    // A full block of padding is added even when the length is already a multiple of 8: (16 / 8 +
    // 1) * 8 = 24.
    EXPECT_EQ(entry.length, (convertedLen / 8 + 1) * 8);
    // std::search returns the end of the range when nothing matches, so equality means the
    // converted PIN does not appear in the entry in the clear.
    EXPECT_EQ(std::search(entry.pin, entry.pin + sizeof entry.pin, converted, converted + convertedLen),
              entry.pin + sizeof entry.pin);
  }

  const u32 wrong = Verify("999999");
  // The low four bits of this code are the tries left, the rest is fixed. With 6 tries at the
  // start, one miss would give 0xE06163C5.
  EXPECT_EQ(wrong & 0xFFFFFFF0u, 0xE06163C0u);
  EXPECT_EQ(wrong & 0xF, full - 1);
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du) << "a wrong PIN forgets the cached one";

  ASSERT_EQ(Verify("123456"), 0u);
  EXPECT_EQ(RetriesLeft(), full);
  EXPECT_EQ(SlotVerifyPin(1, 1, nullptr, 0), 0u) << "log-out";
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du);
  // A null PIN means log-out only together with length 0; with a length it is a bad argument.
  EXPECT_EQ(SlotVerifyPin(1, 1, nullptr, 6), 0xE0603004u);

  ASSERT_EQ(SlotCachePinSet(1, reinterpret_cast<const u8 *>("123456"), 6), 0u);
  EXPECT_EQ(SlotCachePinVerify(1), 0u);
  ASSERT_EQ(SlotCachePinClr(1), 0u);
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du);
}

TEST_P(SlotPinTest, AStaleCachedPinIsTriedOnceAndThenForgotten) {
  ASSERT_EQ(Verify("123456"), 0u);
  const u32 full = RetriesLeft();
  ChangeOnTheCard("654321");
  // The cached PIN is still offered to the token here, which costs one try; the next call finds
  // the cache empty and costs none, as the count below confirms.
  EXPECT_EQ(SlotCachePinVerify(1), 0xE06163C0u | (full - 1));
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du) << "not retried: each try would burn one more";
  EXPECT_EQ(RetriesLeft(), full - 1);
  EXPECT_EQ(Verify("654321"), 0u);
}

TEST_P(SlotPinTest, RefusedTypesAndArguments) {
  struct Case {
    const char *name;
    u32 rc;
  };
  // The calls run while this list is being built, in the order written. The temporary strings live
  // until the whole initialiser is done, so their pointers hold during the calls.
  std::vector<Case> cases = {
      {"verify type 8", SlotVerifyPin(1, 8, reinterpret_cast<const u8 *>("1234"), 4)},
      {"device key with an old key", SlotChangePin(1, 4, reinterpret_cast<const u8 *>("1"), 1,
                                                   reinterpret_cast<const u8 *>("12345678"), 8)},
      {"device key of 37 bytes", SlotChangePin(1, 4, nullptr, 0, reinterpret_cast<const u8 *>(std::string(37, 'k').c_str()), 37)},
      {"change without the old PIN", SlotChangePin(1, 1, nullptr, 0, reinterpret_cast<const u8 *>("654321"), 6)},
      {"PIN information of type 3", SlotGetPinInfo(1, 3, nullptr, nullptr, nullptr)},
      {"PIN information of type 4", SlotGetPinInfo(1, 4, nullptr, nullptr, nullptr)},
      {"unblock without the new PIN", SlotUnblockPin(1, reinterpret_cast<const u8 *>("admin12345678"), 13, nullptr, 0)},
      {"caching a PIN of 65 bytes", SlotCachePinSetEx(1, 1, reinterpret_cast<const u8 *>(std::string(65, '1').c_str()), 65)},
  };
  if (!Gm()) cases.push_back({"verify type 5 on a Fat token", SlotVerifyPin(1, 5, reinterpret_cast<const u8 *>("1234"), 4)});
  for (const Case &c : cases) EXPECT_EQ(c.rc, 0xE0603004u) << c.name;
}

TEST_P(SlotPinTest, ChangeAndUnblockTheUserPin) {
  ASSERT_EQ(Verify("123456"), 0u);
  const u32 full = RetriesLeft();
  EXPECT_EQ(Change("999999", "654321") & 0xFFFFFFF0u, 0xE06163C0u);
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du) << "a wrong old PIN forgets the cached one";
  ASSERT_EQ(Verify("123456"), 0u);
  ASSERT_EQ(Change("123456", "654321"), 0u);
  EXPECT_EQ(SlotCachePinVerify(1), 0xE060300Du) << "the changed PIN is no longer cached";
  EXPECT_EQ(Verify("123456") & 0xFFFFFFF0u, 0xE06163C0u);
  // The right PIN restores the counter after the miss above, so the loop below starts from the
  // full count.
  ASSERT_EQ(Verify("654321"), 0u);

  u32 rc = 0;
  // One round more than the tries available, so it does not matter whether the token reports the
  // block on the last counted miss or on the attempt after it.
  for (u32 i = 0; i <= full && rc != 0xE0616983u; ++i) rc = Verify("000000");
  ASSERT_EQ(rc, 0xE0616983u) << "blocked";
  EXPECT_EQ(Verify("654321"), 0xE0616983u);
  const std::string admin = AdminPin(), fresh = "111111";
  EXPECT_EQ(SlotUnblockPin(1, reinterpret_cast<const u8 *>("wrongadmin12"), 12,
                           reinterpret_cast<const u8 *>(fresh.data()), 6) &
                0xFFFFFFF0u,
            0xE06163C0u);
  // Unblocking both sets the new PIN and refills the user's tries, which the last two checks
  // confirm.
  ASSERT_EQ(SlotUnblockPin(1, reinterpret_cast<const u8 *>(admin.data()), static_cast<u32>(admin.size()),
                           reinterpret_cast<const u8 *>(fresh.data()), static_cast<u32>(fresh.size())),
            0u);
  EXPECT_EQ(Verify("111111"), 0u);
  EXPECT_EQ(RetriesLeft(), full);
}

INSTANTIATE_TEST_SUITE_P(Families, SlotPinTest, ::testing::Values(Family::Fat, Family::Gm), FamilyName);

TEST(PinCacheCipher, ConvertedPinsRoundTripUnderTheSlotsKey) {
  const u8 pin[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  u8 enc[64], back[64];
  u32 encLen = sizeof enc, backLen = sizeof back;
  ASSERT_EQ(Pin2EncPin(3, pin, sizeof pin, enc, &encLen), 0u);
  EXPECT_EQ(encLen, 24u) << "one block of padding added";
  ASSERT_EQ(EncPin2Pin(3, enc, encLen, back, &backLen), 0u);
  EXPECT_EQ(fc::Bytes(back, back + backLen), fc::Bytes(pin, pin + sizeof pin));
  // The length is capacity on the way in and size on the way out, so it must be reset before the
  // buffer is used again.
  backLen = sizeof back;
  const u32 other = EncPin2Pin(4, enc, encLen, back, &backLen);
  // Decrypting with the wrong key may fail or may happen to succeed with other bytes; the check
  // accepts either and rejects only the original PIN coming back.
  EXPECT_TRUE(other != 0 || fc::Bytes(back, back + backLen) != fc::Bytes(pin, pin + sizeof pin))
      << "another slot's key does not decrypt it";
  u8 key[20];
  u32 keyLen = 0;
  ASSERT_EQ(GetSymmKey(3, key, &keyLen), 0u);
  EXPECT_EQ(keyLen, 20u);
  EXPECT_EQ(GetPinExpiredTime(0), 0u);
  EXPECT_EQ(CheckPinIsExpired(0), 0u);
  // The mark is a point in time: 1 is long past, while one made for 60 is still ahead.
  EXPECT_EQ(CheckPinIsExpired(1), 1u);
  EXPECT_EQ(CheckPinIsExpired(GetPinExpiredTime(60)), 0u);
}

}  // namespace
}  // namespace talv::slot_testing
