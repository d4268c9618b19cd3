// The Fat emulator behind the exchange seam: plain commands go to the card as they are, mode-4 commands
// through a secure-messaging session agreed by the test host (OpenSSL on both sides of the emulator).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "common/runtime/qe_result.h"
#include "tests/sim/fatcard/test_host.h"
#include "token/driver/drv_api.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_platform_seam.h"

namespace talv::fat_testing {

namespace fc = sim::fatcard;

class EmulatedCard {
 public:
  static EmulatedCard *&Current() {
    static EmulatedCard *current = nullptr;
    return current;
  }
  explicit EmulatedCard(fc::CardState state) : card_(std::move(state)), host_(card_) {}
  void Install() {
    EXPECT_TRUE(host_.agree());
    card_.engine().clearLog();
    Current() = this;
    qe::fat::SetApduExchangeForTesting(Exchange);
  }
  static void Uninstall() {
    qe::fat::SetApduExchangeForTesting(nullptr);
    Current() = nullptr;
  }
  fc::FatCard &card() { return card_; }
  fc::testing::TestHost &host() { return host_; }
  // Commands the card saw whose header starts with prefix.
  size_t Count(const fc::Bytes &prefix) { return card_.engine().count(prefix); }

 private:
  static u32 Exchange(u32, u32 mode, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen) {
    EmulatedCard *self = Current();
    if (self == nullptr) return DRV_ERR_DEVICE_GONE;
    const fc::Bytes command(apdu, apdu + len);
    static const fc::Bytes kWait = {0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00};
    fc::testing::Answer a;
    if (command == kWait)
      a = self->host_.wait(mode >= 2);
    else
      a = mode >= 2 ? self->host_.wrapped(command) : self->host_.plain(command);
    if (a.sw == 0x90F0) return DRV_ERR_BUSY_TOO_LONG;
    const u32 n = std::min<u32>(static_cast<u32>(a.data.size()), capacity);
    if (n != 0) std::memcpy(answer, a.data.data(), n);
    *answerLen = n;
    if (a.sw != 0x9000) return DRV_CARD_SW | a.sw;
    return a.data.size() > capacity ? QE_ERR_BUFFER_TOO_SMALL : 0u;
  }

  fc::FatCard card_;
  fc::testing::TestHost host_;
};

inline u32 ProductConfig(BlkFatProductCfgTag *out) {
  out->productCode = 0x0004000E;
  std::memcpy(out->defaultUserPin, "12345678", 8);
  out->defaultUserPinLen = 8;
  out->keySpecSwitch = 1;
  for (auto &c : out->confirm) c = {180, 1};
  out->confirm[3] = {300, 1};
  std::strcpy(out->manufacturer, "TALV Bank");
  std::strcpy(out->caName, "TALV CA");
  out->algorithmWord = 0x401;
  out->serialFromMediaId = 1;
  out->pinCacheLocation = 1;
  out->remoteAuthAlg = 1;
  out->userPinMin = 6, out->userPinMax = 16, out->adminPinMin = 6, out->adminPinMax = 16;
  out->labelMin = 1, out->labelMax = 32;
  return 0;
}

// A serial no other test of this run uses, so no shared block of an earlier test is reused.
inline fc::Bytes UniqueSerial() {
  static std::atomic<u32> next{1};
  const u32 n = next++;
  const u32 pid = static_cast<u32>(getpid());
  return {0x7E, static_cast<u8>(pid >> 16), static_cast<u8>(pid >> 8), static_cast<u8>(pid), 0, 0, static_cast<u8>(n >> 8),
          static_cast<u8>(n)};
}

}  // namespace talv::fat_testing
