// The token emulator host: holds virtual devices, serves them on the virtual USB bus socket, injects faults
// and logs every transfer. The program talv-usbhost wraps it with a command line and a control socket;
// tests run it in their own process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/usbhost/virtual_device.h"

namespace talv::usbhost {

enum class TransferKind : uint8_t { Any = 0, ControlOut, ControlIn, BulkOut, BulkIn, Claim, ClearHalt };

// One injected fault. It applies to transfers that match `kind` and `session` (0 = any device): the first
// `skip` matching transfers pass, the next `count` ones (-1 = all) get the fault.
struct Fault {
  enum class Effect {
    NoDevice,    // answer "device gone"
    Timeout,     // answer "time-out" at once (the client's time-out is only recorded)
    Stall,       // answer "stalled"
    Io,          // answer "transfer failed"
    ShortRead,   // an IN transfer loses its last `bytes` bytes
    LongRead,    // an IN transfer gains `bytes` bytes of 0xEE (cut at the room and reported as Overflow)
    Delay,       // the transfer runs after `delayMs` milliseconds
    PullDuring,  // the device is pulled when the transfer arrives, which then fails with NoDevice
  };
  Effect effect = Effect::Io;
  TransferKind kind = TransferKind::Any;
  uint64_t session = 0;
  int skip = 0;
  int count = 1;
  uint32_t bytes = 0;
  uint32_t delayMs = 0;
};

struct TransferRecord {
  uint64_t session = 0;
  TransferKind kind = TransferKind::Any;
  uint8_t endpoint = 0;   // endpoint, or report id for HID feature reports, or interface for Claim
  uint32_t requested = 0; // bytes asked for (IN) or sent (OUT)
  Bytes data;             // bytes that went over the bus
  TransferStatus status = TransferStatus::Ok;
};

struct PluggedDevice {
  uint64_t session = 0;
  DeviceDescriptor descriptor;
};

class UsbHost {
 public:
  UsbHost();
  ~UsbHost();
  UsbHost(const UsbHost &) = delete;
  UsbHost &operator=(const UsbHost &) = delete;

  // Plugs a device and announces it to every subscriber; answers its session id (new for every plug).
  uint64_t Plug(VirtualDevice device);
  // Pulls a device; false when no such device is plugged.
  bool Pull(uint64_t session);
  std::vector<PluggedDevice> Devices() const;

  void InjectFault(const Fault &fault);
  void ClearFaults();

  std::vector<TransferRecord> Log() const;
  void ClearLog();
  // Number of logged transfers of one kind (Any counts all).
  size_t CountTransfers(TransferKind kind = TransferKind::Any) const;

  // Serves the bus on a SOCK_SEQPACKET socket at `socketPath`. The folder that holds it is created with mode
  // 0700 when missing and must belong to this user; peers of another user are refused. False with a reason
  // when the socket cannot be set up.
  bool Listen(const std::string &socketPath, std::string *error);
  // Stops serving: closes the socket and every connection and joins the serving threads.
  void Shutdown();

  // The transfers themselves, as the socket server runs them (also usable directly).
  TransferStatus Claim(uint64_t session, uint8_t interfaceNumber);
  TransferStatus Control(uint64_t session, const SetupPacket &setup, Bytes &data);
  TransferStatus BulkOut(uint64_t session, uint8_t endpoint, std::span<const uint8_t> data);
  TransferStatus BulkIn(uint64_t session, uint8_t endpoint, uint32_t maxLength, Bytes &data);
  TransferStatus ClearHalt(uint64_t session, uint8_t endpoint);

 private:
  struct Plugged;
  struct Connection;

  std::shared_ptr<Plugged> Find(uint64_t session) const;
  std::shared_ptr<VirtualInterface> InterfaceForEndpoint(const Plugged &device, uint8_t endpoint) const;
  std::shared_ptr<VirtualInterface> InterfaceByNumber(const Plugged &device, uint8_t number) const;
  // Applies the first matching fault; true when it decided the outcome (`status` set).
  bool ApplyFault(uint64_t session, TransferKind kind, TransferStatus &status, Fault *dataFault);
  void Record(TransferRecord record);
  void Announce(bool arrived, const PluggedDevice &device);
  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> connection);
  void JoinFinished();

  mutable std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<Plugged>> devices_;
  uint64_t nextSession_ = 0x100000001ull;
  std::vector<Fault> faults_;
  std::vector<TransferRecord> log_;

  std::mutex serveMutex_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::string socketPath_;
  std::thread acceptThread_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> finished_;  // serving threads whose connection ended, not yet joined
  std::atomic<bool> stopping_{false};
};

}  // namespace talv::usbhost
