#include "common/runtime/idle_sleep.h"

#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "common/runtime/lib_init.h"
#include "common/runtime/logind_inhibitor.h"
#include "common/runtime/qe_os.h"

namespace qe {
namespace {

constexpr char kWho[] = "libtalvHelper";
constexpr char kWhy[] = "Good Reason";

struct ActivityToken {
  u32 tag = 0x59544341;  // "ACTY"
  int inhibitor = -1;    // logind's descriptor; the inhibitor lasts while it is open
};

std::atomic<u32> g_begun{0};
std::atomic<u32> g_ended{0};
std::atomic<u32> g_inhibited{0};

}  // namespace

IdleSleepActivityCounts CountIdleSleepActivities() { return {g_begun.load(), g_ended.load(), g_inhibited.load()}; }

}  // namespace qe

QE_API void *BeginActivityIdleSystemSleepDisabled() {
  auto *token = new (std::nothrow) qe::ActivityToken;
  if (token == nullptr) return nullptr;
  std::string failure;
  token->inhibitor = qe::TakeIdleInhibitor(qe::kWho, qe::kWhy, &failure);
  if (token->inhibitor >= 0) {
    qe::g_inhibited++;
  } else {
    QeLogEx(1, __FILE__, __LINE__, "idle sleep is not held off: %s", failure.c_str());
  }
  qe::g_begun++;
  return token;
}

QE_API void EndActivity(void *token) {
  if (token == nullptr) return;
  auto *activity = static_cast<qe::ActivityToken *>(token);
  if (activity->tag != qe::ActivityToken{}.tag) return;
  activity->tag = 0;
  if (activity->inhibitor >= 0) close(activity->inhibitor);
  qe::g_ended++;
  delete activity;
}
