/*
 * Gives C callers the shared VMUsbDirect instance, turning its statuses into plain integers and
 * its vectors into the callers' buffers. Output lengths and counts are written only on success.
 */
#include "vemora/transport/usb/usb_direct_exports.h"

#include <cstring>
#include <string>
#include <vector>

#include "vemora/exports/export_guard.h"
#include "vemora/transport/usb/usb_direct.h"

namespace {
constexpr int kFailed = -1;
constexpr int kOk = 0x9000;
}  // namespace

using vemora::DirectStatus;
using vemora::VMUsbDirect;

VM_API int VM_Prtcl_EumDevice_WithoutService(char *names, int *length, int *count) {
  return vemora::guarded(kFailed, [&] {
    if (!names || !length || !count) return kFailed;
    std::vector<std::string> list;
    if (VMUsbDirect::sharedInstance().listNames(list) != DirectStatus::Ok) return kFailed;
    size_t written = 0;
    for (const std::string &name : list) {
      // Tested before each copy, with the zero byte counted: four names of 18 characters take 4 *
      // 19 = 76 bytes and just fit.
      if (written + name.size() + 1 > vemora::kDirectNamesRoom) return kFailed;
      std::memcpy(names + written, name.c_str(), name.size() + 1);
      written += name.size() + 1;
    }
    *length = static_cast<int>(written);
    *count = static_cast<int>(list.size());
    return kOk;
  });
}

VM_API int VM_Prtcl_Connect_WithoutService(char *name, unsigned long *handle) {
  return vemora::guarded(kFailed, [&] {
    if (!name || !handle) return kFailed;
    // The handle is written only when the connection succeeds.
    return VMUsbDirect::sharedInstance().connect(name, *handle) == DirectStatus::Ok ? kOk : kFailed;
  });
}

VM_API int VM_Prtcl_DisConnect_WithoutService(unsigned long handle) {
  return vemora::guarded(kFailed, [&] {
    VMUsbDirect::sharedInstance().disconnect(handle);
    return kOk;
  });
}

VM_API int VM_Prtcl_SendCmd_WithoutService(unsigned long handle, unsigned char *command, unsigned int length,
                                           unsigned char *answer, unsigned int *answerLength) {
  return vemora::guarded(kFailed, [&] {
    if (!command || !answer || !answerLength) return kFailed;
    std::vector<vemora::u8> data;
    vemora::u16 sw = 0;
    if (VMUsbDirect::sharedInstance().sendCommand(handle, {command, length}, data, sw) != DirectStatus::Ok)
      return kFailed;
    // An answer of at most 1026 bytes less its 2-byte status word leaves 1024, exactly the room
    // given.
    if (data.size() > vemora::kDirectAnswerRoom) return kFailed;
    if (!data.empty()) std::memcpy(answer, data.data(), data.size());
    *answerLength = static_cast<unsigned int>(data.size());
    // Any status word counts as a completed exchange, so callers must compare it with 0x9000;
    // being 16 bits wide, it cannot be mistaken for -1.
    return static_cast<int>(sw);
  });
}
