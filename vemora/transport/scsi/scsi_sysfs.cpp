/*
 * Walks the SCSI generic devices in sysfs and keeps the optical ones with the token's vendor
 * string, each with its block name and, where one is found, the ids of its USB device. A missing
 * attribute reads as an empty string and fails the type or vendor check, so such a device is
 * skipped and the search goes on.
 */
#include "vemora/transport/scsi/scsi_sysfs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "vemora/transport/direct/direct_clock.h"

namespace vemora {
namespace {

namespace fs = std::filesystem;

constexpr int kBlockNameLooks = 5;
constexpr std::chrono::milliseconds kBlockNamePause{300};

// The first line of a small sysfs file, without surrounding blanks.
std::string readAttribute(const fs::path &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  size_t a = line.find_first_not_of(" \t\r\n"), b = line.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : line.substr(a, b - a + 1);
}

bool parseNumber(const std::string &text, int base, unsigned long limit, unsigned long &value) {
  // stoul stops at the first character it cannot use, so the comparison of `used` with the size
  // below is what rejects text such as "5x".
  if (text.empty() || text.size() > 8) return false;
  size_t used = 0;
  try {
    value = std::stoul(text, &used, base);
  } catch (...) {
    return false;
  }
  return used == text.size() && value <= limit;
}

std::string blockName(const fs::path &device) {
  std::error_code error;
  // The first entry in the folder is the name. A missing folder only sets `error` and gives an
  // empty loop.
  for (const auto &entry : fs::directory_iterator(device / "block", error)) return entry.path().filename().string();
  return {};
}

// The USB device above a SCSI device: the nearest folder up the real path that has idVendor and idProduct.
void findUsbParent(const fs::path &sysfsRoot, const fs::path &device, ScsiCandidate &candidate) {
  std::error_code error;
  fs::path root = fs::canonical(sysfsRoot, error);
  // Entries under class are symbolic links, so the real path is needed for parent folders to be
  // parent devices.
  fs::path at = fs::canonical(device, error);
  if (error) return;
  for (; !at.empty() && at != root && at != at.root_path(); at = at.parent_path()) {
    unsigned long vendor = 0, product = 0;
    // Both ids must parse in the same folder. A USB hub further up has these files too, so the
    // walk ends at the first match.
    if (parseNumber(readAttribute(at / "idVendor"), 16, 0xFFFF, vendor) &&
        parseNumber(readAttribute(at / "idProduct"), 16, 0xFFFF, product)) {
      candidate.usbKnown = true;
      candidate.usbVendor = static_cast<u16>(vendor);
      candidate.usbProduct = static_cast<u16>(product);
      return;
    }
  }
}

}  // namespace

std::vector<ScsiCandidate> findScsiTokens(const std::string &sysfsRoot, bool &found) {
  std::vector<ScsiCandidate> out;
  fs::path classFolder = fs::path(sysfsRoot) / "class" / "scsi_generic";
  std::error_code error;
  std::vector<fs::path> generics;
  for (const auto &entry : fs::directory_iterator(classFolder, error)) generics.push_back(entry.path());
  found = !generics.empty();
  // Directory order is unspecified. The sort is by text, so sg10 comes before sg2.
  std::sort(generics.begin(), generics.end());
  auto clock = directClock();
  for (const fs::path &generic : generics) {
    fs::path device = generic / "device";
    unsigned long type = 0;
    if (!parseNumber(readAttribute(device / "type"), 10, 31, type) || type != kScsiTypeOptical) continue;
    if (readAttribute(device / "vendor") != kTokenScsiVendor) continue;
    ScsiCandidate candidate;
    candidate.genericName = generic.filename().string();
    // The wait follows each failed look, so a matching device without a block name costs 5 x 300
    // ms = 1.5 s.
    for (int look = 0; look < kBlockNameLooks && candidate.blockName.empty(); ++look) {
      candidate.blockName = blockName(device);
      if (candidate.blockName.empty()) clock->sleep(kBlockNamePause);
    }
    if (candidate.blockName.empty()) continue;
    // A candidate without USB ids is still returned; VMScsiDevice then does not force an unmount
    // for it.
    findUsbParent(sysfsRoot, device, candidate);
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace vemora
