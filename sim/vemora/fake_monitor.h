// The fake monitor service: the six messages of the monitor's port with the masking rule, up to four
// tokens with names and 8-digit handles, APDUs forwarded to pluggable tokens, fault injection and a log of
// the requests (unmasked). The session key agreed on a connection applies to that connection only.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/msgport/message_port_server.h"
#include "sim/vemora/scripted_token.h"

namespace talv::sim::vemora {

enum class MonitorFault {
  None,
  WrongSessionStatus,   // the session-key reply carries status 00006F00
  ShortSessionReply,    // the session-key reply has 23 bytes
  WrongStatus,          // the faulted message answers status 00006A82
  DisconnectNineThousand,  // a disconnect answers 00036864 instead of 00000001
  TooManyDevices,       // the device count reads 0005
  OversizedNames,       // the name area length reads 0513
  OversizedResponse,    // the response length reads 1025
  ShortTransmitReply,   // the transmit reply ends before its stated length
  ShortReply,           // the faulted message's reply is cut below its minimum
  Delay,                // the faulted message is answered after the set delay
  CloseWithoutReply,    // the faulted message gets no reply
  BadMasking,           // the faulted message's reply is masked with another key
};

struct LoggedRequest {
  uint32_t messageId;
  Bytes payload;  // unmasked
};

class FakeMonitor {
 public:
  static constexpr const char *kPortName = "VEMO_TALV_MONITER_KEY";

  explicit FakeMonitor(std::string folder);
  ~FakeMonitor();

  bool start();
  void stop();

  // Plugs a token under a name (at most four are listed).
  void addToken(const std::string &name, std::shared_ptr<MonitoredToken> token);
  // The fault applies to one message id (0: every message it can apply to).
  void setFault(MonitorFault fault, uint32_t messageId = 0);
  void setDelay(std::chrono::milliseconds delay);
  // The 16 bytes that VM_MSG_GET_DATA answers (random unless set).
  void setChannelData(const Bytes &data);

  std::vector<LoggedRequest> log() const;
  void clearLog();
  size_t openHandles() const;

 private:
  class Connection;
  friend class Connection;

  struct Slot {
    std::string name;
    std::shared_ptr<MonitoredToken> token;
  };

  bool faultApplies(MonitorFault fault, uint32_t messageId) const;
  std::chrono::milliseconds delay() const;
  void record(uint32_t id, const Bytes &plain);
  std::optional<Bytes> answer(uint32_t id, const Bytes &plain);
  Bytes enumerate();
  Bytes connect(const Bytes &name);
  Bytes disconnect(const Bytes &plain);
  Bytes transmit(const Bytes &plain);

  std::string folder_;
  std::unique_ptr<talv::msgport::PortServer> server_;
  mutable std::mutex mutex_;
  std::vector<Slot> tokens_;
  std::vector<std::pair<unsigned long, size_t>> handles_;  // handle -> token index
  unsigned long nextHandle_ = 12;
  MonitorFault fault_ = MonitorFault::None;
  uint32_t faultMessage_ = 0;
  std::chrono::milliseconds delay_{0};
  Bytes channelData_;
  std::vector<LoggedRequest> log_;
};

}  // namespace talv::sim::vemora
