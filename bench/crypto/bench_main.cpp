// Runs the benchmarks, then prints the time ratio of every "ours/<case>" to its "openssl/<case>".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &r : runs) {
      if (r.iterations == 0) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void PrintRatios() const {
    std::printf("\nour time / OpenSSL time (below 1 means ours is faster)\n");
    for (const auto &[name, t] : times_) {
      if (name.rfind("ours/", 0) != 0) continue;
      auto theirs = times_.find("openssl/" + name.substr(5));
      if (theirs == times_.end() || theirs->second <= 0) continue;
      std::printf("  %-40s %6.2f\n", name.substr(5).c_str(), t / theirs->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
