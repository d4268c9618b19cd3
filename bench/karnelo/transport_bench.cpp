// Command round trips and connections per second over the fake token daemon.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "karnelo/KrnSettings.h"
#include "karnelo/TokraSocket.h"
#include "karnelo/TokraSocketAutoConnect.h"
#include "sim/karnelo/fake_tokra_daemon.h"

namespace {

// Gives a benchmark function its own temporary folder and a running fake daemon with one scripted
// answer. The environment variables are set before RefreshSettings so that the refresh can pick up
// this folder.
struct Daemon {
  Daemon() {
    char pattern[] = "/tmp/krn-bench-XXXXXX";
    folder = mkdtemp(pattern);
    setenv("KRN_TALV_CONFIG", (folder + "/none.conf").c_str(), 1);
    setenv("KRN_TALV_SOCKET_DIR", folder.c_str(), 1);
    Tokra::RefreshSettings();
    fake = std::make_unique<talv::sim::FakeTokraDaemon>(folder);
    fake->SetReaders({1});
    fake->ScriptAnswer(1, command, talv::sim::FromHex("4B335158010203049000"));
    fake->Start();
  }
  ~Daemon() {
    // The daemon is destroyed before the folder it was given is deleted.
    fake.reset();
    std::filesystem::remove_all(folder);
  }
  std::string folder;
  talv::sim::Bytes command = talv::sim::FromHex("F0F6000000");
  std::unique_ptr<talv::sim::FakeTokraDaemon> fake;
};

void CommandRoundTrip(benchmark::State& state) {
  Daemon daemon;
  Tokra::CTokraSocketIns socket;
  // Socket and scope are set up once outside the loop, so only the Execute call is timed.
  Tokra::CSlotAutoConnectAndLock scope(&socket, 1);
  for (auto _ : state) benchmark::DoNotOptimize(socket.Execute(daemon.command.data(), 5));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CommandRoundTrip);

void ConnectionPerOperation(benchmark::State& state) {
  Daemon daemon;
  for (auto _ : state) {
    Tokra::CTokraSocketIns socket;
    // Built inside the loop, so setup and teardown count in each iteration. The scope is declared
    // after the socket and thus destroyed first, while the socket it points to still exists.
    Tokra::CSlotAutoConnectAndLock scope(&socket, 1);
    benchmark::DoNotOptimize(socket.Execute(daemon.command.data(), 5));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ConnectionPerOperation);

}  // namespace
