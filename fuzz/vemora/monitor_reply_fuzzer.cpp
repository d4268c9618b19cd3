// Replies of the monitor service, an outside process: the first byte picks the message, the rest is the
// unmasked reply.
#include <cstddef>
#include <cstdint>

#include "vemora/monitor/monitor_replies.h"

using namespace vemora::monitor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Bytes reply(data + 1, data + size);
  char names[kMaxNameArea], channel[16];
  unsigned char response[kMaxApdu];
  unsigned length = 0, count = 0;
  unsigned long handle = 0;
  switch (data[0] % 5) {
    case 0: readEnumReply(reply, names, &length, &count); break;
    case 1: readConnectReply(reply, &handle); break;
    case 2: readDisconnectReply(reply); break;
    case 3: readTransmitReply(reply, response, &length); break;
    default: readDataReply(reply, channel, &length); break;
  }
  return 0;
}
