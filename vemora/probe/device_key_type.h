// The device key-type probe: whether a Vemora token is plugged in and whether it is a corporate key (a '9'
// as the seventh character of its serial number). With the monitor program installed it asks the token
// through the monitor service; the direct USB and SCSI paths for machines without it come with their
// transports, and until then such a machine reads as having no key.
#pragma once

#include <string>

#include "vemora/vm_types.h"

namespace vemora {

// Corporate (1) or personal (0) from a serial number; -1 when it is too short to tell.
int keyTypeOfSerial(const char *serial, size_t capacity);
// Whether the monitor program is installed at path (as a file or a folder).
bool monitorProgramInstalled(const std::string &path);

}  // namespace vemora

// 1 corporate key, 0 personal key, -1 no key could be read.
VM_API int GetDeviceKeyType();
