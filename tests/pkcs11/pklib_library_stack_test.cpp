// The back end's library, slot and token functions over the emulated Fat token: life cycle, slot listing,
// the three information records field by field, token label and the slot lock.
#include <cstring>
#include <string>

#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"
#include "tests/pkcs11/pkcs11_fat_fixture.h"

namespace talv::pkcs11_testing {
namespace {

// Takes all n bytes, zeros included, so a zero-filled field and a blank-padded one compare as
// different. Text below stops at the first zero instead.
std::string Field(const char *p, size_t n) { return std::string(p, n); }
// The text must not be longer than n: the unsigned subtraction would wrap and the string
// constructor would throw. "Vendor" with n = 32 gets 26 spaces.
std::string Padded(const std::string &text, size_t n) { return text + std::string(n - text.size(), ' '); }
std::string Text(const char *field, size_t room) { return std::string(field, strnlen(field, room)); }

// Reads slot 1 straight from the XSlot layer, past the back end, which gives the tests an
// independent source to compare with. Size and version go in before the call. A failed read is
// reported but still returns the record, so the caller's own checks run on as well.
BlkTokenInfoTag SlotTokenInfo() {
  BlkTokenInfoTag info{};
  info.size = kTokenInfoSizeV2;
  info.version = 2;
  EXPECT_EQ(XSlotGetTokenInfo(1, &info), 0u);
  return info;
}

using PklibLibraryTest = Pkcs11FatTest;

TEST_F(PklibLibraryTest, InitialiseIsIdempotentAndFinaliseWithoutInitialiseSucceeds) {
  EXPECT_EQ(PKLib_Initialize(), 0u) << "a second call while initialised";
  // The pointer serves as identity: a repeated initialisation that built its state anew would show
  // up as a different registry.
  BlkListTag *registry = qe::pkcs11::State().fileRegistry;
  EXPECT_NE(registry, nullptr);
  EXPECT_EQ(PKLib_Initialize(), 0u);
  EXPECT_EQ(qe::pkcs11::State().fileRegistry, registry) << "nothing new created";
  EXPECT_EQ(PKLib_Finalize(), 0u);
  EXPECT_EQ(qe::pkcs11::State().fileRegistry, nullptr);
  EXPECT_EQ(qe::pkcs11::State().initialised, 0u);
  EXPECT_EQ(PKLib_Finalize(), 0u) << "not initialised";
  u32 ids[32], count = 32;
  EXPECT_EQ(XSlotList(1, ids, &count), 0xE060001Du) << "the XSlot library was stopped with the back end";
  // Starting again after a full stop has to find the token anew, hence the wait for one slot.
  ASSERT_EQ(PKLib_Initialize(), 0u);
  EXPECT_EQ(WaitSlots(1), 1u);
}

TEST_F(PklibLibraryTest, ListSlotFollowsTheSizeRule) {
  struct Case {
    const char *name;
    bool nullArray;
    bool nullCount;
    u64 room;
    u32 rc;
    u64 count;
  };
  const Case cases[] = {
      {"null count writes nothing", false, true, 0, 0, 0},
      {"null array asks for the number", true, false, 0, 0, 1},
      {"room 0 is too small", false, false, 0, 0x150, 1},
      {"room 4 receives the slot", false, false, 4, 0, 1},
  };
  for (const Case &c : cases) {
    u64 slots[4] = {99, 99, 99, 99};
    // The count works both ways: it carries the room of the array in and the number of slots out.
    // With room 0 the call fails, yet still reports 1, so the caller learns the size it needs.
    u64 count = c.room;
    EXPECT_EQ(PKLib_ListSlot(0, c.nullArray ? nullptr : slots, c.nullCount ? nullptr : &count), c.rc) << c.name;
    if (!c.nullCount) {
      EXPECT_EQ(count, c.count) << c.name;
    }
    // 99 marks an untouched element. The slot number 1 may appear only when the call succeeded and
    // both pointers were given; the second element stays 99 in every case because one token is
    // plugged in.
    EXPECT_EQ(slots[0], c.rc == 0 && !c.nullArray && !c.nullCount ? 1u : 99u) << c.name;
    EXPECT_EQ(slots[1], 99u) << c.name;
  }
}

TEST_F(PklibLibraryTest, InfoRecordsCarryTheConfiguredTextsBlankPadded) {
  std::strcpy(PlatConfig().vendorShortName, "Vendor");
  std::strcpy(PlatConfig().p11LibraryDescription, "Back end");
  std::strcpy(PlatConfig().p11SlotDescription, "Token slot");

  BlkPklibInfoTag info;
  // The non-zero fill makes bytes the call skips distinguishable from bytes it sets to zero.
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(PKLib_GetInfo(&info), 0u);
  for (u8 b : info.reserved) EXPECT_EQ(b, 0xAB) << "left untouched";
  EXPECT_EQ(info.version[0], 1);
  EXPECT_EQ(info.version[1], 2);
  EXPECT_EQ(Field(info.manufacturer, 32), Padded("Vendor", 32));
  EXPECT_EQ(Field(info.description, 32), Padded("Back end", 32));

  BlkPklibSlotInfoTag slot;
  std::memset(&slot, 0xAB, sizeof slot);
  ASSERT_EQ(PKLib_GetSlotInfo(1, &slot), 0u);
  EXPECT_EQ(Field(slot.description, 64), Padded("Token slot", 64));
  EXPECT_EQ(Field(slot.manufacturer, 32), Padded("Vendor", 32));
  EXPECT_EQ(slot.flags, 7u) << "removable, hardware, token present";
  // The OR is 0 only if all four version bytes are 0, and the 0xAB fill means the call must have
  // written them.
  EXPECT_EQ(slot.hardwareVersion[0] | slot.hardwareVersion[1] | slot.firmwareVersion[0] | slot.firmwareVersion[1], 0);
  ASSERT_EQ(PKLib_GetSlotInfo(5, &slot), 0u) << "a slot without a token is not an error";
  // 7 with a token and 6 without: bit 0 is the token-present flag, while the other two bits stay
  // set for an empty slot.
  EXPECT_EQ(slot.flags, 6u);

  // A text longer than its field leaves the field zero-filled.
  std::memset(PlatConfig().vendorShortName, 'v', sizeof PlatConfig().vendorShortName);  // 33, no terminator
  ASSERT_EQ(PKLib_GetInfo(&info), 0u);
  EXPECT_EQ(Field(info.manufacturer, 32), std::string(32, '\0'));

  // Without the configuration record.
  common_.GetProductConfigCfg = [](void **record) -> u32 {
    *record = nullptr;
    return 0;
  };
  // The replaced function answers 0 but hands out a null record, so the 5 expected below comes
  // from the missing record and not from a failed call.
  Install();
  EXPECT_EQ(PKLib_GetInfo(&info), 5u);
  EXPECT_EQ(PKLib_GetSlotInfo(1, &slot), 5u);
}

TEST_F(PklibLibraryTest, TokenInfoIsThePacked142ByteLayoutOfTheTokenInformation) {
  std::strcpy(PlatConfig().vendorShortName, "Vendor");
  const BlkTokenInfoTag token = SlotTokenInfo();
  // Two bytes more than the record, so that a write past its end hits a 0xCD byte instead of
  // foreign memory.
  u8 raw[sizeof(BlkPklibTokenInfoTag) + 2];
  std::memset(raw, 0xCD, sizeof raw);
  ASSERT_EQ(PKLib_GetTokenInfo(1, reinterpret_cast<BlkPklibTokenInfoTag *>(raw)), 0u);
  EXPECT_EQ(raw[142], 0xCD) << "exactly 142 bytes written";
  // Reads a 32-bit value at a byte offset of the source record and widens it, because the back
  // end's record holds these numbers as 64-bit values.
  const auto word = [&](size_t offset) {
    u32 v;
    std::memcpy(&v, reinterpret_cast<const u8 *>(&token) + offset, 4);
    return static_cast<u64>(v);
  };
  // Copies rather than dereferences: offsets such as 90 and 98 are not multiples of 8 in the
  // packed layout.
  const auto at64 = [&](size_t offset) {
    u64 v;
    std::memcpy(&v, raw + offset, 8);
    return v;
  };
  EXPECT_EQ(at64(0), token.flags);
  EXPECT_EQ(Field(reinterpret_cast<char *>(raw) + 8, 32), Padded("TALV Token", 32));
  EXPECT_EQ(Field(reinterpret_cast<char *>(raw) + 40, 32), Padded("Vendor", 32));
  ASSERT_EQ(token.serialLen, 20u) << "the emulated token's serial text";
  EXPECT_EQ(Field(reinterpret_cast<char *>(raw) + 72, 16), std::string(16, '\0')) << "too long: zero-filled";
  // The two lengths swap places: the source has the minimum at 84 before the maximum at 88, the
  // result has the maximum first.
  EXPECT_EQ(raw[88], static_cast<u8>(word(88))) << "maximum PIN length";
  EXPECT_EQ(raw[89], static_cast<u8>(word(84))) << "minimum PIN length";
  EXPECT_EQ(at64(90), word(100));
  EXPECT_EQ(at64(98), word(104));
  EXPECT_EQ(raw[106], 1);
  EXPECT_EQ(raw[107], 0);
  EXPECT_EQ(raw[108], 1);
  EXPECT_EQ(raw[109], 0);
  // The last four numbers are not copied in source order: 112 and 116 change places. The final one
  // starts at 134 and ends at 134 + 8 = 142, the size of the record.
  EXPECT_EQ(at64(110), word(108));
  EXPECT_EQ(at64(118), word(116));
  EXPECT_EQ(at64(126), word(112));
  EXPECT_EQ(at64(134), word(120));
  EXPECT_EQ(PKLib_GetTokenInfo(1, nullptr), 7u);
  EXPECT_NE(PKLib_GetTokenInfo(5, reinterpret_cast<BlkPklibTokenInfoTag *>(raw)), 0u) << "no token in slot 5";
}

TEST_F(PklibLibraryTest, PadFieldZeroFillsTextsLongerThanTheField) {
  char field[16];
  qe::pkcs11::PadField(field, sizeof field, "0123456789ABCDEF0123", 20);
  EXPECT_EQ(Field(field, 16), std::string(16, '\0')) << "a 20-character serial";
  // Exactly 16 characters fill the field with no terminator, so readers must go by the field's
  // length. One that is too long is not cut to its first 16 characters but dropped whole.
  qe::pkcs11::PadField(field, sizeof field, "0123456789ABCDEF", 16);
  EXPECT_EQ(Field(field, 16), "0123456789ABCDEF");
}

TEST_F(PklibLibraryTest, SetTokenInfoChangesOnlyTheLabelWithinTheCallersLimit) {
  EXPECT_EQ(PKLib_SetTokenInfo(1, 2, "label", 32), 7u);
  // The text has 20 characters and would fit the 32-byte label, so the refusal comes from the
  // caller's limit of 16.
  EXPECT_EQ(PKLib_SetTokenInfo(1, 1, "twenty characters!!!", 16), 0x21u);
  EXPECT_EQ(PKLib_SetTokenInfo(1, 1, nullptr, 16), 7u);
  // Read back after the three refused calls, to show that none of them changed the label before
  // failing.
  EXPECT_EQ(Text(SlotTokenInfo().label, 32), "TALV Token");
  ASSERT_EQ(PKLib_SetTokenInfo(1, 1, "Renamed", 16), 0u);
  BlkPklibTokenInfoTag info;
  ASSERT_EQ(PKLib_GetTokenInfo(1, &info), 0u);
  EXPECT_EQ(Field(info.label, 32), Padded("Renamed", 32));
}

TEST_F(PklibLibraryTest, LockAndUnlockOfSlotZeroAreArgumentErrors) {
  EXPECT_EQ(PKLib_LockSlot(0), 7u);
  EXPECT_EQ(PKLib_UnlockSlot(0), 7u);
  ASSERT_EQ(PKLib_LockSlot(1), 0u);
  // Called while this test still holds the slot's lock; a lock that did not nest would block or
  // fail here. A single unlock then balances the single lock.
  EXPECT_EQ(PKLib_GetMechanismList(1), 0u) << "the lock nests";
  EXPECT_EQ(PKLib_UnlockSlot(1), 0u);
  EXPECT_EQ(PKLib_ConnectSlot(1), 0u);
  EXPECT_EQ(PKLib_DisconnectSlot(1), 0u);
}

TEST_F(PklibLibraryTest, BlankTokenIsNotClaimedToHaveWiped) {
  EXPECT_EQ(PKLib_BlankToken(1), static_cast<u32>(CKR_FUNCTION_NOT_SUPPORTED));
  // The label is read again to show that the refusal left the token's contents alone.
  EXPECT_EQ(Text(SlotTokenInfo().label, 32), "TALV Token");
}

}  // namespace
}  // namespace talv::pkcs11_testing
