#include "sim/karnelo/fake_tokra_token.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace talv::sim {

namespace {

constexpr uint16_t kDeviceFile = 0xA310;
constexpr uint16_t kTokenInfoFile = 0xA311;
constexpr uint16_t kStoreHeader = 0xA312;
constexpr uint16_t kStorePublic = 0xA313;
constexpr uint16_t kStorePrivate = 0xA314;
constexpr uint16_t kApplication = 0xDF20;

TokenBytes Status(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

TokenBytes WithStatus(TokenBytes data, uint16_t sw = 0x9000) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  return data;
}

void PutLe32(TokenBytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutText(TokenBytes& b, size_t at, size_t room, const std::string& text, uint8_t pad) {
  std::fill(b.begin() + at, b.begin() + at + room, pad);
  std::memcpy(b.data() + at, text.data(), std::min(room, text.size()));
}

}  // namespace

FakeTokraToken::FakeTokraToken() {
  TokenBytes device(32, 0);
  PutText(device, 4, 4, "4861", 0);
  device[8] = 8;                       // key-pair slots
  PutLe32(device, 10, 0x00000002);     // feature word: PIN entry on the token available
  m_files[kDeviceFile] = device;

  TokenBytes info(256, 0);
  PutText(info, 4, 32, "Karnelo Token", ' ');
  PutText(info, 36, 32, "Karnelo Corporation", ' ');
  PutText(info, 68, 16, "K3QX", ' ');
  PutLe32(info, 104, 16);              // sessions
  PutLe32(info, 120, 16);              // max PIN length
  PutLe32(info, 124, 6);               // min PIN length
  PutLe32(info, 128, 0x8000);          // total public memory
  PutLe32(info, 132, 0x8000);
  PutLe32(info, 136, 0x4000);          // total private memory
  PutLe32(info, 140, 0x4000);
  m_files[kTokenInfoFile] = info;

  m_files[kStoreHeader] = TokenBytes(228, 0);
  m_files[kStorePublic] = TokenBytes(0x8000, 0);
  m_files[kStorePrivate] = TokenBytes(0x4000, 0);
  m_files[kApplication] = TokenBytes();

  m_deviceInfo.assign(84, 0);
  PutText(m_deviceInfo, 4, 4, "K3QX", 0);
  SetSerial("KRN0000000000001");
}

void FakeTokraToken::SetLabel(const std::string& label) { PutText(m_files[kTokenInfoFile], 4, 32, label, ' '); }

void FakeTokraToken::SetSerial(const std::string& serial) {
  PutText(m_deviceInfo, 52, 16, serial, '0');
  PutText(m_files[kTokenInfoFile], 84, 16, serial, '0');
}

void FakeTokraToken::SetModel(const std::string& model) { PutText(m_files[kDeviceFile], 4, 4, model, '0'); }

void FakeTokraToken::SetPinStatus(bool user, uint8_t flag, uint8_t maximum, uint8_t left) {
  (user ? m_userStatus : m_soStatus) = {flag, maximum, left, 0};
}

void FakeTokraToken::SetSettings(uint8_t first, uint8_t second) { m_settings = {first, second}; }

TokenBytes FakeTokraToken::Transmit(const TokenBytes& c) {
  if (c.size() < 3) return Status(0x6700);
  // Pseudo-commands the daemon answers itself.
  if (c[0] == 0x11 && c[1] == 0x11) {
    switch (c[2]) {
      case 0x00: return WithStatus({0x00, m_capability});
      case 0x01:
        if (c.size() != 7) return Status(0x6700);
        m_pinFlags = (uint32_t{c[3]} << 24) | (c[4] << 16) | (c[5] << 8) | c[6];
        return Status(0x9000);
      case 0x04: ++m_cacheDrops; return Status(0x9000);
      default: return Status(0x6A86);
    }
  }
  if (c.size() < 5) return Status(0x6700);
  const uint8_t cla = c[0], ins = c[1], p1 = c[2], p2 = c[3];
  if (cla == 0x00 && ins == 0xA4) {
    if (c.size() != 7 || c[4] != 2) return Status(0x6700);
    const uint16_t id = static_cast<uint16_t>(c[5] << 8 | c[6]);
    if (m_files.count(id) == 0) return Status(0x6A82);
    m_selected = id;
    return Status(0x9000);
  }
  if (cla == 0x00 && ins == 0xB0) return ReadBinary(c);
  if (cla == 0x00 && ins == 0xD6) return UpdateBinary(c);
  if (cla == 0x00 && ins == 0x84) {
    if (c.size() != 5 || c[4] == 0) return Status(0x6700);
    TokenBytes random(c[4]);
    RAND_bytes(random.data(), static_cast<int>(random.size()));
    return WithStatus(random);
  }
  if (cla == 0xF0 && ins == 0xF6 && p1 == 0 && p2 == 0) return WithStatus(m_deviceInfo);
  if (cla == 0x10 && ins == 0xF6) {
    if (p1 == 0x00 && p2 == 0x10) return WithStatus({m_userStatus.begin(), m_userStatus.end()});
    if (p1 == 0x00 && p2 == 0x11) return WithStatus({m_soStatus.begin(), m_soStatus.end()});
    if ((p1 == 0x01 || p1 == 0x02) && p2 == 0x11) {
      // Counters: 16 + used tries in the first two digits, no serial part.
      TokenBytes counters(23, 0);
      counters[0] = 1;
      counters[1] = 6;
      counters[22] = static_cast<uint8_t>(m_userStatus[1] - m_userStatus[2]);
      return WithStatus(counters);
    }
    return Status(0x6A86);
  }
  if (cla == 0xF0 && ins == 0xFD) {
    if (p1 == 0 && p2 == 0) return WithStatus({m_settings[0], m_settings[1]});
    if ((p1 == 1 || p1 == 2) && p2 == 1) return WithStatus({0x00, p1});
    return Status(0x6A86);
  }
  if (cla == 0xF0 && ins == 0xFE) {
    if (c.size() != 6 || (p2 != 1 && p2 != 2)) return Status(0x6700);
    m_settings[p2 - 1] = c[5];
    return Status(0x9000);
  }
  if ((cla == 0xE4 || cla == 0xE0) && ins == 0xB4) return Status(0x6A88);  // no key in any slot
  return Status(0x6D00);
}

TokenBytes FakeTokraToken::ReadBinary(const TokenBytes& c) {
  if (m_selected < 0) return Status(0x6986);
  const size_t offset = static_cast<size_t>(c[2] << 8 | c[3]);
  size_t length;
  if (c.size() == 5) {
    length = c[4] == 0 ? 256 : c[4];
  } else if (c.size() == 7 && c[4] == 0) {
    length = static_cast<size_t>(c[5] << 8 | c[6]);
  } else {
    return Status(0x6700);
  }
  const TokenBytes& file = m_files[static_cast<uint16_t>(m_selected)];
  if (offset > file.size() || length > file.size() - offset) return Status(0x6B00);
  return WithStatus(TokenBytes(file.begin() + offset, file.begin() + offset + length));
}

TokenBytes FakeTokraToken::UpdateBinary(const TokenBytes& c) {
  if (m_selected < 0) return Status(0x6986);
  const size_t offset = static_cast<size_t>(c[2] << 8 | c[3]);
  size_t length, header;
  if (c[4] != 0) {
    length = c[4], header = 5;
  } else if (c.size() >= 7) {
    length = static_cast<size_t>(c[5] << 8 | c[6]), header = 7;
  } else {
    return Status(0x6700);
  }
  if (c.size() != header + length) return Status(0x6700);
  TokenBytes& file = m_files[static_cast<uint16_t>(m_selected)];
  if (offset > file.size() || length > file.size() - offset) return Status(0x6B00);
  std::copy(c.begin() + header, c.end(), file.begin() + offset);
  return Status(0x9000);
}

}  // namespace talv::sim
