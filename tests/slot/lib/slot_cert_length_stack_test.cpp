// A Fat token whose container claims a certificate no container can hold, in its record and in the
// certificate store: the container information, the certificate's size query, the certificate index and the
// same-name clean-up after a certificate write all answer the card's failure, and none sizes a room by the
// claim (this process's peak memory does not grow by it).
#include <functional>

#include "sim/fatcard/token_factory.h"
#include "slot/platform/cust_fun_slot.h"
#include "tests/slot/lib/slot_keys_fixture.h"
#include "tests/support/peak_memory.h"
#include "token/funclist/container_info.h"

namespace talv::slot_testing {
namespace {

constexpr u32 kBadCertData = 0xE0603106;

class SlotHostileCertLengthTest : public SlotKeysFixture<SlotFatStackTest>, public ::testing::WithParamInterface<u32> {
 protected:
  void EditCard(fc::CardState &state) override { ClaimSignCertLength(state, GetParam()); }
};

TEST_P(SlotHostileCertLengthTest, TheClaimIsTheCardsFailureBeforeAnyRoomIsTaken) {
  u32 claimed = 0;
  ASSERT_EQ(SlotCntFind(kApp, "Container1", &claimed), 0u);
  const u32 other = NewContainer("Other");
  const fc::Bytes cert = fc::selfSignedCertificate(fc::crypto::sm2Generate(), "Other");
  const u32 signSpec = 2;
  const struct {
    const char *name;
    std::function<u32()> call;
  } cases[] = {
      {"container information", [&] {
         BlkCntInfoTag info{};
         return SlotCntGetInfo(claimed, &info);
       }},
      {"certificate size query", [&] {
         u32 len = 7;
         const u32 rc = SlotCntReadCert(claimed, 2, nullptr, &len);
         EXPECT_EQ(len, 7u) << "no length handed out";
         return rc;
       }},
      {"certificate index", [&] {
         return SlotSetParamEx(claimed, 10, reinterpret_cast<const u8 *>(&signSpec), sizeof signSpec, 0);
       }},
      {"same-name clean-up after a write into another container", [&] {
         return gc_blkCustFunSlot.CertWriteAfter(other, 2, cert.data(), static_cast<u32>(cert.size()));
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    u32 rc = 0;
    EXPECT_LT(talv::testing::PeakMemoryGrowthKiB([&] { rc = c.call(); }), talv::testing::kOrdinaryGrowthKiB);
    EXPECT_EQ(rc, kBadCertData);
  }
}

// 128 MiB, a length that wraps a room of length + 1 to nothing, and one byte above the bound.
INSTANTIATE_TEST_SUITE_P(Lengths, SlotHostileCertLengthTest,
                         ::testing::Values(0x8000000u, 0xFFFFFFFFu, kContainerCertMax + 1));

}  // namespace
}  // namespace talv::slot_testing
