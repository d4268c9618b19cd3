// The system services no page message calls: the version text for a completion, and the certificate listing
// of the customer's certificate store (p11-kit's modules), here over the trust module with private anchors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <p11-kit/p11-kit.h>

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

}  // namespace
}  // namespace orvessa
