#pragma once
// Asks the system's authority (polkit, on the system bus) whether this process may perform an action, and lets
// it ask the person at the desktop for an administrator's password. A private connection of its own, with a
// bound on every wait: the bus and the authority answer within them or the answer is that no right was given.
#include <chrono>
#include <string>

namespace orvessa {

struct AuthorityBounds {
  // Reaching the system bus and withdrawing a question: nobody at the desktop is involved.
  std::chrono::milliseconds connect{5000};
  // The authority's answer, which waits for the person at the password prompt.
  std::chrono::milliseconds answer{std::chrono::minutes(5)};
};

enum class AuthorityAnswer { granted, refused, unavailable, noAnswer };

// CheckAuthorization for this process (its id, start time and user) with user interaction allowed. When the
// answer does not come within its bound, the question is withdrawn (CancelCheckAuthorization), so that no
// prompt stays behind.
AuthorityAnswer checkAuthorizationAllowingInteraction(const std::string& actionId, const AuthorityBounds& bounds);

const char* describe(AuthorityAnswer answer);

}  // namespace orvessa
