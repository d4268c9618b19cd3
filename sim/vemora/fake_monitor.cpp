/*
 * Answers requests on the monitor's port: a connection unmasks a request, logs it, lets the shared
 * FakeMonitor act on it and masks the reply with the same key. The session-key message has to come
 * first, because the key lives in the connection, while tokens, handles, the fault and the log are
 * shared by all connections under one mutex. That mutex is not recursive, so faultApplies and the
 * other locking helpers run after the caller's own lock scope has closed. Replies start with an
 * 8-digit decimal status, so 0x9000 is sent as 00036864.
 */
#include "sim/vemora/fake_monitor.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace talv::sim::vemora {
namespace {

constexpr uint32_t kEnumDevice = 0x95574401, kConnect = 0x95574402, kDisconnect = 0x95574403,
                   kSendCommand = 0x95574404, kSessionKey = 0x95574406, kGetData = 0x95574407;

// Pads with zeros on the left: digits(12, 8) gives 00000012. The value must fit the width, since
// only the first width characters are kept.
Bytes digits(unsigned long value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*lu", width, value);
  return Bytes(text, text + width);
}

void append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

// Clears *ok when the field runs past the data or holds a non-digit; the returned number means
// something only while *ok is true.
unsigned long parseDigits(const Bytes &data, size_t offset, size_t width, bool *ok) {
  unsigned long v = 0;
  *ok = offset + width <= data.size();
  for (size_t i = offset; *ok && i < offset + width; ++i) {
    if (data[i] < '0' || data[i] > '9') *ok = false;
    v = v * 10 + (data[i] - '0');
  }
  return v;
}

// Sizes of the fixed parts: status plus count and name length (8+4+4), status plus handle (8+8),
// status plus channel data (8+16), or the status alone.
size_t minimumReply(uint32_t id) {
  switch (id) {
    case kEnumDevice:
    case kConnect: return 16;
    case kGetData: return 24;
    default: return 8;
  }
}

}  // namespace

class FakeMonitor::Connection : public talv::msgport::ConnectionHandler {
 public:
  explicit Connection(FakeMonitor &monitor) : monitor_(monitor) {}

  std::optional<Bytes> handle(int32_t signedId, const Bytes &payload) override {
    uint32_t id = static_cast<uint32_t>(signedId);
    if (id == kSessionKey) return sessionKey(payload);
    if (!haveKey_) return std::nullopt;  // a masked message needs the key agreed on this connection
    Bytes plain = payload;
    mask(plain, key_);
    monitor_.record(id, plain);
    std::optional<Bytes> reply = monitor_.answer(id, plain);
    if (!reply) return std::nullopt;
    // The request has already been carried out here, so a delayed or dropped reply still leaves
    // its effects, such as a handle opened by connect.
    if (monitor_.faultApplies(MonitorFault::Delay, id)) std::this_thread::sleep_for(monitor_.delay());
    if (monitor_.faultApplies(MonitorFault::CloseWithoutReply, id)) return std::nullopt;
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = key_[i] ^ (monitor_.faultApplies(MonitorFault::BadMasking, id) ? 0x5A : 0);
    mask(*reply, key);
    return reply;
  }

 private:
  // XOR is its own inverse, so the same call masks and unmasks; the key restarts at its first byte
  // for every message.
  static void mask(Bytes &data, const uint8_t key[16]) {
    for (size_t j = 0; j < data.size(); ++j) data[j] ^= key[j % 16];
  }

  std::optional<Bytes> sessionKey(const Bytes &r) {
    monitor_.record(kSessionKey, r);
    if (r.size() != 16) return std::nullopt;
    uint8_t x[16];
    if (RAND_bytes(x, sizeof x) != 1) return std::nullopt;
    // A zero key byte would leave its data bytes unmasked, so it becomes 0x01: r 0x41 with x 0x41
    // gives 0x01. The client has to apply the same replacement or the keys differ.
    for (int i = 0; i < 16; ++i) key_[i] = (r[i] ^ x[i]) ? (r[i] ^ x[i]) : 0x01;
    haveKey_ = true;
    bool wrong = monitor_.faultApplies(MonitorFault::WrongSessionStatus, kSessionKey);
    Bytes reply = digits(wrong ? 0x6F00 : 36864, 8);
    reply.insert(reply.end(), x, x + 16);
    if (monitor_.faultApplies(MonitorFault::ShortSessionReply, kSessionKey)) reply.resize(23);
    return reply;
  }

  FakeMonitor &monitor_;
  bool haveKey_ = false;
  uint8_t key_[16] = {};
};

FakeMonitor::FakeMonitor(std::string folder) : folder_(std::move(folder)) {
  channelData_.resize(16);
  RAND_bytes(channelData_.data(), 16);
}

FakeMonitor::~FakeMonitor() { stop(); }

bool FakeMonitor::start() {
  // The factory captures this, so the server must be stopped before the monitor goes away; the
  // destructor does that.
  server_ = std::make_unique<talv::msgport::PortServer>(folder_, kPortName,
                                                        [this] { return std::make_unique<Connection>(*this); });
  return server_->start();
}

void FakeMonitor::stop() {
  if (server_) server_->stop();
  server_.reset();
}

void FakeMonitor::addToken(const std::string &name, std::shared_ptr<MonitoredToken> token) {
  std::lock_guard<std::mutex> lock(mutex_);
  token->shareChannelData(channelData_);
  tokens_.push_back({name, std::move(token)});
}

void FakeMonitor::setFault(MonitorFault fault, uint32_t messageId) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
  faultMessage_ = messageId;
}

void FakeMonitor::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

std::chrono::milliseconds FakeMonitor::delay() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delay_;
}

void FakeMonitor::setChannelData(const Bytes &data) {
  std::lock_guard<std::mutex> lock(mutex_);
  channelData_ = data;
  // Shorter data is filled with zeros and longer data cut, keeping the reply to kGetData at 24
  // bytes. Tokens already plugged get the new value too, so both sides derive from the same data.
  channelData_.resize(16);
  for (const Slot &slot : tokens_) slot.token->shareChannelData(channelData_);
}

std::vector<LoggedRequest> FakeMonitor::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void FakeMonitor::clearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

size_t FakeMonitor::openHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

void FakeMonitor::record(uint32_t id, const Bytes &plain) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back({id, plain});
}

bool FakeMonitor::faultApplies(MonitorFault fault, uint32_t messageId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fault_ == fault && (faultMessage_ == 0 || faultMessage_ == messageId);
}

std::optional<Bytes> FakeMonitor::answer(uint32_t id, const Bytes &plain) {
  std::optional<Bytes> reply;
  switch (id) {
    case kEnumDevice: reply = enumerate(); break;
    case kConnect: reply = connect(plain); break;
    case kDisconnect: reply = disconnect(plain); break;
    case kSendCommand: reply = transmit(plain); break;
    case kGetData: {
      // This lock ends with the case block; faultApplies below takes the same mutex and would
      // deadlock otherwise.
      std::lock_guard<std::mutex> lock(mutex_);
      reply = digits(36864, 8);
      append(*reply, channelData_);
      break;
    }
    default: return std::nullopt;
  }
  if (faultApplies(MonitorFault::WrongStatus, id)) {
    // Only the first 8 bytes change, to 00027266 (0x6A82 in decimal); the rest of the reply stays
    // as it was.
    Bytes status = digits(0x6A82, 8);
    std::copy(status.begin(), status.end(), reply->begin());
  }
  if (faultApplies(MonitorFault::ShortReply, id)) reply->resize(minimumReply(id) - 1);
  return reply;
}

Bytes FakeMonitor::enumerate() {
  Bytes names;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot &slot : tokens_) {
      // Tokens past the fourth are left out of the list, yet connect still finds them by name.
      if (count == 4) break;
      names.insert(names.end(), slot.name.begin(), slot.name.end());
      names.push_back(0);
      ++count;
    }
  }
  if (faultApplies(MonitorFault::TooManyDevices, kEnumDevice)) count = 5;
  if (faultApplies(MonitorFault::OversizedNames, kEnumDevice)) names.resize(513, 'x');
  Bytes reply = digits(36864, 8);
  append(reply, digits(count, 4));
  append(reply, digits(names.size(), 4));
  append(reply, names);
  return reply;
}

Bytes FakeMonitor::connect(const Bytes &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < tokens_.size(); ++i)
    if (Bytes(tokens_[i].name.begin(), tokens_[i].name.end()) == name) {
      unsigned long handle = nextHandle_++;
      // Stores an index into tokens_, so slots must not be removed or reordered while handles
      // exist. Each connect gets a new handle, even for the same token, and it stays open until
      // disconnect, whichever connection opened it.
      handles_.push_back({handle, i});
      Bytes reply = digits(36864, 8);
      append(reply, digits(handle, 8));
      return reply;
    }
  Bytes reply = digits(0x6A82, 8);
  // A zero handle keeps the failure reply at the full 16 bytes.
  append(reply, digits(0, 8));
  return reply;
}

Bytes FakeMonitor::disconnect(const Bytes &plain) {
  bool ok = false;
  unsigned long handle = parseDigits(plain, 0, 8, &ok);
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = handles_.begin(); ok && it != handles_.end(); ++it)
      if (it->first == handle) {
        handles_.erase(it);
        found = true;
        break;
      }
  }
  if (!found) return digits(0x6A88, 8);
  // Success is 00000001 here, unlike the 00036864 of the other messages.
  return digits(faultApplies(MonitorFault::DisconnectNineThousand, kDisconnect) ? 36864 : 1, 8);
}

Bytes FakeMonitor::transmit(const Bytes &plain) {
  bool handleOk = false, lengthOk = false;
  unsigned long handle = parseDigits(plain, 0, 8, &handleOk);
  unsigned long length = parseDigits(plain, 8, 4, &lengthOk);
  // The stated length must match exactly: a 5-byte APDU for handle 12 arrives as 00000012, 0005
  // and the 5 bytes, 17 in all.
  if (!handleOk || !lengthOk || plain.size() != 12 + length) return digits(0x6700, 8);
  // The shared pointer is copied under the lock and used after it, so a slow token does not block
  // other connections.
  std::shared_ptr<MonitoredToken> token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &h : handles_)
      if (h.first == handle) token = tokens_[h.second].token;
  }
  if (!token) return digits(0x6A88, 8);
  Bytes response = token->process(Bytes(plain.begin() + 12, plain.end()));
  if (faultApplies(MonitorFault::OversizedResponse, kSendCommand)) response.resize(1025, 0x90);
  Bytes reply = digits(36864, 8);
  append(reply, digits(response.size(), 4));
  append(reply, response);
  if (faultApplies(MonitorFault::ShortTransmitReply, kSendCommand)) reply.resize(reply.size() - 2);
  return reply;
}

}  // namespace talv::sim::vemora
