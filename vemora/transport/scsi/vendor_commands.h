// The token's vendor SCSI commands: FF 01 carries a command to the token, FF 02 fetches its answer, FF 03
// resets the exchange. Bytes 2 to 5 of each 6-byte block are a tag, big-endian.
#pragma once

#include <span>

#include "vemora/transport/scsi/scsi_executor.h"

namespace vemora {

constexpr unsigned kVendorCommandTimeoutMs = 60000;

// The tag of the calling thread: the low 32 bits of the hash of its id.
u32 threadTag();

// One vendor command with its data stage.
ScsiOutcome vendorCommand(ScsiExecutor &device, u8 operation, u32 tag, ScsiDirection direction, std::span<u8> data,
                          unsigned timeoutMs);

// Each answers 0x9000 or -1. Send needs only the command to have been executed; receive and reset also need
// status GOOD and report the bytes moved in `length`.
int massSend(ScsiExecutor &device, u32 tag, std::span<const u8> command, unsigned timeoutMs);
int massReceive(ScsiExecutor &device, u32 tag, std::span<u8> answer, u32 &length, unsigned timeoutMs);
int massReset(ScsiExecutor &device, u32 tag, std::span<u8> data, u32 &length, unsigned timeoutMs);

}  // namespace vemora
