#include "vemora/monitor/monitor_client.h"

#include <cstring>

#include "vemora/crypto/random.h"
#include "vemora/foundation/wipe.h"

namespace vemora::monitor {

using talv::msgport::PortConnection;

namespace {

constexpr int kFailure = -1;

// Scrubs the session key whatever way the call ends.
struct SessionKey {
  u8 bytes[16] = {};
  ~SessionKey() { wipeMemory(bytes, sizeof bytes); }
};

int statusOf(const Bytes &reply) {
  std::optional<long> status = readNumber(reply, 0, 8);
  return status ? static_cast<int>(*status) : kFailure;
}

}  // namespace

bool MonitorClient::agreeKey(PortConnection &connection, u8 key[16]) {
  ByteBuffer r(16);
  if (!connection.connected() || randomBytes(16, r) != 0) return false;
  std::optional<Bytes> reply = connection.request(static_cast<int32_t>(VM_MSG_GET_SESSION_KEY), Bytes(r.data(), r.data() + 16));
  if (!reply || reply->size() < 24 || reply->size() > kMaxReply || statusOf(*reply) != kStatusSuccess) return false;
  deriveKey(r.data(), reply->data() + 8, key);
  return true;
}

bool MonitorClient::getSessionKey(u8 key[16]) {
  PortConnection connection(settings_, kPortName);
  return agreeKey(connection, key);
}

MonitorClient::Reply MonitorClient::exchange(u32 messageId, Bytes plain, size_t minimum, size_t maximum) {
  Reply result;
  PortConnection connection(settings_, kPortName);
  SessionKey key;
  if (!agreeKey(connection, key.bytes)) return result;
  applyMask(plain, key.bytes);
  std::optional<Bytes> reply = connection.request(static_cast<int32_t>(messageId), plain);
  wipeMemory(plain.data(), plain.size());
  if (!reply) return result;
  applyMask(*reply, key.bytes);
  if (reply->size() < minimum || reply->size() > maximum) return result;
  result.status = statusOf(*reply);
  result.data = std::move(*reply);
  return result;
}

int MonitorClient::enumDevices(char *names, unsigned *namesLength, unsigned *count) {
  if (!names || !namesLength || !count) return kFailure;
  Reply reply = exchange(VM_MSG_ENUM_DEVICE, Bytes(), 16, kMaxReply);
  if (reply.status != kStatusSuccess) return reply.status;
  std::optional<long> devices = readNumber(reply.data, 8, 4), area = readNumber(reply.data, 12, 4);
  if (!devices || *devices < 0 || *devices > static_cast<long>(kMaxDevices)) return kFailure;
  if (!area || *area < 0 || *area > static_cast<long>(kMaxNameArea)) return kFailure;
  if (reply.data.size() < 16 + static_cast<size_t>(*area)) return kFailure;
  *count = static_cast<unsigned>(*devices);
  std::memcpy(names, reply.data.data() + 16, static_cast<size_t>(*area));
  *namesLength = static_cast<unsigned>(*area);
  return kStatusSuccess;
}

int MonitorClient::connect(const char *name, unsigned long *handle) {
  if (!name || !handle) return kFailure;
  size_t length = strnlen(name, kMaxName + 1);
  // An empty name would be an empty masked payload, which the monitor cannot tell from no request.
  if (length == 0 || length > kMaxName) return kFailure;
  Reply reply = exchange(VM_MSG_CONNECT, Bytes(name, name + length), 16, kMaxReply);
  if (reply.status != kStatusSuccess) return reply.status;
  std::optional<long> value = readNumber(reply.data, 8, 8);
  if (!value || *value < 0) return kFailure;
  *handle = static_cast<unsigned long>(*value);
  return kStatusSuccess;
}

int MonitorClient::disconnect(unsigned long handle) {
  if (handle > kMaxHandle) return kFailure;
  std::string text = fixedWidth(handle, 8);
  Reply reply = exchange(VM_MSG_DISCONNECT, Bytes(text.begin(), text.end()), 8, kMaxReply);
  return reply.status == kStatusDisconnected ? kStatusSuccess : kFailure;
}

int MonitorClient::sendCommand(int handle, const u8 *apdu, unsigned apduLength, u8 *response,
                               unsigned *responseLength) {
  if (handle < 0 || static_cast<unsigned long>(handle) > kMaxHandle) return kFailure;
  if ((!apdu && apduLength) || apduLength > kMaxApdu || !response || !responseLength) return kFailure;
  std::string prefix = fixedWidth(static_cast<unsigned long>(handle), 8) + fixedWidth(apduLength, 4);
  Bytes payload(prefix.begin(), prefix.end());
  if (apduLength) payload.insert(payload.end(), apdu, apdu + apduLength);
  Reply reply = exchange(VM_MSG_SEND_CMD, std::move(payload), 8, kMaxTransmitReply);
  if (reply.status != kStatusSuccess) return reply.status;
  std::optional<long> length = readNumber(reply.data, 8, 4);
  if (!length || *length < 0 || *length > static_cast<long>(kMaxApdu)) return kFailure;
  // A reply shorter than its stated length is refused, not read past.
  if (reply.data.size() < 12 + static_cast<size_t>(*length)) return kFailure;
  std::memcpy(response, reply.data.data() + 12, static_cast<size_t>(*length));
  *responseLength = static_cast<unsigned>(*length);
  return kStatusSuccess;
}

int MonitorClient::getData(char data[16], unsigned *dataLength) {
  if (!data || !dataLength) return kFailure;
  Reply reply = exchange(VM_MSG_GET_DATA, Bytes(), 24, kMaxReply);
  if (reply.status != kStatusSuccess) return reply.status;
  std::memcpy(data, reply.data.data() + 8, 16);
  *dataLength = 16;
  return kStatusSuccess;
}

}  // namespace vemora::monitor
