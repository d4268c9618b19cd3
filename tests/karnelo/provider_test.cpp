// The token layer and the provider entries: slots, token information, mechanisms, events and random bytes.
#include "karnelo/P11Token.h"
#include "karnelo/P11TokenObjects.h"

#include <gtest/gtest.h>

#include <cstring>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraToken.h"
#include "tests/karnelo/daemon_fixture.h"

namespace {

using talv::sim::Bytes;
using talv::sim::FakeTokraToken;
using namespace Tokra;

// Calls the provider entries directly, with a daemon that has one emulated token in slot 5. The
// base setup creates the daemon, the token is added next, and only then is the daemon started.
// Tests that need the daemon gone reset the pointer and check what each entry answers without it.
class Provider : public karnelo_test::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    daemon->AddToken(5);
    daemon->Start();
  }
};

TEST_F(Provider, SlotListFollowsTheDaemonAndTheCallersRoom) {
  CK_ULONG count = 0;
  EXPECT_EQ(P11_TOKEN_GetSlotList(1, nullptr, &count), 0u);
  EXPECT_EQ(count, 1u);
  // 77 is no slot in use here, so an entry that still holds it was not written.
  CK_SLOT_ID list[2] = {77, 77};
  count = 0;
  // A list without room is refused, yet count is raised from 0 to the 1 needed, and the list stays
  // untouched.
  EXPECT_EQ(P11_TOKEN_GetSlotList(1, list, &count), TOKRA_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(list[0], 77u);
  count = 2;
  EXPECT_EQ(P11_TOKEN_GetSlotList(1, list, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(list[0], 5u);

  // Twelve readers: more than the ten the key library has room for, still counted whole.
  daemon->SetReaders({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false);
  count = 0;
  EXPECT_EQ(P11_TOKEN_GetSlotList(1, nullptr, &count), 0u);
  EXPECT_EQ(count, 12u);

  daemon.reset();
  count = 9;
  // With no daemon, neither the error path nor the count query may pretend to know a number: the
  // caller's 9 stays.
  EXPECT_EQ(P11_TOKEN_GetSlotList(1, list, &count), TOKRA_ERR_NO_READERS);
  EXPECT_EQ(count, 9u);
}

TEST_F(Provider, SlotInfoNamesTheMakerEvenWithoutDaemon) {
  CK_SLOT_INFO info;
  // Filling with 0xEE shows up each byte the call leaves alone.
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_EQ(P11_TOKEN_GetSlotInfo(5, &info), 0u);
  // In PKCS#11 terms 7 is token present (1), removable device (2) and hardware slot (4).
  EXPECT_EQ(info.flags, 7u);
  daemon.reset();
  std::memset(&info, 0xEE, sizeof info);
  // The error is returned, but the names are filled in all the same. The zero in the last byte of
  // the description shows the field is cleared to its end, not just terminated.
  EXPECT_EQ(P11_TOKEN_GetSlotInfo(5, &info), TOKRA_ERR_NO_READERS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription)), "Tokra");
  EXPECT_EQ(info.slotDescription[63], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID)), "Karnelo Corporation");
}

// Tries allowed and left for the user and SO PINs, with the flags that must all be set and those
// that must all be clear. A flag in neither mask goes unchecked.
struct PinFlagsCase {
  const char* name;
  u8 userMax, userLeft, soMax, soLeft;
  CK_FLAGS set, clear;
};

// gtest finds this by name and prints the case's name in place of its raw bytes.
void PrintTo(const PinFlagsCase& c, std::ostream* os) { *os << c.name; }

class TokenInfoFlags : public Provider, public ::testing::WithParamInterface<PinFlagsCase> {};

TEST_P(TokenInfoFlags, FollowThePinStatusWords) {
  const PinFlagsCase& c = GetParam();
  daemon->ConfigureToken(5, [&](FakeTokraToken& t) {
    t.SetLabel("Label with blanks");
    // The first argument picks the PIN: true for the user's, false for the SO's.
    t.SetPinStatus(true, 0, c.userMax, c.userLeft);
    t.SetPinStatus(false, 0, c.soMax, c.soLeft);
  });
  CK_TOKEN_INFO info{};
  S_DEV_CONFIG config;
  ASSERT_EQ(P11_TOKEN_GetTokenInfo(5, &info, &config), 0u);
  EXPECT_EQ(info.flags & c.set, c.set);
  EXPECT_EQ(info.flags & c.clear, 0u);
  // 0x40C joins login required (0x4), user PIN initialised (0x8) and token initialised (0x400),
  // expected whatever the tries left.
  EXPECT_EQ(info.flags & 0x40C, 0x40Cu);
  // PKCS#11 labels are padded with blanks and have no terminator: 17 characters and 15 blanks fill
  // the 32 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "Label with blanks" + std::string(15, ' '));
  EXPECT_EQ(info.ulTotalPublicMemory, 0x8000u);
  EXPECT_EQ(info.ulTotalPrivateMemory, 0x4000u);
}

constexpr CK_FLAGS kUserAll = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoAll = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

// Fewer tries left than allowed sets count-low (6 of 10); exactly one left adds final-try; none
// left gives locked in place of final-try. More left than allowed, 9 of 3, counts as nothing used.
// Each row also demands that the other PIN's flags stay clear.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenInfoFlags,
    ::testing::Values(
        PinFlagsCase{"all_tries_left", 10, 10, 10, 10, 0, kUserAll | kSoAll},
        PinFlagsCase{"user_one_try_left", 10, 1, 10, 10, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
                     CKF_USER_PIN_LOCKED | kSoAll},
        PinFlagsCase{"user_locked", 10, 0, 10, 10, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED,
                     CKF_USER_PIN_FINAL_TRY | kSoAll},
        PinFlagsCase{"user_some_tries_used", 10, 6, 10, 10, CKF_USER_PIN_COUNT_LOW,
                     CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | kSoAll},
        PinFlagsCase{"so_locked", 10, 10, 6, 0, CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_LOCKED,
                     CKF_SO_PIN_FINAL_TRY | kUserAll},
        PinFlagsCase{"so_final_try", 10, 10, 6, 1, CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY,
                     CKF_SO_PIN_LOCKED | kUserAll},
        PinFlagsCase{"left_above_maximum", 3, 9, 3, 9, 0, kUserAll | kSoAll}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Provider, TokenInfoWithoutOutputOnlyFillsTheRecord) {
  S_DEV_CONFIG config;
  config.Clear();
  // Either output may be left out but not both, as the second call shows.
  EXPECT_EQ(P11_TOKEN_GetTokenInfo(5, nullptr, &config), 0u);
  EXPECT_EQ(config.bytes[devcfg::LABEL], 'K');
  EXPECT_EQ(P11_TOKEN_GetTokenInfo(5, nullptr, nullptr), TOKRA_ERR_INVALID_PARAM);
}

// Slot 0 and no daemon: the mechanism list is fixed in the provider and needs no token.
TEST(Mechanisms, ListAndInformation) {
  CK_ULONG count = 0;
  EXPECT_EQ(P11_TOKEN_GetMechanismList(0, nullptr, &count), 0u);
  EXPECT_EQ(count, 33u);
  CK_MECHANISM_TYPE list[40];
  // One short of the 33 needed. Unlike the slot list, this entry leaves count as the caller set it
  // and does not tell the size required.
  count = 32;
  EXPECT_EQ(P11_TOKEN_GetMechanismList(0, list, &count), TOKRA_ERR_NO_ROOM);
  EXPECT_EQ(count, 32u);
  count = 40;
  EXPECT_EQ(P11_TOKEN_GetMechanismList(0, list, &count), 0u);
  EXPECT_EQ(count, 33u);
  EXPECT_EQ(list[0], 0x1040u);
  EXPECT_EQ(list[32], 0x270u);
  CK_MECHANISM_INFO info{1, 2, 3};
  // 0x250 is SHA-256 in PKCS#11, so the digest flag 0x400 is expected and no key size.
  EXPECT_EQ(P11_TOKEN_GetMechanismInfo(0, 0x250, &info), 0u);
  EXPECT_EQ(info.ulMinKeySize, 0u);
  EXPECT_EQ(info.flags, 0x400u);
  info = {1, 2, 3};
  EXPECT_EQ(P11_TOKEN_GetMechanismInfo(0, 0x12345, &info), TOKRA_ERR_MECHANISM_INVALID);
  // The 2 put in beforehand is still there: a refused query does not touch the record.
  EXPECT_EQ(info.ulMaxKeySize, 2u);
}

// Callers reach the entries by position, so moving one breaks them without any compile error.
// These checks pin chosen positions and the empty ones at 50 and 38.
TEST(Tables, HoldTheirEntriesInOrder) {
  const ProviderFunctionList* provider = nullptr;
  ASSERT_EQ(TokraPT_GetFunctionList(&provider), 0u);
  EXPECT_EQ(provider->version, 0x03010001u);
  EXPECT_EQ(provider->functions[2], reinterpret_cast<void (*)()>(P11_TOKEN_GetSlotList));
  EXPECT_EQ(provider->functions[43], reinterpret_cast<void (*)()>(P11_TOKEN_ManTokenParam));
  EXPECT_EQ(provider->functions[46], reinterpret_cast<void (*)()>(P11_TOKEN_WaitEvent));
  EXPECT_EQ(provider->functions[13], reinterpret_cast<void (*)()>(P11_TOKEN_GetAttribute));
  EXPECT_EQ(provider->functions[34], reinterpret_cast<void (*)()>(P11_TOKEN_Sign));
  EXPECT_EQ(provider->functions[44], reinterpret_cast<void (*)()>(P11_TOKEN_SignPKCS7));
  EXPECT_EQ(provider->functions[49], reinterpret_cast<void (*)()>(P11_TOKEN_Sign_TALV));
  EXPECT_EQ(provider->functions[50], nullptr);
  const TokraFunctionList* token = nullptr;
  ASSERT_EQ(TokraT_GetFunctionList(&token), 0u);
  EXPECT_EQ(token->version, 0x03010001u);
  EXPECT_EQ(token->functions[3], reinterpret_cast<void (*)()>(TokraT_GetSlotList));
  EXPECT_EQ(token->functions[10], reinterpret_cast<void (*)()>(TokraT_GetDeviceInfo));
  EXPECT_EQ(token->functions[38], nullptr);
  // Fetching the tables opens no token, and none is open at this point.
  EXPECT_EQ(TokenList().Count(), 0u);
}

TEST_F(Provider, ParameterWithoutTokenWorkNeedsNoDaemon) {
  daemon.reset();
  // This parameter is answered without the token and accepts a null value, while 23 below has to
  // reach the token and so reports missing readers.
  EXPECT_EQ(P11_TOKEN_ManTokenParam(5, 100102, nullptr), 0u);
  u8 byte = 0;
  EXPECT_EQ(P11_TOKEN_ManTokenParam(5, 23, &byte), TOKRA_ERR_NO_READERS);
}

TEST_F(Provider, EventsContinueWhereTheLastWaitStopped) {
  daemon->SetContext(0);
  ASSERT_EQ(P11_TOKEN_ContextInit(), 0u);
  EXPECT_EQ(EventOffset(), 0u);
  TOKRA_EVENT_INFO event{};
  // With no event waiting, the call gives up with an error once the wait is over.
  EXPECT_EQ(P11_TOKEN_WaitEvent(1, 10, &event), TOKRA_ERR_WAIT_EVENT);
  daemon->PushEvent(Bytes(EVENT_INFO_SIZE, 0x11));
  daemon->PushEvent(Bytes(EVENT_INFO_SIZE, 0x22));
  ASSERT_EQ(P11_TOKEN_WaitEvent(1, 10, &event), 0u);
  EXPECT_EQ(event.bytes[0], 0x11);
  // The offset moves on by one for each event delivered, so the next wait returns the second event
  // and not the first again.
  EXPECT_EQ(EventOffset(), 1u);
  ASSERT_EQ(P11_TOKEN_WaitEvent(1, 10, &event), 0u);
  EXPECT_EQ(event.bytes[0], 0x22);
  EXPECT_EQ(EventOffset(), 2u);

  const TOKRA_EVENT_INFO changed = MakeEventInfo(eventinfo::CODE_CHANGED, 5);
  EXPECT_EQ(P11_TOKEN_AppendEvent(&changed), 0u);
  EXPECT_EQ(P11_TOKEN_AppendEvent(nullptr), TOKRA_ERR_INVALID_PARAM);
  // One event only: the null append was refused before anything reached the daemon.
  ASSERT_EQ(daemon->AppendedEvents().size(), 1u);
}

TEST_F(Provider, RandomBytesComeFromTheTokenAndASeedIsLeftAlone) {
  u8 buffer[21] = {};
  EXPECT_EQ(P11_TOKEN_GenerateRandom(5, 0, 0, buffer, 20), 0u);
  EXPECT_EQ(daemon->Requests(5).size(), 3u);  // 8 + 8 + 4
  static const u8 kSeed[4] = {1, 2, 3, 4};  // read-only memory of the caller
  // The seed lies in constant memory, where a write by the entry would normally crash the test.
  EXPECT_EQ(P11_TOKEN_SeedRandom(5, 0, 0, const_cast<u8*>(kSeed), 4), 0u);
  EXPECT_EQ(kSeed[0], 1);
}

TEST_F(Provider, ClearTokenEmptiesTheStoreAndTellsOtherProcesses) {
  EXPECT_EQ(TokraT_ClearToken(5, 1), 0u);
  // Clearing appends exactly one event, through which other processes learn of the change.
  ASSERT_EQ(daemon->AppendedEvents().size(), 1u);
  S_DEV_CONFIG config;
  config.Clear();
  ASSERT_EQ(P11_TOKEN_GetTokenInfo(5, nullptr, &config), 0u);
  // A cleared token has a label of 32 blanks, no longer the default one that begins with K.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(config.bytes + devcfg::LABEL), 32), std::string(32, ' '));
  daemon->ScriptAnswer(5, talv::sim::FromHex("00A4000002A312"), talv::sim::FromHex("6A82"));
  // The token's status word ends up in the low 16 bits of the error code: 6A82, file not found,
  // under E0E0 gives 0xE0E06A82.
  EXPECT_EQ(karnelo_test::CodeOf([] { TokraT_ClearToken(5, 0); }), 0xE0E06A82u);
}

}  // namespace
