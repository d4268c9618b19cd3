#include "sim/vemora/scripted_token.h"

namespace talv::sim::vemora {

void ScriptedToken::answer(const Bytes &command, const Bytes &response) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[std::string(command.begin(), command.end())] = response;
}

void ScriptedToken::setFallback(const Bytes &response) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = response;
}

Bytes ScriptedToken::process(const Bytes &apdu) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.push_back(apdu);
  auto it = answers_.find(std::string(apdu.begin(), apdu.end()));
  return it == answers_.end() ? fallback_ : it->second;
}

std::vector<Bytes> ScriptedToken::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

}  // namespace talv::sim::vemora
