// A connected GM token with the user PIN verified, for the key, file, object and fingerprint operations:
// they are called through the family's function list, and their results checked with OpenSSL against the
// keys the emulated card holds.
#pragma once

#include <cstring>
#include <string>

#include "sim/fatcard/crypto.h"
#include "tests/token/gm/bus/gm_token_bus_fixture.h"
#include "token/gm/gm_cnt_cache.h"

namespace talv::gm_testing {

namespace crypto = sim::fatcard::crypto;

inline Bytes Join(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class GmKeysBusTest : public GmTokenBusTest {
 protected:
  void SetUp() override {
    GmTokenBusTest::SetUp();
    PlugReady();
    ASSERT_EQ(Connect(), 0u);
    ASSERT_EQ(Verify(kUserPin), 0u);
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
  static BlkAsymKeyTag Sm2Record(const crypto::Sm2KeyPair &k, bool withPrivate = false) {
    BlkAsymKeyTag key{};
    key.type = ASYM_ALG_SM2;
    key.length = 32;
    std::memcpy(key.body.sm2.x, k.x.data(), 32);
    std::memcpy(key.body.sm2.y, k.y.data(), 32);
    if (withPrivate) std::memcpy(key.body.sm2.d, k.d.data(), 32);
    return key;
  }
  static BlkAsymKeyTag RsaRecord(const crypto::RsaKey &k) {
    BlkAsymKeyTag key{};
    key.type = ASYM_ALG_RSA;
    key.length = static_cast<u32>(k.n.size());
    std::memcpy(key.body.rsa.n, k.n.data(), k.n.size());
    key.body.rsa.eLen = static_cast<u32>(k.e.size());
    std::memcpy(key.body.rsa.e, k.e.data(), k.e.size());
    return key;
  }

 public:
  static Bytes RsaN(const BlkAsymKeyTag &k) { return Bytes(k.body.rsa.n, k.body.rsa.n + k.length); }
  static Bytes RsaE(const BlkAsymKeyTag &k) { return Bytes(k.body.rsa.e, k.body.rsa.e + k.body.rsa.eLen); }
  static Bytes X(const BlkAsymKeyTag &k) { return Bytes(k.body.sm2.x, k.body.sm2.x + 32); }
  static Bytes Y(const BlkAsymKeyTag &k) { return Bytes(k.body.sm2.y, k.body.sm2.y + 32); }
};

}  // namespace talv::gm_testing
