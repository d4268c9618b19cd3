/*
 * Runs one SCSI command block with its data stage through the Linux SG_IO ioctl and reports what
 * came back as a ScsiOutcome. The executor owns the descriptor it is built with and closes it at
 * the end, so it cannot be copied: two owners would close the same number twice.
 */
#include "vemora/transport/scsi/scsi_executor.h"

#include <errno.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace vemora {
namespace {

class SgIoExecutor : public ScsiExecutor {
 public:
  explicit SgIoExecutor(int fd) : fd_(fd) {}
  ~SgIoExecutor() override {
    if (fd_ >= 0) ::close(fd_);
  }
  SgIoExecutor(const SgIoExecutor &) = delete;
  SgIoExecutor &operator=(const SgIoExecutor &) = delete;

  ScsiOutcome execute(std::span<const u8> commandBlock, ScsiDirection direction, std::span<u8> data,
                      unsigned timeoutMs) override {
    ScsiOutcome outcome;
    u8 block[16] = {};
    u8 sense[32] = {};
    // SG_IO gets the command from a 16-byte local copy. An empty or longer block returns here with
    // `executed` still false.
    if (commandBlock.empty() || commandBlock.size() > sizeof block) return outcome;
    std::memcpy(block, commandBlock.data(), commandBlock.size());
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = static_cast<unsigned char>(commandBlock.size());
    io.cmdp = block;
    io.dxfer_direction = data.empty() ? SG_DXFER_NONE
                         : direction == ScsiDirection::ToDevice ? SG_DXFER_TO_DEV
                                                                : SG_DXFER_FROM_DEV;
    io.dxfer_len = static_cast<unsigned>(data.size());
    io.dxferp = data.data();
    io.sbp = sense;
    io.mx_sb_len = sizeof sense;
    io.timeout = timeoutMs;
    int rc;
    do rc = ::ioctl(fd_, SG_IO, &io);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      // These two codes mean the device has left the system, which callers report as unplugged
      // rather than as a failed transfer.
      outcome.gone = errno == ENODEV || errno == ENXIO;
      return outcome;
    }
    outcome.executed = true;
    outcome.status = io.status;
    outcome.hostStatus = io.host_status;
    outcome.driverStatus = io.driver_status;
    // `resid` counts the bytes that were not moved: 255 requested with a resid of 237 means 18
    // transferred. A resid outside 1 to dxfer_len counts as a full transfer.
    outcome.transferred = io.resid > 0 && static_cast<unsigned>(io.resid) <= io.dxfer_len
                              ? io.dxfer_len - static_cast<unsigned>(io.resid)
                              : io.dxfer_len;
    return outcome;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ScsiExecutor> makeSgIoExecutor(int fd) { return std::make_unique<SgIoExecutor>(fd); }

}  // namespace vemora
