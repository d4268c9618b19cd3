/*
 * Sends requests to the monitor service through a message port, each on a new connection with its
 * own session key. The public calls check their arguments, build a payload and pass it to
 * exchange, which agrees the key, masks the payload, sends it and unmasks the reply. The reply
 * readers then turn those bytes into the caller's outputs and a result code. No connection or key
 * is kept between calls; only settings_ is shared.
 */
#include "vemora/monitor/monitor_client.h"

#include <cstring>

#include "vemora/crypto/random.h"
#include "vemora/monitor/monitor_replies.h"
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

}  // namespace

// Sends 16 random bytes and combines them with 16 bytes from the reply to form the key. On
// failure, key is left unwritten.
bool MonitorClient::agreeKey(PortConnection &connection, u8 key[16]) {
  ByteBuffer r(16);
  if (!connection.connected() || randomBytes(16, r) != 0) return false;
  std::optional<Bytes> reply = connection.request(static_cast<int32_t>(VM_MSG_GET_SESSION_KEY), Bytes(r.data(), r.data() + 16));
  // The derivation reads 16 bytes from offset 8, hence the minimum of 24. The size tests come
  // before the status is read.
  if (!reply || reply->size() < 24 || reply->size() > kMaxReply || replyStatus(*reply) != kStatusSuccess) return false;
  deriveKey(r.data(), reply->data() + 8, key);
  return true;
}

bool MonitorClient::getSessionKey(u8 key[16]) {
  PortConnection connection(settings_, kPortName);
  return agreeKey(connection, key);
}

std::optional<Bytes> MonitorClient::exchange(u32 messageId, Bytes plain) {
  PortConnection connection(settings_, kPortName);
  SessionKey key;
  if (!agreeKey(connection, key.bytes)) return std::nullopt;
  // The same mask is applied in place to the request and later to the reply, so key must live
  // until both are done.
  applyMask(plain, key.bytes);
  std::optional<Bytes> reply = connection.request(static_cast<int32_t>(messageId), plain);
  wipeMemory(plain.data(), plain.size());
  if (reply) applyMask(*reply, key.bytes);
  return reply;
}

int MonitorClient::enumDevices(char *names, unsigned *namesLength, unsigned *count) {
  if (!names || !namesLength || !count) return kFailure;
  std::optional<Bytes> reply = exchange(VM_MSG_ENUM_DEVICE, Bytes());
  return reply ? readEnumReply(*reply, names, namesLength, count) : kFailure;
}

int MonitorClient::connect(const char *name, unsigned long *handle) {
  if (!name || !handle) return kFailure;
  // Looking one byte past the limit tells a name that is too long from one that just fits, without
  // scanning further.
  size_t length = strnlen(name, kMaxName + 1);
  // An empty name would be an empty masked payload, which the monitor cannot tell from no request.
  if (length == 0 || length > kMaxName) return kFailure;
  std::optional<Bytes> reply = exchange(VM_MSG_CONNECT, Bytes(name, name + length));
  return reply ? readConnectReply(*reply, handle) : kFailure;
}

int MonitorClient::disconnect(unsigned long handle) {
  if (handle > kMaxHandle) return kFailure;
  std::string text = fixedWidth(handle, 8);
  std::optional<Bytes> reply = exchange(VM_MSG_DISCONNECT, Bytes(text.begin(), text.end()));
  return reply ? readDisconnectReply(*reply) : kFailure;
}

int MonitorClient::sendCommand(int handle, const u8 *apdu, unsigned apduLength, u8 *response,
                               unsigned *responseLength) {
  // The sign is tested first, as a negative handle would turn into a huge value in the cast.
  if (handle < 0 || static_cast<unsigned long>(handle) > kMaxHandle) return kFailure;
  // A null apdu is accepted only together with length 0.
  if ((!apdu && apduLength) || apduLength > kMaxApdu || !response || !responseLength) return kFailure;
  // The payload is the handle at width 8, the APDU length at width 4, then the raw APDU bytes.
  std::string prefix = fixedWidth(static_cast<unsigned long>(handle), 8) + fixedWidth(apduLength, 4);
  Bytes payload(prefix.begin(), prefix.end());
  if (apduLength) payload.insert(payload.end(), apdu, apdu + apduLength);
  std::optional<Bytes> reply = exchange(VM_MSG_SEND_CMD, std::move(payload));
  return reply ? readTransmitReply(*reply, response, responseLength) : kFailure;
}

int MonitorClient::getData(char data[16], unsigned *dataLength) {
  if (!data || !dataLength) return kFailure;
  std::optional<Bytes> reply = exchange(VM_MSG_GET_DATA, Bytes());
  return reply ? readDataReply(*reply, data, dataLength) : kFailure;
}

}  // namespace vemora::monitor
