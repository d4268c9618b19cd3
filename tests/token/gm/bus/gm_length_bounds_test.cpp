// Caller lengths near 2^32 are refused by the GM family: a 32-bit sum of a length and the command's overhead
// would wrap under the limit and copy about 4 GiB from the caller's few bytes.
#include <cstring>

#include "common/crypto/qe_hash.h"
#include "tests/token/gm/bus/gm_keys_bus_fixture.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_keys.h"

using namespace talv::gm_testing;

namespace {

constexpr u32 kRsa = 1;
constexpr u32 kNearWrap[] = {0xFFFFFFFFu, 0xFFFFFFF8u, 0xFFFFFFF0u};

TEST(GmLengthBounds, VendorSymmetricKeyOfAHugeLengthIsRefused) {
  const u8 key[16] = {};
  for (u32 len : kNearWrap) {
    u16 keyId = 0;
    EXPECT_EQ(GMCos_Ex_SetSymmKey(1, 1, 1, 1024, 1, key, len, &keyId), GMCOS_ERR_ARGUMENT) << len;
  }
}

TEST(GmLengthBounds, ExternalValueOfAHugeLengthDoesNotVerify) {
  // A 4096-bit record with e = 1 turns the signature into the block itself: a block that starts 00 01 FF ..
  // reaches the length checks of the padding.
  BlkAsymKeyTag key{};
  key.type = ASYM_ALG_RSA;
  key.length = 512;
  std::memset(key.body.rsa.n, 0xFF, 512);
  key.body.rsa.eLen = 4;
  key.body.rsa.e[3] = 1;
  u8 sig[512];
  std::memset(sig, 0xFF, sizeof sig);
  sig[0] = 0x00;
  sig[1] = 0x01;
  const u8 value[8] = {};
  for (u32 len : kNearWrap)
    EXPECT_EQ(GMCntVerifySig1G(1, &key, HASH_ALG_EXTERNAL, value, len, sig, sizeof sig), QE_ERR_VERIFY) << len;
}

class GmSignLengthTest : public GmKeysBusTest {};

TEST_F(GmSignLengthTest, SigningAHugeValueIsRefusedBeforeTheCard) {
  const u32 cnt = NewContainer("Huge");
  ASSERT_EQ(list_.CntGenKey(kSlot, 0, cnt, 2, kRsa, 1024, 0), 0u);
  const u8 value[32] = {};
  for (u32 hash : {HASH_ALG_EXTERNAL, HASH_ALG_SHA256}) {
    for (u32 len : kNearWrap) {
      u8 sig[512];
      u32 sigLen = sizeof sig;
      EXPECT_EQ(list_.CntSign1G(kSlot, 0, cnt, 2, hash, value, len, 0, sig, &sigLen), 0xE0603004u) << len;
    }
  }
}

}  // namespace
