// The fixture of the cryptographic SKF tests: the ready token of a family over the in-process stack, an SKF
// device and application handle on it with the user PIN verified, and the helpers that turn OpenSSL values
// into SKF blobs.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/fatcard/crypto.h"
#include "slot/skf/skf_api.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_global.h"
#include "slot/skf/skf_handles.h"
#include "slot/skf/skf_hooks.h"
#include "slot/xslot/xslot.h"
#include "tests/slot/lib/slot_gm_fixture.h"
#include "tests/slot/skf/openssl_judge.h"

namespace talv::skf_testing {

using namespace qe::skf;
using namespace judge;
namespace crypto = fc::crypto;

inline const std::string kDefaultId = "1234567812345678";

inline fc::Bytes Pattern(size_t n, u8 seed) {
  fc::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 13 + seed);
  return b;
}

// The SKF cipher blob of an OpenSSL C1C3C2 text; empty when the text is too short to be one, so that the
// call it is given to fails instead of the test reading past the text.
// GCC 12 follows the callers' optional into this function and takes the text for an empty one even past the
// length check (-Warray-bounds, -Wstringop-overflow: a false positive of that compiler); the marks silence
// them here only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
inline std::vector<u8> CipherBlob(const fc::Bytes &c1c3c2) {
  if (c1c3c2.size() < 96) return {};
  const size_t n = c1c3c2.size() - 96;
  std::vector<u8> blob(164 + n, 0);
  std::memcpy(blob.data() + 32, c1c3c2.data(), 32);        // C1: x, right-aligned in 64 bytes
  std::memcpy(blob.data() + 96, c1c3c2.data() + 32, 32);   // C1: y
  std::memcpy(blob.data() + 128, c1c3c2.data() + 64, 32);  // C3
  const u32 len = static_cast<u32>(n);
  std::memcpy(blob.data() + 160, &len, 4);
  std::memcpy(blob.data() + 164, c1c3c2.data() + 96, n);  // C2
  return blob;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

inline std::vector<u8> CipherBlob(const std::optional<fc::Bytes> &c1c3c2) {
  return c1c3c2.has_value() ? CipherBlob(*c1c3c2) : std::vector<u8>{};
}

inline ECCPUBLICKEYBLOB PubBlob(const fc::Bytes &x, const fc::Bytes &y) {
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  std::memcpy(blob.XCoordinate + 32, x.data(), 32);
  std::memcpy(blob.YCoordinate + 32, y.data(), 32);
  return blob;
}

using talv::slot_testing::Family;

// The ready token of a family, an SKF device and application handle on it and the user PIN verified. The
// cases of the container keys (pairs, signatures, decryption, import) run on both families (SkfKeyTest); the
// others on the Fat token.
class SkfCryptoTest : public talv::slot_testing::SlotFamilyStackTest {
 protected:
  virtual Family TokenFamily() const { return Family::Fat; }
  void SetUp() override {
    SlotFamilyStackTest::SetUp();
    BlkPlatParamTag &cfg = PlatConfig();
    cfg.fatAppMode = 0;
    std::snprintf(cfg.appPrefix, sizeof cfg.appPrefix, "%s", "qtv_app_");
    cfg.pinCacheType = 1;
    cfg.pinCacheLifetime = 0;
    const bool gm = TokenFamily() == Family::Gm;
    // The GM token carries the application of the family fixture; the Fat token the product's one.
    const char *appName = gm ? "TALVAPP" : "BankApp";
    std::snprintf(cfg.appName, sizeof cfg.appName, "%s", appName);
    if (gm) {
      PlugGmToken();
    } else {
      PlugFatToken();
      SetUserPin("123456");
    }
    ASSERT_EQ(qe::skf::SkfGlobalInit(), 0u);
    ASSERT_EQ(WaitListed(1).size(), 1u);
    u64 magic = 0;
    ASSERT_EQ(SkfGetDevSlotMagic(1, &magic), 0u);
    ASSERT_EQ(SkfNewDevHandle({0, 1, magic}, &dev_), 0u);
    BlkSkfAppNodeTag app;
    app.device = dev_;
    app.slot = 1;
    std::strcpy(app.name, appName);
    app.slotApp = 1;
    ASSERT_EQ(SkfNewAppHandle(app, &app_), 0u);
    ASSERT_EQ(XSlotVerifyPin(1, 1, reinterpret_cast<const u8 *>("123456"), 6), 0u);
  }
  void TearDown() override {
    qe::skf::SkfGlobalRelease();
    qe::skf::SetSkfHooksForTesting(nullptr);
    SlotFamilyStackTest::TearDown();
  }
  // A new container with an SKF handle.
  HCONTAINER NewContainer(const char *name) {
    u32 slotCnt = 0;
    EXPECT_EQ(XSlotCntCreate(1, name, &slotCnt), 0u);
    u64 cnt = 0;
    EXPECT_EQ(SkfNewCntHandle({0, dev_, app_, 1, 1, slotCnt}, &cnt), 0u);
    return SkfHandleOut(cnt);
  }
  // The Fat token asks for the button before it makes a key pair; the GM token does not.
  // A new container with an SM2 signing pair generated in it.
  void NewSm2Container(const char *name, HCONTAINER *cnt, ECCPUBLICKEYBLOB *pub) {
    *cnt = NewContainer(name);
    PressOnce();
    ASSERT_EQ(SKF_GenECCKeyPair(*cnt, SGD_SM2_1, pub), SAR_OK);
  }
  void PressOnce() {
    if (TokenFamily() == Family::Fat) card_->button().queue(fc::ButtonStep{1, fc::UserAction::Press, 0});
  }
  DEVHANDLE Dev() const { return SkfHandleOut(dev_); }

  u64 dev_ = 0, app_ = 0;
};

class SkfKeyTest : public SkfCryptoTest {
 protected:
  Family TokenFamily() const override { return GetParam(); }
  // The token's session key deciphers what the peer enciphered under its own result of the agreement.
  void ExpectDecrypts(HANDLE key, const fc::Bytes &peerKey) {
    const fc::Bytes plain = Pattern(48, 29);
    fc::Bytes cipher = *crypto::encrypt(crypto::Cipher::Sm4, false, peerKey, {}, plain);
    BLOCKCIPHERPARAM param{};
    ASSERT_EQ(SKF_DecryptInit(key, param), SAR_OK);
    fc::Bytes out(64);
    ULONG outLen = 64;
    ASSERT_EQ(SKF_Decrypt(key, cipher.data(), static_cast<ULONG>(cipher.size()), out.data(), &outLen), SAR_OK);
    out.resize(outLen);
    EXPECT_EQ(out, plain);
  }
};

}  // namespace talv::skf_testing
