// Client of the outside monitor service. Every call first agrees a fresh 16-byte key with the monitor
// (K = R XOR X) and masks its payload with it; the key exchange and the masked message travel over one
// connection, so the monitor knows which key applies. Results: 0x9000 for success, the monitor's status
// when it answered another one, -1 for every other failure.
#pragma once

#include <optional>

#include "platform/msgport/message_port.h"
#include "vemora/monitor/monitor_protocol.h"

namespace vemora::monitor {

class MonitorClient {
 public:
  explicit MonitorClient(talv::msgport::PortSettings settings) : settings_(std::move(settings)) {}

  // On its own connection: true with the agreed key.
  bool getSessionKey(u8 key[16]);
  int enumDevices(char *names, unsigned *namesLength, unsigned *count);
  int connect(const char *name, unsigned long *handle);
  int disconnect(unsigned long handle);
  int sendCommand(int handle, const u8 *apdu, unsigned apduLength, u8 *response, unsigned *responseLength);
  int getData(char data[16], unsigned *dataLength);

 private:
  // Key exchange and one masked message on one connection; the unmasked reply, or nullopt when the
  // exchange failed.
  std::optional<Bytes> exchange(u32 messageId, Bytes plain);
  bool agreeKey(talv::msgport::PortConnection &connection, u8 key[16]);

  talv::msgport::PortSettings settings_;
};

}  // namespace vemora::monitor
