#include "vemora/transport/scsi/scsi_device.h"

#include <mutex>

#include "vemora/settings.h"
#include "vemora/transport/direct/direct_clock.h"
#include "vemora/transport/scsi/vendor_commands.h"

namespace vemora {
namespace {

std::mutex factoryMutex;
VMScsiDevice::AccessFactory accessFactory;

// The room the answer is fetched into: 256 for a bare 5-byte command, else 255 when the length agrees with
// Lc; 0 for a command that fits neither rule.
size_t expectedAnswerLength(std::span<const u8> command) {
  if (command.size() == 5) return 256;
  if (command.size() < 6) return 0;
  size_t lc = command[4];
  return command.size() == lc + 5 || command.size() == lc + 6 ? 255 : 0;
}

DirectStatus failureOf(const ScsiOutcome &outcome) {
  return outcome.gone ? DirectStatus::Unplugged : DirectStatus::TransferFailed;
}

}  // namespace

void VMScsiDevice::setAccessFactory(AccessFactory factory) {
  std::lock_guard lock(factoryMutex);
  accessFactory = std::move(factory);
}

VMScsiDevice::VMScsiDevice() {
  std::lock_guard lock(factoryMutex);
  access_ = accessFactory ? accessFactory() : makeSystemScsiAccess(loadSettings().scsiDeviceFolder);
}

VMScsiDevice::~VMScsiDevice() = default;

bool VMScsiDevice::openDevice(const ScsiCandidate &device, std::unique_ptr<ScsiExecutor> &executor) {
  ScsiOpen opened = access_->openExclusive(device, executor);
  if (opened != ScsiOpen::Busy) return opened == ScsiOpen::Ok;
  // The system holds the token's disk: unmount it and try once more. A forced unmount (which may lose
  // data on a writable volume) is only for a disk that is the token beyond doubt: its vendor string alone
  // could be anybody's, so the USB device above it must be the token too.
  bool unmounted = access_->unmount(device, false);
  bool isToken = device.usbKnown && device.usbVendor == kTokenVendorId && device.usbProduct == kTokenProductId;
  if (!unmounted && isToken) unmounted = access_->unmount(device, true);
  if (!unmounted) return false;
  return access_->openExclusive(device, executor) == ScsiOpen::Ok;
}

DirectStatus VMScsiDevice::searchDevices(int &count) {
  count = 0;
  bool found = false;
  std::vector<ScsiCandidate> candidates = findScsiTokens(loadSettings().scsiSysfsRoot, found);
  if (!found) return DirectStatus::NoDevice;
  for (const ScsiCandidate &candidate : candidates) {
    if (entries_.size() == kEntries) break;
    bool known = false;
    for (const Entry &entry : entries_) known = known || entry.device.blockName == candidate.blockName;
    if (known) continue;
    std::unique_ptr<ScsiExecutor> executor;
    if (!openDevice(candidate, executor)) continue;
    entries_.push_back({candidate, std::move(executor)});
  }
  count = static_cast<int>(entries_.size());
  return DirectStatus::Ok;
}

DirectStatus VMScsiDevice::transmit(int index, std::span<const u8> command, std::vector<u8> &answer) {
  answer.clear();
  if (index < 1 || static_cast<size_t>(index) > entries_.size()) return DirectStatus::NoDevice;
  ScsiExecutor &device = *entries_[static_cast<size_t>(index) - 1].executor;
  size_t expected = expectedAnswerLength(command);
  if (expected == 0) return DirectStatus::BadCommand;
  Deadline deadline(loadSettings().directExchangeLimit);
  // One tag for both halves of the exchange, whichever thread runs them.
  u32 tag = threadTag();
  std::vector<u8> sent(command.begin(), command.end());
  ScsiOutcome outcome = vendorCommand(device, 0x01, tag, ScsiDirection::ToDevice, sent,
                                      deadline.transferTimeoutMs(kVendorCommandTimeoutMs));
  if (!outcome.executed) return failureOf(outcome);
  if (deadline.passed()) return DirectStatus::TimedOut;
  std::vector<u8> received(expected);
  outcome = vendorCommand(device, 0x02, tag, ScsiDirection::FromDevice, received,
                          deadline.transferTimeoutMs(kVendorCommandTimeoutMs));
  if (!outcome.good()) return failureOf(outcome);
  received.resize(outcome.transferred);
  answer = std::move(received);
  return DirectStatus::Ok;
}

}  // namespace vemora
