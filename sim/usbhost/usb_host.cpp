/*
 * Emulates a USB bus in one process and serves it to other processes over a Unix socket. An accept
 * thread starts one Serve thread per connection; Serve decodes each request, runs the transfer and
 * sends the reply. A transfer looks its device up, lets ApplyFault fail or alter it, calls the
 * emulated interface and ends in the log. serveMutex_ orders plugging, subscriptions and the
 * connection list, and mutex_ guards devices, claims, faults and log. Where both are needed
 * serveMutex_ is taken first, and neither is held while an interface runs. Listen starts the
 * threads and Shutdown joins them.
 */
#include "sim/usbhost/usb_host.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "platform/usb/vusb_wire.h"

namespace talv::usbhost {

namespace wire = talv::usb::wire;

// Held by shared_ptr, so a transfer that has found its device can finish with it even when Pull
// removes it from the map meanwhile.
struct UsbHost::Plugged {
  uint64_t session = 0;
  VirtualDevice device;
  std::mutex transferMutex;  // one transfer at a time per device, as on a real bus
  // Interface number to the connection that claimed it, guarded by mutex_. The pointer is only
  // compared, never followed, and Serve removes its entries before its connection goes away.
  std::map<uint8_t, const Connection *> claims;
  // Tells a transfer that found the device before the pull, and then waited for its turn, that the
  // device has gone.
  bool pulled = false;
};

// Shared by its serving thread, the connection list and Shutdown. Whoever takes it off the list
// closes the descriptor: Serve in normal running, Shutdown when the host stops.
struct UsbHost::Connection {
  int fd = -1;
  std::thread thread;
  bool subscriber = false;
  // Replies from the serving thread and announcements from a plugging thread go to the same
  // socket; this lets one finish before the next starts.
  std::mutex sendMutex;
};

namespace {

wire::DeviceRecord ToRecord(uint64_t session, const DeviceDescriptor &d) {
  wire::DeviceRecord r{session, d.vendorId, d.productId, d.bus, d.ports, {}};
  for (const auto &i : d.interfaces) {
    wire::InterfaceRecord ir{i.number, i.interfaceClass, i.subClass, i.protocol, {}};
    for (const auto &e : i.endpoints) ir.endpoints.push_back({e.address, e.attributes, e.maxPacketSize});
    r.interfaces.push_back(std::move(ir));
  }
  return r;
}

// A fault with session 0 applies to every device, and one of kind Any to every kind of transfer.
bool Matches(const Fault &f, uint64_t session, TransferKind kind) {
  return (f.session == 0 || f.session == session) && (f.kind == TransferKind::Any || f.kind == kind);
}

// Applies a data fault to what an IN transfer brings back, then cuts it to the room asked for.
TransferStatus ShapeInData(const Fault *fault, uint32_t room, Bytes &data, TransferStatus status) {
  if (status != TransferStatus::Ok) return status;
  // With bytes=3 a 10-byte answer shrinks to 7. With bytes=12 it becomes empty, as the size is
  // unsigned and must not go below zero.
  if (fault != nullptr && fault->effect == Fault::Effect::ShortRead)
    data.resize(data.size() > fault->bytes ? data.size() - fault->bytes : 0);
  // A 64-byte answer with bytes=1 grows to 65. If the caller asked for 64, the cut below returns
  // the first 64 and reports Overflow.
  if (fault != nullptr && fault->effect == Fault::Effect::LongRead) data.insert(data.end(), fault->bytes, 0xEE);
  if (data.size() > room) {
    data.resize(room);
    return TransferStatus::Overflow;
  }
  return TransferStatus::Ok;
}

}  // namespace

UsbHost::UsbHost() = default;

// Threads must be joined before the members they use are destroyed. Shutdown returns at once when
// the host isn't listening, so an earlier explicit call does no harm.
UsbHost::~UsbHost() { Shutdown(); }

uint64_t UsbHost::Plug(VirtualDevice device) {
  // Held through the announcement, so subscribers hear of plugs and pulls in the order in which
  // they happened.
  std::lock_guard serve(serveMutex_);
  auto plugged = std::make_shared<Plugged>();
  PluggedDevice announced;
  {
    std::lock_guard lock(mutex_);
    plugged->session = nextSession_++;
    plugged->device = std::move(device);
    devices_[plugged->session] = plugged;
    announced = {plugged->session, plugged->device.descriptor};
  }
  // Sent after mutex_ is released: a subscriber that is slow to read then delays other plugs and
  // pulls, but not the transfers, which need mutex_ for lookup and log.
  Announce(true, announced);
  return announced.session;
}

bool UsbHost::Pull(uint64_t session) {
  std::lock_guard serve(serveMutex_);
  PluggedDevice gone;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(session);
    if (it == devices_.end()) return false;
    // Erasing the entry stops new lookups; the flag reaches the transfers that already hold the
    // device.
    it->second->pulled = true;
    gone = {session, it->second->device.descriptor};
    devices_.erase(it);
  }
  Announce(false, gone);
  return true;
}

std::vector<PluggedDevice> UsbHost::Devices() const {
  std::lock_guard lock(mutex_);
  std::vector<PluggedDevice> out;
  for (const auto &[session, p] : devices_) out.push_back({session, p->device.descriptor});
  return out;
}

void UsbHost::InjectFault(const Fault &fault) {
  std::lock_guard lock(mutex_);
  // Order matters, because ApplyFault looks only at the first fault that matches a transfer.
  faults_.push_back(fault);
}

void UsbHost::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<TransferRecord> UsbHost::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void UsbHost::ClearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

size_t UsbHost::CountTransfers(TransferKind kind) const {
  std::lock_guard lock(mutex_);
  return std::count_if(log_.begin(), log_.end(),
                       [&](const TransferRecord &r) { return kind == TransferKind::Any || r.kind == kind; });
}

void UsbHost::Record(TransferRecord record) {
  std::lock_guard lock(mutex_);
  // The log keeps a copy of each transfer's bytes and grows until ClearLog empties it.
  log_.push_back(std::move(record));
}

// Takes mutex_ itself, so a caller must not hold it yet. The result is null for a session that was
// never plugged or has been pulled.
std::shared_ptr<UsbHost::Plugged> UsbHost::Find(uint64_t session) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(session);
  return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<VirtualInterface> UsbHost::InterfaceByNumber(const Plugged &device, uint8_t number) const {
  const auto &d = device.device;
  // The descriptor's interfaces and the emulated ones are parallel lists, paired by index. The
  // double bound stops at the shorter list, so a described interface with no implementation counts
  // as not found.
  for (size_t i = 0; i < d.descriptor.interfaces.size() && i < d.interfaces.size(); ++i)
    if (d.descriptor.interfaces[i].number == number) return d.interfaces[i];
  return nullptr;
}

// Compares the whole endpoint address, including the direction bit: 0x81 and 0x01 are different
// endpoints and may belong to different interfaces.
std::shared_ptr<VirtualInterface> UsbHost::InterfaceForEndpoint(const Plugged &device, uint8_t endpoint) const {
  const auto &d = device.device;
  for (size_t i = 0; i < d.descriptor.interfaces.size() && i < d.interfaces.size(); ++i)
    for (const auto &e : d.descriptor.interfaces[i].endpoints)
      if (e.address == endpoint) return d.interfaces[i];
  return nullptr;
}

// True means the transfer ends here with the status set; false means it goes on, perhaps delayed
// or with a data fault to apply later. Call it with none of the host's locks held, because a pull
// takes them and a delay sleeps.
bool UsbHost::ApplyFault(uint64_t session, TransferKind kind, TransferStatus &status, Fault *dataFault) {
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault &f) { return Matches(f, session, kind); });
    if (it == faults_.end()) return false;
    // With skip=2 and count=1 two matching transfers pass, the third fails and the fault is
    // removed. While a fault still skips, later faults in the list aren't tried for that transfer.
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    fault = *it;
    // A count of 0 is never lowered, so such a fault stays until ClearFaults.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
  }
  switch (fault.effect) {
    case Fault::Effect::NoDevice: status = TransferStatus::NoDevice; return true;
    case Fault::Effect::Timeout: status = TransferStatus::Timeout; return true;
    case Fault::Effect::Stall: status = TransferStatus::Stall; return true;
    case Fault::Effect::Io: status = TransferStatus::Io; return true;
    case Fault::Effect::PullDuring:
      // Pull announces the loss to subscribers just as an ordinary unplug does, so a client sees
      // both the failed transfer and the event.
      Pull(session);
      status = TransferStatus::NoDevice;
      return true;
    case Fault::Effect::Delay:
      // The caller takes transferMutex only after this returns, so other transfers to the same
      // device can overtake the delayed one.
      std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
      return false;
    case Fault::Effect::ShortRead:
    case Fault::Effect::LongRead:
      if (dataFault != nullptr) *dataFault = fault;
      return false;
  }
  return false;
}

// Checks only that the device and the interface exist. Which connection owns the interface is
// settled in Serve, so code that calls this directly isn't bound by other claims.
TransferStatus UsbHost::Claim(uint64_t session, uint8_t interfaceNumber) {
  auto device = Find(session);
  TransferStatus status = TransferStatus::Ok;
  if (device == nullptr) status = TransferStatus::NoDevice;
  else if (!ApplyFault(session, TransferKind::Claim, status, nullptr) && !InterfaceByNumber(*device, interfaceNumber))
    status = TransferStatus::Invalid;
  Record({session, TransferKind::Claim, interfaceNumber, 0, {}, status});
  return status;
}

// For an OUT request data is the payload; for an IN request it is replaced by the answer. Bit 7 of
// the request type gives the direction, as USB defines it.
TransferStatus UsbHost::Control(uint64_t session, const SetupPacket &setup, Bytes &data) {
  bool in = (setup.requestType & 0x80) != 0;
  TransferKind kind = in ? TransferKind::ControlIn : TransferKind::ControlOut;
  TransferStatus status = TransferStatus::Ok;
  Fault dataFault;
  // Io stands for "no data fault" here: ApplyFault fills this variable only with ShortRead or
  // LongRead, so the test further down can tell the cases apart.
  dataFault.effect = Fault::Effect::Io;
  auto device = Find(session);
  if (device == nullptr) {
    status = TransferStatus::NoDevice;
  } else if (!ApplyFault(session, kind, status, &dataFault)) {
    std::lock_guard transfer(device->transferMutex);
    auto target = InterfaceByNumber(*device, uint8_t(setup.index));
    // HID report requests carry the report type in the high byte of the value and the report id in
    // the low byte. 0x0301 is feature report 1, and type 3 is the only one handled as a report
    // here.
    uint8_t reportId = uint8_t(setup.value);
    bool feature = (setup.value >> 8) == 3;
    // Tested only once transferMutex is held, since the device may have been pulled during a delay
    // or while an earlier transfer was running.
    if (device->pulled) {
      status = TransferStatus::NoDevice;
    } else if (target == nullptr) {
      status = TransferStatus::Stall;
    } else if (setup.requestType == 0x21 && setup.request == 0x09 && feature) {
      status = target->SetFeatureReport(reportId, data);
    } else if (setup.requestType == 0xA1 && setup.request == 0x01 && feature) {
      data.clear();
      status = target->GetFeatureReport(reportId, setup.length, data);
    } else {
      // An IN request starts empty, so bytes the caller left in data can't pass for the answer; an
      // OUT request still needs its payload.
      if (in) data.clear();
      status = target->OtherControl(setup, data);
    }
    if (in) status = ShapeInData(dataFault.effect == Fault::Effect::Io ? nullptr : &dataFault, setup.length, data, status);
  }
  // A fault or a missing device skips the branch above, and then data still holds what the caller
  // passed in. An overflow keeps its bytes, already cut to the requested length.
  if (in && status != TransferStatus::Ok && status != TransferStatus::Overflow) data.clear();
  // For IN the log holds the length asked for next to the bytes that came back; for OUT it holds
  // the payload size.
  Record({session, kind, uint8_t(setup.value), in ? setup.length : uint32_t(data.size()), data, status});
  return status;
}

TransferStatus UsbHost::BulkOut(uint64_t session, uint8_t endpoint, std::span<const uint8_t> data) {
  TransferStatus status = TransferStatus::Ok;
  auto device = Find(session);
  if (device == nullptr) {
    status = TransferStatus::NoDevice;
  } else if (!ApplyFault(session, TransferKind::BulkOut, status, nullptr)) {
    std::lock_guard transfer(device->transferMutex);
    auto target = InterfaceForEndpoint(*device, endpoint);
    // An endpoint that no interface lists gives Invalid, whereas an unknown interface in a control
    // transfer gives Stall.
    status = device->pulled ? TransferStatus::NoDevice
             : target == nullptr ? TransferStatus::Invalid
                                 : target->BulkOut(endpoint, data);
  }
  Record({session, TransferKind::BulkOut, endpoint, uint32_t(data.size()), Bytes(data.begin(), data.end()), status});
  return status;
}

TransferStatus UsbHost::BulkIn(uint64_t session, uint8_t endpoint, uint32_t maxLength, Bytes &data) {
  TransferStatus status = TransferStatus::Ok;
  Fault dataFault;
  dataFault.effect = Fault::Effect::Io;
  data.clear();
  auto device = Find(session);
  if (device == nullptr) {
    status = TransferStatus::NoDevice;
  } else if (!ApplyFault(session, TransferKind::BulkIn, status, &dataFault)) {
    std::lock_guard transfer(device->transferMutex);
    auto target = InterfaceForEndpoint(*device, endpoint);
    status = device->pulled ? TransferStatus::NoDevice
             : target == nullptr ? TransferStatus::Invalid
                                 : target->BulkIn(endpoint, maxLength, data);
    // Also cuts an answer longer than maxLength when no fault is set, so the interface can't
    // return more than the caller has room for.
    status = ShapeInData(dataFault.effect == Fault::Effect::Io ? nullptr : &dataFault, maxLength, data, status);
  }
  if (status != TransferStatus::Ok && status != TransferStatus::Overflow) data.clear();
  Record({session, TransferKind::BulkIn, endpoint, maxLength, data, status});
  return status;
}

TransferStatus UsbHost::ClearHalt(uint64_t session, uint8_t endpoint) {
  TransferStatus status = TransferStatus::Ok;
  auto device = Find(session);
  if (device == nullptr) {
    status = TransferStatus::NoDevice;
  } else if (!ApplyFault(session, TransferKind::ClearHalt, status, nullptr)) {
    std::lock_guard transfer(device->transferMutex);
    auto target = InterfaceForEndpoint(*device, endpoint);
    if (target == nullptr) status = TransferStatus::Invalid;
    else target->HaltCleared(endpoint);
  }
  Record({session, TransferKind::ClearHalt, endpoint, 0, {}, status});
  return status;
}

// ---- serving ----

bool UsbHost::Listen(const std::string &socketPath, std::string *error) {
  std::lock_guard serve(serveMutex_);
  if (listenFd_ >= 0) {
    if (error) *error = "already listening";
    return false;
  }
  sockaddr_un addr;
  if (!wire::FillAddress(socketPath, addr)) {
    if (error) *error = "socket path too long or empty";
    return false;
  }
  if (!wire::CheckPrivateFolder(wire::FolderOf(socketPath), true, error)) return false;
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link at this path counts as "not a socket" and is
  // refused, not removed.
  if (lstat(socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      if (error) *error = socketPath + " exists and is not a socket";
      return false;
    }
    unlink(socketPath.c_str());  // a stale socket of an earlier run
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // The order carries meaning: the mode is set before listen lets anyone connect, and the pipe
  // comes last so that a failure leaves only fd to close.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      chmod(socketPath.c_str(), 0600) != 0 || listen(fd, 16) != 0 || pipe2(wakeFd_, O_CLOEXEC) != 0) {
    if (error) *error = std::string("cannot serve the bus socket: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  listenFd_ = fd;
  socketPath_ = socketPath;
  // Cleared before the thread starts, because AcceptLoop ends as soon as it reads true. Resetting
  // it also allows a new Listen after a Shutdown.
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void UsbHost::Shutdown() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard serve(serveMutex_);
    if (listenFd_ < 0) return;
    // Set under serveMutex_, so that a connection is either in the list copied below or is turned
    // away by AcceptLoop.
    stopping_ = true;
    if (write(wakeFd_[1], "x", 1) < 0) {
      // The accept loop also wakes up when the listening socket is shut down below.
    }
    shutdown(listenFd_, SHUT_RDWR);
    connections = connections_;
    // Wakes each serving thread from its receive. The descriptors stay open until the threads are
    // joined, so their numbers can't be reused under a thread that still works with them.
    for (auto &c : connections) shutdown(c->fd, SHUT_RDWR);
  }
  // Joined without serveMutex_, which both AcceptLoop and the end of Serve need; holding it here
  // would deadlock.
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto &c : connections)
    if (c->thread.joinable()) c->thread.join();
  std::lock_guard serve(serveMutex_);
  JoinFinished();
  // What is left are the connections whose Serve saw stopping_ and returned without closing. Those
  // that ended earlier took themselves off the list.
  for (auto &c : connections_) close(c->fd);
  connections_.clear();
  close(listenFd_);
  close(wakeFd_[0]);
  close(wakeFd_[1]);
  listenFd_ = wakeFd_[0] = wakeFd_[1] = -1;
  unlink(socketPath_.c_str());
}

// Called with serveMutex_ held. A thread in the list gave up that mutex's last use when it put itself there,
// so joining it here waits only for its return.
void UsbHost::JoinFinished() {
  for (auto &t : finished_)
    if (t.joinable()) t.join();
  finished_.clear();
}

void UsbHost::AcceptLoop() {
  while (!stopping_) {
    // Waits without a time limit, so a byte in the wake pipe or the shutdown of the listening
    // socket is what ends the wait when the host stops.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!wire::PeerIsSameUser(fd)) {  // only this user's processes may see the bus
      close(fd);
      continue;
    }
    timeval sendLimit{2, 0};  // a subscriber that stops reading cannot stall the host
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    std::lock_guard serve(serveMutex_);
    // Shutdown may have copied the connection list since the test above. A connection added now
    // would never be woken or joined, so it is dropped.
    if (stopping_) {
      close(fd);
      return;
    }
    JoinFinished();
    connections_.push_back(connection);
    // Started while serveMutex_ is held. Serve needs that mutex before it moves its own thread
    // handle away, so the assignment here is complete by then.
    connection->thread = std::thread([this, connection] { Serve(connection); });
  }
}

void UsbHost::Announce(bool arrived, const PluggedDevice &device) {
  // Called with serveMutex_ held, so subscriptions and announcements do not interleave.
  Bytes record;
  wire::AppendDevice(record, ToRecord(device.session, device.descriptor));
  wire::Header h;
  h.op = arrived ? wire::Op::Arrived : wire::Op::Left;
  h.session = device.session;
  Bytes msg = wire::Encode(h, record);
  // A failed send is ignored here; the subscriber leaves the list when its own serving thread
  // ends.
  for (auto &c : connections_) {
    if (!c->subscriber) continue;
    std::lock_guard send(c->sendMutex);
    wire::SendMessage(c->fd, msg);
  }
}

// Runs one connection from first request to clean-up. Requests are handled strictly one after
// another, so a slow transfer holds up only its own connection and others waiting for the same
// device.
void UsbHost::Serve(std::shared_ptr<Connection> connection) {
  Bytes msg;
  while (wire::ReceiveMessage(connection->fd, msg, -1) == wire::RecvResult::Ok) {
    wire::Header h, reply;
    std::span<const uint8_t> data;
    reply.op = wire::Op::Reply;
    if (!wire::Decode(msg, h, data)) break;  // a peer that breaks the framing is dropped
    reply.session = h.session;
    Bytes answer;
    TransferStatus status = TransferStatus::Ok;
    switch (h.op) {
      case wire::Op::List:
        for (const auto &d : Devices()) wire::AppendDevice(answer, ToRecord(d.session, d.descriptor));
        break;
      case wire::Op::Subscribe: {
        // Covers both setting the flag and sending the present devices. A device plugged meanwhile
        // is announced after the closing reply, so the client neither misses it nor gets it twice.
        std::lock_guard serve(serveMutex_);
        connection->subscriber = true;
        for (const auto &d : Devices()) {
          Bytes record;
          wire::AppendDevice(record, ToRecord(d.session, d.descriptor));
          wire::Header event;
          event.op = wire::Op::Arrived;
          event.session = d.session;
          std::lock_guard send(connection->sendMutex);
          wire::SendMessage(connection->fd, wire::Encode(event, record));
        }
        std::lock_guard send(connection->sendMutex);  // a reply ends the list of present devices
        wire::SendMessage(connection->fd, wire::Encode(reply, {}));
        continue;  // events only from now on
      }
      case wire::Op::Claim: {
        status = Claim(h.session, h.interfaceNumber);
        // Ownership is checked only for a claim that succeeded on the bus. The same connection may
        // claim again; another one gets Busy until the owner releases the interface or
        // disconnects.
        if (status == TransferStatus::Ok) {
          auto device = Find(h.session);
          std::lock_guard lock(mutex_);
          if (device == nullptr) break;
          auto owner = device->claims.find(h.interfaceNumber);
          if (owner != device->claims.end() && owner->second != connection.get()) status = TransferStatus::Busy;
          else device->claims[h.interfaceNumber] = connection.get();
        }
        break;
      }
      case wire::Op::Release: {
        auto device = Find(h.session);
        // Taken after Find, which locks mutex_ itself. Releasing an interface that this connection
        // doesn't own changes nothing and still answers Ok.
        std::lock_guard lock(mutex_);
        if (device != nullptr && device->claims.count(h.interfaceNumber) &&
            device->claims[h.interfaceNumber] == connection.get())
          device->claims.erase(h.interfaceNumber);
        break;
      }
      case wire::Op::Control: {
        SetupPacket setup{h.setup[0], h.setup[1], uint16_t(wire::GetLe(h.setup + 2, 2)),
                          uint16_t(wire::GetLe(h.setup + 4, 2)), uint16_t(wire::GetLe(h.setup + 6, 2))};
        answer.assign(data.begin(), data.end());
        status = Control(h.session, setup, answer);
        // For an OUT request answer held the payload on its way in, and it must not be sent back.
        if (!(setup.requestType & 0x80)) answer.clear();
        break;
      }
      case wire::Op::BulkOut: status = BulkOut(h.session, h.endpoint, data); break;
      case wire::Op::BulkIn: status = BulkIn(h.session, h.endpoint, h.length, answer); break;
      case wire::Op::ClearHalt: status = ClearHalt(h.session, h.endpoint); break;
      default: status = TransferStatus::Invalid; break;
    }
    reply.status = int32_t(status);
    std::lock_guard send(connection->sendMutex);
    if (!wire::SendMessage(connection->fd, wire::Encode(reply, answer))) break;
  }
  {
    // The connection's claims end with it.
    std::lock_guard lock(mutex_);
    // Has to happen before the Connection is freed: a later one could get the same address and
    // would then pass for the owner.
    for (auto &[session, device] : devices_)
      std::erase_if(device->claims, [&](const auto &c) { return c.second == connection.get(); });
  }
  std::lock_guard serve(serveMutex_);
  connection->subscriber = false;
  if (stopping_) return;  // Shutdown joins and closes
  // Off the list before the close, both under serveMutex_, so Announce and Shutdown can't use a
  // descriptor number that the system may already have given to something else.
  std::erase(connections_, connection);
  close(connection->fd);
  // Joined at the next connection or at shutdown, never detached: a serving thread that outlived its host could
  // still be ending (OpenSSL frees the thread's random generators then) while the process exits.
  finished_.push_back(std::move(connection->thread));
}

}  // namespace talv::usbhost
