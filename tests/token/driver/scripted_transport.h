// A transport whose devices, connections and card answers a test scripts. It stands in for one transport
// kind through the device layer's override, so the Drv API runs without USB.
#pragma once

#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "token/driver/drv_api.h"

namespace talv::testing {

using Bytes = std::vector<u8>;

class ScriptedTransport {
 public:
  struct Reply {
    Bytes data;  // without the status word
    u32 rc = 0;  // 0 for 9000, else the transport's result (0xE061xxxx for a status word)
  };
  struct Device {
    std::string path;
    u32 vidPid;
    bool attached = true;
  };

  static ScriptedTransport &Get() {
    static ScriptedTransport t;
    return t;
  }

  void Install(u32 kind = DRV_TRANSPORT_HID) {
    *this = ScriptedTransport{};
    static const BlkDrvProtocolFuncTag table{Init, Final, List, Connect, nullptr, CheckDev, Disconnect, SendApdu, Reset};
    qe::drv::OverrideProtocolForTesting(kind, &table);
  }
  static void Uninstall(u32 kind = DRV_TRANSPORT_HID) { qe::drv::OverrideProtocolForTesting(kind, nullptr); }

  void Plug(const std::string &path, u32 vidPid = 0x3C71D080) { devices.push_back({path, vidPid}); }
  void Pull(const std::string &path) {
    for (auto &d : devices)
      if (d.path == path) d.attached = false;
  }
  void Answer(Bytes data, u32 rc = 0) { answers.push_back({std::move(data), rc}); }
  void Status(u16 sw) { answers.push_back({{}, sw == 0x9000 ? 0u : 0xE0610000u | sw}); }

  std::vector<Device> devices;
  std::deque<Reply> answers;
  // When set, answers every command (the scripted answers are not used).
  std::function<Reply(const Bytes &command)> responder;
  std::vector<Bytes> sent;
  u32 connectResult = 0;  // non-zero: every Connect fails with it
  u32 inits = 0, finals = 0, connects = 0, disconnects = 0;

 private:
  static u32 Init() { return ++Get().inits, 0u; }
  static u32 Final() { return ++Get().finals, 0u; }
  static u32 List(PFN_DrvListCheck check, PFN_DrvListInsert insert, void *context) {
    for (auto &d : Get().devices)
      if (d.attached && check(d.path.c_str(), d.vidPid, DRV_TRANSPORT_HID) == 0)
        insert(d.path.c_str(), nullptr, d.vidPid, DRV_TRANSPORT_HID, context);
    return 0;
  }
  // Handles are the device's index + 1.
  static u32 Connect(const char *path, u32, u64 *connection) {
    auto &t = Get();
    if (t.connectResult != 0) return t.connectResult;
    for (size_t i = 0; i < t.devices.size(); ++i)
      if (t.devices[i].attached && t.devices[i].path == path) {
        ++t.connects;
        *connection = i + 1;
        return 0;
      }
    return DRV_ERR_DEVICE_GONE;
  }
  static u32 CheckDev(u64 connection) {
    auto &t = Get();
    return connection >= 1 && connection <= t.devices.size() && t.devices[connection - 1].attached ? 0u
                                                                                                : DRV_ERR_DEVICE_GONE;
  }
  static u32 Disconnect(u64) { return ++Get().disconnects, 0u; }
  static u32 SendApdu(u64, u32, const u8 *apdu, u32 len, u8 *resp, u32 *respLen) {
    auto &t = Get();
    t.sent.emplace_back(apdu, apdu + len);
    Reply a;
    if (t.responder) {
      a = t.responder(t.sent.back());
    } else {
      if (t.answers.empty()) return 0xE0616D00;
      a = std::move(t.answers.front());
      t.answers.pop_front();
    }
    if (!a.data.empty()) std::memcpy(resp, a.data.data(), a.data.size());
    if (respLen != nullptr) *respLen = static_cast<u32>(a.data.size());
    return a.rc;
  }
  static u32 Reset(u64, u8 *, u32 *atrLen) {
    if (atrLen != nullptr) *atrLen = 0;
    return 0;
  }
};

// A driver configuration with HID on and the given include entries.
inline BlkDriverConfigTag HidConfig(u32 configId, std::vector<u32> include = {0x3C71FFFF}, std::vector<u32> exclude = {}) {
  BlkDriverConfigTag cfg{};
  cfg.configId = configId;
  cfg.transportFlags = 1;
  cfg.include[0].count = static_cast<u32>(include.size());
  for (size_t i = 0; i < include.size(); ++i) cfg.include[0].entries[i] = include[i];
  cfg.exclude[0].count = static_cast<u32>(exclude.size());
  for (size_t i = 0; i < exclude.size(); ++i) cfg.exclude[0].entries[i] = exclude[i];
  return cfg;
}

// A config id no other test process uses, so that each test has its own device table.
inline u32 UniqueConfigId() {
  static u32 n = 0;
  return (static_cast<u32>(getpid()) << 8) ^ ++n;
}

}  // namespace talv::testing
