#include "common/config/config_data.h"

QE_API const u8 *QeConfigData() { return g_pu1ConfigProjTALV + 4; }

// The length stands in the blob's header, so it always matches the records that were generated.
QE_API u32 QeConfigDataLen() {
  const u8 *h = g_pu1ConfigProjTALV;
  return (static_cast<u32>(h[0]) << 24) | (static_cast<u32>(h[1]) << 16) | (static_cast<u32>(h[2]) << 8) | h[3];
}
