// Runs the benchmarks, then prints for every "ours/<case>" the ratio OpenSSL's time / our time for the same
// case ("openssl/<case>"): above 1 ours is faster. With --benchmark_repetitions the medians are compared, so
// run the pairs repeated and interleaved (--benchmark_enable_random_interleaving=true) on a busy machine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Colour as the stock reporter chooses it: --benchmark_color=auto (the default) colours only a terminal's
// output, never a file's or a pipe's; false, no, off, 0, f or n never colours, any other value always does.
// Read before benchmark::Initialize, which takes the option out of argv.
bool wantsColour(int argc, char **argv) {
  constexpr const char kOption[] = "--benchmark_color=";
  std::string choice = "auto";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kOption, sizeof kOption - 1) == 0) choice = argv[i] + sizeof kOption - 1;
  }
  std::transform(choice.begin(), choice.end(), choice.begin(), [](unsigned char c) { return std::tolower(c); });
  if (choice == "auto") {
    const char *term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
  }
  return !(choice == "false" || choice == "no" || choice == "off" || choice == "0" || choice == "f" ||
           choice == "n");
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(bool colour) : ConsoleReporter(colour ? OO_ColorTabular : OO_Tabular) {}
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
  const bool colour = wantsColour(argc, argv);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(colour);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
