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

const std::string kZhang = "\xE5\xBC\xA0\xE4\xB8\x89";
const std::string kBank = "\xE9\x93\xB6\xE8\xA1\x8C";

// Two certificates: one in container "c1" (key specification 1), one with a Chinese subject in "c2"
// (specification 2); "c1" also holds a key pair of specification 2 without a certificate.
std::string CertificateLines(int slot) {
  CertSpec first;
  first.subject = {{NID_commonName, V_ASN1_UTF8STRING, "First"}};
  first.issuer = {{NID_commonName, V_ASN1_UTF8STRING, "TALV CA"}};
  first.serial = {0x80, 0x01};
  CertSpec second;
  second.subject = {{NID_organizationName, V_ASN1_BMPSTRING, karnelo_test::Utf16Be(u"\u94F6\u884C")},
                    {NID_commonName, V_ASN1_UTF8STRING, kZhang}};
  second.serial.assign(20, 0x11);
  const std::string s = std::to_string(slot);
  return "container " + s + " c1\ncontainer " + s + " c2\ncontainer " + s + " c1\n" +
         "key " + s + " c1 1 rsa C0FFEE\nkey " + s + " c1 2 rsa C0FFEE\nkey " + s + " c2 2 ec 04AABB\n" +
         "cert " + s + " c1 1 " + karnelo_test::ToHex(karnelo_test::MakeCertificate(first)) + "\n" +
         "cert " + s + " c2 2 " + karnelo_test::ToHex(karnelo_test::MakeCertificate(second)) + "\n";
}

class KeyLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "CST-8", 1);
    suiteFolder = karnelo_test::MakeTempFolder();
    Point(suiteFolder);
    std::ofstream(suiteFolder + "/fixture.txt") << "token 2\n" << CertificateLines(2);
    // Loaded while the module's path names nothing: the certificates are unreachable until it is there.
    setenv("KRN_TALV_PKCS11_MODULE", (suiteFolder + "/missing.so").c_str(), 1);
    handle = dlopen(KRN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    DaemonProgram daemon(FAKE_DAEMON_PATH, suiteFolder, suiteFolder + "/fixture.txt");
    countWithoutModule = Export<GetCertCountFn>("GetCertCount")();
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
  }

  void SetUp() override {
    folder = karnelo_test::MakeTempFolder();
    Point(folder);
  }
  void TearDown() override {
    daemon.reset();
    fs::remove_all(folder);
  }

  // Writes the fixture and starts the daemon program on it.
  void Start(const std::string& fixture) {
    std::ofstream(folder + "/fixture.txt") << fixture;
    daemon = std::make_unique<DaemonProgram>(FAKE_DAEMON_PATH, folder, folder + "/fixture.txt");
  }

  template <class Fn>
  static Fn Export(const char* name) {
    void* symbol = dlsym(handle, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Fn>(symbol);
  }

  static std::string Name(int* result) {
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

class TokenName : public KeyLibrary, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(TokenName, IsTheTrimmedLabel) {
  Start("token 7\nlabel 7 " + GetParam().fixtureLabel + "\n");
  int result = 99;
  EXPECT_EQ(Name(&result), GetParam().label);
  EXPECT_EQ(result, GetParam().result);
}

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
  EXPECT_EQ(Name(&result), "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Export<InitPINFlgFn>("InitPINFlg")(), 0);

  Start("token 1\ntoken 2\n" + CertificateLines(1));
  EXPECT_EQ(Name(&result), "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Export<GetCertCountFn>("GetCertCount")(), 0);
  EXPECT_EQ(Export<InitPINFlgFn>("InitPINFlg")(), 0);
}

TEST_F(KeyLibrary, InitPinFlagFollowsTheUserPinStatus) {
  struct Case {
    int flag;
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
    std::memset(texts, 0, sizeof texts);
    return Export<GetCertInfoFn>("GetCertInfo")(index, texts[0], texts[1], texts[2], texts[3], texts[4]);
  };
  ASSERT_TRUE(info(0));
  EXPECT_STREQ(texts[0], "TALV CA");
  EXPECT_STREQ(texts[1], "First");
  EXPECT_STREQ(texts[2], "008001");
  EXPECT_STREQ(texts[3], "2030-01-02 11:04:05");
  EXPECT_STREQ(texts[4], "2050-01-01 08:00:00");
  ASSERT_TRUE(info(1));
  EXPECT_EQ(std::string(texts[0]), kZhang);
  EXPECT_EQ(std::string(texts[1]), kBank + "," + kZhang);
  EXPECT_EQ(std::string(texts[2]), std::string(40, '1'));
  EXPECT_FALSE(info(2));
  EXPECT_FALSE(info(-1));
}

TEST_F(KeyLibrary, ModuleFailuresCountNothing) {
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
    ASSERT_EQ(daemon->Send(fault), "ok");
    int result = 99;
    EXPECT_EQ(Name(&result), "") << fault;
    EXPECT_EQ(result, -1) << fault;
    EXPECT_EQ(Name(&result), "Key") << fault;
    EXPECT_EQ(result, 0);
  }
}

}  // namespace
