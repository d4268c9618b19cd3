// An emulated Vemora token behind the fake monitor: the card side of the secure channel (channel key pair
// signed by the test vendor key, the session key derived from the channel constant, the channel key and the
// monitor's shared data and compared with the one unwrapped from 80 72, wrapped commands and answers), the
// token information, the file "P2" with label and container records, key-pair information, public-key and
// certificate files, the user PIN with its try counter, PIN blocks under the token's PIN key, the PIN reset
// after the administrator PIN, and the confirmation on the device with its completion polls. All of its
// cryptography is OpenSSL's.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/vemora/scripted_token.h"

namespace talv::sim::vemora {

struct EmulatedTokenConfig {
  std::string serial = "VM00000000000001";  // 16 characters; a '9' as the seventh marks a corporate key
  std::string label = "Vemora Token";
  std::string userPin = "12345678";
  std::string adminPin = "88888888";
  int maxTries = 10;
  bool secureMessaging = true;  // false: 80 71 answers 6D00 and the token works in plain
  bool pinKey = true;           // false: the PIN-key read answers 6D00
  size_t certificateFiller = 0;  // extra bytes carried in the certificates (to make them longer)
  // DER certificates given for key numbers 1 and 2, in that order, in place of the made ones.
  std::vector<Bytes> certificates;
  std::string vendorKeyPem;      // signs the channel key; the built-in test vendor key when empty
  // The channel constant P of the session-key derivation (the library's default unless set).
  std::string channelConstant = "talvvemo2016ukey";
};

// What happens to the secure-messaging answers while set.
enum class AnswerFault {
  None,
  Tamper,             // one byte of the enciphered answer changed
  Short,              // a single byte instead of the answer
  NotBlockMultiple,   // the enciphered part cut to a length that is not a multiple of 8
  StaleKey,           // enciphered under the previous session's key
  EndlessResponse,    // every answer is 61 10, also to GET RESPONSE
  ViaGetResponse,     // the answer waits behind 61xx for GET RESPONSE (not a fault)
};

class EmulatedToken : public MonitoredToken {
 public:
  explicit EmulatedToken(EmulatedTokenConfig config = {});
  ~EmulatedToken() override;

  Bytes process(const Bytes &apdu) override;
  void shareChannelData(const Bytes &data) override;

  // PIN commands answer 6F00 and keep their result for the completion poll, which answers 6F00 this many
  // more times first; -1: the user never confirms. Off (immediate answers) by default.
  void setConfirmPolls(int polls);
  // The next PIN command answers 6988 without being checked.
  void answerNextPinWith6988();
  void setWrongSignature(bool wrong);
  void setAnswerFault(AnswerFault fault);
  void setTries(int tries);
  int tries() const;
  std::string userPin() const;
  std::string adminPin() const;
  // The attribute byte of every PIN reset the token carried out, in order.
  std::vector<uint8_t> resetAttributes() const;
  std::string label() const;
  // The plain commands received (their first four bytes), and the inner commands of envelopes.
  std::vector<Bytes> receivedHeaders() const;
  std::vector<Bytes> innerHeaders() const;
  void clearLog();
  // The token's RSA PIN-key modulus and channel modulus, least significant byte first.
  Bytes pinKeyModulus() const;
  // The DER certificate of a key number (1 or 2).
  Bytes certificate(int keyNumber) const;
  // The SM2-style x||y public key of a key number (1 or 2); new after each key generation.
  Bytes publicKey(int keyNumber) const;

  // Security operations. The hash environment (80 22 41 AA) with this algorithm byte answers 6985.
  void refuseHashAlgorithm(int algorithm);
  // Every environment set (P1 P2 and data of 80 22, without Lc), every operation (P1 P2 and the data's length
  // of 80 2A), every message hashed to its end (FF 9B pieces and the FF 9A piece joined) and the data of every
  // key generation (00 46), in order.
  std::vector<Bytes> securityEnvironments() const;
  std::vector<Bytes> securityOperations() const;
  std::vector<Bytes> hashedMessages() const;
  std::vector<Bytes> keyGenerations() const;

 private:
  struct Keys;
  struct Pin {
    std::string value;
    int tries;
  };

  Bytes processPlain(const Bytes &apdu);
  Bytes processInner(const Bytes &apdu);
  Bytes envelope(const Bytes &apdu);
  Bytes channelKey(const Bytes &apdu);
  Bytes putSessionKey(const Bytes &apdu);
  Bytes sessionKeyDerived() const;
  Bytes pinCommand(const Bytes &apdu);
  Bytes pinTries(int ref) const;
  Bytes resetPin(int ref, const Bytes &block);
  Bytes readBinary(const Bytes &apdu);
  Bytes updateBinary(const Bytes &apdu);
  Bytes keyInfo(int keyNumber) const;
  Bytes generateKeyPair(int keyNumber, const Bytes &data);
  Bytes setSecurityEnvironment(int templateId, const Bytes &data);
  Bytes securityOperation(int form, const Bytes &data);
  std::vector<Bytes> logCopy(const std::vector<Bytes> &log) const;
  Bytes withPending(Bytes answer);
  Pin *pinFor(int ref);

  EmulatedTokenConfig config_;
  std::unique_ptr<Keys> keys_;
  mutable std::mutex mutex_;
  std::map<int, Bytes> files_;
  std::map<int, Pin> pins_;
  int selected_ = -1;
  Bytes challenge_;
  bool userVerified_ = false;
  bool adminVerified_ = false;  // the administrator PIN was verified in this session: PINs may be reset
  std::vector<uint8_t> resetAttributes_;
  Bytes sessionKey_, previousKey_;
  Bytes channelData_;  // S, as the monitor hands it out
  int confirmPolls_ = 0;
  bool confirmOn_ = false;
  int pollsLeft_ = 0;
  Bytes pendingResult_;
  bool answer6988_ = false;
  bool wrongSignature_ = false;
  AnswerFault fault_ = AnswerFault::None;
  Bytes waitingAnswer_;
  std::vector<Bytes> received_, inner_;
  Bytes environment_, hashed_;
  int refusedHashAlgorithm_ = -1;
  std::vector<Bytes> environments_, operations_, hashedMessages_, keyGenerations_;
};

}  // namespace talv::sim::vemora
