// Latency of the read exports and the daemon round trips each costs: GetTokenName (slot list, configuration,
// setting byte) and GetCertInfo (the same, then the PKCS#11 module's containers and one certificate).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "karnelo/GMUsbKeyCommon.h"
#include "karnelo/KrnSettings.h"
#include "sim/karnelo/fake_tokra_daemon.h"
#include "tests/karnelo/test_certificates.h"

namespace {

// Times two key-library reads against a fake daemon and reports how many daemon requests each call
// takes. Token builds the whole environment in a fixed order: fixture file, environment variables,
// settings refresh, then the daemon. Each benchmark makes its own Token and notes the request
// total before its loop, so that start-up traffic stays out of the average.
struct Token {
  Token() {
    char pattern[] = "/tmp/krn-bench-XXXXXX";
    folder = mkdtemp(pattern);
    karnelo_test::CertSpec spec;
    spec.subject = {{NID_commonName, V_ASN1_UTF8STRING, "\xE5\xBC\xA0\xE4\xB8\x89"}};
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything can read it.
    std::ofstream(folder + "/fixture.txt")
        << "token 1\ncontainer 1 c1\nkey 1 c1 2 ec 04AABB\ncert 1 c1 2 "
        << karnelo_test::ToHex(karnelo_test::MakeCertificate(spec)) << "\n";
    setenv("KRN_TALV_CONFIG", (folder + "/none.conf").c_str(), 1);
    setenv("KRN_TALV_SOCKET_DIR", folder.c_str(), 1);
    setenv("KRN_TALV_PKCS11_MODULE", FAKE_P11_MODULE_PATH, 1);
    setenv("FAKE_KARNELO_FIXTURE", (folder + "/fixture.txt").c_str(), 1);
    // Has to follow the setenv calls, or the refresh could not see the new folder.
    Tokra::RefreshSettings();
    daemon = std::make_unique<talv::sim::FakeTokraDaemon>(folder);
    daemon->ConfigureToken(1, [](talv::sim::FakeTokraToken& t) { t.SetLabel("Bench key"); });
    daemon->Start();
  }
  ~Token() {
    // Stops the daemon while its folder still exists; left to member destruction, it would outlive
    // the folder removed below.
    daemon.reset();
    std::filesystem::remove_all(folder);
  }
  // A running total over request lists 0 and 1, so callers use differences.
  size_t RoundTrips() const { return daemon->Requests(0).size() + daemon->Requests(1).size(); }

  std::string folder;
  std::unique_ptr<talv::sim::FakeTokraDaemon> daemon;
};

void GetTokenName(benchmark::State& state) {
  Token token;
  char label[256];
  const size_t before = token.RoundTrips();
  for (auto _ : state) {
    if (Tokra::KeyLibrary().GetTokenName(label) != 0) state.SkipWithError("GetTokenName failed");
  }
  state.counters["round_trips_per_call"] =
      static_cast<double>(token.RoundTrips() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(GetTokenName)->Unit(benchmark::kMillisecond);

void GetCertInfo(benchmark::State& state) {
  Token token;
  char texts[5][256];
  const size_t before = token.RoundTrips();
  for (auto _ : state) {
    if (!Tokra::KeyLibrary().GetCertInfo(0, texts[0], texts[1], texts[2], texts[3], texts[4]))
      state.SkipWithError("GetCertInfo failed");
  }
  state.counters["round_trips_per_call"] =
      static_cast<double>(token.RoundTrips() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(GetCertInfo)->Unit(benchmark::kMillisecond);

}  // namespace
