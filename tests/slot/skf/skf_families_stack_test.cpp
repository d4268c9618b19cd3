// The SKF layer on either card family over the in-process stack: the same calls on the emulated Fat token and
// the emulated GM token.
#include "slot/skf/skf_api.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_global.h"
#include "slot/skf/skf_hooks.h"
#include "tests/slot/lib/slot_gm_fixture.h"
#include "tests/slot/skf/openssl_judge.h"
#include "tests/support/peak_memory.h"

namespace talv::skf_testing {
namespace {

using talv::slot_testing::Family;
namespace judge = talv::skf_testing::judge;
namespace fc = sim::fatcard;

class SkfFamiliesTest : public talv::slot_testing::SlotFamilyStackTest {
 protected:
  void SetUp() override {
    SlotFamilyStackTest::SetUp();
    PlatConfig().fatAppMode = 0;
    std::snprintf(PlatConfig().appPrefix, sizeof PlatConfig().appPrefix, "%s", "qtv_app_");
    PlugToken();
    if (!Gm()) SetUserPin("123456");
    ASSERT_EQ(qe::skf::SkfGlobalInit(), 0u);
    ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
    char name[] = "QETOKEN00000001";
    ASSERT_EQ(SKF_ConnectDev(name, &dev_), SAR_OK);
    char app[] = "TALVAPP";
    ASSERT_EQ(SKF_OpenApplication(dev_, app, &app_), SAR_OK);
    char pin[] = "123456";
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app_, USER_TYPE, pin, &retry), SAR_OK);
  }
  void TearDown() override {
    qe::skf::SkfGlobalRelease();
    SlotFamilyStackTest::TearDown();
  }
  DEVHANDLE dev_ = nullptr;
  HAPPLICATION app_ = nullptr;
};

TEST_P(SkfFamiliesTest, DevInfoPinsAndContainers) {
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
  EXPECT_EQ(std::string(info.Label, strnlen(info.Label, sizeof info.Label)), ExpectedLabel());
  EXPECT_EQ(info.Version.major, 2);
  EXPECT_NE(info.SerialNumber[0], '\0');
  ULONG max = 0, left = 0, retry = 0;
  BOOL isDefault = 7;
  ASSERT_EQ(SKF_GetPINInfo(app_, USER_TYPE, &max, &left, &isDefault), SAR_OK);
  EXPECT_EQ(left, max);
  EXPECT_EQ(isDefault, 0);
  char wrong[] = "000000", right[] = "123456";
  EXPECT_EQ(SKF_VerifyPIN(app_, USER_TYPE, wrong, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, max - 1);
  EXPECT_EQ(SKF_VerifyPIN(app_, USER_TYPE, right, &retry), SAR_OK);
  EXPECT_EQ(retry, max);
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumContainer(app_, nullptr, &size), SAR_OK);
  std::string names(size, '\0');
  ASSERT_EQ(SKF_EnumContainer(app_, names.data(), &size), SAR_OK);
  if (size > 1) {
    HCONTAINER cnt = nullptr;
    ASSERT_EQ(SKF_OpenContainer(app_, names.data(), &cnt), SAR_OK);
    ULONG type = 9;
    EXPECT_EQ(SKF_GetContainerType(cnt, &type), SAR_OK);
    EXPECT_LE(type, 2u);
    EXPECT_EQ(SKF_CloseContainer(cnt), SAR_OK);
  }
  EXPECT_EQ(SKF_CloseApplication(app_), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(dev_), SAR_OK);
}

// The standard signing step: SKF_ECCSignData over an SM3 digest with Z, checked by OpenSSL.
TEST_P(SkfFamiliesTest, EccSignDataOverTheDigestWithZ) {
  char name[] = "FamilySign";
  HCONTAINER cnt = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app_, name, &cnt), SAR_OK);
  if (!Gm()) card_->button().press();
  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SKF_GenECCKeyPair(cnt, SGD_SM2_1, &pub), SAR_OK);
  const fc::Bytes message = {'p', 'a', 'y', ' ', '1', '0', '0'};
  char id[] = "1234567812345678";
  HANDLE hash = nullptr;
  ASSERT_EQ(SKF_DigestInit(dev_, SGD_SM3, &pub, reinterpret_cast<unsigned char *>(id), 16, &hash), SAR_OK);
  BYTE digest[32];
  ULONG len = sizeof digest;
  ASSERT_EQ(SKF_Digest(hash, const_cast<BYTE *>(message.data()), static_cast<ULONG>(message.size()), digest, &len),
            SAR_OK);
  ASSERT_EQ(SKF_CloseHandle(hash), SAR_OK);
  ECCSIGNATUREBLOB sig{};
  ASSERT_EQ(SKF_LockDev(dev_, 0xFFFFFFFF), SAR_OK);
  ASSERT_EQ(SKF_ECCSignData(cnt, digest, len, &sig), SAR_OK);
  ASSERT_EQ(SKF_UnlockDev(dev_), SAR_OK);
  EXPECT_TRUE(judge::Sm2Verifies(pub, id, message, judge::Rs(sig)));
  EXPECT_EQ(SKF_CloseContainer(cnt), SAR_OK);
}

// Cases of the GM family alone, on the same stack.
class SkfGmTest : public SkfFamiliesTest {};

// A GM token that claims 128 MiB for a file: the file's information is the card's failure and hands out no
// size, and a read of it takes no room by the claim (this process's peak memory does not grow by it).
TEST_P(SkfGmTest, AFileSizeNoTokenCanHoldIsRefused) {
  for (sim::gmcard::GmApp &cardApp : gmCard_->state().apps)
    if (cardApp.name == "TALVAPP") cardApp.files["Claimed"].data = fc::Bytes(16, 3);
  gmCard_->os().fileSize = 0x8000000;
  char name[] = "Claimed";
  FILEATTRIBUTE info{};
  BYTE out[16];
  ULONG outLen = sizeof out;
  ULONG infoRc = SAR_OK, readRc = SAR_OK;
  EXPECT_LT(talv::testing::PeakMemoryGrowthKiB([&] {
              infoRc = SKF_GetFileInfo(app_, name, &info);
              readRc = SKF_ReadFile(app_, name, 0, sizeof out, out, &outLen);
            }),
            talv::testing::kOrdinaryGrowthKiB);
  EXPECT_NE(infoRc, SAR_OK);
  EXPECT_EQ(info.FileSize, 0u);
  EXPECT_NE(readRc, SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Families, SkfFamiliesTest, ::testing::Values(Family::Fat, Family::Gm),
                         talv::slot_testing::FamilyName);
INSTANTIATE_TEST_SUITE_P(Families, SkfGmTest, ::testing::Values(Family::Gm), talv::slot_testing::FamilyName);

}  // namespace
}  // namespace talv::skf_testing
