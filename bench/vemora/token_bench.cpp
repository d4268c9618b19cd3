// The key-library exports end to end: export, facade, token operations, secure channel, monitor client,
// socket, fake monitor and token emulator. Counters: socket round trips (monitor messages) and token APDUs
// per call; PlainSocketRoundTrip is the floor one message costs on this machine.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "sim/vemora/emulated_token.h"
#include "sim/vemora/fake_monitor.h"

extern "C" int GetKeyType();
extern "C" int GetCertInfo(int index, char *issuer, char *subject, char *serial, char *notBefore, char *notAfter);
extern "C" int GetTokenName(char *label);

namespace {

using talv::sim::vemora::EmulatedToken;
using talv::sim::vemora::EmulatedTokenConfig;
using talv::sim::vemora::FakeMonitor;

// A fake monitor with one emulated token whose certificates are about 2 KiB, and the library's settings
// pointed at it.
class Rig {
 public:
  Rig() {
    char tmpl[] = "/tmp/vemora-token-bench-XXXXXX";
    folder_ = mkdtemp(tmpl);
    setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
    setenv("VEMO_PORT_DIR", (folder_ + "/port").c_str(), 1);
    setenv("VEMO_LOCK_DIR", (folder_ + "/lock").c_str(), 1);
    // The monitor program is installed, so GetKeyType asks the token through the monitor.
    std::string program = folder_ + "/moniter_TALV_VEMO";
    std::fclose(std::fopen(program.c_str(), "w"));
    setenv("VEMO_MONITOR_PROGRAM", program.c_str(), 1);
    EmulatedTokenConfig config;
    config.certificateFiller = 1700;
    token_ = std::make_shared<EmulatedToken>(config);
    monitor_ = std::make_unique<FakeMonitor>(folder_ + "/port");
    monitor_->addToken("VEMO-A", token_);
    ok_ = monitor_->start();
  }
  ~Rig() {
    monitor_.reset();
    std::filesystem::remove_all(folder_);
  }
  bool ok() const { return ok_; }
  size_t messages() const { return monitor_->log().size(); }
  size_t apdus() const { return token_->receivedHeaders().size(); }

 private:
  std::string folder_;
  std::shared_ptr<EmulatedToken> token_;
  std::unique_ptr<FakeMonitor> monitor_;
  bool ok_ = false;
};

template <typename Call>
void endToEnd(benchmark::State &state, Call call) {
  Rig rig;
  if (!rig.ok()) return state.SkipWithError("monitor did not start");
  size_t messages = rig.messages(), apdus = rig.apdus();
  for (auto _ : state) benchmark::DoNotOptimize(call());
  double calls = static_cast<double>(state.iterations());
  state.counters["round_trips_per_call"] = static_cast<double>(rig.messages() - messages) / calls;
  state.counters["apdus_per_call"] = static_cast<double>(rig.apdus() - apdus) / calls;
}

void GetKeyTypeEndToEnd(benchmark::State &state) { endToEnd(state, [] { return GetKeyType(); }); }
BENCHMARK(GetKeyTypeEndToEnd)->Unit(benchmark::kMillisecond);

void GetCertInfoEndToEnd(benchmark::State &state) {
  char a[256], b[256], c[256], d[256], e[256];
  endToEnd(state, [&] { return GetCertInfo(0, a, b, c, d, e); });
}
BENCHMARK(GetCertInfoEndToEnd)->Unit(benchmark::kMillisecond);

void GetTokenNameEndToEnd(benchmark::State &state) {
  char label[256];
  endToEnd(state, [&] { return GetTokenName(label); });
}
BENCHMARK(GetTokenNameEndToEnd)->Unit(benchmark::kMillisecond);

// One datagram each way over a Unix SOCK_SEQPACKET pair, with a thread answering.
void PlainSocketRoundTrip(benchmark::State &state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return state.SkipWithError("socketpair");
  std::thread echo([fd = fds[1]] {
    char buffer[1100];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      if (write(fd, buffer, static_cast<size_t>(n)) != n) break;
  });
  char message[300] = {}, reply[1100];
  for (auto _ : state) {
    if (write(fds[0], message, sizeof message) != sizeof message || read(fds[0], reply, sizeof reply) <= 0) break;
  }
  shutdown(fds[0], SHUT_RDWR);
  close(fds[0]);
  echo.join();
  close(fds[1]);
}
BENCHMARK(PlainSocketRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
