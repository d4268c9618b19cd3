// KRN_TALV_Dll loaded with dlopen as Orvessa loads it, reading a Karnelo key through the fake daemon (a
// separate TokraMonitor_TALV process) and its certificates through the fake PKCS#11 module. Both read one
// fixture file, so their slot ids agree.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/daemon_program.h"
#include "tests/karnelo/test_certificates.h"

namespace {

namespace fs = std::filesystem;
using karnelo_test::CertSpec;
using karnelo_test::DaemonProgram;
using karnelo_test::NameEntry;

using GetTokenNameFn = int (*)(char*);
using GetCertCountFn = int (*)();
using GetCertInfoFn = bool (*)(int, char*, char*, char*, char*, char*);
using InitPINFlgFn = int (*)();
using SetTokenNameFn = int (*)(char*, char*);
using ChangePINFn = int (*)(char*, char*, int*);
using TokenInitializeFn = int (*)();
using LoginFn = unsigned (*)(unsigned long, unsigned, const unsigned char*, unsigned);
using LogOutFn = unsigned (*)(unsigned long);

const std::string kZhang = "\xE5\xBC\xA0\xE4\xB8\x89";
// The same two characters that CertificateLines writes as U+94F6 U+884C in a BMPString, here as
// the UTF-8 expected back from the library.
const std::string kBank = "\xE9\x93\xB6\xE8\xA1\x8C";

// Two certificates: one in container "c1" (key spec 1), one with a Chinese subject in "c2"
// (key spec 2); "c1" also holds a key pair of key spec 2 without a certificate.
std::string CertificateLines(int slot) {
  CertSpec first;
  first.subject = {{NID_commonName, V_ASN1_UTF8STRING, "First"}};
  first.issuer = {{NID_commonName, V_ASN1_UTF8STRING, "TALV CA"}};
  // The top bit of 0x80 is set, so DER puts a zero byte in front to keep the number positive; the
  // serial is therefore expected as 008001.
  first.serial = {0x80, 0x01};
  CertSpec second;
  second.subject = {{NID_organizationName, V_ASN1_BMPSTRING, karnelo_test::Utf16Be(u"\u94F6\u884C")},
                    {NID_commonName, V_ASN1_UTF8STRING, kZhang}};
  second.serial.assign(20, 0x11);
  const std::string s = std::to_string(slot);
  // Container c1 is written twice, and its second key has no certificate. Neither may raise the
  // count, which the tests expect to be 2.
  return "container " + s + " c1\ncontainer " + s + " c2\ncontainer " + s + " c1\n" +
         "key " + s + " c1 1 rsa C0FFEE\nkey " + s + " c1 2 rsa C0FFEE\nkey " + s + " c2 2 ec 04AABB\n" +
         "cert " + s + " c1 1 " + karnelo_test::ToHex(karnelo_test::MakeCertificate(first)) + "\n" +
         "cert " + s + " c2 2 " + karnelo_test::ToHex(karnelo_test::MakeCertificate(second)) + "\n";
}

class KeyLibrary : public ::testing::Test {
 protected:
  // Runs once, before the first test. The library stays loaded for the whole suite, so the counts
  // without and with the module are taken here and kept in static members for the test that checks
  // them.
  static void SetUpTestSuite() {
    // POSIX offsets count westward, so CST-8 is eight hours ahead of UTC. The validity times
    // expected from GetCertInfo depend on it.
    setenv("TZ", "CST-8", 1);
    suiteFolder = karnelo_test::MakeTempFolder();
    Point(suiteFolder);
    std::ofstream(suiteFolder + "/fixture.txt") << "token 2\n" << CertificateLines(2);
    // Loaded while the module's path names nothing: the certificates are unreachable until it is there.
    setenv("KRN_TALV_PKCS11_MODULE", (suiteFolder + "/missing.so").c_str(), 1);
    handle = dlopen(KRN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // A local object, destroyed when set-up returns; each test that needs a daemon starts its own
    // in its own folder.
    DaemonProgram daemon(FAKE_DAEMON_PATH, suiteFolder, suiteFolder + "/fixture.txt");
    countWithoutModule = Export<GetCertCountFn>("GetCertCount")();
    // Changed after dlopen and after a first failed attempt, so the next count succeeds only if
    // the library reads the path again and retries the load.
    setenv("KRN_TALV_PKCS11_MODULE", FAKE_P11_MODULE_PATH, 1);
    countOnceInstalled = Export<GetCertCountFn>("GetCertCount")();
  }
  static void TearDownTestSuite() {
    dlclose(handle);
    fs::remove_all(suiteFolder);
  }

  // Points the library's settings and the fake module at a folder and its fixture.
  static void Point(const std::string& where) {
    setenv("KRN_TALV_CONFIG", (where + "/none.conf").c_str(), 1);
    setenv("KRN_TALV_SOCKET_DIR", where.c_str(), 1);
    setenv("KRN_TALV_DAEMON_TIMEOUT_MS", "10000", 1);
    setenv("FAKE_KARNELO_FIXTURE", (where + "/fixture.txt").c_str(), 1);
    // Set again on every call because a test may have redirected it to a file that does not exist.
    // Together with the unsetenv below, this makes Point undo what a test case changed.
    setenv("KRN_TALV_PINPAD_LIBRARY", FAKE_PINPAD_PATH, 1);
    setenv("FAKE_PINPAD_LOG", (where + "/pinpad.log").c_str(), 1);
    unsetenv("KRN_TALV_BUTTON_TIMEOUT_MS");
  }

  // A log that was never written reads as an empty string, so a search in it simply finds nothing.
  std::string PinpadLog() const {
    std::ifstream in(folder + "/pinpad.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The strings are taken by value because the export wants writable char pointers; data() then
  // points to this call's own terminated copy.
  static int Change(std::string oldPin, std::string newPin, int* tries) {
    return Export<ChangePINFn>("ChangePIN")(oldPin.data(), newPin.data(), tries);
  }
  static int Rename(std::string label, std::string pin) {
    return Export<SetTokenNameFn>("SetTokenName")(label.data(), pin.data());
  }

  // Each test gets a new folder although the library is already loaded, so the exports have to
  // pick up the changed environment.
  void SetUp() override {
    folder = karnelo_test::MakeTempFolder();
    Point(folder);
  }
  void TearDown() override {
    // The daemon goes first, since it works in the folder that is removed next.
    daemon.reset();
    fs::remove_all(folder);
  }

  // Writes the fixture and starts the daemon program on it.
  void Start(const std::string& fixture) {
    // The temporary stream is closed at the end of this statement, so the fixture is complete on
    // disk before the daemon program reads it.
    std::ofstream(folder + "/fixture.txt") << fixture;
    // The new program is created before the assignment destroys an earlier one, and both would use
    // the same folder. A test that starts a second daemon therefore calls daemon.reset() first.
    daemon = std::make_unique<DaemonProgram>(FAKE_DAEMON_PATH, folder, folder + "/fixture.txt");
  }

  // Fn has to match the export's real signature; the cast from dlsym's untyped pointer checks
  // nothing.
  template <class Fn>
  static Fn Export(const char* name) {
    void* symbol = dlsym(handle, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Fn>(symbol);
  }

  static std::string Name(int* result) {
    // Zeroed, so a call that fails without writing anything yields an empty name.
    char label[256] = {};
    *result = Export<GetTokenNameFn>("GetTokenName")(label);
    return label;
  }

  static void* handle;
  static std::string suiteFolder;
  static int countWithoutModule;
  static int countOnceInstalled;
  std::string folder;
  std::unique_ptr<DaemonProgram> daemon;
};

void* KeyLibrary::handle = nullptr;
std::string KeyLibrary::suiteFolder;
// -1 is no possible count, so a set-up that stopped early cannot pass for the expected 0.
int KeyLibrary::countWithoutModule = -1;
int KeyLibrary::countOnceInstalled = -1;

TEST_F(KeyLibrary, ModuleMissingCountsNothingAndIsLoadedOnceItIsThere) {
  EXPECT_EQ(countWithoutModule, 0);
  EXPECT_EQ(countOnceInstalled, 2);
}

struct LabelCase {
  const char* name;
  std::string fixtureLabel;
  int result;
  std::string label;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

// A separate class, so that the label cases run as parameters while sharing the fixture of
// KeyLibrary.
class TokenName : public KeyLibrary, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(TokenName, IsTheTrimmedLabel) {
  Start("token 7\nlabel 7 " + GetParam().fixtureLabel + "\n");
  // 99 is no result that a case expects, so a match shows that the export's answer was stored.
  int result = 99;
  EXPECT_EQ(Name(&result), GetParam().label);
  EXPECT_EQ(result, GetParam().result);
}

// The limit is 32 bytes, not characters: 40 bytes come back as the first 32, and exactly 32 come
// back whole with no terminator lost. Bytes that are not UTF-8 give -1 and no name, not a partly
// converted one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenName,
    ::testing::Values(LabelCase{"trailing_blanks", "ABC   \t", 0, "ABC"},
                      LabelCase{"inner_blanks_kept", "My bank key", 0, "My bank key"},
                      LabelCase{"chinese", kZhang + kBank, 0, kZhang + kBank},
                      LabelCase{"full_32_bytes", std::string(32, 'K'), 0, std::string(32, 'K')},
                      LabelCase{"longer_than_32_cut", std::string(40, 'L'), 0, std::string(32, 'L')},
                      LabelCase{"not_utf8", "bad\xFF\xFElabel", -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyLibrary, NoDaemonOrTwoTokensGiveNoName) {
  int result = 99;
  // No daemon has been started yet, so this call finds nobody listening in the folder.
  EXPECT_EQ(Name(&result), "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Export<InitPINFlgFn>("InitPINFlg")(), 0);

  // Token 1 has two readable certificates, yet the count must be 0: with two tokens present the
  // library may not pick one.
  Start("token 1\ntoken 2\n" + CertificateLines(1));
  EXPECT_EQ(Name(&result), "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Export<GetCertCountFn>("GetCertCount")(), 0);
  EXPECT_EQ(Export<InitPINFlgFn>("InitPINFlg")(), 0);
}

TEST_F(KeyLibrary, InitPinFlagFollowsTheUserPinStatus) {
  struct Case {
    int flag;
    // Only flag 1 gives 0; both 0 and 2 give 1, so the flag is not simply inverted.
    int expected;
  } cases[] = {{1, 0}, {0, 1}, {2, 1}};
  for (const Case& c : cases) {
    Start("token 3\npin 3 user " + std::to_string(c.flag) + " 10 10\n");
    EXPECT_EQ(Export<InitPINFlgFn>("InitPINFlg")(), c.expected) << c.flag;
    daemon.reset();
  }
}

TEST_F(KeyLibrary, CertificatesAreCountedAndShownInOneNumbering) {
  Start("token 6\n" + CertificateLines(6));
  const int count = Export<GetCertCountFn>("GetCertCount")();
  // Three key pairs, two of them with a certificate: the count is what GetCertInfo can show.
  ASSERT_EQ(count, 2);
  char texts[5][256];
  auto info = [&](int index) {
    // Cleared before each call, so texts of the previous certificate cannot satisfy the checks for
    // this one.
    std::memset(texts, 0, sizeof texts);
    return Export<GetCertInfoFn>("GetCertInfo")(index, texts[0], texts[1], texts[2], texts[3], texts[4]);
  };
  ASSERT_TRUE(info(0));
  EXPECT_STREQ(texts[0], "TALV CA");
  EXPECT_STREQ(texts[1], "First");
  EXPECT_STREQ(texts[2], "008001");
  // Local time under TZ=CST-8: 11:04:05 here is 03:04:05 UTC, and 08:00:00 below is midnight UTC.
  EXPECT_STREQ(texts[3], "2030-01-02 11:04:05");
  EXPECT_STREQ(texts[4], "2050-01-01 08:00:00");
  ASSERT_TRUE(info(1));
  EXPECT_EQ(std::string(texts[0]), kZhang);
  // The two subject entries are joined with a comma in the order CertificateLines gives them,
  // organization before common name.
  EXPECT_EQ(std::string(texts[1]), kBank + "," + kZhang);
  EXPECT_EQ(std::string(texts[2]), std::string(40, '1'));
  // Valid indexes run from 0 to count - 1, so 2 is the first one past the end.
  EXPECT_FALSE(info(2));
  EXPECT_FALSE(info(-1));
}

// Five containers whose names need more than 512 bytes: every certificate is counted and shown.
TEST_F(KeyLibrary, LongContainerNamesHideNoCertificate) {
  std::string fixture = "token 6\n";
  for (int i = 0; i < 5; ++i) {
    // 120 letters and a digit make 121 bytes; five such names take 605 bytes, which is over 512
    // even without separators.
    const std::string name = std::string(120, 'n') + std::to_string(i);
    CertSpec spec;
    spec.subject = {{NID_commonName, V_ASN1_UTF8STRING, "Holder " + std::to_string(i)}};
    spec.serial = {static_cast<unsigned char>(i + 1)};
    fixture += "container 6 " + name + "\nkey 6 " + name + " 1 rsa C0FFEE\ncert 6 " + name + " 1 " +
               karnelo_test::ToHex(karnelo_test::MakeCertificate(spec)) + "\n";
  }
  Start(fixture);
  ASSERT_EQ(Export<GetCertCountFn>("GetCertCount")(), 5);
  char texts[5][256] = {};
  // Index 4 is the last certificate, the one that would be lost first if the list of names were
  // cut.
  ASSERT_TRUE(Export<GetCertInfoFn>("GetCertInfo")(4, texts[0], texts[1], texts[2], texts[3], texts[4]));
  EXPECT_STREQ(texts[1], "Holder 4");
}

TEST_F(KeyLibrary, ModuleFailuresCountNothing) {
  // With no session to be had on the token, none of its certificates can be read and the count is
  // 0, not an error code.
  Start("token 6\np11fault opensession 5\n" + CertificateLines(6));
  EXPECT_EQ(Export<GetCertCountFn>("GetCertCount")(), 0);
  daemon.reset();
  Start("token 6\np11fault getattr c1 30\n" + CertificateLines(6));
  EXPECT_EQ(Export<GetCertCountFn>("GetCertCount")(), 1);  // c1 cannot be read; c2 still counts
}

// The daemon failing in the middle of an export: the export fails cleanly and the next call works.
TEST_F(KeyLibrary, DaemonFaultsFailOneCall) {
  Start("token 4\nlabel 4 Key\n");
  for (const char* fault : {"fault 4 close", "fault 0 oversized 20000", "fault 4 onebyte", "fault 0 transport 5"}) {
    // Each fault is set while the daemon keeps running and spoils one call only. The second Name
    // has to succeed on the same daemon, so the library may not hold on to a broken connection.
    ASSERT_EQ(daemon->Send(fault), "ok");
    int result = 99;
    EXPECT_EQ(Name(&result), "") << fault;
    EXPECT_EQ(result, -1) << fault;
    EXPECT_EQ(Name(&result), "Key") << fault;
    EXPECT_EQ(result, 0);
  }
}

TEST_F(KeyLibrary, ChangePinWithTheButtonReportsTheTokensTries) {
  Start("token 3\n");
  // -7 is no count that the token reports, so the check below proves that tries was written.
  int tries = -7;
  EXPECT_EQ(Change("12345678", "24682468", &tries), 0);
  EXPECT_EQ(tries, 10);
  EXPECT_NE(PinpadLog().find("CreateKeyEx wait=999 operation=5 slot=3 count=6"), std::string::npos) << PinpadLog();
  // The old PIN is gone: a wrong PIN costs a try, and the token's count comes back.
  EXPECT_EQ(Change("12345678", "11111111", &tries), -120);
  EXPECT_EQ(tries, 9);
  // The right PIN restores the full count, from 9 back to 10.
  EXPECT_EQ(Change("24682468", "12345678", &tries), 0);
  EXPECT_EQ(tries, 10);
  // An empty old or new PIN is refused with its own code, -112, not with the -120 of a wrong PIN.
  EXPECT_EQ(Change("", "12345678", &tries), -112);
  EXPECT_EQ(Change("12345678", "", &tries), -112);
}

TEST_F(KeyLibrary, ChangePinFailsWhenTheButtonIsNotPressed) {
  struct Case {
    const char* name;
    const char* fixture;
    const char* timeout;
    bool pinpadPresent;
    bool dialog;
  } cases[] = {
      {"refused", "button 3 refuse 2\n", nullptr, true, true},
      {"cancelled", "button 3 cancel 1\n", nullptr, true, false},
      // A bound of 0 ms has passed at the first call-back: the wait ends without any real waiting.
      {"timed_out", "button 3 never\n", "0", true, false},
      {"pinpad_absent", "", nullptr, false, false},
  };
  for (const Case& c : cases) {
    Start(std::string("token 3\n") + c.fixture);
    if (c.timeout != nullptr) setenv("KRN_TALV_BUTTON_TIMEOUT_MS", c.timeout, 1);
    if (!c.pinpadPresent) setenv("KRN_TALV_PINPAD_LIBRARY", (folder + "/none.so").c_str(), 1);
    int tries = -7;
    EXPECT_EQ(Change("12345678", "24682468", &tries), -120) << c.name;
    EXPECT_EQ(tries, 10) << c.name;
    EXPECT_EQ(PinpadLog().find("ShowDialog 14") != std::string::npos, c.dialog) << c.name;
    daemon.reset();
    // The cases share one folder, so a log left behind could show the refused case's dialog to the
    // cases after it.
    std::remove((folder + "/pinpad.log").c_str());
    // Restores the pinpad path and removes the timeout that this case may have set, before the
    // daemon is started again.
    Point(folder);
    // The PIN is unchanged.
    Start("token 3\n");
    EXPECT_EQ(Change("12345678", "12345678", &tries), 0) << c.name;
    daemon.reset();
  }
}

TEST_F(KeyLibrary, SetTokenNameNeedsTheRightPin) {
  Start("token 5\nlabel 5 Old\n");
  int result = 99;
  EXPECT_EQ(Rename("New", ""), -112);
  EXPECT_EQ(Rename("", "12345678"), -112);
  // Both arguments are filled in here, so the answer is about the PIN itself: -116, where
  // ChangePIN gives -120 for a wrong one. The old label must survive it.
  EXPECT_EQ(Rename("New", "00000000"), -116);
  EXPECT_EQ(Name(&result), "Old");
  EXPECT_EQ(Rename(kZhang + "的Key", "12345678"), 0);
  EXPECT_EQ(Name(&result), kZhang + "的Key");
  EXPECT_EQ(result, 0);
}

// The token holds 32 label bytes: a longer label keeps its whole characters only, so it reads back.
TEST_F(KeyLibrary, SetTokenNameCutsALongLabelAfterAWholeCharacter) {
  // Eleven characters of 3 bytes are 33 bytes. A plain cut at 32 would keep 2 bytes of the last
  // one and break the UTF-8, so ten characters, 30 bytes, are expected. In the last case 30
  // letters and a 4-byte character make 34, and again 30 bytes remain.
  std::string chinese11;
  for (int i = 0; i < 11; ++i) chinese11 += "\xE4\xB8\xAD";  // 33 bytes
  const struct {
    const char* name;
    std::string label;
    std::string readBack;
  } cases[] = {
      {"eleven Chinese characters", chinese11, chinese11.substr(0, 30)},
      {"32 bytes exactly", std::string(32, 'k'), std::string(32, 'k')},
      {"33 bytes of ASCII", std::string(33, 'k'), std::string(32, 'k')},
      {"a four-byte character across the edge", std::string(30, 'k') + "\xF0\x9F\x94\x91", std::string(30, 'k')},
  };
  Start("token 5\nlabel 5 Old\n");
  for (const auto& c : cases) {
    int result = 99;
    EXPECT_EQ(Rename(c.label, "12345678"), 0) << c.name;
    EXPECT_EQ(Name(&result), c.readBack) << c.name;
    EXPECT_EQ(result, 0) << c.name;
  }
  // A label that is not UTF-8 is refused and the stored one stays.
  int result = 99;
  // The last case left a label of 30 letters, so a known one is stored before the refusal is
  // tried.
  ASSERT_EQ(Rename("Old", "12345678"), 0);
  // 0xC3 starts a two-byte character, but the parenthesis after it is no continuation byte.
  EXPECT_EQ(Rename("Bad\xC3(", "12345678"), -120);
  EXPECT_EQ(Name(&result), "Old");
  EXPECT_EQ(result, 0);
}

TEST_F(KeyLibrary, TokenInitializeSetsTheDefaultPinOnBothPaths) {
  for (const char* path : {"rsapin 2 0\n", "rsapin 2 1\nfeature 2 802\n"}) {
    // The user PIN starts as 99999999, so the default can open the token afterwards only if
    // TokenInitialize really set it.
    Start(std::string("token 2\nuserpin 2 99999999\n") + path);
    EXPECT_EQ(Export<TokenInitializeFn>("TokenInitialize")(), 0) << path;
    int tries = -7;
    // Changing a PIN to itself tests it without altering it.
    EXPECT_EQ(Change("12345678", "12345678", &tries), 0) << path;  // the default user PIN opens it
    daemon.reset();
  }
  // A cancelled button and two tokens at once give the same code, -104.
  Start("token 2\nbutton 2 cancel\n");
  EXPECT_EQ(Export<TokenInitializeFn>("TokenInitialize")(), -104);
  daemon.reset();
  Start("token 1\ntoken 2\n");
  EXPECT_EQ(Export<TokenInitializeFn>("TokenInitialize")(), -104);
}

TEST_F(KeyLibrary, LoginWithoutPinUsesTheCacheUntilLogout) {
  Start("token 4\n");
  int result = 99;
  Name(&result);  // the provider entries take the settings the key-library exports last read
  ASSERT_EQ(result, 0);
  const auto login = Export<LoginFn>("P11_TOKEN_Login");
  const std::string pin = "12345678";
  // Nothing has been cached yet, so a login without a PIN has to fail.
  EXPECT_EQ(login(4, 2, nullptr, 0), 0xE0110005u);
  EXPECT_EQ(login(4, 2, reinterpret_cast<const unsigned char*>(pin.data()), 8), 0u);
  // The same call as the failed one above now succeeds, with the PIN kept from the login before
  // it.
  EXPECT_EQ(login(4, 2, nullptr, 0), 0u);
  const std::string log = PinpadLog();
  // The first and last match differ only if the text occurs at least twice, so the cached login
  // went to the token as well.
  EXPECT_NE(log.find("operation=4"), log.rfind("operation=4")) << log;  // two verifications on the token
  EXPECT_EQ(Export<LogOutFn>("P11_TOKEN_LogOut")(4), 0u);
  // Logging out has to drop the cached PIN, so the first error comes back.
  EXPECT_EQ(login(4, 2, nullptr, 0), 0xE0110005u);
}

}  // namespace
