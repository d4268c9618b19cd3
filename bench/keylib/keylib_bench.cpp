// Each key-library export of libtalvHelper as Orvessa calls it: dlopen()ed, looked up by name, every call a
// whole start, detection, list and stop of the slot library, against one emulated Fat token on the virtual
// bus. Targets on this machine: GetKeyType under 10 ms, GetCertInfo under 100 ms. The emulator serves the
// bus from this process on threads of its own, so the times include the emulated token's share (its RSA
// and secure-messaging work in OpenSSL).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <fstream>
#include <memory>
#include <string>

#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/token_factory.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/usbhost/usb_host.h"
#include "tests/sim/fatcard/test_host.h"
#include "tests/support/virtual_bus_folder.h"

namespace {

namespace fc = sim::fatcard;

// The emulator host with one ready token, and the shipped library loaded over it.
class KeyLibraryBus {
 public:
  KeyLibraryBus() {
    std::string error;
    if (!folder_.Serve(host_, "keylib-bench", &error)) return;
    fc::CardState state = fc::testing::sharedReady();
    state.serial = {0x7D, 0, 0, 0, 0, 0, 0, 2};
    state.pins.at(fc::pinref::User).key = fc::pinKey("123456", state.serial);
    std::ofstream(folder_.FactoryKeys()) << fc::factoryPublicKeys(state);
    card_ = std::make_shared<fc::FatCard>(std::move(state));
    auto device = fc::makeFatTokenDevice(card_, "hid", &error);
    if (!device) return;
    device->descriptor.ports = {1, 4};
    host_.Plug(std::move(*device));
    library_ = dlopen(TALV_HELPER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) return;
    auto getKeyType = Function<int (*)()>("GetKeyType");
    for (int i = 0; i < 200 && getKeyType != nullptr; ++i)
      if (getKeyType() == 0) return;
    dlclose(library_);
    library_ = nullptr;
  }
  ~KeyLibraryBus() {
    if (library_ != nullptr) dlclose(library_);
    host_.Shutdown();
  }
  bool Ready() const { return library_ != nullptr; }
  template <class F>
  F Function(const char *name) {
    return reinterpret_cast<F>(dlsym(library_, name));
  }

 private:
  talv::testing::VirtualBusFolder folder_;
  talv::usbhost::UsbHost host_;
  std::shared_ptr<fc::FatCard> card_;
  void *library_ = nullptr;
};

KeyLibraryBus &Bus() {
  static KeyLibraryBus *bus = new KeyLibraryBus;
  return *bus;
}

template <class Call>
void Measure(benchmark::State &state, Call call) {
  if (!Bus().Ready()) {
    state.SkipWithError("the library does not see the emulated token");
    return;
  }
  for (auto _ : state) {
    if (!call()) {
      state.SkipWithError("the export failed");
      return;
    }
  }
}

void BM_GetKeyType(benchmark::State &state) {
  auto f = Bus().Function<int (*)()>("GetKeyType");
  Measure(state, [&] { return f() == 0; });
}

void BM_GetTokenName(benchmark::State &state) {
  auto f = Bus().Function<int (*)(char *)>("GetTokenName");
  char label[256];
  Measure(state, [&] { return f(label) == 0; });
}

void BM_GetCertCount(benchmark::State &state) {
  auto f = Bus().Function<int (*)()>("GetCertCount");
  Measure(state, [&] { return f() == 1; });
}

void BM_GetCertInfo(benchmark::State &state) {
  auto f = Bus().Function<int (*)(int, char *, char *, char *, char *, char *)>("GetCertInfo");
  char issuer[256], subject[256], serial[256], notBefore[256], notAfter[256];
  Measure(state, [&] { return f(0, issuer, subject, serial, notBefore, notAfter) == 1; });
}

void BM_InitPINFlg(benchmark::State &state) {
  auto f = Bus().Function<int (*)()>("InitPINFlg");
  Measure(state, [&] { return f() == 1; });
}

void BM_JudgeServiceState(benchmark::State &state) {
  auto f = Bus().Function<int (*)()>("JudgeServiceState");
  Measure(state, [&] { return f() == 0 || f() == 1; });
}

BENCHMARK(BM_GetKeyType)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetTokenName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCertCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCertInfo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitPINFlg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JudgeServiceState)->Unit(benchmark::kMillisecond);

}  // namespace
