/*
 * Emulates a smart-card token: Transmit takes one command as bytes, picks a handler by its first
 * four bytes and returns the answer data followed by a two-byte status. Operations that wait for
 * the user only note what to do in m_pending and answer 9001; the host then sends FD 00 00 00
 * until Poll carries the operation out or refuses it. Commands that prove a secret need a random
 * challenge fetched just before with 00 84, and use it up when they succeed. Device data lives in
 * byte files that are selected, read and written by offset. Nothing here takes a lock, so calls on
 * one object must not overlap.
 */
#include "sim/karnelo/fake_tokra_token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

namespace talv::sim {

namespace {

// Ids that the select command accepts. The device file holds the model at offset 4, the number of
// key slots at 8 and the feature word at 10; DeleteKeys and UnlockCommand read it again on each
// command, so a change to it alters their behaviour.
constexpr uint16_t kDeviceFile = 0xA310;
constexpr uint16_t kTokenInfoFile = 0xA311;
constexpr uint16_t kStoreHeader = 0xA312;
constexpr uint16_t kStorePublic = 0xA313;
constexpr uint16_t kStorePrivate = 0xA314;
constexpr uint16_t kApplication = 0xDF20;

TokenBytes Status(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

// The status goes after the data, high byte first: data 01 with 0x9000 becomes 01 90 00.
TokenBytes WithStatus(TokenBytes data, uint16_t sw = 0x9000) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  return data;
}

// Does not grow the buffer: at + 4 must lie within it. The value 0x8000 is stored as 00 80 00 00.
void PutLe32(TokenBytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Fills the whole field before copying, so no rest of a longer earlier text remains. Text beyond
// room is cut and there is no terminating zero; the field must lie inside the buffer.
void PutText(TokenBytes& b, size_t at, size_t room, const std::string& text, uint8_t pad) {
  std::fill(b.begin() + at, b.begin() + at + room, pad);
  std::memcpy(b.data() + at, text.data(), std::min(room, text.size()));
}

}  // namespace

// The token owns its OpenSSL keys through void pointers, so they must be freed by hand. m_rsaKey
// may still be null here, which EVP_PKEY_free accepts.
FakeTokraToken::~FakeTokraToken() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(m_rsaKey));
  for (auto& [number, key] : m_keys) EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
}

// Replaces the queue of PINs that will be "typed"; PollEntry takes them from the front, one for
// each entry step.
void FakeTokraToken::SetKeypadEntries(const std::vector<std::string>& entries) {
  m_keypad.clear();
  for (const std::string& e : entries) m_keypad.emplace_back(e.begin(), e.end());
}

// If OpenSSL cannot generate the key, null is stored and Key then reports the number as having no
// key.
void FakeTokraToken::GenerateKey(uint8_t number, int bits) { PutKey(number, EVP_RSA_gen(static_cast<unsigned>(bits))); }

// Takes ownership of key and frees the one it replaces. The pointer must be a new one, not one
// already stored in the map.
void FakeTokraToken::PutKey(uint8_t number, void* key) {
  if (auto it = m_keys.find(number); it != m_keys.end()) EVP_PKEY_free(static_cast<EVP_PKEY*>(it->second));
  m_keys[number] = key;
}

// Number 0x1B is the token's own RSA key, made on first use, and is not looked up in m_keys. Other
// numbers give null when absent. The pointer stays owned by the token and is valid only until the
// key is replaced or deleted.
void* FakeTokraToken::Key(uint8_t number) {
  if (number == 0x1B) {
    EnsureRsaKey();
    return m_rsaKey;
  }
  auto it = m_keys.find(number);
  return it == m_keys.end() ? nullptr : it->second;
}

// The buffers must be created at full size before any setter runs: SetSerial writes into both
// m_deviceInfo and the token info file, and PutText does not enlarge them.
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
  // Both data files are as large as 16-bit offsets reach, so any layout's region fits.
  m_files[kStorePublic] = TokenBytes(0x10000, 0);
  m_files[kStorePrivate] = TokenBytes(0x10000, 0);
  // An empty file: it can be selected, but reading even one byte from it answers 6B00.
  m_files[kApplication] = TokenBytes();

  // Within these 84 bytes the type is at offset 4, the serial at 52 and the PIN protection flag in
  // bit 0 of byte 77.
  m_deviceInfo.assign(84, 0);
  PutText(m_deviceInfo, 4, 4, "K3QX", 0);
  SetSerial("KRN0000000000001");
  const std::string unlock = "KRN-UNLOCK-KEY-1";  // the library's default unlock_key setting
  // The unlock key must be 16 bytes, because two-key 3DES reads that many from the pointer it is
  // given.
  m_unlockKey.assign(unlock.begin(), unlock.end());
}

void FakeTokraToken::SetLabel(const std::string& label) { PutText(m_files[kTokenInfoFile], 4, 32, label, ' '); }

// The serial is kept in two places that the host can read separately, so both are written
// together. A short one is filled on the right: "AB" becomes "AB" and fourteen zeros.
void FakeTokraToken::SetSerial(const std::string& serial) {
  PutText(m_deviceInfo, 52, 16, serial, '0');
  PutText(m_files[kTokenInfoFile], 84, 16, serial, '0');
}

void FakeTokraToken::SetDeviceType(const std::string& type) { PutText(m_deviceInfo, 4, 4, type, 0); }

// Changes only the totals that are reported; the store files keep their size and the words at 132
// and 140 their values.
void FakeTokraToken::SetMemory(uint32_t publicBytes, uint32_t privateBytes) {
  PutLe32(m_files[kTokenInfoFile], 128, publicBytes);
  PutLe32(m_files[kTokenInfoFile], 136, privateBytes);
}

// The model also selects behaviour: "4725" switches DeleteKeys to its bitmap form and changes what
// button signing signs. Short names are filled with '0', so "47" becomes "4700".
void FakeTokraToken::SetModel(const std::string& model) { PutText(m_files[kDeviceFile], 4, 4, model, '0'); }

// The four bytes are returned as they stand by 10 F6 00 10 (user) and 10 F6 00 11. Byte 1 is the
// maximum number of tries and byte 2 the tries left, which WrongPin counts down and a correct or
// new PIN sets back to the maximum.
void FakeTokraToken::SetPinStatus(bool user, uint8_t flag, uint8_t maximum, uint8_t left) {
  (user ? m_userStatus : m_soStatus) = {flag, maximum, left, 0};
}

// The bit also steers PinCommand: when it is set, the data of E0 F0 must come encrypted under the
// token's RSA key.
void FakeTokraToken::SetRsaPinProtection(bool on) {
  // Device information byte 77 lands at offset 81 of the library's configuration record.
  m_deviceInfo[77] = on ? (m_deviceInfo[77] | 1) : (m_deviceInfo[77] & ~1);
}

// Only drops the old key; EnsureRsaKey makes one of the new size when it is next needed. The host
// must then read the public key again, since data encrypted under the old one no longer opens.
void FakeTokraToken::SetRsaBits(int bits) {
  if (bits == m_rsaBits) return;
  m_rsaBits = bits;
  EVP_PKEY_free(static_cast<EVP_PKEY*>(m_rsaKey));
  m_rsaKey = nullptr;
}

void FakeTokraToken::SetFeatures(uint32_t word) { PutLe32(m_files[kDeviceFile], 10, word); }

void FakeTokraToken::SetSettings(uint8_t first, uint8_t second) { m_settings = {first, second}; }

// The tests run from top to bottom and the first match wins, so specific forms must stay above
// general ones. Lengths are checked by the handlers, and a command that nothing matches answers
// 6D00.
TokenBytes FakeTokraToken::Transmit(const TokenBytes& c) {
  if (c.size() < 3) return Status(0x6700);
  // Pseudo-commands the daemon answers itself.
  if (c[0] == 0x11 && c[1] == 0x11) {
    // These may be only three bytes long, so they are handled before the five-byte check that the
    // ordinary commands need.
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
    // An unknown id leaves the earlier selection in place.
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
    // Each request replaces the challenge, and its length matters later: ChangeSoKey wants 4
    // bytes, the other commands here that use one want 8.
    m_challenge = random;
    return WithStatus(random);
  }
  if (cla == 0xFD) {
    if (ins == 0x00 && p1 == 0x00 && p2 == 0x00) return Poll();
    // Ends the wait: the pending operation is dropped without effect, and a further poll answers
    // 6985.
    if (ins == 0x09 && p1 == 0x1B) {
      ++m_endWaits;
      m_pending = Pending::None;
      return Status(0x9000);
    }
    if (ins == 0x00 && p2 == 0xDA) return Status(0x9000);
    return Status(0x6A86);
  }
  if (cla == 0xEB && ins == 0x1E && p2 == 0xE8) return KeypadEntry(c);
  if (cla == 0xE0 && (ins == 0x44 || (ins == 0x22 && p1 == 0x81 && p2 == 0xBA))) return DeleteKeys(c);
  if ((cla == 0xE0 && ins == 0x22 && (p2 == 0xB6 || p2 == 0xE6)) ||
      (cla == 0xE0 && ins == 0x2A && ((p1 == 0x9E || p1 == 0xEE) && p2 == 0x9A)) ||
      (cla == 0xE0 && ins == 0x2A && ((p1 == 0x90 && p2 == 0x20) || (p1 == 0x00 && p2 == 0xA8))) ||
      (cla == 0xE0 && ins == 0xC2) || (cla == 0x00 && ins == 0x8A))
    return SignCommand(c);
  if (cla == 0xE0 && (ins == 0x46 || ins == 0x48 || (ins == 0x22 && p2 == 0xB8) ||
                      (ins == 0x2A && ((p1 == 0x86 && p2 == 0x80) || (p1 == 0x80 && p2 == 0x86)))))
    return KeyCommand(c);
  if (cla == 0xE0 && ins == 0x2A && p1 == 0xE0 && p2 == 0x4B) return Status(0x9000);
  // Instruction D4 serves three commands told apart by P1 and P2: 01 11 replaces the unlock key,
  // 10 00 sets the user PIN, and 01 01, tested further down, replaces the SO key.
  if (cla == 0x84 && ins == 0xD4 && (p1 == 0x01 || p1 == 0x10) && p2 == (p1 == 0x01 ? 0x11 : 0x00))
    return UnlockCommand(c);
  if (cla == 0x84 && (ins == 0x20 || ins == 0x24)) return PinCommand(c);
  if (cla == 0xE0 && ins == 0xF0 && p1 == 0x00) return PinCommand(c);
  if (cla == 0xE0 && ins == 0xF0 && p1 == 0x80) return WithStatus({0x01});
  if (cla == 0x00 && ins == 0x82) return ExternalAuthenticate(c);
  if (cla == 0x80 && ins == 0x5E) return ReloadPin(c);
  if (cla == 0x84 && ins == 0xD4 && p1 == 0x01 && p2 == 0x01) return ChangeSoKey(c);
  // PublicKeyPart uses the key without a null test, so its presence is checked here. With no such
  // key the command falls through to the 6A88 answer near the end.
  if (cla == 0xE0 && ins == 0xB4 && (p1 == 1 || p1 == 2) && Key(p2) != nullptr) return PublicKeyPart(p1, p2);
  if (cla == 0xF0 && ins == 0xF6 && p1 == 0 && p2 == 0) return WithStatus(m_deviceInfo);
  if (cla == 0x10 && ins == 0xF6) {
    if (p1 == 0x00 && p2 == 0x10) return WithStatus({m_userStatus.begin(), m_userStatus.end()});
    if (p1 == 0x00 && p2 == 0x11) return WithStatus({m_soStatus.begin(), m_soStatus.end()});
    if ((p1 == 0x01 || p1 == 0x02) && p2 == 0x11) {
      // Counters: 16 + used tries in the first two digits, no serial part.
      TokenBytes counters(23, 0);
      counters[0] = 1;
      counters[1] = 6;
      // Used tries are the maximum less those left: a maximum of 10 with 7 left gives 3.
      counters[22] = static_cast<uint8_t>(m_userStatus[1] - m_userStatus[2]);
      if (p1 == 0x01) counters[6] = m_unlockBuiltIn ? 1 : 0;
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
    // P2 counts from 1 and the array from 0; the range check above keeps the index at 0 or 1.
    m_settings[p2 - 1] = c[5];
    return Status(0x9000);
  }
  if ((cla == 0xE4 || cla == 0xE0) && ins == 0xB4) return Status(0x6A88);  // no key in any slot
  return Status(0x6D00);
}

namespace {

// Frees the cipher context on every way out of the functions below. It must not be copied, or the
// context would be freed twice.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Two-key 3DES ECB without padding, as three-key 3DES with the first key repeated.
TokenBytes TripleDes(bool encrypt, const TokenBytes& key16, const TokenBytes& in) {
  // The 24 key bytes are K1, K2, K1. Input must be whole 8-byte blocks, as padding is switched off
  // and the results of the calls are not looked at.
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

// Gives exactly 16 bytes whatever the length: a 6-byte value gets ten pad bytes, a longer one than
// 16 is cut.
TokenBytes Padded(const TokenBytes& value, uint8_t pad) {
  TokenBytes block(16, pad);
  std::copy(value.begin(), value.begin() + static_cast<long>(std::min<size_t>(16, value.size())), block.begin());
  return block;
}

// Two-key 3DES CBC with a zero initial vector, PKCS#7 padding on or off.
TokenBytes TripleDesCbc(bool encrypt, const TokenBytes& key16, const TokenBytes& in, bool padding) {
  // Returns an empty result when the cipher fails, for example on wrong padding while decrypting,
  // so callers test the size. With padding on, 32 bytes encrypt to 40.
  CipherCtx c;
  TokenBytes out(in.size() + 8);
  const uint8_t iv[8] = {};
  int n = 0, tail = 0;
  EVP_CipherInit_ex(c.ctx, EVP_des_ede_cbc(), nullptr, key16.data(), iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c.ctx, padding ? 1 : 0);
  if (EVP_CipherUpdate(c.ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(c.ctx, out.data() + n, &tail) != 1)
    return {};
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// CRC-16/ARC, high byte first.
TokenBytes Crc16(const TokenBytes& in) {
  // Starts from zero and works from the lowest bit with the reflected polynomial. The single byte
  // 01 gives C0 C1.
  uint16_t crc = 0;
  for (uint8_t byte : in) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
}

}  // namespace

// The command is a four-byte header, 00, a two-byte length, the ciphertext and a four-byte MAC.
// Writing a key takes 7 + 24 + 4 = 35 bytes, setting the PIN 7 + 16 + 4 = 27. The MAC is checked
// before anything is decrypted.
TokenBytes FakeTokraToken::UnlockCommand(const TokenBytes& c) {
  const bool write = c[2] == 0x01;
  const size_t cipherLength = write ? 24 : 16, valueLength = write ? 16 : 8;
  if (c.size() != 7 + cipherLength + 4 || c[4] != 0 || c[6] != cipherLength + 4 || m_challenge.size() != 8)
    return Status(0x6700);
  // The challenge is spent once the lengths fit, whether or not the later checks pass; the copy
  // serves the rest of the command.
  const TokenBytes challenge = m_challenge;
  m_challenge.clear();
  TokenBytes macInput(c.begin(), c.begin() + 7 + static_cast<long>(cipherLength));
  macInput.push_back(0x80);
  // Byte 15 of the device file decides whether the challenge enters the MAC. It is zero after
  // construction, and the host can change it with UpdateBinary.
  if (m_files[kDeviceFile][15] != 0)
    for (size_t i = 0; i < 8; ++i) macInput[i] ^= challenge[i];
  const TokenBytes macCipher = TripleDesCbc(true, m_unlockKey, macInput, true);
  // Zero-based index of the block holding the MAC. When writing, 7 + 24 + 1 = 32 bytes encrypt to
  // 40 with padding; block 3 is the last one of data, before the padding block.
  const size_t block = write ? 3 : 2;
  if (!std::equal(c.end() - 4, c.end(), macCipher.begin() + static_cast<long>(8 * block))) return Status(0x6988);
  TokenBytes plain =
      TripleDesCbc(false, m_unlockKey, TokenBytes(c.begin() + 7, c.begin() + 7 + static_cast<long>(cipherLength)), true);
  // The plaintext is the value and its two CRC bytes: 18 when writing, 10 otherwise. Failed
  // decryption gives an empty result and is refused here too.
  if (plain.size() != valueLength + 2) return Status(0x6A80);
  // The host mixed the challenge into the first block before encrypting; it must be taken out
  // before the CRC is computed.
  for (size_t i = 0; i < 8; ++i) plain[i] ^= challenge[i];
  const TokenBytes value(plain.begin(), plain.begin() + static_cast<long>(valueLength));
  if (Crc16(value) != TokenBytes(plain.end() - 2, plain.end())) return Status(0x6A80);
  if (write) {
    m_unlockKey = value;  // the MD5 of the new unlock secret
    m_unlockBuiltIn = false;
  } else {
    // All eight bytes become the PIN, with no filler removed, and the tries are restored.
    m_userPin = value;
    m_userStatus[2] = m_userStatus[1];
  }
  return Status(0x9000);
}

// Accepts a one-byte length, or 00 and two length bytes: 00 01 00 announces 256 bytes. The size
// must match exactly, so a trailing byte is refused. Five bytes ending in 00 give empty data and
// true, which PinCommand relies on for keypad sequences.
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

TokenBytes FakeTokraToken::PublicKeyPart(uint8_t part, uint8_t number) {
  EVP_PKEY* key = static_cast<EVP_PKEY*>(Key(number));
  // An EC key has just one part, its public point; 65 bytes hold an uncompressed point with
  // 32-byte coordinates.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    if (part != 1) return Status(0x6A88);
    TokenBytes point(65);
    size_t size = 0;
    EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point.data(), point.size(), &size);
    point.resize(size);
    return WithStatus(point);
  }
  // The pointer must start as null so that OpenSSL allocates the number, which is then freed here.
  // The bytes are big-endian without leading zeros, so a 2048-bit modulus gives 256.
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(Key(number)), part == 1 ? "n" : "e", &value);
  TokenBytes bytes(static_cast<size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, bytes.data());
  BN_free(value);
  return WithStatus(bytes);
}

// Opens data that the host encrypted under the token's RSA key. The plaintext must end with the
// current 8-byte challenge, which ties it to one request; a 6-byte PIN therefore arrives as 14
// bytes. When this returns false, plain must not be used.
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

// Prepares a PIN operation and answers 9001; the PIN is compared or stored only in Poll. Class E0
// sets the PIN, instruction 20 verifies it and 24 changes it. Empty data means the PINs were typed
// on the token and are taken from m_entered.
TokenBytes FakeTokraToken::PinCommand(const TokenBytes& c) {
  TokenBytes data;
  if (!CommandData(c, data)) return Status(0x6700);
  const bool init = c[0] == 0xE0;
  if (data.empty()) {
    // Completion of a keypad sequence: the PINs typed on the token.
    if (init && m_pending == Pending::None && !m_entered[0].empty()) {
      m_pending = Pending::Init, m_pendingPin = m_entered[0];
    } else if (!init && c[1] == 0x24 && m_entryAccepted && !m_entered[1].empty()) {
      // A change needs both entries, and m_entryAccepted shows that the first was the right old
      // PIN.
      m_pending = Pending::Change, m_pendingPin = m_entered[1];
    } else {
      return Status(0x6985);
    }
    // The entries serve one completion; a new one needs a new keypad sequence.
    m_entered[0].clear(), m_entered[1].clear(), m_entryAccepted = false, m_polls = 0;
    return Status(0x9001);
  }
  const bool wrapped = !init || (m_deviceInfo[77] & 1) != 0;
  TokenBytes plain = data;
  if (wrapped && !Unwrap(data, plain)) return Status(0x6A80);
  // A blocked PIN refuses verification at once. A change goes on, as it may be authorised by the
  // SO key instead.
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
    // Tries each zero byte as the separator until the part before it equals the user PIN or the SO
    // key, so a key that contains zeros still works. "123456" 00 "654321" with PIN 123456 becomes
    // a change to 654321. If no split fits, WrongChange stays and Poll counts a wrong try.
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
  // Two tries left answer 63C2, none 6983. The count has only the last hex digit, so it reads
  // correctly up to 15.
  return Status(m_userStatus[2] == 0 ? 0x6983 : static_cast<uint16_t>(0x63C0 | m_userStatus[2]));
}

// Entry 1 starts a new sequence and clears the old one; entry 2 is allowed only after a first PIN
// was kept. Poll hands both on to PollEntry.
TokenBytes FakeTokraToken::KeypadEntry(const TokenBytes& c) {
  if (c.size() != 5 || (c[2] != 1 && c[2] != 2)) return Status(0x6700);
  if (c[2] == 2 && m_entered[0].empty()) return Status(0x6985);
  if (c[2] == 1) m_entered[0].clear(), m_entered[1].clear(), m_entryAccepted = false;
  m_pending = c[2] == 1 ? Pending::Entry1 : Pending::Entry2;
  return Status(0x9001);
}

TokenBytes FakeTokraToken::PollEntry() {
  // The step stays pending, so entries supplied later are still picked up by the next poll.
  if (m_keypad.empty()) return Status(0x9001);  // nothing typed yet
  const TokenBytes typed = m_keypad.front();
  m_keypad.erase(m_keypad.begin());
  const bool first = m_pending == Pending::Entry1;
  m_pending = Pending::None;
  m_entered[first ? 0 : 1] = typed;
  // If a user PIN exists, the first entry is the old PIN and is checked at once. Without one it is
  // the new PIN, kept unchecked for the E0 F0 completion.
  if (first && !m_userPin.empty()) {
    if (typed != m_userPin) {
      m_entered[0].clear();
      return WrongPin();
    }
    m_entryAccepted = true;
    m_userStatus[2] = m_userStatus[1];
  }
  return Status(0x9000);
}

// Only collects the numbers; the keys are removed in Poll after the button. A number with no key
// is passed over there, and the command still ends with 9000.
TokenBytes FakeTokraToken::DeleteKeys(const TokenBytes& c) {
  m_deleting.clear();
  if (c[1] == 0x44) {
    if (c.size() != 5) return Status(0x6700);
    // Model "4725" names the keys in a bitmap (E0 44 B1 B2: bit 8 - n of B1 for keys 1 to 8, bit 16 - n of B2
    // for keys 9 to 15); the other models name one key (E0 44 00 n).
    const TokenBytes& device = m_files[kDeviceFile];
    const std::string bitmapModel = "4725";
    if (device.size() >= 8 && std::equal(bitmapModel.begin(), bitmapModel.end(), device.begin() + 4)) {
      // Bytes 81 40, for example, name keys 1, 8 and 10: 81 has the bits of keys 1 and 8, 40 that
      // of key 10.
      for (uint8_t n = 1; n <= 8; ++n)
        if (c[2] & (1u << (8 - n))) m_deleting.push_back(n);
      for (uint8_t n = 9; n <= 15; ++n)
        if (c[3] & (1u << (16 - n))) m_deleting.push_back(n);
    } else {
      if (c[2] != 0 || c[3] < 1 || c[3] > 15) return Status(0x6A86);
      m_deleting.push_back(c[3]);
    }
  } else {
    if (c.size() != 8 || c[4] != 3) return Status(0x6700);
    m_deleting.push_back(c[5]);
  }
  m_pending = Pending::Delete;
  m_polls = 0;
  return Status(0x9001);
}

// Moves the pending operation on by one step. Keypad entries come first because they depend on the
// queue of typed PINs, not on the button setting or the poll count.
TokenBytes FakeTokraToken::Poll() {
  if (m_pending == Pending::Entry1 || m_pending == Pending::Entry2) return PollEntry();
  if (m_pending == Pending::None) return Status(0x6985);
  // The counter is raised after the comparison: with m_pollsBeforeAnswer at 2, two polls answer
  // 9001 and the third acts.
  if (m_button == Button::Never || m_polls++ < m_pollsBeforeAnswer) return Status(0x9001);
  const Pending pending = m_pending;
  // Cleared before the outcome is known, so refusal, cancelling and a wrong PIN end the operation
  // as well; the host must send the command again.
  m_pending = Pending::None;
  if (m_button == Button::Refuse) return Status(0x900F);
  if (m_button == Button::Cancel) return Status(0x900C);
  switch (pending) {
    case Pending::Verify:
      if (m_pendingPin != m_userPin) return WrongPin();
      break;
    case Pending::WrongChange:
      return WrongPin();
    case Pending::Sign:
      // The signature is kept in the token; the host fetches it with a separate command.
      m_signature = SignNow(m_signKey, m_toSign, m_toSignEcdsa);
      return m_signature.empty() ? Status(0x6A80) : Status(0x9000);
    case Pending::Delete:
      for (uint8_t n : m_deleting) {
        if (auto it = m_keys.find(n); it != m_keys.end()) {
          EVP_PKEY_free(static_cast<EVP_PKEY*>(it->second));
          m_keys.erase(it);
        }
      }
      return Status(0x9000);
    default:
      // Init, Change and Set all end here, as each has already put the new PIN in m_pendingPin.
      m_userPin = m_pendingPin;
      break;
  }
  m_userStatus[2] = m_userStatus[1];
  return Status(0x9000);
}

TokenBytes FakeTokraToken::ExternalAuthenticate(const TokenBytes& c) {
  if (c.size() != 9 || c[4] != 4 || m_challenge.size() != 8) return Status(0x6700);
  // The host proves the SO key by sending the first four bytes of the challenge encrypted under
  // it. The key is padded to 16 bytes as 3DES needs.
  const TokenBytes expected = TripleDes(true, Padded(m_soKey, 0x5A), m_challenge);
  m_challenge.clear();
  if (!std::equal(c.begin() + 5, c.end(), expected.begin())) return Status(0x6982);
  return Status(0x9000);
}

// The 20 data bytes are a four-byte proof of the SO key, as in ExternalAuthenticate, and the new
// PIN in 16 masked bytes.
TokenBytes FakeTokraToken::ReloadPin(const TokenBytes& c) {
  TokenBytes data;
  if (!CommandData(c, data) || data.size() != 20 || m_challenge.size() != 8) return Status(0x6700);
  const TokenBytes proof = TripleDes(true, Padded(m_soKey, 0x5A), m_challenge);
  if (!std::equal(data.begin(), data.begin() + 4, proof.begin())) return Status(0x6982);
  static const uint8_t kMask[16] = {0xA5, 0xC3, 0xF0, 0x0F, 0x5A, 0x3C, 0x0F, 0xF0,
                                    0xA5, 0xC3, 0xF0, 0x0F, 0x5A, 0x3C, 0x0F, 0xF0};
  TokenBytes pin;
  // XOR undoes itself, so the same mask and challenge bring the PIN back; the 8 challenge bytes
  // are used twice. With challenge byte 10, a first byte of 84 gives 84 ^ A5 ^ 10 = 31, the digit
  // 1.
  for (size_t i = 0; i < 16; ++i) pin.push_back(data[4 + i] ^ kMask[i] ^ m_challenge[i % 8]);
  m_challenge.clear();
  while (!pin.empty() && pin.back() == 0xFF) pin.pop_back();
  // The filler FF has been stripped from the end, so a PIN cannot itself end in FF.
  m_userPin = pin;
  m_userStatus[2] = m_userStatus[1];
  return Status(0x9000);
}

TokenBytes FakeTokraToken::ChangeSoKey(const TokenBytes& c) {
  // 33 bytes are a 5-byte header, 24 of ciphertext and a 4-byte MAC over the first 29.
  if (c.size() != 33 || m_challenge.size() != 4) return Status(0x6700);
  const TokenBytes key = Padded(m_soKey, 0x5A);
  // Retail MAC: single DES chaining under the first key half, the last block through 3DES.
  TokenBytes input(32, 0x00);  // the first 29 bytes, then 80 00 00
  std::copy(c.begin(), c.begin() + 29, input.begin());
  input[29] = 0x80;
  for (int i = 0; i < 4; ++i) input[static_cast<size_t>(i)] ^= m_challenge[static_cast<size_t>(i)];
  m_challenge.clear();
  const TokenBytes single(key.begin(), key.begin() + 8);
  // With both halves equal, encrypt-decrypt-encrypt shrinks to a single DES step, so TripleDes can
  // do the chaining as well.
  TokenBytes singleKey(16);  // the single key twice
  std::copy(single.begin(), single.end(), std::copy(single.begin(), single.end(), singleKey.begin()));
  TokenBytes chain(8, 0);
  for (size_t at = 0; at < 32; at += 8) {
    for (size_t i = 0; i < 8; ++i) chain[i] ^= input[at + i];
    // The blocks at 0, 8 and 16 use the single key; the one at 24 uses the full key.
    chain = TripleDes(true, at + 8 < 32 ? singleKey : key, chain);
  }
  if (!std::equal(c.begin() + 29, c.end(), chain.begin())) return Status(0x6988);
  const TokenBytes plain = TripleDes(false, key, TokenBytes(c.begin() + 5, c.begin() + 29));
  // The plaintext is the length 10 (16 bytes), the new key, then 80 as end mark; the six bytes
  // after it are not looked at.
  if (plain[0] != 0x10 || plain[17] != 0x80) return Status(0x6A80);
  TokenBytes newKey(plain.begin() + 1, plain.begin() + 17);
  while (!newKey.empty() && newKey.back() == 0x5A) newKey.pop_back();
  // Stored without its filler, because PinCommand compares the SO key in its plain form, while
  // Padded restores the 16 bytes for 3DES.
  m_soKey = newKey;
  return Status(0x9000);
}

TokenBytes FakeTokraToken::ReadBinary(const TokenBytes& c) {
  // A negative m_selected means that no file has been selected yet.
  if (m_selected < 0) return Status(0x6986);
  const size_t offset = static_cast<size_t>(c[2] << 8 | c[3]);
  size_t length;
  if (c.size() == 5) {
    // A single length byte of 00 asks for 256 bytes; the seven-byte form gives the length in two
    // bytes.
    length = c[4] == 0 ? 256 : c[4];
  } else if (c.size() == 7 && c[4] == 0) {
    length = static_cast<size_t>(c[5] << 8 | c[6]);
  } else {
    return Status(0x6700);
  }
  const TokenBytes& file = m_files[static_cast<uint16_t>(m_selected)];
  // The offset is tested first so that the subtraction cannot wrap below zero. In a file of
  // 0x10000 bytes, two bytes at FFFF are refused, one is allowed.
  if (offset > file.size() || length > file.size() - offset) return Status(0x6B00);
  return WithStatus(TokenBytes(file.begin() + offset, file.begin() + offset + length));
}

// Overwrites bytes in place and never enlarges a file; a range that does not fit changes nothing.
// Writing to the device file can change the model and so how later commands act.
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
  // The announced length must equal the bytes present, as the copy below takes everything after
  // the header.
  if (c.size() != header + length) return Status(0x6700);
  TokenBytes& file = m_files[static_cast<uint16_t>(m_selected)];
  if (offset > file.size() || length > file.size() - offset) return Status(0x6B00);
  std::copy(c.begin() + header, c.end(), file.begin() + offset);
  return Status(0x9000);
}

}  // namespace talv::sim
