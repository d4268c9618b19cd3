#include "common/runtime/idle_sleep.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/runtime/lib_init.h"
#include "common/runtime/logind_inhibitor.h"
#include "common/runtime/qe_os.h"

namespace qe {
namespace {

constexpr char kWho[] = "libtalvHelper";
constexpr char kWhy[] = "Good Reason";

struct ActivityToken {
  u32 tag = 0x59544341;  // "ACTY"
};

// One inhibitor per process, held while any activity lasts. At most one request is under way: on a bus that
// never answers, later activities wait for that one instead of leaving a stuck thread each.
struct Inhibitor {
  std::mutex mutex;
  std::condition_variable settled;
  int held = -1;  // logind's descriptor; the inhibitor lasts while it is open
  u32 live = 0;   // activities begun and not yet ended
  bool requesting = false;
};

// Never destroyed: a request's thread may outlive the static objects of the process.
Inhibitor &TheInhibitor() {
  static Inhibitor *inhibitor = new Inhibitor;
  return *inhibitor;
}

std::atomic<u32> g_begun{0};
std::atomic<u32> g_ended{0};
std::atomic<u32> g_inhibited{0};

// The request's thread. An inhibitor that arrives after the last activity ended is let go at once.
void Request(const std::string &address) {
  std::string failure;
  int fd = TakeIdleInhibitor(address, kWho, kWhy, &failure);
  if (fd < 0) QeLogEx(1, __FILE__, __LINE__, "idle sleep is not held off: %s", failure.c_str());
  Inhibitor &inhibitor = TheInhibitor();
  {
    // Closed under the lock: once the request is seen settled, an inhibitor nobody holds is gone.
    std::lock_guard lock(inhibitor.mutex);
    inhibitor.requesting = false;
    if (fd >= 0 && inhibitor.live > 0 && inhibitor.held < 0) {
      inhibitor.held = std::exchange(fd, -1);
      g_inhibited++;
    }
    if (fd >= 0) close(fd);
  }
  inhibitor.settled.notify_all();
}

// Called with the inhibitor's mutex held.
void StartRequest(Inhibitor &inhibitor) {
  if (inhibitor.held >= 0 || inhibitor.requesting) return;
  // Read here, on the caller's thread: the environment is not read while another thread may change it.
  std::string address = SystemBusAddress();
  try {
    std::thread(Request, std::move(address)).detach();
    inhibitor.requesting = true;
  } catch (const std::system_error &) {
    QeLogEx(1, __FILE__, __LINE__, "idle sleep is not held off: no thread for the request");
  }
}

}  // namespace

IdleSleepActivityCounts CountIdleSleepActivities() { return {g_begun.load(), g_ended.load(), g_inhibited.load()}; }

void AwaitIdleInhibitorRequest() {
  Inhibitor &inhibitor = TheInhibitor();
  std::unique_lock lock(inhibitor.mutex);
  inhibitor.settled.wait(lock, [&] { return !inhibitor.requesting; });
}

}  // namespace qe

QE_API void *BeginActivityIdleSystemSleepDisabled() {
  auto *token = new (std::nothrow) qe::ActivityToken;
  if (token == nullptr) return nullptr;
  {
    qe::Inhibitor &inhibitor = qe::TheInhibitor();
    std::lock_guard lock(inhibitor.mutex);
    inhibitor.live++;
    qe::StartRequest(inhibitor);
  }
  qe::g_begun++;
  return token;
}

QE_API void EndActivity(void *token) {
  if (token == nullptr) return;
  auto *activity = static_cast<qe::ActivityToken *>(token);
  if (activity->tag != qe::ActivityToken{}.tag) return;
  activity->tag = 0;
  int released = -1;
  {
    qe::Inhibitor &inhibitor = qe::TheInhibitor();
    std::lock_guard lock(inhibitor.mutex);
    if (--inhibitor.live == 0) released = std::exchange(inhibitor.held, -1);
  }
  if (released >= 0) close(released);
  qe::g_ended++;
  delete activity;
}
