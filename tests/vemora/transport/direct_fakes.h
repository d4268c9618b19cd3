// Fakes for the direct transports: a clock whose sleeps only move its own time; for the SCSI seam, a token's
// SCSI device that wraps a token emulator, an access that opens such devices (busy, mounted or held
// elsewhere as a test says), and a sysfs tree in a temporary folder.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/vemora/scripted_token.h"
#include "vemora/transport/direct/direct_clock.h"
#include "vemora/transport/scsi/scsi_access.h"

namespace vemora::testing {

using Bytes = std::vector<uint8_t>;
using talv::sim::vemora::MonitoredToken;

// Time stands still until someone sleeps; every sleep moves it at once. `onSleep` runs at each sleep.
class FakeDirectClock : public DirectClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(std::chrono::milliseconds duration) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      now_ += duration;
      ++sleeps_;
      hook = onSleep;
    }
    if (hook) hook();
  }
  int sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::function<void()> onSleep;

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  int sleeps_ = 0;
};

// A token's SCSI device: FF 01 hands the command to the token, FF 02 gives back its answer (status word
// included) up to the room asked for. Knobs for a refused fetch, a vanished device and a lying count.
class FakeScsiToken : public ScsiExecutor {
 public:
  explicit FakeScsiToken(std::shared_ptr<MonitoredToken> token) : token_(std::move(token)) {}

  ScsiOutcome execute(std::span<const u8> block, ScsiDirection direction, std::span<u8> data,
                      unsigned timeoutMs) override {
    std::lock_guard lock(mutex_);
    blocks.emplace_back(block.begin(), block.end());
    timeouts.push_back(timeoutMs);
    ScsiOutcome outcome;
    if (gone) {
      outcome.gone = true;
      return outcome;
    }
    outcome.executed = true;
    if (block.size() != 6 || block[0] != 0xFF) {
      outcome.status = 2;
      return outcome;
    }
    if (block[1] == 0x01 && direction == ScsiDirection::ToDevice) {
      answer_ = token_->process(Bytes(data.begin(), data.end()));
      outcome.transferred = static_cast<u32>(data.size());
    } else if (block[1] == 0x02 && direction == ScsiDirection::FromDevice) {
      size_t n = std::min(answer_.size(), data.size());
      std::copy_n(answer_.begin(), n, data.begin());
      outcome.transferred = static_cast<u32>(n) + overstate;
      outcome.status = fetchStatus;
    }
    return outcome;
  }

  std::vector<Bytes> blocks;
  std::vector<unsigned> timeouts;
  bool gone = false;
  u8 fetchStatus = 0;
  u32 overstate = 0;

 private:
  std::shared_ptr<MonitoredToken> token_;
  std::mutex mutex_;
  Bytes answer_;
};

// Devices by generic name; each can be busy (held by another program), mounted (unmounted only by force
// when `stuck`), or missing. Counts what is open at any time.
class FakeScsiAccess : public ScsiAccess {
 public:
  struct Device {
    std::shared_ptr<MonitoredToken> token;
    bool mounted = false;
    bool stuck = false;   // a plain unmount does not free it
    bool heldElsewhere = false;
    std::shared_ptr<FakeScsiToken> last;  // the executor most recently opened
  };
  struct Unmount {
    std::string genericName;
    bool force;
  };

  ScsiOpen openExclusive(const ScsiCandidate &candidate, std::unique_ptr<ScsiExecutor> &executor) override {
    std::lock_guard lock(mutex_);
    auto it = devices.find(candidate.genericName);
    if (it == devices.end()) return ScsiOpen::Failed;
    if (it->second.mounted || it->second.heldElsewhere) return ScsiOpen::Busy;
    auto token = std::make_shared<FakeScsiToken>(it->second.token);
    it->second.last = token;
    executor = std::make_unique<Held>(token, openCount);
    return ScsiOpen::Ok;
  }
  bool unmount(const ScsiCandidate &candidate, bool force) override {
    std::lock_guard lock(mutex_);
    unmounts.push_back({candidate.genericName, force});
    Device &d = devices[candidate.genericName];
    if (force || !d.stuck) d.mounted = false;
    return !d.mounted;
  }
  int open() const { return *openCount; }

  std::map<std::string, Device> devices;
  std::vector<Unmount> unmounts;

 private:
  // Forwards to the device and keeps the count of open devices.
  class Held : public ScsiExecutor {
   public:
    Held(std::shared_ptr<FakeScsiToken> token, std::shared_ptr<int> count) : token_(std::move(token)), count_(count) {
      ++*count_;
    }
    ~Held() override { --*count_; }
    ScsiOutcome execute(std::span<const u8> block, ScsiDirection direction, std::span<u8> data,
                        unsigned timeoutMs) override {
      return token_->execute(block, direction, data, timeoutMs);
    }

   private:
    std::shared_ptr<FakeScsiToken> token_;
    std::shared_ptr<int> count_;
  };

  std::mutex mutex_;
  std::shared_ptr<int> openCount = std::make_shared<int>(0);
};

// A sysfs tree in a temporary folder: SCSI generic devices below a USB device with the given ids.
class FakeSysfs {
 public:
  FakeSysfs() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vemora-sysfs-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    std::filesystem::create_directories(root_ / "class" / "scsi_generic");
  }
  ~FakeSysfs() {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }
  const std::filesystem::path &root() const { return root_; }

  // sgN on USB device <vid>:<pid>, with device type, vendor and (when not empty) block name.
  void addDevice(const std::string &generic, int type, const std::string &vendor, const std::string &block,
                 const std::string &usbIds = "2d94:6004") {
    auto usb = root_ / "devices" / ("usb-" + generic);
    auto scsi = usb / "1-1:1.0" / "host0" / "target0:0:0" / "0:0:0:0";
    std::filesystem::create_directories(scsi);
    write(usb / "idVendor", usbIds.substr(0, 4));
    write(usb / "idProduct", usbIds.substr(5));
    write(scsi / "type", std::to_string(type));
    write(scsi / "vendor", vendor + "   ");  // INQUIRY pads the vendor with blanks
    if (!block.empty()) addBlock(generic, block);
    auto link = root_ / "class" / "scsi_generic" / generic;
    std::filesystem::create_directories(link);
    std::filesystem::create_directory_symlink(scsi, link / "device");
  }
  void addBlock(const std::string &generic, const std::string &block) {
    std::filesystem::create_directories(root_ / "devices" / ("usb-" + generic) / "1-1:1.0" / "host0" /
                                        "target0:0:0" / "0:0:0:0" / "block" / block);
  }

 private:
  static void write(const std::filesystem::path &path, const std::string &text) { std::ofstream(path) << text << "\n"; }
  std::filesystem::path root_;
};

}  // namespace vemora::testing
