// The token behind one slot socket of the fake daemon: files, device information, PIN status words,
// random challenges, settings and the daemon's per-token pseudo-commands. Its random bytes come from
// OpenSSL. The choices where the token's inner working is open are listed in sim/README.md.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace talv::sim {

using TokenBytes = std::vector<uint8_t>;

class FakeTokraToken {
 public:
  FakeTokraToken();

  // The label (at most 32 bytes, blank-padded on the token), the 16-character serial, the 4-digit model.
  void SetLabel(const std::string& label);
  void SetSerial(const std::string& serial);
  void SetModel(const std::string& model);
  // Status word of the user (user = true) or SO PIN: flag, maximum tries, tries left.
  void SetPinStatus(bool user, uint8_t flag, uint8_t maximum, uint8_t left);
  void SetSettings(uint8_t first, uint8_t second);
  void SetCapability(uint8_t byte) { m_capability = byte; }

  // One command APDU (or daemon pseudo-command) in, response data and status word out.
  TokenBytes Transmit(const TokenBytes& command);

  const TokenBytes& File(uint16_t id) const { return m_files.at(id); }
  uint32_t PinFlags() const { return m_pinFlags; }
  uint32_t CacheDrops() const { return m_cacheDrops; }

 private:
  TokenBytes ReadBinary(const TokenBytes& c);
  TokenBytes UpdateBinary(const TokenBytes& c);

  std::map<uint16_t, TokenBytes> m_files;
  int m_selected = -1;
  TokenBytes m_deviceInfo;
  std::array<uint8_t, 4> m_userStatus{0x00, 10, 10, 0};
  std::array<uint8_t, 4> m_soStatus{0x00, 10, 10, 0};
  std::array<uint8_t, 2> m_settings{0x01, 0x00};
  uint8_t m_capability = 0x02;
  uint32_t m_pinFlags = 0;
  uint32_t m_cacheDrops = 0;
};

}  // namespace talv::sim
