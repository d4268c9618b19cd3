// Messages of the virtual USB bus between the emulator host and its clients (one SOCK_SEQPACKET message
// each), and the socket helpers both sides share. Header-only: the host program uses it without the library.
//
// Every message is a 36-byte header (little-endian) followed by `length` data bytes:
//   u32 op, i32 status, u64 session, u8 setup[8], u8 endpoint, u8 interface, u16 0, u32 timeoutMs, u32 length
// A client connection either subscribes (then only receives Arrived/Left events, the present devices first)
// or sends requests and gets one Reply each. List answers the device records as data.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace talv::usb::wire {

using Bytes = std::vector<uint8_t>;

enum class Op : uint32_t {
  List = 1,
  Subscribe = 2,
  Claim = 4,
  Release = 5,
  Control = 6,
  BulkOut = 7,
  BulkIn = 8,
  ClearHalt = 9,
  Arrived = 0x100,
  Left = 0x101,
  Reply = 0x200,
};

struct Header {
  Op op = Op::Reply;
  int32_t status = 0;
  uint64_t session = 0;
  uint8_t setup[8] = {};
  uint8_t endpoint = 0;
  uint8_t interfaceNumber = 0;
  uint32_t timeoutMs = 0;
  uint32_t length = 0;  // data bytes that follow; for BulkIn requests: bytes asked for
};

constexpr size_t kHeaderSize = 36;
constexpr size_t kMaxData = 65536 + 64;
constexpr size_t kMaxMessage = kHeaderSize + kMaxData;

inline void PutLe(Bytes &out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline uint64_t GetLe(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// For a BulkIn request `length` is the room asked for and no data follows; everywhere else it counts the data.
inline Bytes Encode(Header h, std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(kHeaderSize + data.size());
  if (!(h.op == Op::BulkIn && data.empty())) h.length = uint32_t(data.size());
  PutLe(out, uint32_t(h.op), 4);
  PutLe(out, uint32_t(h.status), 4);
  PutLe(out, h.session, 8);
  out.insert(out.end(), h.setup, h.setup + 8);
  out.push_back(h.endpoint);
  out.push_back(h.interfaceNumber);
  PutLe(out, 0, 2);
  PutLe(out, h.timeoutMs, 4);
  PutLe(out, h.length, 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Checks the size fields before anything is used: a message whose data length disagrees is refused.
inline bool Decode(std::span<const uint8_t> msg, Header &h, std::span<const uint8_t> &data) {
  if (msg.size() < kHeaderSize) return false;
  const uint8_t *p = msg.data();
  h.op = Op(GetLe(p, 4));
  h.status = int32_t(GetLe(p + 4, 4));
  h.session = GetLe(p + 8, 8);
  std::memcpy(h.setup, p + 16, 8);
  h.endpoint = p[24];
  h.interfaceNumber = p[25];
  h.timeoutMs = uint32_t(GetLe(p + 28, 4));
  h.length = uint32_t(GetLe(p + 32, 4));
  size_t rest = msg.size() - kHeaderSize;
  if (h.op == Op::BulkIn && rest == 0) {
    data = {};
    return h.length <= kMaxData;
  }
  if (rest != h.length || rest > kMaxData) return false;
  data = msg.subspan(kHeaderSize);
  return true;
}

// Device records carried by List and Arrived.
struct EndpointRecord {
  uint8_t address = 0, attributes = 0;
  uint16_t maxPacketSize = 0;
};
struct InterfaceRecord {
  uint8_t number = 0, interfaceClass = 0, subClass = 0, protocol = 0;
  std::vector<EndpointRecord> endpoints;
};
struct DeviceRecord {
  uint64_t session = 0;
  uint16_t vendorId = 0, productId = 0;
  uint8_t bus = 0;
  std::vector<uint8_t> ports;
  std::vector<InterfaceRecord> interfaces;
};

inline void AppendDevice(Bytes &out, const DeviceRecord &d) {
  PutLe(out, d.session, 8);
  PutLe(out, d.vendorId, 2);
  PutLe(out, d.productId, 2);
  out.push_back(d.bus);
  out.push_back(uint8_t(d.ports.size()));
  out.insert(out.end(), d.ports.begin(), d.ports.end());
  out.push_back(uint8_t(d.interfaces.size()));
  for (const auto &i : d.interfaces) {
    out.insert(out.end(), {i.number, i.interfaceClass, i.subClass, i.protocol, uint8_t(i.endpoints.size())});
    for (const auto &e : i.endpoints) {
      out.insert(out.end(), {e.address, e.attributes});
      PutLe(out, e.maxPacketSize, 2);
    }
  }
}

// Reads the records of `data` in order; false when a record runs past the end (nothing is trusted).
inline bool ParseDevices(std::span<const uint8_t> data, std::vector<DeviceRecord> &out) {
  size_t pos = 0;
  auto need = [&](size_t n) { return data.size() - pos >= n; };
  while (pos < data.size()) {
    DeviceRecord d;
    if (!need(14)) return false;
    d.session = GetLe(&data[pos], 8);
    d.vendorId = uint16_t(GetLe(&data[pos + 8], 2));
    d.productId = uint16_t(GetLe(&data[pos + 10], 2));
    d.bus = data[pos + 12];
    size_t ports = data[pos + 13];
    pos += 14;
    if (!need(ports + 1)) return false;
    d.ports.assign(data.begin() + pos, data.begin() + pos + ports);
    pos += ports;
    size_t interfaces = data[pos++];
    for (size_t i = 0; i < interfaces; ++i) {
      if (!need(5)) return false;
      InterfaceRecord r{data[pos], data[pos + 1], data[pos + 2], data[pos + 3], {}};
      size_t endpoints = data[pos + 4];
      pos += 5;
      if (!need(endpoints * 4)) return false;
      for (size_t e = 0; e < endpoints; ++e, pos += 4)
        r.endpoints.push_back({data[pos], data[pos + 1], uint16_t(GetLe(&data[pos + 2], 2))});
      d.interfaces.push_back(std::move(r));
    }
    out.push_back(std::move(d));
  }
  return true;
}

// ---- sockets ----

// The bus socket: ORVESSA_VUSB_SOCKET, else <XDG_RUNTIME_DIR>/orvessa-vusb/bus, else a per-user folder
// in /tmp when the session has no runtime folder.
inline std::string DefaultSocketPath() {
  if (const char *p = std::getenv("ORVESSA_VUSB_SOCKET"); p != nullptr && *p != '\0') return p;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime != nullptr && *runtime != '\0'
                           ? std::string(runtime) + "/orvessa-vusb"
                           : "/tmp/orvessa-vusb-" + std::to_string(geteuid());
  return folder + "/bus";
}

inline std::string FolderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folder that holds a socket must be a real folder of this user that nobody else can write to; it is
// created with mode 0700 when `create` is set and it is missing.
inline bool CheckPrivateFolder(const std::string &folder, bool create, std::string *error) {
  if (create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = "cannot create " + folder + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = folder + " is not a folder";
    return false;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
    if (error) *error = folder + " must belong to this user with mode 0700";
    return false;
  }
  return true;
}

// The process on the other end of a connected socket runs as this user.
inline bool PeerIsSameUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == geteuid();
}

inline bool FillAddress(const std::string &path, sockaddr_un &addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// Connects to the bus and checks the folder and the peer; -1 on any failure.
inline int Connect(const std::string &path) {
  sockaddr_un addr;
  if (!FillAddress(path, addr) || !CheckPrivateFolder(FolderOf(path), false, nullptr)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || !PeerIsSameUser(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendMessage(int fd, const Bytes &msg) {
  ssize_t n = send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  return n == ssize_t(msg.size());
}

enum class RecvResult { Ok, Closed, TimedOut, Error };

// Waits at most `timeoutMs` (-1: no limit) for one message; a message larger than kMaxMessage is an error.
inline RecvResult ReceiveMessage(int fd, Bytes &msg, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = poll(&p, 1, timeoutMs);
  while (r < 0 && errno == EINTR);
  if (r == 0) return RecvResult::TimedOut;
  if (r < 0) return RecvResult::Error;
  msg.resize(kMaxMessage + 1);
  ssize_t n;
  do n = recv(fd, msg.data(), msg.size(), MSG_TRUNC);
  while (n < 0 && errno == EINTR);
  if (n == 0) return RecvResult::Closed;
  if (n < 0 || size_t(n) > kMaxMessage) return RecvResult::Error;
  msg.resize(size_t(n));
  return RecvResult::Ok;
}

}  // namespace talv::usb::wire
