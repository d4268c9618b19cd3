/*
 * Gives each DirectStatus a fixed text; the strings are literals, so the pointer stays valid and
 * must not be freed.
 */
#include "vemora/transport/direct/direct_status.h"

namespace vemora {

const char *directStatusName(DirectStatus status) {
  // Without a default case, compilers can warn when a new enumerator has no text; a value outside
  // the enumeration ends at the last return.
  switch (status) {
    case DirectStatus::Ok: return "ok";
    case DirectStatus::NoTransport: return "no transport";
    case DirectStatus::NoDevice: return "no device";
    case DirectStatus::NotConnected: return "not connected";
    case DirectStatus::ConnectFailed: return "connect failed";
    case DirectStatus::CommandTooLong: return "command too long";
    case DirectStatus::BadCommand: return "bad command";
    case DirectStatus::TransferFailed: return "transfer failed";
    case DirectStatus::Unplugged: return "unplugged";
    case DirectStatus::Garbled: return "garbled";
    case DirectStatus::ShortAnswer: return "short answer";
    case DirectStatus::TimedOut: return "timed out";
  }
  return "unknown";
}

}  // namespace vemora
