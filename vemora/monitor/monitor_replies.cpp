/*
 * Turns an unmasked reply into output values by fixed offsets: eight characters of status, then
 * the message's own fields. The readers check the size, then the status, then any number fields,
 * and write outputs only after the last check, so a failure leaves the caller's variables
 * untouched. A status that holds no number becomes -1 and leaves by the same early return as a
 * status other than success.
 */
#include "vemora/monitor/monitor_replies.h"

#include <cstring>

namespace vemora::monitor {
namespace {
constexpr int kFailure = -1;
}

int replyStatus(const Bytes &reply) {
  std::optional<long> status = readNumber(reply, 0, 8);
  return status ? static_cast<int>(*status) : kFailure;
}

int readEnumReply(const Bytes &reply, char *names, unsigned *namesLength, unsigned *count) {
  if (reply.size() < 16 || reply.size() > kMaxReply) return kFailure;
  int status = replyStatus(reply);
  if (status != kStatusSuccess) return status;
  std::optional<long> devices = readNumber(reply, 8, 4), area = readNumber(reply, 12, 4);
  if (!devices || *devices < 0 || *devices > static_cast<long>(kMaxDevices)) return kFailure;
  if (!area || *area < 0 || *area > static_cast<long>(kMaxNameArea)) return kFailure;
  // The name area starts at byte 16, so an area of 20 needs at least 36 bytes; extra bytes behind
  // it are accepted and ignored.
  if (reply.size() < 16 + static_cast<size_t>(*area)) return kFailure;
  *count = static_cast<unsigned>(*devices);
  std::memcpy(names, reply.data() + 16, static_cast<size_t>(*area));
  *namesLength = static_cast<unsigned>(*area);
  return kStatusSuccess;
}

int readConnectReply(const Bytes &reply, unsigned long *handle) {
  if (reply.size() < 16 || reply.size() > kMaxReply) return kFailure;
  int status = replyStatus(reply);
  if (status != kStatusSuccess) return status;
  std::optional<long> value = readNumber(reply, 8, 8);
  // A negative number must be refused before the cast, which would turn it into a huge handle.
  if (!value || *value < 0) return kFailure;
  *handle = static_cast<unsigned long>(*value);
  return kStatusSuccess;
}

int readDisconnectReply(const Bytes &reply) {
  if (reply.size() < 8 || reply.size() > kMaxReply) return kFailure;
  // Disconnect has its own success value, 1, translated here to 0x9000; any other status, even
  // 36864, becomes -1.
  return replyStatus(reply) == kStatusDisconnected ? kStatusSuccess : kFailure;
}

int readTransmitReply(const Bytes &reply, u8 *response, unsigned *responseLength) {
  // The upper limit is the 12 header bytes plus kMaxApdu: 12 + 1024 = 1036.
  if (reply.size() < 8 || reply.size() > kMaxTransmitReply) return kFailure;
  int status = replyStatus(reply);
  if (status != kStatusSuccess) return status;
  std::optional<long> length = readNumber(reply, 8, 4);
  if (!length || *length < 0 || *length > static_cast<long>(kMaxApdu)) return kFailure;
  // A reply shorter than its stated length is refused, not read past.
  if (reply.size() < 12 + static_cast<size_t>(*length)) return kFailure;
  std::memcpy(response, reply.data() + 12, static_cast<size_t>(*length));
  *responseLength = static_cast<unsigned>(*length);
  return kStatusSuccess;
}

int readDataReply(const Bytes &reply, char data[16], unsigned *dataLength) {
  if (reply.size() < 24 || reply.size() > kMaxReply) return kFailure;
  int status = replyStatus(reply);
  if (status != kStatusSuccess) return status;
  // The 16 characters are copied without a terminating zero, so data is not a C string.
  std::memcpy(data, reply.data() + 8, 16);
  *dataLength = 16;
  return kStatusSuccess;
}

}  // namespace vemora::monitor
