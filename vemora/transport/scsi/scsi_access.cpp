/*
 * Opens a SCSI token's generic node for exclusive use and unmounts its block device. Both
 * decisions rest on the kernel's mount table, read afresh each time: a mounted device counts as
 * busy, and an unmount succeeded only if the table no longer lists it.
 */
#include "vemora/transport/scsi/scsi_access.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace vemora {
namespace {

// Mount tables write a blank, a tab, a new line and a backslash as \040, \011, \012 and \134.
std::string unescape(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        // Skipping the digits means a decoded backslash is not taken as the start of another
        // escape.
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string readMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SystemScsiAccess : public ScsiAccess {
 public:
  explicit SystemScsiAccess(std::string deviceFolder) : folder_(std::move(deviceFolder)) {}

  ScsiOpen openExclusive(const ScsiCandidate &device, std::unique_ptr<ScsiExecutor> &executor) override {
    if (!mountPointsOf(readMountInfo(), folder_ + "/" + device.blockName).empty()) return ScsiOpen::Busy;
    std::string node = folder_ + "/" + device.genericName;
    // O_NONBLOCK makes an exclusive open that meets another user fail with EBUSY instead of
    // waiting, and O_NOFOLLOW refuses a node that is a symbolic link.
    int fd = ::open(node.c_str(), O_RDWR | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == EBUSY ? ScsiOpen::Busy : ScsiOpen::Failed;
    executor = makeSgIoExecutor(fd);
    return ScsiOpen::Ok;
  }

  bool unmount(const ScsiCandidate &device, bool force) override {
    std::string source = folder_ + "/" + device.blockName;
    // A device can be mounted in several places, so each mount point is tried.
    for (const std::string &target : mountPointsOf(readMountInfo(), source))
      ::umount2(target.c_str(), force ? MNT_FORCE : 0);
    return mountPointsOf(readMountInfo(), source).empty();
  }

 private:
  std::string folder_;
};

}  // namespace

std::vector<std::string> mountPointsOf(const std::string &mountInfo, const std::string &source) {
  // Each line: id parent major:minor root mount-point options [optional fields...] - type source options
  std::vector<std::string> points;
  std::istringstream lines(mountInfo);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // The number of optional fields varies, so the source is found from the dash: in "36 35 8:16 /
    // /mnt rw - vfat /dev/sdb rw" the dash is field 6 and the source field 8.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 2 >= f.size()) continue;
    if (unescape(f[dash + 2]) == source) points.push_back(unescape(f[4]));
  }
  return points;
}

std::unique_ptr<ScsiAccess> makeSystemScsiAccess(const std::string &deviceFolder) {
  return std::make_unique<SystemScsiAccess>(deviceFolder);
}

}  // namespace vemora
