// PIN commands, the button wait and the PIN cache through the token layer, against the fake daemon with an
// emulated token and the fake PIN-pad library, in this process. The button wait's clock is replaced, so a
// wait that runs out never takes real time.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "karnelo/Bin/TokraPinpad.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/GMUsbKeyCommon.h"
#include "karnelo/P11Token.h"
#include "karnelo/TokraSocket.h"
#include "karnelo/TokraPinCache.h"
#include "karnelo/TokraToken.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/rezazad_fixtures.h"

namespace {

using talv::sim::Bytes;
using talv::sim::FakeTokraToken;
using karnelo_test::CodeOf;
using namespace Tokra;

constexpr u32 kSlot = 3;
const std::string kUserPin = "12345678";
const std::string kSoKey = "1234567812345678";

const u8* B(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
u32 L(const std::string& s) { return static_cast<u32>(s.size()); }

// Each reading of the clock moves it one second on.
u64 g_now = 0;
u64 SteppingClock() { return g_now += 1000; }

class PinTest : public karnelo_test::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    daemon->AddToken(kSlot);
    daemon->AddToken(kSlot + 1);
    daemon->Start();
    log = folder + "/pinpad.log";
    setenv("FAKE_PINPAD_LOG", log.c_str(), 1);
    setenv("KRN_TALV_PINPAD_LIBRARY", FAKE_PINPAD_PATH, 1);
    setenv("KRN_TALV_BUTTON_TIMEOUT_MS", "5000", 1);
    RefreshSettings();
    SetButtonClock(SteppingClock);
    ClearCachedPin(kSlot);
    ClearCachedPin(kSlot + 1);
  }
  void TearDown() override {
    SetButtonClock(nullptr);
    unsetenv("KRN_TALV_PINPAD_LIBRARY");
    unsetenv("KRN_TALV_BUTTON_TIMEOUT_MS");
    DaemonTest::TearDown();
  }

  template <class Change>
  void Token(Change change, u32 slot = kSlot) {
    daemon->ConfigureToken(slot, [&](FakeTokraToken& t) { change(t); });
  }
  std::string UserPinOnToken() {
    std::string pin;
    Token([&](FakeTokraToken& t) { pin = t.UserPin(); });
    return pin;
  }
  u32 PinFlags() {
    u32 flags = 0;
    Token([&](FakeTokraToken& t) { flags = t.PinFlags(); });
    return flags;
  }
  size_t Sent(u8 cla, u8 ins) {
    size_t n = 0;
    for (const Bytes& r : daemon->Requests(kSlot)) n += r.size() >= 2 && r[0] == cla && r[1] == ins;
    return n;
  }
  std::string Log() {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string log;
};

TEST_F(PinTest, LoginCachesThePinPerSlotUntilLogout) {
  EXPECT_EQ(X_IsValidPin(kSlot), 0u);
  EXPECT_EQ(TokraT_Login(kSlot, PIN_TYPE_USER, B(kUserPin), L(kUserPin)), 0u);
  EXPECT_EQ(PinFlags(), PIN_FLAGS_USER);
  EXPECT_EQ(X_IsValidPin(kSlot), 1u);
  EXPECT_NE(Log().find("CreateKeyEx wait=999 operation=4 slot=3 count=10"), std::string::npos) << Log();

  // A login without a PIN repeats the cached one on the token.
  EXPECT_EQ(TokraT_Login(kSlot, PIN_TYPE_USER, nullptr, 0), 0u);
  EXPECT_EQ(Sent(0x84, 0x20), 2u);
  // Another token never receives this slot's PIN.
  EXPECT_EQ(TokraT_Login(kSlot + 1, PIN_TYPE_USER, nullptr, 0), TOKRA_ERR_NO_CACHED_PIN);

  EXPECT_EQ(TokraT_Logout(kSlot, 0), 0u);
  EXPECT_EQ(X_IsValidPin(kSlot), 0u);
  EXPECT_EQ(PinFlags(), PIN_FLAGS_NONE);
  EXPECT_EQ(TokraT_Login(kSlot, PIN_TYPE_USER, nullptr, 0), TOKRA_ERR_NO_CACHED_PIN);
  EXPECT_EQ(Sent(0x84, 0x20), 2u);
}

TEST_F(PinTest, WrongPinReportsTheTriesAndLeavesTheCache) {
  ASSERT_EQ(TokraT_Login(kSlot, PIN_TYPE_USER, B(kUserPin), L(kUserPin)), 0u);
  Token([](FakeTokraToken& t) { t.SetPinStatus(true, 0, 10, 3); });
  EXPECT_EQ(CodeOf([] { TokraT_Login(kSlot, PIN_TYPE_USER, B("000000"), 6); }), CardStatusCode(0x63C2));
  EXPECT_EQ(PinFlags(), PIN_FLAGS_NONE);
  Token([](FakeTokraToken& t) { t.SetPinStatus(true, 0, 10, 1); });
  EXPECT_EQ(CodeOf([] { TokraT_Login(kSlot, PIN_TYPE_USER, B("000000"), 6); }), CardStatusCode(0x6983));
  // The cached PIN is still the right one (the token unblocks on it here, as it counts only wrong PINs).
  Token([](FakeTokraToken& t) { t.SetPinStatus(true, 0, 10, 10); });
  EXPECT_EQ(TokraT_Login(kSlot, PIN_TYPE_USER, nullptr, 0), 0u);
}

TEST_F(PinTest, ChangeEndsAsTheButtonAnswers) {
  struct Case {
    FakeTokraToken::Button button;
    u32 code;
    bool dialog;
  } cases[] = {
      {FakeTokraToken::Button::Press, 0, false},
      {FakeTokraToken::Button::Refuse, TOKRA_ERR_CONFIRMATION_FAILED, true},
      {FakeTokraToken::Button::Cancel, TOKRA_CONFIRM_CANCELLED, false},
      {FakeTokraToken::Button::Never, TOKRA_ERR_CONFIRMATION_FAILED, false},  // the bound passes
  };
  for (const Case& c : cases) {
    std::remove(log.c_str());
    Token([&](FakeTokraToken& t) {
      t.SetUserPin(kUserPin);
      t.SetButton(c.button, 2);
    });
    u32 endWaitsBefore = 0;
    Token([&](FakeTokraToken& t) { endWaitsBefore = t.EndWaits(); });
    EXPECT_EQ(CodeOf([] { TokraT_ChangePin(kSlot, PIN_TYPE_USER, B(kUserPin), 8, B("24682468"), 8); }), c.code);
    EXPECT_EQ(UserPinOnToken(), c.code == 0 ? "24682468" : kUserPin);
    EXPECT_EQ(Log().find("ShowDialog 14") != std::string::npos, c.dialog) << Log();
    u32 endWaits = 0;
    Token([&](FakeTokraToken& t) { endWaits = t.EndWaits(); });
    EXPECT_EQ(endWaits - endWaitsBefore, c.code == 0 ? 0u : 1u);
  }
}

TEST_F(PinTest, PinPadLibraryAbsentStillEndsTheWait) {
  setenv("KRN_TALV_PINPAD_LIBRARY", (folder + "/missing.so").c_str(), 1);
  RefreshSettings();
  EXPECT_EQ(CodeOf([] { TokraT_ChangePin(kSlot, PIN_TYPE_USER, B(kUserPin), 8, B("24682468"), 8); }),
            TOKRA_ERR_GENERAL);
  u32 endWaits = 0;
  Token([&](FakeTokraToken& t) { endWaits = t.EndWaits(); });
  EXPECT_EQ(endWaits, 1u);
  EXPECT_EQ(UserPinOnToken(), kUserPin);
}

TEST_F(PinTest, ChangeOnABlockedPinSendsNothing) {
  Token([](FakeTokraToken& t) { t.SetPinStatus(true, 0, 10, 0); });
  EXPECT_EQ(TokraT_ChangePin(kSlot, PIN_TYPE_USER, B(kUserPin), 8, B("24682468"), 8), TOKRA_ERR_PIN_BLOCKED);
  EXPECT_EQ(Sent(0x84, 0x24), 0u);
}

TEST_F(PinTest, SoKeyVerifyChangeSetAndReload) {
  EXPECT_EQ(TokraT_Login(kSlot, PIN_TYPE_SO, B(kSoKey), L(kSoKey)), 0u);
  EXPECT_EQ(CodeOf([] { TokraT_Login(kSlot, PIN_TYPE_SO, B("wrongkey"), 8); }), CardStatusCode(0x6982));
  for (const Bytes& r : daemon->Requests(kSlot))
    if (r.size() >= 2 && r[0] == 0x00 && r[1] == 0x82) {
      EXPECT_EQ(r.size(), 9u);
    }

  const std::string newSo = "ABCDEFGH";
  EXPECT_EQ(TokraT_ChangePin(kSlot, PIN_TYPE_SO, B(kSoKey), L(kSoKey), B(newSo), L(newSo)), 0u);
  const Bytes change = daemon->Requests(kSlot).back();
  EXPECT_EQ(change.size(), 33u);
  EXPECT_EQ(Bytes(change.begin(), change.begin() + 5), (Bytes{0x84, 0xD4, 0x01, 0x01, 0x1C}));
  EXPECT_EQ(TokraT_Login(kSlot, PIN_TYPE_SO, B(newSo), L(newSo)), 0u);

  EXPECT_EQ(TokraT_SetPin(kSlot, PIN_TYPE_USER, B(newSo), L(newSo), B("55556666"), 8), 0u);
  EXPECT_EQ(UserPinOnToken(), "55556666");
  EXPECT_EQ(TokraT_ReloadPin(kSlot, B(newSo), L(newSo), B("778899"), 6), 0u);
  EXPECT_EQ(UserPinOnToken(), "778899");
  // A PIN longer than a block is refused before anything is sent.
  const std::string tooLong(17, '1');
  EXPECT_EQ(CodeOf([&] { TokraT_ReloadPin(kSlot, B(newSo), L(newSo), B(tooLong), L(tooLong)); }),
            TOKRA_ERR_INVALID_PARAM);
}

TEST_F(PinTest, InitialisationSetsTheUserPinOnBothPaths) {
  for (int bits : {1024, 2048}) {
    for (bool rsa : {false, true}) {
      Token([&](FakeTokraToken& t) {
        t.SetRsaPinProtection(rsa);
        t.SetRsaBits(bits);
        t.SetUserPin("old");
      });
      const std::string pin = rsa ? "13572468" : "24681357";
      const std::string label = "A label longer than thirty-two bytes";
      S_DEV_INITINFO init{};
      init.soKeyLength = L(kSoKey);
      init.soKey = B(kSoKey);
      init.userPinLength = L(pin);
      init.userPin = B(pin);
      init.labelLength = L(label);
      init.label = label.c_str();
      init.initWord = 2;
      EXPECT_EQ(TokraT_InitToken(kSlot, &init), 0u) << bits << rsa;
      EXPECT_EQ(UserPinOnToken(), pin) << bits << rsa;
      Bytes file;
      Token([&](FakeTokraToken& t) { file = t.File(FILE_ID_TOKEN_INFO); });
      EXPECT_EQ(std::string(file.begin() + 4, file.begin() + 36), label.substr(0, 32));
    }
  }
}

TEST_F(PinTest, ProviderInitialisationSendsItsEvent) {
  const std::string pin = "11112222";
  S_DEV_INITINFO init{};
  init.userPinLength = L(pin);
  init.userPin = B(pin);
  init.initWord = 2;
  EXPECT_EQ(P11_TOKEN_InitToken(kSlot, &init), 0u);
  ASSERT_FALSE(daemon->AppendedEvents().empty());
  const Bytes event = daemon->AppendedEvents().back();
  EXPECT_EQ(event[0], eventinfo::CODE_INITIALISED);
  EXPECT_EQ(event[12], kSlot);
  // A failing initialisation sends no event.
  const size_t events = daemon->AppendedEvents().size();
  Token([](FakeTokraToken& t) { t.SetButton(FakeTokraToken::Button::Cancel, 0); });
  EXPECT_EQ(P11_TOKEN_InitToken(kSlot, &init), TOKRA_CONFIRM_CANCELLED);
  EXPECT_EQ(daemon->AppendedEvents().size(), events);
}

// After a failed change the tries come from the token; when they cannot be read the output says "unknown"
// (-1), never 0, so a lost daemon does not look like a blocked PIN.
TEST_F(PinTest, ChangePinReportsUnknownTriesWhenTheyCannotBeRead) {
  daemon->SetReaders({kSlot});
  Token([](FakeTokraToken& t) { t.SetButton(FakeTokraToken::Button::Cancel, 0); });
  const Bytes statusA = {0x10, 0xF6, 0x00, 0x10, 0x04};
  // Three good reads (the device check, the change's configuration, the tries before), then failures.
  for (int i = 0; i < 3; ++i) daemon->ScriptAnswer(kSlot, statusA, {0x00, 0x0A, 0x0A, 0x00, 0x90, 0x00});
  daemon->ScriptAnswer(kSlot, statusA, {0x6A, 0x82});
  char oldPin[] = "12345678", newPin[] = "24682468";
  int tries = 5;
  EXPECT_EQ(KeyLibrary().ChangePIN(oldPin, newPin, &tries), -120);
  EXPECT_EQ(tries, -1);
}

TEST_F(PinTest, DeletingKeysWaitsForTheButton) {
  Token([](FakeTokraToken& t) {
    t.SetModel("4725");
    t.GenerateKey(1, 1024);
    t.GenerateKey(9, 1024);
    t.GenerateKey(2, 1024);
  });
  u32 numbers[] = {0x31, 9};  // only the low four bits name the key
  S_DELETE_KEYS keys{2, numbers};
  EXPECT_EQ(TokraT_ManTokenParam(kSlot, 20, &keys), 0u);
  EXPECT_EQ(numbers[0], 1u);
  bool one = true, nine = true, two = false;
  Token([&](FakeTokraToken& t) { one = t.HasKey(1), nine = t.HasKey(9), two = t.HasKey(2); });
  EXPECT_FALSE(one);
  EXPECT_FALSE(nine);
  EXPECT_TRUE(two);
  bool bitmapSent = false;
  for (const Bytes& r : daemon->Requests(kSlot)) bitmapSent |= r == Bytes{0xE0, 0x44, 0x80, 0x80, 0x00};
  EXPECT_TRUE(bitmapSent);

  // Other models delete the first key alone and finish with E0 2A E0 4B; a cancel on the token is passed up.
  Token([](FakeTokraToken& t) { t.SetModel("4861"); });
  u32 second[] = {2};
  S_DELETE_KEYS single{1, second};
  Token([](FakeTokraToken& t) { t.SetButton(FakeTokraToken::Button::Cancel, 0); });
  EXPECT_EQ(CodeOf([&] { TokraT_ManTokenParam(kSlot, 20, &single); }), TOKRA_CONFIRM_CANCELLED);
  Token([&](FakeTokraToken& t) { two = t.HasKey(2); });
  EXPECT_TRUE(two);
  Token([](FakeTokraToken& t) { t.SetButton(FakeTokraToken::Button::Press, 1); });
  EXPECT_EQ(TokraT_ManTokenParam(kSlot, 20, &single), 0u);
  Token([&](FakeTokraToken& t) { two = t.HasKey(2); });
  EXPECT_FALSE(two);
  EXPECT_EQ(daemon->Requests(kSlot).back(), (Bytes{0xE0, 0x2A, 0xE0, 0x4B, 0x00}));
  // A record without keys is refused before anything is sent.
  S_DELETE_KEYS none{0, second};
  EXPECT_EQ(CodeOf([&] { TokraT_ManTokenParam(kSlot, 20, &none); }), TOKRA_ERR_INVALID_PARAM);
}

// The one-key deletion E0 44 00 n 00 deletes key n (not the keys of the bitmap form's second byte), waits for
// the button like the others and passes a refusal up.
TEST_F(PinTest, DeleteCosPrivateKeyWaitsForTheButton) {
  Token([](FakeTokraToken& t) {
    for (int n : {2, 3, 14, 15}) t.GenerateKey(static_cast<uint8_t>(n), 1024);
  });
  CTokraSocketIns socket;
  socket.Init(kSlot);
  socket.ConnectSocket();
  S_DEV_CONFIG config;
  config.Clear();
  ASSERT_EQ(socket.Tokra_LoadConfig(&config), 0u);
  Token([](FakeTokraToken& t) { t.SetButton(FakeTokraToken::Button::Press, 1); });
  EXPECT_EQ(socket.DeleteCOSPriKey(&config, 3), 0u);
  const std::vector<Bytes> requests = daemon->Requests(kSlot);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), Bytes{0xE0, 0x44, 0x00, 0x03, 0x00}), 1);
  std::vector<int> left;
  Token([&](FakeTokraToken& t) {
    for (int n : {2, 3, 14, 15})
      if (t.HasKey(static_cast<uint8_t>(n))) left.push_back(n);
  });
  EXPECT_EQ(left, (std::vector<int>{2, 14, 15}));
  Token([](FakeTokraToken& t) { t.SetButton(FakeTokraToken::Button::Cancel, 0); });
  EXPECT_EQ(socket.DeleteCOSPriKey(&config, 3), TOKRA_CONFIRM_CANCELLED);
  daemon->ScriptAnswer(kSlot, {0xE0, 0x44, 0x00, 0x04, 0x00}, talv::sim::Answer(0x6A88));
  EXPECT_EQ(socket.DeleteCOSPriKey(&config, 4), 0x6A88u);  // no button wait without 90 01
}

// PIN entry on the token: the library waits until the token reports the typed PIN and takes its verdict.
TEST_F(PinTest, PinTypedOnTheTokenIsCheckedByTheToken) {
  Token([](FakeTokraToken& t) {
    t.SetFeatures(FEATURE_PIN_ENTRY_ON_TOKEN);
    t.MutableFile(FILE_ID_TOKEN_INFO)[168] = 0x02;  // on-token entry chosen for verification
    t.SetPinStatus(true, 0, 10, 10);
    t.SetKeypadEntries({kUserPin});
  });
  EXPECT_EQ(TokraT_Login(kSlot, PIN_TYPE_USER, B("ignored"), 7), 0u);
  EXPECT_EQ(PinFlags(), PIN_FLAGS_USER);
  EXPECT_EQ(Sent(0x84, 0x20), 0u);  // no PIN left the host

  Token([](FakeTokraToken& t) { t.SetKeypadEntries({"99999999"}); });
  EXPECT_EQ(CodeOf([] { TokraT_Login(kSlot, PIN_TYPE_USER, B("ignored"), 7); }), CardStatusCode(0x63C9));
  EXPECT_EQ(PinFlags(), PIN_FLAGS_NONE);
  // Nothing typed: the wait ends at its bound, never with success.
  Token([](FakeTokraToken& t) { t.SetKeypadEntries({}); });
  EXPECT_EQ(CodeOf([] { TokraT_Login(kSlot, PIN_TYPE_USER, B("ignored"), 7); }), TOKRA_ERR_CONFIRMATION_FAILED);
  EXPECT_EQ(PinFlags(), PIN_FLAGS_NONE);
}

TEST_F(PinTest, PinChangeAndInitialPinTypedOnTheToken) {
  Token([](FakeTokraToken& t) { t.SetKeypadEntries({kUserPin, "86428642"}); });
  EXPECT_EQ(TokraT_ManTokenParam(kSlot, 101, nullptr), 0u);
  EXPECT_EQ(UserPinOnToken(), "86428642");
  Token([](FakeTokraToken& t) { t.SetKeypadEntries({kUserPin, "11111111"}); });
  EXPECT_EQ(CodeOf([] { TokraT_ManTokenParam(kSlot, 101, nullptr); }), CardStatusCode(0x63C9));
  EXPECT_EQ(UserPinOnToken(), "86428642");

  // A token without user PIN takes the typed PIN as its first one.
  Token([](FakeTokraToken& t) {
    t.SetUserPin("");
    t.SetKeypadEntries({"13579135"});
  });
  EXPECT_EQ(TokraT_ManTokenParam(kSlot, 104, nullptr), 0u);
  EXPECT_EQ(UserPinOnToken(), "13579135");
}

TEST_F(PinTest, UnlockKeyResetsABlockedPinToTheDefault) {
  for (bool macFlag : {false, true}) {
    Token([&](FakeTokraToken& t) {
      t.SetUnlockMacFlag(macFlag);
      t.SetUserPin("blocked1");
      t.SetPinStatus(true, 0, 10, 0);
    });
    // The first write goes under the built-in key, the second under the secret then in force.
    const std::string secret = "an unlock secret";
    std::vector<u8> record(4 + secret.size());
    const u32 length = L(secret);
    std::memcpy(record.data(), &length, 4);
    std::memcpy(record.data() + 4, secret.data(), secret.size());
    EXPECT_EQ(CodeOf([&] { TokraT_ManTokenParam(kSlot, 121, record.data()); }), 0u) << macFlag;
    bool written = false;
    Token([&](FakeTokraToken& t) { written = t.UnlockKeyWritten(); });
    EXPECT_TRUE(written);

    std::vector<u8> wrong = record;
    wrong[4] ^= 1;
    EXPECT_EQ(CodeOf([&] { TokraT_ManTokenParam(kSlot, 122, wrong.data()); }), CardStatusCode(0x6988));
    EXPECT_EQ(UserPinOnToken(), "blocked1");
    EXPECT_EQ(TokraT_ManTokenParam(kSlot, 122, record.data()), 0u) << macFlag;
    EXPECT_EQ(UserPinOnToken(), kUserPin);  // the default user PIN setting
  }
  u32 huge = 1u << 20;
  EXPECT_EQ(CodeOf([&] { TokraT_ManTokenParam(kSlot, 122, &huge); }), TOKRA_ERR_INVALID_PARAM);
}

TEST(PollMapping, OnlyTheKnownAnswersConfirm) {
  struct Case {
    u32 sw;
    u32 code;
  } cases[] = {{0x9000, 0},          {0x900A, 0},          {0x9001, TOKRA_CONFIRM_KEEP_WAITING},
               {0x900C, 0xE011F001}, {0x900F, 0xE011F002}, {0x63C2, 0xA01263C2},
               {0x6983, 0xA0126983}, {0x6FC0, TOKRA_ERR_GENERAL}, {0x67C0, TOKRA_ERR_GENERAL},
               {0xFFFFFFFF, TOKRA_CONFIRM_TRANSPORT_FAILED}};
  for (const Case& c : cases) EXPECT_EQ(PollMapping(c.sw), c.code) << std::hex << c.sw;
}

// Two-key 3DES in ECB mode, done by the host's crypto library.
Bytes HostDes3(const Bytes& key16, const Bytes& in) {
  return karnelo_test::HostCipher(EVP_des_ede_ecb(), key16, {}, true, false, in);
}

Bytes PaddedPin(const std::string& pin) {
  Bytes block(16, 0xFF);
  std::copy(pin.begin(), pin.end(), block.begin());
  return block;
}

// The user PIN's plain forms: the challenge, and for a change the new PIN, enciphered under the PIN.
TEST_F(PinTest, PlainPinFormsEncipherTheChallengeUnderThePin) {
  const Bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8};
  daemon->ScriptAnswer(kSlot, {0x00, 0x84, 0x00, 0x00, 0x08}, talv::sim::Answer(0x9000, challenge));
  Bytes verify = {0x84, 0x20, 0x00, 0x00, 0x04};
  const Bytes proof = HostDes3(PaddedPin(kUserPin), challenge);
  verify.insert(verify.end(), proof.begin(), proof.begin() + 4);
  daemon->ScriptAnswer(kSlot, verify, talv::sim::Answer(0x9000));
  Bytes change = {0x84, 0x24, 0x00, 0x00, 0x14};
  const Bytes wrapped = HostDes3(PaddedPin(kUserPin), PaddedPin("8765"));
  change.insert(change.end(), wrapped.begin(), wrapped.end());
  change.insert(change.end(), proof.begin(), proof.begin() + 4);
  daemon->ScriptAnswer(kSlot, change, talv::sim::Answer(0x9000));

  CTokraSocketIns socket;
  socket.Init(kSlot);
  socket.ConnectSocket();
  EXPECT_EQ(socket.VerifyUserPin(B(kUserPin), L(kUserPin)), 0x9000u);
  EXPECT_EQ(socket.ChangeUserPin(B(kUserPin), L(kUserPin), B("8765"), 4), 0x9000u);
  EXPECT_EQ(CodeOf([&] { socket.VerifyUserPin(B(std::string(17, '1')), 17); }), TOKRA_ERR_INVALID_PARAM);
}

// The call-backs that send nothing answer by the state alone; the PIN-entry call-back keeps the entry's result.
TEST_F(PinTest, CallBacksThatSendNothingAnswerByState) {
  const struct {
    const char* name;
    PinpadCallback callback;
    u8 state;
    u32 code;
  } cases[] = {
      {"sign, state 1", X_CoordinateButsSign, 1, CALLBACK_CONFIRMED},
      {"sign, state 7", X_CoordinateButsSign, 7, CALLBACK_CONFIRMED},
      {"sign, state 2", X_CoordinateButsSign, 2, TOKRA_CONFIRM_KEEP_WAITING},
      {"PIN entry button, state 1", X_ButtonCoordinate_PIN_HIP, 1, TOKRA_CONFIRM_KEEP_WAITING},
  };
  for (const auto& c : cases) {
    const u8 state[4] = {c.state, 0, 0, 0};
    EXPECT_EQ(c.callback(0, state), c.code) << c.name;
  }
  S_PIN_ENTRY_HANDLE handle;
  const auto context = reinterpret_cast<intptr_t>(&handle);
  const u8 shown[4] = {3, 0, 0, 0}, done[4] = {2, 0, 0, 0x00}, waiting[4] = {1, 0, 0, 0}, odd[4] = {9, 0, 0, 0};
  EXPECT_EQ(X_PinCoordinate(context, shown), TOKRA_CONFIRM_KEEP_WAITING);
  EXPECT_EQ(X_PinCoordinate(context, waiting), TOKRA_CONFIRM_KEEP_WAITING);
  EXPECT_EQ(X_PinCoordinate(context, done), TOKRA_CONFIRM_KEEP_WAITING);
  EXPECT_EQ(handle.result, 0);
  EXPECT_EQ(X_PinCoordinate(context, waiting), CALLBACK_CONFIRMED);
  EXPECT_EQ(X_PinCoordinate(context, odd), TOKRA_ERR_GENERAL);
  EXPECT_EQ(Sent(0xFD, 0x00), 0u);
}

// An on-key PIN entry ends when the PIN-pad library reports its result, and at the wait's bound without one.
TEST_F(PinTest, PinEntryThroughTheIndicatorIsBounded) {
  const std::string script = folder + "/pinpad.script";
  setenv("FAKE_PINPAD_SCRIPT", script.c_str(), 1);
  std::ofstream(script) << "entry 0\n";
  S_PIN_ENTRY_HANDLE handle;
  EXPECT_EQ(X_HipInputPin(&handle), 0u);
  EXPECT_EQ(handle.result, 0);
  EXPECT_NE(Log().find("Indicator wait=10 entry=0 result=00000000"), std::string::npos) << Log();

  std::ofstream(script) << "limit 1000000\n";  // no result ever: only the bound ends the wait
  EXPECT_EQ(X_HipInputPin(&handle), TOKRA_ERR_CONFIRMATION_FAILED);
  EXPECT_EQ(handle.result, PIN_ENTRY_PENDING);
  unsetenv("FAKE_PINPAD_SCRIPT");

  setenv("KRN_TALV_PINPAD_LIBRARY", (folder + "/missing.so").c_str(), 1);
  RefreshSettings();
  EXPECT_EQ(X_HipInputPin(&handle), TOKRA_ERR_GENERAL);
}

// The critical-sign confirmation is the sign wait with its own parameters; the token's press confirms it.
TEST_F(PinTest, CriticalSignConfirmWaitsForThePress) {
  const Bytes poll = {0xFD, 0x00, 0x00, 0x00, 0x00};
  daemon->ScriptAnswer(kSlot, poll, talv::sim::Answer(0x9001));
  daemon->ScriptAnswer(kSlot, poll, talv::sim::Answer(0x9000));
  CTokraSocketIns socket;
  socket.Init(kSlot);
  socket.ConnectSocket();
  EXPECT_EQ(_CriticalSignConfirm(kSlot, socket.GetSocketID()), 0u);
  EXPECT_EQ(Sent(0xFD, 0x00), 2u);
  EXPECT_EQ(Sent(0xFD, 0x09), 0u);  // confirmed: no end-wait command
  EXPECT_NE(Log().find("CreateKeyEx wait=204 operation=204 slot=3"), std::string::npos) << Log();
}

}  // namespace
