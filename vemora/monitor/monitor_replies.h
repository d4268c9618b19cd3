// Reading the monitor's replies (already unmasked): the status field and the fields of each message,
// checked against the reply's length and the client's limits before anything is copied out. Results:
// 0x9000, the monitor's status when it answered another one, -1 for a reply that does not parse.
#pragma once

#include "vemora/monitor/monitor_protocol.h"

namespace vemora::monitor {

// The status field as read, -1 when it holds no number.
int replyStatus(const Bytes &reply);

// names: room for kMaxNameArea bytes.
int readEnumReply(const Bytes &reply, char *names, unsigned *namesLength, unsigned *count);
int readConnectReply(const Bytes &reply, unsigned long *handle);
int readDisconnectReply(const Bytes &reply);
// response: room for kMaxApdu bytes.
int readTransmitReply(const Bytes &reply, u8 *response, unsigned *responseLength);
int readDataReply(const Bytes &reply, char data[16], unsigned *dataLength);

}  // namespace vemora::monitor
