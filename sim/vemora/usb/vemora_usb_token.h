// The Vemora token on the emulator host's virtual USB bus: VID 2D94, PID 6004, interface 0 of the mass-storage
// class with bulk endpoints 01 (out) and 82 (in), speaking the token's own bulk-only framing:
//   - a 31-byte wrapper "USBC" with the vendor block FF 01, then the command on the OUT endpoint; the token
//     acknowledges with a 13-byte status wrapper "USBS";
//   - for each 31-byte wrapper with FF 02 the token answers either a status wrapper ("nothing yet") or the
//     answer (data and status word), which a closing status wrapper follows.
// No secure messaging on this path: commands go to the token plain. Knobs let tests make the token slow,
// garbled or silent.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "sim/usbhost/usb_host.h"
#include "sim/vemora/scripted_token.h"

namespace talv::sim::vemora {

class VemoraBulkInterface : public talv::usbhost::VirtualInterface {
 public:
  explicit VemoraBulkInterface(std::shared_ptr<MonitoredToken> token) : token_(std::move(token)) {}

  // Status wrappers answered to each fetch before the answer; -1: the token never has an answer.
  void setNothingYetPolls(int polls);
  // The acknowledgement of the next commands is not a status wrapper.
  void setGarbledAcknowledgement(bool garbled);
  // Fetch wrappers seen since the last command.
  int fetches() const;

  talv::usbhost::TransferStatus BulkOut(uint8_t endpoint, std::span<const uint8_t> data) override;
  talv::usbhost::TransferStatus BulkIn(uint8_t endpoint, uint32_t maxLength, talv::usbhost::Bytes &data) override;

 private:
  enum class Phase { Idle, Command, Acknowledge, Fetch, Answer, Closing };

  talv::usbhost::Bytes statusWrapper() const;

  std::shared_ptr<MonitoredToken> token_;
  mutable std::mutex mutex_;
  Phase phase_ = Phase::Idle;
  uint32_t commandLength_ = 0;
  uint8_t tag_[4] = {};
  talv::usbhost::Bytes answer_;
  int nothingYetPolls_ = 0;
  int pollsLeft_ = 0;
  int fetches_ = 0;
  bool garbled_ = false;
};

// The token's descriptors with `interface` behind interface 0.
talv::usbhost::VirtualDevice makeVemoraUsbDevice(std::shared_ptr<VemoraBulkInterface> interface);

// The "vemora" commands of the emulator host's control interface:
//   vemora plug [<serial>]            an emulated token with that 16-character serial ("ok <session>")
//   vemora <session> polls <n>        status wrappers before each answer (-1: never an answer)
std::string runVemoraHostCommand(talv::usbhost::UsbHost &host, const std::string &line);
void registerVemoraTokenCommands();

}  // namespace talv::sim::vemora
