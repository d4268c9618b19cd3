// How every token command sends its APDU: through the secure transport, with or without the reply.
#pragma once

#include "vemora/transport/secure_transport.h"

namespace vemora {

inline int sendApdu(VMDeviceSession *session, const ByteString &apdu, ByteString &reply) {
  return VMSecureTransport::transmit(session, apdu, reply);
}

inline int sendApdu(VMDeviceSession *session, const ByteString &apdu) {
  ByteString ignored;
  return VMSecureTransport::transmit(session, apdu, ignored);
}

}  // namespace vemora
