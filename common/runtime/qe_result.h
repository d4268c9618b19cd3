// Result codes of the runtime family (0xE06000xx). Every layer of the library reuses them wherever the
// condition is the same; the device, card and slot layers add their own families in their own headers.
#pragma once

#include "common/runtime/qe_types.h"

enum : u32 {
  QE_OK = 0,
  QE_ERR_NOT_NOW = 0xE0600000,          // the attempt did not succeed now
  QE_ERR_LOCK = 0xE0600001,             // a system lock call failed
  QE_ERR_NO_MEMORY = 0xE0600002,        // out of memory
  QE_ERR_INVALID_DATA = 0xE0600003,     // invalid data, or the object is not in a usable state
  QE_ERR_DATA_LENGTH = 0xE0600004,      // data too long for the target
  QE_ERR_BUFFER_TOO_SMALL = 0xE0600005, // output buffer too small (size-query convention)
  QE_ERR_VERIFY = 0xE0600006,           // signature, MAC or digest mismatch
  QE_ERR_INVALID_PARAM = 0xE0600007,    // NULL pointer, zero length, value out of range
  QE_ERR_NOT_FOUND = 0xE0600008,
  QE_ERR_TIMEOUT = 0xE060000B,
  QE_ERR_NO_SESSION = 0xE060000C,       // message channel without a connected session
  QE_ERR_NO_MORE_ITEMS = 0xE060000D,
  QE_ERR_CA_NOT_CONFIGURED = 0xE060000F,
  QE_ERR_EXISTS = 0xE0600012,
  QE_ERR_NOT_SUPPORTED = 0xE0600013,
  QE_ERR_ACCESS = 0xE0600014,           // not the owner, or access refused
  QE_ERR_CREATE_IPC = 0xE0600015,
  QE_ERR_RELEASE = 0xE0600016,          // a release or derivation step failed
  QE_ERR_IPC_MISSING = 0xE0600017,      // the named object to open does not exist (or is stale)
  QE_ERR_RANDOM = 0xE0600018,
  QE_ERR_UNEXPECTED_RESULT = 0xE0600019,
  QE_ERR_WRITE = 0xE060001A,
  QE_ERR_READ = 0xE060001B,
  QE_ERR_BAD_HANDLE = 0xE060001C,
  QE_ERR_NOT_INITIALISED = 0xE060001D,
  QE_ERR_CHANNEL_EXCEPTION = 0xE0600FFF,
  QE_ERR_GENERAL = 0xE0FFFFFF,
};
