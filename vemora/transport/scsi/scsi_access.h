// Exclusive access to the token's SCSI device, and taking its disk away from the system when the system
// has mounted it. The system form opens the generic node with O_EXCL and reads the mount table; tests put
// a fake in its place.
#pragma once

#include <memory>
#include <string>

#include "vemora/transport/scsi/scsi_executor.h"
#include "vemora/transport/scsi/scsi_sysfs.h"

namespace vemora {

enum class ScsiOpen {
  Ok,
  Busy,    // another program has the device, or the system has its disk mounted
  Failed,  // the device cannot be opened at all
};

class ScsiAccess {
 public:
  virtual ~ScsiAccess() = default;
  // On Ok `executor` holds the device until it is destroyed.
  virtual ScsiOpen openExclusive(const ScsiCandidate &device, std::unique_ptr<ScsiExecutor> &executor) = 0;
  // Unmounts every mount of the device's disk; with `force`, also one that is in use. True when the disk
  // is no longer mounted.
  virtual bool unmount(const ScsiCandidate &device, bool force) = 0;
};

// The system's access, with the device nodes in `deviceFolder` (normally /dev).
std::unique_ptr<ScsiAccess> makeSystemScsiAccess(const std::string &deviceFolder);

// The mount points of `source` in a mount table in the form of /proc/self/mountinfo (escapes undone).
std::vector<std::string> mountPointsOf(const std::string &mountInfo, const std::string &source);

}  // namespace vemora
