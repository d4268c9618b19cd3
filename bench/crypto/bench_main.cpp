// Runs the benchmarks, then prints for every "ours/<case>" the ratio OpenSSL's time / our time for the same
// case ("openssl/<case>"): above 1 ours is faster. With --benchmark_repetitions the medians are compared, so
// run the pairs repeated and interleaved (--benchmark_enable_random_interleaving=true) on a busy machine.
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
      if (r.iterations == 0 || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        name.resize(name.size() - std::string("_median").size());
        medians_[name] = r.GetAdjustedRealTime();
      } else {
        single_[name] = r.GetAdjustedRealTime();
      }
    }
  }
  void PrintRatios() const {
    if (single_.empty() && medians_.empty()) return;  // nothing ran (a filter that selects none of these)
    std::printf("\nOpenSSL time / our time (above 1 means ours is faster)\n");
    std::map<std::string, double> names = single_;
    names.insert(medians_.begin(), medians_.end());
    for (const auto &[name, unused] : names) {
      if (name.rfind("ours/", 0) != 0) continue;
      std::string openssl = "openssl/" + name.substr(5);
      double a = Time(name), b = Time(openssl);
      if (a <= 0 || b <= 0) continue;
      std::printf("  %-40s %6.2f\n", name.substr(5).c_str(), b / a);
    }
  }

 private:
  double Time(const std::string &name) const {
    auto m = medians_.find(name);
    if (m != medians_.end()) return m->second;
    auto s = single_.find(name);
    return s == single_.end() ? 0 : s->second;
  }

  std::map<std::string, double> single_, medians_;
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
