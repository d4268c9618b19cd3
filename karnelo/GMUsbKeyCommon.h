// The process-wide key-library object behind the exports of KRN_TALV_Dll.
#pragma once

#include <memory>

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

inline constexpr u32 KRN_CERT_BUFFER_ROOM = 16384;
inline constexpr size_t KRN_VERSION_ROOM = 64;

class CGMUsbKeyCommonEx {
 public:
  // Reads the settings and takes the certificate buffer; built when the library is loaded.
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

 private:
  // DER of the certificate being read (capacity in, length out).
  std::unique_ptr<u8[]> m_certificate;
  u32 m_certificateLength = KRN_CERT_BUFFER_ROOM;
};

// The single object, built at load time and destroyed at process exit.
CGMUsbKeyCommonEx& KeyLibrary();

}  // namespace Tokra
