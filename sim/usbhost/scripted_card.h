// A minimal card that answers APDUs by a script: for each command the first matching rule gives the answer.
// Used by the transport tests; a command no rule matches answers 6D00. An echo rule returns the command's
// data field with 9000, which the transport tests and benchmarks use for round trips of any size.
#pragma once

#include <mutex>
#include <optional>

#include "sim/usbhost/virtual_card.h"

namespace talv::usbhost {

class ScriptedCard : public VirtualCard {
 public:
  struct Rule {
    Bytes prefix;       // command bytes the rule matches (empty matches everything)
    Bytes answer;       // data, SW1, SW2
    int busyPolls = 0;  // number of polls answered busy before the answer is given
    bool echo = false;  // answer = the whole command after the prefix, then 9000
    int remaining = -1; // uses left; -1 = unlimited
    size_t echoLimit = 0; // echo: at most this many bytes come back (0 = all)
  };

  explicit ScriptedCard(Bytes resetBytes = {0x3B, 0x02, 0x14, 0x50});

  void AddRule(Rule rule);
  void AddEcho(Bytes prefix = {}, size_t limit = 0) { AddRule(Rule{std::move(prefix), {}, 0, true, -1, limit}); }
  // Loads rules from text lines "<command hex prefix> => <answer hex> [busy=N] [times=N]" or
  // "<prefix hex> => echo [limit=N]"; '#' starts a comment. Returns false on a malformed line.
  bool LoadScript(const std::string &text);

  Bytes Reset() override;
  CardResponse Process(std::span<const uint8_t> apdu) override;
  CardResponse Poll() override;

  // Commands received so far, in order.
  std::vector<Bytes> Commands() const;

 private:
  bool LoadLines(const std::string &text);
  std::optional<Rule> Match(std::span<const uint8_t> apdu);

  mutable std::mutex mutex_;
  Bytes resetBytes_;
  std::vector<Rule> rules_;
  std::vector<Bytes> commands_;
  Bytes pending_;
  int pendingPolls_ = 0;
  bool hasPending_ = false;
};

}  // namespace talv::usbhost
