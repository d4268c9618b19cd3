// The embedded product configuration: the exported blob and the pointer/length of its records.
#pragma once

#include "common/runtime/qe_types.h"

// u32 big-endian length of the records, then the records (generated from config_talv.txt).
QE_API const u8 g_pu1ConfigProjTALV[];

QE_API const u8 *QeConfigData();
QE_API u32 QeConfigDataLen();
