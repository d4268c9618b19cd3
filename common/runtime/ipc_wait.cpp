#include "common/runtime/ipc_wait.h"

#include <chrono>
#include <thread>

namespace qe::ipc {

u64 NowMs() {
  using namespace std::chrono;
  return static_cast<u64>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void PauseMs(u32 ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace qe::ipc
