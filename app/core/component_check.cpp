/*
 * Digests the listed files of one component type and folds the outcomes into a single code.
 * checkComponent turns them into the page's one-character state and may also ask the process
 * probe, while checkItemMd5 returns the file code itself. In both, the first failing file settles
 * the file result.
 */
#include "app/core/component_check.h"

#include "app/core/file_digest.h"

namespace orvessa {
namespace {

// The vendors' key tools, the signing component and the bank's security program, installed under /opt.
constexpr ComponentTool kTools[] = {
    {"0", "TALV_USBKeyTool_BK", "/opt/TALV_USBKeyTool_BK/TALV_USBKeyTool_BK"},
    {"1", "Selvane Token Tool#Selvane TALV CSP",
     "/opt/Selvane Token Tool#Selvane TALV CSP/Selvane Token Tool#Selvane TALV CSP"},
    {"2", "TALVVEMOKeyTool", "/opt/TALVVEMOKeyTool/TALVVEMOKeyTool"},
    {"3", "KRN_TALV_UsbKeyTools", "/opt/KRN_TALV_UsbKeyTools/KRN_TALV_UsbKeyTools"},
    {"sign", "ScrivonCNGTALV", "/opt/ScrivonCNGTALV/ScrivonCNGTALV"},
    {"safe", "TALV", "/opt/TALV/TALV"},
};

// Digest texts are compared exactly, and fileMd5WithPath writes lower-case digits, so an
// upper-case digest in the list counts as changed.
int fileCode(const ListFileEntry& file) {
  if (!findFile(file.local)) return -3;
  return fileMd5WithPath(file.local) == file.md5 ? 1 : 2;
}

}  // namespace

const ComponentTool* componentTool(std::string_view type) {
  for (const ComponentTool& tool : kTools) {
    if (type == tool.type) return &tool;
  }
  return nullptr;
}

std::optional<std::string> checkComponent(const ComponentListDocument& list, const std::string& type, int keytype,
                                          int& lastKeytype, const ProcessProbe& isRunning) {
  if (list.items.empty()) return std::nullopt;
  char state = '0';  // one character: GCC 12 misreads assigning short texts to a string here (a false positive)
  const ComponentTool* tool = componentTool(type);
  // Without a key (-1), or for a type that has no tool, nothing counts as stopped, so the probe is
  // not asked.
  auto toolStopped = [&] { return keytype != -1 && tool && !isRunning(tool->processName); };
  for (const ListItem& item : list.items) {
    if (item.type != type) continue;
    for (const ListFileEntry& file : item.files) {
      int code = fileCode(file);
      // Only '0' can be replaced: a missing file followed by a changed one stays '1'. A '4' set
      // after one item likewise outlasts the files of later items.
      if (state == '0' && code == -3) state = '1';
      else if (state == '0' && code == 2) state = '2';
    }
    if (item.cls == "key" && state == '0') {
      lastKeytype = keytype;
      if (toolStopped()) state = '4';
    }
    if (type == "safe" || type == "sign") {
      lastKeytype = keytype;
      if (state == '0' && toolStopped()) state = '4';
    }
  }
  return std::string(1, state);
}

int checkItemMd5(const ComponentListDocument& list, const std::string& type) {
  int result = -999;
  for (const ListItem& item : list.items) {
    if (item.type != type) continue;
    for (const ListFileEntry& file : item.files) {
      int code = fileCode(file);
      // Codes 1, 2, -3 in list order give 2: an intact result gives way to the next code, a
      // failure does not.
      if (result == -999 || result == 1) result = code;
    }
  }
  return result;
}

}  // namespace orvessa
