/*
 * Answers card commands from an ordered list of rules, which come from script text or from direct
 * calls. Process logs the command, takes the first rule that fits and either returns its answer at
 * once or parks it and reports busy. Poll then counts the busy answers down and hands the parked
 * answer out. One mutex guards rules, command log and parked answer, so commands may be read by
 * one thread while another runs the card.
 */
#include "sim/usbhost/scripted_card.h"

#include <sstream>

namespace talv::usbhost {

namespace {

// White space is dropped before pairing, so "90 00" and "9000" are equal. Empty text succeeds with
// no bytes, which is how a line starting with "=>" gets a prefix that fits every command.
bool ParseHex(const std::string &text, Bytes &out) {
  out.clear();
  std::string digits;
  for (char c : text)
    if (!isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char *end = nullptr;
    std::string pair = digits.substr(i, 2);
    long v = strtol(pair.c_str(), &end, 16);
    // strtol stops at the first character it can't use, so "9G" leaves end one character short and
    // is refused.
    if (end != pair.c_str() + 2) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

}  // namespace

ScriptedCard::ScriptedCard(Bytes resetBytes) : resetBytes_(std::move(resetBytes)) {}

void ScriptedCard::AddRule(Rule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

bool ScriptedCard::LoadScript(const std::string &text) {
  try {
    // stoi and stoul throw on text without a number or out of range; LoadScript turns that into
    // the same false as any other malformed line.
    return LoadLines(text);
  } catch (const std::exception &) {  // a number that does not parse
    return false;
  }
}

bool ScriptedCard::LoadLines(const std::string &text) {
  std::istringstream lines(text);
  std::string line;
  // Rules gather here and join rules_ only after the last line has parsed, so a failing script
  // adds nothing. They go behind the rules already present, which therefore win.
  std::vector<Rule> loaded;
  while (std::getline(lines, line)) {
    line = line.substr(0, line.find('#'));
    size_t arrow = line.find("=>");
    if (arrow == std::string::npos) {
      if (line.find_first_not_of(" \t\r") != std::string::npos) return false;
      continue;
    }
    Rule rule;
    if (!ParseHex(line.substr(0, arrow), rule.prefix)) return false;
    std::istringstream rest(line.substr(arrow + 2));
    std::string word, answerHex;
    while (rest >> word) {
      if (word == "echo") rule.echo = true;
      else if (word.rfind("busy=", 0) == 0) rule.busyPolls = std::stoi(word.substr(5));
      else if (word.rfind("times=", 0) == 0) rule.remaining = std::stoi(word.substr(6));
      else if (word.rfind("limit=", 0) == 0) rule.echoLimit = std::stoul(word.substr(6));
      else answerHex += word;
    }
    // An answer needs at least the two status bytes. Unknown words were appended to answerHex, so
    // a misspelt option such as "buzy=3" fails here as bad hex.
    if (!rule.echo && (!ParseHex(answerHex, rule.answer) || rule.answer.size() < 2)) return false;
    loaded.push_back(std::move(rule));
  }
  std::lock_guard lock(mutex_);
  for (auto &r : loaded) rules_.push_back(std::move(r));
  return true;
}

Bytes ScriptedCard::Reset() {
  std::lock_guard lock(mutex_);
  // Only the parked answer is dropped. Rules, their used-up counts and the command log outlive a
  // reset.
  hasPending_ = false;
  return resetBytes_;
}

// Needs mutex_ held. It returns a copy, taken after the use is counted.
std::optional<ScriptedCard::Rule> ScriptedCard::Match(std::span<const uint8_t> apdu) {
  for (auto &r : rules_) {
    if (r.remaining == 0 || r.prefix.size() > apdu.size()) continue;
    if (!std::equal(r.prefix.begin(), r.prefix.end(), apdu.begin())) continue;
    // With times=2 the count goes 2, 1, 0, and the rule is then passed over so a later one can
    // answer. A count of -1 is never lowered.
    if (r.remaining > 0) --r.remaining;
    return r;
  }
  return std::nullopt;
}

CardResponse ScriptedCard::Process(std::span<const uint8_t> apdu) {
  std::lock_guard lock(mutex_);
  commands_.emplace_back(apdu.begin(), apdu.end());
  auto rule = Match(apdu);
  Bytes answer{0x6D, 0x00};
  if (rule && rule->echo) {
    // A 10-byte command with a 4-byte prefix echoes 6 bytes; limit=4 cuts that to 4, and 9000
    // follows in either case.
    size_t size = apdu.size() - rule->prefix.size();
    if (rule->echoLimit != 0 && size > rule->echoLimit) size = rule->echoLimit;
    answer.assign(apdu.begin() + rule->prefix.size(), apdu.begin() + rule->prefix.size() + size);
    answer.insert(answer.end(), {0x90, 0x00});
  } else if (rule) {
    answer = rule->answer;
  }
  if (rule && rule->busyPolls > 0) {
    pending_ = std::move(answer);
    // This call already gives one busy answer. With busy=3, Process and two polls report busy, and
    // the third poll returns the answer.
    pendingPolls_ = rule->busyPolls - 1;
    hasPending_ = true;
    return CardResponse::Busy();
  }
  return CardResponse::Ready(std::move(answer));
}

CardResponse ScriptedCard::Poll() {
  std::lock_guard lock(mutex_);
  // Also the result of polling again after the answer has been handed out, since that clears
  // hasPending_.
  if (!hasPending_) return CardResponse::Status(0x6F00);
  if (pendingPolls_ > 0) {
    --pendingPolls_;
    return CardResponse::Busy();
  }
  hasPending_ = false;
  return CardResponse::Ready(std::move(pending_));
}

std::vector<Bytes> ScriptedCard::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

}  // namespace talv::usbhost
