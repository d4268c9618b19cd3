// A token behind the fake monitor: answers each command APDU with a response APDU (status word included).
// The scripted token answers from a table and records what it was sent; the token emulator of the command set
// (emulated_token.h) plugs in the same way.
#pragma once

#include <map>
#include <string>
#include <mutex>
#include <vector>

#include "platform/msgport/message_port.h"

namespace talv::sim::vemora {

using Bytes = talv::msgport::Bytes;

class MonitoredToken {
 public:
  virtual ~MonitoredToken() = default;
  virtual Bytes process(const Bytes &apdu) = 0;
  // The 16 bytes that the monitor and its tokens share (the monitor hands them out as VM_MSG_GET_DATA).
  virtual void shareChannelData(const Bytes &) {}
};

class ScriptedToken : public MonitoredToken {
 public:
  // The answer to one exact command; commands without an answer get fallback (6D00 unless set).
  void answer(const Bytes &command, const Bytes &response);
  void setFallback(const Bytes &response);
  Bytes process(const Bytes &apdu) override;
  std::vector<Bytes> received() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Bytes> answers_;  // keyed by the command bytes
  Bytes fallback_{0x6D, 0x00};
  std::vector<Bytes> received_;
};

}  // namespace talv::sim::vemora
