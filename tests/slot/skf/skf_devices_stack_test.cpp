// Devices and access control over the in-process stack: connecting by name, DEVINFO from the token
// information, labels, the lock across calls, the device key, and the magic PIN.
#include <chrono>
#include <thread>

#include "sim/fatcard/crypto.h"
#include "slot/skf/skf_convert.h"
#include "slot/skf/skf_crypto_api.h"
#include "tests/slot/skf/skf_stack_fixture.h"
#include "token/common/token_records.h"

namespace talv::skf_testing {
namespace {

using namespace qe::skf;

// Every test here starts with one ready token plugged, the library started and dev_ connected by
// name; tests then call the SKF functions on that handle or on an application opened from it.
// DevAuthWith draws a new challenge on each call, so one test can try several keys in a row. A few
// tests go below the interface to change the emulated card or swap the hook table, then watch the
// effect through ordinary calls.
class SkfDevicesTest : public SkfStackTest {
 protected:
  void SetUp() override {
    SkfStackTest::SetUp();
    PlugReadyToken();
    StartSkf();
    ASSERT_EQ(SKF_ConnectDev(Text("QETOKEN00000001"), &dev_), SAR_OK);
  }
  HAPPLICATION OpenApp() {
    char names[128] = {};
    ULONG size = sizeof names;
    // The names come back as consecutive NUL-terminated strings, so handing the same buffer to
    // SKF_OpenApplication opens the first one. EXPECT is used because ASSERT cannot return from a
    // function with a result.
    EXPECT_EQ(SKF_EnumApplication(dev_, names, &size), SAR_OK);
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_OpenApplication(dev_, names, &app), SAR_OK);
    return app;
  }
  // SKF_DevAuth with a fresh challenge of the token enciphered under `key` (SM4-ECB).
  ULONG DevAuthWith(const fc::Bytes &key) {
    BYTE random[16];
    if (ULONG rc = SKF_GenRandom(dev_, random, sizeof random); rc != SAR_OK) return rc;
    // Sixteen random bytes are exactly one SM4 block, so the cryptogram is 16 bytes as well.
    fc::Bytes cryptogram = *fc::crypto::encrypt(fc::crypto::Cipher::Sm4, false, key, {}, fc::Bytes(random, random + 16));
    return SKF_DevAuth(dev_, cryptogram.data(), static_cast<ULONG>(cryptogram.size()));
  }
  DEVHANDLE dev_ = nullptr;
};

// A client that learned the name elsewhere connects in a process that has listed nothing: the connect runs
// the detection itself. The token reaches the device layer on the bus's thread, hence the bounded retries.
TEST_F(SkfStackTest, ConnectFindsAPluggedTokenThatNobodyListed) {
  PlugReadyToken();
  // This test uses the base fixture and initialises the library directly, so no earlier step has
  // connected or listed the token for it.
  ASSERT_EQ(qe::skf::SkfGlobalInit(), 0u);
  DEVHANDLE dev = nullptr;
  ULONG rc = SAR_FAIL;
  // The connect is part of the loop condition, so rc keeps the last result when the tries run out.
  // With 1 ms between tries, a missing token fails the test after roughly 30 seconds instead of
  // hanging it.
  for (int i = 0; i < 30000 && (rc = SKF_ConnectDev(Text("QETOKEN00000001"), &dev)) != SAR_OK; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(rc, SAR_OK);
  DEVINFO info;
  EXPECT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);
}

TEST_F(SkfDevicesTest, ConnectTakesExactlyOneWellFormedNameOfAPresentSlot) {
  struct Case {
    const char *name;
    ULONG rc;
  } cases[] = {
      {"QETOKEN0000001", SAR_INVALIDPARAMERR},    // 14 characters
      {"qetoken00000001", SAR_INVALIDPARAMERR},   // lower-case prefix
      {"QETOKENxxxxxx01", SAR_INVALIDPARAMERR},   // not hexadecimal
      {"QETOKEN00000101", SAR_INVALIDPARAMERR},   // slot 257: the slot layer masks handles to a byte
      {"QETOKEN00000000", SAR_INVALIDPARAMERR},
      {"QETOKEN00000002", SAR_FAIL},              // no token in that slot
  };
  for (const Case &c : cases) {
    DEVHANDLE dev = nullptr;
    // A malformed name or an impossible slot is a parameter error, while a well-formed name of an
    // empty slot is SAR_FAIL.
    EXPECT_EQ(SKF_ConnectDev(Text(c.name), &dev), c.rc) << c.name;
  }
  EXPECT_EQ(SKF_ConnectDev(nullptr, &dev_), SAR_INVALIDPARAMERR);
  DEVHANDLE second = nullptr;
  ASSERT_EQ(SKF_ConnectDev(Text("QETOKEN00000001"), &second), SAR_OK);
  EXPECT_NE(second, dev_) << "each connect makes its own handle";
  EXPECT_EQ(SKF_DisConnectDev(second), SAR_OK);
  DEVINFO info;
  // The first handle must survive both the refused null-name connect, which was given its address,
  // and the disconnect of the second handle.
  EXPECT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
  // Starts at a value the call should not return, so the 0 checked below must have been written by
  // SKF_GetDevState.
  ULONG state = 5;
  EXPECT_EQ(SKF_GetDevState(Text("QETOKEN0000000G"), &state), SAR_INVALIDPARAMERR);
  // An empty slot is a valid question here: the call succeeds and reports state 0, where
  // SKF_ConnectDev returns SAR_FAIL for such a slot.
  EXPECT_EQ(SKF_GetDevState(Text("QETOKEN00000003"), &state), SAR_OK);
  EXPECT_EQ(state, 0u);
}

TEST_F(SkfDevicesTest, DevInfoIsTheTokenInformationInTheStandardsLayout) {
  BlkTokenInfoTag token{};
  token.size = kTokenInfoSizeV2;
  token.version = 2;
  ASSERT_EQ(SlotGetTokenInfo(1, &token), 0u);
  DEVINFO info;
  // The 0xEE fill exposes any byte the call leaves unwritten; the Reserved check below would then
  // see 0xEE instead of 0.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
  EXPECT_EQ(info.Version.major, 2);
  EXPECT_EQ(info.Version.minor, 0);
  // The token information carries explicit lengths, while DEVINFO has fixed 64-byte fields;
  // strnlen stops at the field's end even if no terminator is there.
  EXPECT_EQ(std::string(info.Manufacturer, strnlen(info.Manufacturer, 64)),
            std::string(token.manufacturer, token.manufacturerLen));
  EXPECT_EQ(std::string(info.Issuer, strnlen(info.Issuer, 64)), std::string(token.caName, token.caNameLen));
  EXPECT_STREQ(info.Label, "TALV Token");
  EXPECT_EQ(std::string(info.SerialNumber, strnlen(info.SerialNumber, 32)),
            std::string(token.serial, token.serialLen));
  // The high byte is the major version and the low byte the minor: a cosVersion of 0x0203 must
  // give 2 and 3.
  EXPECT_EQ(info.HWVersion.major, static_cast<BYTE>(token.cosVersion >> 8));
  EXPECT_EQ(info.HWVersion.minor, static_cast<BYTE>(token.cosVersion));
  // The unary plus makes a copy of the value. DEVINFO is packed, and EXPECT_EQ takes its arguments
  // by reference, which cannot bind to a packed field.
  EXPECT_EQ(+info.AlgSymCap, SlotSymmAlgCap2SkfAlgCap(token.constant540));
  EXPECT_EQ(+info.AlgAsymCap, 0x00030F00u) << "RSA and every SM2 use";
  EXPECT_EQ(+info.AlgHashCap, 0x07u) << "SM3, SHA-1 and SHA-256";
  EXPECT_EQ(+info.FreeSpace, token.freeTotal);
  EXPECT_EQ(+info.MaxECCBufferSize, 0x797u);
  EXPECT_EQ(+info.MaxBufferSize, 0x80000000u);
  for (BYTE b : info.Reserved) EXPECT_EQ(b, 0);
  EXPECT_EQ(SKF_GetDevInfo(dev_, nullptr), SAR_INVALIDPARAMERR);
  HAPPLICATION app = OpenApp();
  EXPECT_EQ(SKF_GetDevInfo(app, &info), SAR_INVALIDHANDLEERR) << "an application is no device";
}

TEST_F(SkfDevicesTest, Labels) {
  const std::string longest(32, 'L'), tooLong(33, 'L');
  EXPECT_EQ(SKF_SetLabel(dev_, Text(tooLong)), SAR_NAMELENERR);
  // A null label gets the length error, not the SAR_INVALIDPARAMERR that a null name or key gets.
  EXPECT_EQ(SKF_SetLabel(dev_, nullptr), SAR_NAMELENERR);
  ASSERT_EQ(SKF_SetLabel(dev_, Text("Renamed")), SAR_OK);
  EXPECT_EQ(Label(), "Renamed");
}

TEST_F(SkfDevicesTest, TheDeviceLockBelongsToTheThreadThatTookIt) {
  EXPECT_EQ(SKF_UnlockDev(dev_), SAR_FAIL) << "nothing to release";
  ASSERT_EQ(SKF_LockDev(dev_, 0xFFFFFFFF), SAR_OK);
  ULONG other = 0;
  // Joining at once keeps the lock held by this thread for the whole attempt and makes `other`
  // ready to read.
  std::thread([&] { other = SKF_UnlockDev(dev_); }).join();
  EXPECT_EQ(other, SAR_TIMEOUTERR) << "another thread cannot even reach the locked token";
  DEVINFO info;
  EXPECT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK) << "the holder goes on using the token";
  EXPECT_EQ(SKF_UnlockDev(dev_), SAR_OK);
  // One unlock uses up the one lock, so a second has nothing left to release.
  EXPECT_EQ(SKF_UnlockDev(dev_), SAR_FAIL);
}

TEST_F(SkfDevicesTest, DeviceKeysAreCheckedAndPaddedToSixteenBytes) {
  BYTE key[36] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(SKF_ChangeDevAuthKey(dev_, key, 17), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(SKF_ChangeDevAuthKey(dev_, key, 5), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(SKF_ChangeDevAuthKey(dev_, nullptr, 8), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DevAuth(dev_, key, 0), SAR_INVALIDPARAMERR);
  const fc::Bytes old(16, 0x44);
  // Shows that the old key works before the change, so its refusal at the end can only come from
  // the change.
  ASSERT_EQ(DevAuthWith(old), SAR_OK);
  ASSERT_EQ(SKF_ChangeDevAuthKey(dev_, key, 8), SAR_OK);
  const fc::Bytes padded = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(DevAuthWith(padded), SAR_OK) << "the key and eight zero bytes";
  // DevAuthWith asks for a new challenge here too, so the refusal is due to the key and not to a
  // used challenge.
  EXPECT_NE(DevAuthWith(old), SAR_OK);
}

// A standard client's device authentication: the token's challenge enciphered under the device key with
// the algorithm DEVINFO announces. The key itself proves nothing, and a cryptogram answers one challenge.
TEST_F(SkfDevicesTest, DeviceAuthenticationTakesTheChallengeUnderTheDeviceKey) {
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
  const ULONG algorithm = info.DevAuthAlgId;  // DEVINFO is packed
  EXPECT_EQ(algorithm, ULONG{SGD_SM4_ECB});
  fc::Bytes key(16, 0x44);
  EXPECT_NE(SKF_DevAuth(dev_, key.data(), 16), SAR_OK) << "no challenge asked";
  BYTE random[16];
  ASSERT_EQ(SKF_GenRandom(dev_, random, sizeof random), SAR_OK);
  EXPECT_EQ(SKF_DevAuth(dev_, key.data(), 16), SAR_PIN_INCORRECT) << "the bare key";
  // The right answer needs a challenge of its own, separate from the one the bare key was tried
  // against.
  ASSERT_EQ(SKF_GenRandom(dev_, random, sizeof random), SAR_OK);
  const fc::Bytes cryptogram =
      *fc::crypto::encrypt(fc::crypto::Cipher::Sm4, false, key, {}, fc::Bytes(random, random + 16));
  EXPECT_EQ(SKF_DevAuth(dev_, const_cast<BYTE *>(cryptogram.data()), 16), SAR_OK);
  // No SKF_GenRandom comes between the two calls, so the same 16 bytes that just succeeded must
  // now fail.
  EXPECT_NE(SKF_DevAuth(dev_, const_cast<BYTE *>(cryptogram.data()), 16), SAR_OK) << "replayed";
}

TEST_F(SkfDevicesTest, TheMagicPinOpensTheLibrarysPinEntryAndNeverReachesTheToken) {
  HAPPLICATION app = OpenApp();
  ULONG max = 0, before = 0, after = 0, retry = 77;
  BOOL isDefault = 0;
  ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &before, &isDefault), SAR_OK);
  // The literal is split because a hex escape takes every hex digit that follows: joined, \x08
  // would run on into 63019472.
  char magic[] = "\x01\x08" "63019472";
  EXPECT_NE(SKF_VerifyPIN(app, USER_TYPE, magic, &retry), SAR_OK) << "the UI is switched off";
  // retry keeps its starting 77, as no token answer supplied a count.
  EXPECT_EQ(retry, 77u);
  ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &after, &isDefault), SAR_OK);
  EXPECT_EQ(after, before) << "no try was spent";
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, Text("123456"), &retry), SAR_OK);
  // A correct PIN reports the full number of tries.
  EXPECT_EQ(retry, max);
}

TEST_F(SkfDevicesTest, ThePkcsPinHookVerifiesTheAdministratorPinOrOpensThePinEntry) {
  {
    // The inner scope releases the card's lock before the hook below has to use the card.
    auto lock = card_->lock();
    // The stored key depends on the serial as well as the PIN, so it must be derived with this
    // card's own serial.
    card_->state().pins.at(fc::pinref::Admin).key = fc::pinKey("admin12345678", card_->state().serial);
  }
  const std::string admin = "admin12345678";
  const u32 app = 1;  // the first application of slot 1
  EXPECT_EQ(CustPkcsVerifyPinStdWithFp(0, app, 0, reinterpret_cast<const u8 *>(admin.data()),
                                       static_cast<u32>(admin.size())),
            0u);
  // The mask drops the low four bits, which carry the tries left: 0xE06163C2 would also compare
  // equal to 0xE06163C0.
  EXPECT_EQ(CustPkcsVerifyPinStdWithFp(0, app, 0, reinterpret_cast<const u8 *>("wrongadmin"), 10) & 0xFFFFFFF0u,
            0xE06163C0u);
  EXPECT_NE(CustPkcsVerifyPinStdWithFp(0, app, 1, nullptr, 0), 0u) << "the PIN entry, switched off";
}

TEST_F(SkfDevicesTest, HookEntryTenReplacesAndEntrySevenChecksThePins) {
  struct Hooks {
    // The low digit of 0xE06163C2 is what the test below expects back as retry == 2, together with
    // SAR_PIN_INCORRECT.
    static u32 Verify(u32, u32, u32 type, const char *) { return type == 2 ? 0xE06163C2u : 0; }
    static u32 Check(u32, const char *pin) { return pin != nullptr && pin[0] == 'x' ? SAR_PIN_INVALID : 0; }
  };
  HAPPLICATION app = OpenApp();
  // Starting from a copy of the built-in table keeps its other entries as they are.
  BlkCustFunSkfTag table = gc_blkCustFunSkf;
  table.VerifyPin = Hooks::Verify;
  table.PinCheck = Hooks::Check;
  SetSkfHooksForTesting(&table);
  ULONG retry = 0;
  EXPECT_EQ(SKF_VerifyPIN(app, ADMIN_TYPE, Text("anything"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  // Only the new PIN starts with x, so this refusal shows that the check is applied to the new
  // PIN.
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, Text("123456"), Text("x23456"), &retry), SAR_PIN_INVALID);
  // The table is edited without being set again, so this relies on the library reading it through
  // the pointer it was given. Were Verify still in use, the next call would succeed.
  table.VerifyPin = nullptr;
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, Text("x"), &retry), SAR_PIN_INVALID) << "entry 7 when 10 is empty";
}

}  // namespace
}  // namespace talv::skf_testing
