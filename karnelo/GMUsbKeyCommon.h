// The process-wide key-library object behind the exports of KRN_TALV_Dll.
#pragma once

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

inline constexpr size_t KRN_VERSION_ROOM = 64;

class CGMUsbKeyCommonEx {
 public:
  // Reads the settings; built when the library is loaded.
  CGMUsbKeyCommonEx();
  ~CGMUsbKeyCommonEx() = default;
  CGMUsbKeyCommonEx(const CGMUsbKeyCommonEx&) = delete;
  CGMUsbKeyCommonEx& operator=(const CGMUsbKeyCommonEx&) = delete;

  // 0 when a USB device of the vendor is attached, -1 when none is or USB cannot be read.
  int GetKeyType();
  // True when the outside token daemon runs.
  bool JudgeServiceState();
  // True when the vendor's key tool is installed; its version (at most 63 bytes and NUL) goes to version.
  bool DriversInstalled(char* version);
};

// The single object, built at load time and destroyed at process exit.
CGMUsbKeyCommonEx& KeyLibrary();

}  // namespace Tokra
