// A key tool's version from a binary property list: an ordinary Info.plist, and the largest list the reader
// takes (1 MB) whose 250,000 dictionary keys all point to one 500,000-byte string, ASCII or UTF-16. Target on
// this machine: the large lists in under 10 ms, so DriversInstalled never holds its caller for long.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/keytool/key_tool.h"
#include "tests/platform/keytool/binary_plist_builder.h"

namespace {

namespace kt = talv::keytool;

void ReadVersion(benchmark::State &state, const std::string &bytes, const std::optional<std::string> &expected) {
  if (kt::PlistStringFromBinary(bytes, kt::kVersionKey) != expected) {
    state.SkipWithError("the list does not read as expected");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(kt::PlistStringFromBinary(bytes, kt::kVersionKey));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void OrdinaryInfoPlist(benchmark::State &state) {
  using kt::testing::Ascii;
  std::vector<std::string> objects = {"\xD4\x01\x02\x03\x04\x05\x06\x07\x08", Ascii("CFBundleName"),
                                      Ascii("CFBundleIdentifier"), Ascii("CFBundleVersion"), Ascii(kt::kVersionKey),
                                      Ascii("KeyTool"), Ascii("com.example.keytool"), Ascii("1021"), Ascii("2.1.0")};
  ReadVersion(state, kt::testing::List(objects), "2.1.0");
}
BENCHMARK(OrdinaryInfoPlist);

void ManyKeysSharingOneString(benchmark::State &state) {
  ReadVersion(state, kt::testing::SharedKeyList(false), std::nullopt);
}
BENCHMARK(ManyKeysSharingOneString)->Unit(benchmark::kMillisecond);

void ManyKeysSharingOneUtf16String(benchmark::State &state) {
  ReadVersion(state, kt::testing::SharedKeyList(true), std::nullopt);
}
BENCHMARK(ManyKeysSharingOneUtf16String)->Unit(benchmark::kMillisecond);

}  // namespace
