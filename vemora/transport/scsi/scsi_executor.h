// SCSI pass-through to the token: one command block with its data stage, executed synchronously. On Linux
// this is SG_IO on the token's SCSI generic node; tests put a fake in its place.
#pragma once

#include <memory>
#include <span>

#include "vemora/vm_types.h"

namespace vemora {

enum class ScsiDirection { ToDevice, FromDevice };

struct ScsiOutcome {
  bool executed = false;  // the command reached the device and came back (the ioctl itself succeeded)
  bool gone = false;      // the device is no longer there
  u8 status = 0;          // SCSI status; 0 is GOOD
  u16 hostStatus = 0;
  u16 driverStatus = 0;
  u32 transferred = 0;

  bool good() const { return executed && status == 0 && hostStatus == 0 && driverStatus == 0; }
};

class ScsiExecutor {
 public:
  virtual ~ScsiExecutor() = default;
  virtual ScsiOutcome execute(std::span<const u8> commandBlock, ScsiDirection direction, std::span<u8> data,
                              unsigned timeoutMs) = 0;
};

// The SG_IO executor for an open SCSI generic node; it closes the descriptor when it ends.
std::unique_ptr<ScsiExecutor> makeSgIoExecutor(int fd);

}  // namespace vemora
