// A token on the virtual bus whose answers come from the fuzzer's bytes, connected through the HID (both
// framings), CCID and mass-storage (both framings) transports. Input after the target's own bytes: answers
// as u16 length + bytes each.
#pragma once

#include <stdlib.h>

#include <deque>
#include <mutex>
#include <string>

#include "sim/usbhost/usb_host.h"
#include "tests/common/runtime/fake_clock.h"
#include "token/usb/usb_device_manager.h"
#include "token/usb/usb_transports.h"

namespace talv::fuzz {

using talv::usbhost::Bytes;
using talv::usbhost::TransferStatus;

// Replays fuzzer bytes as device answers: Load fills a queue, and every feature-report read or
// bulk read takes the next entry, while writes are accepted and discarded. AnswerBench puts one
// such queue behind all three interfaces of a single virtual device and opens five connections to
// it. A target builds the bench once, then calls Load before each exchange.
class Answers : public talv::usbhost::VirtualInterface {
 public:
  // Loads the answers encoded in data (u16 length + bytes each, at most 64).
  void Load(const uint8_t *data, size_t size) {
    // Parsed into a local queue and swapped in under the lock, so answers left over from the
    // previous input are dropped.
    std::deque<Bytes> answers;
    size_t pos = 0;
    while (pos + 2 <= size && answers.size() < 64) {
      // The length is big-endian and cut to what remains: 00 05 followed by 3 bytes gives a 3-byte
      // answer. The loop condition guarantees both length bytes exist, so the subtraction cannot
      // wrap.
      size_t n = std::min<size_t>(size_t(data[pos]) << 8 | data[pos + 1], size - pos - 2);
      answers.emplace_back(data + pos + 2, data + pos + 2 + n);
      pos += 2 + n;
    }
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
    // A drained queue reports a timeout rather than an empty success.
    if (answers_.empty()) return TransferStatus::Timeout;
    out = std::move(answers_.front());
    answers_.pop_front();
    return TransferStatus::Ok;
  }
  std::mutex mutex_;
  std::deque<Bytes> answers_;
};

class AnswerBench {
 public:
  AnswerBench() {
    // mkdtemp rewrites the X characters in place, so the template must be a writable array.
    char folder[] = "/tmp/vfuzzXXXXXX";
    std::string dir = mkdtemp(folder);
    host.Listen(dir + "/bus", nullptr);
    setenv("ORVESSA_USB_BACKEND", "virtual", 1);
    setenv("ORVESSA_VUSB_SOCKET", (dir + "/bus").c_str(), 1);
    BlkDriverConfigTag cfg{};
    cfg.transportFlags = 7;
    for (auto &list : cfg.include) list = BlkVidPidTag{1, {0x3C71FFFF}};
    QeUsb::SetDriverConfig(cfg);
    talv::usbhost::VirtualDevice d;
    d.descriptor.vendorId = 0x3C71;
    d.descriptor.productId = 0xD080;
    d.descriptor.interfaces = {talv::usbhost::HidInterfaceDescriptor(0), talv::usbhost::CcidInterfaceDescriptor(1),
                               talv::usbhost::MassStorageInterfaceDescriptor(2)};
    // Sharing one object means the loaded answers reach whichever transport the target picks.
    d.interfaces = {answers, answers, answers};
    host.Plug(d);
    DrvHidInit();
    DrvPcscInit();
    DrvScsiInit();
    // No answers are loaded yet, so a read made while connecting gets Timeout.
    DrvHidConnect(First(DrvHidList).c_str(), TOKEN_TYPE_FAT, &fat);
    DrvHidConnect(First(DrvHidList).c_str(), TOKEN_TYPE_GM, &gm);
    DrvPcscConnect(First(DrvPcscList).c_str(), TOKEN_TYPE_FAT, &ccid);
    DrvScsiConnect(First(DrvScsiList).c_str(), TOKEN_TYPE_FAT, &scsiFat);
    DrvScsiConnect(First(DrvScsiList).c_str(), TOKEN_TYPE_GM, &scsiGm);
  }

  // Declared before scoped, which refers to it, so the clock is built first and destroyed last.
  qe::testing::FakeClock clock;
  qe::ScopedClock scoped{clock};
  talv::usbhost::UsbHost host;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  u64 fat = 0, gm = 0, ccid = 0, scsiFat = 0, scsiGm = 0;

 private:
  // The path travels through the context pointer into a local string, which stays empty if nothing
  // is inserted.
  static std::string First(u32 (*list)(PFN_DrvListCheck, PFN_DrvListInsert, void *)) {
    std::string path;
    list([](const char *, u32, u32) -> u32 { return 0; },
         [](const char *p, const char *, u32, u32, void *c) -> u32 {
           *static_cast<std::string *>(c) = p;
           return 0;
         },
         &path);
    return path;
  }
};

}  // namespace talv::fuzz
