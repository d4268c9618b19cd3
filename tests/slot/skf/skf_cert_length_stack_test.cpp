// The SKF certificate calls on a Fat token whose container claims a certificate no container can hold, in its
// record and in the certificate store: the export answers the card's failure and hands out no length, and an
// import into that key replaces the claim without sizing a room by it (this process's peak memory does not
// grow by it).
#include <vector>

#include "sim/fatcard/token_factory.h"
#include "tests/slot/skf/skf_stack_fixture.h"
#include "tests/support/peak_memory.h"
#include "token/funclist/container_info.h"

namespace talv::skf_testing {
namespace {

class SkfHostileCertLengthTest : public SkfStackTest, public ::testing::WithParamInterface<u32> {
 protected:
  void SetUp() override {
    SkfStackTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(OpenReadyApplication(&dev_, &app_));
    ASSERT_EQ(SKF_OpenContainer(app_, Text("Container1"), &cnt_), SAR_OK);
  }
  void EditCard(fc::CardState &state) override { ClaimSignCertLength(state, GetParam()); }

  DEVHANDLE dev_ = nullptr;
  HAPPLICATION app_ = nullptr;
  HCONTAINER cnt_ = nullptr;
};

TEST_P(SkfHostileCertLengthTest, ExportFailsAndImportReplacesTheClaim) {
  ULONG len = 7;
  EXPECT_EQ(SKF_ExportCertificate(cnt_, 1, nullptr, &len), SAR_FAIL);
  EXPECT_EQ(len, 7u) << "no room handed out";

  const fc::Bytes cert = fc::selfSignedCertificate(fc::crypto::sm2Generate(), "Replacement");
  ULONG rc = SAR_FAIL;
  EXPECT_LT(talv::testing::PeakMemoryGrowthKiB([&] {
              rc = SKF_ImportCertificate(cnt_, 1, const_cast<BYTE *>(cert.data()), static_cast<ULONG>(cert.size()));
            }),
            talv::testing::kOrdinaryGrowthKiB);
  ASSERT_EQ(rc, SAR_OK);
  std::vector<BYTE> now(cert.size() + 16);
  len = static_cast<ULONG>(now.size());
  ASSERT_EQ(SKF_ExportCertificate(cnt_, 1, now.data(), &len), SAR_OK);
  now.resize(len);
  EXPECT_EQ(now, cert);
}

// An import into another container: the write's clean-up of same-name certificates meets the bad record, but
// the certificate is on the token, so the import answers success, and a second import replaces the first.
TEST_P(SkfHostileCertLengthTest, AnImportIntoAnotherContainerThatChangedTheTokenSucceeds) {
  HCONTAINER other = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app_, Text("Other"), &other), SAR_OK);
  for (const char *subject : {"First", "Second"}) {
    SCOPED_TRACE(subject);
    const fc::Bytes cert = fc::selfSignedCertificate(fc::crypto::sm2Generate(), subject);
    EXPECT_EQ(SKF_ImportCertificate(other, 1, const_cast<BYTE *>(cert.data()), static_cast<ULONG>(cert.size())),
              SAR_OK);
    std::vector<BYTE> now(cert.size() + 16);
    ULONG len = static_cast<ULONG>(now.size());
    ASSERT_EQ(SKF_ExportCertificate(other, 1, now.data(), &len), SAR_OK);
    now.resize(len);
    EXPECT_EQ(now, cert);
  }
}

// 128 MiB, a length that wraps a room of length + 1 to nothing, and one byte above the bound.
INSTANTIATE_TEST_SUITE_P(Lengths, SkfHostileCertLengthTest,
                         ::testing::Values(0x8000000u, 0xFFFFFFFFu, kContainerCertMax + 1));

}  // namespace
}  // namespace talv::skf_testing
