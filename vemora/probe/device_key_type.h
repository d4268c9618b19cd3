// The device key-type probe: whether a Vemora token is plugged in and whether it is a corporate key (a '9'
// as the seventh character of its serial number). With the monitor program installed it asks the token
// through the monitor service; without it, it reads the token information itself, over direct USB and, when
// the USB connection cannot be made, over SCSI pass-through.
#pragma once

#include <span>
#include <string>

#include "vemora/vm_types.h"

namespace vemora {

// Corporate (1) or personal (0) from a serial number; -1 when it is too short to tell.
int keyTypeOfSerial(const char *serial, size_t capacity);
// Corporate (1) or personal (0) from the data of the token-information answer to 80 30 00 00 00 (status
// word removed), whose serial number is bytes 9 to 24; -1 when the answer is too short to hold it.
int keyTypeOfTokenInfo(std::span<const u8> data);
// Whether the monitor program is installed at path (as a file or a folder).
bool monitorProgramInstalled(const std::string &path);

// The direct paths. Over USB: the key type, or -1; `connectFailed` is set when a token was listed but
// could not be connected (its interface held elsewhere), which sends the probe on to SCSI.
int keyTypeOverUsb(bool &connectFailed);
int keyTypeOverScsi();

}  // namespace vemora

// 1 corporate key, 0 personal key, -1 no key could be read.
VM_API int GetDeviceKeyType();
