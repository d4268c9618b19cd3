#include "sim/karnelo/fake_tokra_token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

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

FakeTokraToken::~FakeTokraToken() { EVP_PKEY_free(static_cast<EVP_PKEY*>(m_rsaKey)); }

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

void FakeTokraToken::SetRsaPinProtection(bool on) {
  // Device information byte 77 lands at offset 81 of the library's configuration record.
  m_deviceInfo[77] = on ? (m_deviceInfo[77] | 1) : (m_deviceInfo[77] & ~1);
}

void FakeTokraToken::SetRsaBits(int bits) {
  if (bits == m_rsaBits) return;
  m_rsaBits = bits;
  EVP_PKEY_free(static_cast<EVP_PKEY*>(m_rsaKey));
  m_rsaKey = nullptr;
}

void FakeTokraToken::SetFeatures(uint32_t word) { PutLe32(m_files[kDeviceFile], 10, word); }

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
    m_challenge = random;
    return WithStatus(random);
  }
  if (cla == 0xFD) {
    if (ins == 0x00 && p1 == 0x00 && p2 == 0x00) return Poll();
    if (ins == 0x09 && p1 == 0x1B) {
      ++m_endWaits;
      m_pending = Pending::None;
      return Status(0x9000);
    }
    if (ins == 0x00 && p2 == 0xDA) return Status(0x9000);
    return Status(0x6A86);
  }
  if (cla == 0x84 && (ins == 0x20 || ins == 0x24)) return PinCommand(c);
  if (cla == 0xE0 && ins == 0xF0 && p1 == 0x00) return PinCommand(c);
  if (cla == 0xE0 && ins == 0xF0 && p1 == 0x80) return WithStatus({0x01});
  if (cla == 0x00 && ins == 0x82) return ExternalAuthenticate(c);
  if (cla == 0x80 && ins == 0x5E) return ReloadPin(c);
  if (cla == 0x84 && ins == 0xD4 && p1 == 0x01 && p2 == 0x01) return ChangeSoKey(c);
  if (cla == 0xE0 && ins == 0xB4 && p2 == 0x1B && (p1 == 1 || p1 == 2)) return PublicKeyPart(p1);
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

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Two-key 3DES ECB without padding, as three-key 3DES with the first key repeated.
TokenBytes TripleDes(bool encrypt, const TokenBytes& key16, const TokenBytes& in) {
  uint8_t key[24];
  std::memcpy(key, key16.data(), 16);
  std::memcpy(key + 16, key16.data(), 8);
  CipherCtx c;
  TokenBytes out(in.size() + 8);
  int n = 0, tail = 0;
  EVP_CipherInit_ex(c.ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c.ctx, 0);
  EVP_CipherUpdate(c.ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c.ctx, out.data() + n, &tail);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

TokenBytes Padded(const TokenBytes& value, uint8_t pad) {
  TokenBytes block(16, pad);
  std::copy(value.begin(), value.begin() + static_cast<long>(std::min<size_t>(16, value.size())), block.begin());
  return block;
}

}  // namespace

bool FakeTokraToken::CommandData(const TokenBytes& c, TokenBytes& data) {
  if (c.size() < 5) return false;
  size_t length = c[4], header = 5;
  if (c[4] == 0 && c.size() >= 7) length = static_cast<size_t>(c[5] << 8 | c[6]), header = 7;
  if (c.size() != header + length) return false;
  data.assign(c.begin() + static_cast<long>(header), c.end());
  return true;
}

void FakeTokraToken::EnsureRsaKey() {
  if (m_rsaKey == nullptr) m_rsaKey = EVP_RSA_gen(static_cast<unsigned>(m_rsaBits));
}

TokenBytes FakeTokraToken::PublicKeyPart(uint8_t part) {
  EnsureRsaKey();
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(m_rsaKey), part == 1 ? "n" : "e", &value);
  TokenBytes bytes(static_cast<size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, bytes.data());
  BN_free(value);
  return WithStatus(bytes);
}

bool FakeTokraToken::Unwrap(const TokenBytes& cipher, TokenBytes& plain) {
  EnsureRsaKey();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(m_rsaKey), nullptr);
  size_t size = 0;
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, nullptr, &size, cipher.data(), cipher.size()) == 1;
  if (ok) {
    plain.assign(size, 0);
    ok = EVP_PKEY_decrypt(ctx, plain.data(), &size, cipher.data(), cipher.size()) == 1;
    plain.resize(size);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok || plain.size() < 8 || m_challenge.size() != 8 ||
      !std::equal(m_challenge.begin(), m_challenge.end(), plain.end() - 8))
    return false;
  plain.resize(plain.size() - 8);
  m_challenge.clear();  // a challenge serves one command
  return true;
}

TokenBytes FakeTokraToken::PinCommand(const TokenBytes& c) {
  TokenBytes data;
  if (!CommandData(c, data)) return Status(0x6700);
  const bool init = c[0] == 0xE0;
  const bool wrapped = !init || (m_deviceInfo[77] & 1) != 0;
  TokenBytes plain = data;
  if (wrapped && !Unwrap(data, plain)) return Status(0x6A80);
  if (!init && m_userStatus[2] == 0 && c[1] == 0x20) return Status(0x6983);
  m_polls = 0;
  if (init) {
    m_pending = Pending::Init;
    m_pendingPin = plain;
  } else if (c[1] == 0x20) {
    m_pending = Pending::Verify;
    m_pendingPin = plain;
  } else {
    // old PIN or SO key, one zero byte, new PIN
    m_pending = Pending::WrongChange;
    for (size_t i = 0; i < plain.size(); ++i) {
      if (plain[i] != 0) continue;
      const TokenBytes first(plain.begin(), plain.begin() + static_cast<long>(i));
      if (first == m_userPin || first == m_soKey) {
        m_pending = first == m_userPin ? Pending::Change : Pending::Set;
        m_pendingPin.assign(plain.begin() + static_cast<long>(i) + 1, plain.end());
        break;
      }
    }
  }
  return Status(0x9001);
}

TokenBytes FakeTokraToken::WrongPin() {
  if (m_userStatus[2] > 0) --m_userStatus[2];
  return Status(m_userStatus[2] == 0 ? 0x6983 : static_cast<uint16_t>(0x63C0 | m_userStatus[2]));
}

TokenBytes FakeTokraToken::Poll() {
  if (m_pending == Pending::None) return Status(0x6985);
  if (m_button == Button::Never || m_polls++ < m_pollsBeforeAnswer) return Status(0x9001);
  const Pending pending = m_pending;
  m_pending = Pending::None;
  if (m_button == Button::Refuse) return Status(0x900F);
  if (m_button == Button::Cancel) return Status(0x900C);
  switch (pending) {
    case Pending::Verify:
      if (m_pendingPin != m_userPin) return WrongPin();
      break;
    case Pending::WrongChange:
      return WrongPin();
    default:
      m_userPin = m_pendingPin;
      break;
  }
  m_userStatus[2] = m_userStatus[1];
  return Status(0x9000);
}

TokenBytes FakeTokraToken::ExternalAuthenticate(const TokenBytes& c) {
  if (c.size() != 9 || c[4] != 4 || m_challenge.size() != 8) return Status(0x6700);
  const TokenBytes expected = TripleDes(true, Padded(m_soKey, 0x5A), m_challenge);
  m_challenge.clear();
  if (!std::equal(c.begin() + 5, c.end(), expected.begin())) return Status(0x6982);
  return Status(0x9000);
}

TokenBytes FakeTokraToken::ReloadPin(const TokenBytes& c) {
  TokenBytes data;
  if (!CommandData(c, data) || data.size() != 20 || m_challenge.size() != 8) return Status(0x6700);
  const TokenBytes proof = TripleDes(true, Padded(m_soKey, 0x5A), m_challenge);
  if (!std::equal(data.begin(), data.begin() + 4, proof.begin())) return Status(0x6982);
  static const uint8_t kMask[16] = {0xA5, 0xC3, 0xF0, 0x0F, 0x5A, 0x3C, 0x0F, 0xF0,
                                    0xA5, 0xC3, 0xF0, 0x0F, 0x5A, 0x3C, 0x0F, 0xF0};
  TokenBytes pin;
  for (size_t i = 0; i < 16; ++i) pin.push_back(data[4 + i] ^ kMask[i] ^ m_challenge[i % 8]);
  m_challenge.clear();
  while (!pin.empty() && pin.back() == 0xFF) pin.pop_back();
  m_userPin = pin;
  m_userStatus[2] = m_userStatus[1];
  return Status(0x9000);
}

TokenBytes FakeTokraToken::ChangeSoKey(const TokenBytes& c) {
  if (c.size() != 33 || m_challenge.size() != 4) return Status(0x6700);
  const TokenBytes key = Padded(m_soKey, 0x5A);
  // Retail MAC: single DES chaining under the first key half, the last block through 3DES.
  TokenBytes input(c.begin(), c.begin() + 29);
  input.insert(input.end(), {0x80, 0x00, 0x00});
  for (int i = 0; i < 4; ++i) input[static_cast<size_t>(i)] ^= m_challenge[static_cast<size_t>(i)];
  m_challenge.clear();
  const TokenBytes single(key.begin(), key.begin() + 8);
  TokenBytes singleKey = single;
  singleKey.insert(singleKey.end(), single.begin(), single.end());
  TokenBytes chain(8, 0);
  for (size_t at = 0; at < 32; at += 8) {
    for (size_t i = 0; i < 8; ++i) chain[i] ^= input[at + i];
    chain = TripleDes(true, at + 8 < 32 ? singleKey : key, chain);
  }
  if (!std::equal(c.begin() + 29, c.end(), chain.begin())) return Status(0x6988);
  const TokenBytes plain = TripleDes(false, key, TokenBytes(c.begin() + 5, c.begin() + 29));
  if (plain[0] != 0x10 || plain[17] != 0x80) return Status(0x6A80);
  TokenBytes newKey(plain.begin() + 1, plain.begin() + 17);
  while (!newKey.empty() && newKey.back() == 0x5A) newKey.pop_back();
  m_soKey = newKey;
  return Status(0x9000);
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
