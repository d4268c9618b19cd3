// Costs on the hot paths of the cross-process objects: every token operation takes its slot's named mutex,
// and every key-library call starts and stops the runtime.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/runtime/event.h"
#include "common/runtime/ipc_registry.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/named_mutex.h"

namespace {

constexpr u32 kForever = 0xFFFFFFFF;

// Stops a child that was killed in the middle of its loop, and removes its per-process block.
void KillChild(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  shm_unlink(qe::ipc::ProcessBlockName(child).c_str());
}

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
  KillChild(child);
  QeEventClose(a);
  QeEventClose(b);
}
BENCHMARK(BM_EventRoundTripBetweenProcesses)->UseRealTime();

// Hand-off of a named mutex to a waiter in another process: blocking wait (argument 0) or a timed wait
// that polls every millisecond (argument 1).
void BM_NamedMutexHandOffBetweenProcesses(benchmark::State &state) {
  const bool timed = state.range(0) == 1;
  QeCommonLibInit();
  const std::string mutexName = Name(timed ? "handoff.timed" : "handoff.blocking");
  const std::string goName = mutexName + ".go", doneName = mutexName + ".done";
  BlkMutexTag *mutex = nullptr;
  BlkEventTag *go = nullptr, *done = nullptr;
  QeMutexCreate(mutexName.c_str(), &mutex);
  QeEventCreate(goName.c_str(), &go);
  QeEventCreate(doneName.c_str(), &done);
  pid_t child = fork();
  if (child == 0) {
    BlkMutexTag *theirs = nullptr;
    if (QeMutexCreate(mutexName.c_str(), &theirs) != 0) _exit(1);
    for (;;) {
      QeEventWait(go, kForever);
      if (QeMutexWait(theirs, timed ? 5000 : kForever) != 0) _exit(2);
      QeMutexRelease(theirs);
      QeEventSet(done);
    }
  }
  for (auto _ : state) {
    QeMutexWait(mutex, kForever);
    QeEventSet(go);
    QeMutexRelease(mutex);
    QeEventWait(done, kForever);
  }
  KillChild(child);
  QeEventClose(go);
  QeEventClose(done);
  QeMutexDestroy(mutex);
  QeCommonLibRelease();
}
BENCHMARK(BM_NamedMutexHandOffBetweenProcesses)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
