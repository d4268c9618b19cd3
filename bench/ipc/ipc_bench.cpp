// Costs on the hot paths of the cross-process objects: every token operation takes its slot's named mutex,
// and every key-library call starts and stops the runtime.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/runtime/event.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/named_mutex.h"

namespace {

constexpr u32 kForever = 0xFFFFFFFF;

std::string Name(const char *base) { return std::string("talvbench.") + base + "." + std::to_string(getpid()); }

// Uncontended wait/release of a named mutex in one process.
void BM_NamedMutexWaitRelease(benchmark::State &state) {
  QeCommonLibInit();
  BlkMutexTag *h = nullptr;
  QeMutexCreate(Name("mutex").c_str(), &h);
  for (auto _ : state) {
    QeMutexWait(h, kForever);
    QeMutexRelease(h);
  }
  QeMutexDestroy(h);
  QeCommonLibRelease();
}
BENCHMARK(BM_NamedMutexWaitRelease);

// A full 0 -> 1 -> 0 cycle of the runtime, as each key-library export pays it; with several threads the
// sleeping spin lock around start and stop dominates.
void BM_RuntimeStartStop(benchmark::State &state) {
  for (auto _ : state) {
    QeCommonLibInit();
    QeCommonLibRelease();
  }
}
BENCHMARK(BM_RuntimeStartStop)->Threads(1)->Threads(4)->UseRealTime();

// Round trip between two processes over two named events (blocking waits).
void BM_EventRoundTripBetweenProcesses(benchmark::State &state) {
  const std::string ping = Name("ping"), pong = Name("pong");
  BlkEventTag *a = nullptr, *b = nullptr;
  QeEventCreate(ping.c_str(), &a);
  QeEventCreate(pong.c_str(), &b);
  pid_t child = fork();
  if (child == 0) {
    for (;;) {
      if (QeEventWait(a, kForever) != 0) _exit(1);
      QeEventSet(b);
    }
  }
  for (auto _ : state) {
    QeEventSet(a);
    QeEventWait(b, kForever);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  QeEventClose(a);
  QeEventClose(b);
}
BENCHMARK(BM_EventRoundTripBetweenProcesses)->UseRealTime();

}  // namespace
