#include "vemora/probe/device_key_type.h"

#include <sys/stat.h>

#include <cstring>

#include "vemora/exports/key_helper_exports.h"
#include "vemora/facade/token_operations.h"
#include "vemora/settings.h"

namespace vemora {

int keyTypeOfSerial(const char *serial, size_t capacity) {
  if (strnlen(serial, capacity) < 7) return -1;
  return serial[6] == '9' ? 1 : 0;
}

bool monitorProgramInstalled(const std::string &path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace vemora

VM_API int GetDeviceKeyType() {
  using namespace vemora;
  if (!monitorProgramInstalled(loadSettings().monitorProgram)) return -1;
  // The monitor path: the serial number read in full (status 9000 and all 16 characters) through the
  // monitor service; any failure is "no key", never a key type. No direct path is tried.
  char serial[1024] = {};
  if (GetUkeySNFromGetKeyTypeFunc(serial) != VM_OK) return -1;
  return keyTypeOfSerial(serial, sizeof serial);
}
