#include "common/runtime/idle_sleep.h"

#include <atomic>
#include <new>

#include "common/runtime/qe_os.h"

namespace qe {
namespace {

struct ActivityToken {
  u32 tag = 0x59544341;  // "ACTY"
};

std::atomic<u32> g_begun{0};
std::atomic<u32> g_ended{0};

}  // namespace

IdleSleepActivityCounts CountIdleSleepActivities() { return {g_begun.load(), g_ended.load()}; }

}  // namespace qe

QE_API void *BeginActivityIdleSystemSleepDisabled() {
  auto *token = new (std::nothrow) qe::ActivityToken;
  if (token != nullptr) qe::g_begun++;
  return token;
}

QE_API void EndActivity(void *token) {
  if (token == nullptr) return;
  auto *activity = static_cast<qe::ActivityToken *>(token);
  if (activity->tag != qe::ActivityToken{}.tag) return;
  activity->tag = 0;
  qe::g_ended++;
  delete activity;
}
