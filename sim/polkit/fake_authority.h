#pragma once
// A stand-in for the system's authority (polkit) on a bus of a test: owns org.freedesktop.PolicyKit1 and answers
// CheckAuthorization as it is told to (grant, refuse, or never answer), granting only the expected action asked
// with user interaction allowed for a process subject whose start time and user are those of the process, as
// polkit checks them. Every question and every withdrawal is recorded.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talv::sim {

class FakePolkitAuthority {
 public:
  enum class Behaviour { grant, refuse, neverAnswer };

  struct Question {
    std::string action;
    uint32_t flags = 0;
    std::string subjectKind;
    uint32_t pid = 0;
    std::optional<uint64_t> startTime;  // as sent ("start-time"), when sent
    std::optional<int32_t> uid;         // as sent ("uid"), when sent
    std::string cancellationId;
  };

  FakePolkitAuthority(const std::string& busAddress, Behaviour behaviour, std::string expectedAction);
  ~FakePolkitAuthority();
  FakePolkitAuthority(const FakePolkitAuthority&) = delete;
  FakePolkitAuthority& operator=(const FakePolkitAuthority&) = delete;

  // True once it owns the authority's name on the bus.
  bool ready() const;
  // The questions so far, once `count` have come or the bound has passed.
  std::vector<Question> questions(size_t count = 1, std::chrono::milliseconds bound = std::chrono::seconds(5));
  // The cancellation ids of the withdrawn questions, once `count` have come or the bound has passed.
  std::vector<std::string> withdrawals(size_t count = 1, std::chrono::milliseconds bound = std::chrono::seconds(5));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talv::sim
