// Token answers from the fuzzer's bytes, through the HID (both framings) and CCID transports over the
// virtual bus. Input: one byte that picks the transport, then answers as u16 length + bytes each.
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include "sim/usbhost/usb_host.h"
#include "tests/common/runtime/fake_clock.h"
#include "token/usb/usb_device_manager.h"
#include "token/usb/usb_transports.h"

namespace {

using namespace talv::usbhost;

class Answers : public VirtualInterface {
 public:
  void Load(std::deque<Bytes> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }
  TransferStatus SetFeatureReport(uint8_t, std::span<const uint8_t>) override { return TransferStatus::Ok; }
  TransferStatus GetFeatureReport(uint8_t, uint16_t, Bytes &report) override { return Next(report); }
  TransferStatus BulkOut(uint8_t, std::span<const uint8_t>) override { return TransferStatus::Ok; }
  TransferStatus BulkIn(uint8_t, uint32_t, Bytes &data) override { return Next(data); }

 private:
  TransferStatus Next(Bytes &out) {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return TransferStatus::Timeout;
    out = std::move(answers_.front());
    answers_.pop_front();
    return TransferStatus::Ok;
  }
  std::mutex mutex_;
  std::deque<Bytes> answers_;
};

struct Bench {
  Bench() {
    char folder[] = "/tmp/vfuzzXXXXXX";
    std::string dir = mkdtemp(folder);
    host.Listen(dir + "/bus", nullptr);
    setenv("ORVESSA_USB_BACKEND", "virtual", 1);
    setenv("ORVESSA_VUSB_SOCKET", (dir + "/bus").c_str(), 1);
    BlkDriverConfigTag cfg{};
    cfg.transportFlags = 3;
    for (auto &list : cfg.include) list = BlkVidPidTag{1, {0x3C71FFFF}};
    QeUsb::SetDriverConfig(cfg);
    VirtualDevice d;
    d.descriptor.vendorId = 0x3C71;
    d.descriptor.productId = 0xD080;
    d.descriptor.interfaces = {HidInterfaceDescriptor(0), CcidInterfaceDescriptor(1)};
    d.interfaces = {answers, answers};
    host.Plug(d);
    DrvHidInit();
    DrvPcscInit();
    auto first = [](u32 (*list)(PFN_DrvListCheck, PFN_DrvListInsert, void *)) {
      std::string path;
      list([](const char *, u32, u32) -> u32 { return 0; },
           [](const char *p, const char *, u32, u32, void *c) -> u32 {
             *static_cast<std::string *>(c) = p;
             return 0;
           },
           &path);
      return path;
    };
    DrvHidConnect(first(DrvHidList).c_str(), TOKEN_TYPE_FAT, &fat);
    DrvHidConnect(first(DrvHidList).c_str(), TOKEN_TYPE_GM, &gm);
    DrvPcscConnect(first(DrvPcscList).c_str(), TOKEN_TYPE_FAT, &ccid);
  }
  qe::testing::FakeClock clock;
  qe::ScopedClock scoped{clock};
  UsbHost host;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  u64 fat = 0, gm = 0, ccid = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Bench bench;
  if (size < 1) return 0;
  std::deque<Bytes> answers;
  size_t pos = 1;
  while (pos + 2 <= size && answers.size() < 64) {
    size_t n = std::min<size_t>(size_t(data[pos]) << 8 | data[pos + 1], size - pos - 2);
    answers.emplace_back(data + pos + 2, data + pos + 2 + n);
    pos += 2 + n;
  }
  bench.answers->Load(std::move(answers));
  static u8 resp[65536];
  u32 len = 0;
  const u8 apdu[] = {0x00, 0xA4, 0x00, 0x00, 0x00};
  switch (data[0] % 3) {
    case 0: DrvHidSendApdu(bench.fat, 0, apdu, sizeof apdu, resp, &len); break;
    case 1: DrvHidSendApdu(bench.gm, 0, apdu, sizeof apdu, resp, &len); break;
    default: DrvPcscSendApdu(bench.ccid, 0, apdu, sizeof apdu, resp, &len); break;
  }
  if (len > 4112) __builtin_trap();  // the documented room of a transport's answer
  return 0;
}
