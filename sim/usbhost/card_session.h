// What every framing adapter does between its transfers and the card: run a command, keep a busy card's
// pending answer across polls, and hand the answer over once it is ready.
#pragma once

#include <memory>
#include <mutex>

#include "sim/usbhost/virtual_card.h"

namespace talv::usbhost {

class CardSession {
 public:
  explicit CardSession(std::shared_ptr<VirtualCard> card) : card_(std::move(card)) {}

  // Runs a command; GET RESPONSE 00 C0 00 00 00 while an answer is pending asks for that answer instead.
  CardResponse Command(std::span<const uint8_t> apdu) {
    static const uint8_t kGetResponse[] = {0x00, 0xC0, 0x00, 0x00, 0x00};
    if (pending_ && apdu.size() == 5 && std::equal(apdu.begin(), apdu.end(), kGetResponse)) return Poll();
    CardResponse r = card_->Process(apdu);
    pending_ = r.busy || r.keepsWorking;
    return r;
  }
  // The pending answer, or busy again.
  CardResponse Poll() {
    CardResponse r = card_->Poll();
    pending_ = r.busy || r.keepsWorking;
    return r;
  }
  Bytes Reset() {
    pending_ = false;
    return card_->Reset();
  }
  bool pending() const { return pending_; }

 private:
  std::shared_ptr<VirtualCard> card_;
  bool pending_ = false;
};

inline bool IsGetResponse(std::span<const uint8_t> apdu) {
  return apdu.size() == 5 && apdu[0] == 0x00 && apdu[1] == 0xC0 && apdu[2] == 0 && apdu[3] == 0 && apdu[4] == 0;
}

}  // namespace talv::usbhost
