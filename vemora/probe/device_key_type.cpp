#include "vemora/probe/device_key_type.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "vemora/exports/key_helper_exports.h"
#include "vemora/facade/token_operations.h"
#include "vemora/settings.h"
#include "vemora/transport/scsi/scsi_device.h"
#include "vemora/transport/usb/usb_direct_exports.h"

namespace vemora {
namespace {

constexpr int kOk = 0x9000;
constexpr unsigned char kTokenInfo[5] = {0x80, 0x30, 0x00, 0x00, 0x00};
constexpr size_t kSerialEnd = 25;  // the serial number is bytes 9 to 24 of the answer
constexpr size_t kSerialTypeIndex = 15;

}  // namespace

int keyTypeOfSerial(const char *serial, size_t capacity) {
  if (strnlen(serial, capacity) < 7) return -1;
  return serial[6] == '9' ? 1 : 0;
}

int keyTypeOfTokenInfo(std::span<const u8> data) {
  if (data.size() < kSerialEnd) return -1;
  return data[kSerialTypeIndex] == '9' ? 1 : 0;
}

bool monitorProgramInstalled(const std::string &path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

int keyTypeOverUsb(bool &connectFailed) {
  connectFailed = false;
  char names[kDirectNamesRoom] = {};
  int length = 0, count = 0;
  if (VM_Prtcl_EumDevice_WithoutService(names, &length, &count) != kOk || count == 0) return -1;
  unsigned long handle = 0;
  if (VM_Prtcl_Connect_WithoutService(names, &handle) != kOk) {
    connectFailed = true;
    return -1;
  }
  unsigned char answer[kDirectAnswerRoom] = {};
  unsigned int answerLength = 0;
  unsigned char command[sizeof kTokenInfo];
  std::memcpy(command, kTokenInfo, sizeof command);
  int sw = VM_Prtcl_SendCmd_WithoutService(handle, command, sizeof command, answer, &answerLength);
  VM_Prtcl_DisConnect_WithoutService(handle);
  // A 9000 answer too short to hold the serial number is not read past its end.
  if (sw != kOk) return -1;
  return keyTypeOfTokenInfo({answer, answerLength});
}

int keyTypeOverScsi() {
  VMScsiDevice devices;  // releases every device it opened, whatever happens below
  int count = 0;
  if (devices.searchDevices(count) != DirectStatus::Ok) return -1;
  std::vector<u8> answer;
  if (devices.transmit(1, kTokenInfo, answer) != DirectStatus::Ok) return -1;
  // The answer comes as the token sent it, status word included: only a 9000 answer holds the information.
  if (answer.size() < 2 || answer[answer.size() - 2] != 0x90 || answer.back() != 0x00) return -1;
  return keyTypeOfTokenInfo(std::span<const u8>(answer).first(answer.size() - 2));
}

}  // namespace vemora

VM_API int GetDeviceKeyType() {
  using namespace vemora;
  if (monitorProgramInstalled(loadSettings().monitorProgram)) {
    // The monitor path: the serial number read in full (status 9000 and all 16 characters) through the
    // monitor service; any failure is "no key", never a key type. No direct path is tried.
    char serial[1024] = {};
    if (GetUkeySNFromGetKeyTypeFunc(serial) != VM_OK) return -1;
    return keyTypeOfSerial(serial, sizeof serial);
  }
  bool connectFailed = false;
  int type = keyTypeOverUsb(connectFailed);
  return connectFailed ? keyTypeOverScsi() : type;
}
