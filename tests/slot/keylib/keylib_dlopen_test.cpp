// libtalvHelper.so loaded the way Orvessa loads a key library (dlopen, functions looked up by name), with its
// own shipped configuration, talking over the virtual bus to an emulated Fat token served by this process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/token_factory.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/usbhost/usb_host.h"
#include "tests/sim/fatcard/test_host.h"
#include "tests/support/virtual_bus_folder.h"

namespace {

namespace fc = sim::fatcard;

// Every test plays both sides: host_ serves the virtual bus and its tokens from this process,
// while the library under test is reached only through the handle dlopen gave. SetUp has the bus
// served before the library is loaded. PlugReadyToken then adds a token and AwaitToken polls until
// the library reports it. When SetUp fails, GoogleTest skips the test body but still runs
// TearDown, which is why library_ starts as null and is checked there.
class KeyLibraryDlopenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bus_.Serve(host_, "keylib", &error)) << error;
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so they can be reached only
    // through this handle, as Lookup does.
    library_ = dlopen(TALV_HELPER_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  // The library goes first, while the bus it talks to is still served; the host stops next and the
  // folder is removed last.
  void TearDown() override {
    if (library_ != nullptr) dlclose(library_);
    host_.Shutdown();
    bus_.Remove();
  }
  // dlsym knows only the name, so Function has to match the export's real signature. A missing
  // name records a failure but does not end the test: the caller gets a null pointer.
  template <class Function>
  Function Lookup(const char *name) {
    void *symbol = dlsym(library_, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Function>(symbol);
  }
  // A ready token with a serial of its own on hub port `port`; the library learns its factory keys.
  void PlugReadyToken(uint8_t port = 4) {
    fc::CardState state = fc::testing::sharedReady();
    // The port is the last serial byte, so tokens on ports 4 and 5 have different serials.
    state.serial = {0x7D, 0, 0, 0, 0, 0, 0, port};
    // The PIN key is computed from the PIN and the serial together, so it has to be made anew once
    // the serial has changed.
    state.pins.at(fc::pinref::User).key = fc::pinKey("123456", state.serial);
    // Appending keeps the keys of a token plugged earlier. The temporary stream is closed at the
    // end of this statement, so the keys are in the file before the token appears on the bus.
    std::ofstream(bus_.FactoryKeys(), std::ios::app) << fc::factoryPublicKeys(state);
    // The test keeps its share of the card to work the button and the settings. After two calls
    // card_ is the token plugged last.
    card_ = std::make_shared<fc::FatCard>(std::move(state));
    std::string error;
    auto device = fc::makeFatTokenDevice(card_, "hid", &error);
    ASSERT_TRUE(device) << error;
    // Port 4 gives the path {1, 4} and port 5 gives {1, 5}, so two tokens never claim the same
    // place.
    device->descriptor.ports = {1, port};
    host_.Plug(std::move(*device));
  }
  // Asks GetKeyType until the library lists the plugged token.
  void AwaitToken() {
    auto getKeyType = Lookup<int (*)()>("GetKeyType");
    int keyType = -1;
    // There is no sleep between tries, so the wait lasts as long as up to 200 calls take; it ends
    // at the first 0.
    for (int i = 0; i < 200 && keyType != 0; ++i) keyType = getKeyType();
    ASSERT_EQ(keyType, 0);
  }

  talv::testing::VirtualBusFolder bus_;
  talv::usbhost::UsbHost host_;
  void *library_ = nullptr;
  std::shared_ptr<fc::FatCard> card_;
};

TEST_F(KeyLibraryDlopenTest, OrvessaSeesTheEmulatedToken) {
  auto getKeyType = Lookup<int (*)()>("GetKeyType");
  auto getTokenName = Lookup<int (*)(char *)>("GetTokenName");
  // Lookup goes on after a missing symbol, so the pointer is checked here before it is called.
  ASSERT_NE(getKeyType, nullptr);
  // Asked before the plug, this also shows that a library already in use notices a token that
  // arrives later.
  EXPECT_EQ(getKeyType(), -1) << "no token yet";
  PlugReadyToken();
  int keyType = -1;
  for (int i = 0; i < 200 && keyType != 0; ++i) keyType = getKeyType();
  ASSERT_EQ(keyType, 0);
  char label[256] = {};
  ASSERT_EQ(getTokenName(label), 0);
  EXPECT_STREQ(label, "TALV Token");
}

// The steps share one token and build on each other: the label is changed while the PIN is still
// 123456, and the PIN change that succeeds comes last.
TEST_F(KeyLibraryDlopenTest, EveryExportWorksOnTheEmulatedToken) {
  PlugReadyToken();
  AwaitToken();
  EXPECT_EQ(Lookup<int (*)()>("GetCertCount")(), 1);
  char issuer[256] = {}, subject[256] = {}, serial[256] = {}, notBefore[256] = {}, notAfter[256] = {};
  using CertInfo = int (*)(int, char *, char *, char *, char *, char *);
  // GetCertInfo answers 1 for success, where GetTokenName, SetTokenName and ChangePIN answer 0.
  ASSERT_EQ(Lookup<CertInfo>("GetCertInfo")(0, issuer, subject, serial, notBefore, notAfter), 1);
  EXPECT_STREQ(subject, "O=TALV,CN=TALV Test User");
  EXPECT_STREQ(serial, "1");
  EXPECT_EQ(Lookup<int (*)()>("InitPINFlg")(), 1);

  auto setTokenName = Lookup<int (*)(const char *, const char *)>("SetTokenName");
  EXPECT_EQ(setTokenName("网银盾", "999999"), -1);
  ASSERT_EQ(setTokenName("网银盾", "123456"), 0);
  char label[256] = {};
  ASSERT_EQ(Lookup<int (*)(char *)>("GetTokenName")(label), 0);
  EXPECT_STREQ(label, "网银盾");

  {
    // The lock is released at the closing brace, before ChangePIN talks to the card.
    auto lock = card_->lock();
    card_->os().confirm.changePin = true;
  }
  auto changePin = Lookup<int (*)(const char *, const char *, int *)>("ChangePIN");
  // 77 is a marker: if it is still there after a call, nothing was written.
  int tries = 77;
  // The button's answer is set before the call, because ChangePIN returns only after the token has
  // its answer.
  card_->button().refuse();
  EXPECT_EQ(changePin("123456", "654321", &tries), -5);
  EXPECT_EQ(tries, 77);
  card_->button().press();
  EXPECT_EQ(changePin("000000", "654321", &tries), -6);
  // Together with the next check this accepts 1 to 76: the marker was overwritten and at least one
  // try is left.
  EXPECT_GT(tries, 0);
  EXPECT_LT(tries, 77);
  card_->button().press();
  EXPECT_EQ(changePin("123456", "654321", &tries), 0);

  char version[64] = "untouched";
  // A loaded library shares the environment of its process, so this reaches it. The folder is
  // never created, so no drivers can be found under it.
  setenv("TALV_DRIVERS_ROOT", (bus_.Path() + "/no-drivers").c_str(), 1);
  EXPECT_EQ(Lookup<int (*)(char *)>("DriversInstalled")(version), 0);
  EXPECT_EQ(Lookup<int (*)()>("JudgeServiceState")(), 0);
  unsetenv("TALV_DRIVERS_ROOT");
  EXPECT_STREQ(version, "untouched");
}

// With two tokens plugged the exports that work on one token refuse (-3), and nothing is written.
TEST_F(KeyLibraryDlopenTest, TwoTokensAreRefused) {
  PlugReadyToken(4);
  PlugReadyToken(5);
  auto getTokenName = Lookup<int (*)(char *)>("GetTokenName");
  char seen[256] = {};
  int result = 0;
  // While only one token is listed the call may succeed and fill the buffer, so the loop writes to
  // seen and leaves label clean for the check below.
  for (int i = 0; i < 200 && result != -3; ++i) result = getTokenName(seen);  // until both are listed
  ASSERT_EQ(result, -3);
  char label[256] = "untouched";
  EXPECT_EQ(getTokenName(label), -3);
  EXPECT_STREQ(label, "untouched");
  // GetKeyType still answers 0 with two tokens, so AwaitToken could not tell one from two; the
  // loop above waits for -3 instead.
  EXPECT_EQ(Lookup<int (*)()>("GetKeyType")(), 0);
  EXPECT_EQ(Lookup<int (*)()>("GetCertCount")(), -3);
  int tries = 77;
  EXPECT_EQ(Lookup<int (*)(const char *, const char *, int *)>("ChangePIN")("123456", "654321", &tries), -3);
  EXPECT_EQ(tries, 77);
  EXPECT_EQ(Lookup<int (*)(const char *, const char *)>("SetTokenName")("name", "123456"), -3);
  EXPECT_EQ(Lookup<int (*)()>("TokenInitialize")(), -3);
  using CertInfo = int (*)(int, char *, char *, char *, char *, char *);
  // GetCertInfo and InitPINFlg have no separate code for two tokens; they answer 0. Passing label
  // as all five outputs lets the last check catch a write through any of them.
  EXPECT_EQ(Lookup<CertInfo>("GetCertInfo")(0, label, label, label, label, label), 0);
  EXPECT_EQ(Lookup<int (*)()>("InitPINFlg")(), 0);
  EXPECT_STREQ(label, "untouched");
}

// Erasing the token as another program would: the token waits for its button; refused, nothing changes;
// pressed, the bank application is emptied; an empty bank application is then left as it is.
TEST_F(KeyLibraryDlopenTest, TokenInitializeErasesTheEmulatedTokenWhenTheButtonIsPressed) {
  PlugReadyToken();
  AwaitToken();
  auto tokenInitialize = Lookup<int (*)()>("TokenInitialize");
  auto getCertCount = Lookup<int (*)()>("GetCertCount");
  ASSERT_EQ(getCertCount(), 1);

  card_->button().refuse();
  EXPECT_EQ(tokenInitialize(), -7) << "C on the token";
  // The certificate is still counted, so the refusal left the container in place.
  EXPECT_EQ(getCertCount(), 1);

  card_->button().press();
  ASSERT_EQ(tokenInitialize(), 0) << "OK on the token";
  EXPECT_EQ(getCertCount(), 0);
  char label[256] = {};
  EXPECT_EQ(Lookup<int (*)(char *)>("GetTokenName")(label), 0) << "still listed after the re-initialisation";
  // The count is taken after the erase, so an equal count later proves that the second call never
  // reached the button.
  const unsigned polls = card_->button().pollsSeen();
  EXPECT_EQ(tokenInitialize(), -1) << "only the bank application, without a container";
  EXPECT_EQ(card_->button().pollsSeen(), polls) << "the token was not asked again";
}

}  // namespace
