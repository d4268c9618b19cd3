// The system services no page message calls: the version text for a completion, and the certificate listing
// of the customer's certificate store (p11-kit's modules), here over the trust module with private anchors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>

#include <algorithm>
#include <memory>

#include <regex>

#include "app/core/certificate_listing.h"
#include "app/core/desktop_services.h"
#include "platform/desktop/os_release.h"
#include "sim/bankserver/test_certificates.h"
#include "tests/support/temp_folder.h"

namespace orvessa {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using talv::testing::TempFolder;
using talv::testing::writeFile;

TEST(GetInfoFromNativeTest, CallsTheCompletionOnceWithTheVersion) {
  DesktopProbes probes({});
  std::vector<std::string> versions;
  getInfoFromNative("ignored", [&](const std::string& version) { versions.push_back(version); }, probes);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_TRUE(std::regex_match(versions[0], std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << versions[0];
  EXPECT_EQ(versions[0], talv::desktop::formatOsVersion(talv::desktop::readOsVersion()));
}

// The trust module that p11-kit registers for the system's trust store, loaded by the test itself and started
// with a private anchors folder (the same "paths=" argument p11-kit's module configuration passes it).
class ListCertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = dlopen(kTrustModule, RTLD_NOW | RTLD_LOCAL);
    if (!library) GTEST_SKIP() << "no p11-kit trust module at " << kTrustModule;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    ASSERT_EQ(getList(&module), CKR_OK);
  }
  void TearDown() override {
    if (started) module->C_Finalize(nullptr);
    if (library) dlclose(library);
  }
  void start() {
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    arguments.pReserved = paths.data();
    ASSERT_EQ(module->C_Initialize(&arguments), CKR_OK);
    started = true;
  }
  std::string listed() {
    CK_FUNCTION_LIST* modules[] = {module, nullptr};
    ::testing::internal::CaptureStdout();
    listCertificatesIn(modules);
    return ::testing::internal::GetCapturedStdout();
  }

  static constexpr const char* kTrustModule = TALV_P11_MODULE_PATH "/p11-kit-trust.so";
  TempFolder anchors;
  std::string paths = "paths=" + anchors.path().string();
  void* library = nullptr;
  CK_FUNCTION_LIST* module = nullptr;
  bool started = false;
};

TEST_F(ListCertificatesTest, WritesTheCommonNameOfEachAnchor) {
  talv::sim::TestCertificates made = talv::sim::makeTestCertificates();
  ASSERT_FALSE(made.caPem.empty());
  writeFile(anchors / "ca.pem", made.caPem);
  writeFile(anchors / "server.pem", made.serverCertPem);
  start();
  std::string log = listed();
  EXPECT_THAT(log, HasSubstr("common name = TALV test CA\n"));
  EXPECT_THAT(log, HasSubstr("common name = localhost\n"));
  EXPECT_THAT(log, Not(HasSubstr("error after")));
}

// A module that cannot be searched (here: one never started) is reported with the failing function's name.
TEST_F(ListCertificatesTest, AFailedSearchIsReportedWithTheFunctionsName) {
  EXPECT_EQ(listed(), "error after C_GetSlotList(): " + std::string(p11_kit_strerror(CKR_CRYPTOKI_NOT_INITIALIZED)) +
                          "\n");
}

// A module of one token whose answers the test scripts: the certificate listing must stay within the room it
// gave and end whatever the module answers.
struct ScriptedModuleState {
  CK_ULONG slotCountFirst = 1;   // C_GetSlotList without a buffer
  CK_ULONG slotCountSecond = 1;  // C_GetSlotList with the buffer
  CK_ULONG batchCount = 0;       // what each C_FindObjects reports found
  int batches = 0;               // how many C_FindObjects calls find something; -1: every one
  int findCalls = 0;
  std::string der;               // every object's CKA_VALUE
  CK_ULONG valueLength = 0;      // the length C_GetAttributeValue claims with a buffer; 0: that of der
};
ScriptedModuleState scripted;

CK_RV scriptedGetSlotList(CK_BBOOL, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  if (!slots) {
    *count = scripted.slotCountFirst;
    return CKR_OK;
  }
  for (CK_ULONG i = 0; i < std::min(*count, scripted.slotCountSecond); ++i) slots[i] = i;
  *count = scripted.slotCountSecond;
  return CKR_OK;
}
CK_RV scriptedOpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  *session = 1;
  return CKR_OK;
}
CK_RV scriptedCloseSession(CK_SESSION_HANDLE) { return CKR_OK; }
CK_RV scriptedFindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return CKR_OK; }
CK_RV scriptedFindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG room, CK_ULONG_PTR count) {
  // A module that never ends its search is stopped here, far past the listing's own bound.
  if (++scripted.findCalls > 100000) return CKR_DEVICE_ERROR;
  bool finds = scripted.batches < 0 || scripted.findCalls <= scripted.batches;
  *count = finds ? scripted.batchCount : 0;
  for (CK_ULONG i = 0; i < std::min(*count, room); ++i) objects[i] = i + 1;
  return CKR_OK;
}
CK_RV scriptedFindObjectsFinal(CK_SESSION_HANDLE) { return CKR_OK; }
CK_RV scriptedGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attribute, CK_ULONG) {
  if (attribute->pValue && attribute->ulValueLen >= scripted.der.size()) {
    std::copy(scripted.der.begin(), scripted.der.end(), static_cast<char*>(attribute->pValue));
  }
  attribute->ulValueLen = attribute->pValue && scripted.valueLength ? scripted.valueLength : scripted.der.size();
  return CKR_OK;
}

CK_FUNCTION_LIST scriptedModule() {
  CK_FUNCTION_LIST module{};
  module.version = {2, 40};
  module.C_GetSlotList = scriptedGetSlotList;
  module.C_OpenSession = scriptedOpenSession;
  module.C_CloseSession = scriptedCloseSession;
  module.C_FindObjectsInit = scriptedFindObjectsInit;
  module.C_FindObjects = scriptedFindObjects;
  module.C_FindObjectsFinal = scriptedFindObjectsFinal;
  module.C_GetAttributeValue = scriptedGetAttributeValue;
  return module;
}

// A self-signed certificate's DER bytes with the common name given.
std::string selfSignedDer(const std::string& commonName) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> certificate(X509_new(), X509_free);
  X509* c = certificate.get();
  X509_set_version(c, 2);
  X509_gmtime_adj(X509_getm_notBefore(c), 0);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_set_pubkey(c, key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.data()),
                             static_cast<int>(commonName.size()), -1, 0);
  X509_set_issuer_name(c, X509_get_subject_name(c));
  if (X509_sign(c, key.get(), EVP_sha256()) <= 0) return {};
  unsigned char* der = nullptr;
  int length = i2d_X509(c, &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

TEST(ListCertificatesOfAModuleTest, AnswersOutsideTheRoomGivenEndTheListing) {
  const std::string general = p11_kit_strerror(CKR_GENERAL_ERROR);
  std::string der = selfSignedDer("Bank root");
  ASSERT_FALSE(der.empty());
  struct ModuleCase {
    const char* what;
    ScriptedModuleState state;
    std::string log;  // the whole log; empty: see below
  } cases[] = {
      {"a batch of 32", {1, 1, 32, 1, 0, der}, ""},
      {"more found than the batch has room for", {1, 1, 33, 1, 0, der},
       "error after C_FindObjects(): " + general + "\n"},
      {"a slot count no module has", {CK_ULONG{1} << 60, 1, 0, 0, 0, der},
       "error after C_GetSlotList(): " + general + "\n"},
      {"more slots than there was room for", {1, 2, 0, 0, 0, der}, "error after C_GetSlotList(): " + general + "\n"},
      {"a value longer than the room given", {1, 1, 1, 1, 0, der, der.size() + 1},
       "error after C_GetAttributeValue(): " + general + "\n"},
      {"a value far longer than the room given", {1, 1, 1, 1, 0, der, CK_ULONG{0x10000000}},
       "error after C_GetAttributeValue(): " + general + "\n"},
  };
  for (ModuleCase& c : cases) {
    scripted = c.state;
    CK_FUNCTION_LIST module = scriptedModule();
    CK_FUNCTION_LIST* modules[] = {&module, nullptr};
    ::testing::internal::CaptureStdout();
    listCertificatesIn(modules);
    std::string log = ::testing::internal::GetCapturedStdout();
    if (c.log.empty()) {
      std::string expected;
      for (int i = 0; i < 32; ++i) expected += "common name = Bank root\n";
      EXPECT_EQ(log, expected) << c.what;
    } else {
      EXPECT_EQ(log, c.log) << c.what;
    }
  }
}

// A module whose search never ends: the listing stops after 10,000 certificates of the token (whose values are
// empty here, so that each is only reported as unreadable).
TEST(ListCertificatesOfAModuleTest, ASearchThatNeverEndsIsBounded) {
  scripted = {1, 1, 32, -1, 0, ""};
  CK_FUNCTION_LIST module = scriptedModule();
  CK_FUNCTION_LIST* modules[] = {&module, nullptr};
  ::testing::internal::CaptureStdout();
  listCertificatesIn(modules);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_LE(scripted.findCalls, 10000 / 32 + 1);
  EXPECT_THAT(log, HasSubstr("certificate listing: the search stopped after 10000 certificates of one token\n"));
}

// A common name comes from the certificate: a line break in it cannot write a line of its own into the log.
TEST(ListCertificatesOfAModuleTest, ACommonNameIsEscaped) {
  scripted = {1, 1, 1, 1, 0, selfSignedDer("Bank root\ncommon name = forged\x7F 中")};
  CK_FUNCTION_LIST module = scriptedModule();
  CK_FUNCTION_LIST* modules[] = {&module, nullptr};
  ::testing::internal::CaptureStdout();
  listCertificatesIn(modules);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "common name = Bank root\\x0Acommon name = forged\\x7F \\xE4\\xB8\\xAD\n");
}

}  // namespace
}  // namespace orvessa
