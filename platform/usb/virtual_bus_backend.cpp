// Client of the token emulator host's virtual USB bus. Compiled only into simulator builds: a backend chosen
// by an environment variable lets a local process present devices, so release builds do not carry it.
#ifdef ORVESSA_SIMULATOR

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/usb/usb_backend.h"
#include "platform/usb/vusb_wire.h"

namespace talv::usb {

namespace {

// A reply later than the transfer's own time-out plus this margin counts as lost.
constexpr int kReplyMarginMs = 2000;
constexpr int kRequestLimitMs = 5000;
constexpr int kReconnectMs = 200;

UsbDeviceInfo ToInfo(const wire::DeviceRecord &r) {
  UsbDeviceInfo info;
  info.sessionId = r.session;
  info.bus = r.bus;
  info.locationId = EncodeLocationId(r.bus, r.ports.data(), int(r.ports.size()));
  info.vendorId = r.vendorId;
  info.productId = r.productId;
  for (const auto &i : r.interfaces) {
    UsbInterface ui{i.number, i.interfaceClass, i.subClass, i.protocol, {}};
    for (const auto &e : i.endpoints) ui.endpoints.push_back({e.address, e.attributes});
    info.interfaces.push_back(std::move(ui));
  }
  return info;
}

UsbStatus StatusOf(int32_t s) { return s >= 0 && s <= int32_t(UsbStatus::Overflow) ? UsbStatus(s) : UsbStatus::Io; }

// One request connection: a request, then its reply. A reply that does not come in time leaves the
// connection out of step, so it is dropped and made again for the next request.
class RequestChannel {
 public:
  explicit RequestChannel(std::string path) : path_(std::move(path)) {}
  ~RequestChannel() { Drop(); }

  UsbStatus Exchange(const wire::Header &request, std::span<const uint8_t> data, int limitMs, wire::Header &reply,
                     wire::Bytes &answer) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) fd_ = wire::Connect(path_);
    if (fd_ < 0) return UsbStatus::NoDevice;
    wire::Bytes msg;
    std::span<const uint8_t> payload;
    if (!wire::SendMessage(fd_, wire::Encode(request, data))) {
      Drop();
      return UsbStatus::NoDevice;
    }
    wire::RecvResult r = wire::ReceiveMessage(fd_, msg, limitMs);
    if (r != wire::RecvResult::Ok || !wire::Decode(msg, reply, payload) || reply.op != wire::Op::Reply ||
        reply.session != request.session) {
      Drop();
      return r == wire::RecvResult::TimedOut ? UsbStatus::Timeout : UsbStatus::NoDevice;
    }
    answer.assign(payload.begin(), payload.end());
    return StatusOf(reply.status);
  }

 private:
  void Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::string path_;
  std::mutex mutex_;
  int fd_ = -1;
};

class VirtualDeviceHandle : public IUsbDeviceHandle {
 public:
  VirtualDeviceHandle(const std::string &path, uint64_t session) : channel_(path), session_(session) {}

  UsbStatus Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                    uint16_t length, unsigned timeoutMs, int *actual) override {
    *actual = 0;
    bool in = (requestType & 0x80) != 0;
    if (length != 0 && data == nullptr) return UsbStatus::Invalid;
    wire::Header h = Request(wire::Op::Control, timeoutMs);
    uint8_t setup[8] = {requestType, request, uint8_t(value), uint8_t(value >> 8),
                        uint8_t(index), uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
    std::memcpy(h.setup, setup, 8);
    wire::Header reply;
    wire::Bytes answer;
    UsbStatus s = channel_.Exchange(h, in ? std::span<const uint8_t>() : std::span<const uint8_t>(data, length),
                                    Limit(timeoutMs), reply, answer);
    if (in) return CopyIn(s, answer, data, length, actual);
    if (s == UsbStatus::Ok) *actual = length;
    return s;
  }

  UsbStatus Claim(uint8_t interfaceNumber) override { return Simple(wire::Op::Claim, interfaceNumber, 0); }
  UsbStatus Release(uint8_t interfaceNumber) override { return Simple(wire::Op::Release, interfaceNumber, 0); }
  UsbStatus ClearHalt(uint8_t endpoint) override { return Simple(wire::Op::ClearHalt, 0, endpoint); }

  UsbStatus Bulk(uint8_t endpoint, uint8_t *data, int length, unsigned timeoutMs, int *actual) override {
    *actual = 0;
    if (length < 0 || size_t(length) > wire::kMaxData || (length != 0 && data == nullptr)) return UsbStatus::Invalid;
    bool in = (endpoint & 0x80) != 0;
    wire::Header h = Request(in ? wire::Op::BulkIn : wire::Op::BulkOut, timeoutMs);
    h.endpoint = endpoint;
    h.length = uint32_t(length);
    wire::Header reply;
    wire::Bytes answer;
    UsbStatus s = channel_.Exchange(h, in ? std::span<const uint8_t>() : std::span<const uint8_t>(data, size_t(length)),
                                    Limit(timeoutMs), reply, answer);
    if (in) return CopyIn(s, answer, data, size_t(length), actual);
    if (s == UsbStatus::Ok) *actual = length;
    return s;
  }

  uint32_t MaxControlLength() const override { return 0xFFFF; }

 private:
  wire::Header Request(wire::Op op, unsigned timeoutMs) {
    wire::Header h;
    h.op = op;
    h.session = session_;
    h.timeoutMs = timeoutMs;
    return h;
  }
  static int Limit(unsigned timeoutMs) {
    return timeoutMs == 0 || timeoutMs > 600000 ? 600000 + kReplyMarginMs : int(timeoutMs) + kReplyMarginMs;
  }
  // The host never sends more than was asked for; a reply that does is refused, not copied.
  static UsbStatus CopyIn(UsbStatus s, const wire::Bytes &answer, uint8_t *data, size_t room, int *actual) {
    if (s != UsbStatus::Ok && s != UsbStatus::Overflow) return s;
    if (answer.size() > room) return UsbStatus::Overflow;
    if (!answer.empty()) std::memcpy(data, answer.data(), answer.size());
    *actual = int(answer.size());
    return s;
  }
  UsbStatus Simple(wire::Op op, uint8_t interfaceNumber, uint8_t endpoint) {
    wire::Header h = Request(op, 0);
    h.interfaceNumber = interfaceNumber;
    h.endpoint = endpoint;
    wire::Header reply;
    wire::Bytes answer;
    return channel_.Exchange(h, {}, kRequestLimitMs, reply, answer);
  }

  RequestChannel channel_;
  uint64_t session_;
};

class VirtualBusBackend : public IUsbBackend {
 public:
  explicit VirtualBusBackend(std::string path) : path_(path.empty() ? wire::DefaultSocketPath() : std::move(path)) {}
  ~VirtualBusBackend() override { Stop(); }

  UsbStatus Start(ArrivalHandler arrived, RemovalHandler left) override {
    Stop();
    arrived_ = std::move(arrived);
    left_ = std::move(left);
    if (pipe2(wake_, O_CLOEXEC) != 0) return UsbStatus::Io;
    stop_ = false;
    known_.clear();
    // The devices present now are reported before Start returns; later changes come on the event thread.
    int fd = Subscribe();
    thread_ = std::thread([this, fd] { EventLoop(fd); });
    return UsbStatus::Ok;
  }

  void Stop() override {
    if (!thread_.joinable()) return;
    stop_ = true;
    if (write(wake_[1], "x", 1) < 0) {
      // The loop also notices the flag at its next wake-up.
    }
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
  }

  std::vector<UsbDeviceInfo> Enumerate() override {
    std::vector<UsbDeviceInfo> out;
    RequestChannel channel(path_);
    wire::Header h, reply;
    h.op = wire::Op::List;
    wire::Bytes answer;
    std::vector<wire::DeviceRecord> records;
    if (channel.Exchange(h, {}, kRequestLimitMs, reply, answer) != UsbStatus::Ok ||
        !wire::ParseDevices(answer, records))
      return out;
    for (const auto &r : records) out.push_back(ToInfo(r));
    return out;
  }

  std::shared_ptr<IUsbDeviceHandle> Open(uint64_t sessionId) override {
    return std::make_shared<VirtualDeviceHandle>(path_, sessionId);
  }

 private:
  // Connects the event channel and reports the devices present (the host ends that list with a Reply).
  // -1 when the host is not there: the bus is empty until it comes.
  int Subscribe() {
    int fd = wire::Connect(path_);
    if (fd < 0) return -1;
    wire::Header h;
    h.op = wire::Op::Subscribe;
    if (!wire::SendMessage(fd, wire::Encode(h, {}))) {
      close(fd);
      return -1;
    }
    wire::Bytes msg;
    for (;;) {
      if (wire::ReceiveMessage(fd, msg, kRequestLimitMs) != wire::RecvResult::Ok) {
        close(fd);
        return -1;
      }
      wire::Header event;
      std::span<const uint8_t> data;
      if (!wire::Decode(msg, event, data)) continue;
      if (event.op == wire::Op::Reply) return fd;
      Dispatch(event, data);
    }
  }

  void Dispatch(const wire::Header &event, std::span<const uint8_t> data) {
    std::vector<wire::DeviceRecord> records;
    if (event.op == wire::Op::Left) {
      known_.erase(event.session);
      left_(event.session);
    } else if (event.op == wire::Op::Arrived && wire::ParseDevices(data, records) && records.size() == 1) {
      known_.insert(records[0].session);
      arrived_(ToInfo(records[0]));
    }
  }

  // The host went away: its devices went with it.
  void ForgetAll() {
    for (uint64_t session : known_) left_(session);
    known_.clear();
  }

  void EventLoop(int fd) {
    wire::Bytes msg;
    while (!stop_) {
      if (fd < 0) {  // no host yet, or it went away: try again a little later
        pollfd p{wake_[0], POLLIN, 0};
        if (poll(&p, 1, kReconnectMs) > 0 || stop_) break;
        fd = Subscribe();
        continue;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (stop_ || (fds[1].revents & POLLIN)) break;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (wire::ReceiveMessage(fd, msg, 0) != wire::RecvResult::Ok) {
        close(fd);
        fd = -1;
        ForgetAll();
        continue;
      }
      wire::Header event;
      std::span<const uint8_t> data;
      if (wire::Decode(msg, event, data)) Dispatch(event, data);
    }
    if (fd >= 0) close(fd);
  }

  std::string path_;
  ArrivalHandler arrived_;
  RemovalHandler left_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  std::set<uint64_t> known_;  // sessions reported and not yet removed
};

}  // namespace

std::unique_ptr<IUsbBackend> CreateVirtualBusBackend(const std::string &socketPath) {
  return std::make_unique<VirtualBusBackend>(socketPath);
}

}  // namespace talv::usb

#endif  // ORVESSA_SIMULATOR
