#include "sim/vemora/usb/vemora_usb_token.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "sim/usbhost/control.h"
#include "sim/vemora/emulated_token.h"

namespace talv::sim::vemora {

using talv::usbhost::TransferStatus;
namespace usbhost = talv::usbhost;

namespace {

uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A command wrapper with the vendor block FF <operation>.
bool isWrapper(std::span<const uint8_t> data, uint8_t operation) {
  return data.size() == 31 && std::memcmp(data.data(), "USBC", 4) == 0 && data[14] == 6 && data[15] == 0xFF &&
         data[16] == operation;
}

}  // namespace

void VemoraBulkInterface::setNothingYetPolls(int polls) {
  std::lock_guard lock(mutex_);
  nothingYetPolls_ = polls;
}

void VemoraBulkInterface::setGarbledAcknowledgement(bool garbled) {
  std::lock_guard lock(mutex_);
  garbled_ = garbled;
}

int VemoraBulkInterface::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

usbhost::Bytes VemoraBulkInterface::statusWrapper() const {
  usbhost::Bytes csw(13, 0);  // "USBS", the tag, then a zero residue and status
  const char signature[] = "USBS";
  std::copy(signature, signature + 4, csw.begin());
  std::copy(tag_, tag_ + 4, csw.begin() + 4);
  return csw;
}

TransferStatus VemoraBulkInterface::BulkOut(uint8_t, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  // A wrapper may follow a command phase the host gave up on; the token then starts over.
  if (phase_ == Phase::Command && data.size() == commandLength_) {
    answer_ = token_->process(usbhost::Bytes(data.begin(), data.end()));
    phase_ = Phase::Acknowledge;
    pollsLeft_ = nothingYetPolls_;
    fetches_ = 0;
    return TransferStatus::Ok;
  }
  if (isWrapper(data, 0x01) && data[12] == 0x00) {
    std::memcpy(tag_, data.data() + 4, 4);
    commandLength_ = le32(data.data() + 8);
    phase_ = Phase::Command;
    return TransferStatus::Ok;
  }
  if (isWrapper(data, 0x02) && data[12] == 0x80 && (phase_ == Phase::Fetch || phase_ == Phase::Answer)) {
    std::memcpy(tag_, data.data() + 4, 4);
    ++fetches_;
    phase_ = Phase::Answer;
    return TransferStatus::Ok;
  }
  phase_ = Phase::Idle;
  return TransferStatus::Stall;
}

TransferStatus VemoraBulkInterface::BulkIn(uint8_t, uint32_t maxLength, usbhost::Bytes &data) {
  std::lock_guard lock(mutex_);
  switch (phase_) {
    case Phase::Acknowledge:
      data = garbled_ ? usbhost::Bytes{'U', 'S', 'B', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0} : statusWrapper();
      phase_ = Phase::Fetch;
      break;
    case Phase::Answer:
      if (pollsLeft_ != 0) {
        if (pollsLeft_ > 0) --pollsLeft_;
        data = statusWrapper();
        phase_ = Phase::Fetch;
        break;
      }
      data = answer_;
      phase_ = Phase::Closing;
      break;
    case Phase::Closing:
      data = statusWrapper();
      phase_ = Phase::Idle;
      break;
    default:
      return TransferStatus::Timeout;
  }
  if (data.size() > maxLength) {
    data.resize(maxLength);
    return TransferStatus::Overflow;
  }
  return TransferStatus::Ok;
}

usbhost::VirtualDevice makeVemoraUsbDevice(std::shared_ptr<VemoraBulkInterface> interface) {
  usbhost::VirtualDevice device;
  device.descriptor.vendorId = 0x2D94;
  device.descriptor.productId = 0x6004;
  device.descriptor.interfaces.push_back(usbhost::MassStorageInterfaceDescriptor(0));
  device.interfaces.push_back(std::move(interface));
  return device;
}

namespace {

std::mutex tokensMutex;
std::map<uint64_t, std::shared_ptr<VemoraBulkInterface>> &pluggedTokens() {
  static std::map<uint64_t, std::shared_ptr<VemoraBulkInterface>> tokens;
  return tokens;
}

}  // namespace

std::string runVemoraHostCommand(usbhost::UsbHost &host, const std::string &line) {
  std::istringstream words(line);
  std::string vemora, target;
  words >> vemora >> target;
  if (target == "plug") {
    EmulatedTokenConfig config;
    config.secureMessaging = false;
    std::string serial;
    if (words >> serial) {
      if (serial.size() != 16) return "error the serial number has 16 characters";
      config.serial = serial;
    }
    auto interface = std::make_shared<VemoraBulkInterface>(std::make_shared<EmulatedToken>(config));
    uint64_t session = host.Plug(makeVemoraUsbDevice(interface));
    std::lock_guard lock(tokensMutex);
    pluggedTokens()[session] = interface;
    return "ok " + std::to_string(session);
  }
  char *end = nullptr;
  uint64_t session = std::strtoull(target.c_str(), &end, 0);
  std::string what;
  int polls = 0;
  if (target.empty() || *end != '\0' || !(words >> what >> polls) || what != "polls")
    return "error usage: vemora plug [<serial>] | vemora <session> polls <n>";
  std::lock_guard lock(tokensMutex);
  auto it = pluggedTokens().find(session);
  if (it == pluggedTokens().end()) return "error no Vemora token " + target;
  it->second->setNothingYetPolls(polls);
  return "ok";
}

void registerVemoraTokenCommands() { usbhost::RegisterControlExtension("vemora", runVemoraHostCommand); }

}  // namespace talv::sim::vemora
