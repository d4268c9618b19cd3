// A card behind the exchange seam that answers from a script: each command is logged as sent (mode and
// bytes) and takes the next canned answer; device information is answered from a record of the test's.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/runtime/qe_result.h"
#include "token/common/cos_exchange.h"
#include "token/driver/drv_api.h"
#include "token/gm/gm_cos.h"

namespace talv::gm_testing {

using Bytes = std::vector<u8>;

inline Bytes Hex(const std::string &text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (!isspace(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Sent {
  u32 mode;
  Bytes apdu;
};

struct Canned {
  Bytes data;
  u16 sw = 0x9000;
};

class CannedCard {
 public:
  static constexpr u32 kSlot = 7;

  CannedCard() {
    Current() = this;
    qe::cos::SetApduExchangeForTesting(Exchange);
    DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
  }
  ~CannedCard() {
    qe::cos::SetApduExchangeForTesting(nullptr);
    DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
    Current() = nullptr;
  }
  void Answer(Bytes data, u16 sw = 0x9000) { answers.push_back({std::move(data), sw}); }
  void Status(u16 sw) { answers.push_back({{}, sw}); }
  // Device information with the given largest command length, big-endian as the card sends it.
  static Bytes DevInfo(u16 maxCommand, u8 hwMajor = 2) {
    Bytes d(288, 0);
    std::memcpy(d.data() + 164, "SERIAL-0001", 11);
    d[196] = hwMajor;
    d[224] = static_cast<u8>(maxCommand >> 8);
    d[225] = static_cast<u8>(maxCommand);
    return d;
  }
  // Device information answered from the cache, so that it costs no canned answer.
  void CacheDevInfo(u16 maxCommand) {
    Answer(DevInfo(maxCommand));
    BlkGMDevInfoTag info;
    ASSERT_EQ(GMCosGetDevInfo(kSlot, &info), 0u);
    sent.clear();
  }

  std::deque<Canned> answers;
  std::vector<Sent> sent;

 private:
  static CannedCard *&Current() {
    static CannedCard *c = nullptr;
    return c;
  }
  static u32 Exchange(u32, u32 mode, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen) {
    CannedCard *self = Current();
    self->sent.push_back({mode, Bytes(apdu, apdu + len)});
    if (self->answers.empty()) return DRV_CARD_SW | 0x6F00;
    Canned a = std::move(self->answers.front());
    self->answers.pop_front();
    const u32 n = std::min<u32>(static_cast<u32>(a.data.size()), capacity);
    if (n != 0) std::memcpy(answer, a.data.data(), n);
    *answerLen = n;
    if (a.sw != 0x9000) return DRV_CARD_SW | a.sw;
    return a.data.size() > capacity ? QE_ERR_BUFFER_TOO_SMALL : 0u;
  }
};

}  // namespace talv::gm_testing
