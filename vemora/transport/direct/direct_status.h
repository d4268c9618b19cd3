// Results of the direct transports (USB and SCSI, used without the monitor service). The exports answer
// -1 for every failure, as their callers expect; inside, each failure keeps its own reason.
#pragma once

namespace vemora {

enum class DirectStatus {
  Ok,
  NoTransport,      // no USB backend could be had
  NoDevice,         // no token, or no entry under that name or index
  NotConnected,     // the handle names no connected token
  ConnectFailed,    // opening or claiming the token failed
  CommandTooLong,   // the command does not fit the framing
  BadCommand,       // the command's length disagrees with its Lc
  TransferFailed,   // a transfer or SCSI command failed
  Unplugged,        // the token went away during the exchange
  Garbled,          // the token's reply does not follow the framing
  ShortAnswer,      // the answer has no status word
  TimedOut,         // the exchange's overall bound was reached
};

const char *directStatusName(DirectStatus status);

}  // namespace vemora
