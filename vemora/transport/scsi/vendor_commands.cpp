/*
 * Builds the vendor command blocks, runs them on a ScsiExecutor and reduces the outcome to 0x9000
 * or -1. The three mass functions differ in operation byte, direction and how strictly they judge
 * the outcome; vendorCommand does the shared work.
 */
#include "vemora/transport/scsi/vendor_commands.h"

#include <array>
#include <functional>
#include <thread>
#include <vector>

namespace vemora {
namespace {

constexpr int kOk = 0x9000;
constexpr int kFailed = -1;

}  // namespace

ScsiOutcome vendorCommand(ScsiExecutor &device, u8 operation, u32 tag, ScsiDirection direction, std::span<u8> data,
                          unsigned timeoutMs) {
  // Tag 0x12345678 with operation 0x01 gives FF 01 12 34 56 78.
  const std::array<u8, 6> block = {0xFF, operation, static_cast<u8>(tag >> 24), static_cast<u8>(tag >> 16),
                                   static_cast<u8>(tag >> 8), static_cast<u8>(tag)};
  ScsiOutcome outcome = device.execute(block, direction, data, timeoutMs);
  // A device that claims to have moved more than the buffer holds is not believed.
  if (outcome.transferred > data.size()) outcome.executed = false;
  return outcome;
}

u32 threadTag() { return static_cast<u32>(std::hash<std::thread::id>{}(std::this_thread::get_id())); }

int massSend(ScsiExecutor &device, u32 tag, std::span<const u8> command, unsigned timeoutMs) {
  // The executor takes a writable span for both directions, hence the copy of the const command.
  std::vector<u8> data(command.begin(), command.end());
  // A send that ran but came back with a SCSI error status still counts as sent.
  return vendorCommand(device, 0x01, tag, ScsiDirection::ToDevice, data, timeoutMs).executed ? kOk : kFailed;
}

int massReceive(ScsiExecutor &device, u32 tag, std::span<u8> answer, u32 &length, unsigned timeoutMs) {
  ScsiOutcome outcome = vendorCommand(device, 0x02, tag, ScsiDirection::FromDevice, answer, timeoutMs);
  // On failure `length` keeps the caller's value.
  if (!outcome.good()) return kFailed;
  length = outcome.transferred;
  return kOk;
}

int massReset(ScsiExecutor &device, u32 tag, std::span<u8> data, u32 &length, unsigned timeoutMs) {
  ScsiOutcome outcome = vendorCommand(device, 0x03, tag, ScsiDirection::ToDevice, data, timeoutMs);
  if (!outcome.good()) return kFailed;
  length = outcome.transferred;
  return kOk;
}

}  // namespace vemora
