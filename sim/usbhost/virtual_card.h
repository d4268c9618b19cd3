// APDU level of a virtual token: the card operating system behind the framing adapters.
//
// A card answers each command at once, or says it is busy (for example while it waits for its user to press
// the button). While it is busy the adapter keeps polling `Poll` and tells the host, in its framing's own
// way, that the answer is not ready yet; the pending answer survives across polls until it is collected.
#pragma once

#include <cstdint>
#include <span>

#include "sim/usbhost/virtual_device.h"

namespace talv::usbhost {

struct CardResponse {
  bool busy = false;
  Bytes answer;          // data, SW1, SW2 (at least two bytes) when not busy
  uint8_t busyUnit = 3;  // busy hint for framings that carry one: 3 = units of 5 ms, 2 = seconds
  uint8_t busyValue = 1;
  // The card answered but goes on with the command (it now waits for its user's button): the host's next
  // wait is a poll, so adapters treat the session as pending again.
  bool keepsWorking = false;

  static CardResponse Ready(Bytes answer) { return CardResponse{false, std::move(answer)}; }
  static CardResponse Status(uint16_t sw) { return Ready(Bytes{uint8_t(sw >> 8), uint8_t(sw)}); }
  static CardResponse Busy(uint8_t unit = 3, uint8_t value = 1) { return CardResponse{true, {}, unit, value}; }
};

class VirtualCard {
 public:
  virtual ~VirtualCard() = default;

  // Reset answer: the ATR on CCID, the token's reset bytes on HID and mass storage.
  virtual Bytes Reset() = 0;
  // One command APDU (never the host's wait command: adapters handle that themselves).
  virtual CardResponse Process(std::span<const uint8_t> apdu) = 0;
  // Asked while an earlier `Process` or `Poll` answered busy: the answer, or busy again.
  virtual CardResponse Poll() { return CardResponse::Status(0x6F00); }
};

}  // namespace talv::usbhost
