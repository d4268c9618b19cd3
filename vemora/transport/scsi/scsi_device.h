// The SCSI pass-through transport: reaches the token through its optical-drive SCSI device when neither
// the monitor service nor the direct USB path is there (only to learn the key type). One object per probe
// with a table of up to four opened tokens; everything it opened is released when it ends.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "vemora/transport/direct/direct_status.h"
#include "vemora/transport/scsi/scsi_access.h"

namespace vemora {

class VMScsiDevice {
 public:
  static constexpr size_t kEntries = 4;
  static constexpr u16 kTokenVendorId = 0x2D94;
  static constexpr u16 kTokenProductId = 0x6004;

  using AccessFactory = std::function<std::shared_ptr<ScsiAccess>()>;
  // Where new objects get their access; nullptr: the system's (device nodes in the settings' folder).
  static void setAccessFactory(AccessFactory factory);

  VMScsiDevice();
  ~VMScsiDevice();
  VMScsiDevice(const VMScsiDevice &) = delete;
  VMScsiDevice &operator=(const VMScsiDevice &) = delete;

  // Finds the tokens and opens each with exclusive access; `count` is the number opened (possibly 0).
  // NoDevice when the system lists no SCSI generic devices at all.
  DirectStatus searchDevices(int &count);
  // One command to the token with entry number `index` (1 to 4); `answer` is what the token sent back,
  // status word included. The command is 5 bytes, or Lc + 5 or Lc + 6 bytes.
  DirectStatus transmit(int index, std::span<const u8> command, std::vector<u8> &answer);

 private:
  struct Entry {
    ScsiCandidate device;
    std::unique_ptr<ScsiExecutor> executor;
  };

  bool openDevice(const ScsiCandidate &device, std::unique_ptr<ScsiExecutor> &executor);

  std::shared_ptr<ScsiAccess> access_;
  std::vector<Entry> entries_;
};

}  // namespace vemora
