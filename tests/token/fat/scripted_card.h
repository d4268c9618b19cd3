// A card whose answers a test scripts, put in place of the device exchange: it records every command with
// its mode and answers from a queue, honouring the answer room it is given.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/runtime/qe_result.h"
#include "token/driver/drv_api.h"
#include "token/fat/cos_send.h"

namespace talv::fat_testing {

using Bytes = std::vector<u8>;

// Pairs hex digits and skips other characters, even between the two halves of a byte: "8 0 a4"
// gives 0x80, 0xA4. A digit left without a partner at the end is dropped.
inline Bytes Hex(const std::string &text) {
  Bytes out;
  int half = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<u8>(half << 4 | v));
      half = -1;
    }
  }
  return out;
}

inline Bytes Concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Sent {
  u32 mode;
  Bytes apdu;
};

class ScriptedCard {
 public:
  struct Reply {
    Bytes data;
    u32 rc;
  };
  // Exchange receives no object pointer, so the script and the log live in one shared instance.
  static ScriptedCard &Get() {
    static ScriptedCard card;
    return card;
  }
  // Clears replies and log left by an earlier test, so it has to run before Answer or Status
  // queues anything.
  void Install() {
    *this = ScriptedCard{};
    qe::fat::SetApduExchangeForTesting(Exchange);
  }
  static void Uninstall() { qe::fat::SetApduExchangeForTesting(nullptr); }
  void Answer(Bytes data, u32 rc = 0) { replies.push_back({std::move(data), rc}); }
  void Status(u16 sw) { replies.push_back({{}, DRV_CARD_SW | sw}); }

  std::deque<Reply> replies;
  std::vector<Sent> sent;

 private:
  // Takes one reply per command, in queue order. An answer longer than the room is cut and its
  // scripted code replaced: 10 bytes into a capacity of 4 copies 4, sets the length to 4 and
  // returns QE_ERR_BUFFER_TOO_SMALL.
  static u32 Exchange(u32, u32 mode, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen) {
    auto &c = Get();
    // Logged before the queue is checked, so a command that finds no reply still shows up in sent.
    c.sent.push_back({mode, Bytes(apdu, apdu + len)});
    if (c.replies.empty()) return DRV_ERR_DEVICE_GONE;
    Reply r = c.replies.front();
    c.replies.pop_front();
    const u32 n = std::min<u32>(static_cast<u32>(r.data.size()), capacity);
    // With nothing to copy, either pointer may be null, which memcpy does not allow even for
    // length zero.
    if (n != 0) std::memcpy(answer, r.data.data(), n);
    *answerLen = n;
    if (r.data.size() > capacity) return QE_ERR_BUFFER_TOO_SMALL;
    return r.rc;
  }
};

// Global-information answers of a card with the given maxima and version-0x0205 layout.
inline Bytes GlobalInfo1(u16 maxAnswer, u16 maxCommand, u8 cap4 = 0x82, u8 flags = 0x03) {
  return {0xBB, 0x0B, static_cast<u8>(maxAnswer >> 8), static_cast<u8>(maxAnswer), static_cast<u8>(maxCommand >> 8),
          static_cast<u8>(maxCommand), 0, 1, 0, 0, cap4, flags, 5};
}
// The length byte 0x08 covers four zero bytes and word2, high byte first: the default ends in 00
// 01 00 00.
inline Bytes GlobalInfo2(u32 word2 = 0x10000) {
  return {0xB3, 0x08, 0, 0, 0, 0, static_cast<u8>(word2 >> 24), static_cast<u8>(word2 >> 16), static_cast<u8>(word2 >> 8),
          static_cast<u8>(word2)};
}

}  // namespace talv::fat_testing
