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

// Response data followed by the status word.
inline TokenBytes Answer(uint16_t sw, TokenBytes data = {}) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  return data;
}

class FakeTokraToken {
 public:
  FakeTokraToken();
  ~FakeTokraToken();
  FakeTokraToken(const FakeTokraToken&) = delete;
  FakeTokraToken& operator=(const FakeTokraToken&) = delete;

  // The label (at most 32 bytes, blank-padded on the token), the 16-character serial, the 4-digit model.
  void SetLabel(const std::string& label);
  void SetSerial(const std::string& serial);
  void SetModel(const std::string& model);
  // The 4-character device type of the device information ("K3QX" by default) and the memory sizes of the
  // token information (the object store's region sizes).
  void SetDeviceType(const std::string& type);
  void SetMemory(uint32_t publicBytes, uint32_t privateBytes);
  // Status word of the user (user = true) or SO PIN: flag, maximum tries, tries left.
  void SetPinStatus(bool user, uint8_t flag, uint8_t maximum, uint8_t left);
  void SetSettings(uint8_t first, uint8_t second);
  void SetCapability(uint8_t byte) { m_capability = byte; }

  // The PIN side: the user PIN and SO key the token holds (defaults: the library's default user PIN and SO
  // key), how the button answers a confirmation (after `polls` polls that still wait), whether PINs travel
  // under the RSA key 27 at initialisation, the feature word, and the size of the RSA key.
  enum class Button { Press, Refuse, Cancel, Never };
  void SetUserPin(const std::string& pin) { m_userPin.assign(pin.begin(), pin.end()); }
  void SetSoKey(const TokenBytes& key) { m_soKey = key; }
  void SetButton(Button button, uint32_t polls) { m_button = button, m_pollsBeforeAnswer = polls; }
  void SetRsaPinProtection(bool on);
  void SetFeatures(uint32_t word);
  void SetRsaBits(int bits);
  // PINs the user types on the token's keypad, one per entry, in order. An entry on a token without user PIN
  // sets the PIN; otherwise the first entry of a sequence is checked against the user PIN.
  void SetKeypadEntries(const std::vector<std::string>& entries);
  // The unlock key: the built-in one (flag byte 6 of the unlock information set) until an unlock secret is
  // written; MAC flag = device file byte 15 (configuration record byte 147).
  void SetUnlockMacFlag(bool on) { m_files[0xA310][15] = on ? 1 : 0; }
  bool UnlockKeyWritten() const { return !m_unlockBuiltIn; }
  // Key-pair slots 1 to 15 (slot 27 is the PIN-protection key).
  void GenerateKey(uint8_t number, int bits);
  bool HasKey(uint8_t number) const { return m_keys.count(number) != 0; }
  // The key in slot n (an EVP_PKEY owned by the token), or null.
  const void* KeyAt(uint8_t number) const {
    auto it = m_keys.find(number);
    return it == m_keys.end() ? nullptr : it->second;
  }
  uint32_t Generations() const { return m_generations; }
  void SetChunkCapacity(uint16_t capacity) { m_chunkCapacity = capacity; }
  std::string UserPin() const { return std::string(m_userPin.begin(), m_userPin.end()); }
  uint32_t EndWaits() const { return m_endWaits; }

  // One command APDU (or daemon pseudo-command) in, response data and status word out.
  TokenBytes Transmit(const TokenBytes& command);

  const TokenBytes& File(uint16_t id) const { return m_files.at(id); }
  TokenBytes& MutableFile(uint16_t id) { return m_files.at(id); }
  uint32_t PinFlags() const { return m_pinFlags; }
  uint32_t CacheDrops() const { return m_cacheDrops; }

  // The data of a command with a one-byte or extended Lc; false when the lengths disagree.
  static bool CommandData(const TokenBytes& c, TokenBytes& data);

 private:
  TokenBytes ReadBinary(const TokenBytes& c);
  TokenBytes UpdateBinary(const TokenBytes& c);
  TokenBytes PinCommand(const TokenBytes& c);
  TokenBytes Poll();
  TokenBytes ExternalAuthenticate(const TokenBytes& c);
  TokenBytes ReloadPin(const TokenBytes& c);
  TokenBytes ChangeSoKey(const TokenBytes& c);
  TokenBytes PublicKeyPart(uint8_t part, uint8_t number);
  // Deciphers an RSA-wrapped block and checks the challenge at its end; false when either fails.
  bool Unwrap(const TokenBytes& cipher, TokenBytes& plain);
  TokenBytes WrongPin();
  TokenBytes KeypadEntry(const TokenBytes& c);
  TokenBytes PollEntry();
  TokenBytes DeleteKeys(const TokenBytes& c);
  TokenBytes UnlockCommand(const TokenBytes& c);
  void* Key(uint8_t number);
  // Key pairs (fake_tokra_keys.cpp).
  TokenBytes KeyCommand(const TokenBytes& c);
  TokenBytes Generate(const TokenBytes& c);
  TokenBytes Import(const TokenBytes& c);
  TokenBytes KeyOperation(const TokenBytes& c);
  void PutKey(uint8_t number, void* key);
  // Signing (fake_tokra_sign.cpp).
  TokenBytes SignCommand(const TokenBytes& c);
  TokenBytes SignNow(uint8_t number, const TokenBytes& block, bool ecdsa);
  TokenBytes Verify(const TokenBytes& c);
  TokenBytes Symmetric(const TokenBytes& c);
  void EnsureRsaKey();

  enum class Pending { None, Verify, Change, Set, Init, WrongChange, Entry1, Entry2, Delete, Sign };
  Pending m_pending = Pending::None;
  TokenBytes m_pendingPin;
  uint32_t m_polls = 0;
  std::vector<TokenBytes> m_keypad;
  TokenBytes m_entered[2];
  bool m_entryAccepted = false;
  std::vector<uint8_t> m_deleting;
  std::map<uint8_t, void*> m_keys;  // EVP_PKEY
  TokenBytes m_unlockKey;
  uint8_t m_operationKey = 0;
  uint8_t m_operation = 0;  // the E0 22 form chosen last (P1 P2 packed)
  bool m_unlockBuiltIn = true;
  uint32_t m_generations = 0;
  TokenBytes m_signature;       // the last signature the token made
  TokenBytes m_toSign;          // what a button signing signs once pressed
  bool m_toSignEcdsa = false;
  uint8_t m_signKey = 0;
  TokenBytes m_chunks;          // data of a chunked signing so far
  uint16_t m_chunkCapacity = 128;
  TokenBytes m_verifyHash;
  TokenBytes m_userPin{'1', '2', '3', '4', '5', '6', '7', '8'};
  TokenBytes m_soKey{'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  TokenBytes m_challenge;
  Button m_button = Button::Press;
  uint32_t m_pollsBeforeAnswer = 0;
  uint32_t m_endWaits = 0;
  int m_rsaBits = 1024;
  void* m_rsaKey = nullptr;  // EVP_PKEY, generated at first use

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
