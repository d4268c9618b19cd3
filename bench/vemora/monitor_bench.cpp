// Round trips through the monitor client, the message-port socket, the fake monitor and a scripted token:
// each APDU is a session-key exchange and a masked transmit on one connection.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "sim/vemora/fake_monitor.h"
#include "vemora/monitor/monitor_client.h"

namespace {

void ApduRoundTrip(benchmark::State &state) {
  char tmpl[] = "/tmp/vemora-bench-XXXXXX";
  std::string folder = mkdtemp(tmpl);
  talv::sim::vemora::FakeMonitor monitor(folder);
  auto token = std::make_shared<talv::sim::vemora::ScriptedToken>();
  // The answer is 258 bytes whatever APDU is sent, so only the request size varies between runs,
  // and it fits the 1,024-byte response buffer.
  token->setFallback(std::vector<uint8_t>(258, 0x90));
  monitor.addToken("VEMO-A", token);
  if (!monitor.start()) {
    state.SkipWithError("monitor did not start");
    return;
  }
  talv::msgport::PortSettings settings;
  // Client and monitor find each other through this folder, so it must be the one the monitor was
  // built with.
  settings.folder = folder;
  vemora::monitor::MonitorClient client(settings);
  unsigned long handle = 0;
  client.connect("VEMO-A", &handle);
  std::vector<uint8_t> apdu(static_cast<size_t>(state.range(0)), 0x80), response(1024);
  unsigned length = 0;
  for (auto _ : state) {
    // connect yields an unsigned long handle but sendCommand takes an int, hence the cast;
    // disconnect gets the original value.
    int rc = client.sendCommand(static_cast<int>(handle), apdu.data(), static_cast<unsigned>(apdu.size()),
                                response.data(), &length);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
  // The client disconnects while the monitor still runs; the folder goes last because the monitor
  // uses it until stopped.
  client.disconnect(handle);
  monitor.stop();
  std::filesystem::remove_all(folder);
}
BENCHMARK(ApduRoundTrip)->Arg(5)->Arg(261)->Arg(1024);

// Measures the key exchange by itself, so that its share of ApduRoundTrip can be judged. No token
// is added, as no APDU is sent.
void SessionKeyOnly(benchmark::State &state) {
  char tmpl[] = "/tmp/vemora-bench-XXXXXX";
  std::string folder = mkdtemp(tmpl);
  talv::sim::vemora::FakeMonitor monitor(folder);
  if (!monitor.start()) return state.SkipWithError("monitor did not start");
  talv::msgport::PortSettings settings;
  settings.folder = folder;
  vemora::monitor::MonitorClient client(settings);
  uint8_t key[16];
  for (auto _ : state) benchmark::DoNotOptimize(client.getSessionKey(key));
  state.SetItemsProcessed(state.iterations());
  monitor.stop();
  std::filesystem::remove_all(folder);
}
BENCHMARK(SessionKeyOnly);

}  // namespace
