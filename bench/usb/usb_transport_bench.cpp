// Echo APDUs of 5, 255 and 4,000 bytes through each transport over the virtual bus (host in this process,
// real sockets): time per APDU and USB transfers per APDU. Also a start/stop cycle of the device layer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/usb/usb_backend.h"
#include "sim/usbhost/framing_adapters.h"
#include "sim/usbhost/scripted_card.h"
#include "sim/usbhost/usb_host.h"
#include "token/usb/usb_device_manager.h"
#include "token/usb/usb_transports.h"

namespace {

using namespace talv::usbhost;

// Each row drives one transport through the same call order in EchoApdu: init, list, connect, send
// per APDU, disconnect, final. The make and descriptor members must describe the same kind of
// interface, because the virtual device is built from both.
struct Transport {
  const char *name;
  std::shared_ptr<VirtualInterface> (*make)(std::shared_ptr<VirtualCard>);
  InterfaceDescriptor (*descriptor)(uint8_t);
  u32 (*init)();
  u32 (*final)();
  u32 (*list)(PFN_DrvListCheck, PFN_DrvListInsert, void *);
  u32 (*connect)(const char *, u32, u64 *);
  u32 (*send)(u64, u32, const u8 *, u32, u8 *, u32 *);
  u32 (*disconnect)(u64);
};

// The first benchmark argument is an index into this table, so the {0, 1, 2} given to ArgsProduct
// must follow when a row is added, removed or moved.
const Transport kTransports[] = {
    {"hid", MakeZOzuvHidInterface, HidInterfaceDescriptor, DrvHidInit, DrvHidFinal, DrvHidList, DrvHidConnect,
     DrvHidSendApdu, DrvHidDisconnect},
    {"ccid", MakeCcidInterface, CcidInterfaceDescriptor, DrvPcscInit, DrvPcscFinal, DrvPcscList, DrvPcscConnect,
     DrvPcscSendApdu, DrvPcscDisconnect},
    {"scsi", MakeFatScsiInterface, MassStorageInterfaceDescriptor, DrvScsiInit, DrvScsiFinal, DrvScsiList,
     DrvScsiConnect, DrvScsiSendApdu, DrvScsiDisconnect},
};

// Construct it before a transport's init: the constructor starts the host and then sets the
// environment variables and driver configuration. Those are process-wide and outlive the object;
// the next Bus simply overwrites them with its own folder.
class Bus {
 public:
  Bus() {
    // mkdtemp replaces the trailing X characters in place, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/vbenchXXXXXX";
    folder_ = mkdtemp(folder);
    host.Listen(folder_ + "/bus", nullptr);
    setenv("ORVESSA_USB_BACKEND", "virtual", 1);
    setenv("ORVESSA_VUSB_SOCKET", (folder_ + "/bus").c_str(), 1);
    BlkDriverConfigTag cfg{};
    cfg.transportFlags = 7;
    // The upper half of 0x3C71FFFF is the vendor id that the benchmarks give their devices; change
    // the two together.
    for (auto &list : cfg.include) list = BlkVidPidTag{1, {0x3C71FFFF}};
    QeUsb::SetDriverConfig(cfg);
  }
  ~Bus() {
    // The host stops first because its socket lives in the folder that is deleted next.
    host.Shutdown();
    std::filesystem::remove_all(folder_);
  }
  UsbHost host;

 private:
  std::string folder_;
};

void EchoApdu(benchmark::State &state) {
  const Transport &t = kTransports[state.range(0)];
  size_t size = size_t(state.range(1));
  Bus bus;
  auto card = std::make_shared<ScriptedCard>();
  card->AddEcho({}, 3000);  // the HID answer report holds 3,344 bytes
  VirtualDevice device;
  device.descriptor.vendorId = 0x3C71;
  device.descriptor.productId = 0xD080;
  device.descriptor.interfaces = {t.descriptor(0)};
  device.interfaces = {t.make(card)};
  bus.host.Plug(device);
  t.init();
  std::string path;
  // The insert callback gets &path back as its context pointer and overwrites it on each call, so
  // the last listed device would win; with one device plugged there is no choice to make.
  t.list([](const char *, u32, u32) -> u32 { return 0; },
         [](const char *p, const char *, u32, u32, void *c) -> u32 {
           *static_cast<std::string *>(c) = p;
           return 0;
         },
         &path);
  u64 handle = 0;
  if (t.connect(path.c_str(), 1, &handle) != 0) {
    state.SkipWithError("no device");
    return;
  }
  // send is told no capacity (len goes in as 0), so the answer buffer is sized far above the
  // largest echo.
  std::vector<u8> apdu(size, 0x5A), resp(65536);
  // Cleared after connecting, so that transfers made while listing and connecting stay out of the
  // count.
  bus.host.ClearLog();
  for (auto _ : state) {
    u32 len = 0;
    if (t.send(handle, 0, apdu.data(), u32(apdu.size()), resp.data(), &len) != 0) state.SkipWithError("exchange failed");
  }
  // Read before disconnect, so closing traffic is not counted. The average is taken by hand: 2,000
  // transfers in 1,000 iterations report 2.
  state.counters["transfers_per_apdu"] =
      benchmark::Counter(double(bus.host.CountTransfers()) / double(state.iterations()));
  state.SetLabel(t.name);
  t.disconnect(handle);
  t.final();
}
BENCHMARK(EchoApdu)->ArgsProduct({{0, 1, 2}, {5, 255, 4000}})->Unit(benchmark::kMicrosecond);

// The CCID and mass-storage transports claim and release their interface around every exchange: one
// 5-byte echo over the CCID device with a claim and release each time, against one claim for all.
void CcidClaimPerExchange(benchmark::State &state) {
  bool perExchange = state.range(0) != 0;
  Bus bus;
  auto card = std::make_shared<ScriptedCard>();
  card->AddEcho();
  VirtualDevice device;
  device.descriptor.vendorId = 0x3C71;
  device.descriptor.productId = 0xD080;
  device.descriptor.interfaces = {CcidInterfaceDescriptor(0)};
  device.interfaces = {MakeCcidInterface(card)};
  uint64_t session = bus.host.Plug(device);
  auto backend = talv::usb::CreateVirtualBusBackend(getenv("ORVESSA_VUSB_SOCKET"));
  auto handle = backend->Open(session);
  // A 10-byte CCID header followed by a 5-byte APDU, 15 bytes in all; the 5 in the second byte is
  // the low byte of the little-endian payload length and must match the APDU.
  uint8_t command[15] = {0x6F, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xA4, 0x00, 0x00, 0x00};
  uint8_t answer[64];
  if (!perExchange) handle->Claim(0);
  for (auto _ : state) {
    int moved = 0;
    if (perExchange) handle->Claim(0);
    // Bit 0x80 of an endpoint address marks the direction to the host, so 0x01 sends and 0x82
    // receives. The answer is read in every round so that none is left over for the next one.
    handle->Bulk(0x01, command, sizeof command, 5000, &moved);
    handle->Bulk(0x82, answer, sizeof answer, 5000, &moved);
    if (perExchange) handle->Release(0);
  }
  state.SetLabel(perExchange ? "claim per exchange" : "claim once");
}
// The fixed count gives both variants the same number of exchanges.
BENCHMARK(CcidClaimPerExchange)->Arg(1)->Arg(0)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Start and stop of the transports against a bus of five tokens (every key-library call does one).
void StartStop(benchmark::State &state) {
  Bus bus;
  for (int i = 0; i < 5; ++i) {
    auto card = std::make_shared<ScriptedCard>();
    VirtualDevice device;
    device.descriptor.vendorId = 0x3C71;
    device.descriptor.productId = 0xD080;
    // The devices share vendor and product ids; the port, 1 to 5, is what sets their descriptors
    // apart.
    device.descriptor.ports = {uint8_t(i + 1)};
    // Descriptors and interface objects are matched by position: 0 is HID and 1 is CCID, both in
    // front of one card.
    device.descriptor.interfaces = {HidInterfaceDescriptor(0), CcidInterfaceDescriptor(1)};
    device.interfaces = {MakeZOzuvHidInterface(card), MakeCcidInterface(card)};
    bus.host.Plug(device);
  }
  for (auto _ : state) {
    DrvHidInit();
    DrvPcscInit();
    DrvPcscFinal();
    DrvHidFinal();
  }
}
BENCHMARK(StartStop)->Unit(benchmark::kMillisecond);

}  // namespace
