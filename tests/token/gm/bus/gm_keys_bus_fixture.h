// A connected GM token with the user PIN verified, for the key, file, object and fingerprint operations:
// they are called through the family's function list, and their results checked with OpenSSL against the
// keys the emulated card holds.
#pragma once

#include <cstring>
#include <string>

#include "sim/fatcard/crypto.h"
#include "tests/common/crypto/asym_key_records.h"
#include "tests/token/gm/bus/gm_token_bus_fixture.h"
#include "token/gm/gm_cnt_cache.h"

namespace talv::gm_testing {

namespace crypto = sim::fatcard::crypto;
using talv::testing::RsaPublicRecord;
using talv::testing::Sm2Record;

inline Bytes Join(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class GmKeysBusTest : public GmTokenBusTest {
 protected:
  void SetUp() override {
    GmTokenBusTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(PlugReadyAndLogIn());
  }

  u32 NewContainer(const char *name) {
    u32 cnt = 0;
    EXPECT_EQ(list_.CntCreate(kSlot, 0, name, &cnt), 0u);
    return cnt;
  }
  // The emulated card's container of that name in the default application.
  gc::GmContainer *CardContainer(const std::string &name) {
    gc::GmApp *a = card_->state().appByName(kApp);
    if (a == nullptr) return nullptr;
    for (gc::GmContainer &c : a->containers)
      if (c.name == name) return &c;
    return nullptr;
  }
  BlkAsymKeyTag PublicKey(u32 cnt, u32 keySpec) {
    BlkAsymKeyTag key{};
    EXPECT_EQ(list_.CntReadPubKey(kSlot, 0, cnt, keySpec, &key), 0u);
    return key;
  }

 public:
  static Bytes RsaN(const BlkAsymKeyTag &k) { return Bytes(k.body.rsa.n, k.body.rsa.n + k.length); }
  static Bytes RsaE(const BlkAsymKeyTag &k) { return Bytes(k.body.rsa.e, k.body.rsa.e + k.body.rsa.eLen); }
  static Bytes X(const BlkAsymKeyTag &k) { return Bytes(k.body.sm2.x, k.body.sm2.x + 32); }
  static Bytes Y(const BlkAsymKeyTag &k) { return Bytes(k.body.sm2.y, k.body.sm2.y + 32); }
};

}  // namespace talv::gm_testing
